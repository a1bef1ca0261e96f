/*
 * Tests the MeshGrid spatial index: construction checks and box widening, the shell table,
 * removing, appending, copying and moving objects, removals split into parts on threads, and the
 * nearest, N-nearest and radius searches. MeshGridTestAccess, declared in the library's namespace,
 * reads internal members so the tests can compare shells, the shared table and the whole removal
 * state. Most search results are checked against Reference. Reference is a slow walk that rebuilds
 * the grid's visit order and candidate heap from the grid's own cell counts, edge and box, so
 * results must match element for element, ties included. Seeded generators give uniform,
 * clustered, shifted, lattice and duplicated points, so each run sees the same data.
 */
#include "meshsearch/MeshGrid.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace meshsearch {

// The shells are not part of the interface; the tests look at them here:
// every shell's offsets as the walks visit them around a cell from which the
// whole grid is in reach, and the table of rows that copies share.
struct MeshGridTestAccess {
    // Builds one vector per shell index from 0 to nShells - 1, each holding what shellOffsets
    // returns for that shell, so a test can check the grouping and the order within each shell.
    static std::vector<std::vector<GridOffset>> shells(const MeshGrid& g) {
        std::vector<std::vector<GridOffset>> out(g.nShells);
        for (std::uint32_t s = 0; s < g.nShells; ++s) out[s] = g.shellOffsets(s);
        return out;
    }
    // Returns the address of the shell table rather than its contents, so that two grids compare
    // equal only when they really share one table.
    static const void* table(const MeshGrid& g) { return g.shells.get(); }
    // True when the grid holds no dense per-cell ranges. The tests read this as the grid keeping
    // only its occupied cells.
    static bool sparse(const MeshGrid& g) { return g.denseCells.empty(); }
    // Everything that removals change, for comparing two grids exactly.
    static std::vector<double> state(const MeshGrid& g) {
        // Flattens every field that removals touch into one vector of doubles, in a fixed order.
        // Equal vectors then mean equal coordinates, index maps, alive flags, counts, occupied
        // lists and cell ranges. The 32-bit indices and counts convert to double exactly.
        std::vector<double> out = g.x;
        out.insert(out.end(), g.y.begin(), g.y.end());
        out.insert(out.end(), g.z.begin(), g.z.end());
        // Both index maps are appended one after the other, objectToPoint first, in the same order
        // for both grids being compared.
        for (const auto* v : {&g.objectToPoint, &g.pointToObject}) out.insert(out.end(), v->begin(), v->end());
        out.insert(out.end(), g.alive.begin(), g.alive.end());
        out.push_back(g.nObjects);
        // The emptied counter is included, so a pruning that happens at a different moment shows
        // up as a difference.
        out.push_back(static_cast<double>(g.emptied));
        // Each occupied list is appended in its stored order, so a different order of the cells
        // counts as a difference too.
        for (const auto& c : g.occupied) out.insert(out.end(), c.begin(), c.end());
        // Dense cells add two values each (start and live count). Sparse cells below add three
        // (key, start and live count).
        for (const MeshGrid::CellRange& r : g.denseCells) out.insert(out.end(), {double(r.start), double(r.live)});
        for (const MeshGrid::SparseCell& c : g.sparseCells)
            out.insert(out.end(), {double(c.key), double(c.range.start), double(c.range.live)});
        return out;
    }
    // Number of occupied cells. The part-removal test reads it before and after each batch to see
    // whether pruning happened.
    static std::size_t occupied(const MeshGrid& g) { return g.occupied.size(); }
};

}  // namespace meshsearch

using meshsearch::Error;
using meshsearch::GridOffset;
using meshsearch::IndexError;
using meshsearch::MeshGrid;
using meshsearch::MeshGridTestAccess;

namespace {

using Vec = std::vector<double>;
using Lims = std::vector<std::vector<double>>;
using Ids = std::vector<std::uint32_t>;

using pravol_testing::kInf;
using pravol_testing::kNaN;

// "<kind>: <message>" of what f throws, so that a test sees the type too.
std::string failure_of(const std::function<void()>& f) {
    // Runs f and turns what it throws into "<kind>: <message>". The handlers are tried in order,
    // so IndexError must come before Error. IndexError is also an Error (see the Refusals test),
    // and with Error first every IndexError would be reported as plain Error.
    try {
        f();
    } catch (const IndexError& e) {
        return std::string("IndexError: ") + e.what();
    } catch (const Error& e) {
        return std::string("Error: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    // Reached only when f returns without throwing. Cases that must succeed expect exactly this
    // string.
    return "<no error>";
}

double sq(double v) { return v * v; }

// Squared distance with its sums grouped explicitly, so the rounding of the result is fixed. Equal
// coordinates then give bit-equal distances, and the exact tie comparisons between grid and
// reference depend on that.
double d2_of(double px, double py, double pz, double X, double Y, double Z) {
    const double dx = px - X, dy = py - Y, dz = pz - Z;
    return ((dx * dx) + (dy * dy)) + (dz * dz);
}

// A plain reading of the index: every live object's place in the walk by
// its definition (the shell of its cell's offset from the query's cell, the
// offset lexicographically, then the object index, which is the order of a
// cell's list: construction sorts by it and appending gives the next one),
// all sorted, and the candidate heap as an array with the usual push and
// pop. Slow and obviously faithful, and it needs no per-cell storage, so it
// follows grids of any box; the grid's tables, pruned and selected paths and
// walks over occupied cells must give exactly its results, tie order included.
class Reference {
public:
    // Copies the points, marks all of them live, and takes the cell counts, edge and box from the
    // grid itself. The reference therefore bins points exactly as that grid's box says, including
    // a widened box.
    Reference(const MeshGrid& g, const Vec& x, const Vec& y, const Vec& z)
        : x_(x), y_(y), z_(z), live_(x.size(), 1), n_(g.get_nCells()), cs_(g.get_cellsize()), lims_(g.get_lims()) {
        // One more than needed to reach across the whole grid: the cell diagonal plus sqrt(3). For
        // 5 x 3 x 1 cells, ceil(sqrt(35) + 1.732) = ceil(7.65) = 8, the shell count the shell test
        // expects.
        nShells_ = static_cast<std::size_t>(
            std::ceil(std::sqrt(double(sq(n_[0]) + sq(n_[1]) + sq(n_[2]))) + 1.7320508075688772));
        // Each point's cell is computed once here and kept in cells_, so walks only compare cell
        // triples.
        for (std::size_t i = 0; i < x.size(); ++i) cells_.push_back(cell(x[i], y[i], z[i]));
    }

    // Appends a live point and returns its index, which is the old size. For example, 30 points
    // give index 30. The comparison test checks that addObject returns the same index.
    std::uint32_t add(double px, double py, double pz) {
        x_.push_back(px);
        y_.push_back(py);
        z_.push_back(pz);
        live_.push_back(1);
        cells_.push_back(cell(px, py, pz));
        return static_cast<std::uint32_t>(x_.size() - 1);
    }

    // Only clears the live flag. Coordinates and cell stay, so indices of later objects do not
    // shift and a removed index is never reused.
    void remove(std::uint32_t i) { live_[i] = 0; }

    // skip: the object left out, or -1.
    Ids nearest(std::uint32_t N, double X, double Y, double Z, long skip) const {
        std::vector<std::pair<double, std::uint32_t>> h;
        walk(X, Y, Z, skip, [&](std::size_t s) {
            // Until N candidates are held, no shell can be pruned, because every visited object is
            // still taken.
            if (h.size() < N) return true;
            // Shells 0 and 1 touch the query's cell or its neighbours' faces, so their bound is 0
            // and they are never skipped.
            const double bound = s <= 1 ? 0.0 : sq((double(s) - 1.0) * cs_);
            return !(bound > h[0].first);
        }, [&](std::uint32_t i, double d2) {
            // A candidate replaces the worst held only when strictly nearer. At equal distance the
            // one already held stays, which the tie test checks with N = 1.
            if (h.size() < N) {
                push(h, {d2, i});
            } else if (d2 < h[0].first) {
                pop(h);
                push(h, {d2, i});
            }
        });
        // Each pop removes the current worst, so out is filled from the back and ends up in
        // ascending distance. For equal distances the order is whatever the heap pops give, not
        // index order.
        Ids out(h.size());
        for (std::size_t k = h.size(); k-- > 0;) {
            out[k] = h[0].second;
            pop(h);
        }
        return out;
    }

    // Single nearest object, tracked in plain variables. A shell is entered only while (s * edge)
    // squared is below the best so far. best starts at the largest finite double, so an object
    // whose squared distance overflows to infinity is never taken, and -1 is returned when that
    // holds for every object.
    long nearest_one(double X, double Y, double Z, long skip) const {
        double best = std::numeric_limits<double>::max();
        long found = -1;
        walk(X, Y, Z, skip, [&](std::size_t s) { return sq(double(s) * cs_) < best; },
             [&](std::uint32_t i, double d2) {
                 // Strictly less: among equal distances the first visited is kept, as in the tie
                 // and AddObject tests.
                 if (d2 < best) {
                     best = d2;
                     found = i;
                 }
             });
        return found;
    }

    // Collects live objects with Rmin <= distance <= Rmax in walk order, unsorted. Walking starts
    // four shells below Rmin / edge, because a cell four shells out can still hold points that far
    // (see the far-corner case in CloseObjectsBounds). Walking stops at floor(Rmax / edge) + 1
    // shells or when (s * edge) squared exceeds Rmax squared. With Rmin 8 and edge 1 the walk
    // starts at shell 4.
    Ids close(double X, double Y, double Z, double Rmax, double Rmin, long skip) const {
        Ids out;
        const double first = std::floor(Rmin * (1.0 / cs_)) - 4.0;
        // Capped at nShells_ so that an infinite Rmax gives a finite last shell.
        const double last = std::min(std::floor(Rmax / cs_) + 1.0, double(nShells_));
        walk(X, Y, Z, skip, [&](std::size_t s) { return double(s) < last && !(sq(double(s) * cs_) > Rmax * Rmax); },
             [&](std::uint32_t i, double d2) {
                 // Both bounds are inclusive and compared as squares. With Rmin = Rmax = 2, an
                 // object at exactly distance 2 is kept. Infinite Rmin keeps nothing, because inf
                 // * inf = inf is never <= a finite d2.
                 if (Rmin * Rmin <= d2 && d2 <= Rmax * Rmax) out.push_back(i);
             },
             !(first >= 0.0) ? 0 : static_cast<std::size_t>(std::min(first, double(nShells_))));
        return out;
    }

    // Tie-order rules of the usual array heap, keyed on the distance alone.
    static void push(std::vector<std::pair<double, std::uint32_t>>& h, std::pair<double, std::uint32_t> e) {
        h.push_back(e);
        std::size_t k = h.size() - 1;
        while (k > 0 && h[(k - 1) / 2].first < e.first) {
            h[k] = h[(k - 1) / 2];
            k = (k - 1) / 2;
        }
        h[k] = e;
    }

    // Removes the top: moves a hole from the root down to a leaf, always taking the larger child,
    // puts the former last element into the hole and sifts it back up. Popping the last element
    // just clears the vector.
    static void pop(std::vector<std::pair<double, std::uint32_t>>& h) {
        if (h.size() == 1) {
            h.clear();
            return;
        }
        const auto v = h.back();
        h.pop_back();
        const std::size_t len = h.size();
        std::size_t hole = 0;
        // The loop runs only while the hole has two children. len - 1 over 2 is the first index
        // without a right child.
        while (hole < (len - 1) / 2) {
            std::size_t c = 2 * hole + 2;
            // The right child is taken unless the left is strictly larger, so ties send the hole
            // to the right.
            if (h[2 * hole + 1].first > h[c].first) c = 2 * hole + 1;
            h[hole] = h[c];
            hole = c;
        }
        // With an even length, the last inner node has only a left child. The loop stops before
        // it, so the hole is moved there in one step.
        if (len % 2 == 0 && hole == (len - 2) / 2) {
            h[hole] = h[2 * hole + 1];
            hole = 2 * hole + 1;
        }
        // The former last element climbs from the hole past strictly smaller parents. An equal
        // parent stops it.
        while (hole > 0 && h[(hole - 1) / 2].first < v.first) {
            h[hole] = h[(hole - 1) / 2];
            hole = (hole - 1) / 2;
        }
        h[hole] = v;
    }

private:
    // Cell indices of a position, multiplying by the reciprocal of the edge rather than dividing.
    // Results below 0, and NaN, go to 0; results at or beyond n - 1 go to the last cell. A point
    // on the upper face therefore lands in the last cell. With an infinite reciprocal, a zero
    // offset gives NaN and cell 0, and any positive offset gives the last cell.
    std::array<long, 3> cell(double px, double py, double pz) const {
        const double c[3] = {px, py, pz};
        std::array<long, 3> ix;
        for (int a = 0; a < 3; ++a) {
            const double t = std::floor((c[a] - lims_[a][0]) * (1.0 / cs_));
            ix[a] = !(t > 0) ? 0 : t >= double(n_[a] - 1) ? long(n_[a]) - 1 : static_cast<long>(t);
        }
        return ix;
    }

    // go(s) at the start of every shell from first on, as long as it allows;
    // visit(i, d2) for the objects in walk order.
    template <class Go, class Visit>
    void walk(double X, double Y, double Z, long skip, Go go, Visit visit, std::size_t first = 0) const {
        // Takes every live object except skip, computes its shell from the offset to the query's
        // cell, and orders the objects by shell, then offset, then index. go(s) is called when a
        // shell is entered, and the walk ends as soon as go returns false. Distances are computed
        // for visited objects only.
        const std::array<long, 3> q = cell(X, Y, Z);
        // Whole cells between two cells along one axis. An offset of 0 or plus or minus 1 is 0,
        // and -3 gives 2.
        const auto gap = [](long d) { return std::max(std::labs(d), 1L) - 1; };
        struct Item {
            std::uint64_t s;
            std::int32_t dx, dy, dz;
            std::uint32_t i;
        };
        std::vector<Item> order;
        order.reserve(x_.size());
        for (std::uint32_t i = 0; i < x_.size(); ++i) {
            if (!live_[i] || long(i) == skip) continue;
            const std::array<long, 3>& c = cells_[i];
            const long dx = c[0] - q[0], dy = c[1] - q[1], dz = c[2] - q[2];
            // The gaps are squared in 64 bits, since a gap can be close to 2^31 on the huge boxes.
            // For an offset of (-2, -2, 0), the gaps are 1, 1 and 0, g2 = 2 and the shell is 1.
            const unsigned long long g2 = (unsigned long long)(gap(dx)) * gap(dx) +
                                          (unsigned long long)(gap(dy)) * gap(dy) +
                                          (unsigned long long)(gap(dz)) * gap(dz);
            // The double square root can be one off for large g2. The two loops that follow step s
            // to the exact integer square root, so s * s <= g2 < (s + 1) * (s + 1).
            std::uint64_t s = static_cast<std::uint64_t>(std::sqrt(double(g2)));
            while (s * s > g2) --s;
            while ((s + 1) * (s + 1) <= g2) ++s;
            // Objects in shells below first are dropped before sorting, and the close search never
            // visits them.
            if (s >= first) order.push_back(Item{s, std::int32_t(dx), std::int32_t(dy), std::int32_t(dz), i});
        }
        // By shell, then offset; within a cell the items are in index order
        // already, which the stable sorts keep. Shells are grouped first,
        // since most walks stop after a few of them.
        const auto by_offset = [](const Item& a, const Item& b) {
            return std::tie(a.dx, a.dy, a.dz) < std::tie(b.dx, b.dy, b.dz);
        };
        std::vector<std::size_t> begin;
        // A counting sort by shell is used when the shell count is not much larger than the object
        // count; otherwise a stable sort by shell and offset. Both keep index order among equal
        // keys, because items are produced in index order.
        if (nShells_ <= 8 * x_.size() + 64) {
            begin.assign(nShells_ + 1, 0);
            // begin[s + 1] first counts shell s. The prefix sum then turns begin[s] into the start
            // of shell s, and begin[nShells_] into the total.
            for (const Item& item : order) ++begin[item.s + 1];
            for (std::size_t s = 0; s < nShells_; ++s) begin[s + 1] += begin[s];
            std::vector<Item> grouped(order.size());
            std::vector<std::size_t> next(begin.begin(), begin.end() - 1);
            // next holds the write position of each shell. Placing items in their original order
            // keeps each shell in index order.
            for (const Item& item : order) grouped[next[item.s]++] = item;
            order.swap(grouped);
        } else {
            std::stable_sort(order.begin(), order.end(), [&](const Item& a, const Item& b) {
                return a.s < b.s || (a.s == b.s && by_offset(a, b));
            });
        }
        std::size_t shell = first;
        // go is asked about the first shell before anything is visited. A start at or beyond
        // nShells_ visits nothing.
        if (shell >= nShells_ || !go(shell)) return;
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::size_t s = order[k].s;
            // Counting-sort path only: a shell is sorted by offset when the walk first reaches it.
            // Shells never reached are never sorted, and stable sorting keeps index order inside a
            // cell.
            if (!begin.empty() && k == begin[s])
                std::stable_sort(order.begin() + begin[s], order.begin() + begin[s + 1], by_offset);
            // Empty shells between the last visited and this one each get their own go call, so a
            // pruning bound can stop the walk in a gap.
            while (shell < s)
                if (!go(++shell)) return;
            const std::uint32_t i = order[k].i;
            // The distance uses the object's own coordinates, not its cell, so clamped cells do
            // not change distances.
            visit(i, d2_of(x_[i], y_[i], z_[i], X, Y, Z));
        }
    }

    // Coordinates and live flags of all objects ever added, indexed like the grid's objects.
    Vec x_, y_, z_;
    std::vector<char> live_;
    std::vector<std::array<long, 3>> cells_;
    std::array<std::uint32_t, 3> n_;
    double cs_;
    Lims lims_;
    std::size_t nShells_;
};

// Three parallel coordinate vectors, in the layout that MeshGrid's constructor takes.
struct Points {
    Vec x, y, z;
    void add(double a, double b, double c) {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
};

// Reproducible for a given seed. Each point takes three draws, in x, y, z order, from [0, side).
Points uniform(std::size_t n, double side, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, side);
    Points p;
    for (std::size_t i = 0; i < n; ++i) p.add(u(rng), u(rng), u(rng));
    return p;
}

// Tight blobs over a thin background: cells of thousands of points next to
// nearly empty ones.
Points clustered(std::size_t n, double side, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, side);
    std::normal_distribution<double> g(0.0, side * 0.004);
    Points centres = uniform(12, side, seed + 1);
    Points p;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 10 == 0) {
            p.add(u(rng), u(rng), u(rng));
            continue;
        }
        const std::size_t c = i % 12;
        const auto clamp = [&](double v) { return std::min(std::max(v, 0.0), side); };
        p.add(clamp(centres.x[c] + g(rng)), clamp(centres.y[c] + g(rng)), clamp(centres.z[c] + g(rng)));
    }
    return p;
}

// Uniform points scaled by a factor and moved by an offset: far from the
// origin the coordinates are coarse against the cells, near 0 tiny.
Points spread(std::size_t n, double side, double scale, double offset, std::uint64_t seed) {
    Points p = uniform(n, side, seed);
    for (std::size_t i = 0; i < n; ++i) {
        p.x[i] = p.x[i] * scale + offset;
        p.y[i] = offset - p.y[i] * scale;
        p.z[i] = p.z[i] * scale + offset;
    }
    return p;
}

// The points and one more at (at, at, at).
Points with_stray(Points p, double at) {
    p.add(at, at, at);
    return p;
}

// Uniform points with many copies of one of them: a cell holding several
// blocks of points at one distance from each other.
Points with_copies(Points p, std::size_t copies) {
    for (std::size_t k = 0; k < copies; ++k) p.add(p.x[0], p.y[0], p.z[0]);
    return p;
}

// Integer lattice points: distances repeat, so every tie rule is exercised.
Points lattice(int side, int stride) {
    Points p;
    for (int i = 0; i < side; i += stride)
        for (int j = 0; j < side; j += stride)
            for (int k = 0; k < side; ++k) p.add(i, j, k);
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TEST(MeshGridConstruction, RefusalsInCheckOrder) {
    // Each case breaks several rules, and the expected message names the check that fails first.
    // Lengths come before cellsize. All X coordinates are checked before any Y, and Y before Z: a
    // NaN at y[2] loses to one at x[9]. Coordinates are checked before the limits' shape.
    // Non-finite limits are checked before inverted ones, and inverted X before non-finite Y.
    const Vec three = {0.0, 1.0, 2.0};
    const Vec nanAt0 = {kNaN, 1.0, 2.0};
    Vec y12(13, 0.5);
    y12[12] = kNaN;
    Vec x9(10, 0.5), y2(10, 0.5), z10(10, 0.5);
    x9[9] = kNaN;
    y2[2] = kNaN;
    Vec y7(8, 0.5), z0(8, 0.5), x8(8, 0.5);
    y7[7] = kNaN;
    z0[0] = kInf;
    struct Case {
        const char* what;
        Vec x, y, z;
        double cellsize;
        Lims limits;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"lengths", three, {0.0, 1.0}, three, 1.0, {}, "the coordinate vectors differ in length"},
        {"lengths before cellsize", three, three, {0.0}, kNaN, {}, "the coordinate vectors differ in length"},
        {"zero cellsize", three, three, three, 0.0, {}, "cellsize must be positive and finite"},
        {"negative cellsize", three, three, three, -1.0, {}, "cellsize must be positive and finite"},
        {"NaN cellsize", three, three, three, kNaN, {}, "cellsize must be positive and finite"},
        {"infinite cellsize", three, three, three, kInf, {}, "cellsize must be positive and finite"},
        {"NaN at y[12]", Vec(13, 0.5), y12, Vec(13, 0.5), 1.0, {}, "Y coordinate 12 is not finite"},
        {"Y before Z", x8, y7, z0, 1.0, {}, "Y coordinate 7 is not finite"},
        {"X before Y", x9, y2, z10, 1.0, {}, "X coordinate 9 is not finite"},
        {"NaN before limits", nanAt0, three, three, 1.0, {{0, 1}}, "X coordinate 0 is not finite"},
        {"two rows", three, three, three, 1.0, {{0, 2}, {0, 2}}, "the limits matrix must be 3x2"},
        {"short row", three, three, three, 1.0, {{0, 2}, {0}, {0, 2}}, "the limits matrix must be 3x2"},
        {"long row", three, three, three, 1.0, {{0, 2}, {0, 2}, {0, 2, 3}}, "the limits matrix must be 3x2"},
        {"infinite limit", three, three, three, 1.0, {{0, 2}, {0, kInf}, {0, 2}}, "the limits must be finite"},
        {"NaN limit", three, three, three, 1.0, {{kNaN, 2}, {0, 2}, {0, 2}}, "the limits must be finite"},
        {"inverted Z", three, three, three, 1.0, {{0, 2}, {0, 2}, {2, 0}}, "Z limits are inverted (lo > hi)"},
        {"non-finite Y before inverted Z", three, three, three, 1.0, {{0, 2}, {kNaN, 2}, {2, 0}},
         "the limits must be finite"},
        {"inverted X before non-finite Y", three, three, three, 1.0, {{2, 0}, {kNaN, 2}, {0, 2}},
         "X limits are inverted (lo > hi)"},
        {"point above hi", three, three, three, 1.0, {{0, 2}, {0, 1.5}, {0, 2}}, "Y coordinate outside the limits"},
        {"point below lo", three, three, three, 1.0, {{0, 2}, {0, 2}, {0.5, 2}}, "Z coordinate outside the limits"},
        {"empty without limits", {}, {}, {}, 1.0, {}, "an empty set of coordinates requires explicit limits"},
        {"too many cells", {0.0}, {0.0}, {0.0}, 1e-300, {{-5e299, 5e299}, {0, 1}, {0, 1}},
         "the grid would need more than 2147483647 cells along X"},
        {"too many cells along Z", {0.0}, {0.0}, {0.0}, 1.0, {{0, 1}, {0, 1}, {0, 3e9}},
         "the grid would need more than 2147483647 cells along Z"},
        {"box overflows", {}, {}, {}, 1.7e308, {{0, 0}, {0, 0}, {1.7e308, 1.7e308}}, "the box is too large to represent"},
        {"cells beyond 64 bits", {}, {}, {}, 1.0,
         {{0, 2147483647.0}, {0, 2147483647.0}, {0, 2147483647.0}},
         "the grid would need more cells than 64-bit sizes can count or address"},
        // 2147483647 * 44739243 cells fit in 64 bits but exceed 96076792050570581.
        {"cells beyond the list bound", {}, {}, {}, 1.0, {{0, 2147483647.0}, {0, 44739243.0}, {0, 1}},
         "the grid would need more cells than 64-bit sizes can count or address"},
    };
    // Each grid is built inside the closure. The expected text carries the "Error: " prefix, so an
    // IndexError or another exception type fails the comparison.
    for (const Case& c : cases) {
        const std::string got =
            failure_of([&] { MeshGrid g(c.x, c.y, c.z, c.cellsize, c.limits); });
        EXPECT_EQ(got, std::string("Error: ") + c.message) << c.what;
    }
}

// 2e6 * 2e6 * 10 cells with three points. nearestObjects(2, 2u) lists object 1 before object 0,
// because ascending order puts the one at x = 1.5 first.
TEST(MeshGridConstruction, HugeBoxesKeepOnlyTheirOccupiedCells) {
    // 4e13 cells, whose ranges alone would exceed the address space: only
    // the occupied ones are kept, and walks across the empty ones go over
    // those instead, in the same order.
    Points p;
    p.add(0.5, 0.5, 0.5);
    p.add(1.5, 0.5, 0.5);
    p.add(2e6 - 0.5, 2e6 - 0.5, 9.5);
    MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 2e6}, {0, 2e6}, {0, 10}});
    EXPECT_EQ(g.get_nCells(), (std::array<std::uint32_t, 3>{2000000, 2000000, 10}));
    EXPECT_TRUE(MeshGridTestAccess::sparse(g));
    EXPECT_EQ(g.nearestObject(0u), 1u);
    EXPECT_EQ(g.nearestObjects(2, 2u), (Ids{1, 0}));
    EXPECT_EQ(g.nearestObject(1e6, 1e6, 5.0), 1u);
    EXPECT_EQ(g.closeObjects(0.5, 0.5, 0.5, 3e6, 0.0), (Ids{0, 1, 2}));
    EXPECT_EQ(g.get_ObjectsInCell(0.2, 0.9, 0.3), (Ids{0}));
    EXPECT_TRUE(g.get_ObjectsInCell(1e6, 1e6, 5.0).empty());
    // The appended object sits in a cell that had no entry. It is found from three cells away, and
    // its cell then lists only it.
    const std::uint32_t k = g.addObject(1e6, 1e6, 5.0);
    EXPECT_EQ(g.nearestObject(1e6 + 3, 1e6, 5.0), k);
    EXPECT_EQ(g.get_ObjectsInCell(1e6, 1e6, 5.0), (Ids{k}));
    g.removeObject(0);
    g.removeObject(k);
    // With objects 0 and k removed, the two nearest to the box centre are the remaining ones, 1
    // and 2, in ascending distance.
    EXPECT_EQ(g.nearestObjects(2, 1e6, 1e6, 5.0), (Ids{1, 2}));
    // A box as large with cells at each point in a shared table all the same.
    const MeshGrid copy(g);
    EXPECT_EQ(MeshGridTestAccess::table(copy), MeshGridTestAccess::table(g));
    EXPECT_EQ(copy.nearestObject(0.0, 0.0, 0.0), 1u);
}

// Checks each axis against a box computed here. Without limits the data range is padded by 1e-6 of
// its span on both sides. Then n = max(1, ceil(span / edge)), and the slack n * edge - span is
// split equally. For the flat points, y spans 10.00002, and with edge 2 that gives 6 cells.
TEST(MeshGridConstruction, BoxIsWidenedToWholeCells) {
    // Expected boxes by the widening rule: n = ceil(span / edge), centred.
    struct Case {
        const char* what;
        Points p;
        double cellsize;
        Lims limits;
        std::array<std::uint32_t, 3> cells;
    };
    Points flat;
    flat.add(3.0, 0.0, 0.0);
    flat.add(3.0, 10.0, 5.0);
    flat.add(3.0, 4.0, 1.0);
    Points one;
    one.add(1.0, 2.0, 3.0);
    const std::vector<Case> cases = {
        {"derived from points", uniform(50, 10.0, 3), 2.5, {}, {0, 0, 0}},
        {"flat x without limits", flat, 2.0, {}, {1, 6, 3}},
        {"single point", one, 0.5, {}, {1, 1, 1}},
        {"given limits", uniform(50, 10.0, 4), 3.0, {{0, 10}, {-1, 10}, {0, 12}}, {4, 4, 4}},
        {"empty with limits", Points{}, 1.5, {{0, 10}, {0, 1}, {-3, 3}}, {7, 1, 4}},
    };
    for (const Case& c : cases) {
        const MeshGrid g(c.p.x, c.p.y, c.p.z, c.cellsize, c.limits);
        const Lims box = g.get_lims();
        ASSERT_EQ(box.size(), 3u) << c.what;
        const Vec* coords[3] = {&c.p.x, &c.p.y, &c.p.z};
        for (int a = 0; a < 3; ++a) {
            double lo, hi;
            if (c.limits.empty()) {
                const auto mm = std::minmax_element(coords[a]->begin(), coords[a]->end());
                const double pad = (*mm.second - *mm.first) * 1e-6;
                lo = *mm.first - pad;
                hi = pad + *mm.second;
            } else {
                lo = c.limits[a][0];
                hi = c.limits[a][1];
            }
            const double span = hi - lo;
            const double n = std::max(1.0, std::ceil(span / c.cellsize));
            const double pad = ((n * c.cellsize) - span) * 0.5;
            ASSERT_GE(pad, 0.0) << c.what;
            // The expected count and faces are computed with these very operations, and the
            // comparisons are exact, so the grid's box must equal the formula bit for bit.
            EXPECT_EQ(g.get_nCells()[a], std::uint32_t(n)) << c.what << " axis " << a;
            if (c.cells[0] != 0) {
                EXPECT_EQ(g.get_nCells()[a], c.cells[a]) << c.what << " axis " << a;
            }
            EXPECT_EQ(box[a][0], lo - pad) << c.what << " axis " << a;
            EXPECT_EQ(box[a][1], pad + hi) << c.what << " axis " << a;
        }
        EXPECT_EQ(g.get_cellsize(), c.cellsize);
        EXPECT_EQ(g.get_nObjects(), c.p.x.size());
    }
    // All x equal: one cell of one edge, centred on that x.
    const MeshGrid g(flat.x, flat.y, flat.z, 2.0);
    // Zero span gives n = 1 and slack 2, split 1 and 1 around x = 3.
    EXPECT_EQ(g.get_lims()[0], (Vec{2.0, 4.0}));
}

TEST(MeshGridConstruction, WideningNeverShrinksTheGivenLimits) {
    // 33 * 0.7 / (3 * 0.7) rounds to exactly 11 while 11 cells of 3 * 0.7 are
    // shorter than the span, so centring 11 cells would pull both faces in
    // and the points on them would be refused.
    Points p;
    // Points run along a diagonal from one corner of the limits to the opposite one, so each face
    // of the box holds a point.
    for (int i = 0; i < 34; ++i) p.add(i * 0.7, i * 0.7, (33 - i) * 0.7);
    const double edge = 3 * 0.7;
    const double hi = 33 * 0.7;
    ASSERT_EQ(std::ceil(hi / edge), 11.0);
    ASSERT_LT(11 * edge, hi);
    const Lims limits = {{0, hi}, {0, hi}, {0, hi}};
    const MeshGrid g(p.x, p.y, p.z, edge, limits);
    EXPECT_EQ(g.get_nCells(), (std::array<std::uint32_t, 3>{11, 11, 11}));
    for (const auto& row : g.get_lims()) {
        EXPECT_LE(row[0], 0.0);
        EXPECT_GE(row[1], hi);
    }
    // The points on the faces lie in the edge cells and are found.
    EXPECT_EQ(g.get_CellCoords(0, 0, hi), (std::array<std::uint32_t, 3>{0, 0, 10}));
    EXPECT_EQ(g.get_CellCoords(hi, hi, 0), (std::array<std::uint32_t, 3>{10, 10, 0}));
    EXPECT_EQ(g.nearestObject(0.0, 0.0, hi), 0u);
    EXPECT_EQ(g.nearestObject(hi, hi, 0.0), 33u);
    const Reference ref(g, p.x, p.y, p.z);
    // Each point's five nearest must match the reference, which bins with the widened box the grid
    // reports.
    for (std::uint32_t i = 0; i < 34; ++i) EXPECT_EQ(g.nearestObjects(5, i), ref.nearest(5, p.x[i], p.y[i], p.z[i], i));

    // The same points with the literal 2.1 need no mending: the box is the usual one.
    const MeshGrid plain(p.x, p.y, p.z, 2.1, limits);
    const double pad = ((11 * 2.1) - hi) * 0.5;
    ASSERT_GE(pad, 0.0);
    EXPECT_EQ(plain.get_lims()[0], (Vec{0 - pad, pad + hi}));

    // A grid on the widened box of another keeps that box and its cells.
    const MeshGrid again(p.x, p.y, p.z, edge, g.get_lims());
    EXPECT_EQ(again.get_lims(), g.get_lims());
    EXPECT_EQ(again.get_nCells(), g.get_nCells());
}

// Limits equal to the data's exact extremes are accepted. Moving the lower X limit up by one ulp
// leaves the smallest x outside and is refused.
TEST(MeshGridConstruction, LimitsAtTheExtremesAreAccepted) {
    const Points p = uniform(40, 5.0, 7);
    const auto [xmin, xmax] = std::minmax_element(p.x.begin(), p.x.end());
    const auto [ymin, ymax] = std::minmax_element(p.y.begin(), p.y.end());
    const auto [zmin, zmax] = std::minmax_element(p.z.begin(), p.z.end());
    const Lims exact = {{*xmin, *xmax}, {*ymin, *ymax}, {*zmin, *zmax}};
    EXPECT_NO_THROW(MeshGrid(p.x, p.y, p.z, 1.0, exact));
    Lims above = exact;
    above[0][0] = std::nextafter(*xmin, kInf);
    EXPECT_EQ(failure_of([&] { MeshGrid(p.x, p.y, p.z, 1.0, above); }), "Error: X coordinate outside the limits");
}

// The point on the upper face (4, 4, 4) lands in cell (3, 3, 3), which has linear index (3 * 4 +
// 3) * 4 + 3 = 63. The linear index runs x-major, as getLinearIndex(1, 2, 3) = 27 shows. Cell
// lists are in index order, {1, 3, 4}, whatever the input order.
TEST(MeshGridConstruction, CellsAreSortedAndUpperFaceIsInTheLastCell) {
    Points p;
    p.add(4.0, 4.0, 4.0);  // on the upper face
    p.add(0.5, 0.5, 0.5);
    p.add(3.5, 0.1, 0.2);
    p.add(0.6, 0.4, 0.1);
    p.add(0.0, 0.0, 0.0);
    const MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 4}, {0, 4}, {0, 4}});
    EXPECT_EQ(g.get_nCells(), (std::array<std::uint32_t, 3>{4, 4, 4}));
    EXPECT_EQ(g.get_CellCoords(4, 4, 4), (std::array<std::uint32_t, 3>{3, 3, 3}));
    EXPECT_EQ(g.get_Cell(4, 4, 4), 63u);
    EXPECT_EQ(g.get_Cell(3.5, 0.1, 0.2), g.getLinearIndex(3, 0, 0));
    EXPECT_EQ(g.getLinearIndex(1, 2, 3), (1u * 4 + 2) * 4 + 3);
    EXPECT_EQ(g.get_ObjectsInCell(0.2, 0.9, 0.3), (Ids{1, 3, 4}));
    EXPECT_EQ(g.get_ObjectsInCell(4, 4, 4), (Ids{0}));
    EXPECT_TRUE(g.get_ObjectsInCell(2, 2, 2).empty());
}

// One cell: the shell count is ceil(sqrt(3) + sqrt(3)) = 4, and only shell 0 holds an offset, the
// cell itself. From the origin, the squared distances are 0.14 for object 0, 1.31 for object 1 and
// 0.75 for object 2, so the order is 0, 2, 1.
TEST(MeshGridShells, OneCellGridHasFourShellsAndFindsEverything) {
    Points p;
    p.add(0.1, 0.2, 0.3);
    p.add(0.9, 0.1, 0.7);
    p.add(0.5, 0.5, 0.5);
    const MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 1}, {0, 1}, {0, 1}});
    const auto& shells = MeshGridTestAccess::shells(g);
    ASSERT_EQ(shells.size(), 4u);
    ASSERT_EQ(shells[0].size(), 1u);
    EXPECT_EQ(shells[0][0].dx, 0);
    EXPECT_EQ(shells[0][0].dy, 0);
    EXPECT_EQ(shells[0][0].dz, 0);
    for (std::size_t s = 1; s < 4; ++s) EXPECT_TRUE(shells[s].empty());
    EXPECT_EQ(g.nearestObjects(3, 0.0, 0.0, 0.0), (Ids{0, 2, 1}));
    EXPECT_EQ(g.nearestObject(2), 0u);
    EXPECT_EQ(g.closeObjects(0.5, 0.5, 0.5, 10.0, 0.0), (Ids{0, 1, 2}));
}

TEST(MeshGridShells, OffsetsGroupedByWholeCellsBetween) {
    // An empty grid with explicit limits still builds its shells. Offsets range over -(n - 1) to n
    // - 1 per axis, 9 * 5 * 1 = 45 in all.
    const MeshGrid g({}, {}, {}, 1.0, {{0, 5}, {0, 3}, {0, 1}});
    const auto& shells = MeshGridTestAccess::shells(g);
    // ceil(sqrt(25 + 9 + 1) + sqrt(3)) = ceil(7.65) = 8.
    ASSERT_EQ(shells.size(), 8u);
    EXPECT_EQ(shells[0].size(), 9u);  // 3 x 3 x 1
    std::size_t total = 0;
    for (std::size_t s = 0; s < shells.size(); ++s) {
        for (std::size_t k = 0; k < shells[s].size(); ++k) {
            const GridOffset& o = shells[s][k];
            const auto gap = [](int d) { return std::max(std::abs(d), 1) - 1; };
            const int q = gap(o.dx) * gap(o.dx) + gap(o.dy) * gap(o.dy) + gap(o.dz) * gap(o.dz);
            // The size_t conversion truncates, so this is floor(sqrt(q)), the same rule as the
            // grid's shells.
            EXPECT_EQ(std::size_t(std::sqrt(double(q))), s);
            if (k > 0) {
                const GridOffset& b = shells[s][k - 1];
                // Within a shell, offsets must be strictly increasing in (dx, dy, dz) order, so
                // none repeats.
                EXPECT_TRUE(std::tie(b.dx, b.dy, b.dz) < std::tie(o.dx, o.dy, o.dz)) << "shell " << s;
            }
        }
        total += shells[s].size();
    }
    EXPECT_EQ(total, 9u * 5u * 1u);
    // Shell 1 holds the offsets with one whole cell between along some axis.
    EXPECT_EQ(shells[1].front().dx, -2);
    EXPECT_EQ(shells[1].front().dy, -2);
}

// ---------------------------------------------------------------------------
// Objects, copies, lifecycle

TEST(MeshGridObjects, RemoveTwiceAndIsAlive) {
    // Removing an index twice, or one past the end, throws without changing the live count.
    // isAlive answers false for both, and for the largest 32-bit index, without throwing.
    const Points p = uniform(20, 4.0, 11);
    MeshGrid g(p.x, p.y, p.z, 1.0);
    g.removeObject(5);
    EXPECT_EQ(g.get_nObjects(), 19u);
    EXPECT_EQ(failure_of([&] { g.removeObject(5); }), "IndexError: object index has been removed");
    EXPECT_EQ(failure_of([&] { g.removeObject(20); }), "IndexError: object index out of range");
    EXPECT_EQ(g.get_nObjects(), 19u);
    EXPECT_FALSE(g.isAlive(5));
    EXPECT_TRUE(g.isAlive(4));
    EXPECT_FALSE(g.isAlive(20));
    EXPECT_FALSE(g.isAlive(4294967295u));
    const Ids inCell = g.get_ObjectsInCell(p.x[5], p.y[5], p.z[5]);
    // A removed object leaves its cell list and every search result.
    EXPECT_EQ(std::count(inCell.begin(), inCell.end(), 5u), 0);
    for (std::uint32_t i = 0; i < 20; ++i) {
        if (i == 5) continue;
        const Ids near = g.nearestObjects(18, i);
        EXPECT_EQ(std::count(near.begin(), near.end(), 5u), 0);
        EXPECT_NE(g.nearestObject(i), 5u);
    }
}

// Removals in parts of cells, on threads of their own, leave the grid exactly
// as removing the batch one by one does: the cells' orders, the positions of
// the removed, the counts and the pruning of the occupied cells, which the
// emptying batches below trigger in their middle, with cells emptied later
// in the batch.
TEST(MeshGridObjects, RemovalsInPartsAreTheOneByOneRemovals) {
    // Each case is split into parts by cell. Every batch is removed both one by one on serial and
    // by part on threads on parted, then the two full states are compared.
    struct Case {
        const char* what;
        Points points;
        double cellsize;
        Lims limits;
        std::uint32_t parts;
    };
    Points one;  // forty copies of one point: one cell
    for (int k = 0; k < 40; ++k) one.add(2.0, 2.0, 2.0);
    const std::vector<Case> cases = {
        {"uniform, dense", uniform(3000, 10.0, 71), 1.0, {}, 5},
        {"clustered", clustered(3000, 10.0, 72), 0.5, {}, 7},
        {"sparse", uniform(2000, 10.0, 73), 0.5, {{-1e6, 1e6}, {0.0, 10.0}, {0.0, 10.0}}, 3},
        {"one part", uniform(500, 4.0, 74), 1.0, {}, 1},
        {"most parts", uniform(500, 4.0, 75), 1.0, {}, 255},
        {"one cell", one, 1.0, {}, 4},
    };
    for (const Case& c : cases) {
        MeshGrid serial(c.points.x, c.points.y, c.points.z, c.cellsize, c.limits);
        MeshGrid parted = serial;
        // One part number per object, at most c.parts - 1, with all objects of a cell in the same
        // part.
        const std::vector<std::uint8_t> parts = parted.cellParts(c.parts);
        // Objects of one cell share a part, and every part is a part.
        for (std::uint32_t i = 0; i < parts.size(); ++i) {
            EXPECT_LT(parts[i], c.parts);
            for (const std::uint32_t j : serial.get_ObjectsInCell(c.points.x[i], c.points.y[i], c.points.z[i]))
                ASSERT_EQ(parts[j], parts[i]) << c.what;
        }
        Ids order(c.points.x.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
        std::vector<MeshGrid::PartRemovals> removals(c.parts);
        std::size_t at = 0;
        bool pruned = false;
        // A tenth, then a third, then most of what is left, then the rest.
        for (const double share : {0.1, 0.3, 0.5, 1.0}) {
            // Takes the given share of what is left, rounded half up. With 3000 objects, 300 go
            // first, then 810 of the remaining 2700. A share of 1.0 takes everything left.
            const std::size_t end = at + static_cast<std::size_t>(share * double(order.size() - at) + 0.5);
            const Ids batch(order.begin() + long(at), order.begin() + long(end));
            const std::size_t before = MeshGridTestAccess::occupied(serial);
            for (const std::uint32_t i : batch) serial.removeObject(i);
            pruned = pruned || MeshGridTestAccess::occupied(serial) < before;
            std::vector<std::thread> threads;
            // One thread per part, each writing only its own removals slot. endRemovals then
            // applies the collected results on the calling thread.
            for (std::uint32_t k = c.parts; k-- > 0;)
                threads.emplace_back([&, k] { parted.removeObjectsOfPart(batch, parts, std::uint8_t(k), removals[k]); });
            for (std::thread& t : threads) t.join();
            parted.endRemovals(removals);
            ASSERT_EQ(MeshGridTestAccess::state(parted), MeshGridTestAccess::state(serial)) << c.what << " " << end;
            at = end;
        }
        // At least one batch must have emptied a cell, so that pruning ran mid-batch on serial and
        // the parted path had to reproduce it.
        EXPECT_TRUE(pruned) << c.what;
        EXPECT_EQ(parted.get_nObjects(), 0u);
    }
}

TEST(MeshGridObjects, RemovalsInPartsRefuse) {
    const Points p = uniform(50, 4.0, 76);
    MeshGrid g(p.x, p.y, p.z, 1.0);
    // The part count must fit in one byte and be at least 1.
    EXPECT_EQ(failure_of([&] { g.cellParts(0); }), "Error: the cells go into 1 to 255 parts");
    EXPECT_EQ(failure_of([&] { g.cellParts(256); }), "Error: the cells go into 1 to 255 parts");
    const std::vector<std::uint8_t> parts = g.cellParts(2);
    MeshGrid::PartRemovals out;
    // The part removal checks indices as removeObject does: removed first, then out of range.
    g.removeObject(3);
    EXPECT_EQ(failure_of([&] { g.removeObjectsOfPart({3}, parts, parts[3], out); }),
              "IndexError: object index has been removed");
    EXPECT_EQ(failure_of([&] { g.removeObjectsOfPart({50}, parts, 0, out); }), "IndexError: object index out of range");
    // Appending changes the object count, so the old parts vector no longer matches this grid's
    // objects, and new parts cannot be computed.
    g.addObject(1.0, 1.0, 1.0);
    EXPECT_EQ(failure_of([&] { g.removeObjectsOfPart({4}, parts, parts[4], out); }),
              "Error: the parts are not those of this grid's objects");
    EXPECT_EQ(failure_of([&] { g.cellParts(2); }), "Error: the cells of a grid with appended objects have no parts");
}

TEST(MeshGridObjects, ObjectsByCellAndPositions) {
    const Points p = uniform(500, 6.0, 13);
    MeshGrid g(p.x, p.y, p.z, 1.0);
    // Removes the first, a middle and the last index. objectsByCell must then list the remaining
    // 497 once each.
    for (const std::uint32_t i : {0u, 7u, 499u}) g.removeObject(i);
    const Ids byCell = g.objectsByCell();
    ASSERT_EQ(byCell.size(), 497u);
    // Cell by cell, and within a cell ascending, as the cell lists hold them.
    for (std::size_t k = 1; k < byCell.size(); ++k) {
        const std::uint32_t a = byCell[k - 1], b = byCell[k];
        const std::uint64_t ca = g.get_Cell(p.x[a], p.y[a], p.z[a]), cb = g.get_Cell(p.x[b], p.y[b], p.z[b]);
        // Cells in increasing linear index; inside a cell, ascending object index.
        EXPECT_TRUE(ca < cb || (ca == cb && a < b)) << k;
    }
    Ids sorted = byCell;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    for (const std::uint32_t i : byCell) EXPECT_TRUE(g.isAlive(i));
    // Positions are those given, removed objects' included.
    for (const std::uint32_t i : {0u, 7u, 8u, 499u})
        EXPECT_EQ(g.get_Position(i), (std::array<double, 3>{p.x[i], p.y[i], p.z[i]})) << i;
    EXPECT_EQ(failure_of([&] { g.get_Position(500); }), "IndexError: object index out of range");
}

TEST(MeshGridObjects, AddObject) {
    const Points p = uniform(30, 4.0, 12);
    MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 4}, {0, 4}, {0, 4}});
    // addObject checks X, then Y, then Z against the box. NaN counts as outside, and with NaN x,
    // negative y and z beyond the box, X is the axis reported.
    for (const auto& bad : std::vector<std::pair<std::array<double, 3>, const char*>>{
             {{4.5, 1, 1}, "Error: X coordinate outside the box"},
             {{1, -0.1, 1}, "Error: Y coordinate outside the box"},
             {{1, 1, kNaN}, "Error: Z coordinate outside the box"},
             {{kNaN, -1, 9}, "Error: X coordinate outside the box"}}) {
        EXPECT_EQ(failure_of([&] { g.addObject(bad.first[0], bad.first[1], bad.first[2]); }), bad.second);
    }
    EXPECT_EQ(g.get_nObjects(), 30u);
    EXPECT_EQ(failure_of([&] { g.removeObject(30); }), "IndexError: object index out of range");

    // Appending returns the old object count, 30. The object goes to the end of its cell's list,
    // after object 3, the one it duplicates.
    const std::uint32_t k = g.addObject(p.x[3], p.y[3], p.z[3]);
    EXPECT_EQ(k, 30u);
    EXPECT_EQ(g.get_nObjects(), 31u);
    EXPECT_TRUE(g.isAlive(30));
    const Ids cell = g.get_ObjectsInCell(p.x[3], p.y[3], p.z[3]);
    EXPECT_EQ(cell.back(), 30u);
    // Object 3 and the copy of it are each other's nearest.
    EXPECT_EQ(g.nearestObject(30), 3u);
    EXPECT_EQ(g.nearestObject(3), 30u);
    EXPECT_EQ(g.nearestObjects(1, 3)[0], 30u);
    // At the position itself the first visited wins: object 3 comes first in the cell.
    EXPECT_EQ(g.nearestObject(p.x[3], p.y[3], p.z[3]), 3u);
    // Rmin = Rmax = 0 still finds exact coincidences, because both bounds are inclusive.
    const Ids both = g.closeObjects(p.x[3], p.y[3], p.z[3], 0.0, 0.0);
    EXPECT_EQ(both, (Ids{3, 30}));
    g.removeObject(30);
    // Indices are not reused: after removing 30, the next one appended is 31, and 30 stays dead.
    EXPECT_EQ(g.addObject(0, 0, 0), 31u);
    EXPECT_FALSE(g.isAlive(30));
}

TEST(MeshGridObjects, CopiesShareOnlyTheShellTable) {
    const Points p = uniform(60, 6.0, 13);
    auto original = std::make_unique<MeshGrid>(p.x, p.y, p.z, 1.5);
    // Copy construction and copy assignment both share the original's shell table. Objects and
    // live flags are separate, as the removal on copy shows.
    MeshGrid copy(*original);
    EXPECT_EQ(MeshGridTestAccess::table(copy), MeshGridTestAccess::table(*original));
    MeshGrid assigned;
    assigned = copy;
    EXPECT_EQ(MeshGridTestAccess::table(assigned), MeshGridTestAccess::table(*original));

    copy.removeObject(7);
    EXPECT_TRUE(original->isAlive(7));
    EXPECT_EQ(original->get_nObjects(), 60u);
    EXPECT_TRUE(assigned.isAlive(7));
    const Ids before = original->nearestObjects(10, 1.0, 2.0, 3.0);
    // Destroying the original must not free the table that copy and assigned still use.
    original.reset();
    // The copy keeps its own points and the shared table alive.
    EXPECT_EQ(copy.get_nObjects(), 59u);
    EXPECT_EQ(assigned.nearestObjects(10, 1.0, 2.0, 3.0), before);
    const Ids after = copy.nearestObjects(10, 1.0, 2.0, 3.0);
    EXPECT_EQ(std::count(after.begin(), after.end(), 7u), 0);

    // Assigning an empty grid releases everything; moving leaves an empty grid.
    MeshGrid moved(std::move(copy));
    EXPECT_EQ(moved.get_nObjects(), 59u);
    EXPECT_EQ(failure_of([&] { copy.nearestObject(1.0, 1.0, 1.0); }), "Error: the grid holds no box");
    assigned = MeshGrid();
    EXPECT_EQ(assigned.get_nObjects(), 0u);
    EXPECT_EQ(failure_of([&] { assigned.get_Cell(1, 1, 1); }), "Error: the grid holds no box");

    // Move assignment hands over the points and the table, and empties the source;
    // assigning a grid to itself changes nothing.
    const void* table = MeshGridTestAccess::table(moved);
    MeshGrid target(p.x, p.y, p.z, 0.5);
    target = std::move(moved);
    EXPECT_EQ(MeshGridTestAccess::table(target), table);
    EXPECT_EQ(target.nearestObjects(10, 1.0, 2.0, 3.0), after);
    EXPECT_EQ(failure_of([&] { moved.get_Cell(1, 1, 1); }), "Error: the grid holds no box");
    MeshGrid& alias = target;
    // Self-assignment through a reference keeps all 59 objects and the same search results.
    target = alias;
    EXPECT_EQ(target.get_nObjects(), 59u);
    EXPECT_EQ(target.nearestObjects(10, 1.0, 2.0, 3.0), after);
}

TEST(MeshGridObjects, ValueInitialisedGridHoldsNoBox) {
    MeshGrid g;
    EXPECT_EQ(g.get_nObjects(), 0u);
    EXPECT_FALSE(g.isAlive(0));
    EXPECT_TRUE(g.get_lims().empty());
    const std::string none = "Error: the grid holds no box";
    // Every call that needs the box refuses with the same message. Calls by object index report
    // the index as out of range instead, since no object exists.
    EXPECT_EQ(failure_of([&] { g.get_CellCoords(0, 0, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.get_ObjectsInCell(0, 0, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.addObject(0, 0, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.nearestObjects(0, 0, 0, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.nearestObject(0, 0, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.closeObjects(0, 0, 0, 1, 0); }), none);
    EXPECT_EQ(failure_of([&] { g.nearestObjects(1, 0u); }), "IndexError: object index out of range");
    EXPECT_EQ(failure_of([&] { g.removeObject(0); }), "IndexError: object index out of range");
}

// ---------------------------------------------------------------------------
// Searches: errors

TEST(MeshGridSearch, Refusals) {
    Points p = uniform(10, 2.0, 21);
    // Ten points, object 4 removed: nine live, so by-object searches have eight neighbours.
    MeshGrid g(p.x, p.y, p.z, 0.5, {{0, 2}, {0, 2}, {0, 2}});
    g.removeObject(4);
    MeshGrid empty({}, {}, {}, 1.0, {{0, 1}, {0, 1}, {0, 1}});
    MeshGrid single(Vec{0.5}, Vec{0.5}, Vec{0.5}, 1.0);
    MeshGrid emptied(Vec{0.5, 0.6}, Vec{0.5, 0.6}, Vec{0.5, 0.6}, 1.0);
    emptied.removeObject(0);
    emptied.removeObject(1);
    struct Case {
        const char* what;
        std::function<void()> call;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"outside even with N = 0", [&] { g.nearestObjects(0, 3.0, 1.0, 1.0); }, "Error: X coordinate outside the box"},
        {"NaN position", [&] { g.nearestObjects(1, 1.0, kNaN, 1.0); }, "Error: Y coordinate outside the box"},
        {"outside before N", [&] { g.nearestObjects(100, 1.0, 1.0, -1.0); }, "Error: Z coordinate outside the box"},
        {"N above live count", [&] { g.nearestObjects(10, 1.0, 1.0, 1.0); }, "Error: N is larger than the number of objects"},
        {"N equal to live count by object", [&] { g.nearestObjects(9, 0u); },
         "Error: N is larger than the number of available neighbours"},
        {"removed object", [&] { g.nearestObjects(1, 4u); }, "IndexError: object index has been removed"},
        {"index before N", [&] { g.nearestObjects(100, 10u); }, "IndexError: object index out of range"},
        {"nearestObject outside", [&] { g.nearestObject(1.0, 2.5, 1.0); }, "Error: Y coordinate outside the box"},
        {"nearestObject outside an empty grid", [&] { empty.nearestObject(1.0, 1.0, 2.0); },
         "Error: Z coordinate outside the box"},
        {"nearestObject on an empty grid", [&] { empty.nearestObject(0.5, 0.5, 0.5); },
         "Error: the grid holds no objects"},
        {"nearestObject on an emptied grid", [&] { emptied.nearestObject(0.5, 0.5, 0.5); },
         "Error: the grid holds no objects"},
        {"nearestObject alone", [&] { single.nearestObject(0u); }, "Error: no other object remains in the grid"},
        {"nearestObject removed", [&] { g.nearestObject(4u); }, "IndexError: object index has been removed"},
        {"radii: outside first", [&] { g.closeObjects(1.0, 1.0, 9.0, kNaN, 0.0); }, "Error: Z coordinate outside the box"},
        {"radii: NaN before negative", [&] { g.closeObjects(1.0, 1.0, 1.0, -1.0, kNaN); }, "Error: a radius is NaN"},
        {"radii: Rmax < 0", [&] { g.closeObjects(1.0, 1.0, 1.0, -1.0, -2.0); }, "Error: Rmax < 0"},
        {"radii: Rmin < 0", [&] { g.closeObjects(1.0, 1.0, 1.0, 1.0, -2.0); }, "Error: Rmin < 0"},
        {"radii: Rmax < Rmin", [&] { g.closeObjects(1.0, 1.0, 1.0, 1.0, 2.0); }, "Error: Rmax < Rmin"},
        {"radii: index first", [&] { g.closeObjects(4u, kNaN, 0.0); }, "IndexError: object index has been removed"},
        {"radii by object", [&] { g.closeObjects(3u, 1.0, kInf); }, "Error: Rmax < Rmin"},
        {"negative zero passes", [&] { g.closeObjects(1.0, 1.0, 1.0, -0.0, -0.0); }, "<no error>"},
        {"infinite radii pass", [&] { g.closeObjects(3u, kInf, kInf); }, "<no error>"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.call), c.failure) << c.what;
    // IndexError is a meshsearch::Error and a std::runtime_error.
    try {
        g.nearestObject(4u);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(dynamic_cast<const Error*>(&e), nullptr);
    }
}

// ---------------------------------------------------------------------------
// Searches: results

TEST(MeshGridSearch, CountsAtTheLimits) {
    // Objects 0 and 17 are removed, leaving 38. N = 0 gives an empty result. N = 38 returns every
    // live object once, in non-decreasing distance. By object 5, N = 37 returns all others.
    const Points p = uniform(40, 3.0, 31);
    MeshGrid g(p.x, p.y, p.z, 0.75);
    g.removeObject(0);
    g.removeObject(17);
    EXPECT_TRUE(g.nearestObjects(0, 1.0, 1.0, 1.0).empty());
    EXPECT_TRUE(g.nearestObjects(0, 5u).empty());
    const Ids all = g.nearestObjects(38, 1.0, 1.0, 1.0);
    ASSERT_EQ(all.size(), 38u);
    for (std::size_t k = 1; k < all.size(); ++k)
        EXPECT_LE(d2_of(p.x[all[k - 1]], p.y[all[k - 1]], p.z[all[k - 1]], 1, 1, 1),
                  d2_of(p.x[all[k]], p.y[all[k]], p.z[all[k]], 1, 1, 1));
    Ids sorted = all;
    std::sort(sorted.begin(), sorted.end());
    Ids live;
    for (std::uint32_t i = 0; i < 40; ++i)
        if (i != 0 && i != 17) live.push_back(i);
    EXPECT_EQ(sorted, live);
    Ids others = g.nearestObjects(37, 5u);
    std::sort(others.begin(), others.end());
    live.erase(std::find(live.begin(), live.end(), 5u));
    EXPECT_EQ(others, live);
}

TEST(MeshGridSearch, TiesFollowTheHeap) {
    // Three objects at squared distance 1 from the query, in one cell: the
    // heap pops them back in reverse order of visit, not in index order.
    Points p;
    p.add(1.0, 0.0, 0.0);
    p.add(0.0, 1.0, 0.0);
    p.add(0.0, 0.0, 1.0);
    p.add(1.9, 1.9, 1.9);
    const MeshGrid g(p.x, p.y, p.z, 2.0, {{0, 2}, {0, 2}, {0, 2}});
    // All three have squared distance 1 and are pushed as 0, 1, 2; equal keys never sift, so the
    // heap is [0, 1, 2]. The first pop gives 0 for the last place and leaves [1, 2], then 1, then
    // 2, so the result reads {2, 1, 0}.
    EXPECT_EQ(g.nearestObjects(3, 0.0, 0.0, 0.0), (Ids{2, 1, 0}));
    // With the far one pushed too, the pops deliver another order again.
    EXPECT_EQ(g.nearestObjects(4, 0.0, 0.0, 0.0), (Ids{1, 0, 2, 3}));
    // Competing for the last place, the one already held stays.
    EXPECT_EQ(g.nearestObjects(1, 0.0, 0.0, 0.0), (Ids{0}));
    // With N = 2, the heap holds [0, 1]; popping 0 first puts it last.
    EXPECT_EQ(g.nearestObjects(2, 0.0, 0.0, 0.0), (Ids{1, 0}));
    // nearestObject keeps the first visited.
    EXPECT_EQ(g.nearestObject(0.0, 0.0, 0.0), 0u);

    // Equal distances across cells: the visit order decides which are held.
    Points q;
    q.add(1.5, 1.0, 1.0);
    q.add(0.5, 1.0, 1.0);
    q.add(1.0, 1.5, 1.0);
    q.add(1.0, 1.0, 0.5);
    const MeshGrid h(q.x, q.y, q.z, 1.0, {{0, 2}, {0, 2}, {0, 2}});
    // Four points half an edge from the query, in different cells. Which ones are held and in what
    // order depends on the offset order of their cells, so the reference decides.
    const Reference ref(h, q.x, q.y, q.z);
    for (std::uint32_t N = 1; N <= 4; ++N) EXPECT_EQ(h.nearestObjects(N, 1.0, 1.0, 1.0), ref.nearest(N, 1, 1, 1, -1));
    EXPECT_EQ(h.nearestObject(1.0, 1.0, 1.0), std::uint32_t(ref.nearest_one(1, 1, 1, -1)));
}

TEST(MeshGridSearch, SelfExclusionComparesIndicesNotDistances) {
    Points p;
    // Objects 0 and 1 coincide. Excluding a query object goes by index, so its twin at distance 0
    // is still found, and from object 1 the result is {0, 2}.
    p.add(1.0, 1.0, 1.0);
    p.add(1.0, 1.0, 1.0);
    p.add(1.2, 1.0, 1.0);
    const MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 2}, {0, 2}, {0, 2}});
    EXPECT_EQ(g.nearestObjects(2, 1.0, 1.0, 1.0), (Ids{1, 0}));
    EXPECT_EQ(g.nearestObjects(1, 0u), (Ids{1}));
    EXPECT_EQ(g.nearestObjects(2, 1u), (Ids{0, 2}));
    EXPECT_EQ(g.nearestObject(0u), 1u);
    EXPECT_EQ(g.nearestObject(1u), 0u);
    EXPECT_EQ(g.closeObjects(0u, 0.0, 0.0), (Ids{1}));
    EXPECT_EQ(g.closeObjects(1.0, 1.0, 1.0, 0.0, 0.0), (Ids{0, 1}));
}

TEST(MeshGridSearch, CloseObjectsBounds) {
    Points p;
    // Distances from object 0 are 0, 1, 2 and 3.5; object 4 lies about 12.1 away.
    p.add(2.0, 2.0, 2.0);
    p.add(3.0, 2.0, 2.0);  // distance 1
    p.add(2.0, 4.0, 2.0);  // distance 2
    p.add(2.0, 2.0, 5.5);  // distance 3.5
    p.add(9.0, 9.0, 9.0);
    const MeshGrid g(p.x, p.y, p.z, 1.0, {{0, 10}, {0, 10}, {0, 10}});
    const auto sorted = [](Ids v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, 2.0, 2.0)), (Ids{2}));
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, 2.0, 1.0)), (Ids{1, 2}));
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, 3.5, 0.0)), (Ids{0, 1, 2, 3}));
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, 3.4999, 0.0)), (Ids{0, 1, 2}));
    // With both radii 0, only the point at the query position is found.
    EXPECT_EQ(g.closeObjects(2, 2, 2, 0.0, 0.0), (Ids{0}));
    // By object, the query object itself is left out even though its distance 0 would pass Rmin =
    // 0 in other calls.
    EXPECT_EQ(sorted(g.closeObjects(0u, 2.0, 0.0)), (Ids{1, 2}));
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, kInf, 0.0)), (Ids{0, 1, 2, 3, 4}));
    EXPECT_TRUE(g.closeObjects(2, 2, 2, kInf, kInf).empty());
    EXPECT_EQ(sorted(g.closeObjects(2, 2, 2, kInf, 3.0)), (Ids{3, 4}));
    EXPECT_TRUE(g.closeObjects(2, 2, 2, 0.5, 0.1).empty());
    // Every live object, in visit order.
    const Reference ref(g, p.x, p.y, p.z);
    // The far corner of a cell four shells out, (4, 4, 3) cells away, lies
    // beyond 8 cell edges: the shells searched start 4 below Rmin's.
    Points c;
    c.add(0.01, 0.01, 0.01);
    c.add(4.99, 4.99, 3.99);
    c.add(3.5, 3.5, 3.5);
    // Object 1 is offset (4, 4, 3) cells from object 0. The gaps are 3, 3 and 2, so g2 = 22 and
    // the shell is 4. The distance is about 8.09, inside [8, 8.2]. Rmin 8 starts the walk at shell
    // 8 - 4 = 4, which still includes it.
    const MeshGrid far(c.x, c.y, c.z, 1.0, {{0, 10}, {0, 10}, {0, 10}});
    EXPECT_EQ(far.closeObjects(0u, 8.2, 8.0), (Ids{1}));
    // Visit order from object 0's position: itself in shell 0, object 2 in shell 3 (gaps 2, 2, 2),
    // then object 1 in shell 4.
    EXPECT_EQ(far.closeObjects(0.01, 0.01, 0.01, 8.2, 0.0), (Ids{0, 2, 1}));
    // With infinite Rmax, every live object comes back, in the order the reference walks them.
    EXPECT_EQ(g.closeObjects(2, 2, 2, kInf, 0.0), ref.close(2, 2, 2, kInf, 0.0, -1));
    EXPECT_EQ(g.closeObjects(9.5, 0.5, 3, kInf, 0.0), ref.close(9.5, 0.5, 3, kInf, 0.0, -1));
}

TEST(MeshGridSearch, HeapRulesAreTheUsualArrayHeap) {
#if defined(__GLIBCXX__)
    // The reference's heap against the standard library's on this platform,
    // over sequences full of equal keys, where the two could part.
    std::mt19937_64 rng(5);
    // Keys from 0 to 6 make ties common. The replace-only-if-strictly-less rule is the one nearest
    // uses, and after every step both heaps must be equal element by element, indices included.
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::pair<double, std::uint32_t>> mine, theirs;
        const auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
        for (std::uint32_t k = 0; k < 300; ++k) {
            const std::pair<double, std::uint32_t> e(double(rng() % 7), k);
            if (mine.size() < 40) {
                Reference::push(mine, e);
                theirs.push_back(e);
                std::push_heap(theirs.begin(), theirs.end(), less);
            } else if (e.first < mine[0].first) {
                Reference::pop(mine);
                std::pop_heap(theirs.begin(), theirs.end(), less);
                theirs.pop_back();
                Reference::push(mine, e);
                theirs.push_back(e);
                std::push_heap(theirs.begin(), theirs.end(), less);
            }
            ASSERT_EQ(mine, theirs);
        }
    }
#else
    GTEST_SKIP() << "the comparison holds for the GNU standard library's heap";
#endif
}

// ---------------------------------------------------------------------------
// Searches against the plain reference, on data that tests each path

namespace {

struct Scenario {
    const char* name;
    Points points;
    double cellsize;
    std::uint32_t N;
};

// Removes about a tenth of the objects (repeated draws are skipped) and appends 20 copies of
// existing positions, applying each change to both grid and reference. It then probes up to 400
// live objects, every one to seven indices: by object, at a random position in the box, and at
// that position rounded to whole numbers when that stays inside.
void compare_with_reference(const Scenario& sc, std::uint64_t seed) {
    const Points& p = sc.points;
    MeshGrid g(p.x, p.y, p.z, sc.cellsize);
    Reference ref(g, p.x, p.y, p.z);
    std::mt19937_64 rng(seed);
    const auto n = static_cast<std::uint32_t>(p.x.size());
    // Remove a tenth and add a few duplicates of live objects.
    std::vector<char> live(n, 1);
    for (std::uint32_t k = 0; k < n / 10; ++k) {
        const auto i = static_cast<std::uint32_t>(rng() % n);
        if (!live[i]) continue;
        g.removeObject(i);
        ref.remove(i);
        live[i] = 0;
    }
    Points all = p;
    for (int k = 0; k < 20; ++k) {
        const auto i = static_cast<std::uint32_t>(rng() % n);
        const std::uint32_t a = g.addObject(p.x[i], p.y[i], p.z[i]);
        EXPECT_EQ(a, ref.add(p.x[i], p.y[i], p.z[i]));
        all.add(p.x[i], p.y[i], p.z[i]);
        live.push_back(1);
    }
    const Lims box = g.get_lims();
    std::uniform_real_distribution<double> ux(box[0][0], box[0][1]), uy(box[1][0], box[1][1]),
        uz(box[2][0], box[2][1]);
    const std::uint32_t total = g.get_nObjects();
    int checked = 0;
    for (std::uint32_t i = 0; i < live.size() && checked < 400; i += 1 + std::uint32_t(rng() % 7)) {
        if (!live[i]) continue;
        ++checked;
        const double X = all.x[i], Y = all.y[i], Z = all.z[i];
        // A by-object search excludes the object itself, so N is capped at one below the live
        // count.
        const std::uint32_t N = std::min(sc.N, total - 1);
        ASSERT_EQ(g.nearestObjects(N, i), ref.nearest(N, X, Y, Z, i)) << sc.name << " object " << i;
        ASSERT_EQ(g.nearestObject(i), std::uint32_t(ref.nearest_one(X, Y, Z, i))) << sc.name << " object " << i;
        // Shells between radii, reaching out to where the first shell skipped matters.
        const double r = sc.cellsize * double(rng() % 12) * 0.7;
        ASSERT_EQ(g.closeObjects(i, r, r * 0.3), ref.close(X, Y, Z, r, r * 0.3, i)) << sc.name << " object " << i;
        ASSERT_EQ(g.closeObjects(i, r + 1.5 * sc.cellsize, r), ref.close(X, Y, Z, r + 1.5 * sc.cellsize, r, i))
            << sc.name << " object " << i;
        // A position anywhere in the box, and one on a lattice point.
        const double qx = ux(rng), qy = uy(rng), qz = uz(rng);
        ASSERT_EQ(g.nearestObjects(N, qx, qy, qz), ref.nearest(N, qx, qy, qz, -1)) << sc.name << " at " << qx;
        ASSERT_EQ(g.nearestObject(qx, qy, qz), std::uint32_t(ref.nearest_one(qx, qy, qz, -1))) << sc.name;
        ASSERT_EQ(g.closeObjects(qx, qy, qz, r, 0.0), ref.close(qx, qy, qz, r, 0.0, -1)) << sc.name;
        // Rounding can leave the box, for example just beyond a face, so the lattice queries run
        // only when all three rounded values lie inside.
        const double lx = std::round(qx), ly = std::round(qy), lz = std::round(qz);
        if (lx >= box[0][0] && lx <= box[0][1] && ly >= box[1][0] && ly <= box[1][1] && lz >= box[2][0] &&
            lz <= box[2][1]) {
            ASSERT_EQ(g.nearestObjects(N, lx, ly, lz), ref.nearest(N, lx, ly, lz, -1)) << sc.name << " at lattice";
            ASSERT_EQ(g.closeObjects(lx, ly, lz, 2.0, 1.0), ref.close(lx, ly, lz, 2.0, 1.0, -1)) << sc.name;
        }
    }
    // More than 50 live objects must have been probed, so a stride run that skipped most of them
    // fails.
    EXPECT_GT(checked, 50) << sc.name;
}

}  // namespace

TEST(MeshGridSearch, MatchesThePlainWalk) {
    const std::vector<Scenario> scenarios = {
        {"uniform, 113 nearest", uniform(3000, 14.4, 41), 4.0 * 14.4 / std::cbrt(3000.0), 113},
        {"uniform, fine cells", uniform(1500, 10.0, 42), 0.3, 20},
        {"uniform, coarse cells", uniform(1500, 10.0, 43), 6.0, 40},
        {"clustered", clustered(4000, 20.0, 44), 4.0 * 20.0 / std::cbrt(4000.0), 113},
        {"lattice, ties everywhere", lattice(12, 1), 2.0, 113},
        {"sparse lattice, ties", lattice(16, 3), 1.5, 30},
        {"lattice, large N", lattice(8, 1), 1.0, 300},
        {"700 copies of one point", with_copies(uniform(300, 10.0, 51), 700), 2.0, 113},
        {"uniform, N beyond the stack buffers", uniform(3000, 14.4, 45), 4.0 * 14.4 / std::cbrt(3000.0), 800},
        // Coordinates a few ulps apart at 1e15: cell faces and distances round hard.
        {"far from the origin", spread(3000, 10.0, 1.0, 1e15, 46), 0.5, 113},
        {"far from the origin, fine cells", spread(3000, 1e-5, 1.0, 1e9, 47), 1e-6, 30},
        {"tiny magnitudes", spread(3000, 1.0, 1e-300, 0.0, 48), 1e-301, 113},
        {"subnormal cell edge", spread(3000, 1.0, 1e-307, 0.0, 49), 1e-308, 113},
        // Cells kept per cell but far more than the points: long walks go on
        // over the occupied cells.
        {"few points in many cells", uniform(300, 30.0, 50), 0.75, 40},
        // Cells kept only where occupied: a lattice, full of ties, and one
        // stray point 3e4 cells away, so that queries anywhere in the box
        // walk across empty space.
        {"lattice and a far stray", with_stray(lattice(8, 1), 3e4), 1.0, 113},
        {"sparse lattice and a far stray", with_stray(lattice(16, 3), 2e3), 0.5, 30},
    };
    std::uint64_t seed = 100;
    // Each scenario gets its own seed for removals, additions and queries, so any failure repeats
    // exactly.
    for (const Scenario& sc : scenarios) compare_with_reference(sc, seed++);
}

TEST(MeshGridSearch, PointsOnAndNextToCellFaces) {
    // Points and queries on the cell faces and a few ulps off them, where the
    // cell of a point and the bound of its cell round against each other.
    struct Case {
        double lo, cellsize;
        std::uint32_t N;
    };
    const std::vector<Case> cases = {
        {0.0, 0.1, 40}, {-7.3, 0.7, 113}, {1e15, 0.5, 40}, {1e8, 3e-8, 20}, {123456.789, 1e-3, 60},
        {1e-300, 1e-301, 40}, {0.0, 6e-309, 40},
    };
    const int nCells = 12;
    std::mt19937_64 rng(71);
    // Picks one of the 13 face positions lo + k * edge, moves it up to three ulps up or down, and
    // clamps it into [lo, hi]. Points thus sit on faces or just inside either neighbouring cell.
    const auto near_face = [&](double lo, double cs, double hi) {
        double f = lo + double(rng() % (nCells + 1)) * cs;
        for (int u = int(rng() % 7) - 3; u != 0; u += u > 0 ? -1 : 1) f = std::nextafter(f, u > 0 ? kInf : -kInf);
        return std::min(std::max(f, lo), hi);
    };
    for (const Case& c : cases) {
        const double hi = c.lo + nCells * c.cellsize;
        Points p;
        for (int k = 0; k < 1500; ++k)
            p.add(near_face(c.lo, c.cellsize, hi), near_face(c.lo, c.cellsize, hi), near_face(c.lo, c.cellsize, hi));
        // The limits span exactly 12 edges, but the comparisons go by whatever box and cells the
        // grid reports.
        const MeshGrid g(p.x, p.y, p.z, c.cellsize, {{c.lo, hi}, {c.lo, hi}, {c.lo, hi}});
        const Reference ref(g, p.x, p.y, p.z);
        const Lims box = g.get_lims();
        for (std::uint32_t i = 0; i < 1500; i += 5) {
            const double r = c.cellsize * double(rng() % 8) * 0.5;
            ASSERT_EQ(g.nearestObjects(c.N, i), ref.nearest(c.N, p.x[i], p.y[i], p.z[i], i)) << c.lo << " " << i;
            ASSERT_EQ(g.nearestObject(i), std::uint32_t(ref.nearest_one(p.x[i], p.y[i], p.z[i], i))) << c.lo;
            ASSERT_EQ(g.closeObjects(i, r, 0.0), ref.close(p.x[i], p.y[i], p.z[i], r, 0.0, i)) << c.lo;
            // Query positions are placed on the faces of the grid's own box, which may differ from
            // the given limits.
            const double X = near_face(box[0][0], c.cellsize, box[0][1]);
            const double Y = near_face(box[1][0], c.cellsize, box[1][1]);
            const double Z = near_face(box[2][0], c.cellsize, box[2][1]);
            ASSERT_EQ(g.nearestObjects(c.N, X, Y, Z), ref.nearest(c.N, X, Y, Z, -1)) << c.lo;
            ASSERT_EQ(g.nearestObject(X, Y, Z), std::uint32_t(ref.nearest_one(X, Y, Z, -1))) << c.lo;
            ASSERT_EQ(g.closeObjects(X, Y, Z, r, 0.0), ref.close(X, Y, Z, r, 0.0, -1)) << c.lo;
        }
    }
}

TEST(MeshGridSearch, CellEdgeWhoseReciprocalOverflows) {
    // Below 2^-1024 the reciprocal of the cell edge is infinite: a point on a
    // lower face is in the first cell (zero times the reciprocal), every other
    // in the last, and a zero inner radius still starts at the first shell.
    Points p = spread(300, 1.0, 1.9e-309, 0.0, 72);
    for (double& v : p.y) v = -v;
    p.add(0.0, 0.0, 0.0);
    const double hi = 20 * 1e-310;
    const MeshGrid g(p.x, p.y, p.z, 1e-310, {{0, hi}, {0, hi}, {0, hi}});
    ASSERT_EQ(g.get_nCells(), (std::array<std::uint32_t, 3>{20, 20, 20}));
    EXPECT_EQ(g.get_CellCoords(0, 0, 0), (std::array<std::uint32_t, 3>{0, 0, 0}));
    // x = 1e-320 is a positive offset times an infinite reciprocal, so it lands in the last cell,
    // 19; y = 0 stays in cell 0.
    EXPECT_EQ(g.get_CellCoords(1e-320, 0, hi), (std::array<std::uint32_t, 3>{19, 0, 19}));
    // From the origin, an infinite radius finds all 301 objects. By object 300, the origin itself
    // is left out.
    EXPECT_EQ(g.closeObjects(0.0, 0.0, 0.0, kInf, 0.0).size(), 301u);
    EXPECT_EQ(g.closeObjects(300u, kInf, 0.0).size(), 300u);
    const Reference ref(g, p.x, p.y, p.z);
    for (std::uint32_t i = 0; i < 301; i += 7) {
        EXPECT_EQ(g.nearestObjects(30, i), ref.nearest(30, p.x[i], p.y[i], p.z[i], i)) << i;
        EXPECT_EQ(g.nearestObject(i), std::uint32_t(ref.nearest_one(p.x[i], p.y[i], p.z[i], i))) << i;
        EXPECT_EQ(g.closeObjects(i, 5e-310, 0.0), ref.close(p.x[i], p.y[i], p.z[i], 5e-310, 0.0, i)) << i;
    }
    EXPECT_EQ(g.nearestObjects(30, 0.0, 0.0, 0.0), ref.nearest(30, 0, 0, 0, -1));
}

TEST(MeshGridSearch, DistancesCrowdedOnASphere) {
    // Distinct distances within a few parts in 1e9 of each other: the
    // selection's sort meets them all in one bucket.
    std::mt19937_64 rng(73);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> wobble(-1e-9, 1e-9);
    Points p;
    p.add(0.0, 0.0, 0.0);
    for (int k = 0; k < 4000; ++k) {
        const double a = normal(rng), b = normal(rng), c = normal(rng);
        // Each point lies on the unit sphere, scaled by 1 plus or minus 1e-9, so every distance
        // from the origin differs from 1 by at most about 1e-9.
        const double r = std::sqrt(a * a + b * b + c * c) / (1.0 + wobble(rng));
        p.add(a / r, b / r, c / r);
    }
    const MeshGrid g(p.x, p.y, p.z, 0.5);
    const Reference ref(g, p.x, p.y, p.z);
    // N = 3999 takes every object but the origin: the whole set is selected and sorted.
    for (std::uint32_t N : {100u, 1500u, 3999u}) {
        EXPECT_EQ(g.nearestObjects(N, 0u), ref.nearest(N, 0, 0, 0, 0)) << N;
        EXPECT_EQ(g.nearestObjects(N, 0.0, 0.0, 0.0), ref.nearest(N, 0, 0, 0, -1)) << N;
    }
}

TEST(MeshGridSearch, SquaredDistancesOverflowingToInfinity) {
    // Far apart, squared distances overflow: such points tie at infinity, are
    // ordered by the heap alone, and are never taken as the nearest object.
    std::mt19937_64 rng(61);
    // Far points differ by up to 2e200, so their squared differences overflow to infinity. Near
    // points, up to 1e150, square to at most about 3e300 and stay finite.
    std::uniform_real_distribution<double> far(-1e200, 1e200), near(0.0, 1e150);
    Points p;
    for (int k = 0; k < 30; ++k) p.add(far(rng), far(rng), far(rng));
    for (int k = 0; k < 30; ++k) p.add(near(rng), near(rng), near(rng));
    const MeshGrid g(p.x, p.y, p.z, 1e199);
    const Reference ref(g, p.x, p.y, p.z);
    int nothingTaken = 0;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const double X = p.x[i], Y = p.y[i], Z = p.z[i];
        for (std::uint32_t N : {1u, 20u, 59u}) EXPECT_EQ(g.nearestObjects(N, i), ref.nearest(N, X, Y, Z, i)) << i;
        EXPECT_EQ(g.closeObjects(i, kInf, 0.0), ref.close(X, Y, Z, kInf, 0.0, i)) << i;
        // When every other object lies at infinite squared distance, the reference takes none and
        // returns -1. The grid must then throw "no object found" instead of naming one.
        const long one = ref.nearest_one(X, Y, Z, i);
        if (one < 0) {
            ++nothingTaken;
            EXPECT_EQ(failure_of([&] { g.nearestObject(i); }), "Error: no object found") << i;
        } else {
            EXPECT_EQ(g.nearestObject(i), std::uint32_t(one)) << i;
        }
    }
    // At least one far point must have found nothing, so the infinite-distance case was really
    // exercised.
    EXPECT_GT(nothingTaken, 0);
}

TEST(MeshGridSearch, ConcurrentQueriesAgreeWithSerial) {
    // Large N goes through the buffers of each search, lattice ties through
    // the heap walk; the counts alternate between larger and smaller queries.
    struct Case {
        const char* what;
        Points points;
        double cellsize;
        std::vector<std::uint32_t> counts;
        int stride;
    };
    const std::vector<Case> cases = {
        {"uniform", uniform(20000, 27.1, 51), 4.0 * 27.1 / std::cbrt(20000.0), {113}, 5},
        {"uniform, large N", uniform(20000, 27.1, 52), 4.0 * 27.1 / std::cbrt(20000.0), {1500, 113, 700}, 41},
        {"lattice ties, large N", lattice(16, 1), 2.0, {300, 40, 900}, 7},
    };
    for (const Case& c : cases) {
        const MeshGrid g(c.points.x, c.points.y, c.points.z, c.cellsize);
        const int n = static_cast<int>(c.points.x.size());
        // The count cycles through counts by i / stride, so neighbouring queries alternate between
        // large and small N.
        const auto count = [&](int i) { return c.counts[std::size_t(i / c.stride) % c.counts.size()]; };
        std::vector<Ids> serial(n), parallel(n);
        for (int i = 0; i < n; i += c.stride) serial[i] = g.nearestObjects(count(i), std::uint32_t(i));
#pragma omp parallel for schedule(dynamic, 4) num_threads(4)
        for (int i = 0; i < n; i += c.stride) parallel[i] = g.nearestObjects(count(i), std::uint32_t(i));
        EXPECT_EQ(serial, parallel) << c.what;
    }
}
