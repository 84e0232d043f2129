#pragma once
// Arguments of the block-wise passes, checked before any work: each refusal is
// one ValueError line that names the argument, never a crash or a read past an
// array. The passes are called by the package's driver, but a driver bug must
// show up as such and not as a wrong segmentation.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zelk::blocks {

namespace py = pybind11;

[[noreturn]] inline void refuse(const std::string &message) {
    throw py::value_error(message);
}

inline std::string typeName(py::handle object) {
    return py::str(py::type::handle_of(object).attr("__name__"));
}

// A whole number given as a Python int or anything with __index__ (NumPy's
// integers), within [low, high]. Floats and strings are refused, not rounded.
inline std::int64_t wholeNumber(py::handle object, const std::string &name, std::int64_t low, std::int64_t high) {
    PyObject *index = PyNumber_Index(object.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        refuse(name + " must be a whole number, not " + typeName(object));
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0 || value < low || value > high) {
        refuse(name + " must lie in " + std::to_string(low) + ".." + std::to_string(high) + ", not " +
               std::string(py::str(object)));
    }
    return value;
}

// A real number as the engine takes Q: anything float() accepts without a string.
inline double realNumber(py::handle object, const std::string &name) {
    if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr())) {
        refuse(name + " must be a number, not " + typeName(object));
    }
    const double value = PyFloat_AsDouble(object.ptr());
    if (value == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        refuse(name + " must be a number, not " + typeName(object));
    }
    return value;
}

// A sequence of exactly n whole numbers in [low, high].
inline std::vector<std::int64_t> wholeNumbers(py::handle object, const std::string &name, std::size_t n,
                                              std::int64_t low, std::int64_t high) {
    if (!PySequence_Check(object.ptr()) || PyUnicode_Check(object.ptr()) ||
        static_cast<std::size_t>(PySequence_Size(object.ptr())) != n) {
        PyErr_Clear();
        refuse(name + " must be a sequence of " + std::to_string(n) + " whole numbers, one per axis");
    }
    const py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    std::vector<std::int64_t> values;
    for (std::size_t axis = 0; axis < n; ++axis) {
        values.push_back(wholeNumber(items[axis], name + "[" + std::to_string(axis) + "]", low, high));
    }
    return values;
}

// One column of a table given as a 1-D NumPy array of integers of any width
// and layout, read element by element as unsigned 64-bit values. Negative
// values and non-native byte orders are refused.
class Column {
public:
    Column(py::handle object, const std::string &name) : name(name) {
        if (!py::isinstance<py::array>(object)) {
            refuse(name + " must be a 1-D NumPy array of integers, not " + typeName(object));
        }
        array = py::reinterpret_borrow<py::array>(object);
        const py::dtype type = array.dtype();
        kind = type.kind();
        itemsize = static_cast<int>(type.itemsize());
        const char order = type.byteorder();
        const bool native = order == '=' || order == '|' || order == nativeOrder();
        if (array.ndim() != 1 || (kind != 'u' && kind != 'i') || !native ||
            (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8)) {
            refuse(name + " must be a 1-D NumPy array of integers in native byte order, not " +
                   std::to_string(array.ndim()) + "-D " + std::string(py::str(type)));
        }
        data = static_cast<const char *>(array.data());
        stride = array.strides(0);
        length = static_cast<std::size_t>(array.shape(0));
    }

    std::size_t size() const { return length; }

    // Element i, refused when negative. Read through memcpy: a view may be unaligned.
    std::uint64_t operator[](std::size_t i) const {
        const char *at = data + static_cast<std::ptrdiff_t>(i) * stride;
        std::int64_t value = 0;
        switch (itemsize) {
            case 1:
                value = kind == 'u' ? read<std::uint8_t>(at) : read<std::int8_t>(at);
                break;
            case 2:
                value = kind == 'u' ? read<std::uint16_t>(at) : read<std::int16_t>(at);
                break;
            case 4:
                value = kind == 'u' ? read<std::uint32_t>(at) : read<std::int32_t>(at);
                break;
            default:
                if (kind == 'u') {
                    return read<std::uint64_t>(at);
                }
                value = read<std::int64_t>(at);
        }
        if (value < 0) {
            refuse(name + "[" + std::to_string(i) + "] is negative: " + std::to_string(value));
        }
        return static_cast<std::uint64_t>(value);
    }

    const std::string name;

private:
    static char nativeOrder() {
        const std::uint16_t one = 1;
        char first = 0;
        std::memcpy(&first, &one, 1);
        return first == 1 ? '<' : '>';
    }

    template <typename V>
    static V read(const char *at) {
        V value;
        std::memcpy(&value, at, sizeof(V));
        return value;
    }

    py::array array;
    const char *data = nullptr;
    std::ptrdiff_t stride = 0;
    std::size_t length = 0;
    char kind = 0;
    int itemsize = 0;
};

}  // namespace zelk::blocks
