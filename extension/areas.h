#pragma once
// Connected areas of equal value, numbered, and their table of measurements.
#include <pybind11/pybind11.h>

namespace zelk {

inline void bindAreas(pybind11::module_ &) {}

}  // namespace zelk
