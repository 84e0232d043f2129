// zelk_srm_tools._regions: the compiled passes of the package, built from the
// engine's own headers. The six classes of zelk_srm stay as they are; what the
// package needs beyond them (block-wise segmentation, labelling and measuring
// regions) is bound here, privately.
#include <pybind11/pybind11.h>

#include "areas.h"
#include "blocks.h"

PYBIND11_MODULE(_regions, m) {
    m.doc() = "Compiled passes of zelk_srm_tools (private: the package's modules call them)";
    zelk::bindBlocks(m);
    zelk::bindAreas(m);
}
