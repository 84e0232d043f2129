/*
 * Carries Python arguments to typed passes over raw array memory and hands the results back as
 * NumPy arrays or bytes. Each call takes the same path: a handle is narrowed to an array, its
 * layout is checked, its dtype selects a template instance, and plain pointers are taken while the
 * GIL is still held. The pass then runs in a scope that releases the GIL, and Python objects are
 * touched again only after that scope closes. No state survives a call, so what keeps the pointers
 * valid is the array handles held by the calling function.
 */
#pragma once
// Connected areas of equal value, numbered, and their table of measurements, as
// the commands' --labels and --table write them: label_areas, measure_areas and
// csv_rows. Every argument is checked before any work, and anything the passes
// cannot read safely (another shape, dtype or layout, no pixels, a label past
// count) is refused with one line; the passes run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "areas_csv.h"
#include "areas_grid.h"
#include "areas_label.h"
#include "areas_measure.h"

namespace zelk {

// The calls as Python sees them: arguments checked, then the passes of zelk::areas.
namespace areas::python {

namespace py = pybind11;

// A 0-d array gives "()"; only a single extent takes the trailing comma, so (7,) but (4, 7).
inline std::string shape_text(const py::array &a) {
    std::string text = "(";
    for (py::ssize_t k = 0; k < a.ndim(); ++k) {
        text += (k > 0 ? ", " : "") + std::to_string(a.shape(k));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");  // as Python writes a tuple
}

inline std::string dtype_text(const py::array &a) {
    return py::str(a.dtype()).cast<std::string>();
}

// Nothing is converted: a list is refused rather than copied into an array. The borrowed reference
// adds an owner, so the result keeps the array alive by itself.
inline py::array array_argument(const py::handle &value, const std::string &name) {
    if (!py::isinstance<py::array>(value)) {
        throw py::value_error(name + ": must be a NumPy array, not " +
                              py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    return py::reinterpret_borrow<py::array>(value);
}

// Whether `a` holds T in this machine's byte order: NumPy's own equivalence, which
// takes an explicit "<u2" on a little-endian machine (as zarr's arrays come) for
// the native type it is.
template <typename T>
bool holds(const py::array &a) {
    // Tests the item type alone, without converting; strides and alignment are left to grid_of and
    // column_of.
    return py::array_t<T>::check_(a);
}

// The layout of an image or volume that the passes can read item by item:
// 2-D or 3-D, some pixels, C order, aligned.
inline Grid grid_of(const py::array &a, const std::string &name) {
    if (a.ndim() != 2 && a.ndim() != 3) {
        throw py::value_error(name + ": must be 2-D or 3-D, not of shape " + shape_text(a));
    }
    // Past this check each extent is at least 1, which measure_areas relies on when it divides by
    // the largest one.
    if (a.size() == 0) {
        throw py::value_error(name + ": has no pixels (shape " + shape_text(a) + ")");
    }
    // The passes step through memory by flat index (i - 1, i - row, i - plane), so a transposed or
    // stepped view would pair the wrong pixels.
    if (!(a.flags() & py::array::c_style)) {
        throw py::value_error(name + ": must be C-contiguous (np.ascontiguousarray gives a copy that is)");
    }
    // Reading through a misaligned typed pointer is undefined in C++. The first address speaks for
    // all items because they are contiguous: uint32 items from address 4098 fail, as 4098 % 4 is
    // 2.
    if (reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(a.itemsize()) != 0) {
        throw py::value_error(name + ": its items are not aligned in memory (a copy of it is)");
    }
    const auto extent = [&](py::ssize_t k) { return static_cast<std::size_t>(a.shape(k)); };
    // Shape (480, 640) becomes {1, 480, 640}; shape (5, 480, 640) is taken as it is.
    return a.ndim() == 2 ? Grid{1, extent(0), extent(1)} : Grid{extent(0), extent(1), extent(2)};
}

// Calls f with a value of the pixel type that `a` holds: uint8, uint16 or uint32.
template <typename F>
void with_pixels(const py::array &a, const std::string &name, const std::string &others, F &&f) {
    // The value passed to f is only a carrier for its type, which f recovers with decltype. Either
    // f runs once or the call throws, so results that f assigns are set on a normal return.
    if (holds<std::uint8_t>(a)) {
        f(std::uint8_t{});
    } else if (holds<std::uint16_t>(a)) {
        f(std::uint16_t{});
    } else if (holds<std::uint32_t>(a)) {
        f(std::uint32_t{});
    } else {
        // `others` lands between the list of types and the found dtype, so a caller can say what
        // happens to the remaining types.
        throw py::value_error(name + ": must be uint8, uint16 or uint32" + others + ", not " + dtype_text(a));
    }
}

// An owned copy of the extents, so that comparing two also compares the number of dimensions: (4,
// 6) and (1, 4, 6) differ although their grids are equal.
inline std::vector<py::ssize_t> shape_of(const py::array &a) {
    return std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim());
}

inline py::tuple label_areas(const py::handle &value) {
    const py::array result = array_argument(value, "result");
    const Grid grid = grid_of(result, "result");
    // Allocated without being cleared; the labelling pass writes every pixel, so no stale value is
    // left.
    py::array_t<std::uint32_t> labels(shape_of(result));
    std::uint32_t count = 0;
    with_pixels(result, "result", "", [&](auto pixel) {
        using T = decltype(pixel);
        const auto *values = static_cast<const T *>(result.data());
        // Both pointers are taken before the GIL goes, since asking an array for its data goes
        // through a Python object.
        std::uint32_t *out = labels.mutable_data();
        // Taken back when the lambda ends, also by an exception: if the pass runs out of uint32
        // numbers, its std::invalid_argument reaches pybind11 with the GIL held and becomes a
        // ValueError.
        py::gil_scoped_release unlocked;
        // The qualifier matters: unqualified, the name would find this namespace's wrapper instead
        // of the pass.
        count = areas::label_areas(values, grid, out);
    });
    return py::make_tuple(std::move(labels), count);
}

// A whole number of 0..most.
inline std::size_t whole_argument(const py::handle &value, const std::string &name, std::size_t most,
                                  const std::string &why) {
    // Accepts whatever offers __index__, so NumPy integers pass as well as int, while a float is
    // refused even when it is whole, such as 3.0.
    if (!PyIndex_Check(value.ptr())) {
        throw py::value_error(name + ": must be a whole number, not " +
                              py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>());
    }
    // PyNumber_Index returns a new reference, hence steal; it is null when __index__ itself
    // raised, and that exception is then passed on unchanged.
    const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
    if (!number) {
        throw py::error_already_set();
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // Overflow is tested first because count is then just -1, and the sign before the cast because
    // a negative would turn into a huge unsigned number. The message prints the Python integer, so
    // 2**70 is still quoted in full.
    if (overflow != 0 || count < 0 || static_cast<unsigned long long>(count) > most) {
        throw py::value_error(name + ": must be 0.." + std::to_string(most) + " (" + why + "), not " +
                              py::str(number).cast<std::string>());
    }
    return static_cast<std::size_t>(count);
}

// The arrays are separate and uncleared: their cells mean nothing until a pass has written them.
// Zero columns gives an empty vector, which must not be indexed.
template <typename V>
std::vector<py::array_t<V>> new_columns(std::size_t how_many, std::size_t count) {
    std::vector<py::array_t<V>> columns;
    for (std::size_t k = 0; k < how_many; ++k) {
        columns.emplace_back(static_cast<py::ssize_t>(count));
    }
    return columns;
}

// The table of labels 1..count of `labels` on `image` (T = NoImage: none).
template <int N, typename T, typename L>
py::dict table_of(const py::array &image, const py::array &labels, const Grid &grid, std::size_t count) {
    constexpr bool measured = !std::is_same_v<T, NoImage>;
    py::array_t<L> label(static_cast<py::ssize_t>(count));
    py::array_t<std::int64_t> pixels(static_cast<py::ssize_t>(count));
    // With N = 2 and an image there are three columns: 0 and 1 for the centroid's axes, 2 for the
    // intensity.
    auto sums = new_columns<std::uint64_t>(measured ? N + 1 : N, count);  // the intensity's last
    // The N first indices come before the N ends: for N = 3, box[0..2] are firsts and box[3..5]
    // ends, which is already the order of bbox-0..bbox-5.
    auto box = new_columns<std::int64_t>(2 * N, count);
    using Stored = std::conditional_t<measured, T, std::uint8_t>;  // no columns without an image
    auto extremes = new_columns<Stored>(measured ? 2 : 0, count);

    Table<N, T> table{};
    table.pixels = pixels.mutable_data();
    // The table only borrows these pointers; the arrays above own the memory and must outlive the
    // pass.
    for (int k = 0; k < N; ++k) {
        table.place[k] = sums[k].mutable_data();
        table.first[k] = box[k].mutable_data();
        table.end[k] = box[N + k].mutable_data();
    }
    // Without an image sums[N] and extremes do not exist, so this branch has to vanish at compile
    // time.
    if constexpr (measured) {
        table.sum = sums[N].mutable_data();
        table.low = extremes[0].mutable_data();
        table.high = extremes[1].mutable_data();
    }
    const T *values = nullptr;
    if constexpr (measured) {
        values = static_cast<const T *>(image.data());
    }
    const auto *marks = static_cast<const L *>(labels.data());
    L *numbers = label.mutable_data();
    {
        py::gil_scoped_release unlocked;
        for (std::size_t r = 0; r < count; ++r) {
            // Row r describes label r + 1, as 0 has no row. The cast loses nothing because
            // measure_areas caps count at the largest L.
            numbers[r] = static_cast<L>(r + 1);
        }
        measure<N>(values, marks, grid, count, table);
    }

    // The sums hold float64 now: seen as such, in the order of the package's tables.
    py::dict columns;
    // A dict keeps insertion order, so the order of these assignments is the order of the columns.
    columns["label"] = label;
    columns["num_pixels"] = pixels;
    if constexpr (measured) {
        // A view rereads the same 8 bytes, where a conversion would take the bits as an integer: a
        // mean of 1.0 would come out as 4607182418800017408.
        columns["intensity_mean"] = sums[N].view("float64");
        columns["intensity_min"] = extremes[0];
        columns["intensity_max"] = extremes[1];
    }
    for (int k = 0; k < N; ++k) {
        columns[py::str("centroid-" + std::to_string(k))] = sums[k].view("float64");
    }
    for (int k = 0; k < 2 * N; ++k) {
        columns[py::str("bbox-" + std::to_string(k))] = box[k];
    }
    return columns;
}

// Turns three run-time facts into template arguments: the labels' dtype in the outer lambda, the
// pixel type in the inner one, and the number of dimensions at the call of table_of.
inline py::dict measure_areas(const py::handle &image_value, const py::handle &labels_value,
                              const py::handle &count_value) {
    const py::array labels = array_argument(labels_value, "labels");
    const Grid grid = grid_of(labels, "labels");
    const bool measured = !image_value.is_none();
    py::array image;
    if (measured) {
        image = array_argument(image_value, "image");
        // Called for its checks alone; the equal shapes required next make the labels' grid valid
        // for the image too.
        grid_of(image, "image");
        // One flat index walks both buffers, so a smaller image would be read past its end.
        if (shape_of(image) != shape_of(labels)) {
            throw py::value_error("image: its shape " + shape_text(image) + " is not the labels' " +
                                  shape_text(labels));
        }
    }
    const std::size_t size = grid.size();
    py::dict columns;
    const auto for_labels = [&](auto label) {
        using L = decltype(label);
        // For 300 x 300 labels, 90000 pixels, uint16 allows a count up to 65535 and uint32 up to
        // 90000. The limit depends on L, which is why count is checked only here.
        const std::size_t largest = std::min<std::size_t>(size, std::numeric_limits<L>::max());
        const std::size_t count = whole_argument(count_value, "count", largest,
                                                 "at most one label per pixel, and what the labels' dtype holds");
        const auto for_pixels = [&](auto pixel) {
            using T = decltype(pixel);
            // The sums are exact in 64 bits: a label's places along an axis sum to at
            // most size x extent, its values to at most size x the type's largest.
            const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
            const std::uint64_t extent = std::max({grid.depth, grid.height, grid.width});
            std::uint64_t top = 1;
            if constexpr (!std::is_same_v<T, NoImage>) {
                top = std::numeric_limits<T>::max();
            }
            // Divides instead of multiplying, as the product itself could wrap. With a uint32
            // image the second test allows at most 4294967297 pixels.
            if (size > most / extent || size > most / top) {
                throw py::value_error("labels: too many pixels for exact 64-bit sums: measure them in Python");
            }
            // Dimensions come from the array, not the grid: labels of shape (1, 4, 6) still get
            // three centroid columns.
            columns = labels.ndim() == 2 ? table_of<2, T, L>(image, labels, grid, count)
                                         : table_of<3, T, L>(image, labels, grid, count);
        };
        if (measured) {
            with_pixels(image, "image", " (the package measures other values itself)", for_pixels);
        } else {
            for_pixels(NoImage{});
        }
    };
    if (holds<std::uint16_t>(labels)) {
        for_labels(std::uint16_t{});
    } else if (holds<std::uint32_t>(labels)) {
        for_labels(std::uint32_t{});
    } else {
        throw py::value_error("labels: must be uint16 or uint32, not " + dtype_text(labels));
    }
    return columns;
}

// A column's cells as tolist() gives them, or a refusal.
inline Column column_of(const py::handle &value, std::size_t k, py::ssize_t &rows) {
    const std::string name = "columns[" + std::to_string(k) + "]";
    const py::array a = array_argument(value, name);
    if (a.ndim() != 1) {
        throw py::value_error(name + ": must be 1-D, not of shape " + shape_text(a));
    }
    // `rows` carries the length between calls: column 0 sets it and each later column must match
    // it.
    if (k > 0 && a.shape(0) != rows) {
        throw py::value_error(name + ": has " + std::to_string(a.shape(0)) + " rows, not " + std::to_string(rows) +
                              " as columns[0]");
    }
    rows = a.shape(0);
    if (!(a.flags() & py::array::c_style) ||
        reinterpret_cast<std::uintptr_t>(a.data()) % static_cast<std::uintptr_t>(a.itemsize()) != 0) {
        throw py::value_error(name + ": must be contiguous and aligned (np.ascontiguousarray gives a copy that is)");
    }
    // Types outside these ten, such as bool or float16, match nothing and reach the refusal below.
    const std::pair<bool, Cell> kinds[] = {
        {holds<std::int8_t>(a), Cell::i8},    {holds<std::int16_t>(a), Cell::i16},
        {holds<std::int32_t>(a), Cell::i32},  {holds<std::int64_t>(a), Cell::i64},
        {holds<std::uint8_t>(a), Cell::u8},   {holds<std::uint16_t>(a), Cell::u16},
        {holds<std::uint32_t>(a), Cell::u32}, {holds<std::uint64_t>(a), Cell::u64},
        {holds<float>(a), Cell::f32},         {holds<double>(a), Cell::f64},
    };
    for (const auto &[matches, cell] : kinds) {
        if (matches) {
            // Holds a bare pointer without owning the array, so the caller must keep the array
            // alive.
            return Column{a.data(), cell};
        }
    }
    throw py::value_error(name + ": must hold integers, float32 or float64, not " + dtype_text(a));
}

inline py::bytes csv_rows(const py::handle &columns_value, const py::handle &start_value,
                          const py::handle &stop_value) {
    if (!py::isinstance<py::list>(columns_value) && !py::isinstance<py::tuple>(columns_value)) {
        throw py::value_error("columns: must be a list of NumPy arrays");
    }
    const py::sequence given = py::reinterpret_borrow<py::sequence>(columns_value);
    // write_rows turns each row's last comma into the newline, which needs at least one cell.
    if (given.size() == 0) {
        throw py::value_error("columns: must hold at least one column");
    }
    // The arrays are held here, so that their data stay while the GIL is released.
    std::vector<py::object> held;
    std::vector<Column> columns;
    py::ssize_t rows = 0;
    for (std::size_t k = 0; k < given.size(); ++k) {
        held.push_back(given[k]);
        columns.push_back(column_of(held.back(), k, rows));
    }
    const auto rows_count = static_cast<std::size_t>(rows);
    // stop is settled first because it bounds start: with 10 rows and stop 7, start may be 0..7.
    // So stop - start cannot wrap, and equal values give empty bytes.
    const std::size_t stop = whole_argument(stop_value, "stop", rows_count, "the columns' rows");
    const std::size_t start = whole_argument(start_value, "start", stop, "at most stop");
    std::string text;
    {
        py::gil_scoped_release unlocked;
        // Eight bytes a cell is only a guess to save regrowth: 100 rows of 5 columns reserve 4000,
        // and longer text still fits by growing.
        text.reserve((stop - start) * columns.size() * 8);
        write_rows(columns, start, stop, text);
    }
    // Built after the scope above has taken the GIL back, since it creates a Python object.
    return py::bytes(text);
}

}  // namespace areas::python

// The bound functions take plain handles, so any object gets in and a wrong one meets the checks
// above, with their messages, rather than pybind11's own TypeError.
inline void bindAreas(pybind11::module_ &m) {
    namespace py = pybind11;
    m.def("label_areas", &areas::python::label_areas, py::arg("result"),
          "(labels, count): the connected areas of equal value of a C-contiguous 2-D or 3-D\n"
          "uint8/uint16/uint32 array (4-connected in 2-D, 6-connected in 3-D), as uint32 labels\n"
          "numbered 1..count in raster order of each area's first pixel.");
    // `image` has no default: a caller without one must pass None explicitly.
    m.def("measure_areas", &areas::python::measure_areas, py::arg("image"), py::arg("labels"), py::arg("count"),
          "The table of labels 1..count (0 is none) of uint16/uint32 `labels` on a uint8/uint16/uint32\n"
          "`image` of their shape (None: no intensity columns), as a dict of columns: label,\n"
          "num_pixels, intensity_mean/min/max, centroid-k (pixels) and bbox-k (first index, then\n"
          "one past the last).");
    m.def("csv_rows", &areas::python::csv_rows, py::arg("columns"), py::arg("start"), py::arg("stop"),
          "Rows start..stop-1 of 1-D columns (integers, float32, float64) as the bytes that\n"
          "csv.writer writes for their tolist(): ints as str(), floats as repr(), '\\n' after each row.");
}

}  // namespace zelk
