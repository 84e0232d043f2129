"""How often touching regions share a label: the test oracle's region count
against the connected areas of equal mean that `zelk_srm_tools.label` numbers.

Two touching regions whose means truncate to the same integer are one labelled
area. Prints a Markdown table of regions, areas and the share of regions joined
so, on the oracle test's random inputs and on scikit-image's photographs
(results/label_agreement.md holds a run).

    python benchmarks/label_agreement.py [--q 4 32 256 4096 65536]
"""

import argparse
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parents[1] / "tests"))

import numpy as np
import srm_oracle
from conftest import CLASS_NAMES
from test_segmentation import oracle_cases

from zelk_srm_tools import label
from zelk_srm_tools.compute import levels


def photographs():
    from skimage import color, data, util

    yield "camera", data.camera()
    yield "astronaut (grey)", util.img_as_ubyte(color.rgb2gray(data.astronaut()))
    yield "coins", data.coins()
    yield "moon", data.moon()
    yield "camera x16 (12-bit in uint16)", data.camera().astype(np.uint16) * 16


def areas(image, Q, levels):
    return int(label(image, Q, levels=levels).max(initial=0))


def row(name, Q, regions, count):
    joined = regions - count
    share = f"{100 * joined / regions:.2f} %" if regions else "-"
    return f"| {name} | {Q} | {regions:,} | {count:,} | {joined:,} | {share} |"


def oracle_rows():
    """One row per class over the oracle test's inputs with the Q values that
    merge (0 <= Q < inf), and one over all classes with those that merge nothing
    (negative or -0, infinite, NaN), which keep equal neighbours apart as regions."""
    apart = [0, 0]
    for name in CLASS_NAMES:
        merging = [0, 0]
        for seed in range(6):
            for image, Q in oracle_cases(name, seed):
                counts = merging if math.copysign(1, Q) > 0 and Q < math.inf else apart
                counts[0] += srm_oracle.region_count(image, Q)
                counts[1] += areas(image, Q, "type")
        yield row(f"oracle inputs, {name} (240 images)", "0 <= Q < inf", *merging)
    yield row("oracle inputs, all classes", "Q < 0 (-0 too), inf, NaN", *apart)


def photograph_rows(qs):
    for name, image in photographs():
        for Q in qs:
            setting = levels.choose(image, Q)
            regions = srm_oracle.region_count(image.astype(setting.dtype), setting.module_Q)
            yield row(f"{name} {image.shape[1]}x{image.shape[0]}", f"{Q:g}", regions, areas(image, Q, "auto"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--q", type=float, nargs="+", default=[4.0, 32.0, 256.0, 4096.0, 65536.0])
    args = parser.parse_args()
    print("| input | Q | regions (oracle) | labels (connected areas) | joined | share joined |")
    print("|---|---|---|---|---|---|")
    for rows in oracle_rows(), photograph_rows(args.q):
        for line in rows:
            print(line, flush=True)


if __name__ == "__main__":
    main()
