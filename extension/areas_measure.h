#pragma once
// The table of labelled areas: each label's pixel count, the sum, least and
// largest of its values, the sums of its pixels' places along each axis and its
// bounding box, gathered over the runs of equal labels along the rows, straight
// into the table's own columns.
//
// Sums are exact integers (the caller checks that they cannot overflow 64 bits);
// a mean or a centroid is its sum divided once in float64, written over the sum
// in place, so that the table needs no memory beyond its columns.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "areas_grid.h"

namespace zelk::areas {

// The pixel type of a table measured on labels alone: no intensity columns.
struct NoImage {};

// Where the columns are, each `count` long; label l's row is l - 1. The sums
// (`sum`, `place`) become float64 in place when the table is finished.
template <int N, typename T>
struct Table {
    std::int64_t *pixels;
    std::uint64_t *sum;  // the intensity columns stay null without an image
    T *low;
    T *high;
    std::array<std::uint64_t *, N> place;
    std::array<std::int64_t *, N> first;  // the bounding box: first index ...
    std::array<std::int64_t *, N> end;    // ... and one past the last
};

// Where a label's row starts: no pixels yet, sums of 0, the extremes and the box
// at the ends of their ranges (where a label without pixels leaves them, as
// the package's NumPy pass does).
template <int N, typename T>
void start_row(const Table<N, T> &t, std::size_t r) {
    if constexpr (!std::is_same_v<T, NoImage>) {
        t.sum[r] = 0;
        t.low[r] = std::numeric_limits<T>::max();
        t.high[r] = std::numeric_limits<T>::lowest();
    }
    for (int k = 0; k < N; ++k) {
        t.place[k][r] = 0;
        t.first[k][r] = std::numeric_limits<std::int64_t>::max();
        t.end[k][r] = 0;
    }
}

// Adds each run of equal labels of `labels` (laid out as `grid`, C order; an
// image is one plane deep) to its label's row. `image` is ignored for NoImage.
template <int N, typename T, typename L>
void add_runs(const T *image, const L *labels, const Grid &grid, std::size_t count, const Table<N, T> &t) {
    static_assert(N == 2 || N == 3, "images and volumes");
    std::size_t i = 0;
    for (std::size_t z = 0; z < grid.depth; ++z) {
        for (std::size_t y = 0; y < grid.height; ++y, i += grid.width) {
            // the row's place along the axes before the last
            std::array<std::uint64_t, N - 1> outer{};
            if constexpr (N == 3) {
                outer = {z, y};
            } else {
                outer = {y};
            }
            const L *row = labels + i;
            std::size_t x = 0;
            while (x < grid.width) {
                const L label = row[x];
                std::size_t stop = x + 1;
                while (stop < grid.width && row[stop] == label) {
                    ++stop;
                }
                if (label != 0) {
                    if (label > count) {
                        throw std::invalid_argument("labels: a label is larger than count (" + std::to_string(count) +
                                                    ")");
                    }
                    const std::size_t r = label - 1;
                    const std::uint64_t length = stop - x;
                    // A row is started where its label is first met: the columns are
                    // written once as they fill, not once more beforehand.
                    if (t.pixels[r] == 0) {
                        start_row(t, r);
                    }
                    t.pixels[r] += static_cast<std::int64_t>(length);
                    if constexpr (!std::is_same_v<T, NoImage>) {
                        const T *values = image + i;
                        std::uint64_t sum = 0;
                        T low = t.low[r], high = t.high[r];
                        for (std::size_t k = x; k < stop; ++k) {
                            sum += values[k];
                            low = values[k] < low ? values[k] : low;
                            high = values[k] > high ? values[k] : high;
                        }
                        t.sum[r] += sum;
                        t.low[r] = low;
                        t.high[r] = high;
                    }
                    for (int k = 0; k < N - 1; ++k) {
                        const auto at = static_cast<std::int64_t>(outer[k]);
                        t.place[k][r] += length * outer[k];
                        t.first[k][r] = at < t.first[k][r] ? at : t.first[k][r];
                        t.end[k][r] = at + 1 > t.end[k][r] ? at + 1 : t.end[k][r];
                    }
                    // x + (x + 1) + ... + (stop - 1)
                    t.place[N - 1][r] += length * x + length * (length - 1) / 2;
                    const auto first = static_cast<std::int64_t>(x), end = static_cast<std::int64_t>(stop);
                    t.first[N - 1][r] = first < t.first[N - 1][r] ? first : t.first[N - 1][r];
                    t.end[N - 1][r] = end > t.end[N - 1][r] ? end : t.end[N - 1][r];
                }
                x = stop;
            }
        }
    }
}

// A sum / pixels as a float64, written over the sum (NaN for a label without
// pixels, as NumPy's 0 / 0 gives).
inline void divide_in_place(std::uint64_t *sum, std::int64_t pixels) {
    static_assert(sizeof(double) == sizeof(std::uint64_t), "a float64 fills a sum's place");
    const double value = pixels == 0 ? std::numeric_limits<double>::quiet_NaN()
                                     : static_cast<double>(*sum) / static_cast<double>(pixels);
    std::memcpy(sum, &value, sizeof value);
}

template <int N, typename T, typename L>
void measure(const T *image, const L *labels, const Grid &grid, std::size_t count, const Table<N, T> &t) {
    std::fill(t.pixels, t.pixels + count, std::int64_t{0});
    add_runs(image, labels, grid, count, t);
    for (std::size_t r = 0; r < count; ++r) {
        if (t.pixels[r] == 0) {
            start_row(t, r);  // a label that no pixel holds
        }
        if constexpr (!std::is_same_v<T, NoImage>) {
            divide_in_place(t.sum + r, t.pixels[r]);
        }
        for (int k = 0; k < N; ++k) {
            divide_in_place(t.place[k] + r, t.pixels[r]);
        }
    }
}

}  // namespace zelk::areas
