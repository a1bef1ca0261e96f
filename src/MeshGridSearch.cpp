// The searches of the neighbour index: the walk over shells, cells and
// points shared by them, the nearest-N selection with its heaps and sorts,
// the nearest one, and the objects within two radii.
#include "MeshGridInternal.hpp"

#include <cfloat>
#include <limits>
#include <memory>
#include <utility>

namespace meshsearch {

using namespace internal;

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
};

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
