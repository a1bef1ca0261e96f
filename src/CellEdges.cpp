// The cell edges of the search grids, fitted to the points they index, and
// the coordinates that a refusal of such a grid names.
#include "pravol/CellEdges.hpp"

#include "meshsearch/MeshGrid.hpp"
#include "pravol/Support.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pravol {
namespace internal {

namespace {

// A box of at most this many cells per point is cheap whatever its edge.
constexpr double kCellsPerPoint = 2.0;
// Fewer other points than this in a point's own cell, on average over the
// points: their searches cross mostly empty cells, and the edge is raised...
constexpr double kFewCompanions = 0.5;
// ...until there are this many.
constexpr double kCompanionsSought = 2.0;
// More than this, a coarse edge is lowered, towards this many.
constexpr double kManyCompanions = 512.0;
constexpr double kCompanionsLowered = 128.0;
// A grid that its box forces to crowd more points than this into a point's
// cell would make its searches quadratic in the points.
constexpr double kMostCompanions = 4096.0;
// The neighbour index's bounds on its cells, for a first guess of the
// smallest edge it can lay over a box; canLayOut has the last word.
constexpr double kIndexCellsPerAxis = 2147483647.0;
constexpr double kIndexCells = 96076792050570581.0;

double product(const std::array<double, 3>& n) { return (n[0] * n[1]) * n[2]; }

bool addressable(const std::vector<std::vector<double>>& box, double edge) {
    return meshsearch::MeshGrid::canLayOut(box, edge);
}

// The mean, over the points, of the other points in a point's cell that lie
// elsewhere than it: duplicates share every cell, whatever its edge.
class Companions {
public:
    Companions(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
               const std::vector<std::vector<double>>& box)
        : x_(x), y_(y), z_(z), box_(box) {
        std::vector<std::size_t> order(x.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        const auto at = [&](std::size_t i) { return std::array<double, 3>{x[i], y[i], z[i]}; };
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return at(a) < at(b); });
        for (std::size_t b = 0; b < order.size();) {
            std::size_t e = b + 1;
            while (e < order.size() && at(order[e]) == at(order[b])) ++e;
            const double m = static_cast<double>(e - b);
            samePlace_ += m * (m - 1.0);
            b = e;
        }
    }

    // 0 where the index could not lay the grid out: such cells are finer
    // than any the index can count.
    double at(double edge) const {
        if (x_.empty() || !addressable(box_, edge)) return 0.0;
        const double pairs = meshsearch::MeshGrid::sharedCellPairs(x_, y_, z_, edge, box_);
        return (pairs - samePlace_) / static_cast<double>(x_.size());
    }

private:
    const std::vector<double>& x_;
    const std::vector<double>& y_;
    const std::vector<double>& z_;
    const std::vector<std::vector<double>>& box_;
    double samePlace_ = 0.0;
};

// The smallest edge from edge up that the index can lay over box, or
// infinity where none can.
double smallest_addressable(const std::vector<std::vector<double>>& box, double edge) {
    // The cube root of the volume over the cells, axis by axis, which
    // cannot overflow.
    double root = 1.0 / std::cbrt(kIndexCells);
    for (int a = 0; a < 3; ++a) {
        const double span = box[a][1] - box[a][0];
        if (!std::isfinite(span)) return std::numeric_limits<double>::infinity();
        edge = std::max(edge, span / kIndexCellsPerAxis);
    }
    for (int a = 0; a < 3; ++a) root *= std::cbrt(std::max(box[a][1] - box[a][0], edge));
    edge = std::max(edge, root);
    for (int step = 0; step < 64 && !addressable(box, edge); ++step) edge *= 1.01;
    return addressable(box, edge) ? edge : std::numeric_limits<double>::infinity();
}

}  // namespace

std::string coordinate_extent(const std::vector<double>& rows) {
    std::string text;
    for (std::size_t a = 0; a < 3; ++a) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t j = a; j < rows.size(); j += 3) {
            lo = std::min(lo, rows[j]);
            hi = std::max(hi, rows[j]);
        }
        text += (a > 0 ? " x [" : "[") + format_fixed(lo) + ", " + format_fixed(hi) + "]";
    }
    return text;
}

std::string coordinate_row(const std::vector<double>& rows, std::size_t k) {
    return "(" + format_fixed(rows[3 * k]) + ", " + format_fixed(rows[3 * k + 1]) + ", " + format_fixed(rows[3 * k + 2]) +
           ")";
}

std::size_t farthest_outside(const std::vector<double>& rows, const double lo[3], const double hi[3]) {
    const std::size_t n = rows.size() / 3;
    std::size_t far = n;
    double farthest = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        double d2 = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
            const double v = rows[3 * k + a];
            const double out = v < lo[a] ? lo[a] - v : v > hi[a] ? v - hi[a] : 0.0;
            d2 += out * out;
        }
        if (d2 > farthest) {
            farthest = d2;
            far = k;
        }
    }
    return far;
}

std::size_t farthest_from_median(const std::vector<double>& rows) {
    const std::size_t n = rows.size() / 3;
    double median[3];
    std::vector<double> axis(n);
    for (std::size_t a = 0; a < 3; ++a) {
        for (std::size_t k = 0; k < n; ++k) axis[k] = rows[3 * k + a];
        std::nth_element(axis.begin(), axis.begin() + static_cast<std::ptrdiff_t>(n / 2), axis.end());
        median[a] = axis[n / 2];
    }
    std::size_t far = 0;
    double farthest = -1.0;
    for (std::size_t k = 0; k < n; ++k) {
        double d2 = 0.0;
        for (std::size_t a = 0; a < 3; ++a) {
            // Halved, so that the span of finite coordinates cannot overflow.
            const double d = rows[3 * k + a] * 0.5 - median[a] * 0.5;
            d2 += d * d;
        }
        if (d2 > farthest) {
            farthest = d2;
            far = k;
        }
    }
    return far;
}

bool cell_edge_may_change(const std::vector<std::vector<double>>& box, double edge, double lowest,
                          std::uint64_t nObjects) {
    if (!addressable(box, edge)) return true;
    const double cells = product(meshsearch::MeshGrid::cellsPerAxis(box, edge));
    return cells > kCellsPerPoint * static_cast<double>(nObjects) || edge > lowest;
}

bool edge_is_kept(const std::vector<std::vector<double>>& box, double edge, std::uint64_t nObjects) {
    const double kCellsPerObject = 4096.0;
    const double kFewObjects = 1024.0;
    const std::uint64_t kMostObjects = 32768;
    if (nObjects > kMostObjects || !addressable(box, edge)) return false;
    return product(meshsearch::MeshGrid::cellsPerAxis(box, edge)) <=
           kCellsPerObject * std::max(static_cast<double>(nObjects), kFewObjects);
}

CellFit fit_cell_edge(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<std::vector<double>>& box, double edge, double lowest) {
    const std::size_t n = x.size();
    CellFit fit;
    fit.edge = edge;
    if (n > 0 && cell_edge_may_change(box, edge, lowest, n)) {
        const Companions companions(x, y, z, box);
        const double few = kCellsPerPoint * static_cast<double>(n);
        const auto box_cells = [&](double e) { return product(meshsearch::MeshGrid::cellsPerAxis(box, e)); };
        double e = edge;
        // Finer cells than the index can count over the box tell nothing.
        if (!addressable(box, e)) {
            e = smallest_addressable(box, e);
            fit.change = CellFit::Change::Box;
            if (!std::isfinite(e)) {
                fit.addressable = false;
                return fit;
            }
        }
        double c = companions.at(e);
        if (box_cells(e) > few && c < kFewCompanions) {
            // Each step aims at the companions sought as if the points were
            // spread evenly, and takes at least a quarter more.
            while (box_cells(e) > few && c < kCompanionsSought) {
                const double factor = c > 0.0 ? std::cbrt(kCompanionsSought / c) : 16.0;
                e *= std::min(std::max(factor, 1.25), 16.0);
                c = companions.at(e);
            }
            fit.change = CellFit::Change::Sparse;
        } else if (e > lowest && c > kManyCompanions) {
            // Cells wider than the box all hold every point.
            double widest = 0.0;
            for (int a = 0; a < 3; ++a) widest = std::max(widest, box[a][1] - box[a][0]);
            double lowered = std::max(lowest, std::min(e, widest));
            if (!addressable(box, lowered)) lowered = e;
            double held = lowered == e ? c : companions.at(lowered);
            while (lowered > lowest && held > kManyCompanions) {
                const double factor = std::cbrt(kCompanionsLowered / held);
                const double next = std::max(lowest, lowered * std::min(std::max(factor, 1.0 / 16.0), 0.8));
                if (!addressable(box, next)) break;
                lowered = next;
                held = companions.at(lowered);
            }
            if (lowered != e && fit.change == CellFit::Change::None) fit.change = CellFit::Change::Crowded;
            e = lowered;
            c = held;
        }
        fit.edge = e;
        // Only the box's extent crowds the cells this much: refused.
        if (fit.change == CellFit::Change::Box && c > kMostCompanions) fit.addressable = false;
    }
    fit.cells = meshsearch::MeshGrid::cellsPerAxis(box, fit.edge);
    return fit;
}

}  // namespace internal
}  // namespace pravol
