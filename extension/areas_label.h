#pragma once
// Connected areas of equal value, numbered 1..count in raster order of each
// area's first pixel: 4-connected in an image, 6-connected in a volume.
//
// One pass gives every pixel a provisional number (its left, upper or front
// neighbour's when they hold the same value, else a new one) and records which
// provisional numbers meet; a walk over the provisional numbers then gives each
// its area's final number, and a second pass over the pixels writes them. The
// provisional numbers live in the output itself, so the only memory beyond the
// labels is one 4-byte entry per provisional number.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "areas_grid.h"

namespace zelk::areas {

// The provisional numbers that meet, as a forest in which each root is the
// smallest number of its area. Numbers are handed out in raster order and an
// area's first pixel always takes a new one, so that root is the number of the
// area's first pixel: numbering the roots in increasing order numbers the areas
// in raster order.
class Equivalences {
public:
    // `most` is how many numbers can be asked for (one per pixel at worst): it is
    // reserved once, so that growing never copies the table; only the entries
    // used are ever touched.
    explicit Equivalences(std::size_t most) {
        parent_.reserve(most + 1);
        parent_.push_back(0);  // 0 is no number
    }

    std::uint32_t add() {
        if (parent_.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw std::invalid_argument("more connected areas than uint32 labels can number");
        }
        const auto number = static_cast<std::uint32_t>(parent_.size());
        parent_.push_back(number);
        return number;
    }

    // Joins the areas of `a` and `b`, and gives `a` back: the pixel that joined
    // them keeps its first neighbour's number.
    std::uint32_t join(std::uint32_t a, std::uint32_t b) {
        if (a != b) {
            const std::uint32_t ra = root(a), rb = root(b);
            // The smaller root stays a root: every entry points to a smaller (or
            // its own) number, which final() relies on.
            if (ra < rb) {
                parent_[rb] = ra;
            } else {
                parent_[ra] = rb;
            }
        }
        return a;
    }

    // Turns every entry into its area's final number, 1..count in the order of
    // the roots, and gives count. Entries point only to smaller numbers, which
    // hold their final number already when an entry is reached.
    std::uint32_t number() {
        std::uint32_t count = 0;
        for (std::size_t p = 1; p < parent_.size(); ++p) {
            parent_[p] = parent_[p] == p ? ++count : parent_[parent_[p]];
        }
        return count;
    }

    // The final number of provisional number `p`, once number() has run.
    std::uint32_t final_number(std::uint32_t p) const { return parent_[p]; }

private:
    std::uint32_t root(std::uint32_t p) {
        while (parent_[p] != p) {
            parent_[p] = parent_[parent_[p]];  // halving the path keeps later look-ups short
            p = parent_[p];
        }
        return p;
    }

    std::vector<std::uint32_t> parent_;
};

// Numbers the areas of `values` (laid out as `grid`, C order) into `labels`;
// gives their count.
template <typename T>
std::uint32_t label_areas(const T *values, const Grid &grid, std::uint32_t *labels) {
    Equivalences areas(grid.size());
    const std::size_t row = grid.width, plane = grid.width * grid.height;
    // Joins pixel i to its neighbour j when they hold the same value.
    const auto meet = [&](std::size_t i, std::size_t j, std::uint32_t number) -> std::uint32_t {
        if (values[j] != values[i]) {
            return number;
        }
        return number == 0 ? labels[j] : areas.join(number, labels[j]);
    };
    std::size_t i = 0;
    for (std::size_t z = 0; z < grid.depth; ++z) {
        for (std::size_t y = 0; y < grid.height; ++y) {
            for (std::size_t x = 0; x < grid.width; ++x, ++i) {
                std::uint32_t number = 0;
                if (x > 0) {
                    number = meet(i, i - 1, number);
                }
                if (y > 0) {
                    number = meet(i, i - row, number);
                }
                if (z > 0) {
                    number = meet(i, i - plane, number);
                }
                labels[i] = number != 0 ? number : areas.add();
            }
        }
    }
    const std::uint32_t count = areas.number();
    for (std::size_t k = 0; k < grid.size(); ++k) {
        labels[k] = areas.final_number(labels[k]);
    }
    return count;
}

}  // namespace zelk::areas
