#pragma once
// The reduction over the seams of block-wise SRM. Every block has merged what
// it holds; what is left are the pairs across block faces. They are visited
// in the engine's order, ascending (difference, edge slot), and two regions
// merge exactly when the engine's test holds on their sizes and means, with
// the whole image's pixel count in the bound: the same functions as the
// engine's, in the same precisions. A region's statistics are exact sums, so
// no order of merges rounds them differently.
//
// Memory: 40 bytes per fragment (statistics and mean) and 4 for its parent
// (8 with 2^32 fragments or more), besides the caller's 24 of count, sum and
// first; 24 bytes per seam pair (32 with 2^32 fragments or more), besides the
// caller's 28; then the labels and means returned, and no pixels.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "SRM.h"
#include "blocks_stop.h"

namespace zelk::blocks {

using Wide = unsigned __int128;

// The mean of sum / count in double, from the integer quotient and remainder:
// the quotient is a pixel value, exact in double, and the remainder's share a
// fraction below 1, so the result is within one rounding of the true mean on
// every platform, however large the sum.
inline double exactMean(Wide sum, std::uint64_t count) {
    const Wide quotient = sum / count;
    const auto remainder = static_cast<std::uint64_t>(sum % count);
    return static_cast<double>(static_cast<std::uint64_t>(quotient)) +
           static_cast<double>(remainder) / static_cast<double>(count);
}

// A merged region at its root fragment. The root is the fragment whose first
// pixel comes first, so the root also gives the region's first pixel.
struct SeamRegion {
    std::uint64_t count;
    std::uint64_t sumLow;   // the exact sum, as two halves: 7e10 pixels of
    std::uint64_t sumHigh;  // 32-bit values pass 2^64
    std::uint64_t first;
    double mean;

    Wide sum() const { return (Wide{sumHigh} << 64) | sumLow; }
};
static_assert(sizeof(SeamRegion) == 40, "no padding in the fragment table");

template <typename Id>
struct SeamPair {
    std::uint64_t slot;
    std::uint32_t difference;
    Id a;
    Id b;
};

// The merge test of the engine's merging pass, for regions of any size.
class SeamTest {
public:
    SeamTest(std::uint64_t levelCount, double q, std::int64_t pixelCount)
        : levelCount(levelCount),
          logTerm(mergeBound::logTerm(pixelCount)),
          factor(mergeBound::factor(mergeBound::scale(levelCount, q))) {
        // The engine keeps the small sizes' terms in a table too; the values are the same.
        for (std::uint64_t s = 1; s < small.size(); ++s) {
            small[s] = mergeBound::sizeTerm(s, levelCount, logTerm);
        }
    }

    bool operator()(const SeamRegion &A, const SeamRegion &B) const {
        const double d = A.mean - B.mean;
        const double squared = d * d;
        const double bound = (term(A.count) + term(B.count)) * factor;
        return squared < bound;
    }

private:
    double term(std::uint64_t s) const {
        return s < small.size() ? small[s] : mergeBound::sizeTerm(s, levelCount, logTerm);
    }

    std::uint64_t levelCount;
    float logTerm;
    double factor;
    std::array<double, 4096> small{};
};

// The outcome of the replay: every fragment's root, and the roots in the
// order of their first pixels (label k + 1 is roots[k]'s region).
template <typename Id>
struct Replayed {
    std::vector<Id> rootOf;
    std::vector<Id> roots;
    std::vector<SeamRegion> regions;
};

// Root of fragment i, halving the path on the way; every link goes to a
// fragment whose first pixel comes earlier, as in the engine's forest.
template <typename Id>
Id findRoot(std::vector<Id> &parent, Id i) {
    while (parent[i] != i) {
        parent[i] = parent[parent[i]];
        i = parent[i];
    }
    return i;
}

template <typename Id>
Replayed<Id> replaySeams(std::vector<SeamRegion> regions, std::vector<SeamPair<Id>> pairs, const SeamTest &test,
                         Progress &progress) {
    // Ties in (difference, slot) come only from a pair given twice; the
    // fragments then settle the order, so that the result is one on every platform.
    std::sort(pairs.begin(), pairs.end(), [](const SeamPair<Id> &x, const SeamPair<Id> &y) {
        if (x.difference != y.difference) return x.difference < y.difference;
        if (x.slot != y.slot) return x.slot < y.slot;
        if (x.a != y.a) return x.a < y.a;
        return x.b < y.b;
    });
    const auto earlier = [&regions](Id x, Id y) {
        return regions[x].first != regions[y].first ? regions[x].first < regions[y].first : x < y;
    };

    Replayed<Id> out;
    std::vector<Id> &parent = out.rootOf;
    parent.resize(regions.size());
    for (std::size_t i = 0; i < parent.size(); ++i) {
        parent[i] = static_cast<Id>(i);
    }
    for (const SeamPair<Id> &pair : pairs) {
        const Id a = findRoot(parent, pair.a);
        const Id b = findRoot(parent, pair.b);
        if (a != b && test(regions[a], regions[b])) {
            const Id survivor = earlier(a, b) ? a : b;
            const Id other = survivor == a ? b : a;
            SeamRegion &merged = regions[survivor];
            const Wide sum = merged.sum() + regions[other].sum();
            merged.count += regions[other].count;
            merged.sumLow = static_cast<std::uint64_t>(sum);
            merged.sumHigh = static_cast<std::uint64_t>(sum >> 64);
            merged.mean = exactMean(sum, merged.count);
            parent[other] = survivor;
        }
        progress(1);
    }
    std::vector<SeamPair<Id>>().swap(pairs);

    for (std::size_t i = 0; i < parent.size(); ++i) {
        const Id root = findRoot(parent, static_cast<Id>(i));
        if (root == static_cast<Id>(i)) {
            out.roots.push_back(root);
        }
        parent[i] = root;
        progress(1);
    }
    std::sort(out.roots.begin(), out.roots.end(), earlier);
    out.regions = std::move(regions);
    return out;
}

// Labels 1..N in the order of the regions' first pixels, and each fragment's
// region mean with the fraction dropped. The exact mean of pixel values never
// passes the largest pixel value; the cap only guards the type.
template <typename Id, typename Label, typename Mean>
void writeLabels(const Replayed<Id> &replayed, std::uint64_t levelCount, Label *label, Mean *mean, Progress &progress) {
    for (std::size_t k = 0; k < replayed.roots.size(); ++k) {
        label[replayed.roots[k]] = static_cast<Label>(k + 1);
    }
    for (std::size_t i = 0; i < replayed.rootOf.size(); ++i) {
        const Id root = replayed.rootOf[i];
        label[i] = label[root];
        const SeamRegion &region = replayed.regions[root];
        const Wide truncated = region.sum() / region.count;
        mean[i] = static_cast<Mean>(std::min<Wide>(truncated, levelCount - 1));
        progress(1);
    }
}

}  // namespace zelk::blocks
