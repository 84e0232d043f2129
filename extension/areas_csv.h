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
#include <type_traits>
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

inline int decimal_digits(std::uint64_t value) {
    int digits = 1;
    for (; value >= 10000; value /= 10000) {
        digits += 4;
    }
    return digits + (value >= 10) + (value >= 100) + (value >= 1000);
}

// Decimal digits two at a time, from the right: the digits of a cell are most
// of the table's text.
inline char *write_unsigned(char *out, std::uint64_t value) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324"
        "25262728293031323334353637383940414243444546474849"
        "50515253545556575859606162636465666768697071727374"
        "75767778798081828384858687888990919293949596979899";
    const int digits = decimal_digits(value);
    char *p = out + digits;
    while (value >= 100) {
        p -= 2;
        std::memcpy(p, pairs + 2 * (value % 100), 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(p - 2, pairs + 2 * value, 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
    return out + digits;
}

template <typename I>
char *write_integer(char *out, I value) {
    if constexpr (std::is_signed_v<I>) {
        if (value < 0) {
            *out++ = '-';
            // the magnitude in unsigned arithmetic, where the most negative value has one
            return write_unsigned(out, std::uint64_t{0} - static_cast<std::uint64_t>(value));
        }
    }
    return write_unsigned(out, static_cast<std::uint64_t>(value));
}

// Python's repr() of a float.
inline char *write_repr(char *out, double value) {
    // Below 2**53 an integral double's neighbours are at most 1 away, so no
    // shorter digits read back as it: its repr is the integer's digits and ".0".
    // Most means and centroids of small areas take this way, tried first (a NaN
    // or an infinity fails the first test).
    const double magnitude = std::fabs(value);
    if (magnitude < 9007199254740992.0) {
        const auto whole = static_cast<std::uint64_t>(magnitude);
        if (static_cast<double>(whole) == magnitude) {
            if (std::signbit(value)) {
                *out++ = '-';  // -0.0 too
            }
            out = write_unsigned(out, whole);
            return write_text(out, ".0");
        }
    }
    if (std::isnan(value)) {
        return write_text(out, "nan");  // whatever its sign: Python writes no sign for a NaN
    }
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (std::isinf(value)) {
        return write_text(out, "inf");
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
    const int size = negative ? -exponent : exponent;
    if (size < 10) {
        *out++ = '0';  // at least two digits, as C's printf writes them
    }
    return write_integer(out, size);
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

// Rows start..stop-1 of the columns, appended to `text`: a block of rows at a
// time is written into a buffer as wide as their widest possible cells, which
// stays in cache, then appended at once.
inline void write_rows(const std::vector<Column> &columns, std::size_t start, std::size_t stop, std::string &text) {
    constexpr std::size_t block = 256;
    const std::size_t row_width = columns.size() * (cell_width + 1) + 1;
    std::vector<char> rows(block * row_width);
    for (std::size_t first = start; first < stop; first += block) {
        const std::size_t last = first + block < stop ? first + block : stop;
        char *out = rows.data();
        for (std::size_t r = first; r < last; ++r) {
            for (const Column &column : columns) {
                out = write_cell(out, column, r);
                *out++ = ',';
            }
            out[-1] = '\n';  // over the last cell's comma (there is at least one column)
        }
        text.append(rows.data(), static_cast<std::size_t>(out - rows.data()));
    }
}

}  // namespace zelk::areas
