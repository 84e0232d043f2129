"""Where results go: an Image layer of region means and, when asked, a Labels layer
of connected areas, beside their input and drawn where it is drawn.

A result layer the widget made is replaced by the next run of its input only
while the user has not made it theirs: once painted, renamed, given other data
or its pixels changed in place, it is left as it is and the next run adds new
layers beside it. Display settings the user changed on a layer the widget still
owns (contrast limits) are kept by the next run."""

import copy
import weakref
from dataclasses import dataclass, field

import numpy as np

from ..io import MARK
from ..outputs.naming import q_name
from .data import digest
from .features import layer_mark

# What places a layer in the world; the results take their input's.
PLACEMENT = ("scale", "translate", "rotate", "shear", "affine", "units", "axis_labels")
EDITS = ("name", "data", "paint", "labels_update")  # the events by which a user makes a layer theirs


def result_names(source_name, Q):
    """The names of the Image and Labels layers of a result at Q."""
    at = f"Q={q_name(float(Q))}"
    return {"image": f"{source_name} SRM {at}", "labels": f"{source_name} SRM areas {at}"}


def base(layer):
    """The layer itself: napari hands a plugin its layers in proxies, a fresh one
    each time (`viewer.add_image` returns one), which are never `is` the layer."""
    return getattr(layer, "__wrapped__", layer)


@dataclass
class Made:
    """A result layer the widget made and what it was when last placed: its name,
    data and a digest of its pixels (napari says nothing of pixels changed in
    place), and the display settings the widget gave it."""

    layer: object
    name: str = ""
    data: object = None
    digest: int | None = None
    Q: float = 0.0
    made_with: object = None  # what made the result, as the controller tells it
    display: dict = field(default_factory=dict)
    edited: bool = False
    watcher: object = None  # the callback that marks it edited, kept alive with it

    def record(self, Q, made_with, display):
        layer = self.layer
        self.name, self.data, self.digest = layer.name, layer.data, digest(layer)
        self.Q, self.made_with = Q, made_with
        self.display = {key: copy.deepcopy(getattr(layer, key)) for key in display}

    def kept_display(self, display):
        """The display settings to give the layer: the new ones where it still has
        those the widget set, and its own where the user changed them."""
        return {
            key: value if same(getattr(self.layer, key), self.display.get(key)) else getattr(self.layer, key)
            for key, value in display.items()
        }


class Results:
    """The result layers of each input layer, and which are still the widget's."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.made = weakref.WeakKeyDictionary()  # input layer (no proxy) -> {"image": Made, "labels": Made}
        self.placing = False  # the widget's own changes do not make a layer the user's

    def untouched(self, made):
        """Whether the layer is as the widget left it; once not, it is the user's."""
        layer = made.layer
        made.edited = made.edited or not (
            layer in self.viewer.layers
            and layer.name == made.name
            and layer.data is made.data
            and digest(layer) == made.digest
        )
        return not made.edited

    def own(self, layer):
        """Whether `layer` is a result layer that the widget may still replace."""
        layer = base(layer)
        return any(
            made.layer is layer and self.untouched(made)
            for kinds in self.made.values()
            for made in kinds.values()
        )

    def shown(self, source):
        """The newest result Image layer of `source` still in the viewer (a Made), or None."""
        made = self.made.get(base(source), {}).get("image")
        return made if made is not None and made.layer in self.viewer.layers else None

    def shown_q(self, source):
        """The Q of the newest result of `source` still in the viewer, or None."""
        made = self.shown(source)
        return None if made is None else made.Q

    def add(self, source, Q, values, labels=None, made_with=None, features=None):
        """Places a result of `source` at Q (made with `made_with`, kept for the
        caller): into the widget's untouched layers, or into new ones, the labels
        with their table as features; without labels, an untouched Labels layer
        of an earlier run is removed (one the user made theirs stays)."""
        names = result_names(source.name, Q)
        limits = {} if source.rgb else {"contrast_limits": source.contrast_limits}
        self.place(source, "image", names["image"], values, (Q, made_with), limits)
        if labels is not None:
            made = self.place(source, "labels", names["labels"], labels, (Q, made_with))
            count = 0 if features is None else len(features["label"])
            made.layer.metadata = {
                **made.layer.metadata,
                MARK: layer_mark(source.name, Q, made.digest, count),
            }
            made.layer.features = features if features is not None else {}
            return
        made = self.made.get(base(source), {}).pop("labels", None)
        if made is not None and self.untouched(made):
            self.viewer.layers.remove(made.layer)

    def place(self, source, kind, name, values, made_by, display=None):
        display = display or {}
        where = {key: getattr(source, key) for key in PLACEMENT if hasattr(source, key)}
        kinds = self.made.setdefault(base(source), {})
        made = kinds.get(kind)
        self.placing = True
        try:
            if made is not None and self.untouched(made):
                update(made.layer, values, {**where, **made.kept_display(display), "name": name})
            else:
                add = self.viewer.add_labels if kind == "labels" else self.viewer.add_image
                made = kinds[kind] = Made(base(add(values, name=name, **where, **display)))
                self.watch(made)
        finally:
            self.placing = False
        made.record(*made_by, display)
        return made

    def watch(self, made):
        def edited(event=None):
            if not self.placing:
                made.edited = True

        for name in EDITS:
            emitter = getattr(made.layer.events, name, None)
            if emitter is not None:
                emitter.connect(edited)
        made.watcher = edited


def update(layer, values, properties):
    """New data and properties for a layer, setting only the properties that
    differ: each change redraws the layer, which costs more than the segmentation
    of a 512 x 512 image."""
    layer.data = values
    for key, value in properties.items():
        if not same(getattr(layer, key), value):
            setattr(layer, key, value)


def same(old, new):
    old, new = (getattr(v, "affine_matrix", v) for v in (old, new))
    try:
        return bool(np.array_equal(np.asarray(old, dtype=object), np.asarray(new, dtype=object)))
    except (TypeError, ValueError):
        return False
