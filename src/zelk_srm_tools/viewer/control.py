"""What the dock widget does, without Qt: the options, a run's expected time and
the choice between a run inline and one in the child, the run in progress and
the newest one asked for during it, and the status lines that say all this."""

import math
import weakref
from dataclasses import dataclass, replace

from .._shared import rules
from ..compute.areas import areas_text
from ..compute.levels import Setting, choose
from ..io import Refusal
from ..outputs.naming import q_name
from . import data, runs
from .placement import Results, base

LIVE_SECONDS = 0.3  # longer runs go to the child, and the layer does not follow the slider
# A run's time with its area count or labels on this machine, per pixel by the
# image's axes and bytes per pixel: the slowest input measured (uniform noise).
NS_PER_PIXEL = {(2, 1): 110, (2, 2): 120, (2, 4): 180, (3, 1): 170, (3, 2): 200, (3, 4): 240}
SLIDER_DIGITS = 3  # significant digits of a Q the slider sets, so the field shows it exactly
CHANNEL_NAMES = {"c", "ch", "channel", "channels", "colour", "color", "rgb"}
TIME_NAMES = {"t", "time", "frame", "frames"}


# ---------------------------------------------------------------- Q


def parse_q(text):
    """The Q typed in the field: any number Python's float() takes."""
    try:
        return rules.parse_q(text)
    except ValueError as error:
        raise Refusal(str(error)) from None


def q_text(Q):
    """Q as the field, the layer names and the status show it: exact and short."""
    return q_name(float(Q))


def slider_q(position, steps):
    """The Q at a position of a logarithmic slider of `steps` positions per factor of ten."""
    return float(f"{10 ** (position / steps):.{SLIDER_DIGITS}g}")


def q_effect(Q):
    """What a Q off the slider's scale does, or "" for an ordinary Q."""
    if Q == 0 and math.copysign(1, Q) > 0:  # -0 is no 0 here: 2Q = -0 makes the bound -inf
        return "Q = 0 merges every pair of neighbours: one region per image"
    if not 0 < Q < math.inf:
        return f"Q = {q_text(Q)} merges nothing: every pixel is its own region"
    return ""


# ---------------------------------------------------------------- axes


def is_channel_axis(axis_labels, axis):
    return len(axis_labels) >= -axis and str(axis_labels[axis]).lower() in CHANNEL_NAMES


def is_time_axis(axis_labels, units, axis):
    """Whether the axis is time: by its label, or by its unit (seconds, minutes...)."""
    if len(axis_labels) >= -axis and str(axis_labels[axis]).lower() in TIME_NAMES:
        return True
    return len(units) >= -axis and str(getattr(units[axis], "dimensionality", "")) == "[time]"


def default_volumes(ndim, rgb, axis_labels, units=()):
    """Whether a layer is taken as volumes (its last 3 axes) unless the user says
    otherwise: with 3 axes or more, unless they are colour frames (an RGB layer's
    leading axis is time far more often than depth), or the third last holds
    channels or time points (a time series of images, by its label or unit)."""
    return (
        ndim >= 3
        and not rgb
        and not is_channel_axis(axis_labels, -3)
        and not is_time_axis(axis_labels, units, -3)
    )


def image_ndim(layer, volumes):
    """2 or 3: how many of the layer's last axes make one image."""
    if not (volumes and layer.ndim >= 3):
        return 2
    if is_channel_axis(layer.axis_labels, -3):
        raise Refusal(
            f"{layer.name}: its axis '{layer.axis_labels[-3]}' holds channels, not "
            "depth: choose 'last 2 axes', which segments each channel's images"
        )
    return 3


# ---------------------------------------------------------------- estimate


@dataclass(frozen=True)
class Size:
    """What a run's time depends on: the pixels' shape as segmented (no colour
    axis), their bytes per pixel, and how many last axes make one image."""

    shape: tuple
    itemsize: int
    image_ndim: int

    @classmethod
    def of(cls, layer, image_ndim):
        full = layer.data[0] if layer.multiscale else layer.data
        shape = tuple(full.shape[:-1] if layer.rgb else full.shape)
        return cls(shape, data.segmented_itemsize(full.dtype), image_ndim)

    @property
    def frames(self):
        return math.prod(self.shape[: len(self.shape) - self.image_ndim])


class Estimator:
    """A run's expected time: pixels at the rate measured for their kind, plus
    a cost per frame measured on this machine; both scaled, for a layer that has
    been run, by how that run's segmenting time compared with the estimate (the
    segmenting alone: not the child's start, nor the copies)."""

    def __init__(self):
        self.learned = weakref.WeakKeyDictionary()  # layer (no proxy) -> its last run's time / model's

    @staticmethod
    def model(size):
        pixels = math.prod(size.shape)
        per_pixel = NS_PER_PIXEL[(size.image_ndim, size.itemsize)] * 1e-9
        return pixels * per_pixel + size.frames * runs.seconds_per_frame()

    def seconds(self, layer, size):
        return self.model(size) * self.learned.get(base(layer), 1.0)

    def learn(self, layer, size, seconds):
        self.learned[base(layer)] = seconds / max(self.model(size), 1e-9)

    def inline(self, layer, size):
        """Whether a run is short enough to do inline, and to follow the slider."""
        return self.seconds(layer, size) <= LIVE_SECONDS


# ---------------------------------------------------------------- runs


@dataclass(frozen=True)
class Options:
    Q: float = 32.0
    volumes: bool = False
    levels_from_values: bool = True
    luminance: bool = False
    map_values: bool = False
    labels: bool = False

    def makes_same_result(self, other):
        """Whether a run with `other` makes the result this one makes: Q as it is
        shown (NaN is NaN, -0 is not 0), and every option."""
        return q_text(self.Q) == q_text(other.Q) and self.same_but_q(other)

    def same_but_q(self, other):
        return replace(self, Q=0.0) == replace(other, Q=0.0)


@dataclass
class Job:
    """One run: the layer, what it was asked with, and what it must still hold at
    the end for its result to be added."""

    layer: object
    options: Options
    size: Size
    prepared: data.Prepared
    setting: Setting
    data: object  # the layer's data when the run began
    digest: int | None = None  # of its pixels, for a run in the child
    run: runs.ChildRun | None = None

    def changed(self, viewer):
        layer = self.layer
        return (
            layer not in viewer.layers
            or layer.data is not self.data
            or (self.digest is not None and data.digest(layer) != self.digest)
        )


class Controller:
    """Runs segmentations for the widget and says what happened, in status lines;
    a Refusal it raises is a one-line message for the status too."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.options = Options()
        self.estimator = Estimator()
        self.results = Results(viewer)
        self.worker = runs.Worker()
        self.job = None  # a run in the child
        self.queued = None  # (layer, options): the newest request made during that run
        self.summaries = weakref.WeakKeyDictionary()  # input layer (no proxy) -> (its last run's line, data)
        self.notice = ""  # a queued request dropped during the run: said until the run's end

    def set(self, **changes):
        self.options = replace(self.options, **changes)

    def size(self, layer, options=None):
        return Size.of(layer, image_ndim(layer, (options or self.options).volumes))

    def follows_slider(self, layer):
        """Whether the layer is segmented as the slider moves: when no run is going
        and its run would be short enough to do inline."""
        if layer is None or self.job is not None:
            return False
        try:
            return self.estimator.inline(layer, self.size(layer))
        except Refusal:
            return False

    def segment(self, layer, options=None):
        """Segments the layer with the current options (or those given), inline or
        in the child; during a run, keeps the request to run next, in place of an
        older one. Returns the status line."""
        options = options or self.options
        if layer is None:
            raise Refusal("no image layer to segment: open an image first")
        if self.job is not None:
            self.queued, self.notice = (layer, options), ""
            return self.progress()
        job = self.prepare(layer, options)
        if self.estimator.inline(layer, job.size):
            done = runs.InlineRun(job.prepared, job.setting, job.options.labels)
            return self.finish(job, done.result, (done.labels, done.features), done.areas, done.seconds)
        job.digest = data.digest(layer)
        job.run = runs.ChildRun(self.worker, job.prepared, job.setting, job.options.labels)
        self.job = job
        return self.progress()

    def prepare(self, layer, options):
        size = self.size(layer, options)
        prepared = data.prepare(layer, size.image_ndim, options.luminance, options.map_values)
        setting = choose(prepared.array, options.Q, "auto" if options.levels_from_values else "type")
        return Job(layer, options, size, prepared, setting, layer.data)

    def progress(self):
        """The status line of the run in the child: which frame, and what is next."""
        job = self.job
        frames = job.prepared.frames
        text = f"segmenting {job.layer.name} at Q = {q_text(job.options.Q)} in the background"
        if frames > 1:
            text += f": frame {min(job.run.done + 1, frames)} of {frames}"
        if self.queued is not None:
            text += f"; next: {self.queued[0].name} at Q = {q_text(self.queued[1].Q)}"
        return text

    def poll(self, chosen=None):
        """The status line of the chosen input layer; once the child's run ends,
        its result is added and a queued request started (one for a layer
        removed meanwhile is dropped)."""
        job = self.job
        if not job.run.poll():
            return self.changed(chosen)
        self.job = None
        queued, self.queued = self.queued, None
        notice, self.notice = self.notice, ""
        try:
            if job.run.error is not None:
                job.run.release()
                raise Refusal(f"{job.layer.name}: {job.run.error}")
            result, labels = job.run.take()  # in the layer's type: mapped back in the child
            text = self.finish(
                job, result, (labels, job.run.features), job.run.areas, job.run.seconds, mapped=True
            )
            if chosen is not None and base(chosen) is not base(job.layer):  # the line speaks of the chosen
                shown = self.results.shown(job.layer)
                text = f"the result of {job.layer.name} is in {shown.layer.name}" if shown else ""
        except Refusal as refusal:
            if queued is None:
                raise Refusal("; ".join(filter(None, [str(refusal), notice]))) from None
            text = str(refusal)
        if queued is not None and queued[0] not in self.viewer.layers:
            notice, queued = self.dropped(queued), None
        text = "; ".join(filter(None, [text, notice]))
        if queued is not None:  # the newest request, which the user is waiting for
            return f"{text}; then {self.segment(*queued)}" if text else self.segment(*queued)
        if chosen is not None and base(chosen) is not base(job.layer):
            return "; ".join(filter(None, [text, self.changed(chosen)]))
        return text

    def removed(self):
        """Forgets a queued request for a layer no longer in the viewer: the line
        that says so, or ""."""
        queued = self.queued
        if queued is None or queued[0] in self.viewer.layers:
            return ""
        self.queued, self.notice = None, self.dropped(queued)
        return self.notice

    @staticmethod
    def dropped(queued):
        layer, options = queued
        return f"{layer.name} was removed: its queued run at Q = {q_text(options.Q)} was dropped"

    def cancel(self):
        """Ends a run in the child (and the child), and forgets a queued request."""
        if self.job is None:
            return None
        self.job.run.cancel()
        self.job = self.queued = None
        return "cancelled; nothing was added"

    def close(self):
        self.cancel()
        self.worker.stop()

    def finish(self, job, result, labelled, areas, seconds, mapped=False):
        """Adds a run's result (in the layer's type when `mapped`), and its labels
        with their table when it made them (`labelled`: (labels, features) or (None, None))."""
        layer = job.layer
        if job.changed(self.viewer):
            raise Refusal(
                f"{layer.name} was removed or changed while it was segmented; the result was dropped"
            )
        self.estimator.learn(layer, job.size, seconds)
        labels, features = labelled
        notes = self.results.add(
            layer,
            job.options.Q,
            result if mapped else job.prepared.back(result),
            labels,
            made_with=job.options,
            features=features,
            image_ndim=job.prepared.image_ndim,
        )
        said = "; ".join(
            filter(
                None,
                [
                    f"{layer.name}: {summary(job.prepared, job.setting, areas, seconds)}",
                    q_effect(job.options.Q),
                ],
            )
        )
        self.summaries[base(layer)] = (said, layer.data)  # shown again when the layer is chosen again
        return "; ".join(filter(None, [said, *notes, self.stale(layer)]))

    def current(self, layer):
        """Whether the newest result of the layer is made with the Q and options set."""
        shown = None if layer is None else self.results.shown(layer)
        return shown is not None and shown.made_with.makes_same_result(self.options)

    def stale(self, layer):
        """What to do when the result shown for the layer is not made with the Q
        and options set."""
        shown = None if layer is None else self.results.shown(layer)
        if shown is None or self.current(layer):
            return ""
        at, wanted = f"the result shown is at Q = {q_text(shown.Q)}", q_text(self.options.Q)
        if shown.made_with.same_but_q(self.options):
            return f"{at}: press Segment for Q = {wanted}"
        if q_text(shown.Q) == wanted:
            return "the result shown was made with other settings: press Segment to make it with these"
        return f"{at} and was made with other settings: press Segment for Q = {wanted} with these"

    def changed(self, layer):
        """The status line of the chosen input layer after it, Q or an option was
        set (that of a layer that follows the slider is then its run's): a run
        in the background first, and what a press of Segment would do."""
        if self.job is not None:
            text = "; ".join(filter(None, [self.progress(), self.notice]))
            asked = self.queued or (self.job.layer, self.job.options)
            if layer is not None and not (
                base(asked[0]) is base(layer) and asked[1].makes_same_result(self.options)
            ):
                text += f"; press Segment to segment {layer.name} at Q = {q_text(self.options.Q)} next"
            return text
        if layer is not None and self.current(layer):
            said, data = self.summaries.get(base(layer), ("", layer.data))
            if data is layer.data:
                return said
            return (
                f"{layer.name} has new data since its result was made; press Segment to segment "
                f"{layer.name} at Q = {q_text(self.options.Q)}"
            )
        parts = [q_effect(self.options.Q), self.stale(layer)]
        if layer is not None and self.results.shown(layer) is None:
            parts.append(f"press Segment to segment {layer.name} at Q = {q_text(self.options.Q)}")
        return "; ".join(filter(None, parts))


def summary(prepared, setting, areas, seconds):
    """The status line after a run: what came out, how long it took, and how the
    module was called."""
    array = prepared.array
    frames = f" in {prepared.frames} frames" if prepared.frames > 1 else ""
    call = f"{setting.class_name(prepared.image_ndim)} at Q = {q_text(setting.module_Q)}"
    if not setting.plain(array):
        call += f" ({setting.levels} levels for values {int(array.min())}..{int(array.max())})"
    note = f"; {prepared.note}" if prepared.note else ""
    return f"{areas_text(areas)} in {seconds:.2f} s; {call}; {array.size:,} pixels{frames}{note}"
