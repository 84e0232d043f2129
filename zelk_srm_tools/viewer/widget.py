"""The dock widget: pick an Image layer, set Q, segment; the result is an Image
layer of region means and, when asked, a Labels layer of connected areas."""

import functools
import math
import weakref

from qtpy.QtCore import QEvent, Qt, QTimer
from qtpy.QtWidgets import (QCheckBox, QComboBox, QFormLayout, QHBoxLayout, QLabel, QLineEdit,
                            QPushButton, QSlider, QVBoxLayout, QWidget)

from .. import srm
from ..cli import q_name
from ..files import Refusal, first_line
from ..figure import areas_text
from . import data, runs

SLIDER_STEPS = 100  # slider positions per factor of ten of Q
Q_RANGE = (0, 6)  # the slider's Q runs from 10^0 to 10^6; the field takes any number
LIVE_PAUSE_MS = 120  # a slider that rests this long is taken as let go
POLL_MS = 50
LEVELS_RULE = ("Segment on the levels the values use, as the zelk-srm commands do: the "
               "smallest pixel type that holds the largest value, and 2^b levels for the "
               "fewest bits b (at least 8) that hold max - min; Q is scaled to match. "
               "Unticked: the pixel type's own levels, as the module itself does.")
CHANNEL_NAMES = {"c", "ch", "channel", "channels", "colour", "color", "rgb"}
# What places a layer in the world; the results take their input's.
PLACEMENT = ("scale", "translate", "rotate", "shear", "affine", "units", "axis_labels")


def reported(method):
    """Runs a slot so that nothing it raises reaches napari's error dialog: the
    message goes to the status line instead."""
    @functools.wraps(method)
    def slot(self, *args):
        try:
            return method(self, *args)
        except Refusal as refusal:
            self.say(str(refusal), error=True)
        except MemoryError:
            self.say("not enough memory for this segmentation", error=True)
        except Exception as error:  # noqa: BLE001 - a widget must stay usable
            self.say(f"{type(error).__name__}: {first_line(error)}", error=True)
    return slot


class SegmentWidget(QWidget):
    def __init__(self, napari_viewer):
        super().__init__()
        self.viewer = napari_viewer
        self.outputs = weakref.WeakKeyDictionary()  # input layer -> {"image": layer, "labels": layer}
        self.rates = weakref.WeakKeyDictionary()  # input layer -> seconds per pixel of its last run
        self.run = None  # a child run in progress, with what it needs on completion
        self.watched = None  # the chosen layer, whose renaming and new data the widget follows
        self.build()
        self.poll_timer = QTimer(self, interval=POLL_MS)
        self.poll_timer.timeout.connect(self.poll)
        self.live_timer = QTimer(self, interval=LIVE_PAUSE_MS, singleShot=True)
        self.live_timer.timeout.connect(self.live)
        layers = self.viewer.layers.events
        for event in (layers.inserted, layers.removed, layers.reordered):
            event.connect(self.refresh_layers)
        self.refresh_layers()

    # ------------------------------------------------------------ layout

    def build(self):
        self.layer_box = QComboBox()
        self.layer_box.currentIndexChanged.connect(self.layer_chosen)
        self.q_slider = QSlider(Qt.Orientation.Horizontal)
        self.q_slider.setRange(Q_RANGE[0] * SLIDER_STEPS, Q_RANGE[1] * SLIDER_STEPS)
        self.q_slider.valueChanged.connect(self.slider_moved)
        self.q_slider.sliderReleased.connect(self.slider_released)
        self.q_field = QLineEdit("32")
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
        self.map_box.setToolTip("Signed or floating-point values: min..max mapped onto 0..65535, "
                                "rounded; the result is mapped back to the layer's values.")
        self.labels_box = QCheckBox("labels of connected areas")
        self.segment_button = QPushButton("Segment")
        self.segment_button.clicked.connect(self.segment)
        self.cancel_button = QPushButton("Cancel")
        self.cancel_button.setEnabled(False)
        self.cancel_button.clicked.connect(self.cancel)
        buttons = QHBoxLayout()
        buttons.addWidget(self.segment_button)
        buttons.addWidget(self.cancel_button)
        self.status = QLabel("")
        self.status.setWordWrap(True)
        self.status.setTextInteractionFlags(Qt.TextInteractionFlag.TextSelectableByMouse)
        form = QFormLayout()
        form.addRow("image layer", self.layer_box)
        form.addRow("Q", q_row)
        form.addRow("image is", self.axes_box)
        form.addRow("", self.levels_box)
        form.addRow("", self.colour_box)
        form.addRow("", self.map_box)
        form.addRow("", self.labels_box)
        rule = QLabel("Levels: ticked, those the values use, as the zelk-srm commands do; "
                      "unticked, the pixel type's (hover for the rule).")
        rule.setToolTip(LEVELS_RULE)
        rule.setWordWrap(True)
        rule.setStyleSheet("font-size: small; color: gray")
        column = QVBoxLayout(self)
        column.addLayout(form)
        column.addWidget(rule)
        column.addLayout(buttons)
        column.addWidget(self.status)
        column.addStretch()
        self.set_slider(32.0)

    def say(self, text, error=False):
        self.status.setStyleSheet("color: #e05050" if error else "")
        self.status.setText(text)

    # ------------------------------------------------------------ input layer

    def image_layers(self):
        from napari.layers import Image

        return [layer for layer in self.viewer.layers if isinstance(layer, Image)
                and layer not in self.own_layers()]

    def own_layers(self):
        return [layer for made in self.outputs.values() for layer in made.values()]

    @reported
    def refresh_layers(self, event=None):
        current = self.layer()
        layers = self.image_layers()
        self.layer_box.blockSignals(True)
        self.layer_box.clear()
        for layer in layers:
            self.layer_box.addItem(layer.name, layer)
        if current in layers:
            self.layer_box.setCurrentIndex(layers.index(current))
        self.layer_box.blockSignals(False)
        self.layer_chosen()

    def layer(self):
        return self.layer_box.currentData()

    @reported
    def layer_chosen(self, index=None):
        """Follows the chosen layer; the axes choice is reset only for another layer,
        or when the layer's number of axes changed."""
        layer = self.layer()
        if layer is not self.watched:
            self.watch(layer)
            self.set_axes_choice(layer)
        self.colour_box.setEnabled(bool(layer is not None and layer.rgb))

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

    def set_axes_choice(self, layer):
        """Volumes for 3 or more axes, unless the third last is labelled channels."""
        self.watched_ndim = 0 if layer is None else layer.ndim
        volumes = self.watched_ndim >= 3 and not is_channel_axis(layer, -3)
        self.axes_box.setEnabled(self.watched_ndim >= 3)
        self.axes_box.setCurrentIndex(1 if volumes else 0)

    def image_ndim(self, layer):
        """2 or 3: how many of the layer's last axes make one image."""
        image_ndim = 3 if layer.ndim >= 3 and self.axes_box.currentIndex() == 1 else 2
        if image_ndim == 3 and is_channel_axis(layer, -3):
            raise Refusal(f"{layer.name}: its axis '{layer.axis_labels[-3]}' holds channels, not "
                          "depth: choose 'last 2 axes', which segments each channel's images")
        return image_ndim

    # ------------------------------------------------------------ Q

    def set_slider(self, Q):
        """Puts the slider where Q is (at an end for a Q off its scale), quietly."""
        if not 0 < Q < math.inf:
            return
        position = round(math.log10(Q) * SLIDER_STEPS)
        self.q_slider.blockSignals(True)
        self.q_slider.setValue(min(max(position, self.q_slider.minimum()), self.q_slider.maximum()))
        self.q_slider.blockSignals(False)

    def q_value(self):
        try:
            return float(self.q_field.text())
        except ValueError:
            raise Refusal(f"Q must be a number, not {self.q_field.text()!r}") from None

    def slider_moved(self, position):
        Q = 10 ** (position / SLIDER_STEPS)
        self.q_field.setText(f"{Q:.3g}")
        if self.is_live():
            self.live_timer.start()  # restarted by every move: it fires once the slider rests

    def slider_released(self):
        if self.is_live():
            self.live_timer.stop()
            self.live()

    @reported
    def field_edited(self):
        self.set_slider(self.q_value())  # the text stays as typed: Q is taken exactly
        if self.is_live():
            self.live()

    def is_live(self):
        """Whether the chosen layer is a 2-D image that segments faster than a pause."""
        layer = self.layer()
        if layer is None or self.run is not None or layer.ndim != 2:
            return False
        full = layer.data[0] if layer.multiscale else layer.data
        pixels = math.prod(full.shape[:2])
        rate = self.rates.get(layer, runs.NS_PER_PIXEL[(2, min(full.dtype.itemsize, 4))] * 1e-9)
        return pixels * rate <= runs.LIVE_SECONDS

    @reported
    def live(self):
        if self.is_live():
            self.segment()

    # ------------------------------------------------------------ running

    @reported
    def segment(self, checked=False):
        if self.run is not None:
            self.say("a segmentation is running: wait for it, or cancel it")
            return
        layer = self.layer()
        if layer is None:
            raise Refusal("no image layer to segment: open an image first")
        prepared = data.prepare(layer, self.image_ndim(layer), self.colour_box.isChecked(),
                                self.map_box.isChecked())
        Q = self.q_value()
        setting = srm.choose(prepared.array, Q, "auto" if self.levels_box.isChecked() else "type")
        want_labels = self.labels_box.isChecked()
        job = {"layer": layer, "data": layer.data, "prepared": prepared, "setting": setting, "Q": Q}
        if runs.expected_seconds(prepared, self.rates.get(layer)) <= runs.LIVE_SECONDS:
            done = runs.InlineRun(prepared, setting, want_labels)
            self.finish(job, done.result, done.labels, done.areas, done.seconds)
            return
        self.start_child(job, runs.ChildRun(prepared, setting, want_labels))

    def start_child(self, job, child):
        from napari.utils import progress

        frames = job["prepared"].frames
        job["child"] = child
        self.destroyed.connect(child.cancel)  # the viewer closed, and this widget with it
        job["progress"] = progress(total=frames if frames > 1 else 0,
                                   desc=f"SRM: {job['layer'].name}")
        self.run = job
        self.segment_button.setEnabled(False)
        self.cancel_button.setEnabled(True)
        self.say(f"segmenting {job['layer'].name} in a child process ...")
        self.poll_timer.start()

    @reported
    def poll(self):
        job = self.run
        child = job["child"]
        finished = child.poll()
        bar = job["progress"]
        if bar.total and child.done > bar.n:
            bar.update(child.done - bar.n)
        if not finished:
            return
        self.end_run()
        if child.error is not None:
            child.cancel()
            raise Refusal(f"{job['layer'].name}: {child.error}")
        result, labels = child.take()
        self.finish(job, result, labels, child.areas, child.seconds)

    @reported
    def cancel(self, checked=False):
        if self.run is None:
            return
        child = self.run["child"]
        self.end_run()
        child.cancel()
        self.say("cancelled; nothing was added")

    def end_run(self):
        self.poll_timer.stop()
        self.run["progress"].close()
        self.run = None
        self.segment_button.setEnabled(True)
        self.cancel_button.setEnabled(False)

    # ------------------------------------------------------------ results

    def finish(self, job, result, labels, areas, seconds):
        layer, prepared, setting = job["layer"], job["prepared"], job["setting"]
        if layer not in self.viewer.layers or layer.data is not job["data"]:
            raise Refusal(f"{layer.name} was removed or changed while it was segmented; "
                          "the result was dropped")
        self.rates[layer] = seconds / prepared.array.size
        name = f"{layer.name} SRM Q={q_name(job['Q'])}"
        made = self.outputs.setdefault(layer, {})
        self.place(made, "image", name, prepared.back(result), layer,
                   contrast_limits=layer.contrast_limits if not layer.rgb else None)
        if labels is not None:
            self.place(made, "labels", f"{layer.name} SRM areas", labels, layer)
        elif "labels" in made and made["labels"] in self.viewer.layers:
            self.viewer.layers.remove(made.pop("labels"))
        self.refresh_layers()
        self.say(summary(prepared, setting, areas, seconds))

    def place(self, made, kind, name, values, source, **options):
        """Puts values into this widget's own layer of `kind` for `source`, made anew
        only when the user removed it, drawn where `source` is drawn."""
        where = {key: getattr(source, key) for key in PLACEMENT if hasattr(source, key)}
        options = {key: value for key, value in options.items() if value is not None}
        own = made.get(kind)
        if own is not None and own in self.viewer.layers:
            own.data = values
            for key, value in {**where, **options, "name": name}.items():
                setattr(own, key, value)
        elif kind == "image":
            made[kind] = self.viewer.add_image(values, name=name, **where, **options)
        else:
            made[kind] = self.viewer.add_labels(values, name=name, **where)

    def event(self, event):
        """Closing the dock only takes this widget out of it: a run then ends as by Cancel."""
        if event.type() == QEvent.Type.ParentChange and self.parent() is None:
            self.cancel()
        return super().event(event)

    def closeEvent(self, event):
        self.cancel()
        super().closeEvent(event)


def is_channel_axis(layer, axis):
    labels = layer.axis_labels
    return len(labels) >= -axis and str(labels[axis]).lower() in CHANNEL_NAMES


def summary(prepared, setting, areas, seconds):
    """The status line after a run: what came out, how long it took, and how the
    module was called."""
    array = prepared.array
    frames = f" in {prepared.frames} frames" if prepared.frames > 1 else ""
    call = f"{setting.class_name(prepared.image_ndim)} at Q = {setting.module_Q:g}"
    if not setting.plain(array):
        call += f" ({setting.levels} levels for values {int(array.min())}..{int(array.max())})"
    note = f"; {prepared.note}" if prepared.note else ""
    return f"{areas_text(areas)} in {seconds:.2f} s; {call}; {array.size:,} pixels{frames}{note}"
