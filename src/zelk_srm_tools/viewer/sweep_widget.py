"""The dock widget's sweep over Q, in Qt: a Sweep button, the curve of the
neighbouring agreement and the connected areas against Q (stable ranges shaded,
the suggestion and the Q in effect marked), on which a click sets Q exactly, and
the boundary share added as an image layer. The work is `sweeping`'s."""

import math

from qtpy.QtCore import QTimer
from qtpy.QtWidgets import QHBoxLayout, QProgressBar, QPushButton, QVBoxLayout, QWidget

from ..compute.agreement import STABLE_ARI
from . import sweeping
from .control import q_text
from .placement import base

CURVE_HEIGHT = 270  # pixels: the axes and their labels at the dock's width
SLOTS = ("sweep", "poll", "cancel", "clicked", "outdated")


def attach(widget, buttons, column, reported):
    """Adds the sweep's button to the widget's row of buttons and its panel below them.
    `reported` is the widget's way of running a slot (its errors to the status line),
    given here so that this module needs nothing of the widget's module."""
    panel = SweepPanel(widget, reported)
    buttons.addWidget(panel.sweep_button)
    column.insertWidget(column.indexOf(widget.status), panel)
    return panel


class SweepPanel(QWidget):
    def __init__(self, widget, reported):
        super().__init__()
        for name in SLOTS:  # the slots, run as the widget runs its own
            setattr(self, name, reported(getattr(type(self), name)).__get__(self))
        self.widget = widget
        self.sweeper = sweeping.Sweeper()
        self.sweep_button = QPushButton("Sweep Q")
        self.sweep_button.setToolTip(
            "Segment at Q = 1, 2, 4, ..., 65536 in the background, compare the results at "
            "neighbouring Q, and suggest the middle of the widest stable range; click the curve to set Q."
        )
        self.sweep_button.clicked.connect(self.sweep)
        self.cancel_button = QPushButton("Cancel sweep")
        self.cancel_button.clicked.connect(self.cancel)
        self.progress_bar = QProgressBar()
        row = QHBoxLayout()
        row.addWidget(self.progress_bar)
        row.addWidget(self.cancel_button)
        self.running = QWidget()
        self.running.setLayout(row)
        self.running.setVisible(False)
        self.canvas = None  # the curve, made on the first sweep (Matplotlib is imported then)
        self.layout_ = QVBoxLayout(self)
        self.layout_.setContentsMargins(0, 0, 0, 0)
        self.layout_.addWidget(self.running)
        self.timer = QTimer(self, interval=widget.poll_timer.interval())
        self.timer.timeout.connect(self.poll)
        self.found = None  # the last sweep's Sweep, while its layer holds the pixels swept
        self.swept = None  # (layer, its data, their digest) when swept

    def say(self, text, error=False):
        self.widget.say(text, error)

    def show_run(self):
        job = self.sweeper.job
        self.running.setVisible(job is not None)
        if job is not None:
            self.progress_bar.setRange(0, job.total)
            self.progress_bar.setValue(job.done)
            self.timer.start()
        else:
            self.timer.stop()

    def sweep(self, checked=False):
        widget = self.widget
        widget.read_options()
        layer = widget.layer()
        options = widget.controller.options
        size = None if layer is None else widget.controller.size(layer)
        self.say(self.sweeper.start(layer, size.image_ndim if size else 2, options))

    def poll(self):
        done = self.sweeper.poll(self.widget.viewer.layers)
        if done is None:
            self.say(self.sweeper.progress())
            return
        layer, found, job = done
        results = self.widget.controller.results
        results.place(
            layer,
            "sweep",
            sweeping.share_name(layer.name),
            found.boundary_frequency,
            (found.suggested, None),
            {"colormap": "magma", "contrast_limits": (0.0, 1.0)},
        )
        self.widget.refresh_layers()
        self.forget()
        self.found, self.swept = found, (layer, job.source, job.digest)
        layer.events.data.connect(self.outdated)
        self.draw()
        widget = self.widget
        note = ""
        if base(widget.layer()) is not base(layer):
            note = f"Q not set: {widget.layer().name if widget.layer() is not None else 'no layer'} is chosen"
        elif q_text(widget.controller.options.Q) != q_text(job.Q):
            note = f"Q stays at {q_text(widget.controller.options.Q)}, which you set during the sweep"
        else:
            self.choose(found.suggested)
        self.follow(widget.layer())
        self.say("; ".join(filter(None, [sweeping.status(layer, found), note])))

    def holds(self, thorough=False):
        """Whether the swept layer is still in the viewer with the pixels swept
        (their checksum too when `thorough`: pixels changed in place say nothing)."""
        layer, source, digest = self.swept
        if thorough:
            return sweeping.unchanged(self.widget.viewer.layers, layer, source, digest)
        return layer in self.widget.viewer.layers and layer.data is source

    def removed(self):
        """A layer was removed: a sweep of it is cancelled, and its curve dropped.
        Returns the line that says so, or "" (the widget says it with its own)."""
        self.outdated()
        job = self.sweeper.job
        if job is None or job.layer in self.widget.viewer.layers:
            return ""
        self.sweeper.cancel()
        self.show_run()
        return f"{job.layer.name} was removed: its sweep was cancelled"

    def outdated(self, event=None):
        """A curve of pixels no longer in the viewer is dropped."""
        if self.swept is not None and not self.holds():
            self.forget()

    def forget(self):
        """Drops the last sweep's curve."""
        if self.swept is not None:
            self.swept[0].events.data.disconnect(self.outdated)
        self.found = self.swept = None
        if self.canvas is not None:
            self.canvas.setVisible(False)

    def follow(self, layer):
        """The curve is shown while the layer swept is the one chosen."""
        if self.canvas is not None:
            shown = self.swept is not None and base(self.swept[0]) is base(layer) and self.holds()
            self.canvas.setVisible(shown)

    def cancel(self, checked=False):
        text = self.sweeper.cancel()
        if text:
            self.say(text)

    def choose(self, Q):
        """Q into the field exactly (the slider only goes near it), and the marker."""
        widget = self.widget
        widget.set_q(Q)
        widget.set_slider(Q)
        self.mark(Q)
        if widget.controller.follows_slider(widget.layer()):
            widget.live()

    # ------------------------------------------------------------ the curve

    def draw(self):
        from matplotlib.backends.backend_qtagg import FigureCanvasQTAgg
        from matplotlib.figure import Figure

        if self.canvas is None:
            self.canvas = FigureCanvasQTAgg(Figure(figsize=(4, 2.4), layout="constrained"))
            self.canvas.setFixedHeight(CURVE_HEIGHT)
            self.canvas.mpl_connect("button_press_event", self.clicked)
            self.layout_.addWidget(self.canvas)
        self.canvas.setVisible(True)
        found = self.found
        figure = self.canvas.figure
        figure.clear()
        ari_ax = figure.add_subplot()
        areas_ax = ari_ax.twinx()
        q = found.table["q"]
        for low, high in found.ranges:
            ari_ax.axvspan(low / 1.25, high * 1.25, color="tab:blue", alpha=0.12, lw=0)
        ari_ax.plot(q[:-1], found.table["ari_next"][:-1], marker="o", ms=3, color="tab:green")
        ari_ax.axhline(STABLE_ARI, color="grey", lw=0.8, ls=":")
        areas_ax.plot(q, found.table["areas"], marker=".", ms=3, color="tab:blue", alpha=0.6)
        ari_ax.set(xscale="log", ylim=(-0.05, 1.05))
        areas_ax.set(yscale="log")
        ari_ax.set_xlabel("Q (click to set)", fontsize=8)
        ari_ax.set_ylabel("ARI with next Q", fontsize=8, color="tab:green")
        areas_ax.set_ylabel("connected areas", fontsize=8, color="tab:blue")
        for ax in (ari_ax, areas_ax):
            ax.tick_params(labelsize=7)
        ari_ax.axvline(found.suggested, color="tab:red", lw=1, ls="--")
        self.marker = ari_ax.axvline(found.suggested, color="black", lw=1.2)
        self.axes = (ari_ax, areas_ax)
        self.canvas.draw_idle()

    def mark(self, Q):
        if self.canvas is not None and 0 < Q < math.inf:
            self.marker.set_xdata([Q, Q])
            self.canvas.draw_idle()

    def clicked(self, event):
        if self.found is None or event.xdata is None or not event.xdata > 0:
            return
        if not self.holds(thorough=True):
            name = self.swept[0].name
            self.forget()
            self.say(f"{name} was changed since it was swept: sweep it again for a curve of its pixels")
            return
        Q = nearest_q(self.found.table["q"], event.xdata)
        self.choose(Q)


def nearest_q(qs, x):
    """The swept Q nearest to x on the log scale."""
    return float(min(qs, key=lambda q: abs(math.log(q) - math.log(x))))
