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

AllocationError::AllocationError(const std::array<std::uint32_t, 3>& nCells) {
    // Built before the throw, when memory is short; a failure here leaves the
    // bare allocation failure that the caller was about to get anyway.
    message = std::make_shared<const std::string>("the grid of " + std::to_string(nCells[0]) + " x " +
                                                  std::to_string(nCells[1]) + " x " + std::to_string(nCells[2]) +
                                                  " cells cannot be allocated");
}
AllocationError::~AllocationError() = default;
const char* AllocationError::what() const noexcept { return message->c_str(); }

namespace {

using Cell3 = std::array<std::uint32_t, 3>;
using Shells = std::vector<std::vector<GridOffset>>;

const char* const kAxis[3] = {"X", "Y", "Z"};

// 2147483647 cells along an axis keep every offset within a signed 32-bit value.
const double kMaxCellsPerAxis = 2147483647.0;
// The tightest of the size limits of the per-cell lists and counters.
const std::uint64_t kMaxCells = 96076792050570581ULL;
const std::uint64_t kMaxObjects = 4294967295ULL;
const double kSqrt3 = 1.7320508075688772;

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

// Number of whole cells strictly between two cells that are d apart.
std::int64_t cells_between(std::int64_t d) {
    const std::int64_t m = d < 0 ? -d : d;
    return (m > 1 ? m : 1) - 1;
}

// Offsets grouped by the exact integer square root of the squared count of
// whole cells between the query's cell and the offset cell: every point of a
// shell-s cell is at least s cell edges away from every point of the query's
// cell. Within a shell the offsets are in lexicographic order.
std::shared_ptr<const Shells> build_shells(const std::array<std::uint32_t, 3>& n) {
    const std::uint64_t nx = n[0], ny = n[1], nz = n[2];
    const std::uint64_t sum = nx * nx + ny * ny + nz * nz;
    const auto nShells = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(sum)) + kSqrt3));
    const std::int64_t ex = static_cast<std::int64_t>(nx) - 1;
    const std::int64_t ey = static_cast<std::int64_t>(ny) - 1;
    const std::int64_t ez = static_cast<std::int64_t>(nz) - 1;
    const auto for_each_offset = [&](auto&& take) {
        for (std::int64_t dx = -ex; dx <= ex; ++dx) {
            const std::int64_t gx = cells_between(dx);
            for (std::int64_t dy = -ey; dy <= ey; ++dy) {
                const std::int64_t gy = cells_between(dy);
                const std::int64_t qxy = gx * gx + gy * gy;
                for (std::int64_t dz = -ez; dz <= ez; ++dz) {
                    const std::int64_t gz = cells_between(dz);
                    const std::uint64_t s = isqrt(static_cast<std::uint64_t>(qxy + gz * gz));
                    if (s < nShells) take(s, dx, dy, dz);
                }
            }
        }
    };
    // Counted first so that every shell is allocated once at its exact size.
    std::vector<std::uint64_t> counts(nShells, 0);
    for_each_offset([&](std::uint64_t s, std::int64_t, std::int64_t, std::int64_t) { ++counts[s]; });
    auto shells = std::make_shared<Shells>(nShells);
    for (std::uint32_t s = 0; s < nShells; ++s) (*shells)[s].reserve(counts[s]);
    for_each_offset([&](std::uint64_t s, std::int64_t dx, std::int64_t dy, std::int64_t dz) {
        (*shells)[s].push_back(GridOffset{static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy),
                                          static_cast<std::int32_t>(dz)});
    });
    return shells;
}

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

struct Scratch {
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

}  // namespace

// The walk over shells, cells and points shared by all searches.
struct MeshGrid::Search {
    const MeshGrid& g;
    const double X, Y, Z;
    const Cell3 q;
    const double* const px;
    const double* const py;
    const double* const pz;
    const Shells& shells;
    // Squared lower bounds of the distance, per axis, from the query position
    // to the cells at offsets -kGapReach .. kGapReach.
    double gap2[3][2 * kGapReach + 1];
    double lo[3];
    double margin[3];

    Search(const MeshGrid& grid, double qx, double qy, double qz, const Cell3& cell)
        : g(grid), X(qx), Y(qy), Z(qz), q(cell), px(grid.x.data()), py(grid.y.data()), pz(grid.z.data()),
          shells(*grid.shells) {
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

    // A value no larger than the computed squared distance of any point of the
    // offset cell, or 0 where that cannot be promised (overflow).
    double cell_bound(const GridOffset& o) const {
        double b[3];
        const std::int32_t d[3] = {o.dx, o.dy, o.dz};
        const double c[3] = {X, Y, Z};
        for (int a = 0; a < 3; ++a) {
            if (d[a] >= -kGapReach && d[a] <= kGapReach) {
                b[a] = gap2[a][d[a] + kGapReach];
            } else {
                const double gap = axis_gap(a, d[a], c[a]);
                b[a] = gap * gap;
            }
        }
        const double sum = ((b[0] + b[1]) + b[2]) * (1.0 - 1e-12);
        return sum <= DBL_MAX ? sum : 0.0;
    }

    // The live points of the cell at offset o from the query cell, or null.
    const std::vector<std::uint32_t>* cell_at(const GridOffset& o) const {
        const std::int64_t cx = static_cast<std::int64_t>(q[0]) + o.dx;
        const std::int64_t cy = static_cast<std::int64_t>(q[1]) + o.dy;
        const std::int64_t cz = static_cast<std::int64_t>(q[2]) + o.dz;
        if (cx < 0 || cy < 0 || cz < 0 || cx >= g.nCells[0] || cy >= g.nCells[1] || cz >= g.nCells[2])
            return nullptr;
        const auto& list = g.cells[g.getLinearIndex(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy),
                                                    static_cast<std::uint32_t>(cz))];
        return list.empty() ? nullptr : &list;
    }

    // Squared distances of n points, in the evaluation order every search uses.
    void distances_range(std::uint32_t first, std::size_t n, double* out) const {
        const double* xs = px + first;
        const double* ys = py + first;
        const double* zs = pz + first;
        for (std::size_t k = 0; k < n; ++k) {
            const double dx = xs[k] - X;
            const double dy = ys[k] - Y;
            const double dz = zs[k] - Z;
            out[k] = ((dx * dx) + (dy * dy)) + (dz * dz);
        }
    }

    void distances_list(const std::uint32_t* idx, std::size_t n, double* out) const {
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint32_t p = idx[k];
            const double dx = px[p] - X;
            const double dy = py[p] - Y;
            const double dz = pz[p] - Z;
            out[k] = ((dx * dx) + (dy * dy)) + (dz * dz);
        }
    }

    // Calls visit(d2, idx, first, m) for blocks of the list in list order: the
    // points are idx[0 .. m) or, where idx is null, first .. first + m - 1.
    // Lists are always ascending (construction sorts, addition appends the
    // largest point index), so a list whose span equals its length is a run of
    // points, read without the indirection.
    template <class Visit>
    void for_blocks(const std::vector<std::uint32_t>& list, Visit&& visit) const {
        const std::uint32_t* idx = list.data();
        const std::size_t n = list.size();
        double d2[kBlock];
        const bool run = static_cast<std::size_t>(idx[n - 1] - idx[0]) == n - 1;
        for (std::size_t start = 0; start < n; start += kBlock) {
            const std::size_t m = std::min(kBlock, n - start);
            if (run) {
                const std::uint32_t first = idx[0] + static_cast<std::uint32_t>(start);
                distances_range(first, m, d2);
                visit(d2, static_cast<const std::uint32_t*>(nullptr), first, m);
            } else {
                distances_list(idx + start, m, d2);
                visit(d2, idx + start, 0u, m);
            }
        }
    }

    // Calls visit(p, d2) for every point of the list, in list order.
    template <class Visit>
    void for_points(const std::vector<std::uint32_t>& list, Visit&& visit) const {
        for_blocks(list, [&](const double* d2, const std::uint32_t* idx, std::uint32_t first, std::size_t m) {
            if (idx) {
                for (std::size_t k = 0; k < m; ++k) visit(idx[k], d2[k]);
            } else {
                for (std::size_t k = 0; k < m; ++k) visit(first + static_cast<std::uint32_t>(k), d2[k]);
            }
        });
    }

    // Nearest-N walk into heap; returns the number of candidates held.
    template <bool Exclude>
    std::size_t nearest(std::uint32_t N, std::uint32_t skip, Entry* heap) const {
        std::size_t size = 0;
        const double edge = g.cellsize;
        for (std::size_t s = 0; s < shells.size(); ++s) {
            if (size == N) {
                double bound = s <= 1 ? 0.0 : (static_cast<double>(s) - 1.0) * edge;
                bound = bound * bound;
                if (bound > heap[0].d2) break;
            }
            for (const GridOffset& o : shells[s]) {
                const auto* list = cell_at(o);
                if (!list) continue;
                // A cell that cannot beat the N-th best cannot change the heap.
                if (size == N && cell_bound(o) >= heap[0].d2) continue;
                double top = size == N ? heap[0].d2 : 0.0;
                for_points(*list, [&](std::uint32_t p, double d2) {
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
            }
        }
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
    Outcome nearest_selected(std::uint32_t N, std::uint32_t skip, double guess, std::vector<std::uint32_t>& out,
                             Scratch& work) const {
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
        const auto offer_block = [&](const double* d2, const std::uint32_t* idx, std::uint32_t first, std::size_t m) {
            for (std::size_t k = 0; k < m && !ties; ++k) {
                const std::uint32_t p = idx ? idx[k] : first + static_cast<std::uint32_t>(k);
                buf[n] = Entry{d2[k], p};
                n += static_cast<std::size_t>((d2[k] <= tau) & (!Exclude || p != skip));
                if (n == capacity) {
                    cut();
                    // Only ties at the N-th distance keep a cut buffer this full.
                    if (n > capacity / 2) ties = true;
                }
            }
        };
        // Points of every visited cell, pruned or not, object i excluded.
        std::uint64_t visited = 0;
        const auto visit = [&](const GridOffset& o, const std::vector<std::uint32_t>& list, double bound) {
            visited += list.size();
            if (Exclude && o.dx == 0 && o.dy == 0 && o.dz == 0) --visited;
            // No point of the cell can be among the N nearest, nor tie the N-th.
            if (bound > tau) return;
            for_blocks(list, offer_block);
            // A first cut as soon as N points are held makes tau finite early.
            if (tau == std::numeric_limits<double>::infinity() && n >= N) cut();
        };

        {
            std::pair<double, std::size_t> order[27];
            const std::vector<GridOffset>& shell0 = shells[0];
            std::size_t count = 0;
            for (std::size_t k = 0; k < shell0.size(); ++k) {
                if (!cell_at(shell0[k])) continue;
                const std::pair<double, std::size_t> item(cell_bound(shell0[k]), k);
                std::size_t j = count++;
                for (; j > 0 && order[j - 1].first > item.first; --j) order[j] = order[j - 1];
                order[j] = item;
            }
            for (std::size_t c = 0; c < count && !ties; ++c) {
                const GridOffset& o = shell0[order[c].second];
                visit(o, *cell_at(o), order[c].first);
            }
        }
        const double edge = g.cellsize;
        for (std::size_t s = 1; s < shells.size() && !ties; ++s) {
            if (s >= 2 && visited >= N) {
                // Fewer than N held means the guess was too small to know the N-th best.
                if (n < N) return Outcome::GuessTooSmall;
                double bound = (static_cast<double>(s) - 1.0) * edge;
                bound = bound * bound;
                // The N-th best is below the bound exactly when N held points
                // are; tau, at or above every held point, often settles it at once.
                if (bound > tau) break;
                std::size_t below = 0;
                for (std::size_t k = 0; k < n; ++k) below += static_cast<std::size_t>(buf[k].d2 < bound);
                if (below >= N) break;
            }
            for (const GridOffset& o : shells[s]) {
                const auto* list = cell_at(o);
                if (list) visit(o, *list, cell_bound(o));
                if (ties) break;
            }
        }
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
        const auto* own = cell_at(GridOffset{0, 0, 0});
        const double ownCount = own ? static_cast<double>(own->size() - (exclude ? 1 : 0)) : 0.0;
        double aroundCount = exclude ? -1.0 : 0.0;
        double aroundCells = 0.0;
        for (const GridOffset& o : shells[0]) {
            const std::int64_t c[3] = {static_cast<std::int64_t>(q[0]) + o.dx, static_cast<std::int64_t>(q[1]) + o.dy,
                                       static_cast<std::int64_t>(q[2]) + o.dz};
            if (c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] >= g.nCells[0] || c[1] >= g.nCells[1] || c[2] >= g.nCells[2])
                continue;
            aroundCells += 1.0;
            if (const auto* list = cell_at(o)) aroundCount += static_cast<double>(list->size());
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
        Scratch work;
        for (const double guess : {density_guess(N, exclude), inf}) {
            outcome = exclude ? nearest_selected<true>(N, skip, guess, out, work)
                              : nearest_selected<false>(N, 0, guess, out, work);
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
        for (std::size_t s = 0; s < shells.size(); ++s) {
            double reach = static_cast<double>(s) * g.cellsize;
            reach = reach * reach;
            if (reach >= best) break;
            for (const GridOffset& o : shells[s]) {
                const auto* list = cell_at(o);
                if (!list || cell_bound(o) >= best) continue;
                for_points(*list, [&](std::uint32_t p, double d2) {
                    if (!(d2 < best)) return;
                    if (Exclude && p == skip) return;
                    best = d2;
                    bestPoint = p;
                    found = true;
                });
            }
        }
        if (!found) throw Error("no object found");
        return g.pointToObject[bestPoint];
    }

    template <bool Exclude>
    std::vector<std::uint32_t> close(double Rmax, double Rmin, std::uint32_t skip) const {
        const double Rmax2 = Rmax * Rmax;
        const double Rmin2 = Rmin * Rmin;
        const double nShells = static_cast<double>(shells.size());
        const double last = std::min(std::floor(Rmax / g.cellsize) + 1.0, nShells);
        double first = std::floor(Rmin * (1.0 / g.cellsize)) - 4.0;
        // NaN for Rmin = 0 times an overflowing reciprocal: the first shell.
        if (!(first >= 0.0)) first = 0.0;
        if (first >= nShells) first = nShells;
        std::vector<std::uint32_t> out;
        if (!(first < last)) return out;
        const auto sFirst = static_cast<std::size_t>(first);
        const auto sLast = static_cast<std::size_t>(last);
        for (std::size_t s = sFirst; s < sLast; ++s) {
            double reach = static_cast<double>(s) * g.cellsize;
            reach = reach * reach;
            if (reach > Rmax2) break;
            for (const GridOffset& o : shells[s]) {
                const auto* list = cell_at(o);
                if (!list || cell_bound(o) > Rmax2) continue;
                // Each block is compacted without a branch on the distance,
                // then appended at once.
                for_blocks(*list, [&](const double* d2, const std::uint32_t* idx, std::uint32_t first, std::size_t m) {
                    std::uint32_t kept[kBlock];
                    std::size_t n = 0;
                    for (std::size_t k = 0; k < m; ++k) {
                        const std::uint32_t p = idx ? idx[k] : first + static_cast<std::uint32_t>(k);
                        kept[n] = g.pointToObject[p];
                        n += static_cast<std::size_t>((d2[k] <= Rmax2) & (Rmin2 <= d2[k]) & (!Exclude || p != skip));
                    }
                    out.insert(out.end(), kept, kept + n);
                });
            }
        }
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
        a.shells.swap(b.shells);
        a.cells.swap(b.cells);
    }
};

MeshGrid::MeshGrid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
                   double cellsize_, const std::vector<std::vector<double>>& limits) {
    if (xs.size() != ys.size() || xs.size() != zs.size()) throw Error("the coordinate vectors differ in length");
    if (!(std::isfinite(cellsize_) && cellsize_ > 0.0)) throw Error("cellsize must be positive and finite");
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

    std::array<std::uint32_t, 3> n{};
    double span[3];
    const std::array<double, 3> counts = cellsPerAxis({{lo[0], hi[0]}, {lo[1], hi[1]}, {lo[2], hi[2]}}, cellsize_);
    for (int a = 0; a < 3; ++a) {
        span[a] = hi[a] - lo[a];
        if (counts[a] > kMaxCellsPerAxis)
            throw Error(std::string("the grid would need more than 2147483647 cells along ") + kAxis[a]);
        n[a] = static_cast<std::uint32_t>(counts[a]);
    }

    std::vector<std::vector<double>> box(3, std::vector<double>(2));
    for (int a = 0; a < 3; ++a) {
        double pad = ((static_cast<double>(n[a]) * cellsize_) - span[a]) * 0.5;
        // The division may round the cell count down to an n with n cells
        // slightly shorter than the span; a negative pad would then pull the
        // faces inside the limits and refuse points lying on them. Keeping the
        // limits makes that box a few ulps longer than n cells, which the
        // clamping of the cell assignment absorbs.
        if (pad < 0.0) pad = 0.0;
        box[a][0] = lo[a] - pad;
        box[a][1] = pad + hi[a];
        if (!std::isfinite(box[a][0]) || !std::isfinite(box[a][1])) throw Error("the box is too large to represent");
    }

    const std::uint64_t nxy = static_cast<std::uint64_t>(n[0]) * n[1];  // below 2^62, no overflow
    if (n[2] != 0 && nxy > std::numeric_limits<std::uint64_t>::max() / n[2])
        throw Error("the grid would need more cells than 64-bit sizes can count or address");
    const std::uint64_t T = nxy * n[2];
    if (T > kMaxCells) throw Error("the grid would need more cells than 64-bit sizes can count or address");

    cellsize = cellsize_;
    nCells = n;
    lims = std::move(box);
    // The cell lists first: for a grid too fine to hold, their allocation
    // fails at once, where the offset table would first loop over 8 T offsets.
    std::vector<std::uint32_t> start;
    try {
        cells.resize(static_cast<std::size_t>(T));
        start.assign(static_cast<std::size_t>(T) + 1, 0);
        shells = build_shells(nCells);
    } catch (const std::bad_alloc&) {
        throw AllocationError(nCells);
    }

    // Counting sort by cell, stable in the object index.
    std::vector<std::uint64_t> cellOf(N);
    for (std::size_t i = 0; i < N; ++i) {
        const Cell3 c = cell_of(lims, nCells, cellsize, xs[i], ys[i], zs[i]);
        cellOf[i] = getLinearIndex(c[0], c[1], c[2]);
        ++start[cellOf[i] + 1];
    }
    for (std::size_t L = 0; L < T; ++L) start[L + 1] += start[L];
    objectToPoint.resize(N);
    pointToObject.resize(N);
    {
        std::vector<std::uint32_t> next(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < N; ++i) {
            const std::uint32_t p = next[cellOf[i]]++;
            pointToObject[p] = static_cast<std::uint32_t>(i);
            objectToPoint[i] = p;
        }
    }
    x.resize(N);
    y.resize(N);
    z.resize(N);
    for (std::size_t p = 0; p < N; ++p) {
        const std::uint32_t i = pointToObject[p];
        x[p] = xs[i];
        y[p] = ys[i];
        z[p] = zs[i];
    }
    for (std::size_t L = 0; L < T; ++L) {
        const std::uint32_t b = start[L], e = start[L + 1];
        if (b == e) continue;
        std::vector<std::uint32_t>& list = cells[L];
        list.reserve(e - b);
        for (std::uint32_t p = b; p < e; ++p) list.push_back(p);
    }
    alive.assign(N, 1);
    nObjects = static_cast<std::uint32_t>(N);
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

MeshGrid::MeshGrid(const MeshGrid& other) = default;

MeshGrid& MeshGrid::operator=(const MeshGrid& other) {
    // Copy and swap: the old lists are freed, not kept as spare capacity.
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
    std::vector<std::uint32_t>& list = cells[getLinearIndex(c[0], c[1], c[2])];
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
        list.push_back(p);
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
    const Cell3 c = cell_of(lims, nCells, cellsize, x[p], y[p], z[p]);
    std::vector<std::uint32_t>& list = cells[getLinearIndex(c[0], c[1], c[2])];
    // Lists stay ascending, so the point is found by bisection.
    const auto it = std::lower_bound(list.begin(), list.end(), p);
    if (it != list.end() && *it == p) list.erase(it);
    alive[i] = 0;
    --nObjects;
}

std::uint64_t MeshGrid::getLinearIndex(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz) const {
    return (static_cast<std::uint64_t>(ix) * nCells[1] + iy) * nCells[2] + iz;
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
    const Cell3 c = cell_of(lims, nCells, cellsize, px, py, pz);
    return getLinearIndex(c[0], c[1], c[2]);
}

std::vector<std::uint32_t> MeshGrid::get_ObjectsInCell(double px, double py, double pz) const {
    const Cell3 c = cell_of(lims, nCells, cellsize, px, py, pz);
    const std::vector<std::uint32_t>& list = cells[getLinearIndex(c[0], c[1], c[2])];
    std::vector<std::uint32_t> out;
    out.reserve(list.size());
    for (std::uint32_t p : list) out.push_back(pointToObject[p]);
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
