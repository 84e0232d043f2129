"""The Q sweep: its comparisons against their definitions, its table against
`label`, its stable rule, its refusals, and its processes (Dask's too)."""

import math
import multiprocessing
import re

import numpy as np
import pytest
from images import objects_in_noise

pytest.importorskip("skimage")
from zelk_srm_tools import label, sweep
from zelk_srm_tools.compute import agreement as agreement_rules
from zelk_srm_tools.compute import sweep as sweeping
from zelk_srm_tools.compute.levels import choose


def by_definition(a, b):
    """ARI and VI of two labellings from every pair of pixels and every cell, as
    the textbook defines them (no shortcut)."""
    a, b = a.ravel(), b.ravel()
    n = a.size
    same_a = a[:, None] == a[None, :]
    same_b = b[:, None] == b[None, :]
    upper = np.triu(np.ones((n, n), bool), 1)
    index = np.sum(same_a & same_b & upper)
    first, second, total = np.sum(same_a & upper), np.sum(same_b & upper), n * (n - 1) / 2
    expected = first * second / total if total else 0.0
    most = (first + second) / 2
    ari = 1.0 if most == expected else (index - expected) / (most - expected)
    vi = 0.0
    for i in np.unique(a):
        for j in np.unique(b):
            cell = np.sum((a == i) & (b == j)) / n
            if cell:
                vi -= cell * (math.log(cell / (np.sum(a == i) / n)) + math.log(cell / (np.sum(b == j) / n)))
    return ari, vi


rng = np.random.default_rng(3)
PAIRS = {
    "random": (rng.integers(1, 5, 40), rng.integers(1, 7, 40)),
    "nested": (np.repeat([1, 2], 20), np.repeat([1, 2, 3, 4], 10)),
    "same, renumbered": (np.repeat([1, 2, 3], 10), np.repeat([3, 1, 2], 10)),
    "one region against singletons": (np.ones(30, int), np.arange(1, 31)),
    "both one region": (np.ones(30, int), np.ones(30, int)),
    "both singletons": (np.arange(1, 31), np.arange(30, 0, -1)),
    "one pixel": (np.ones(1, int), np.ones(1, int)),
    "labels that do not all occur": (np.array([2, 2, 5, 5, 5]), np.array([7, 7, 7, 1, 1])),
}


@pytest.mark.parametrize("pair", PAIRS.values(), ids=PAIRS.keys())
def test_agreement_is_that_of_the_definitions(pair):
    a, b = (np.asarray(x, np.uint32) for x in pair)
    ari, vi = sweeping.agreement(a, b)
    expected_ari, expected_vi = by_definition(a, b)
    assert ari == pytest.approx(expected_ari, abs=1e-12)
    assert vi == pytest.approx(expected_vi, abs=1e-12)
    assert sweeping.agreement(b, a) == pytest.approx((ari, vi), abs=1e-12)


def test_agreement_counts_slab_by_slab_as_in_one(monkeypatch):
    image = objects_in_noise((96, 96), count=8, seed=2)
    a, _ = sweeping.labelled(image, choose(image, 8.0))
    b, _ = sweeping.labelled(image, choose(image, 1024.0))
    whole = sweeping.agreement(a, b)
    monkeypatch.setattr(agreement_rules, "SLAB_PIXELS", 1000)
    # the look-up table of small sizes and the logarithms of large ones agree
    sizes = np.arange(3, dtype=np.int64)
    monkeypatch.setattr(agreement_rules, "SMALL", 3)
    monkeypatch.setattr(agreement_rules, "SMALL_PAIRS", sizes * (sizes - 1) // 2)
    monkeypatch.setattr(agreement_rules, "SMALL_X_LOG_X", sizes * np.log(np.maximum(sizes, 1)))
    assert sweeping.agreement(a, b) == pytest.approx(whole, rel=1e-12)


def plain_boundaries(labels):
    """Where a pixel's neighbour along any axis has another label, by padding."""
    padded = np.pad(labels.astype(np.int64), 1, constant_values=-1)
    centre = tuple(slice(1, -1) for _ in labels.shape)
    edge = np.zeros(labels.shape, bool)
    for axis in range(labels.ndim):
        for step in (-1, 1):
            shifted = np.roll(padded, step, axis)[centre]
            edge |= (shifted != labels) & (shifted != -1)
    return edge


@pytest.mark.parametrize("shape, workers", [((70, 90), 1), ((70, 90), 3), ((14, 30, 26), 2)])
def test_the_table_and_the_boundaries_are_those_of_label_at_each_q(shape, workers):
    image = objects_in_noise(shape, count=6, seed=1)
    qs = [256, 4, 16, 4.0, 1]  # taken ascending, each once
    found = sweep(image, qs, workers=workers)
    labels = [label(image, q) for q in (1, 4, 16, 256)]
    assert found.table["q"].tolist() == [1, 4, 16, 256]
    assert found.table["areas"].tolist() == [int(each.max()) for each in labels]
    pairs = [sweeping.agreement(a, b) for a, b in zip(labels, labels[1:])]
    assert found.table["ari_next"][:-1].tolist() == [ari for ari, _ in pairs]
    assert found.table["vi_next"][:-1].tolist() == [vi for _, vi in pairs]
    assert np.isnan(found.table["ari_next"][-1]) and np.isnan(found.table["vi_next"][-1])
    frequency = np.mean([plain_boundaries(each) for each in labels], axis=0)
    assert found.boundary_frequency.dtype == np.float32 and found.boundary_frequency.shape == shape
    np.testing.assert_allclose(found.boundary_frequency, frequency, rtol=1e-6)
    assert multiprocessing.active_children() == []


def test_levels_give_one_setting_for_every_q():
    image = objects_in_noise((40, 50), count=4).astype(np.uint16) * 16  # 12-bit values
    for levels in ("auto", "type", 4096):
        found = sweep(image, [2, 64], levels=levels, workers=1)
        assert found.table["areas"].tolist() == [label(image, q, levels=levels).max() for q in (2, 64)]


@pytest.mark.parametrize(
    "ari_next, stable, ranges, suggested",
    [
        # two ranges, the wider suggested at its middle (Q = 8..64: 16, of 16 and 32)
        ([0.95, 0.2, 0.2, 0.91, 0.92, 0.93, 0.1, 0.1, math.nan], "110111100", [(0, 1), (3, 6)], 16),
        # a range of two: the smaller middle
        ([0.1, 0.95, 0.1, 0.1, math.nan], "01100", [(1, 2)], 2),
        # equally wide: the range of smaller Q
        ([0.95, 0.1, 0.1, 0.95, 0.1, math.nan], "110110", [(0, 1), (3, 4)], 1),
        # four Q: two middles, the smaller
        ([0.95, 0.95, 0.95, 0.1, math.nan], "11110", [(0, 3)], 2),
        # the last Q stable through the one before
        ([0.1, 0.1, 0.1, 0.99, math.nan], "00011", [(3, 4)], 8),
        # no range: the Q that agrees best with the next
        ([0.3, 0.8, 0.5, 0.89, math.nan], "00000", [], 8),
    ],
)
def test_stable_rows_ranges_and_suggestion(ari_next, stable, ranges, suggested):
    ari_next = np.array(ari_next)
    q = 2.0 ** np.arange(len(ari_next))
    rows = sweeping.stable_rows(ari_next)
    assert "".join("1" if s else "0" for s in rows) == stable
    assert sweeping.stable_ranges(rows) == ranges
    assert sweeping.suggest(q, ari_next, rows) == suggested


def test_the_widest_range_is_widest_on_the_log_scale():
    q = np.array([1, 2, 3, 4, 100, 1000, 2000.0])
    ari_next = np.array([0.95, 0.95, 0.95, 0.1, 0.1, 0.95, math.nan])
    rows = sweeping.stable_rows(ari_next)
    assert sweeping.stable_ranges(rows) == [(0, 3), (5, 6)]
    assert sweeping.suggest(q, ari_next, rows) == 2  # 1..4 is wider than 1000..2000: its middle, 2


def test_an_image_of_one_region_at_every_q_is_one_stable_range():
    found = sweep(np.full((20, 30), 77, np.uint8), [1, 10, 100, 1000, 10000], workers=1)
    assert found.table["areas"].tolist() == [1] * 5
    assert found.table["ari_next"][:-1].tolist() == [1.0] * 4
    assert found.table["vi_next"][:-1].tolist() == [0.0] * 4
    assert found.ranges == [(1.0, 10000.0)] and found.suggested == 100
    assert not found.boundary_frequency.any()


@pytest.mark.parametrize(
    "image, qs, message",
    [
        (np.zeros((5, 5), np.uint8), [], "qs is empty: give two or more Q values"),
        (np.zeros((5, 5), np.uint8), [32, 32.0], "give two or more Q values, not only 32"),
        (np.zeros((5, 5), np.uint8), [0, 1], "a swept Q must be a positive finite number, not 0"),
        (np.zeros((5, 5), np.uint8), [-1, 1], "not -1"),
        (np.zeros((5, 5), np.uint8), [1, math.inf], "not inf"),
        (np.zeros((5, 5), np.uint8), [1, math.nan], "not nan"),
        (np.zeros((5, 5), np.uint8), [1, "2"], "not '2'"),
        (np.zeros((5, 5), np.uint8), 32, "qs must be a sequence of Q values, not 32"),
        (np.zeros((2, 3, 5, 5), np.uint8), None, "image is 4-D, a stack of 2 x 3 frames: sweep one"),
        (np.zeros(5, np.uint8), None, "image must be 2-D or 3-D, not 1-D"),
        (np.zeros((0, 5), np.uint8), None, "image holds no pixels"),
        (np.zeros((5, 5), np.float32), None, "image must hold unsigned integers"),
    ],
)
def test_bad_input_is_refused_in_one_line(image, qs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        sweep(image, qs)


def test_bad_workers_and_levels_are_refused():
    image = np.zeros((5, 5), np.uint8)
    with pytest.raises(ValueError, match="workers must be a whole number of at least 1, not 0"):
        sweep(image, workers=0)
    with pytest.raises(ValueError, match="levels must be"):
        sweep(image, levels="none")


def test_an_interrupted_sweep_leaves_no_process():
    image = objects_in_noise((64, 64), count=4)
    qs = [1, 2, 4, 8, 16, 32]
    settings = [choose(image, q) for q in qs]

    def interrupt(done, total):
        if done == 2:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        sweeping._swept(image, settings, lambda i, s: sweeping._in_processes(i, s, 3), report=interrupt)
    assert multiprocessing.active_children() == []


def test_a_dask_client_gives_the_same_sweep():
    distributed = pytest.importorskip("distributed")
    image = objects_in_noise((48, 64), count=5, seed=4)
    here = sweep(image, [1, 8, 64, 512], workers=1)
    with distributed.Client(
        processes=False, n_workers=2, threads_per_worker=1, dashboard_address=None
    ) as client:
        there = sweep(image, [1, 8, 64, 512], client=client)
    for key in here.table:
        np.testing.assert_array_equal(here.table[key], there.table[key])
    np.testing.assert_array_equal(here.boundary_frequency, there.boundary_frequency)
    assert here.suggested == there.suggested
