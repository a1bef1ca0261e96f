// What the files of the neighbour index share: its bounds, the cell of a
// point, the layout of a grid over a box, the rows of a shell, and the
// table of occupied cells of a sparse grid.
#pragma once

#include "meshsearch/MeshGrid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace meshsearch {
namespace internal {

using Cell3 = std::array<std::uint32_t, 3>;

const char* const kAxis[3] = {"X", "Y", "Z"};

// 2147483647 cells along an axis keep every offset within a signed 32-bit value.
const double kMaxCellsPerAxis = 2147483647.0;
// Grids of more cells are refused, as they always were; below the bound every
// linear index fits in 64 bits, clear of the sparse table's sentinel.
const std::uint64_t kMaxCells = 96076792050570581ULL;
const std::uint64_t kMaxObjects = 4294967295ULL;
const double kSqrt3 = 1.7320508075688772;
constexpr std::uint64_t kNoCell = ~0ULL;

// Shells below this one come from a table of rows made with the grid, the
// others are made by the walk as it reaches them.
constexpr std::uint32_t kTableShells = 8;
// A walk that has looked at more cells than this many per occupied cell of
// the grid goes on over the occupied cells themselves, in the same order:
// a look costs an array read where each cell has a range, and a probe of the
// table of occupied cells otherwise.
constexpr std::uint64_t kDenseLooksPerOccupied = 8;
constexpr std::uint64_t kSparseLooksPerOccupied = 2;
constexpr std::uint64_t kLooksAtLeast = 256;

// A range per cell costs 8 bytes; beyond this many cells only the occupied
// ones are kept, so that the cells take at most 128 bytes a point, besides a
// fixed half megabyte, whatever the box. A walk reads the ranges of a row
// of cells one after another, but probes a table for each occupied one.
inline std::uint64_t dense_cells_limit(std::uint64_t nObjects) { return 16 * nObjects + 65536; }

inline Cell3 cell_of(const std::vector<std::vector<double>>& lims, const std::array<std::uint32_t, 3>& nCells,
              double cellsize, double x, double y, double z) {
    if (lims.size() != 3) throw Error("the grid holds no box");
    const double c[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        // Written so that a NaN fails too.
        if (!(c[a] >= lims[a][0] && c[a] <= lims[a][1]))
            throw Error(std::string(kAxis[a]) + " coordinate outside the box");
    }
    const double r = 1.0 / cellsize;
    Cell3 cell;
    for (int a = 0; a < 3; ++a) {
        const double t = std::floor((c[a] - lims[a][0]) * r);
        // Clamping keeps the upper face, and any rounding, inside the grid.
        // t is NaN only for a point on the lower face of a grid whose cell
        // edge is so small (below 2^-1024) that r overflows: 0 times r, and
        // that point lies in the first cell.
        if (!(t > 0.0))
            cell[a] = 0;
        else if (t >= static_cast<double>(nCells[a]))
            cell[a] = nCells[a] - 1;
        else
            cell[a] = static_cast<std::uint32_t>(t);
    }
    return cell;
}

inline std::uint64_t linear_index(const std::array<std::uint32_t, 3>& n, const Cell3& c) {
    return (static_cast<std::uint64_t>(c[0]) * n[1] + c[1]) * n[2] + c[2];
}

inline Cell3 cell_coordinates(const std::array<std::uint32_t, 3>& n, std::uint64_t cell) {
    const std::uint64_t rest = cell / n[2];
    return {static_cast<std::uint32_t>(rest / n[1]), static_cast<std::uint32_t>(rest % n[1]),
            static_cast<std::uint32_t>(cell % n[2])};
}

inline void check_index(const std::vector<std::uint8_t>& alive, std::uint32_t i) {
    if (i >= alive.size()) throw IndexError("object index out of range");
    if (alive[i] == 0) throw IndexError("object index has been removed");
}

inline void check_radii(double Rmax, double Rmin) {
    if (std::isnan(Rmax) || std::isnan(Rmin)) throw Error("a radius is NaN");
    if (Rmax < 0.0) throw Error("Rmax < 0");
    if (Rmin < 0.0) throw Error("Rmin < 0");
    if (Rmax < Rmin) throw Error("Rmax < Rmin");
}

inline std::uint64_t isqrt(std::uint64_t q) {
    std::uint64_t s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(q)));
    while (s * s > q) --s;
    while ((s + 1) * (s + 1) <= q) ++s;
    return s;
}

// The smallest a with a * a >= q.
inline std::uint64_t ceil_isqrt(std::uint64_t q) {
    const std::uint64_t s = isqrt(q);
    return s * s < q ? s + 1 : s;
}

// Number of whole cells strictly between two cells that are d apart.
inline std::uint64_t cells_between(std::int64_t d) {
    const std::int64_t m = d < 0 ? -d : d;
    return static_cast<std::uint64_t>((m > 1 ? m : 1) - 1);
}

// The shell of an offset: the exact integer square root of the squared count
// of whole cells between the two cells, so that every point of a shell-s
// cell is at least s cell edges away from every point of the query's cell.
// At most 3 (2^31)^2, which 64 bits hold.
inline std::uint64_t shell_of(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
    const std::uint64_t gx = cells_between(dx), gy = cells_between(dy), gz = cells_between(dz);
    return isqrt(gx * gx + gy * gy + gz * gz);
}

// The grid's box and cells, as construction lays them out.
struct Layout {
    std::array<std::uint32_t, 3> n;
    std::vector<std::vector<double>> box;
    std::uint64_t cells;
};

// Why a box cannot be laid out in cells: none, too many along axis 0, 1 or 2,
// a widened box beyond the doubles, or too many cells in all.
enum class LayoutFailure { None, AxisX, AxisY, AxisZ, TooLarge, TooMany };

// Steps 6 to 8 of construction: the cells per axis of the box lo .. hi, the
// box widened to whole cells, and their number.
LayoutFailure lay_out_box(const double lo[3], const double hi[3], double cellsize, Layout& layout);
void check_layout(LayoutFailure failure);
// Every check of construction, in its order, and the layout that follows.
Layout lay_out(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
               double cellsize, const std::vector<std::vector<double>>& limits);

// The cells (dx, dy, dz) of a shell, a row (dx, dy) at a time: those with
// cells_between(dz) in [a, b], that is dz in [-(b + 1), b + 1] when a = 0,
// else in [-(b + 1), -(a + 1)] and [a + 1, b + 1].
struct ShellRow {
    std::int32_t dx, dy;
    std::uint32_t a, b;
};

// Calls take(row) for the rows of shell s with dx in [xlo, xhi] and dy in
// [ylo, yhi], lexicographically, until take returns false; returns whether
// it never did.
template <class Take>
bool rows_of_shell(std::uint64_t s, std::int64_t xlo, std::int64_t xhi, std::int64_t ylo, std::int64_t yhi,
                   Take&& take) {
    const std::uint64_t low = s * s;
    const std::uint64_t top = (s + 1) * (s + 1) - 1;  // the largest squared count of the shell
    for (std::int64_t dx = xlo; dx <= xhi; ++dx) {
        const std::uint64_t gx = cells_between(dx);
        const std::uint64_t qx = gx * gx;
        if (qx > top) continue;
        // a and b change little from one dy to the next: they are mended
        // from the last row's instead of taken as square roots afresh.
        std::uint64_t a = 0, b = 0;
        bool first = true;
        for (std::int64_t dy = ylo; dy <= yhi; ++dy) {
            const std::uint64_t gy = cells_between(dy);
            if (gy * gy > top - qx) continue;
            const std::uint64_t q = qx + gy * gy;
            const std::uint64_t atLeast = q >= low ? 0 : low - q;  // a * a >= atLeast, a smallest
            const std::uint64_t atMost = top - q;                  // b * b <= atMost, b largest
            if (first) {
                a = ceil_isqrt(atLeast);
                b = isqrt(atMost);
                first = false;
            } else {
                while (a > 0 && (a - 1) * (a - 1) >= atLeast) --a;
                while (a * a < atLeast) ++a;
                while (b * b > atMost) --b;
                while ((b + 1) * (b + 1) <= atMost) ++b;
            }
            if (a > b) continue;
            if (!take(ShellRow{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                               static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)}))
                return false;
        }
    }
    return true;
}

// The runs of dz of a row, ascending, into runs; returns their number.
inline int runs_of_row(const ShellRow& row, std::int64_t runs[2][2]) {
    const std::int64_t a = row.a, b = row.b;
    runs[0][0] = -(b + 1);
    if (a == 0) {
        runs[0][1] = b + 1;
        return 1;
    }
    runs[0][1] = -(a + 1);
    runs[1][0] = a + 1;
    runs[1][1] = b + 1;
    return 2;
}

inline std::uint64_t sparse_slot(std::uint64_t cell, std::uint64_t mask) {
    const std::uint64_t h = cell * 0x9e3779b97f4a7c15ULL;
    return (h ^ (h >> 29)) & mask;
}

// The range of a cell in a sparse grid's table, or null; file-local, so
// that the walks call it directly.
template <class SparseCell>
auto find_sparse(const std::vector<SparseCell>& table, std::uint64_t cell) -> decltype(&table[0].range) {
    if (table.empty()) return nullptr;
    const std::uint64_t mask = table.size() - 1;
    for (std::uint64_t slot = sparse_slot(cell, mask);; slot = (slot + 1) & mask) {
        const SparseCell& entry = table[slot];
        if (entry.key == cell) return &entry.range;
        if (entry.key == kNoCell) return nullptr;
    }
}

}  // namespace internal

// The rows of the first shells of an unbounded grid; a walk leaves out the
// rows and cells beyond its own grid.
struct MeshGrid::ShellTable {
    std::vector<internal::ShellRow> rows;
    std::uint32_t first[internal::kTableShells + 1];
};

}  // namespace meshsearch
