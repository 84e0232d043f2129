"""The napari plugin's rules that need no window: Q as typed and shown, the axes
a layer is taken along, a run's expected time and where it runs, and which
result layers a run may replace (on napari's viewer model, which has no Qt)."""

import math
import weakref
from types import SimpleNamespace

import numpy as np
import pytest

from zelk_srm_tools.io import Refusal
from zelk_srm_tools.viewer import control, data, placement, runs, sweeping
from zelk_srm_tools.viewer.control import Estimator, Size


@pytest.mark.parametrize(
    "text, Q, shown",
    [
        ("32", 32.0, "32"),
        ("7.59e+05", 759000.0, "759000"),
        ("23.19548", 23.19548, "23.19548"),
        ("1e-3", 0.001, "0.001"),
        ("-0", -0.0, "-0"),
        ("inf", math.inf, "inf"),
        ("-inf", -math.inf, "-inf"),
        (" 4 ", 4.0, "4"),
    ],
)
def test_q_is_parsed_exactly_and_shown_in_one_format(text, Q, shown):
    assert control.parse_q(text) == Q and math.copysign(1, control.parse_q(text)) == math.copysign(1, Q)
    assert control.q_text(control.parse_q(text)) == shown
    assert placement.result_names("cam", Q)["labels"] == f"cam SRM areas Q={shown}"


@pytest.mark.parametrize("text", ["", "abc", "3,5", "1e"])
def test_a_q_that_is_no_number_is_refused(text):
    with pytest.raises(Refusal, match="Q must be a number"):
        control.parse_q(text)


@pytest.mark.parametrize(
    "position, shown", [(0, "1"), (1, "1.02"), (150, "31.6"), (250, "316"), (588, "759000"), (600, "1000000")]
)
def test_the_slider_sets_a_q_the_field_and_names_show_exactly(position, shown):
    Q = control.slider_q(position, 100)
    assert control.q_text(Q) == shown and control.parse_q(shown) == Q
    assert placement.result_names("cam", Q)["image"] == f"cam SRM Q={shown}"


@pytest.mark.parametrize(
    "Q, effect",
    [
        (32.0, ""),
        (1e-9, ""),
        (0.0, "one region per image"),
        (-0.0, "every pixel is its own region"),
        (-1.0, "every pixel is its own region"),
        (math.inf, "every pixel is its own region"),
        (math.nan, "every pixel is its own region"),
    ],
)
def test_what_a_q_off_the_scale_does_is_said(Q, effect):
    assert (effect in control.q_effect(Q)) if effect else control.q_effect(Q) == ""


TIME, LENGTH = "[time]", "[length]"  # the dimensionality of napari's units, as pint says it


@pytest.mark.parametrize(
    "ndim, rgb, labels, units, volumes",
    [
        (2, False, ("y", "x"), (), False),
        (3, False, ("z", "y", "x"), (), True),
        (3, False, ("c", "y", "x"), (), False),
        (3, True, ("t", "y", "x"), (), False),  # an RGB movie (T, Y, X, 3): its frames are not depth
        (3, False, ("t", "y", "x"), (), False),  # a time series of images
        (3, False, ("Time", "y", "x"), (), False),
        (3, False, ("-3", "-2", "-1"), ("s", "um", "um"), False),  # napari's own labels, a time unit
        (3, False, ("-3", "-2", "-1"), ("um", "um", "um"), True),
        (4, False, ("t", "z", "y", "x"), ("min", "um", "um", "um"), True),
        (4, False, ("z", "Channel", "y", "x"), (), False),
        (4, True, ("t", "z", "y", "x"), (), False),
    ],
)
def test_colour_channel_and_time_axes_are_never_depth_by_default(ndim, rgb, labels, units, volumes):
    units = tuple(SimpleNamespace(dimensionality=TIME if unit in ("s", "min") else LENGTH) for unit in units)
    assert control.default_volumes(ndim, rgb, labels, units) is volumes


class Layer:
    """What the estimate reads of a layer, held weakly as napari's layers are."""

    def __init__(self, **attributes):
        self.__dict__.update(attributes)


def fake_layer(shape, dtype, rgb=False, multiscale=False):
    array = np.zeros(shape, dtype)
    return Layer(
        data=[array] if multiscale else array,
        rgb=rgb,
        multiscale=multiscale,
        ndim=len(shape) - rgb,
        axis_labels=(),
    )


@pytest.mark.parametrize(
    "shape, dtype, rgb, image_ndim, segmented",
    [
        ((5, 20, 30, 3), np.uint8, True, 2, ((5, 20, 30), 1, 5)),
        ((64, 64), np.float32, False, 2, ((64, 64), 2, 1)),
        ((4, 6, 8, 9), np.uint32, False, 3, ((4, 6, 8, 9), 4, 4)),
        ((7, 7), np.uint64, False, 2, ((7, 7), 4, 1)),
        ((7, 7), np.int8, False, 2, ((7, 7), 2, 1)),
        ((3, 10, 10), np.bool_, False, 2, ((3, 10, 10), 1, 3)),
    ],
)
def test_a_run_is_sized_as_it_is_segmented(shape, dtype, rgb, image_ndim, segmented):
    size = Size.of(fake_layer(shape, dtype, rgb), image_ndim)
    assert (size.shape, size.itemsize, size.frames) == segmented


class Unread:
    """A lazy array's face: a shape and a dtype, and a test failed if it is read."""

    def __init__(self, shape, dtype):
        self.shape, self.dtype, self.ndim = shape, np.dtype(dtype), len(shape)

    def __array__(self, *args, **kwargs):
        raise AssertionError("the layer was read")

    def __getitem__(self, index):
        raise AssertionError("the layer was read")


@pytest.mark.parametrize(
    "shape, rgb, said",
    [
        ((80_000, 80_000), False, "one image of 6,400,000,000 pixels; zelk_srm takes at most"),
        ((20_000, 20_000, 3), True, "one image of 400,000,000 pixels"),
        ((100_000, 4096, 4096), False, "is read lazily and holds 1677.7 GB"),
    ],
    ids=["huge image", "huge colour image", "long lazy series"],
)
def test_a_layer_too_large_is_refused_from_its_shape_before_it_is_read(shape, rgb, said):
    layer = Layer(
        data=Unread(shape, np.uint8),
        rgb=rgb,
        multiscale=False,
        ndim=len(shape) - rgb,
        axis_labels=(),
        name="lazy",
    )
    with pytest.raises(Refusal, match=said) as refused:
        data.prepare(layer, 2, use_luminance=True)
    assert "zelk_srm_tools.label(image, blocks=...)" in str(refused.value) and "zelk-srm-batch" in str(
        refused.value
    )
    with pytest.raises(Refusal, match=said):  # nor is it swept
        sweeping.Sweeper().start(layer, 2, control.Options(luminance=True))


@pytest.mark.parametrize(
    "shape, image_ndim, inline",
    [
        ((64, 64), 2, True),
        ((1024, 1024), 2, True),
        ((2048, 2048), 2, False),
        ((64, 256, 256), 3, False),
        ((10_000, 8, 8), 2, False),
        ((3000, 24, 24), 2, False),
        ((20, 32, 32), 2, True),
    ],
    ids=["64", "1024", "2048", "cells", "10000 frames of 8x8", "3000 frames of 24x24", "20 frames"],
)
def test_long_runs_and_long_series_of_tiny_frames_go_to_the_child(monkeypatch, shape, image_ndim, inline):
    monkeypatch.setattr(runs, "seconds_per_frame", lambda: 100e-6)  # as measured, give or take the load
    layer = fake_layer(shape, np.uint8)
    assert Estimator().inline(layer, Size.of(layer, image_ndim)) is inline


def test_a_frame_costs_what_was_measured():
    per_frame = runs.seconds_per_frame()
    assert per_frame > 0 and runs.seconds_per_frame() is per_frame  # measured once
    assert Estimator.model(Size((1000, 2, 2), 1, 2)) == pytest.approx(1000 * (4 * 110e-9 + per_frame))


def test_a_layer_is_estimated_from_its_last_run():
    layer, other = fake_layer((1024, 1024), np.uint8), fake_layer((1024, 1024), np.uint8)
    size = Size.of(layer, 2)
    estimator = Estimator()
    estimator.learn(layer, size, 2.0)  # a run under load
    assert estimator.seconds(layer, size) == pytest.approx(2.0) and not estimator.inline(layer, size)
    assert estimator.inline(other, size)
    estimator.learn(layer, size, 0.08)  # the next run, quick again: the layer follows the slider again
    assert estimator.inline(layer, size)
    reference = weakref.ref(layer)
    del layer
    assert reference() is None and len(estimator.learned) == 0


BT709 = np.array([0.2125, 0.7154, 0.0721])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_the_luminance_of_float_colour_keeps_its_fractions(dtype):
    rgb = np.random.default_rng(0).random((20, 30, 3)).astype(dtype)
    layer = SimpleNamespace(
        data=rgb, rgb=True, multiscale=False, name="float colour", scale=(1, 1), units=("pixel", "pixel")
    )
    prepared = data.prepare(layer, 2, use_luminance=True, map_values=True)
    assert prepared.dtype == dtype
    assert len(np.unique(prepared.array)) > 500  # not two values: 0.0 and 1.0 rounded
    np.testing.assert_allclose(prepared.back(prepared.array), rgb @ BT709, atol=1e-4)


def test_pixels_changed_in_place_change_the_digest():
    layer = SimpleNamespace(data=np.arange(4000, dtype=np.uint16).reshape(40, 100), multiscale=False)
    before = data.digest(layer)
    assert data.digest(layer) == before
    layer.data[17, 3] += 1
    assert data.digest(layer) != before


def test_lazily_loaded_pixels_are_not_read_again_for_a_digest():
    dask_array = pytest.importorskip("dask.array")
    assert data.digest(SimpleNamespace(data=dask_array.zeros((40, 100)), multiscale=False)) is None


# ---------------------------------------------------------------- result layers


def rename(layer):
    layer.name = "mine"


def paint(layer):
    layer.paint((0, 0), 99)


def replace_data(layer):
    layer.data = np.zeros_like(layer.data)


def change_in_place(layer):
    layer.data[:2, :2] = 7  # no napari event says so
    layer.refresh()


def note_in_metadata(layer):
    layer.metadata["note"] = "cell 5 is a mitosis"  # no napari event says so


def new_metadata(layer):
    layer.metadata = {**layer.metadata, "note": "keep me"}


@pytest.fixture(params=["model", "proxy"])
def model(request):
    """A viewer as such, and in the proxy napari hands a plugin, which wraps every
    layer it returns in a fresh proxy."""
    napari = pytest.importorskip("napari")
    viewer = napari.components.ViewerModel()
    if request.param == "proxy":
        from napari.utils._proxies import PublicOnlyProxy

        viewer = PublicOnlyProxy(viewer)
    source = viewer.add_image(np.arange(20, dtype=np.uint8).reshape(4, 5), name="in")
    return viewer, source, placement.Results(viewer)


def values(Q):
    return np.full((4, 5), Q, np.uint8), np.full((4, 5), Q, np.int32)


def test_untouched_result_layers_are_replaced_in_place(model):
    viewer, source, results = model
    results.add(source, 8.0, *values(8))
    image, labels = viewer.layers[1:]
    assert results.own(image) and results.own(labels) and not results.own(source)
    results.add(source, 64.0, *values(64))
    assert list(viewer.layers) == [source, image, labels]
    assert (image.name, labels.name) == ("in SRM Q=64", "in SRM areas Q=64")
    assert image.data.max() == 64 and results.shown_q(source) == 64.0
    results.add(source, 16.0, values(16)[0])  # no labels asked: the widget's own go
    assert list(viewer.layers) == [source, image]


@pytest.mark.parametrize(
    "edit", [rename, paint, replace_data, change_in_place, note_in_metadata, new_metadata]
)
@pytest.mark.parametrize("kind", [1, 2], ids=["image", "labels"])
def test_a_result_layer_the_user_edited_is_theirs(model, edit, kind):
    viewer, source, results = model
    results.add(source, 8.0, *values(8))
    edited = viewer.layers[kind]
    if edit is paint and kind == 1:
        pytest.skip("an Image layer is not painted")
    edit(edited)
    name, pixels = edited.name, edited.data.copy()
    results.add(source, 64.0, *values(64))  # beside it
    results.add(source, 16.0, values(16)[0])  # and without labels: an edited Labels layer stays
    assert edited in viewer.layers and not results.own(edited)
    assert edited.name == name
    np.testing.assert_array_equal(edited.data, pixels)
    assert "in SRM Q=16" in [layer.name for layer in viewer.layers] and results.shown_q(source) == 16.0


def test_the_widgets_own_results_are_known_in_any_proxy(model):
    viewer, source, results = model
    results.add(source, 8.0, *values(8))
    assert [results.own(layer) for layer in viewer.layers] == [False, True, True]  # as iterated
    assert results.own(viewer.layers[1]) and results.own(viewer.layers["in SRM areas Q=8"])
    rename(viewer.layers[1])
    assert not results.own(viewer.layers[1]) and results.own(viewer.layers[2])


def test_the_layer_list_reads_no_result_pixels(model, monkeypatch):
    viewer, source, results = model
    results.add(source, 8.0, *values(8))
    read = []
    monkeypatch.setattr(placement, "digest", lambda layer: read.append(layer))
    assert [results.own(layer) for layer in viewer.layers] == [False, True, True]
    assert read == []


def test_contrast_limits_the_user_set_are_kept(model):
    viewer, source, results = model
    results.add(source, 8.0, values(8)[0])
    image = viewer.layers[1]
    source.contrast_limits = (2, 12)
    results.add(source, 16.0, values(16)[0])  # limits still the widget's: the input's new ones
    assert tuple(image.contrast_limits) == (2, 12)
    image.contrast_limits = (5, 9)
    source.contrast_limits = (0, 19)
    results.add(source, 64.0, values(64)[0])
    assert results.own(image) and image.name == "in SRM Q=64" and image.data.max() == 64
    assert tuple(image.contrast_limits) == (5, 9)


@pytest.mark.parametrize(
    "changes, same",
    [
        ({}, True),
        ({"Q": 32}, True),
        ({"Q": 8.0}, False),
        ({"volumes": True}, False),
        ({"levels_from_values": False}, False),
        ({"luminance": True}, False),
        ({"map_values": True}, False),
        ({"labels": True}, False),
    ],
)
def test_a_result_is_current_only_with_the_q_and_every_option_that_made_it(changes, same):
    assert control.Options().makes_same_result(control.Options(**changes)) is same
    nan, minus_zero = control.Options(Q=math.nan), control.Options(Q=-0.0)
    assert nan.makes_same_result(nan) and not minus_zero.makes_same_result(control.Options(Q=0.0))


@pytest.mark.parametrize(
    "changes, says",
    [
        (
            {"labels": True},
            "the result shown was made with other settings: press Segment to make it with these",
        ),
        ({"levels_from_values": False}, "made with other settings"),
        ({"map_values": True}, "made with other settings"),
        ({"Q": 8.0}, "the result shown is at Q = 32: press Segment for Q = 8"),
        (
            {"Q": 8.0, "labels": True},
            "the result shown is at Q = 32 and was made with other settings: "
            "press Segment for Q = 8 with these",
        ),
    ],
)
def test_the_status_says_when_the_result_shown_was_made_with_other_settings(model, changes, says):
    viewer, source, _ = model
    controller = control.Controller(viewer)
    controller.segment(source)  # inline: a tiny image
    assert controller.current(source) and controller.changed(source).startswith("in: 1 connected area")
    controller.set(**changes)
    assert not controller.current(source) and says in controller.changed(source)
