#pragma once
// Block-wise segmentation: the pass over one block and the reduction over the seams.
#include <pybind11/pybind11.h>

namespace zelk {

inline void bindBlocks(pybind11::module_ &) {}

}  // namespace zelk
