"""The single-image program's figures: original, segmented image and region
boundaries; and a sweep's, over Q."""

import json

import numpy as np

from .._shared.rules import shape_text
from ..compute.agreement import STABLE_ARI
from ..compute.areas import areas_text
from ..io import MARK, write_atomically
from ..outputs.naming import q_name

DISPLAY = 1200  # most pixels along a figure panel's side; larger inputs are drawn reduced


def boundaries(result):
    """True where a pixel's region differs from its right or lower neighbour's in
    the same plane: a volume's boundaries are those of each of its slices, so a
    tile of its montage reads as the figure of that slice alone would."""
    edge = np.zeros(result.shape, bool)
    for axis in (result.ndim - 2, result.ndim - 1):
        step = np.diff(result, axis=axis) != 0
        index = [slice(None)] * result.ndim
        index[axis] = slice(0, -1)
        edge[tuple(index)] |= step
    return edge


def slices(volume, count=9):
    """A montage of up to `count` evenly spaced z-slices of a volume, in a grid as
    near square as they fill, its empty tiles masked (drawn as the background, not
    as data); a 2-D image as it is."""
    if volume.ndim == 2:
        return volume
    picked = volume[slice_indices(volume, count)]
    n, height, width = picked.shape
    columns = int(np.ceil(np.sqrt(n)))
    rows = -(-n // columns)
    tiles = np.zeros((rows * columns, height, width), volume.dtype)
    tiles[:n] = picked
    empty = np.zeros(tiles.shape, bool)
    empty[n:] = True

    def grid(stack):
        return (
            stack.reshape(rows, columns, height, width).swapaxes(1, 2).reshape(rows * height, columns * width)
        )

    return np.ma.masked_array(grid(tiles), grid(empty))


def slice_indices(volume, count=9):
    """The z of up to `count` evenly spaced slices of a volume, as the montage shows them."""
    picks = np.linspace(0, volume.shape[0] - 1, min(count, volume.shape[0])).round()
    return [int(z) for z in np.unique(picks)]


def shrink(panel, factor):
    """Every factor-th pixel along both axes (a side shorter than `factor` keeps one)."""
    return panel[::factor, ::factor]


def shrink_any(panel, factor):
    """Each factor x factor block (smaller at the ends) reduced to whether any pixel is set."""
    for axis in (0, 1):
        panel = np.logical_or.reduceat(panel, np.arange(0, panel.shape[axis], factor), axis=axis)
    return panel


def figure(image, results, path, mark, prefix):
    """Original, segmented and boundaries in one row for one Q; for several, the
    segmented images side by side over their boundaries, and areas against Q.
    `results` are (title, Q, result, connected areas) tuples."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    montage = slices(image)
    factor = max(1, -(-max(montage.shape) // DISPLAY))
    original = shrink(montage, factor)
    # Every panel on the input's own value range: a result of one region, or of
    # values close together, stays grey instead of being stretched to black.
    lo, hi = int(image.min()), max(int(image.max()), int(image.min()) + 1)
    # A panel many times longer than wide would be drawn as a hairline: stretched instead.
    aspect = "auto" if max(original.shape) > 20 * min(original.shape) else "equal"
    shade = {"cmap": "gray", "vmin": lo, "vmax": hi, "interpolation": "nearest", "aspect": aspect}
    # The boundary panels' backdrop, in RGBA: empty tiles of a montage are transparent.
    # Their data is filled with `lo` and the span taken in integers, so every value
    # lands in [0, 1] exactly (Matplotlib clips RGB out of that range, and says so).
    grey = (np.ma.filled(original, lo).astype(np.int64) - lo) / (hi - lo)
    backdrop = np.dstack([grey] * 3 + [~np.ma.getmaskarray(original)])
    single = len(results) == 1
    rows, columns = (1, 3) if single else (2, len(results) + 1)
    fig, axes = plt.subplots(rows, columns, figsize=(3.3 * columns, 3.5 * rows), squeeze=False)
    for ax in axes.flat:
        ax.set_axis_off()
    axes[0, 0].imshow(original, **shade)
    title = f"original {shape_text(image.shape)}"
    if factor > 1:
        title += f", drawn at 1/{factor}"
    if aspect == "auto":
        title += ", stretched"
    axes[0, 0].set_title(title, fontsize=9)
    if image.ndim == 3:
        axes[0, 0].text(
            0.5,
            -0.03,
            "slices z = " + ", ".join(map(str, slice_indices(image))),
            transform=axes[0, 0].transAxes,
            ha="center",
            va="top",
            fontsize=8,
        )
    for column, (title, _, result, count) in enumerate(results, start=1):
        top, bottom = (axes[0, 1], axes[0, 2]) if single else (axes[0, column], axes[1, column])
        top.imshow(shrink(slices(result), factor), **shade)
        top.set_title(f"{title}: {areas_text(count)}", fontsize=9)
        # Found at full resolution; a reduced pixel shows a boundary if any of its block has one.
        edges = shrink_any(np.ma.getdata(slices(boundaries(result))), factor)
        overlay = backdrop.copy()
        overlay[edges] = (1.0, 0.2, 0.1, 1.0)
        bottom.imshow(overlay, interpolation="nearest", aspect=aspect)
        bottom.set_title(f"boundaries, {title}", fontsize=9)
    if not single:
        chart(axes[1, 0], [(Q, count) for _, Q, _, count in results])
    fig.tight_layout()
    metadata = {MARK: json.dumps(mark, sort_keys=True)}
    write_atomically(path, lambda tmp: fig.savefig(tmp, format="png", dpi=100, metadata=metadata), prefix)
    plt.close(fig)


def chart(ax, counts):
    """Connected areas against Q, on log axes, one labelled tick per Q; a Q that has
    no place on a log axis (zero, negative, infinite, NaN) is named instead of dropped."""
    ax.set_axis_on()
    shown = sorted((Q, count) for Q, count in counts if 0 < Q < np.inf)
    left_out = [q_name(Q) for Q, _ in counts if not 0 < Q < np.inf]
    if shown:
        at = log_q([Q for Q, _ in shown])
        ax.plot(at, [count for _, count in shown], marker="o")
        ax.set(yscale="log")
        ax.set_xticks(at, labels=[f"{Q:g}" for Q, _ in shown], rotation=45, fontsize=8)
    ax.set(xlabel="Q", ylabel="connected areas")
    if left_out:
        ax.set_title("not on the log axis: Q = " + ", ".join(left_out), fontsize=8)
    ax.set_box_aspect(1)


def sweep_figure(image, found, path, mark, prefix):
    """A sweep's figure: the image (a montage of slices for a volume) beside how often
    each pixel lies on a boundary, over the connected areas and the neighbouring
    ARI against Q, the stable ranges shaded and the suggested Q marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    montage = slices(image)
    factor = max(1, -(-max(montage.shape) // DISPLAY))
    lo, hi = int(image.min()), max(int(image.max()), int(image.min()) + 1)
    aspect = "auto" if max(montage.shape) > 20 * min(montage.shape) else "equal"
    fig, axes = plt.subplots(2, 2, figsize=(10, 9.4))
    top_left, top_right = axes[0]
    for ax in (top_left, top_right):
        ax.set_axis_off()
    top_left.imshow(
        shrink(montage, factor), cmap="gray", vmin=lo, vmax=hi, interpolation="nearest", aspect=aspect
    )
    title = f"original {shape_text(image.shape)}" + (f", drawn at 1/{factor}" if factor > 1 else "")
    top_left.set_title(title, fontsize=9)
    # Averaged over each reduced pixel's block, so that thin boundaries stay visible.
    frequency = _block_mean(np.ma.filled(slices(found.boundary_frequency), np.nan), factor)
    shown = top_right.imshow(frequency, cmap="magma", vmin=0, vmax=1, interpolation="nearest", aspect=aspect)
    qs = found.table["q"]
    top_right.set_title(f"share of the {len(qs)} Q values at which a pixel lies on a boundary", fontsize=9)
    fig.colorbar(shown, ax=top_right, fraction=0.046, pad=0.02)
    if image.ndim == 3:
        for ax in (top_left, top_right):
            ax.text(
                0.5,
                -0.03,
                "slices z = " + ", ".join(map(str, slice_indices(image))),
                transform=ax.transAxes,
                ha="center",
                va="top",
                fontsize=8,
            )
    areas_ax, ari_ax = axes[1]
    at = log_q(qs)
    areas_ax.plot(at, found.table["areas"], marker="o")
    areas_ax.set(yscale="log", xlabel="Q", ylabel="connected areas")
    ari = found.table["ari_next"]
    ari_ax.plot(at[:-1], ari[:-1], marker="o", color="tab:green")
    ari_ax.set(ylim=(-0.05, 1.05), xlabel="Q", ylabel="ARI with the next Q's result")
    ari_ax.axhline(STABLE_ARI, color="grey", lw=0.8, ls=":")
    sweep_axes(areas_ax, found, "lower right")
    sweep_axes(ari_ax, found, "lower left")
    areas_ax.set_title("connected areas against Q", fontsize=9)
    ari_ax.set_title(f"agreement of neighbouring Q (stable: ARI ≥ {STABLE_ARI:g})", fontsize=9)
    fig.tight_layout()
    metadata = {MARK: json.dumps(mark, sort_keys=True)}
    write_atomically(path, lambda tmp: fig.savefig(tmp, format="png", dpi=100, metadata=metadata), prefix)
    plt.close(fig)


def sweep_axes(ax, found, legend_place):
    """The stable ranges shaded and the suggested Q marked on a chart against Q, with
    one tick per power of ten or per swept Q, whichever is fewer."""
    from matplotlib.ticker import FixedLocator, FuncFormatter, MaxNLocator

    qs = found.table["q"]
    for k, (low, high) in enumerate(found.ranges):
        ax.axvspan(
            *widened(low, high, 1.25),
            color="tab:blue",
            alpha=0.12,
            lw=0,
            label="stable" if k == 0 else None,
        )
    suggested = log_q([found.suggested])[0]
    ax.axvline(suggested, color="tab:red", lw=1.2, label=f"suggested Q = {q_name(found.suggested)}")
    ax.legend(fontsize=8, loc=legend_place)
    low, high = widened(qs[0], qs[-1], 1.6)
    ax.set_xlim(low, high)
    ax.xaxis.set_major_locator(MaxNLocator(nbins=10, integer=True))
    ax.xaxis.set_major_formatter(FuncFormatter(lambda decade, _: f"$10^{{{decade:.0f}}}$"))
    if high - low < 10:  # as a log axis has them: 2, 3, ... 9 times each power of ten
        decades = np.arange(np.floor(low), np.ceil(high))
        ax.xaxis.set_minor_locator(FixedLocator((decades[:, None] + np.log10(np.arange(2, 10))).ravel()))
    ax.grid(True, which="major", alpha=0.3)


def log_q(qs):
    """Where positive finite Q values go on a chart against Q: at their logarithm, on
    a linear axis. Matplotlib's own log axes reach past their view as they place
    ticks and margins, which for a Q near the largest double is past the doubles,
    to infinity, which they cannot draw."""
    return np.log10(np.asarray(qs, dtype=float))


def widened(low, high, factor):
    """From `factor` times below `low` to `factor` times above `high` on a chart
    against Q, where those might be no doubles."""
    return log_q(low) - np.log10(factor), log_q(high) + np.log10(factor)


def _block_mean(panel, factor):
    """Each factor x factor block (smaller at the ends) reduced to its mean, NaN
    (a montage's empty tile) left out; a panel drawn at full size as it is."""
    if factor == 1:
        return panel
    for axis in (0, 1):
        starts = np.arange(0, panel.shape[axis], factor)
        sums = np.add.reduceat(np.nan_to_num(panel), starts, axis=axis)
        counts = np.add.reduceat((~np.isnan(panel)).astype(np.float32), starts, axis=axis)
        with np.errstate(invalid="ignore"):
            panel = np.where(counts > 0, sums / np.maximum(counts, 1), np.nan)
    return panel
