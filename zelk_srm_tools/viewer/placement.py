"""Where results go: an Image layer of region means and, when asked, a Labels layer
of connected areas, beside their input and drawn where it is drawn.

A result layer the widget made is replaced by the next run of its input only
while the user has not made it theirs: once painted, renamed or given other
data, it is left as it is and the next run adds new layers beside it."""

import weakref
from dataclasses import dataclass

import numpy as np

from ..naming import q_name

# What places a layer in the world; the results take their input's.
PLACEMENT = ("scale", "translate", "rotate", "shear", "affine", "units", "axis_labels")
EDITS = ("name", "data", "paint", "labels_update")  # the events by which a user makes a layer theirs


def result_names(source_name, Q):
    """The names of the Image and Labels layers of a result at Q."""
    at = f"Q={q_name(float(Q))}"
    return {"image": f"{source_name} SRM {at}", "labels": f"{source_name} SRM areas {at}"}


@dataclass
class Made:
    """A result layer the widget made and what it was when last placed."""

    layer: object
    name: str
    data: object
    Q: float
    edited: bool = False
    watcher: object = None  # the callback that marks it edited, kept alive with it


class Results:
    """The result layers of each input layer, and which are still the widget's."""

    def __init__(self, viewer):
        self.viewer = viewer
        self.made = weakref.WeakKeyDictionary()  # input layer -> {"image": Made, "labels": Made}
        self.placing = False  # the widget's own changes do not make a layer the user's

    def untouched(self, made):
        layer = made.layer
        return (not made.edited and layer in self.viewer.layers and layer.name == made.name
                and layer.data is made.data)

    def own(self, layer):
        """Whether `layer` is a result layer that the widget may still replace."""
        return any(made.layer is layer and self.untouched(made)
                   for kinds in self.made.values() for made in kinds.values())

    def shown_q(self, source):
        """The Q of the newest result of `source` still in the viewer, or None."""
        made = self.made.get(source, {}).get("image")
        return made.Q if made is not None and made.layer in self.viewer.layers else None

    def add(self, source, Q, values, labels=None):
        """Places a result of `source` at Q: into the widget's untouched layers, or
        into new ones; without labels, an untouched Labels layer of an earlier run
        is removed (one the user made theirs stays)."""
        names = result_names(source.name, Q)
        limits = {} if source.rgb else {"contrast_limits": source.contrast_limits}
        self.place(source, "image", names["image"], values, Q, **limits)
        if labels is not None:
            self.place(source, "labels", names["labels"], labels, Q)
            return
        made = self.made.get(source, {}).pop("labels", None)
        if made is not None and self.untouched(made):
            self.viewer.layers.remove(made.layer)

    def place(self, source, kind, name, values, Q, **options):
        where = {key: getattr(source, key) for key in PLACEMENT if hasattr(source, key)}
        kinds = self.made.setdefault(source, {})
        made = kinds.get(kind)
        self.placing = True
        try:
            if made is not None and self.untouched(made):
                update(made.layer, values, {**where, **options, "name": name})
            else:
                add = self.viewer.add_image if kind == "image" else self.viewer.add_labels
                made = kinds[kind] = Made(add(values, name=name, **where, **options), name, None, Q)
                self.watch(made)
        finally:
            self.placing = False
        made.name, made.data, made.Q = made.layer.name, made.layer.data, Q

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
