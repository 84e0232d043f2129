/*
 * Registers two Python functions: one segments a block and gathers its fragments and seam pairs,
 * the other replays the seam pairs of all blocks into final labels and means. Each call first
 * turns its Python arguments into checked C++ values, then picks a template instance by pixel type
 * (and by dimension or id width), and allocates its result arrays with the GIL held. The long
 * loops run without the GIL and write through raw pointers; the result dict is put together once
 * the GIL is back. The count, sum, first, difference and slot columns of the block results feed
 * the reduction, whose a and b index the fragments of all blocks.
 */
#pragma once
// Block-wise segmentation: the pass over one block and the reduction over the seams.
//
// An image past the engine's limit is segmented block by block: each block
// (a core and a halo around it, clipped at the image's edges) by the engine,
// with the whole image's Q and pixel count in the merge bound; then the pairs
// across the cores' faces are replayed in the engine's order over the blocks'
// fragments. block_pass is the first step and reduce_seams the second; the
// driver that cuts the image and relabels it lives in the package.
//
// Both release the GIL while they work, so that threads of one process can run
// blocks side by side; each holds references to the arrays it reads, and
// writes only arrays it made and has not yet handed out. Ctrl-C stops them
// with KeyboardInterrupt (see blocks_stop.h), except inside the reduction's
// sort of the seam pairs.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "SRM2D.h"
#include "SRM3D.h"
#include "blocks_args.h"
#include "blocks_pass.h"
#include "blocks_reduce.h"
#include "blocks_stop.h"

namespace zelk {

namespace blocks {

// Whole images of up to 2^60 pixels: their edge slots (3 per pixel) and the
// bound's 6 * pixel count stay within 64 bits.
inline constexpr std::int64_t maxWholePixels = std::int64_t{1} << 60;
// The largest count whose product with 6 still fits a signed 64-bit integer, about 1.5 * 10^18. It
// lies above 2^60, so the pixel count of each whole image that maxWholePixels admits can also be
// given as log_pixels.
inline constexpr std::int64_t maxLogPixels = std::numeric_limits<std::int64_t>::max() / 6;

// Copies the values into a new NumPy array that owns its memory. It allocates a Python object, so
// the caller must hold the GIL; passBlock therefore calls it after its released scope has ended.
template <typename V>
py::array_t<V> arrayOf(const std::vector<V> &values) {
    py::array_t<V> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// Refuses any block the engine could not read as it is: a copy would double
// the block's memory behind the driver's back, and a cast would segment other
// values than the driver measured its levels on.
inline void checkBlock(py::handle object) {
    if (!py::isinstance<py::array>(object)) {
        refuse("block must be a NumPy array, not " + typeName(object));
    }
    const auto block = py::reinterpret_borrow<py::array>(object);
    if (block.ndim() != 2 && block.ndim() != 3) {
        refuse("block must be a 2-D or 3-D array, not " + std::to_string(block.ndim()) + "-D");
    }
    // check_ converts nothing: it tests for an equivalent dtype, so signed, floating and
    // byte-swapped arrays fail here. Afterwards the item size alone tells the three types apart,
    // which blockPass relies on.
    if (!py::array_t<std::uint8_t>::check_(block) && !py::array_t<std::uint16_t>::check_(block) &&
        !py::array_t<std::uint32_t>::check_(block)) {
        refuse("block must be of dtype uint8, uint16 or uint32 in native byte order, not " +
               std::string(py::str(block.dtype())));
    }
    // The pixels are read through one flat typed pointer, so both properties are needed. The
    // masked flags are compared with the whole mask, since a test for non-zero would let an array
    // pass that has just one of them.
    constexpr int layout = py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    if ((block.flags() & layout) != layout) {
        refuse("block must be C-contiguous and aligned (numpy.ascontiguousarray gives such a copy)");
    }
    // The region roots are block indices held in signed 32-bit integers, and numberFragments also
    // stores complemented ids in them, so the block's size is bounded before the engine starts.
    if (block.size() > maxPixelCount) {
        refuse("block has " + std::to_string(block.size()) + " pixels, more than the engine's " +
               std::to_string(maxPixelCount));
    }
}

// Maps the per-axis arguments onto three axes, slowest first. For a 2-D block, image axes 0 and 1
// become 1 and 2, and axis 0 keeps the defaults set here: extent 1, core [0, 1), origin 0. Strides
// and pixel counts then come out the same as for a one-plane volume. The block must have passed
// checkBlock, since axisOf is right for 2 or 3 dimensions alone.
inline BlockGeometry blockGeometry(const py::array &block, py::handle core, py::handle origin, py::handle wholeShape) {
    BlockGeometry g;
    g.ndim = static_cast<int>(block.ndim());
    const auto n = static_cast<std::size_t>(g.ndim);
    g.block = {1, 1, 1};
    g.coreStart = {0, 0, 0};
    g.coreStop = {1, 1, 1};
    g.origin = {0, 0, 0};
    g.whole = {1, 1, 1};
    // A failing len() returns -1, which becomes the largest size_t and so differs from n. It
    // leaves a Python error pending, which has to be cleared before the ValueError is raised in
    // its place. A string counts as a sequence, hence its own test.
    if (!PySequence_Check(core.ptr()) || PyUnicode_Check(core.ptr()) ||
        static_cast<std::size_t>(PySequence_Size(core.ptr())) != n) {
        PyErr_Clear();
        refuse("core must hold one (start, stop) per axis of the block: " + std::to_string(n) + " of them");
    }
    const auto spans = py::reinterpret_borrow<py::sequence>(core);
    const std::vector<std::int64_t> at = wholeNumbers(origin, "origin", n, 0, std::numeric_limits<std::int64_t>::max());
    const std::vector<std::int64_t> whole = wholeNumbers(wholeShape, "whole_shape", n, 1, maxWholePixels);
    double wholePixels = 1.0;  // in double: a product of wrapped integers could pass any check
    for (std::size_t axis = 0; axis < n; ++axis) {
        const int a = g.axisOf(static_cast<int>(axis));
        const std::string name = "axis " + std::to_string(axis);
        g.block[a] = block.shape(static_cast<py::ssize_t>(axis));
        const std::vector<std::int64_t> span =
            wholeNumbers(spans[axis], "core[" + std::to_string(axis) + "]", 2, 0, g.block[a]);
        // An empty core is refused because passBlock divides by the core's extent and seamPairs
        // starts at coreStop - 1. This also turns away a block with an axis of length 0, as no
        // non-empty span fits in it.
        if (span[0] >= span[1]) {
            refuse("core[" + std::to_string(axis) + "] is empty: (" + std::to_string(span[0]) + ", " +
                   std::to_string(span[1]) + ")");
        }
        g.coreStart[a] = span[0];
        g.coreStop[a] = span[1];
        g.origin[a] = at[axis];
        g.whole[a] = whole[axis];
        // Written as a subtraction because origin may be as large as the int64 maximum, where
        // origin + block would overflow. With a whole extent of 100 and a block of 40, origin 60
        // passes and 61 is refused; a block larger than the image gives a negative right side and
        // is refused at any origin.
        if (g.origin[a] > g.whole[a] - g.block[a]) {
            refuse("along " + name + " the block (" + std::to_string(g.block[a]) + " from " +
                   std::to_string(g.origin[a]) + ") passes the whole image's end at " + std::to_string(g.whole[a]));
        }
        wholePixels *= static_cast<double>(g.whole[a]);
    }
    // Each extent is at most 2^60, so the product of three is at most 2^180, well within the range
    // of a double.
    if (wholePixels > static_cast<double>(maxWholePixels)) {
        refuse("whole_shape has more than 2^60 pixels");
    }
    for (std::size_t axis = 0; axis < n; ++axis) {
        const int a = g.axisOf(static_cast<int>(axis));
        // seamPairs reads the pixel one plane past the core's last. If a block of 40 had its core
        // stop at 40 inside an image of 100, the partner of plane 39 would be plane 40, outside
        // the array. Where the core ends the image there are no pairs, so no halo is needed.
        if (!g.endsImage(a) && g.coreStop[a] == g.block[a]) {
            refuse("along axis " + std::to_string(axis) + " the core ends inside the image but at the block's end: " +
                   "the seam needs the block to reach at least one pixel past the core");
        }
    }
    return g;
}

// T must be the block's pixel type and N its number of dimensions; blockPass chooses both.
// Everything that touches Python objects comes before or after the released scope, and inside it
// only raw pointers and C++ tables are used.
template <typename T, int N>
py::dict passBlock(const py::array &block, double q, const BlockGeometry &g, std::int64_t logPixels) {
    using Engine = std::conditional_t<N == 2, SRM2D<T>, SRM3D<T>>;
    const auto image = ImageArray<T>::ensure(block);  // the same buffer: checked to be C-contiguous T
    if (!image) {
        throw py::error_already_set();
    }
    const T *pixels = image.data();

    // Only the image's own axes go into the shape, so a 2-D block gets a 2-D fragment array,
    // without the leading plane axis of the geometry.
    std::vector<py::ssize_t> coreShape;
    for (int axis = 0; axis < N; ++axis) {
        const int a = g.axisOf(axis);
        coreShape.push_back(g.coreStop[a] - g.coreStart[a]);
    }
    py::array_t<std::uint32_t> fragments(coreShape);
    std::uint32_t *fragmentOut = fragments.mutable_data();
    py::list seams;
    std::vector<std::pair<int, SeamColumns>> faces;
    for (int axis = 0; axis < N; ++axis) {
        const int a = g.axisOf(axis);
        // The None entry keeps the list's positions equal to the image's axes, so that seams[1]
        // belongs to axis 1 even when axis 0 has no seam.
        if (g.endsImage(a)) {
            seams.append(py::none());
            continue;
        }
        // The face has as many pixels as the core has in one plane across the axis: a core of 4 x
        // 5 x 6 gives 120 / 4 = 30 along its first axis. The division is exact, and seamPairs
        // writes exactly that many entries.
        const py::ssize_t face = g.corePixels() / (g.coreStop[a] - g.coreStart[a]);
        py::array_t<std::uint32_t> difference(face);
        py::array_t<std::uint64_t> slot(face);
        py::array_t<std::uint32_t> fragment(face);
        // These pointers stay valid while the loops run, because the dict in `seams` holds a
        // reference to each array.
        faces.emplace_back(a, SeamColumns{difference.mutable_data(), slot.mutable_data(), fragment.mutable_data()});
        py::dict columns;
        columns["difference"] = difference;
        columns["slot"] = slot;
        columns["fragment"] = fragment;
        seams.append(columns);
    }

    // Built with the GIL held, as it is given the NumPy array object itself. Being declared
    // outside the try block, it is also destroyed with the GIL held.
    Engine engine(image, q);
    engine.setLogPixelCount(logPixels);
    const StopRequest stop = signalPoll();
    Fragments stats;
    try {
        // Declared first in the block, so it is destroyed last: on a normal exit and on an
        // exception alike, the GIL is taken back before the code after the block or the catch
        // handler touches Python.
        const py::gil_scoped_release released;
        Progress progress(stop);
        engine.segment(stop);
        std::vector<std::int32_t> roots = engine.regionRoots();
        // Must come before the seams: seamPairs reads the fragment ids that this call writes to
        // fragmentOut. It also overwrites `roots`, which no longer holds plain roots afterwards.
        stats = numberFragments(pixels, roots, g, fragmentOut, progress);
        for (const auto &[a, columns] : faces) {
            seamPairs(pixels, g, a, fragmentOut, columns, progress);
        }
    } catch (const Interrupted &) {
        throw py::error_already_set();  // the signal handler's, still set: KeyboardInterrupt for Ctrl-C
    }

    py::dict out;
    out["fragments"] = fragments;
    out["count"] = arrayOf(stats.count);
    out["sum"] = arrayOf(stats.sum);
    out["first"] = arrayOf(stats.first);
    out["seams"] = seams;
    return out;
}

// The order of the checks matters: checkBlock proves that the object is an array with 2 or 3
// dimensions, which the borrowed reference and blockGeometry take for granted.
inline py::dict blockPass(py::handle blockObject, py::handle moduleQ, py::handle core, py::handle origin,
                          py::handle wholeShape, py::handle logPixels) {
    checkBlock(blockObject);
    const auto block = py::reinterpret_borrow<py::array>(blockObject);
    const double q = realNumber(moduleQ, "module_q");
    const BlockGeometry g = blockGeometry(block, core, origin, wholeShape);
    // Without log_pixels the block counts as an image of its own. Its size is at least 1 here,
    // since blockGeometry has refused empty blocks.
    const std::int64_t logCount = logPixels.is_none() ? static_cast<std::int64_t>(block.size())
                                                      : wholeNumber(logPixels, "log_pixels", 1, maxLogPixels);
    const std::size_t itemsize = static_cast<std::size_t>(block.itemsize());
    if (g.ndim == 2) {
        return itemsize == 1   ? passBlock<std::uint8_t, 2>(block, q, g, logCount)
               : itemsize == 2 ? passBlock<std::uint16_t, 2>(block, q, g, logCount)
                               : passBlock<std::uint32_t, 2>(block, q, g, logCount);
    }
    return itemsize == 1   ? passBlock<std::uint8_t, 3>(block, q, g, logCount)
           : itemsize == 2 ? passBlock<std::uint16_t, 3>(block, q, g, logCount)
                           : passBlock<std::uint32_t, 3>(block, q, g, logCount);
}

// The reduction's inputs, read once into its own tables and checked on the
// way: the caller's arrays are not read again, so nothing another thread
// writes into them meanwhile can lead the replay out of its tables.
template <typename Id>
void readSeams(const Column &count, const Column &sum, const Column &first, const Column &difference,
               const Column &slot, const Column &a, const Column &b, std::uint64_t levelCount,
               std::vector<SeamRegion> &regions, std::vector<SeamPair<Id>> &pairs, Progress &progress) {
    // The loop reads sum and first up to count's length, and Column does not check its index;
    // reduceSeams has compared the lengths beforehand.
    regions.resize(count.size());
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::uint64_t n = count[i];
        const std::uint64_t s = sum[i];
        if (n == 0) {
            refuse("count[" + std::to_string(i) + "] is 0: every fragment has pixels");
        }
        // The product is formed in the wider type because a 64-bit count times up to 2^32 - 1 can
        // pass 64 bits. For uint8, 10 pixels allow a sum of 2550, and 2551 is refused; the
        // region's mean thus stays within the pixel type.
        if (Wide{s} > Wide{n} * (levelCount - 1)) {
            refuse("sum[" + std::to_string(i) + "] exceeds count[" + std::to_string(i) + "] times the largest value, " +
                   std::to_string(levelCount - 1));
        }
        regions[i] = SeamRegion{n, s, 0, first[i], exactMean(s, n)};
        progress(1);
    }
    pairs.resize(difference.size());
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::uint64_t d = difference[k];
        const std::uint64_t x = a[k];
        const std::uint64_t y = b[k];
        // With at most 2^32 levels, a difference that passes is at most 2^32 - 1, so the cast to
        // 32 bits below loses nothing.
        if (d >= levelCount) {
            refuse("difference[" + std::to_string(k) + "] is " + std::to_string(d) + ", past the levels' " +
                   std::to_string(levelCount - 1));
        }
        // Both ids become indices into `regions`: with 3 fragments, 0 to 2 are accepted. The bound
        // also makes the casts to Id exact, since reduceSeams picks an Id that holds each index.
        if (x >= regions.size() || y >= regions.size()) {
            refuse("a[" + std::to_string(k) + "] or b[" + std::to_string(k) + "] is no fragment: there are " +
                   std::to_string(regions.size()));
        }
        pairs[k] = SeamPair<Id>{slot[k], static_cast<std::uint32_t>(d), static_cast<Id>(x), static_cast<Id>(y)};
        progress(1);
    }
}

// Works in two released scopes, because the label array's type depends on how many regions the
// replay leaves, and the arrays between the two can only be made with the GIL.
template <typename Id, typename Mean>
py::dict reduceWith(const Column &count, const Column &sum, const Column &first, const Column &difference,
                    const Column &slot, const Column &a, const Column &b, std::uint64_t levelCount, double q,
                    std::int64_t pixelCount) {
    const StopRequest stop = signalPoll();
    const SeamTest test(levelCount, q, pixelCount);
    Replayed<Id> replayed;
    try {
        const py::gil_scoped_release released;
        Progress progress(stop);
        std::vector<SeamRegion> regions;
        std::vector<SeamPair<Id>> pairs;
        // A refusal in here is thrown without the GIL. That works because py::value_error is a
        // plain C++ exception, turned into a Python error only after `released` has taken the GIL
        // back.
        readSeams(count, sum, first, difference, slot, a, b, levelCount, regions, pairs, progress);
        replayed = replaySeams(std::move(regions), std::move(pairs), test, progress);
    } catch (const Interrupted &) {
        throw py::error_already_set();
    }

    const auto fragments = static_cast<py::ssize_t>(count.size());
    // Labels run from 1 to the number of regions, so that number decides the width, not the number
    // of fragments: 5 * 10^9 fragments merged into 1000 regions still give uint32 labels.
    const bool narrow = replayed.roots.size() <= std::numeric_limits<std::uint32_t>::max();
    py::array label =
        narrow ? py::array(py::array_t<std::uint32_t>(fragments)) : py::array(py::array_t<std::uint64_t>(fragments));
    py::array_t<Mean> mean(fragments);
    // Untyped, as the element type is known only at run time; the casts below must follow `narrow`
    // just as the allocation did.
    void *labelOut = label.mutable_data();
    Mean *meanOut = mean.mutable_data();
    try {
        const py::gil_scoped_release released;
        Progress progress(stop);
        if (narrow) {
            writeLabels(replayed, levelCount, static_cast<std::uint32_t *>(labelOut), meanOut, progress);
        } else {
            writeLabels(replayed, levelCount, static_cast<std::uint64_t *>(labelOut), meanOut, progress);
        }
    } catch (const Interrupted &) {
        throw py::error_already_set();
    }
    py::dict out;
    out["label"] = label;
    out["labels"] = replayed.roots.size();
    out["mean"] = mean;
    return out;
}

// Checks everything that can be judged without reading the columns' elements; the values
// themselves are checked in readSeams. The Column objects keep references to the caller's arrays
// until the call returns.
inline py::dict reduceSeams(py::handle countObject, py::handle sumObject, py::handle firstObject,
                            py::handle differenceObject, py::handle slotObject, py::handle aObject, py::handle bObject,
                            py::handle levels, py::handle moduleQ, py::handle pixelCountObject) {
    const Column count(countObject, "count");
    const Column sum(sumObject, "sum");
    const Column first(firstObject, "first");
    const Column difference(differenceObject, "difference");
    const Column slot(slotObject, "slot");
    const Column a(aObject, "a");
    const Column b(bObject, "b");
    if (sum.size() != count.size() || first.size() != count.size()) {
        refuse("count, sum and first must be of one length, not " + std::to_string(count.size()) + ", " +
               std::to_string(sum.size()) + " and " + std::to_string(first.size()));
    }
    if (slot.size() != difference.size() || a.size() != difference.size() || b.size() != difference.size()) {
        refuse("difference, slot, a and b must be of one length, not " + std::to_string(difference.size()) + ", " +
               std::to_string(slot.size()) + ", " + std::to_string(a.size()) + " and " + std::to_string(b.size()));
    }
    // The level count of the class's pixel type, as the engine has it.
    const std::int64_t levelCount = wholeNumber(levels, "levels", 0, std::int64_t{1} << 32);
    // The range above only bounds the number, so a value such as 100 gets this far and is refused
    // by a message that lists the choices.
    if (levelCount != 256 && levelCount != 65536 && levelCount != (std::int64_t{1} << 32)) {
        refuse("levels must be 256, 65536 or 2**32, the level counts of uint8, uint16 and uint32, not " +
               std::to_string(levelCount));
    }
    const double q = realNumber(moduleQ, "module_q");
    const std::int64_t pixelCount = wholeNumber(pixelCountObject, "pixel_count", 1, maxLogPixels);
    const auto g = static_cast<std::uint64_t>(levelCount);
    // The largest index is one less than the fragment count, so it fits 32 bits here. Each pair
    // holds two ids, which take 8 bytes together instead of 16.
    const bool narrowIds = count.size() <= std::numeric_limits<std::uint32_t>::max();
    // The argument only carries the pixel type into the lambda; its value is not used.
    const auto run = [&](auto mean) {
        using Mean = decltype(mean);
        return narrowIds ? reduceWith<std::uint32_t, Mean>(count, sum, first, difference, slot, a, b, g, q, pixelCount)
                         : reduceWith<std::uint64_t, Mean>(count, sum, first, difference, slot, a, b, g, q, pixelCount);
    };
    return g == 256 ? run(std::uint8_t{}) : g == 65536 ? run(std::uint16_t{}) : run(std::uint32_t{});
}

}  // namespace blocks

// The bound functions take plain handles, so pybind11 converts no argument on the way in: an
// unsuitable object reaches the checks above as it is and is refused there with a ValueError that
// names it.
inline void bindBlocks(pybind11::module_ &m) {
    namespace py = pybind11;
    m.def("block_pass", &blocks::blockPass, py::arg("block"), py::arg("module_q"), py::arg("core"), py::arg("origin"),
          py::arg("whole_shape"), py::arg("log_pixels") = py::none(),
          R"(The engine's regions of one block, cut to the block's core.

block: C-contiguous 2-D or 3-D array of uint8, uint16 or uint32, the core and its halo.
module_q: the engine's Q; core: (start, stop) per axis in block coordinates;
origin: the block's place in the whole image; whole_shape: the whole image's shape;
log_pixels: the pixel count of the bound's logarithmic term (default: the block's).

Returns a dict: "fragments" (uint32, the core's shape: each pixel's fragment,
numbered in raster order of their first pixels), "count", "sum" and "first"
(uint64 per fragment: core pixels, sum of values, whole-image index of the first
pixel) and "seams", one per axis: None where the core ends the image, else a
dict of "difference" (uint32), "slot" (uint64, the whole image's edge slot) and
"fragment" (uint32) for the pairs from the core's last plane to the next.)");
    m.def("reduce_seams", &blocks::reduceSeams, py::arg("count"), py::arg("sum"), py::arg("first"),
          py::arg("difference"), py::arg("slot"), py::arg("a"), py::arg("b"), py::arg("levels"), py::arg("module_q"),
          py::arg("pixel_count"),
          R"(The seam pairs of all blocks replayed over their fragments in the engine's order.

count, sum, first: per fragment of all blocks; difference, slot, a, b: the seam
pairs, in any order, with a and b fragment indices; levels: 256, 65536 or 2**32;
module_q: the engine's Q; pixel_count: the whole image's.

Returns a dict: "label" per fragment (uint32, or uint64 past 2**32 - 1 labels),
1..N in order of the regions' first pixels, "labels" N, and "mean" per fragment
in the pixel type of `levels` (the region's mean, the fraction dropped).)");
}

}  // namespace zelk
