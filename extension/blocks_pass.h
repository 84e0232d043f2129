#pragma once
// One block's pass of block-wise SRM. The engine segments the whole block (its
// core and the halo around it) exactly as the six classes segment an image;
// the pass then keeps what the core holds: the engine's regions cut to the
// core are the block's fragments, with their pixel counts, sums and first
// pixels, and the pairs across the core's far faces are the seams that the
// reduction decides later with whole-image statistics.
//
// Memory, per pixel of the block: the engine's 16-byte region record and its
// pair order (4 bytes per pair, 2 pairs per pixel in 2-D and 3 in 3-D; twice
// that for 32-bit pixels whose values span 2^16 or more, which sort in two
// passes), plus 4 bytes of region roots: 28 bytes in 2-D, 32 in 3-D. Then 4
// bytes per core pixel (its fragment), 24 per fragment and 16 per seam pair.
#include <array>
#include <cstdint>
#include <vector>

#include "SRM.h"
#include "blocks_stop.h"

namespace zelk::blocks {

// Extents or positions along three axes, slowest first. A 2-D image is one
// plane of extent 1 ahead of its two axes, so that one walk serves both.
using Axes = std::array<std::int64_t, 3>;

inline Axes rasterStrides(const Axes &extents) {
    return {extents[1] * extents[2], extents[2], 1};
}

struct BlockGeometry {
    int ndim = 0;      // of the image: 2 or 3
    Axes block{};      // the block array's extents
    Axes coreStart{};  // the core, in block coordinates
    Axes coreStop{};
    Axes origin{};  // the block array's place in the whole image
    Axes whole{};   // the whole image's extents

    // The three-axis index of one of the image's ndim axes (NumPy order).
    int axisOf(int imageAxis) const { return imageAxis + 3 - ndim; }

    std::int64_t corePixels() const {
        return (coreStop[0] - coreStart[0]) * (coreStop[1] - coreStart[1]) * (coreStop[2] - coreStart[2]);
    }

    // The core reaches the image's end along this axis: no seam beyond it.
    bool endsImage(int axis) const { return origin[axis] + coreStop[axis] == whole[axis]; }
};

// Per fragment, in the order of the fragments' ids.
struct Fragments {
    std::vector<std::uint64_t> count;  // core pixels
    std::vector<std::uint64_t> sum;    // of their values: at most 2^32 * maxPixelCount < 2^64
    std::vector<std::uint64_t> first;  // whole-image index of the first core pixel
};

// Where the seam pairs across one face go: one entry per pixel of the face.
struct SeamColumns {
    std::uint32_t *difference;
    std::uint64_t *slot;
    std::uint32_t *fragment;
};

// A pixel of the walk, by its index in the block, in the whole image and in the core.
struct Place {
    std::int64_t block;
    std::int64_t whole;
    std::int64_t core;
};

// Calls visit(place) for the pixels of the box [lo, hi) of block coordinates,
// which lies in the core, in raster order.
template <typename Visit>
void forEachInBox(const BlockGeometry &g, const Axes &lo, const Axes &hi, Progress &progress, Visit visit) {
    const Axes blockStride = rasterStrides(g.block);
    const Axes wholeStride = rasterStrides(g.whole);
    const Axes coreExtent{g.coreStop[0] - g.coreStart[0], g.coreStop[1] - g.coreStart[1],
                          g.coreStop[2] - g.coreStart[2]};
    for (std::int64_t z = lo[0]; z < hi[0]; ++z) {
        for (std::int64_t y = lo[1]; y < hi[1]; ++y) {
            const std::int64_t block = z * blockStride[0] + y * blockStride[1];
            const std::int64_t whole =
                (g.origin[0] + z) * wholeStride[0] + (g.origin[1] + y) * wholeStride[1] + g.origin[2];
            const std::int64_t core =
                ((z - g.coreStart[0]) * coreExtent[1] + (y - g.coreStart[1])) * coreExtent[2] - g.coreStart[2];
            for (std::int64_t x = lo[2]; x < hi[2]; ++x) {
                visit(Place{block + x, whole + x, core + x});
            }
            progress(hi[2] - lo[2]);
        }
    }
}

// Numbers the fragments in raster order of their first core pixel, writes each
// core pixel's fragment, and gathers the fragments' statistics. A region's root
// is its smallest block index, so its own entry in `roots` is free once its
// first core pixel is met: it then holds the complement of the fragment's id
// (negative, unlike any root), and the roots serve as the map from region to
// fragment without a table of their own.
template <typename T>
Fragments numberFragments(const T *pixels, std::vector<std::int32_t> &roots, const BlockGeometry &g,
                          std::uint32_t *fragments, Progress &progress) {
    Fragments out;
    forEachInBox(g, g.coreStart, g.coreStop, progress, [&](const Place &at) {
        const std::int32_t entry = roots[at.block];
        const std::int32_t root = entry < 0 ? static_cast<std::int32_t>(at.block) : entry;
        std::int32_t id = roots[root];
        if (id >= 0) {
            id = static_cast<std::int32_t>(out.count.size());
            roots[root] = ~id;
            out.count.push_back(0);
            out.sum.push_back(0);
            out.first.push_back(static_cast<std::uint64_t>(at.whole));
        } else {
            id = ~id;
        }
        fragments[at.core] = static_cast<std::uint32_t>(id);
        ++out.count[id];
        out.sum[id] += pixels[at.block];
    });
    return out;
}

// The pairs from the core's last plane along `axis` (of three) to the next
// plane, which the block holds: their difference, their whole-image edge slot
// (numbered as the engine numbers slots: ndim * pixel + direction, direction 0
// along the last axis) and the fragment on the core's side.
template <typename T>
void seamPairs(const T *pixels, const BlockGeometry &g, int axis, const std::uint32_t *fragments, SeamColumns out,
               Progress &progress) {
    Axes lo = g.coreStart;
    lo[axis] = g.coreStop[axis] - 1;
    const std::int64_t step = rasterStrides(g.block)[axis];
    const auto direction = static_cast<std::uint64_t>(2 - axis);
    const auto ndim = static_cast<std::uint64_t>(g.ndim);
    std::size_t k = 0;
    forEachInBox(g, lo, g.coreStop, progress, [&](const Place &at) {
        const std::int64_t d = static_cast<std::int64_t>(pixels[at.block]) - pixels[at.block + step];
        out.difference[k] = static_cast<std::uint32_t>(d < 0 ? -d : d);
        out.slot[k] = ndim * static_cast<std::uint64_t>(at.whole) + direction;
        out.fragment[k] = fragments[at.core];
        ++k;
    });
}

}  // namespace zelk::blocks
