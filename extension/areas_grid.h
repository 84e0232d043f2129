#pragma once
// The layout of an image or volume in C order: an image is a volume one plane
// deep, so that one pass serves both.
#include <cstddef>

namespace zelk::areas {

struct Grid {
    std::size_t depth, height, width;

    std::size_t size() const { return depth * height * width; }
};

}  // namespace zelk::areas
