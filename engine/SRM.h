#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

// For helpers of the hot loops that must stay inlined: GCC may otherwise keep
// a call, or drop a call whose only effect is a prefetch.
#define ZELK_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZELK_INLINE_LAMBDA __attribute__((always_inline))

namespace zelk {

namespace py = pybind11;

// The array an engine reads: C-contiguous, of T, cast by NumPy when needed.
template <typename T>
using ImageArray = py::array_t<T, py::array::c_style | py::array::forcecast>;

// 6 * pixelCount is formed in signed 32-bit arithmetic, which bounds the image.
inline constexpr std::int64_t maxExtent = std::numeric_limits<std::int32_t>::max();
inline constexpr std::int64_t maxPixelCount = maxExtent / 6;

// Reserves room for n entries and, where the kernel offers it, asks for huge
// pages before the memory is first touched: the merging pass reads these tables
// at scattered places, and small pages would cost a TLB miss on most reads.
template <typename V>
void reserveLarge(V &table, std::size_t n) {
    table.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(table.data());
    const std::uintptr_t end = begin + n * sizeof(typename V::value_type);
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (first < last) {
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

// Validation failures: one line on stderr, then a runtime error for the caller.
[[noreturn]] inline void rejectImage(const std::string &line, const std::string &message) {
    std::cerr << line << std::endl;
    throw std::runtime_error("Error: " + message);
}

// The merge bound's arithmetic, in the precisions the engine decides with. The
// seam reduction of block-wise runs decides pairs across block seams with these
// same functions, so that it cannot drift from the engine's test.
namespace mergeBound {

// g^2 / (2 Q), in double: exact for every g, 2^64 included.
inline double scale(std::uint64_t levelCount, double q) {
    return static_cast<double>(levelCount) * static_cast<double>(levelCount) / (q + q);
}

// The bound's constant factor: the scale times 0.1 held in single precision.
inline double factor(double scale) {
    return scale * static_cast<double>(0.1f);
}

// 2 ln(6 n) for an image of n pixels, rounded to single precision.
inline float logTerm(std::int64_t pixels) {
    return static_cast<float>(2.0 * std::log(static_cast<double>(6 * pixels)));
}

// The share of one region of s pixels: (min(s, g) * ln(s + 1) + logTerm) / s,
// with the logarithm and its product in single precision.
inline double sizeTerm(std::uint64_t s, std::uint64_t levelCount, float logTerm) {
    const float L = std::log(static_cast<float>(s) + 1.0f);
    const float c = static_cast<float>(s < levelCount ? s : levelCount);
    const float P = c * L;
    return (static_cast<double>(P) + static_cast<double>(logTerm)) / static_cast<double>(s);
}

}  // namespace mergeBound

// segment() asks its caller's StopRequest at short intervals whether to go on;
// an answer of true ends the run by throwing Interrupted.
using StopRequest = std::function<bool()>;

class Interrupted : public std::exception {
public:
    const char *what() const noexcept override { return "segment() was interrupted"; }
};

// Statistical Region Merging of an N-dimensional image of unsigned pixels T.
// The base fixes the run sequence and the merge test; SRM2D and SRM3D supply
// the geometry (which pixels are neighbours, and the shape of the result).
template <typename T, int N>
class SRM {
    static_assert(N == 2 || N == 3, "SRM handles 2-D images and 3-D volumes");

public:
    SRM(const SRM &) = delete;
    SRM &operator=(const SRM &) = delete;
    virtual ~SRM() = default;

    // An interrupted run leaves a table that is no result: getSegmentation
    // refuses until a later run completes. A run that fails otherwise can only
    // have failed to allocate a table of the sort, after the reset, so the
    // region table then holds every pixel as its own region, returned as such.
    virtual void segment(const StopRequest &stopRequested) {
        // The stop request may run the caller's code, which may reach this object.
        if (state == RunState::running) {
            throw std::runtime_error("segment() is already running on this object");
        }
        stop = &stopRequested;
        workSincePoll = 0;
        state = RunState::running;
        try {
            initializeRegions();
            initializeNeighbors();
            mergeAllNeighbors();
            updateAverages();
        } catch (const Interrupted &) {
            state = RunState::interrupted;
            throw;
        } catch (...) {
            state = RunState::idle;
            throw;
        }
        state = RunState::idle;
    }

    virtual py::array_t<T> getSegmentation() const = 0;

    // Block-wise runs segment a block with the bound of the whole image, whose
    // pixel count enters the bound's logarithmic term. Unless set, it is the
    // image's own count. Applies from the next segment() on.
    void setLogPixelCount(std::int64_t pixels);

    // After a completed segment(): every pixel's region root, which is the
    // smallest pixel index of its region.
    std::vector<std::int32_t> regionRoots() const;

protected:
    SRM(const ImageArray<T> &image, double q);

    virtual void initializeRegions() = 0;
    virtual void initializeNeighbors() = 0;
    virtual bool predicate(long a, long b) const;
    double sizeTerm(std::uint64_t s) const;
    bool mergeTest(std::int32_t a, std::int32_t b) const;
    virtual void mergeAllNeighbors() = 0;
    virtual void updateAverages() = 0;

    // The region table holds one record per pixel. A root's mean, size and
    // parent share one 16-byte record, so a root costs one cache line where
    // three separate tables cost three. Sizes are at most maxPixelCount and
    // indices below 2^31, so 32 bits hold both; they convert to float and
    // double exactly as 64-bit values would.
    struct Region {
        double mean;          // at a root: the region's mean
        std::uint32_t size;   // at a root: the region's pixel count
        std::int32_t parent;  // a root's own index, or linkTo(parent) below a root
    };
    static_assert(sizeof(Region) == 16, "one record per pixel, four per cache line");

    // Parent encoding: a root holds its own index, which is never negative;
    // any other pixel holds the complement of its parent's index.
    static bool isRoot(std::int32_t entry) { return entry >= 0; }
    static std::int32_t parentOf(std::int32_t entry) { return ~entry; }
    static std::int32_t linkTo(std::int32_t parent) { return ~parent; }

    std::int64_t pixelCount() const { return static_cast<std::int64_t>(regions.size()); }

    // Pixel index of the neighbour of p along direction dir (0: x, 1: y, 2: z).
    std::int64_t neighborOf(std::int64_t p, int dir) const { return p + neighborStride[dir]; }

    // The pixel that owns an edge slot, and its neighbour across the slot.
    std::pair<std::int64_t, std::int64_t> slotPixels(std::uint32_t slot) const {
        const std::int64_t p = slot / N;
        return {p, neighborOf(p, static_cast<int>(slot % N))};
    }

    // Work between two questions to the stop request, in pixels or pairs. The
    // slowest stretches, in the merging pass of 32-bit images near the size
    // limit, mostly take under 10 ms and at times 60 ms, when pairs scattered
    // over gigabytes miss the caches. A question, a call that loads a flag,
    // costs nothing beside a stretch.
    static constexpr std::int64_t pollInterval = std::int64_t{1} << 16;

    // Counts work done, and asks the stop request once pollInterval has passed.
    ZELK_ALWAYS_INLINE void advance(std::int64_t work) {
        workSincePoll += work;
        if (__builtin_expect(workSincePoll >= pollInterval, 0)) {
            poll();
        }
    }

    // Calls body(first, last) on consecutive stretches of [begin, end), none
    // longer than pollInterval, and counts each as done. A hot loop split so
    // keeps its body, and pays for the count once a stretch.
    template <typename Index, typename Body>
    ZELK_ALWAYS_INLINE void inStretches(Index begin, Index end, Body body) {
        while (begin < end) {
            const Index last =
                static_cast<std::int64_t>(end - begin) > pollInterval ? begin + static_cast<Index>(pollInterval) : end;
            body(begin, last);
            advance(static_cast<std::int64_t>(last - begin));
            begin = last;
        }
    }

    // Sizes a table of the sort to n entries, the object's fixed pair count.
    // The first run's growth value-initialises them all, seconds of page
    // faults near the size limit, so it grows in stretches too.
    template <typename V>
    void growInStretches(V &table, std::size_t n) {
        table.reserve(n);
        inStretches(table.size(), n, [&table](std::size_t, std::size_t last) { table.resize(last); });
    }

    // Shared bodies of the virtual steps.
    void resetRegions();
    template <typename ForEachPair>
    void sortPairs(ForEachPair forEachPair);
    void mergeInPairOrder();
    void spreadMeans();
    py::array_t<T> resultArray(const std::vector<py::ssize_t> &shape) const;

    double Q;
    std::uint64_t levelCount;
    double boundScale;
    float logTerm = 0.0f;
    // Edge slots of all neighbour pairs in visiting order: ascending absolute
    // difference, and ascending slot within one difference. A slot is below
    // 3 * maxPixelCount, so 32 bits hold it.
    std::vector<std::uint32_t> pairOrder;
    // Counting-sort table, one bucket per value of a difference digit: while
    // counting, `next` counts its pairs; while scattering, `next` is the place
    // of its next pair and `end` the place after its last.
    struct Bucket {
        std::uint32_t next;
        std::uint32_t end;
    };
    std::vector<Bucket> buckets;
    // The counting pass's tables, countWays of them; see countDigits.
    std::vector<std::uint32_t> partialCounts;
    // Edge slots between the two passes of the 32-bit radix sort.
    std::vector<std::uint32_t> radixScratch;
    std::vector<Region> regions;
    ImageArray<T> imageArray;
    const T *img_ptr = nullptr;
    std::int32_t width = 0;
    std::int32_t height = 0;

private:
    // Differences are split into digits of at most 16 bits for the counting sort.
    static constexpr std::uint64_t digitRange = sizeof(T) == 1 ? 256 : 65536;

    static constexpr std::size_t countWays = sizeof(T) == 1 ? 4 : 1;

    std::uint64_t valueRange();
    template <typename ForEachPair, typename Digit>
    void countDigits(ForEachPair forEachPair, Digit digit);
    std::size_t countsToStarts();
    void place(std::uint32_t *order, std::uint64_t digit, std::uint32_t slot);
    template <std::size_t window>
    void mergeInStretches(std::size_t joins, std::size_t count);
    template <std::size_t window, std::size_t stepEvery, bool equalMeans>
    void mergePairs(std::size_t begin, std::size_t end);
    std::int32_t rootHalvingPath(std::int32_t pixel);
    void mergeRegions(std::int32_t a, std::int32_t b);
    std::int32_t joinRegions(std::int32_t a, std::int32_t b);
    void checkLimits(const std::array<py::ssize_t, N> &extents) const;
    void fixLogTerm(std::int64_t pixels);
    void poll();

    enum class RunState { idle, running, interrupted };
    RunState state = RunState::idle;
    // The stop request of the segment() that runs (stale between runs), and
    // the work done since it was last asked.
    const StopRequest *stop = nullptr;
    std::int64_t workSincePoll = 0;

    std::array<std::int64_t, N> neighborStride{};
    double typicalRun = 0.0;
    // The pairs of equal pixels, which lead the order after a one-pass sort.
    std::size_t equalPairs = 0;
    // Buckets before this one are full during a scatter.
    std::size_t spill = 0;
    // boundScale times the single-precision 0.1, the constant factor of the merge bound.
    double boundFactor = 0.0;
    // sizeTerm(s) for the small sizes most tests see; entry 0 is unused.
    std::vector<double> smallSizeTerm;
};

template <typename T, int N>
SRM<T, N>::SRM(const ImageArray<T> &image, double q)
    : Q(q),
      levelCount(std::uint64_t{1} << (8 * sizeof(T))),
      boundScale(mergeBound::scale(levelCount, q)),
      imageArray(image) {
    // shape() is bounds-checked: an array with too few axes fails on the first lookup.
    std::array<py::ssize_t, N> extents{};
    for (int axis = N - 1; axis >= 0; --axis) {
        extents[axis] = image.shape(axis);
    }

    const py::buffer_info view = image.request();
    if (view.ndim != N) {
        const std::string expected = "Expected " + std::to_string(N) + "D array";
        rejectImage(expected + ", but got " + std::to_string(view.ndim), expected);
    }
    if (view.itemsize != static_cast<py::ssize_t>(sizeof(T))) {
        rejectImage("Expected int data type, but got item size: " + std::to_string(view.itemsize),
                    "Incorrect data type");
    }
    img_ptr = static_cast<const T *>(view.ptr);
    if (img_ptr == nullptr) {
        rejectImage("img_ptr is null!", "img_ptr is null!");
    }
    checkLimits(extents);

    width = static_cast<std::int32_t>(extents[N - 1]);
    height = static_cast<std::int32_t>(extents[N - 2]);
    // In 64 bits: with one extent 0, the product of the others may pass 2^31
    // on the way even though the pixel count is 0.
    std::int64_t stride = 1;
    for (int axis = N - 1; axis >= 0; --axis) {
        neighborStride[N - 1 - axis] = stride;
        stride *= extents[axis];
    }
    const auto count = static_cast<std::int32_t>(stride);

    reserveLarge(regions, count);
    regions.assign(static_cast<std::size_t>(count), Region{0.0, 0, linkTo(0)});

    boundFactor = mergeBound::factor(boundScale);
    smallSizeTerm.resize(std::min<std::size_t>(4096, static_cast<std::size_t>(count) + 1));
    fixLogTerm(count);
}

template <typename T, int N>
void SRM<T, N>::fixLogTerm(std::int64_t pixels) {
    logTerm = mergeBound::logTerm(pixels);
    for (std::size_t s = 1; s < smallSizeTerm.size(); ++s) {
        smallSizeTerm[s] = sizeTerm(s);
    }
}

template <typename T, int N>
void SRM<T, N>::setLogPixelCount(std::int64_t pixels) {
    if (state == RunState::running) {
        throw std::runtime_error("the bound's pixel count cannot change while segment() runs");
    }
    // 6 * pixels is formed in 64 bits here, where the image's own count never wraps.
    if (pixels < 1 || pixels > std::numeric_limits<std::int64_t>::max() / 6) {
        throw std::invalid_argument("the bound's pixel count must lie in 1.." +
                                    std::to_string(std::numeric_limits<std::int64_t>::max() / 6) + ", not " +
                                    std::to_string(pixels));
    }
    fixLogTerm(pixels);
}

// Every parent lies below its children (see rootHalvingPath), so in ascending
// order a pixel's parent already holds its root, and one pass gives them all.
// Before the first run every record names pixel 0 as parent, itself included:
// the order check that catches it costs a predictable branch.
template <typename T, int N>
std::vector<std::int32_t> SRM<T, N>::regionRoots() const {
    if (state != RunState::idle) {
        throw std::runtime_error(state == RunState::running ? "region roots asked while segment() runs on this object"
                                                            : "the last segment() was interrupted: no region roots");
    }
    const auto count = static_cast<std::int32_t>(pixelCount());
    std::vector<std::int32_t> roots(static_cast<std::size_t>(count));
    for (std::int32_t p = 0; p < count; ++p) {
        const std::int32_t entry = regions[p].parent;
        if (isRoot(entry)) {
            roots[p] = p;
        } else if (parentOf(entry) < p) {
            roots[p] = roots[parentOf(entry)];
        } else {
            throw std::runtime_error("no region roots before segment() has run");
        }
    }
    return roots;
}

// Rejects images whose extents or pixel count would wrap the signed 32-bit
// arithmetic used for indices, before any table is sized.
template <typename T, int N>
void SRM<T, N>::checkLimits(const std::array<py::ssize_t, N> &extents) const {
    std::string shape;
    double count = 1.0;  // exact below 2^53, which covers every product near the limit
    bool extentTooLarge = false;
    for (const py::ssize_t extent : extents) {
        shape += (shape.empty() ? "(" : ", ") + std::to_string(extent);
        count *= static_cast<double>(extent);
        extentTooLarge = extentTooLarge || extent > maxExtent;
    }
    shape += ")";
    if (extentTooLarge) {
        rejectImage("Expected extents of at most " + std::to_string(maxExtent) + ", but got shape " + shape,
                    "Image extent exceeds " + std::to_string(maxExtent));
    }
    if (count > static_cast<double>(maxPixelCount)) {
        rejectImage("Expected at most " + std::to_string(maxPixelCount) + " pixels, but got shape " + shape,
                    "Image exceeds " + std::to_string(maxPixelCount) + " pixels");
    }
}

// Out of line and rarely taken: the hot loops keep only the count.
template <typename T, int N>
__attribute__((noinline, cold)) void SRM<T, N>::poll() {
    workSincePoll = 0;
    if ((*stop)()) {
        throw Interrupted();
    }
}

template <typename T, int N>
void SRM<T, N>::resetRegions() {
    const auto count = static_cast<std::int32_t>(pixelCount());
    // Through local pointers: stores into the table cannot then make the
    // compiler reload the image pointer and the table's base every time.
    Region *const table = regions.data();
    const T *const image = img_ptr;
    inStretches(std::int32_t{0}, count, [table, image](std::int32_t first, std::int32_t last) ZELK_INLINE_LAMBDA {
        for (std::int32_t i = first; i < last; ++i) {
            table[i] = Region{static_cast<double>(image[i]), 1, i};
        }
    });
}

// Every difference is at most the spread of the pixel values.
template <typename T, int N>
std::uint64_t SRM<T, N>::valueRange() {
    const std::int64_t count = pixelCount();
    if (count == 0) {
        return 0;
    }
    const T *const image = img_ptr;
    T lo = image[0];
    T hi = image[0];
    inStretches(std::int64_t{1}, count, [image, &lo, &hi](std::int64_t first, std::int64_t last) ZELK_INLINE_LAMBDA {
        for (std::int64_t i = first; i < last; ++i) {
            lo = image[i] < lo ? image[i] : lo;
            hi = image[i] > hi ? image[i] : hi;
        }
    });
    return static_cast<std::uint64_t>(hi) - lo;
}

// Counts the pairs of each digit into the buckets' `next`. Flat areas give
// long runs of one digit, and a single counter incremented pair after pair
// waits on its own previous store each time; so consecutive slots count into
// countWays separate tables, summed at the end. The wide digits of 16 and 32
// bits spread over tables too large for that to pay.
template <typename T, int N>
template <typename ForEachPair, typename Digit>
void SRM<T, N>::countDigits(ForEachPair forEachPair, Digit digit) {
    partialCounts.assign(countWays * digitRange, 0);
    std::uint32_t *const counts = partialCounts.data();
    forEachPair([&](std::uint32_t slot, std::int64_t p, std::int64_t q) {
        ++counts[(slot % countWays) * digitRange + digit(p, q)];
    });
    buckets.assign(digitRange, Bucket{});
    for (std::size_t way = 0; way < countWays; ++way) {
        for (std::size_t d = 0; d < digitRange; ++d) {
            buckets[d].next += counts[way * digitRange + d];
        }
    }
}

// Replaces each bucket's count by the place where its run starts and ends, for
// a stable scatter, and returns the number of pairs counted. Also notes the
// length of the run a typical pair sits in (the count-weighted mean count).
template <typename T, int N>
std::size_t SRM<T, N>::countsToStarts() {
    std::size_t start = 0;
    double squares = 0.0;
    for (Bucket &bucket : buckets) {
        const std::uint32_t n = bucket.next;
        bucket.next = static_cast<std::uint32_t>(start);
        start += n;
        bucket.end = static_cast<std::uint32_t>(start);
        squares += static_cast<double>(n) * n;
    }
    typicalRun = start == 0 ? 0.0 : squares / static_cast<double>(start);
    spill = 0;
    return start;
}

// Puts a slot at the next place of its digit's bucket. The scatter reads the
// pixels again, and another process sharing the buffer may have rewritten them
// since they were counted; a slot whose bucket is already full then takes the
// next place of the first bucket with room. Every scatter places exactly as
// many slots as were counted (the extents alone fix the pairs), so each place
// is written once and nothing lands outside the order, whatever the pixels do.
template <typename T, int N>
ZELK_ALWAYS_INLINE void SRM<T, N>::place(std::uint32_t *order, std::uint64_t digit, std::uint32_t slot) {
    Bucket *bucket = &buckets[digit];
    if (__builtin_expect(bucket->next == bucket->end, 0)) {
        while (buckets[spill].next == buckets[spill].end) {
            ++spill;
        }
        bucket = &buckets[spill];
    }
    order[bucket->next++] = slot;
}

// Builds pairOrder. forEachPair(visit) must call visit(slot, p, q) for every
// neighbour pair in ascending slot order; each pass scatters stably, so pairs
// of equal difference keep their slot order. Differences below 2^16 take one
// counting-sort pass; wider 32-bit differences take a second pass on the high
// digit, which is read back from the image for each slot. Every digit is cut
// to its bucket range as it is read, so rewritten pixels cannot index past it.
template <typename T, int N>
template <typename ForEachPair>
void SRM<T, N>::sortPairs(ForEachPair forEachPair) {
    const T *image = img_ptr;
    const auto difference = [image](std::int64_t p, std::int64_t q) {
        const std::int64_t d = static_cast<std::int64_t>(image[p]) - static_cast<std::int64_t>(image[q]);
        return static_cast<std::uint64_t>(d < 0 ? -d : d);
    };
    constexpr std::uint64_t low = digitRange - 1;

    countDigits(forEachPair, [&](std::int64_t p, std::int64_t q) { return difference(p, q) & low; });
    const std::size_t total = countsToStarts();
    if (pairOrder.capacity() < total) {
        pairOrder = {};
        reserveLarge(pairOrder, total);
    }
    growInStretches(pairOrder, total);

    const bool twoPasses = sizeof(T) == 4 && valueRange() >= digitRange;
    if (twoPasses) {
        growInStretches(radixScratch, total);
    }
    std::uint32_t *const first = twoPasses ? radixScratch.data() : pairOrder.data();
    forEachPair(
        [&](std::uint32_t slot, std::int64_t p, std::int64_t q) { place(first, difference(p, q) & low, slot); });
    equalPairs = twoPasses ? 0 : buckets[0].end;
    if (!twoPasses) {
        return;
    }
    countDigits(forEachPair, [&](std::int64_t p, std::int64_t q) { return difference(p, q) >> 16; });
    countsToStarts();
    inStretches(std::size_t{0}, total, [&](std::size_t first, std::size_t last) ZELK_INLINE_LAMBDA {
        for (std::size_t k = first; k < last; ++k) {
            const std::uint32_t slot = radixScratch[k];
            const auto [p, q] = slotPixels(slot);
            place(pairOrder.data(), difference(p, q) >> 16, slot);
        }
    });
}

// When a typical pair sits in a long run of one difference, the pass sweeps the
// image in slot order and the caches keep up by themselves; stepping lookups
// ahead pays only when consecutive pairs lie scattered over the image.
//
// The pairs of equal pixels come first, and until the first other pair every
// region is a set of equal pixels: both means are that pixel value, the test
// compares a zero difference with a positive bound and passes, and the merged
// mean is the same value again, exactly, since value times size stays below
// 2^53 for 8- and 16-bit pixels. So those pairs only join regions. The bound is
// positive as long as boundFactor is: each size term is at least
// logTerm / maxPixelCount > 1e-8, so from 1e-280 on nothing underflows.
template <typename T, int N>
void SRM<T, N>::mergeInPairOrder() {
    const std::size_t count = pairOrder.size();
    const bool joinOnly = sizeof(T) <= 2 && boundFactor >= 1e-280;
    const std::size_t joins = joinOnly ? std::min(equalPairs, count) : 0;
    if (typicalRun * 16 >= static_cast<double>(count)) {
        mergeInStretches<16>(joins, count);
    } else {
        mergeInStretches<64>(joins, count);
    }
}

// Each stretch of the pass is a call of its own, with the stop request asked
// between them: mergePairs' loop then stays as tight as it is without a count.
template <typename T, int N>
template <std::size_t window>
void SRM<T, N>::mergeInStretches(std::size_t joins, std::size_t count) {
    inStretches(std::size_t{0}, joins,
                [this](std::size_t first, std::size_t last) { mergePairs<window, 16, true>(first, last); });
    inStretches(joins, count,
                [this](std::size_t first, std::size_t last) { mergePairs<window, 16, false>(first, last); });
}

// Pairs come in difference order, far apart in the image, and each root
// lookup is a chain of dependent loads. So the lookups of the next pairs are
// started early: every pair gets two cursors, one per pixel, that step up the
// forest a few times while earlier pairs are merged, each step prefetching
// the next record. A cursor only ever holds a pixel of its pixel's region, and
// regions only grow, so the cursor's root is the pixel's root at any later
// moment; resuming the lookup from the cursor is exact, however the paths in
// between were shortened meanwhile. With equalMeans the pairs in [begin, end)
// are pairs of equal pixels, which only join regions (see mergeInPairOrder).
// The cursors start afresh at each call, so a stretch's first pairs lose some
// of their head start: a few dozen pairs out of 2^16.
template <typename T, int N>
template <std::size_t window, std::size_t stepEvery, bool equalMeans>
void SRM<T, N>::mergePairs(std::size_t begin, std::size_t end) {
    static_assert((window & (window - 1)) == 0, "the window is a power of two");
    const std::uint32_t *order = pairOrder.data();
    const Region *table = regions.data();
    std::array<std::int32_t, 2 * window> cursor{};

    const auto start = [&](std::size_t j) ZELK_INLINE_LAMBDA {
        const auto [p, q] = slotPixels(order[j]);
        cursor[2 * (j % window)] = static_cast<std::int32_t>(p);
        cursor[2 * (j % window) + 1] = static_cast<std::int32_t>(q);
        __builtin_prefetch(&table[p], 1);
        __builtin_prefetch(&table[q], 1);
    };
    // Branch-free: a root stays where it is, so stepping it again is harmless.
    const auto step = [&](std::int32_t &c) ZELK_INLINE_LAMBDA {
        const std::int32_t v = table[c].parent;
        c = isRoot(v) ? c : parentOf(v);
        __builtin_prefetch(&table[c], 1);
    };

    for (std::size_t j = begin; j < begin + window && j < end; ++j) {
        start(j);
    }
    for (std::size_t i = begin; i < end; ++i) {
        for (std::size_t k = stepEvery; k < window; k += stepEvery) {
            if (i + k < end) {
                step(cursor[2 * ((i + k) % window)]);
                step(cursor[2 * ((i + k) % window) + 1]);
            }
        }
        const std::int32_t a = rootHalvingPath(cursor[2 * (i % window)]);
        const std::int32_t b = rootHalvingPath(cursor[2 * (i % window) + 1]);
        if constexpr (stepEvery < window) {
            // The lookups began at the cursors, above the pixels, so halving
            // left the pixels' own records as they were: point them at their
            // roots, for the pairs still to come (each pixel has up to 2N).
            const auto [p, q] = slotPixels(order[i]);
            regions[p].parent = p == a ? a : linkTo(a);
            regions[q].parent = q == b ? b : linkTo(b);
        }
        if constexpr (equalMeans) {
            if (a != b) {
                joinRegions(a, b);
            }
        } else if (a != b && mergeTest(a, b)) {
            mergeRegions(a, b);
        }
        if (i + window < end) {
            start(i + window);
        }
    }
}

// The root of a pixel's region. On the way every other record of the path is
// re-pointed at its grandparent (path halving), so later lookups in the
// region walk about half as far. Only the merging pass shortens paths; it
// keeps every record below a smaller index, so roots stay each region's
// smallest index and spreadMeans can still copy from the parent.
template <typename T, int N>
ZELK_ALWAYS_INLINE std::int32_t SRM<T, N>::rootHalvingPath(std::int32_t pixel) {
    std::int32_t entry = regions[pixel].parent;
    while (!isRoot(entry)) {
        const std::int32_t parent = parentOf(entry);
        const std::int32_t above = regions[parent].parent;
        if (isRoot(above)) {
            return parent;
        }
        regions[pixel].parent = above;
        pixel = parentOf(above);
        entry = regions[pixel].parent;
    }
    return pixel;
}

// The share of one region in the merge bound, for this image's g and logTerm.
template <typename T, int N>
double SRM<T, N>::sizeTerm(std::uint64_t s) const {
    return mergeBound::sizeTerm(s, levelCount, logTerm);
}

// The merge test as the engine's virtual operation; the merging pass calls
// mergeTest directly, so the hot loop pays no virtual dispatch.
template <typename T, int N>
bool SRM<T, N>::predicate(long a, long b) const {
    return mergeTest(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b));
}

template <typename T, int N>
ZELK_ALWAYS_INLINE bool SRM<T, N>::mergeTest(std::int32_t a, std::int32_t b) const {
    const Region &A = regions[a];
    const Region &B = regions[b];
    const double d = A.mean - B.mean;
    const double squared = d * d;
    const auto term = [this](std::uint64_t s) { return s < smallSizeTerm.size() ? smallSizeTerm[s] : sizeTerm(s); };
    const double bound = (term(A.size) + term(B.size)) * boundFactor;
    return squared < bound;
}

// a is the root on the edge slot's own side; the smaller root survives.
template <typename T, int N>
ZELK_ALWAYS_INLINE void SRM<T, N>::mergeRegions(std::int32_t a, std::int32_t b) {
    const std::uint32_t nA = regions[a].size;
    const std::uint32_t nB = regions[b].size;
    const double t = static_cast<double>(nB) * regions[b].mean;
    const double u = std::fma(regions[a].mean, static_cast<double>(nA), t);
    const double mean = u / static_cast<double>(nA + nB);  // nA + nB <= maxPixelCount
    regions[joinRegions(a, b)].mean = mean;
}

// Joins the regions of roots a and b without touching the means, and returns
// the surviving root.
template <typename T, int N>
ZELK_ALWAYS_INLINE std::int32_t SRM<T, N>::joinRegions(std::int32_t a, std::int32_t b) {
    const std::int32_t survivor = a < b ? a : b;
    const std::int32_t other = a < b ? b : a;
    regions[survivor].size += regions[other].size;
    regions[other].parent = linkTo(survivor);
    return survivor;
}

// In ascending order every parent (a smaller index) already holds its root's
// mean, so one step up replaces the walk to the root.
template <typename T, int N>
void SRM<T, N>::spreadMeans() {
    Region *const table = regions.data();
    inStretches(std::int64_t{0}, pixelCount(), [table](std::int64_t first, std::int64_t last) ZELK_INLINE_LAMBDA {
        for (std::int64_t p = first; p < last; ++p) {
            if (!isRoot(table[p].parent)) {
                table[p].mean = table[parentOf(table[p].parent)].mean;
            }
        }
    });
}

template <typename T, int N>
py::array_t<T> SRM<T, N>::resultArray(const std::vector<py::ssize_t> &shape) const {
    // A stop request that runs the caller's code may ask for the result mid-run.
    if (state == RunState::running) {
        throw std::runtime_error("get_result() called while segment() runs on this object");
    }
    if (state == RunState::interrupted) {
        throw std::runtime_error("the last segment() was interrupted: no result until segment() runs to the end");
    }
    py::array_t<T> result(shape);
    const py::buffer_info buffer = result.request(true);
    T *out = static_cast<T *>(buffer.ptr);
    const std::int64_t count = pixelCount();
    for (std::int64_t p = 0; p < count; ++p) {
        const double mean = regions[p].mean;
        // 32-bit means can round up to 2^32; those saturate instead of wrapping.
        if constexpr (sizeof(T) == 4) {
            out[p] = mean >= 4294967296.0 ? T{4294967295u} : static_cast<T>(mean);
        } else {
            out[p] = static_cast<T>(mean);
        }
    }
    return result;
}

}  // namespace zelk
