// The uniform-grid neighbour index: the grid over the points, kept per cell
// only where it pays, removal and appending, and the shell walk shared by
// the searches.
#include "meshsearch/MeshGrid.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace meshsearch {

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;

IndexError::IndexError(const std::string& message) : Error(message) {}
IndexError::~IndexError() = default;

namespace {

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
std::uint64_t dense_cells_limit(std::uint64_t nObjects) { return 16 * nObjects + 65536; }

Cell3 cell_of(const std::vector<std::vector<double>>& lims, const std::array<std::uint32_t, 3>& nCells,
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

std::uint64_t linear_index(const std::array<std::uint32_t, 3>& n, const Cell3& c) {
    return (static_cast<std::uint64_t>(c[0]) * n[1] + c[1]) * n[2] + c[2];
}

Cell3 cell_coordinates(const std::array<std::uint32_t, 3>& n, std::uint64_t cell) {
    const std::uint64_t rest = cell / n[2];
    return {static_cast<std::uint32_t>(rest / n[1]), static_cast<std::uint32_t>(rest % n[1]),
            static_cast<std::uint32_t>(cell % n[2])};
}

void check_index(const std::vector<std::uint8_t>& alive, std::uint32_t i) {
    if (i >= alive.size()) throw IndexError("object index out of range");
    if (alive[i] == 0) throw IndexError("object index has been removed");
}

void check_radii(double Rmax, double Rmin) {
    if (std::isnan(Rmax) || std::isnan(Rmin)) throw Error("a radius is NaN");
    if (Rmax < 0.0) throw Error("Rmax < 0");
    if (Rmin < 0.0) throw Error("Rmin < 0");
    if (Rmax < Rmin) throw Error("Rmax < Rmin");
}

std::uint64_t isqrt(std::uint64_t q) {
    std::uint64_t s = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(q)));
    while (s * s > q) --s;
    while ((s + 1) * (s + 1) <= q) ++s;
    return s;
}

// The smallest a with a * a >= q.
std::uint64_t ceil_isqrt(std::uint64_t q) {
    const std::uint64_t s = isqrt(q);
    return s * s < q ? s + 1 : s;
}

// Number of whole cells strictly between two cells that are d apart.
std::uint64_t cells_between(std::int64_t d) {
    const std::int64_t m = d < 0 ? -d : d;
    return static_cast<std::uint64_t>((m > 1 ? m : 1) - 1);
}

// The shell of an offset: the exact integer square root of the squared count
// of whole cells between the two cells, so that every point of a shell-s
// cell is at least s cell edges away from every point of the query's cell.
// At most 3 (2^31)^2, which 64 bits hold.
std::uint64_t shell_of(std::int64_t dx, std::int64_t dy, std::int64_t dz) {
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
LayoutFailure lay_out_box(const double lo[3], const double hi[3], double cellsize, Layout& layout) {
    double span[3];
    const std::array<double, 3> counts =
        MeshGrid::cellsPerAxis({{lo[0], hi[0]}, {lo[1], hi[1]}, {lo[2], hi[2]}}, cellsize);
    for (int a = 0; a < 3; ++a) {
        span[a] = hi[a] - lo[a];
        // Written so that a NaN count fails too.
        if (!(counts[a] <= kMaxCellsPerAxis)) return static_cast<LayoutFailure>(1 + a);
        layout.n[a] = static_cast<std::uint32_t>(counts[a]);
    }

    layout.box.assign(3, std::vector<double>(2));
    for (int a = 0; a < 3; ++a) {
        double pad = ((static_cast<double>(layout.n[a]) * cellsize) - span[a]) * 0.5;
        // The division may round the cell count down to an n with n cells
        // slightly shorter than the span; a negative pad would then pull the
        // faces inside the limits and refuse points lying on them. Keeping the
        // limits makes that box a few ulps longer than n cells, which the
        // clamping of the cell assignment absorbs.
        if (pad < 0.0) pad = 0.0;
        layout.box[a][0] = lo[a] - pad;
        layout.box[a][1] = pad + hi[a];
        if (!std::isfinite(layout.box[a][0]) || !std::isfinite(layout.box[a][1])) return LayoutFailure::TooLarge;
    }

    const std::uint64_t nxy = static_cast<std::uint64_t>(layout.n[0]) * layout.n[1];  // below 2^62, no overflow
    if (layout.n[2] != 0 && nxy > std::numeric_limits<std::uint64_t>::max() / layout.n[2])
        return LayoutFailure::TooMany;
    layout.cells = nxy * layout.n[2];
    return layout.cells > kMaxCells ? LayoutFailure::TooMany : LayoutFailure::None;
}

void check_layout(LayoutFailure failure) {
    switch (failure) {
        case LayoutFailure::None:
            return;
        case LayoutFailure::AxisX:
        case LayoutFailure::AxisY:
        case LayoutFailure::AxisZ:
            throw Error(std::string("the grid would need more than 2147483647 cells along ") +
                        kAxis[static_cast<int>(failure) - 1]);
        case LayoutFailure::TooLarge:
            throw Error("the box is too large to represent");
        case LayoutFailure::TooMany:
            throw Error("the grid would need more cells than 64-bit sizes can count or address");
    }
}

// Every check of construction, in its order, and the layout that follows.
Layout lay_out(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
               double cellsize, const std::vector<std::vector<double>>& limits) {
    if (xs.size() != ys.size() || xs.size() != zs.size()) throw Error("the coordinate vectors differ in length");
    if (!(std::isfinite(cellsize) && cellsize > 0.0)) throw Error("cellsize must be positive and finite");
    if (static_cast<std::uint64_t>(xs.size()) > kMaxObjects)
        throw Error("too many objects: at most 4294967295 are supported");
    const std::size_t N = xs.size();
    const std::vector<double>* coords[3] = {&xs, &ys, &zs};

    double mins[3] = {0.0, 0.0, 0.0};
    double maxs[3] = {0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a) {
        const std::vector<double>& v = *coords[a];
        for (std::size_t i = 0; i < N; ++i) {
            if (!std::isfinite(v[i]))
                throw Error(std::string(kAxis[a]) + " coordinate " + std::to_string(i) + " is not finite");
        }
        if (N > 0) {
            const auto mm = std::minmax_element(v.begin(), v.end());
            mins[a] = *mm.first;
            maxs[a] = *mm.second;
        }
    }

    double lo[3];
    double hi[3];
    if (!limits.empty()) {
        if (limits.size() != 3 || limits[0].size() != 2 || limits[1].size() != 2 || limits[2].size() != 2)
            throw Error("the limits matrix must be 3x2");
        for (int a = 0; a < 3; ++a) {
            if (!std::isfinite(limits[a][0]) || !std::isfinite(limits[a][1])) throw Error("the limits must be finite");
            if (limits[a][0] > limits[a][1]) throw Error(std::string(kAxis[a]) + " limits are inverted (lo > hi)");
        }
        if (N > 0) {
            for (int a = 0; a < 3; ++a) {
                if (mins[a] < limits[a][0] || maxs[a] > limits[a][1])
                    throw Error(std::string(kAxis[a]) + " coordinate outside the limits");
            }
        }
        for (int a = 0; a < 3; ++a) {
            lo[a] = limits[a][0];
            hi[a] = limits[a][1];
        }
    } else {
        if (N == 0) throw Error("an empty set of coordinates requires explicit limits");
        for (int a = 0; a < 3; ++a) {
            const double pad = (maxs[a] - mins[a]) * 1e-6;
            lo[a] = mins[a] - pad;
            hi[a] = pad + maxs[a];
        }
    }

    Layout layout;
    check_layout(lay_out_box(lo, hi, cellsize, layout));
    return layout;
}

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

}  // namespace

// The rows of the first shells of an unbounded grid; a walk leaves out the
// rows and cells beyond its own grid.
struct MeshGrid::ShellTable {
    std::vector<ShellRow> rows;
    std::uint32_t first[kTableShells + 1];
};

namespace {

enum class Outcome { Done, Ties, GuessTooSmall };

// One candidate of the nearest-N search. The heap compares d2 only.
struct Entry {
    double d2;
    std::uint32_t p;
};

inline bool by_distance(const Entry& a, const Entry& b) { return a.d2 < b.d2; }

// Working storage of a search, for buffers too large for the stack. Each
// search owns its own, so that running out of memory throws std::bad_alloc
// to the caller, where thread-local buffers would be allocated by the C
// library when a thread first touches them and abort the process when that
// fails. Left uninitialised, since every entry is written before it is read.
template <class T>
class ScratchBuffer {
public:
    T* get(std::size_t n) {
        if (size_ < n) {
            data_.reset(new T[n]);
            size_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
};

// A cell that a walk over the occupied cells has yet to visit.
struct Pending {
    std::uint32_t shell;
    std::int32_t dx, dy, dz;
    std::uint64_t cell;
};

// Walk order: shells ascending, then the offset lexicographically.
inline bool visited_after(const Pending& a, const Pending& b) {
    if (a.shell != b.shell) return a.shell > b.shell;
    if (a.dx != b.dx) return a.dx > b.dx;
    if (a.dy != b.dy) return a.dy > b.dy;
    return a.dz > b.dz;
}

struct Scratch {
    ScratchBuffer<Pending> pending;
    ScratchBuffer<Entry> candidates;
    ScratchBuffer<Entry> heap;
    ScratchBuffer<Entry> sorted;
    ScratchBuffer<std::uint32_t> start;
    ScratchBuffer<std::uint32_t> bucket;
};

// Sorts n entries whose squared distances lie in [0, top] by distance, in no
// particular order among equal distances (the callers reject those). A
// counting sort into about one bucket per entry, by a scaling that is
// monotone in the distance, leaves only neighbours within a bucket out of
// order, which an insertion pass then mends with few mispredicted branches.
void sort_by_distance(Entry* entries, std::size_t n, double top, Scratch& work) {
    constexpr std::size_t kMaxLocal = 1024;
    const double scale = static_cast<double>(n) / top;
    const double inf = std::numeric_limits<double>::infinity();
    if (n < 2 || !(top > 0.0 && top < inf && scale < inf)) {
        std::sort(entries, entries + n, by_distance);
        return;
    }
    std::uint32_t localStart[kMaxLocal + 1];
    std::uint32_t localBucket[kMaxLocal];
    Entry localSorted[kMaxLocal];
    std::uint32_t* start = n > kMaxLocal ? work.start.get(n + 1) : localStart;
    std::uint32_t* bucket = n > kMaxLocal ? work.bucket.get(n) : localBucket;
    Entry* sorted = n > kMaxLocal ? work.sorted.get(n) : localSorted;
    std::fill(start, start + n + 1, 0u);
    for (std::size_t k = 0; k < n; ++k) {
        const double b = entries[k].d2 * scale;
        bucket[k] = b < static_cast<double>(n - 1) ? static_cast<std::uint32_t>(b) : static_cast<std::uint32_t>(n - 1);
        ++start[bucket[k] + 1];
    }
    for (std::size_t b = 0; b < n; ++b) start[b + 1] += start[b];
    for (std::size_t k = 0; k < n; ++k) sorted[start[bucket[k]]++] = entries[k];
    std::size_t moves = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Entry e = sorted[k];
        std::size_t j = k;
        for (; j > 0 && e.d2 < entries[j - 1].d2; --j) entries[j] = entries[j - 1];
        entries[j] = e;
        // Distances crowded into a few buckets (points on a sphere around the
        // query) would make the insertion pass quadratic.
        moves += k - j;
        if (moves > 8 * n) {
            std::copy(sorted + k + 1, sorted + n, entries + k + 1);
            std::sort(entries, entries + n, by_distance);
            return;
        }
    }
}


// Sift e up from slot h. Parents move down only while strictly nearer, so
// the tie order among equal distances is that of the usual array heap.
inline void sift_up(Entry* heap, std::size_t h, Entry e) {
    while (h > 0) {
        const std::size_t parent = (h - 1) / 2;
        if (!(heap[parent].d2 < e.d2)) break;
        heap[h] = heap[parent];
        h = parent;
    }
    heap[h] = e;
}

inline void heap_push(Entry* heap, std::size_t& size, Entry e) {
    sift_up(heap, size, e);
    ++size;
}

// Removes the top: the hole walks down to a leaf along the larger children
// (the right one unless the left is strictly larger), then the former last
// entry is sifted up from there.
inline void heap_pop(Entry* heap, std::size_t& size) {
    if (size < 2) {
        size = 0;
        return;
    }
    const std::size_t len = size - 1;
    const Entry v = heap[len];
    std::size_t h = 0;
    while (h < (len - 1) / 2) {
        std::size_t child = 2 * h + 2;
        if (heap[child].d2 < heap[child - 1].d2) --child;
        heap[h] = heap[child];
        h = child;
    }
    if ((len & 1) == 0 && h == (len - 2) / 2) {
        heap[h] = heap[2 * h + 1];
        h = 2 * h + 1;
    }
    sift_up(heap, h, v);
    size = len;
}

// Points of a cell are processed in blocks, so that the squared distances of a
// block are computed in one loop the compiler can vectorise.
constexpr std::size_t kBlock = 128;
// Enough for the 113 neighbours of the engine without touching the free store.
constexpr std::size_t kStackHeap = 256;
constexpr std::size_t kStackBuffer = 2 * kStackHeap + 16;
// Offsets along an axis whose squared gaps are tabulated per query.
constexpr int kGapReach = 3;

std::uint64_t sparse_slot(std::uint64_t cell, std::uint64_t mask) {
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

}  // namespace

// The walk over shells, cells and points shared by all searches.
struct MeshGrid::Search {
    // An occupied cell met by the walk: its offset from the query's cell,
    // the range of its live points and the points appended to it, if any.
    struct Cell {
        std::int32_t dx, dy, dz;
        std::uint32_t start, live;
        const std::vector<std::uint32_t>* extra;
        // No larger than the computed squared distance of any point of the
        // cell, or 0 where that cannot be promised (overflow).
        double bound;
        std::size_t size() const { return live + (extra ? extra->size() : 0); }
    };

    const MeshGrid& g;
    const double X, Y, Z;
    const Cell3 q;
    const double* const px;
    const double* const py;
    const double* const pz;
    const bool hasExtra;
    // Squared lower bounds of the distance, per axis, from the query position
    // to the cells at offsets -kGapReach .. kGapReach.
    double gap2[3][2 * kGapReach + 1];
    double lo[3];
    double margin[3];
    mutable Scratch work;

    Search(const MeshGrid& grid, double qx, double qy, double qz, const Cell3& cell)
        : g(grid), X(qx), Y(qy), Z(qz), q(cell), px(grid.x.data()), py(grid.y.data()), pz(grid.z.data()),
          hasExtra(!grid.appended.empty()) {
        const double c[3] = {qx, qy, qz};
        // Why the margin makes the gaps true lower bounds. Per axis let
        // u = 2^-53 and M = |lo| + |hi| + cellsize. r = 1 / cellsize is within
        // 4u of the exact reciprocal (u unless r is subnormal). A point that
        // cell_of puts in cell k >= 1 has fl(fl(x - lo) * r) >= k, hence
        // x >= lo + k * cellsize - 7uM, since k * cellsize < (n - 1) * cellsize
        // < M (1 + 2u); a point in cell k <= n - 2 has, alike,
        // x < lo + (k + 1) * cellsize + 7uM. The face and the gap below take
        // three roundings of values under 2M (4uM more), the margin's
        // subtraction one (2uM): 13uM in all, far under the margin of 128uM,
        // so a positive gap never exceeds |x - X|. Where values are subnormal
        // each rounding errs by at most 2^-1075 and the margin is at least
        // 2^-1070. Rounding is monotone, so squaring the gaps and adding them
        // in the order of the squared distance cannot exceed the squared
        // distance computed for any point of the cell. When r overflows
        // (cellsize < 2^-1024) cells are not proportional to positions any
        // more: the infinite margin then makes every bound 0.
        const bool reciprocal = std::isfinite(1.0 / grid.cellsize);
        for (int a = 0; a < 3; ++a) {
            lo[a] = g.lims[a][0];
            margin[a] = reciprocal
                            ? 64.0 * DBL_EPSILON * (std::fabs(g.lims[a][0]) + std::fabs(g.lims[a][1]) + g.cellsize)
                            : std::numeric_limits<double>::infinity();
            for (int d = -kGapReach; d <= kGapReach; ++d) {
                const double gap = axis_gap(a, d, c[a]);
                gap2[a][d + kGapReach] = gap * gap;
            }
        }
    }

    double axis_gap(int a, std::int64_t d, double c) const {
        double gap = 0.0;
        if (d > 0)
            gap = (lo[a] + static_cast<double>(static_cast<std::int64_t>(q[a]) + d) * g.cellsize) - c;
        else if (d < 0)
            gap = c - (lo[a] + static_cast<double>(static_cast<std::int64_t>(q[a]) + d + 1) * g.cellsize);
        gap -= margin[a];
        return gap > 0.0 ? gap : 0.0;
    }

    // The squared lower bound of the distance along axis a to the cells at
    // offset d.
    double axis_bound(int a, std::int64_t d, double c) const {
        if (d >= -kGapReach && d <= kGapReach) return gap2[a][d + kGapReach];
        const double gap = axis_gap(a, d, c);
        return gap * gap;
    }

    // The bound of a cell from the bounds of its axes, added in the order of
    // the squared distance.
    static double bound_of(double bxy, double bz) {
        const double sum = (bxy + bz) * (1.0 - 1e-12);
        return sum <= DBL_MAX ? sum : 0.0;
    }

    double cell_bound(std::int64_t dx, std::int64_t dy, std::int64_t dz) const {
        return bound_of(axis_bound(0, dx, X) + axis_bound(1, dy, Y), axis_bound(2, dz, Z));
    }

    const CellRange* range_at(std::uint64_t cell) const {
        return g.denseCells.empty() ? find_sparse(g.sparseCells, cell) : &g.denseCells[cell];
    }

    const std::vector<std::uint32_t>* extra_at(std::uint64_t cell) const {
        if (!hasExtra) return nullptr;
        const auto it = g.appended.find(cell);
        return it == g.appended.end() ? nullptr : &it->second;
    }

    // The cell at an offset from the query's cell into out; false where it
    // lies outside the grid or holds no live point.
    bool cell_at(std::int64_t dx, std::int64_t dy, std::int64_t dz, Cell& out) const {
        const std::int64_t c[3] = {static_cast<std::int64_t>(q[0]) + dx, static_cast<std::int64_t>(q[1]) + dy,
                                   static_cast<std::int64_t>(q[2]) + dz};
        for (int a = 0; a < 3; ++a)
            if (c[a] < 0 || c[a] >= static_cast<std::int64_t>(g.nCells[a])) return false;
        const std::uint64_t L = linear_index(g.nCells, {static_cast<std::uint32_t>(c[0]),
                                                        static_cast<std::uint32_t>(c[1]),
                                                        static_cast<std::uint32_t>(c[2])});
        const CellRange* range = range_at(L);
        out = Cell{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dz),
                   range ? range->start : 0u, range ? range->live : 0u, extra_at(L), 0.0};
        return out.size() > 0;
    }

    // The walk: for shells first .. end - 1 in increasing order, at_shell(s)
    // at the start of the shell, then visit(cell) for its occupied cells in
    // lexicographic order of (dx, dy, dz). Either returning false ends the
    // walk. Cells beyond the grid are left out, and so may be the at_shell
    // calls of shells without an occupied cell: every caller's test at a
    // shell start only grows stricter with s and sees no change without a
    // visit, so it stops a walk at the next occupied shell if at an empty one.
    template <class AtShell, class Visit>
    void walk(std::uint64_t first, std::uint64_t end, AtShell&& at_shell, Visit&& visit) const {
        const std::int64_t q0 = q[0], q1 = q[1], q2 = q[2];
        const std::int64_t n0 = g.nCells[0], n1 = g.nCells[1], n2 = g.nCells[2];
        // Beyond this the cells looked at would outnumber the occupied ones
        // many times: the walk goes on over those instead.
        const bool dense = !g.denseCells.empty();
        const std::uint64_t budget =
            (dense ? kDenseLooksPerOccupied : kSparseLooksPerOccupied) * (g.occupied.size() + g.appended.size()) +
            kLooksAtLeast;
        std::uint64_t looked = 0;
        for (std::uint64_t s = first; s < end; ++s) {
            if (!at_shell(s)) return;
            const std::int64_t reach = static_cast<std::int64_t>(s) + 1;
            const std::int64_t xlo = std::max(-reach, -q0), xhi = std::min(reach, n0 - 1 - q0);
            const std::int64_t ylo = std::max(-reach, -q1), yhi = std::min(reach, n1 - 1 - q1);
            const std::int64_t zlo = -q2, zhi = n2 - 1 - q2;
            bool stopped = false;
            bool handOver = false;
            ShellRow last{};
            const auto row = [&](const ShellRow& r) {
                if (r.dx < xlo || r.dx > xhi || r.dy < ylo || r.dy > yhi) return true;
                ++looked;
                const std::uint64_t base =
                    (static_cast<std::uint64_t>(q0 + r.dx) * static_cast<std::uint64_t>(n1) +
                     static_cast<std::uint64_t>(q1 + r.dy)) *
                        static_cast<std::uint64_t>(n2) +
                    static_cast<std::uint64_t>(q2);
                const double bxy = axis_bound(0, r.dx, X) + axis_bound(1, r.dy, Y);
                std::int64_t runs[2][2];
                const int nRuns = runs_of_row(r, runs);
                for (int k = 0; k < nRuns; ++k) {
                    const std::int64_t from = std::max(runs[k][0], zlo), to = std::min(runs[k][1], zhi);
                    if (from > to) continue;
                    looked += static_cast<std::uint64_t>(to - from + 1);
                    for (std::int64_t dz = from; dz <= to; ++dz) {
                        const std::uint64_t L = base + static_cast<std::uint64_t>(dz);
                        const CellRange* range = dense ? &g.denseCells[L] : find_sparse(g.sparseCells, L);
                        const std::uint32_t live = range ? range->live : 0u;
                        const std::vector<std::uint32_t>* extra = extra_at(L);
                        if (live == 0 && !extra) continue;
                        if (!visit(Cell{r.dx, r.dy, static_cast<std::int32_t>(dz), range ? range->start : 0u, live,
                                        extra, bound_of(bxy, axis_bound(2, dz, Z))})) {
                            stopped = true;
                            return false;
                        }
                    }
                }
                if (s >= 2 && looked > budget) {
                    handOver = true;
                    last = r;
                    return false;
                }
                return true;
            };
            if (s < kTableShells) {
                const ShellTable& table = *g.shells;
                for (std::uint32_t k = table.first[s]; k < table.first[s + 1]; ++k)
                    if (!row(table.rows[k])) break;
            } else {
                rows_of_shell(s, xlo, xhi, ylo, yhi, row);
            }
            if (stopped) return;
            if (handOver) {
                walk_occupied(s, last.dx, last.dy, end, at_shell, visit);
                return;
            }
        }
    }

    // The rest of a walk, from the row after (dx0, dy0) of shell s0 on, over
    // the occupied cells: each is given its place in the walk, and they are
    // taken in that order from a heap, so that a walk that stops early pays
    // little more than one pass over them.
    template <class AtShell, class Visit>
    void walk_occupied(std::uint64_t s0, std::int64_t dx0, std::int64_t dy0, std::uint64_t end, AtShell&& at_shell,
                       Visit&& visit) const {
        Pending* pending = work.pending.get(g.occupied.size() + g.appended.size());
        std::size_t n = 0;
        const auto consider = [&](const Cell3& c, std::uint64_t L) {
            const CellRange* range = range_at(L);
            if ((!range || range->live == 0) && !extra_at(L)) return;
            const std::int64_t dx = static_cast<std::int64_t>(c[0]) - q[0];
            const std::int64_t dy = static_cast<std::int64_t>(c[1]) - q[1];
            const std::int64_t dz = static_cast<std::int64_t>(c[2]) - q[2];
            const std::uint64_t s = shell_of(dx, dy, dz);
            if (s >= end || s < s0) return;
            if (s == s0 && (dx < dx0 || (dx == dx0 && dy <= dy0))) return;
            pending[n++] = Pending{static_cast<std::uint32_t>(s), static_cast<std::int32_t>(dx),
                                   static_cast<std::int32_t>(dy), static_cast<std::int32_t>(dz), L};
        };
        for (const Cell3& c : g.occupied) consider(c, linear_index(g.nCells, c));
        for (const auto& cell : g.appended)
            if (!g.was_occupied(cell.first)) consider(cell_coordinates(g.nCells, cell.first), cell.first);
        std::make_heap(pending, pending + n, visited_after);
        std::uint64_t current = s0;
        while (n > 0) {
            std::pop_heap(pending, pending + n, visited_after);
            const Pending next = pending[--n];
            if (next.shell != current) {
                current = next.shell;
                if (!at_shell(current)) return;
            }
            const CellRange* range = range_at(next.cell);
            if (!visit(Cell{next.dx, next.dy, next.dz, range ? range->start : 0u, range ? range->live : 0u,
                            extra_at(next.cell), cell_bound(next.dx, next.dy, next.dz)}))
                return;
        }
    }

    // Squared distances of n points, in the evaluation order every search uses.
    // The query in locals, which the stores into out cannot alias.
    void distances_range(std::uint32_t first, std::size_t n, double* out) const {
        const double* xs = px + first;
        const double* ys = py + first;
        const double* zs = pz + first;
        const double qx = X, qy = Y, qz = Z;
        for (std::size_t k = 0; k < n; ++k) {
            const double dx = xs[k] - qx;
            const double dy = ys[k] - qy;
            const double dz = zs[k] - qz;
            out[k] = ((dx * dx) + (dy * dy)) + (dz * dz);
        }
    }

    void distances_list(const std::uint32_t* idx, std::size_t n, double* out) const {
        const double qx = X, qy = Y, qz = Z;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t p = idx[k];
            const double dx = px[p] - qx;
            const double dy = py[p] - qy;
            const double dz = pz[p] - qz;
            out[k] = ((dx * dx) + (dy * dy)) + (dz * dz);
        }
    }

    // The point index of entry k of a block: a run of points, or a list.
    struct Run {
        std::uint32_t first;
        std::uint32_t operator()(std::size_t k) const { return first + static_cast<std::uint32_t>(k); }
    };
    struct List {
        const std::uint32_t* idx;
        std::uint32_t operator()(std::size_t k) const { return idx[k]; }
    };

    // Calls visit(d2, point, m) for blocks of the cell's points in list order,
    // point(k) giving the point index of entry k: the live points of the cell,
    // a run read without an indirection, then any appended ones. Each kind
    // has its own instance of visit.
    template <class Visit>
    void for_blocks(const Cell& cell, Visit&& visit) const {
        double d2[kBlock];
        for (std::uint32_t done = 0; done < cell.live; done += static_cast<std::uint32_t>(kBlock)) {
            const std::size_t m = std::min<std::size_t>(kBlock, cell.live - done);
            const std::uint32_t first = cell.start + done;
            distances_range(first, m, d2);
            visit(d2, Run{first}, m);
        }
        if (!cell.extra) return;
        const std::uint32_t* idx = cell.extra->data();
        const std::size_t n = cell.extra->size();
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = std::min(kBlock, n - start);
            distances_list(idx + start, m, d2);
            visit(d2, List{idx + start}, m);
        }
    }

    // Calls visit(p, d2) for every point of the cell, in list order.
    template <class Visit>
    void for_points(const Cell& cell, Visit&& visit) const {
        for_blocks(cell, [&](const double* d2, auto point, std::size_t m) {
            for (std::size_t k = 0; k < m; ++k) visit(point(k), d2[k]);
        });
    }

    // Nearest-N walk into heap; returns the number of candidates held.
    template <bool Exclude>
    std::size_t nearest(std::uint32_t N, std::uint32_t skip, Entry* heap) const {
        std::size_t size = 0;
        const double edge = g.cellsize;
        walk(
            0, g.nShells,
            [&](std::uint64_t s) {
                if (size < N) return true;
                double bound = s <= 1 ? 0.0 : (static_cast<double>(s) - 1.0) * edge;
                bound = bound * bound;
                return !(bound > heap[0].d2);
            },
            [&](const Cell& cell) {
                // A cell that cannot beat the N-th best cannot change the heap.
                if (size == N && cell.bound >= heap[0].d2) return true;
                double top = size == N ? heap[0].d2 : 0.0;
                for_points(cell, [&](std::uint32_t p, double d2) {
                    if (size == N) {
                        if (!(d2 < top)) return;
                        if (Exclude && p == skip) return;
                        heap_pop(heap, size);
                        heap_push(heap, size, Entry{d2, p});
                        top = heap[0].d2;
                    } else {
                        if (Exclude && p == skip) return;
                        heap_push(heap, size, Entry{d2, p});
                        if (size == N) top = heap[0].d2;
                    }
                });
                return true;
            });
        return size;
    }

    // The N nearest by buffered selection instead of the heap. When no two of
    // the N share a squared distance and no other visited point ties the N-th,
    // the heap walk would end holding exactly these N and pop them in
    // ascending order, whatever the order of its visits; otherwise false is
    // returned and the heap walk decides the ties. The shells visited are those
    // of the heap walk, since its stop test needs only the exact N-th best of
    // the earlier shells, so within a shell the cells can go nearest first.
    //
    // The buffer holds every visited point whose squared distance is at most
    // tau: a guess at first, then the N-th best of the buffer at its last cut.
    // Once N points are held, tau bounds the N-th best of all points visited
    // so far; a guess that leaves fewer than N held is reported too small.
    template <bool Exclude>
    Outcome nearest_selected(std::uint32_t N, std::uint32_t skip, double guess, std::vector<std::uint32_t>& out) const {
        Entry local[kStackBuffer];
        // Cutting at twice N keeps tau close to the N-th best at a linear cost per cut.
        const std::size_t capacity = 2 * static_cast<std::size_t>(N) + 16;
        Entry* buf = capacity > kStackBuffer ? work.candidates.get(capacity) : local;
        std::size_t n = 0;
        double tau = guess;
        bool ties = false;

        // Cuts the buffer down to the points at most as far as its N-th nearest.
        const auto cut = [&]() {
            std::nth_element(buf, buf + (N - 1), buf + n, by_distance);
            const double m = buf[N - 1].d2;
            std::size_t kept = N;
            for (std::size_t k = N; k < n; ++k)
                if (buf[k].d2 <= m) buf[kept++] = buf[k];
            n = kept;
            tau = m;
        };
        // Appends without a branch on the distance: the entry is always
        // written and kept only when it qualifies.
        // The count and the bound are copied into locals, which the stores
        // into the buffer cannot alias.
        const auto offer_block = [&](const double* d2, auto point, std::size_t m) {
            // A buffer found full of ties takes no more: the heap walk decides.
            if (ties) return;
            std::size_t held = n;
            double limit = tau;
            for (std::size_t k = 0; k < m; ++k) {
                const std::uint32_t p = point(k);
                buf[held] = Entry{d2[k], p};
                held += static_cast<std::size_t>((d2[k] <= limit) & (!Exclude || p != skip));
                if (held == capacity) {
                    n = held;
                    cut();
                    held = n;
                    limit = tau;
                    // Only ties at the N-th distance keep a cut buffer this full.
                    if (held > capacity / 2) {
                        ties = true;
                        break;
                    }
                }
            }
            n = held;
        };
        // Points of every visited cell, pruned or not, object i excluded.
        std::uint64_t visited = 0;
        const auto visit = [&](const Cell& cell, double bound) {
            visited += cell.size();
            if (Exclude && cell.dx == 0 && cell.dy == 0 && cell.dz == 0) --visited;
            // No point of the cell can be among the N nearest, nor tie the N-th.
            if (bound > tau) return;
            for_blocks(cell, offer_block);
            // A first cut as soon as N points are held makes tau finite early.
            if (tau == std::numeric_limits<double>::infinity() && n >= N) cut();
        };

        {
            Cell cells[27];
            std::pair<double, std::size_t> order[27];
            std::size_t count = 0;
            walk(
                0, 1, [](std::uint64_t) { return true; },
                [&](const Cell& cell) {
                    cells[count] = cell;
                    const std::pair<double, std::size_t> item(cell.bound, count);
                    std::size_t j = count++;
                    for (; j > 0 && order[j - 1].first > item.first; --j) order[j] = order[j - 1];
                    order[j] = item;
                    return true;
                });
            for (std::size_t c = 0; c < count && !ties; ++c) visit(cells[order[c].second], order[c].first);
        }
        const double edge = g.cellsize;
        bool tooSmall = false;
        if (!ties) {
            walk(
                1, g.nShells,
                [&](std::uint64_t s) {
                    if (s < 2 || visited < N) return true;
                    // Fewer than N held means the guess was too small to know the N-th best.
                    if (n < N) {
                        tooSmall = true;
                        return false;
                    }
                    double bound = (static_cast<double>(s) - 1.0) * edge;
                    bound = bound * bound;
                    // The N-th best is below the bound exactly when N held points
                    // are; tau, at or above every held point, often settles it at once.
                    if (bound > tau) return false;
                    std::size_t below = 0;
                    for (std::size_t k = 0; k < n; ++k) below += static_cast<std::size_t>(buf[k].d2 < bound);
                    return below < N;
                },
                [&](const Cell& cell) {
                    visit(cell, cell.bound);
                    return !ties;
                });
        }
        if (tooSmall) return Outcome::GuessTooSmall;
        if (ties) return Outcome::Ties;
        if (n < N) return Outcome::GuessTooSmall;
        sort_by_distance(buf, n, tau, work);
        if (n > N && !(buf[N - 1].d2 < buf[N].d2)) return Outcome::Ties;
        for (std::size_t k = 1; k < N; ++k)
            if (!(buf[k - 1].d2 < buf[k].d2)) return Outcome::Ties;
        out.resize(N);
        for (std::size_t k = 0; k < N; ++k) out[k] = g.pointToObject[buf[k].p];
        return Outcome::Done;
    }

    // A squared radius that likely holds N points beyond the query: from the
    // sparser of the densities of the query's cell and of the cells around it,
    // widened where the box cuts the ball off; infinity when the cells say
    // nothing. It only speeds the selection up: a guess found too small is
    // dropped.
    double density_guess(std::uint32_t N, bool exclude) const {
        const double inf = std::numeric_limits<double>::infinity();
        Cell cell{};
        const double ownCount = cell_at(0, 0, 0, cell) ? static_cast<double>(cell.size() - (exclude ? 1 : 0)) : 0.0;
        double aroundCount = exclude ? -1.0 : 0.0;
        double aroundCells = 0.0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const std::int64_t c[3] = {static_cast<std::int64_t>(q[0]) + dx,
                                               static_cast<std::int64_t>(q[1]) + dy,
                                               static_cast<std::int64_t>(q[2]) + dz};
                    if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= g.nCells[0] || c[1] >= g.nCells[1] ||
                        c[2] >= g.nCells[2])
                        continue;
                    aroundCells += 1.0;
                    if (cell_at(dx, dy, dz, cell)) aroundCount += static_cast<double>(cell.size());
                }
        if (ownCount < 8.0 || aroundCount < 8.0 * aroundCells) return inf;
        const double density = std::min(ownCount, aroundCount / aroundCells) / ((g.cellsize * g.cellsize) * g.cellsize);
        // Three standard deviations of a Poisson count more than needed.
        const double wanted = static_cast<double>(N) + 3.0 * std::sqrt(static_cast<double>(N));
        const double r0 = std::cbrt(wanted / (4.1887902047863905 * density));
        const double at[3] = {X, Y, Z};
        double r = r0;
        for (int pass = 0; pass < 2; ++pass) {
            // The share of the ball's extent inside the box, axis by axis,
            // underestimates the share of its volume: the widening is ample.
            double inside = 1.0;
            for (int a = 0; a < 3; ++a)
                inside *= (std::min(at[a] + r, g.lims[a][1]) - std::max(at[a] - r, g.lims[a][0])) / (2.0 * r);
            if (!(inside > 0.01)) return inf;
            r = r0 / std::cbrt(inside);
        }
        return r * r;
    }

    std::vector<std::uint32_t> nearest_objects(std::uint32_t N, bool exclude, std::uint32_t skip) const {
        std::vector<std::uint32_t> out;
        const double inf = std::numeric_limits<double>::infinity();
        Outcome outcome = Outcome::GuessTooSmall;
        for (const double guess : {density_guess(N, exclude), inf}) {
            outcome = exclude ? nearest_selected<true>(N, skip, guess, out) : nearest_selected<false>(N, 0, guess, out);
            if (outcome != Outcome::GuessTooSmall || guess == inf) break;
        }
        if (outcome == Outcome::Done) return out;
        Entry local[kStackHeap];
        Entry* heap = N > kStackHeap ? work.heap.get(N) : local;
        std::size_t size = exclude ? nearest<true>(N, skip, heap) : nearest<false>(N, 0, heap);
        out.assign(size, 0);
        // Repeated pops deliver the farthest first, so the result fills from the back.
        while (size > 0) {
            out[size - 1] = g.pointToObject[heap[0].p];
            heap_pop(heap, size);
        }
        return out;
    }

    template <bool Exclude>
    std::uint32_t nearest_one(std::uint32_t skip) const {
        double best = DBL_MAX;
        std::uint32_t bestPoint = 0;
        bool found = false;
        walk(
            0, g.nShells,
            [&](std::uint64_t s) {
                double reach = static_cast<double>(s) * g.cellsize;
                reach = reach * reach;
                return !(reach >= best);
            },
            [&](const Cell& cell) {
                if (cell.bound >= best) return true;
                for_points(cell, [&](std::uint32_t p, double d2) {
                    if (!(d2 < best)) return;
                    if (Exclude && p == skip) return;
                    best = d2;
                    bestPoint = p;
                    found = true;
                });
                return true;
            });
        if (!found) throw Error("no object found");
        return g.pointToObject[bestPoint];
    }

    template <bool Exclude>
    std::vector<std::uint32_t> close(double Rmax, double Rmin, std::uint32_t skip) const {
        const double Rmax2 = Rmax * Rmax;
        const double Rmin2 = Rmin * Rmin;
        const double nShells = static_cast<double>(g.nShells);
        const double last = std::min(std::floor(Rmax / g.cellsize) + 1.0, nShells);
        double first = std::floor(Rmin * (1.0 / g.cellsize)) - 4.0;
        // NaN for Rmin = 0 times an overflowing reciprocal: the first shell.
        if (!(first >= 0.0)) first = 0.0;
        if (first >= nShells) first = nShells;
        std::vector<std::uint32_t> out;
        if (!(first < last)) return out;
        walk(
            static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(last),
            [&](std::uint64_t s) {
                double reach = static_cast<double>(s) * g.cellsize;
                reach = reach * reach;
                return !(reach > Rmax2);
            },
            [&](const Cell& cell) {
                if (cell.bound > Rmax2) return true;
                // Each block is compacted without a branch on the distance,
                // then appended at once.
                for_blocks(cell, [&](const double* d2, auto point, std::size_t m) {
                    std::uint32_t kept[kBlock];
                    std::size_t n = 0;
                    const double most = Rmax2, least = Rmin2;
                    const std::uint32_t* const objects = g.pointToObject.data();
                    for (std::size_t k = 0; k < m; ++k) {
                        const std::uint32_t p = point(k);
                        kept[n] = objects[p];
                        n += static_cast<std::size_t>((d2[k] <= most) & (least <= d2[k]) & (!Exclude || p != skip));
                    }
                    out.insert(out.end(), kept, kept + n);
                });
                return true;
            });
        return out;
    }

    static void swap(MeshGrid& a, MeshGrid& b) noexcept {
        a.x.swap(b.x);
        a.y.swap(b.y);
        a.z.swap(b.z);
        a.objectToPoint.swap(b.objectToPoint);
        a.pointToObject.swap(b.pointToObject);
        a.alive.swap(b.alive);
        std::swap(a.nObjects, b.nObjects);
        std::swap(a.cellsize, b.cellsize);
        std::swap(a.nCells, b.nCells);
        a.lims.swap(b.lims);
        std::swap(a.nShells, b.nShells);
        a.shells.swap(b.shells);
        a.denseCells.swap(b.denseCells);
        a.sparseCells.swap(b.sparseCells);
        a.occupied.swap(b.occupied);
        a.appended.swap(b.appended);
        std::swap(a.nPlaced, b.nPlaced);
        std::swap(a.emptied, b.emptied);
    }
};

std::shared_ptr<const MeshGrid::ShellTable> MeshGrid::make_shell_table() {
    auto table = std::make_shared<ShellTable>();
    for (std::uint32_t s = 0; s < kTableShells; ++s) {
        table->first[s] = static_cast<std::uint32_t>(table->rows.size());
        const std::int64_t reach = static_cast<std::int64_t>(s) + 1;
        rows_of_shell(s, -reach, reach, -reach, reach, [&](const ShellRow& row) {
            table->rows.push_back(row);
            return true;
        });
    }
    table->first[kTableShells] = static_cast<std::uint32_t>(table->rows.size());
    return table;
}

MeshGrid::MeshGrid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
                   double cellsize_, const std::vector<std::vector<double>>& limits) {
    Layout layout = lay_out(xs, ys, zs, cellsize_, limits);
    const std::size_t N = xs.size();
    cellsize = cellsize_;
    nCells = layout.n;
    lims = std::move(layout.box);
    const std::uint64_t nx = nCells[0], ny = nCells[1], nz = nCells[2];
    nShells = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(nx * nx + ny * ny + nz * nz)) + kSqrt3));
    shells = make_shell_table();

    // Counting sort by cell where cells are few, a comparison sort of the
    // occupied ones otherwise; both stable in the object index.
    std::vector<std::uint64_t> cellOf(N);
    for (std::size_t i = 0; i < N; ++i) cellOf[i] = linear_index(nCells, cell_of(lims, nCells, cellsize, xs[i], ys[i], zs[i]));
    objectToPoint.resize(N);
    pointToObject.resize(N);
    if (layout.cells <= dense_cells_limit(N)) {
        const std::size_t T = static_cast<std::size_t>(layout.cells);
        denseCells.assign(T, CellRange{0, 0});
        for (std::size_t i = 0; i < N; ++i) ++denseCells[cellOf[i]].live;
        std::uint32_t next = 0;
        std::size_t nOccupied = 0;
        for (CellRange& range : denseCells) {
            range.start = next;
            next += range.live;
            nOccupied += range.live > 0 ? 1 : 0;
            range.live = 0;
        }
        for (std::size_t i = 0; i < N; ++i) {
            CellRange& range = denseCells[cellOf[i]];
            const std::uint32_t p = range.start + range.live++;
            pointToObject[p] = static_cast<std::uint32_t>(i);
            objectToPoint[i] = p;
        }
        occupied.reserve(nOccupied);
        std::size_t L = 0;
        for (std::uint32_t ix = 0; ix < nCells[0]; ++ix)
            for (std::uint32_t iy = 0; iy < nCells[1]; ++iy)
                for (std::uint32_t iz = 0; iz < nCells[2]; ++iz, ++L)
                    if (denseCells[L].live > 0) occupied.push_back({ix, iy, iz});
    } else {
        for (std::size_t i = 0; i < N; ++i) pointToObject[i] = static_cast<std::uint32_t>(i);
        std::sort(pointToObject.begin(), pointToObject.end(), [&](std::uint32_t a, std::uint32_t b) {
            return cellOf[a] < cellOf[b] || (cellOf[a] == cellOf[b] && a < b);
        });
        std::size_t nOccupied = 0;
        for (std::size_t p = 0; p < N; ++p) {
            objectToPoint[pointToObject[p]] = static_cast<std::uint32_t>(p);
            if (p == 0 || cellOf[pointToObject[p]] != cellOf[pointToObject[p - 1]]) ++nOccupied;
        }
        // At most half full, so that a probe ends soon.
        std::size_t capacity = 16;
        while (capacity < 2 * nOccupied) capacity *= 2;
        sparseCells.assign(capacity, SparseCell{kNoCell, CellRange{0, 0}});
        occupied.reserve(nOccupied);
        for (std::size_t b = 0; b < N;) {
            const std::uint64_t cell = cellOf[pointToObject[b]];
            std::size_t e = b + 1;
            while (e < N && cellOf[pointToObject[e]] == cell) ++e;
            occupied.push_back(cell_coordinates(nCells, cell));
            std::uint64_t slot = sparse_slot(cell, capacity - 1);
            while (sparseCells[slot].key != kNoCell) slot = (slot + 1) & (capacity - 1);
            sparseCells[slot] = SparseCell{cell, CellRange{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)}};
            b = e;
        }
    }
    std::vector<std::uint64_t>().swap(cellOf);
    x.resize(N);
    y.resize(N);
    z.resize(N);
    for (std::size_t p = 0; p < N; ++p) {
        const std::uint32_t i = pointToObject[p];
        x[p] = xs[i];
        y[p] = ys[i];
        z[p] = zs[i];
    }
    alive.assign(N, 1);
    nObjects = static_cast<std::uint32_t>(N);
    nPlaced = static_cast<std::uint32_t>(N);
}

std::array<double, 3> MeshGrid::cellsPerAxis(const std::vector<std::vector<double>>& box, double cellsize_) {
    std::array<double, 3> counts{};
    for (int a = 0; a < 3; ++a) {
        const double c = std::ceil((box[a][1] - box[a][0]) / cellsize_);
        // A flat or empty extent gets one cell.
        counts[a] = c < 1.0 ? 1.0 : c;
    }
    return counts;
}

bool MeshGrid::canLayOut(const std::vector<std::vector<double>>& box, double cellsize_) {
    const double lo[3] = {box[0][0], box[1][0], box[2][0]};
    const double hi[3] = {box[0][1], box[1][1], box[2][1]};
    Layout layout;
    return lay_out_box(lo, hi, cellsize_, layout) == LayoutFailure::None;
}

double MeshGrid::sharedCellPairs(const std::vector<double>& xs, const std::vector<double>& ys,
                                 const std::vector<double>& zs, double cellsize_,
                                 const std::vector<std::vector<double>>& limits) {
    const Layout layout = lay_out(xs, ys, zs, cellsize_, limits);
    std::vector<std::uint64_t> cells(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i)
        cells[i] = linear_index(layout.n, cell_of(layout.box, layout.n, cellsize_, xs[i], ys[i], zs[i]));
    std::sort(cells.begin(), cells.end());
    double pairs = 0.0;
    for (std::size_t b = 0; b < cells.size();) {
        std::size_t e = b + 1;
        while (e < cells.size() && cells[e] == cells[b]) ++e;
        const double n = static_cast<double>(e - b);
        pairs += n * (n - 1.0);
        b = e;
    }
    return pairs;
}

const MeshGrid::CellRange* MeshGrid::range_at(std::uint64_t cell) const {
    return denseCells.empty() ? find_sparse(sparseCells, cell) : &denseCells[cell];
}

MeshGrid::CellRange* MeshGrid::range_at(std::uint64_t cell) {
    return const_cast<CellRange*>(static_cast<const MeshGrid&>(*this).range_at(cell));
}

bool MeshGrid::was_occupied(std::uint64_t cell) const {
    const Cell3 c = cell_coordinates(nCells, cell);
    return std::binary_search(occupied.begin(), occupied.end(), c);
}

std::vector<GridOffset> MeshGrid::shellOffsets(std::uint32_t s) const {
    std::vector<GridOffset> out;
    std::int64_t reach[3];
    for (int a = 0; a < 3; ++a) reach[a] = static_cast<std::int64_t>(nCells[a]) - 1;
    const std::int64_t r = static_cast<std::int64_t>(s) + 1;
    rows_of_shell(s, std::max(-r, -reach[0]), std::min(r, reach[0]), std::max(-r, -reach[1]), std::min(r, reach[1]),
                  [&](const ShellRow& row) {
                      std::int64_t runs[2][2];
                      const int nRuns = runs_of_row(row, runs);
                      for (int k = 0; k < nRuns; ++k)
                          for (std::int64_t dz = std::max(runs[k][0], -reach[2]); dz <= std::min(runs[k][1], reach[2]);
                               ++dz)
                              out.push_back(GridOffset{row.dx, row.dy, static_cast<std::int32_t>(dz)});
                      return true;
                  });
    return out;
}

MeshGrid::MeshGrid(const MeshGrid& other) = default;

MeshGrid& MeshGrid::operator=(const MeshGrid& other) {
    // Copy and swap: the old cells are freed, not kept as spare capacity.
    MeshGrid copy(other);
    Search::swap(*this, copy);
    return *this;
}

MeshGrid::MeshGrid(MeshGrid&& other) noexcept { Search::swap(*this, other); }

MeshGrid& MeshGrid::operator=(MeshGrid&& other) noexcept {
    MeshGrid taken(std::move(other));
    Search::swap(*this, taken);
    return *this;
}

MeshGrid::~MeshGrid() = default;

std::uint32_t MeshGrid::addObject(double px, double py, double pz) {
    const Cell3 c = cell_of(lims, nCells, cellsize, px, py, pz);
    if (objectToPoint.size() > 4294967294ULL)
        throw Error("too many objects: at most 4294967295 indices can be issued");
    const auto k = static_cast<std::uint32_t>(objectToPoint.size());
    const auto p = static_cast<std::uint32_t>(x.size());
    const std::uint64_t cell = linear_index(nCells, c);
    // Each step is undone if a later one runs out of memory.
    int done = 0;
    try {
        x.push_back(px);
        ++done;
        y.push_back(py);
        ++done;
        z.push_back(pz);
        ++done;
        objectToPoint.push_back(p);
        ++done;
        pointToObject.push_back(k);
        ++done;
        alive.push_back(1);
        ++done;
        const auto slot = appended.try_emplace(cell);
        try {
            slot.first->second.push_back(p);
        } catch (...) {
            if (slot.second) appended.erase(slot.first);
            throw;
        }
    } catch (...) {
        if (done > 5) alive.pop_back();
        if (done > 4) pointToObject.pop_back();
        if (done > 3) objectToPoint.pop_back();
        if (done > 2) z.pop_back();
        if (done > 1) y.pop_back();
        if (done > 0) x.pop_back();
        throw;
    }
    ++nObjects;
    return k;
}

void MeshGrid::removeObject(std::uint32_t i) {
    check_index(alive, i);
    const std::uint32_t p = objectToPoint[i];
    const std::uint64_t cell = linear_index(nCells, cell_of(lims, nCells, cellsize, x[p], y[p], z[p]));
    if (p < nPlaced) {
        // The live points on the nearer side of p move one place towards it,
        // so that the cell keeps its order, and the removed point goes just
        // outside the live ones, where its coordinates stay.
        CellRange& range = *range_at(cell);
        const std::uint32_t first = range.start, last = range.start + range.live - 1;
        const double rx = x[p], ry = y[p], rz = z[p];
        std::uint32_t to;
        if (p - first < last - p) {
            for (std::uint32_t k = p; k > first; --k) move_point(k - 1, k);
            to = first;
            ++range.start;
        } else {
            for (std::uint32_t k = p; k < last; ++k) move_point(k + 1, k);
            to = last;
        }
        x[to] = rx;
        y[to] = ry;
        z[to] = rz;
        pointToObject[to] = i;
        objectToPoint[i] = to;
        --range.live;
        if (range.live == 0 && (appended.empty() || appended.find(cell) == appended.end())) ++emptied;
    } else {
        const auto slot = appended.find(cell);
        std::vector<std::uint32_t>& list = slot->second;
        // Appended in increasing point index, so the point is found by bisection.
        list.erase(std::lower_bound(list.begin(), list.end(), p));
        if (list.empty()) appended.erase(slot);
    }
    alive[i] = 0;
    --nObjects;
    // Walks over the occupied cells take time by their number: once half of
    // them hold nothing any more, they go from the list.
    if (2 * emptied > occupied.size()) {
        const auto empty = [&](const std::array<std::uint32_t, 3>& c) {
            const std::uint64_t L = linear_index(nCells, c);
            const CellRange* r = range_at(L);
            return (r == nullptr || r->live == 0) && appended.find(L) == appended.end();
        };
        occupied.erase(std::remove_if(occupied.begin(), occupied.end(), empty), occupied.end());
        emptied = 0;
    }
}

void MeshGrid::move_point(std::uint32_t from, std::uint32_t to) {
    x[to] = x[from];
    y[to] = y[from];
    z[to] = z[from];
    const std::uint32_t object = pointToObject[from];
    pointToObject[to] = object;
    objectToPoint[object] = to;
}

std::uint64_t MeshGrid::getLinearIndex(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz) const {
    return linear_index(nCells, {ix, iy, iz});
}

std::uint32_t MeshGrid::get_nObjects() const { return nObjects; }

bool MeshGrid::isAlive(std::uint32_t i) const { return i < alive.size() && alive[i] == 1; }

std::array<std::uint32_t, 3> MeshGrid::get_nCells() const { return nCells; }

double MeshGrid::get_cellsize() const { return cellsize; }

std::vector<std::vector<double>> MeshGrid::get_lims() const { return lims; }

std::array<std::uint32_t, 3> MeshGrid::get_CellCoords(double px, double py, double pz) const {
    return cell_of(lims, nCells, cellsize, px, py, pz);
}

std::uint64_t MeshGrid::get_Cell(double px, double py, double pz) const {
    return linear_index(nCells, cell_of(lims, nCells, cellsize, px, py, pz));
}

std::vector<std::uint32_t> MeshGrid::get_ObjectsInCell(double px, double py, double pz) const {
    const std::uint64_t cell = linear_index(nCells, cell_of(lims, nCells, cellsize, px, py, pz));
    std::vector<std::uint32_t> out;
    if (const CellRange* range = range_at(cell))
        for (std::uint32_t p = range->start; p < range->start + range->live; ++p) out.push_back(pointToObject[p]);
    const auto extra = appended.find(cell);
    if (extra != appended.end())
        for (const std::uint32_t p : extra->second) out.push_back(pointToObject[p]);
    return out;
}

std::array<double, 3> MeshGrid::get_Position(std::uint32_t i) const {
    if (i >= objectToPoint.size()) throw IndexError("object index out of range");
    const std::uint32_t p = objectToPoint[i];
    return {x[p], y[p], z[p]};
}

std::vector<std::uint32_t> MeshGrid::objectsByCell() const {
    std::vector<std::uint32_t> out;
    out.reserve(nObjects);
    for (const std::uint32_t i : pointToObject)
        if (alive[i]) out.push_back(i);
    return out;
}

std::vector<std::uint32_t> MeshGrid::nearestObjects(std::uint32_t N, double X, double Y, double Z) const {
    const Cell3 c = cell_of(lims, nCells, cellsize, X, Y, Z);
    if (N > nObjects) throw Error("N is larger than the number of objects");
    if (N == 0) return {};
    return Search(*this, X, Y, Z, c).nearest_objects(N, false, 0);
}

std::vector<std::uint32_t> MeshGrid::nearestObjects(std::uint32_t N, std::uint32_t i) const {
    check_index(alive, i);
    if (N >= nObjects) throw Error("N is larger than the number of available neighbours");
    if (N == 0) return {};
    const std::uint32_t p = objectToPoint[i];
    const Cell3 c = cell_of(lims, nCells, cellsize, x[p], y[p], z[p]);
    return Search(*this, x[p], y[p], z[p], c).nearest_objects(N, true, p);
}

std::uint32_t MeshGrid::nearestObject(double X, double Y, double Z) const {
    const Cell3 c = cell_of(lims, nCells, cellsize, X, Y, Z);
    if (nObjects == 0) throw Error("the grid holds no objects");
    return Search(*this, X, Y, Z, c).nearest_one<false>(0);
}

std::uint32_t MeshGrid::nearestObject(std::uint32_t i) const {
    check_index(alive, i);
    if (nObjects <= 1) throw Error("no other object remains in the grid");
    const std::uint32_t p = objectToPoint[i];
    const Cell3 c = cell_of(lims, nCells, cellsize, x[p], y[p], z[p]);
    return Search(*this, x[p], y[p], z[p], c).nearest_one<true>(p);
}

std::vector<std::uint32_t> MeshGrid::closeObjects(double X, double Y, double Z, double Rmax, double Rmin) const {
    const Cell3 c = cell_of(lims, nCells, cellsize, X, Y, Z);
    check_radii(Rmax, Rmin);
    return Search(*this, X, Y, Z, c).close<false>(Rmax, Rmin, 0);
}

std::vector<std::uint32_t> MeshGrid::closeObjects(std::uint32_t i, double Rmax, double Rmin) const {
    check_index(alive, i);
    check_radii(Rmax, Rmin);
    const std::uint32_t p = objectToPoint[i];
    const Cell3 c = cell_of(lims, nCells, cellsize, x[p], y[p], z[p]);
    return Search(*this, x[p], y[p], z[p], c).close<true>(Rmax, Rmin, p);
}

}  // namespace meshsearch
