#pragma once

#include "SRM.h"

namespace zelk {

// SRM on a 2-D image of shape (height, width), with 4-connected neighbours.
template <typename T>
class SRM2D final : public SRM<T, 2> {
    using Base = SRM<T, 2>;

public:
    SRM2D(const ImageArray<T> &image, double Q) : Base(image, Q) {}

    py::array_t<T> getSegmentation() const override { return this->resultArray({this->height, this->width}); }

private:
    void initializeRegions() override { this->resetRegions(); }

    void initializeNeighbors() override {
        this->sortPairs([this](auto &&visit) { forEachPair(visit); });
    }

    // Calls visit(slot, p, q) for every 4-connected pair, in ascending slot
    // order; a row is walked in stretches, so that even one long row polls.
    template <typename Visit>
    void forEachPair(Visit &visit) {
        const std::int32_t width = this->width;
        const std::int32_t height = this->height;
        if (this->pixelCount() == 0) {
            return;  // rows of no pixels: the other extents may be huge
        }
        for (std::int32_t y = 0; y < height; ++y) {
            this->inStretches(std::int32_t{0}, width, [&](std::int32_t first, std::int32_t last) ZELK_INLINE_LAMBDA {
                for (std::int32_t x = first; x < last; ++x) {
                    const std::int64_t p = y * width + x;
                    const auto slot = static_cast<std::uint32_t>(2 * p);
                    if (x < width - 1) visit(slot, p, p + 1);
                    if (y < height - 1) visit(slot + 1, p, p + width);
                }
            });
        }
    }

    void mergeAllNeighbors() override { this->mergeInPairOrder(); }
    void updateAverages() override { this->spreadMeans(); }
};

}  // namespace zelk
