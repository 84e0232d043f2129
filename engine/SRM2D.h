#pragma once

#include "SRM.h"

namespace zelk {

// SRM on a 2-D image of shape (height, width), with 4-connected neighbours.
template <typename T>
class SRM2D final : public SRM<T, 2> {
    using Base = SRM<T, 2>;

public:
    SRM2D(const ImageArray<T> &image, double Q) : Base(image, Q) {}

    py::array_t<T> getSegmentation() const override {
        return this->resultArray({this->height, this->width});
    }

private:
    void initializeRegions() override { this->resetRegions(); }

    // Pairs are pushed in descending slot order, so every bucket list ends up ascending.
    void initializeNeighbors() override {
        this->startBuckets();
        const std::int32_t width = this->width;
        const std::int32_t height = this->height;
        for (std::int32_t y = height - 1; y >= 0; --y) {
            for (std::int32_t x = width - 1; x >= 0; --x) {
                const std::int64_t p = y * width + x;
                if (y < height - 1) this->pushPair(p, 1);
                if (x < width - 1) this->pushPair(p, 0);
            }
        }
    }

    void mergeAllNeighbors() override { this->mergeInBucketOrder(); }
    void updateAverages() override { this->spreadMeans(); }
};

}  // namespace zelk
