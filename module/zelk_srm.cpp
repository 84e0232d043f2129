// Python bindings: six classes, one per engine instantiation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "SRM2D.h"
#include "SRM3D.h"

namespace py = pybind11;

namespace {

template <typename Engine, typename T>
void bindEngine(py::module_ &m, const std::string &name) {
    py::class_<Engine>(m, name.c_str())
        .def(py::init<const zelk::ImageArray<T> &, double>(), py::arg("image"), py::arg("Q"))
        .def("segment", &Engine::segment)
        .def("get_result", &Engine::getSegmentation);
}

template <typename T>
void wrap_srm3d(py::module_ &m, const std::string &suffix) {
    bindEngine<zelk::SRM3D<T>, T>(m, "SRM3D_" + suffix);
}

template <typename T>
void wrap_srm2d(py::module_ &m, const std::string &suffix) {
    bindEngine<zelk::SRM2D<T>, T>(m, "SRM2D_" + suffix);
}

}  // namespace

PYBIND11_MODULE(zelk_srm, m) {
    m.doc() = "Statistical Region Merging (SRM) Segmentation module";
    wrap_srm3d<unsigned char>(m, "u8");
    wrap_srm3d<unsigned short>(m, "u16");
    wrap_srm3d<unsigned int>(m, "u32");
    wrap_srm2d<unsigned char>(m, "u8");
    wrap_srm2d<unsigned short>(m, "u16");
    wrap_srm2d<unsigned int>(m, "u32");
}
