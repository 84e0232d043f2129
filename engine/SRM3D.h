#pragma once

#include "SRM.h"

namespace zelk {

// SRM on a 3-D volume of shape (depth, height, width), with 6-connected neighbours.
template <typename T>
class SRM3D final : public SRM<T, 3> {
    using Base = SRM<T, 3>;

public:
    SRM3D(const ImageArray<T> &image, double Q)
        : Base(image, Q), depth(static_cast<std::int32_t>(image.shape(0))) {}

    py::array_t<T> getSegmentation() const override {
        return this->resultArray({depth, this->height, this->width});
    }

private:
    void initializeRegions() override { this->resetRegions(); }

    // Pairs are pushed in descending slot order, so every bucket list ends up ascending.
    void initializeNeighbors() override {
        this->startBuckets();
        const std::int32_t width = this->width;
        const std::int32_t height = this->height;
        for (std::int32_t z = depth - 1; z >= 0; --z) {
            for (std::int32_t y = height - 1; y >= 0; --y) {
                for (std::int32_t x = width - 1; x >= 0; --x) {
                    const std::int64_t p = (z * height + y) * width + x;
                    if (z < depth - 1) this->pushPair(p, 2);
                    if (y < height - 1) this->pushPair(p, 1);
                    if (x < width - 1) this->pushPair(p, 0);
                }
            }
        }
    }

    void mergeAllNeighbors() override { this->mergeInBucketOrder(); }
    void updateAverages() override { this->spreadMeans(); }

    std::int32_t depth;
};

}  // namespace zelk
