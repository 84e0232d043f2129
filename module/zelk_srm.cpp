// Python bindings: six classes, one per engine instantiation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "SRM2D.h"
#include "SRM3D.h"

namespace py = pybind11;

namespace {

// The engine a Python instance owns, or none: an instance made by __new__ alone
// (or whose __init__ raised) has no engine, and pybind11 would hand a method
// fresh uninitialised memory as `self`.
template <typename Engine>
struct Owned {
    Engine *engine = nullptr;
};

}  // namespace

namespace pybind11::detail {

template <typename Engine>
struct type_caster<Owned<Engine>> {
    PYBIND11_TYPE_CASTER(Owned<Engine>, make_caster<Engine>::name);

    bool load(handle src, bool) {
        const type_info *tinfo = get_type_info(typeid(Engine));
        if (tinfo == nullptr || !isinstance(src, handle(reinterpret_cast<PyObject *>(tinfo->type)))) {
            return false;
        }
        auto owner = reinterpret_cast<instance *>(src.ptr())->get_value_and_holder(tinfo);
        value.engine = owner.holder_constructed() ? owner.template value_ptr<Engine>() : nullptr;
        return true;
    }
};

}  // namespace pybind11::detail

namespace {

template <typename Engine>
Engine &engineOf(const Owned<Engine> &self, const std::string &name) {
    if (self.engine == nullptr) {
        throw std::runtime_error(name + " object has no engine: its __init__ did not complete");
    }
    return *self.engine;
}

// pybind11 ignores a second __init__ on an instance that already owns an engine,
// so `e.__init__(other, Q)` would return quietly and leave `e` segmenting its
// first image. The constructor is therefore wrapped: an instance that owns an
// engine refuses, and keeps it; any other call goes to pybind11's constructor
// unchanged (same argument conversion, errors and generated signature).
template <typename Engine>
void refuseSecondInit(py::class_<Engine> &cls, const std::string &name) {
    const py::object construct = cls.attr("__init__");
    const auto guard = [construct, name](const py::handle self, const py::args &args, const py::kwargs &kwargs) {
        py::detail::make_caster<Owned<Engine>> owner;
        if (owner.load(self, false) && py::detail::cast_op<Owned<Engine> &>(owner).engine != nullptr) {
            throw std::runtime_error(name + " object is already initialised: create a new " + name +
                                     " for another image or Q");
        }
        construct(self, *args, **kwargs);
    };
    py::options shown;
    shown.disable_function_signatures();
    const std::string signature = construct.attr("__doc__").cast<std::string>();
    py::cpp_function wrapped(guard, py::name("__init__"), py::is_method(cls), py::doc(signature.c_str()));
    // A function named __init__ counts as a constructor to pybind11, which would
    // skip it for an initialised instance; the wrapper is an ordinary method.
    const py::handle function = py::detail::get_function(wrapped);
    py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))->is_constructor = false;
    cls.attr("__init__") = wrapped;
}

// Asked at short intervals while segment() runs, with the interpreter lock
// held: runs the Python handlers of signals that arrived (in the main thread
// only, as CPython does), and answers true when one raised, its exception set.
bool signalHandlerRaised() {
    return PyErr_CheckSignals() != 0;
}

template <typename Engine, typename T>
void bindEngine(py::module_ &m, const std::string &name) {
    py::class_<Engine> cls(m, name.c_str());
    cls.def(py::init<const zelk::ImageArray<T> &, double>(), py::arg("image"), py::arg("Q"))
        .def("segment",
             [name](const Owned<Engine> &self) {
                 try {
                     engineOf(self, name).segment(signalHandlerRaised);
                 } catch (const zelk::Interrupted &) {
                     throw py::error_already_set();  // the handler's, still set: KeyboardInterrupt for Ctrl-C
                 }
             })
        .def("get_result", [name](const Owned<Engine> &self) { return engineOf(self, name).getSegmentation(); });
    refuseSecondInit(cls, name);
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
