#pragma once

#include "SRM.h"

namespace zelk {

// SRM on a 3-D volume of shape (depth, height, width), with 6-connected neighbours.
template <typename T>
class SRM3D final : public SRM<T, 3> {
    using Base = SRM<T, 3>;

public:
    SRM3D(const ImageArray<T> &image, double Q) : Base(image, Q), depth(static_cast<std::int32_t>(image.shape(0))) {}

    py::array_t<T> getSegmentation() const override { return this->resultArray({depth, this->height, this->width}); }

private:
    void initializeRegions() override { this->resetRegions(); }

    void initializeNeighbors() override {
        this->sortPairs([this](auto &&visit) { forEachPair(visit); });
    }

    // Calls visit(slot, p, q) for every 6-connected pair, in ascending slot
    // order; a row is walked in stretches, so that even one long row polls.
    template <typename Visit>
    void forEachPair(Visit &visit) {
        const std::int32_t width = this->width;
        const std::int32_t height = this->height;
        const std::int64_t plane = std::int64_t{width} * height;
        if (this->pixelCount() == 0) {
            return;  // rows of no pixels: the other extents may be huge
        }
        for (std::int32_t z = 0; z < depth; ++z) {
            for (std::int32_t y = 0; y < height; ++y) {
                this->inStretches(std::int32_t{0}, width,
                                  [&](std::int32_t first, std::int32_t last) ZELK_INLINE_LAMBDA {
                                      for (std::int32_t x = first; x < last; ++x) {
                                          const std::int64_t p = (z * height + y) * width + x;
                                          const auto slot = static_cast<std::uint32_t>(3 * p);
                                          if (x < width - 1) visit(slot, p, p + 1);
                                          if (y < height - 1) visit(slot + 1, p, p + width);
                                          if (z < depth - 1) visit(slot + 2, p, p + plane);
                                      }
                                  });
            }
        }
    }

    void mergeAllNeighbors() override { this->mergeInPairOrder(); }
    void updateAverages() override { this->spreadMeans(); }

    std::int32_t depth;
};

}  // namespace zelk
