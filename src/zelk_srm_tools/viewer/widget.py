"""The dock widget: pick an Image layer, set Q, segment; the result is an Image
layer of region means and, when asked, a Labels layer of connected areas. The
widget only wires its controls to the Controller, which does the work."""

import functools
import math
import weakref

from qtpy.compat import isalive
from qtpy.QtCore import QEvent, Qt, QTimer
from qtpy.QtWidgets import (
    QCheckBox,
    QComboBox,
    QFormLayout,
    QHBoxLayout,
    QLabel,
    QLineEdit,
    QProgressBar,
    QPushButton,
    QSlider,
    QVBoxLayout,
    QWidget,
)

from ..io import Refusal, first_line
from . import control, sweep_widget
from .placement import added_here, base

SLIDER_STEPS = 100  # slider positions per factor of ten of Q
Q_RANGE = (0, 6)  # the slider's Q runs from 10^0 to 10^6; the field takes any number
LIVE_PAUSE_MS = 120  # a slider that rests this long is taken as let go
POLL_MS = 50
LEVELS_RULE = (
    "Segment on the levels the values use, as the zelk-srm commands do: the "
    "smallest pixel type that holds the largest value, and 2^b levels for the "
    "fewest bits b (at least 8) that hold max - min; Q is scaled to match. "
    "Unticked: the pixel type's own levels, as the module itself does."
)


def reported(method):
    """Runs a slot so that nothing it raises reaches napari's error dialog: the
    message goes to the status line instead."""

    @functools.wraps(method)
    def slot(self, *args):
        if not isalive(self):  # a layer's event after Qt deleted the widget with its viewer
            return None
        try:
            return method(self, *args)
        except Refusal as refusal:
            self.say(str(refusal), error=True)
        except MemoryError:
            self.say("not enough memory for this segmentation", error=True)
        except Exception as error:
            self.say(f"{type(error).__name__}: {first_line(error)}", error=True)
        finally:
            self.show_run()

    return slot


class SegmentWidget(QWidget):
    def __init__(self, napari_viewer):
        super().__init__()
        self.viewer = napari_viewer
        self.controller = control.Controller(napari_viewer)
        self.watched = None  # the chosen layer, whose renaming and new data the widget follows
        self.axes_of = weakref.WeakKeyDictionary()  # layer (no proxy) -> (ndim, volumes) the user chose
        self.poll_timer = QTimer(self, interval=POLL_MS)
        self.poll_timer.timeout.connect(self.poll)
        self.live_timer = QTimer(self, interval=LIVE_PAUSE_MS, singleShot=True)
        self.live_timer.timeout.connect(self.live)
        self.build()
        layers = self.viewer.layers.events
        for event in (layers.inserted, layers.removed, layers.reordered):
            event.connect(self.refresh_layers)
        if hasattr(layers, "renamed"):  # any layer renamed: the box lists names
            layers.renamed.connect(self.refresh_layers)
        self.viewer.layers.selection.events.active.connect(self.follow_selection)
        self.destroyed.connect(self.controller.close)  # the viewer closed, and this widget with it
        self.destroyed.connect(self.sweep_panel.sweeper.close)
        self.refresh_layers()

    # ------------------------------------------------------------ layout

    def build(self):
        self.layer_box = QComboBox()
        self.layer_box.currentIndexChanged.connect(self.layer_chosen)
        self.q_slider = QSlider(Qt.Orientation.Horizontal)
        self.q_slider.setRange(Q_RANGE[0] * SLIDER_STEPS, Q_RANGE[1] * SLIDER_STEPS)
        self.q_slider.valueChanged.connect(self.slider_moved)
        self.q_slider.sliderReleased.connect(self.slider_released)
        self.q_field = QLineEdit(control.q_text(self.controller.options.Q))
        self.q_field.setMaximumWidth(90)
        self.q_field.editingFinished.connect(self.field_edited)
        q_row = QHBoxLayout()
        q_row.addWidget(self.q_slider)
        q_row.addWidget(self.q_field)
        self.axes_box = QComboBox()
        self.axes_box.addItems(["last 2 axes (images)", "last 3 axes (volumes)"])
        self.levels_box = QCheckBox("levels from the values' range")
        self.levels_box.setChecked(True)
        self.levels_box.setToolTip(LEVELS_RULE)
        self.colour_box = QCheckBox("luminance of colour")
        self.map_box = QCheckBox("map values to 16 bits")
        self.map_box.setToolTip(
            "Signed or floating-point values: min..max mapped onto 0..65535, "
            "rounded; the result is mapped back to the layer's values."
        )
        self.labels_box = QCheckBox("labels of connected areas")
        self.axes_box.currentIndexChanged.connect(self.axes_chosen)
        for box in (self.levels_box, self.colour_box, self.map_box, self.labels_box):
            box.toggled.connect(self.options_changed)
        self.segment_button = QPushButton("Segment")
        self.segment_button.clicked.connect(self.segment)
        self.cancel_button = QPushButton("Cancel")
        self.cancel_button.setEnabled(False)
        self.cancel_button.clicked.connect(self.cancel)
        buttons = QHBoxLayout()
        buttons.addWidget(self.segment_button)
        buttons.addWidget(self.cancel_button)
        self.progress_bar = QProgressBar()
        self.progress_bar.setVisible(False)
        self.status = QLabel("")
        self.status.setWordWrap(True)
        self.status.setTextInteractionFlags(Qt.TextInteractionFlag.TextSelectableByMouse)
        form = QFormLayout()
        form.addRow("image layer", self.layer_box)
        form.addRow("Q", q_row)
        form.addRow("image is", self.axes_box)
        for box in (self.levels_box, self.colour_box, self.map_box, self.labels_box):
            form.addRow("", box)
        rule = QLabel(
            "Levels: ticked, those the values use, as the zelk-srm commands do; "
            "unticked, the pixel type's (hover for the rule)."
        )
        rule.setToolTip(LEVELS_RULE)
        rule.setWordWrap(True)
        rule.setStyleSheet("font-size: small; color: gray")
        column = QVBoxLayout(self)
        column.addLayout(form)
        column.addWidget(rule)
        column.addLayout(buttons)
        column.addWidget(self.progress_bar)
        column.addWidget(self.status)
        column.addStretch()
        self.set_slider(self.controller.options.Q)
        self.sweep_panel = sweep_widget.attach(self, buttons, column, reported)

    def say(self, text, error=False):
        self.status.setStyleSheet("color: #e05050" if error else "")
        self.status.setText(text)

    def show_run(self):
        """Cancel, the progress bar and polling as the controller's run is."""
        job = self.controller.job
        running = job is not None
        self.cancel_button.setEnabled(running)
        self.progress_bar.setVisible(running)
        if running:
            frames = job.prepared.frames
            self.progress_bar.setRange(0, frames if frames > 1 else 0)  # 0..0: busy, no count
            self.progress_bar.setValue(job.run.done)
            self.poll_timer.start()
        else:
            self.poll_timer.stop()

    def read_options(self):
        self.controller.set(
            volumes=self.axes_box.currentIndex() == 1,
            levels_from_values=self.levels_box.isChecked(),
            luminance=self.colour_box.isChecked(),
            map_values=self.map_box.isChecked(),
            labels=self.labels_box.isChecked(),
        )

    @reported
    def options_changed(self, *args):
        """The user set an option: a result shown that it would change is re-made,
        as for Q, by a layer that follows the slider; otherwise the status says so."""
        self.read_options()
        layer = self.layer()
        if self.controller.results.shown(layer) is None:
            return
        if not self.controller.current(layer) and self.controller.follows_slider(layer):
            self.segment()
        else:
            self.say(self.controller.changed(layer))

    # ------------------------------------------------------------ input layer

    def image_layers(self):
        from napari.layers import Image

        return [
            layer
            for layer in self.viewer.layers
            if isinstance(layer, Image) and not self.controller.results.own(layer)
        ]

    @reported
    def refresh_layers(self, event=None):
        """The list of Image layers, on the same one, or on a layer just opened (not
        one that a widget of this plugin added: only this box makes that an input)."""
        if self.controller.results.placing:
            return  # a result layer, not yet known as the widget's: the run ends with a refresh
        dropped = swept = ""
        if event is not None and event.type == "removed":
            dropped = self.controller.removed()  # the run's line says so from now on, to its end
            swept = self.sweep_panel.removed()
        layers = self.image_layers()
        chosen = self.layer()
        if event is not None and event.type == "inserted" and self.followed(event.value, layers):
            chosen = event.value
        self.choose(layers, chosen)
        if dropped or swept:
            self.say("; ".join(filter(None, [swept, self.controller.changed(self.layer())])))

    @reported
    def follow_selection(self, event=None):
        """The layer the user selects in napari's list, if it can be segmented and
        no widget of this plugin added it."""
        if self.controller.results.placing:
            return
        layers = self.image_layers()
        if event is not None and self.followed(event.value, layers):
            self.choose(layers, event.value)

    @staticmethod
    def followed(layer, layers):
        return layer in layers and not added_here(layer)

    def choose(self, layers, chosen):
        """The box lists `layers`, on `chosen`; when that is gone, on the first layer
        that no widget of this plugin added, or on none."""
        self.layer_box.blockSignals(True)
        self.layer_box.clear()
        for layer in layers:
            self.layer_box.addItem(layer.name, layer)
        if chosen not in layers:
            chosen = next((layer for layer in layers if not added_here(layer)), None)
        self.layer_box.setCurrentIndex(layers.index(chosen) if chosen is not None else -1)
        self.layer_box.blockSignals(False)
        self.layer_chosen()

    def layer(self):
        return self.layer_box.currentData()

    @reported
    def layer_chosen(self, index=None):
        """Follows the chosen layer; the axes choice is reset only for another layer,
        or when the layer's number of axes changed."""
        layer = self.layer()
        if base(layer) is not base(self.watched):
            self.watch(layer)
            self.set_axes_choice(layer)
            self.say(self.controller.changed(layer))  # the status speaks of the chosen layer
        self.colour_box.setEnabled(bool(layer is not None and layer.rgb))
        self.sweep_panel.follow(layer)

    def watch(self, layer):
        if self.watched is not None:
            self.watched.events.name.disconnect(self.refresh_layers)
            self.watched.events.data.disconnect(self.data_changed)
        self.watched = layer
        if layer is not None:
            layer.events.name.connect(self.refresh_layers)
            layer.events.data.connect(self.data_changed)

    @reported
    def data_changed(self, event=None):
        if self.watched is not None and self.watched.ndim != self.watched_ndim:
            self.set_axes_choice(self.watched)
        if self.watched is not None and self.controller.job is None:  # a run's line says it all
            self.say(self.controller.changed(self.watched))

    def set_axes_choice(self, layer):
        """The axes choice of a layer just chosen: the user's for it, while it has
        as many axes as when they chose, else the default for its axes."""
        self.watched_ndim = 0 if layer is None else layer.ndim
        volumes = layer is not None and control.default_volumes(
            layer.ndim, layer.rgb, layer.axis_labels, layer.units
        )
        if layer is not None and base(layer) in self.axes_of:
            ndim, chosen = self.axes_of[base(layer)]
            volumes = chosen if ndim == layer.ndim else volumes
        self.axes_box.setEnabled(self.watched_ndim >= 3)
        self.axes_box.blockSignals(True)  # another layer chosen: no option the user set
        self.axes_box.setCurrentIndex(1 if volumes else 0)
        self.axes_box.blockSignals(False)
        self.read_options()

    @reported
    def axes_chosen(self, index):
        """The user chose the axes: kept for this layer, should another be chosen and
        then this one again."""
        layer = self.layer()
        if layer is not None:
            self.axes_of[base(layer)] = (layer.ndim, index == 1)
        self.options_changed()

    # ------------------------------------------------------------ Q

    def set_slider(self, Q):
        """Puts the slider where Q is (at an end for a Q off its scale), quietly."""
        if not 0 < Q < math.inf:
            return
        position = round(math.log10(Q) * SLIDER_STEPS)
        self.q_slider.blockSignals(True)
        self.q_slider.setValue(min(max(position, self.q_slider.minimum()), self.q_slider.maximum()))
        self.q_slider.blockSignals(False)

    @reported
    def slider_moved(self, position):
        self.set_q(control.slider_q(position, SLIDER_STEPS))
        if self.controller.follows_slider(self.layer()):
            self.live_timer.start()  # restarted by every move: it fires once the slider rests

    def slider_released(self):
        self.live_timer.stop()
        if not self.controller.current(self.layer()):  # unless the slider rested there already
            self.live()

    @reported
    def field_edited(self):
        try:
            Q = control.parse_q(self.q_field.text())
        except Refusal:
            self.q_field.setText(control.q_text(self.controller.options.Q))  # the Q in effect
            raise
        self.set_q(Q)
        self.set_slider(Q)
        if self.controller.follows_slider(self.layer()):
            self.live()

    def set_q(self, Q):
        """Q into the options and the field, in the one format of names and status."""
        self.controller.set(Q=Q)
        self.q_field.setText(control.q_text(Q))
        self.say(self.controller.changed(self.layer()))

    @reported
    def live(self):
        if self.controller.follows_slider(self.layer()):
            self.segment()

    # ------------------------------------------------------------ running

    @reported
    def segment(self, checked=False):
        try:
            self.say(self.controller.segment(self.layer()))
        finally:
            self.refresh_layers()

    @reported
    def poll(self):
        try:
            self.say(self.controller.poll(self.layer()))
        finally:
            if self.controller.job is None:
                self.refresh_layers()

    @reported
    def cancel(self, checked=False):
        text = self.controller.cancel()
        if text:
            self.say(text)

    def event(self, event):
        """Closing the dock only takes this widget out of it: a run then ends as by
        Cancel, and the warm child with it (a new one starts on the next need)."""
        if event.type() == QEvent.Type.ParentChange and self.parent() is None:
            self.close_runs()
        return super().event(event)

    def closeEvent(self, event):
        self.close_runs()
        super().closeEvent(event)

    def close_runs(self):
        """Ends the segmentation and the sweep running, and both warm children."""
        self.controller.close()
        self.sweep_panel.sweeper.close()
        self.show_run()
        self.sweep_panel.show_run()
