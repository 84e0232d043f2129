#pragma once
// Rows of a table as CSV text, byte for byte what Python's csv module writes
// for the columns' tolist(): integers as str() writes them, floats as repr()
// does (the shortest digits that read back as the same double, in fixed
// notation for decimal exponents -4..15 and in Python's scientific notation
// otherwise), "," between cells and "\n" after each row. Numbers never need
// quoting, so the cells are written as they are.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace zelk::areas {

// The widest cell: a sign, 17 digits, the point and "e-308" make 24 characters.
constexpr std::size_t cell_width = 32;

inline char *write_text(char *out, const char *text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(out, text, length);
    return out + length;
}

inline char *write_zeros(char *out, int count) {
    for (int k = 0; k < count; ++k) {
        *out++ = '0';
    }
    return out;
}

template <typename I>
char *write_integer(char *out, I value) {
    return std::to_chars(out, out + cell_width, value).ptr;
}

// Python's repr() of a float.
inline char *write_repr(char *out, double value) {
    if (std::isnan(value)) {
        return write_text(out, "nan");  // whatever its sign: Python writes no sign for a NaN
    }
    if (std::signbit(value)) {
        *out++ = '-';  // -0.0 included
        value = -value;
    }
    if (std::isinf(value)) {
        return write_text(out, "inf");
    }
    // Below 2**53 an integral double's neighbours are at most 1 away, so no
    // shorter digits read back as it: its repr is the integer's digits and ".0".
    // Most means and centroids of small areas take this way.
    if (value < 9007199254740992.0 && std::trunc(value) == value) {
        out = write_integer(out, static_cast<std::uint64_t>(value));
        return write_text(out, ".0");
    }
    // The shortest digits, as d[.ddd]e(+|-)xx, laid out again as Python does.
    char scientific[cell_width];
    const char *const stop =
        std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific).ptr;
    char digits[cell_width];
    int count = 0;
    const char *p = scientific;
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[count++] = *p;
        }
    }
    ++p;  // past 'e'
    const bool negative = *p == '-';
    int exponent = 0;
    std::from_chars(p + 1, stop, exponent);
    if (negative) {
        exponent = -exponent;
    }
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {  // 0.000ddd
            out = write_text(out, "0.");
            out = write_zeros(out, -exponent - 1);
            std::memcpy(out, digits, count);
            return out + count;
        }
        const int whole = exponent + 1;  // digits before the point
        if (count <= whole) {            // integral: ddd000.0
            std::memcpy(out, digits, count);
            out = write_zeros(out + count, whole - count);
            return write_text(out, ".0");
        }
        std::memcpy(out, digits, whole);
        out[whole] = '.';
        std::memcpy(out + whole + 1, digits + whole, count - whole);
        return out + count + 1;
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, count - 1);
        out += count - 1;
    }
    *out++ = 'e';
    *out++ = negative ? '-' : '+';
    const int magnitude = negative ? -exponent : exponent;
    if (magnitude < 10) {
        *out++ = '0';  // at least two digits, as C's printf writes them
    }
    return write_integer(out, magnitude);
}

// What a column holds, as tolist() reads it: every integer type, and float32
// (which tolist() widens to a double exactly) or float64.
enum class Cell { i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

struct Column {
    const void *data;
    Cell cell;
};

template <typename V>
V item(const Column &column, std::size_t row) {
    return static_cast<const V *>(column.data)[row];
}

inline char *write_cell(char *out, const Column &column, std::size_t row) {
    switch (column.cell) {
    case Cell::i8:
        return write_integer(out, item<std::int8_t>(column, row));
    case Cell::i16:
        return write_integer(out, item<std::int16_t>(column, row));
    case Cell::i32:
        return write_integer(out, item<std::int32_t>(column, row));
    case Cell::i64:
        return write_integer(out, item<std::int64_t>(column, row));
    case Cell::u8:
        return write_integer(out, item<std::uint8_t>(column, row));
    case Cell::u16:
        return write_integer(out, item<std::uint16_t>(column, row));
    case Cell::u32:
        return write_integer(out, item<std::uint32_t>(column, row));
    case Cell::u64:
        return write_integer(out, item<std::uint64_t>(column, row));
    case Cell::f32:
        return write_repr(out, item<float>(column, row));
    case Cell::f64:
        return write_repr(out, item<double>(column, row));
    }
    return out;
}

// Rows start..stop-1 of the columns, appended to `text`. Each row is written
// into a buffer as wide as its widest possible cells, then appended.
inline void write_rows(const std::vector<Column> &columns, std::size_t start, std::size_t stop,
                       std::string &text) {
    std::vector<char> row(columns.size() * (cell_width + 1) + 1);
    for (std::size_t r = start; r < stop; ++r) {
        char *out = row.data();
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0) {
                *out++ = ',';
            }
            out = write_cell(out, columns[c], r);
        }
        *out++ = '\n';
        text.append(row.data(), static_cast<std::size_t>(out - row.data()));
    }
}

}  // namespace zelk::areas
