"""Where results go: an Image layer of region means and, when asked, a Labels layer
of connected areas, beside their input and drawn where it is drawn.

A result layer the widget made is replaced by the next run of its input only
while the user has not made it theirs: once painted, renamed, moved, recoloured,
given other data, its pixels changed in place, its table or its metadata changed
(a note of theirs), it is left
as it is and the next run adds new layers beside it. Display settings the user
changed on a layer the widget still owns (contrast limits) are kept by every
later run.

Every layer a widget of this plugin adds is known to all of them (`added_here`),
so that no widget takes another's result for its input when napari selects it."""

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
# The events by which a user makes a layer theirs, and what the status calls each.
EDITS = {
    "name": "renamed",
    "data": "given other data",
    "paint": "painted",
    "labels_update": "painted",
    "colormap": "recoloured",  # the widget never sets colours, nor does napari on new data
}
# Every layer (no proxy) that a widget of this plugin added, whoever owns it now.
ADDED: weakref.WeakSet[object] = weakref.WeakSet()


def added_here(layer):
    """Whether a widget of this plugin added the layer (a result, whoever owns it now)."""
    return base(layer) in ADDED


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
    place), where the widget placed it, its table, and the display settings the
    widget gave it (`users`: those the user set since, which the widget never
    sets again). `edited` says how the user made it theirs, "" while they have
    not."""

    layer: object
    name: str = ""
    data: object = None
    digest: int | None = None
    Q: float = 0.0
    made_with: object = None  # what made the result, as the controller tells it
    display: dict = field(default_factory=dict)
    users: set = field(default_factory=set)
    placed: dict = field(default_factory=dict)
    table: object = None  # the features the widget gave a Labels layer (a copy)
    metadata: dict = field(default_factory=dict)  # the metadata the widget left it (a copy)
    edited: str = ""
    watcher: object = None  # the callback that marks it edited, kept alive with it

    def record(self, Q, made_with, display):
        layer = self.layer
        self.name, self.data, self.digest = layer.name, layer.data, digest(layer)
        self.Q, self.made_with = Q, made_with
        self.display = {key: snapshot(getattr(layer, key)) for key in display if key not in self.users}
        self.placed = {key: snapshot(getattr(layer, key)) for key in PLACEMENT if hasattr(layer, key)}
        self.record_table()

    def record_table(self):
        """Records the layer's table and metadata as the widget leaves them."""
        features = getattr(self.layer, "features", None)
        self.table = None if features is None else features.copy()
        self.metadata = copy.deepcopy(dict(self.layer.metadata))

    def kept_display(self, display):
        """The display settings to give the layer: the new ones where it still has
        those the widget set, and its own where the user ever changed them."""
        for key in display:
            if key not in self.users and not same(getattr(self.layer, key), self.display.get(key)):
                self.users.add(key)
        return {
            key: getattr(self.layer, key) if key in self.users else value for key, value in display.items()
        }

    def edit(self, pixels=True):
        """How the user changed the layer since the widget placed it, or "" (its
        pixels read for their checksum only when `pixels`)."""
        layer = self.layer
        if layer.name != self.name:
            return "renamed"
        if layer.data is not self.data or (pixels and digest(layer) != self.digest):
            return "its pixels changed"
        if any(not same(getattr(layer, key), value) for key, value in self.placed.items()):
            return "moved"
        features = getattr(layer, "features", None)
        if self.table is not None and (features is None or not features.equals(self.table)):
            return "its table changed"
        metadata = dict(self.layer.metadata)  # napari says nothing of layer.metadata["note"] = ...
        if metadata.keys() != self.metadata.keys() or not all(
            same(metadata[key], value) for key, value in self.metadata.items()
        ):
            return "its metadata changed"
        return ""


class Results:
    """The result layers of each input layer, and which are still the widget's."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.made = weakref.WeakKeyDictionary()  # input layer (no proxy) -> {"image": Made, "labels": Made}
        self.placing = False  # the widget's own changes do not make a layer the user's

    def untouched(self, made, pixels=True):
        """Whether the layer is as the widget left it; once not, it is the user's.
        Its pixels are read for their checksum only when `pixels`: before the widget
        replaces or removes it, not each time the layer list changes."""
        if made.layer not in self.viewer.layers:
            return False
        made.edited = made.edited or made.edit(pixels)
        return not made.edited

    def own(self, layer):
        """Whether `layer` is a result layer that the widget may still replace, as
        far as napari's events and the layer's attributes tell (pixels changed in
        place are found when a run would replace them: see `untouched`)."""
        layer = base(layer)
        return any(
            made.layer is layer and self.untouched(made, pixels=False)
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

    def add(self, source, Q, values, labels=None, made_with=None, features=None, image_ndim=None):
        """Places a result of `source` at Q (made with `made_with`, kept for the
        caller; `image_ndim` axes make one image): into the widget's untouched
        layers, or into new ones, the labels with their table as features;
        without labels, an untouched Labels layer of an earlier run is removed
        (one the user made theirs stays). Returns what the status should say of
        layers kept as the user's or removed: a list of lines, often empty."""
        names = result_names(source.name, Q)
        limits = {} if source.rgb else {"contrast_limits": snapshot(source.contrast_limits)}
        notes = []
        self.place(source, "image", names["image"], values, (Q, made_with), limits, notes)
        if labels is not None:
            made = self.place(source, "labels", names["labels"], labels, (Q, made_with), None, notes)
            count = 0 if features is None else len(features["label"])
            self.placing = True
            try:
                made.layer.metadata = {
                    **made.layer.metadata,
                    MARK: layer_mark(source.name, Q, made.digest, count, image_ndim),
                }
                made.layer.features = features if features is not None else {}
            finally:
                self.placing = False
            made.record_table()
            return notes
        made = self.made.get(base(source), {}).pop("labels", None)
        if made is None or made.layer not in self.viewer.layers:
            return notes
        if self.untouched(made):
            self.viewer.layers.remove(made.layer)
            notes.append(f"removed {made.layer.name}, as labels were not asked for")
        else:
            notes.append(f"kept {made.layer.name}: it is yours ({made.edited})")
        return notes

    def place(self, source, kind, name, values, made_by, display=None, notes=None):
        display = display or {}
        where = {key: snapshot(getattr(source, key)) for key in PLACEMENT if hasattr(source, key)}
        kinds = self.made.setdefault(base(source), {})
        made = kinds.get(kind)
        self.placing = True
        try:
            if made is not None and self.untouched(made):
                update(made.layer, values, {**where, **made.kept_display(display), "name": name})
            else:
                if made is not None and made.layer in self.viewer.layers and notes is not None:
                    notes.append(
                        f"kept {made.layer.name}: it is yours ({made.edited}); the new result is beside it"
                    )
                made = kinds[kind] = self.new_layer(kind, values, {"name": name, **where, **display})
        finally:
            self.placing = False
        made.record(*made_by, display)
        return made

    def new_layer(self, kind, values, attributes):
        """A new result layer, known as this plugin's before napari announces it."""
        from napari.layers import Image, Labels

        layer = (Labels if kind == "labels" else Image)(values, **attributes)
        ADDED.add(layer)
        made = Made(layer)
        self.watch(made)
        self.viewer.add_layer(layer)
        return made

    def watch(self, made):
        def edited(event=None):
            if not self.placing:
                made.edited = made.edited or EDITS.get(getattr(event, "type", ""), "edited")

        for name in EDITS:
            emitter = getattr(made.layer.events, name, None)
            if emitter is not None:
                emitter.connect(edited)
        made.watcher = edited


def snapshot(value):
    """A copy of a layer's property as it is now (out of any proxy napari put it in;
    an affine transform as its matrix, whose events are no part of it)."""
    value = getattr(base(value), "affine_matrix", base(value))
    return value.copy() if isinstance(value, np.ndarray) else copy.deepcopy(value)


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
