// The fitting of the search grids' cell edges to the points they index.
#include "pravol/CellEdges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace pravol::internal;

namespace {

struct Cloud {
    std::vector<double> x, y, z;
    std::vector<std::vector<double>> box;
    void add(double a, double b, double c) {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
    // The points' box, widened to hold the extra rows.
    void close_box(const std::vector<std::array<double, 3>>& extra = {}) {
        box.assign(3, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
        const std::vector<double>* v[3] = {&x, &y, &z};
        for (int a = 0; a < 3; ++a) {
            for (const double c : *v[a]) box[a] = {std::min(box[a][0], c), std::max(box[a][1], c)};
            for (const auto& row : extra) box[a] = {std::min(box[a][0], row[a]), std::max(box[a][1], row[a])};
        }
    }
};

Cloud uniform_cloud(std::size_t n, double side, std::uint64_t seed, std::size_t copies = 1) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, side);
    Cloud c;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = u(g), b = u(g), d = u(g);
        for (std::size_t k = 0; k < copies; ++k) c.add(a, b, d);
    }
    c.close_box();
    return c;
}

}  // namespace

TEST(FitCellEdge, KeepsRaisesLowersOrRefuses) {
    // 8000 points at a separation of 1 in a box of 20; the default cell
    // holds 64 of them.
    using Change = CellFit::Change;
    const Cloud plain = uniform_cloud(8000, 20.0, 3);
    Cloud twice = uniform_cloud(4000, 20.0 * std::cbrt(0.5), 4, 2);
    Cloud stray = plain;
    stray.close_box({{1e4, 1e4, 1e4}});
    Cloud far = plain;
    far.close_box({{1e9, 0.0, -1e9}});
    Cloud farther = plain;
    farther.close_box({{1e12, 0.0, -1e12}});
    struct Case {
        const char* what;
        const Cloud& points;
        double edge, lowest;
        Change change;
        bool addressable;
        double atLeast, atMost;  // the edge returned
    };
    const std::vector<Case> cases = {
        {"the default cell", plain, 4.0, 4.0, Change::None, true, 4.0, 4.0},
        {"a cell per point or so", plain, 0.9, 0.9, Change::None, true, 0.9, 0.9},
        {"tight cells are raised", plain, 0.1, 0.1, Change::Sparse, true, 1.2, 2.5},
        {"cells beyond the index's count too", plain, 1e-300, 1e-300, Change::Sparse, true, 1.2, 4.0},
        // Two points on each of 4000 places at a separation of 1: the other
        // place in a cell counts twice.
        {"duplicates do not fill a cell", twice, 0.1, 0.1, Change::Sparse, true, 0.9, 2.5},
        {"coarse cells are lowered", plain, 40.0, 4.0, Change::Crowded, true, 4.0, 8.0},
        {"but not below the lowest", plain, 40.0, 20.0, Change::Crowded, true, 20.0, 20.0},
        {"huge cells first to the box", plain, 1e300, 4.0, Change::Crowded, true, 4.0, 8.0},
        {"a stray row widens the box, not the cells", stray, 4.0, 4.0, Change::None, true, 4.0, 4.0},
        // 2.5e8 x 5 x 2.5e8 cells: beyond the index; the smallest edge it can
        // lay out, about 6, holds 200 points per cell.
        {"a box beyond the index's count", far, 4.0, 4.0, Change::Box, true, 5.0, 7.0},
        // The smallest such edge, about 600, would hold all 8000 in one cell.
        {"a box that no grid serves", farther, 4.0, 4.0, Change::Box, false, 4.0, 1e300},
    };
    for (const Case& c : cases) {
        const CellFit fit = fit_cell_edge(c.points.x, c.points.y, c.points.z, c.points.box, c.edge, c.lowest);
        EXPECT_EQ(fit.change, c.change) << c.what;
        EXPECT_EQ(fit.addressable, c.addressable) << c.what;
        EXPECT_GE(fit.edge, c.atLeast) << c.what;
        EXPECT_LE(fit.edge, c.atMost) << c.what;
        // Only a fit that may change the edge needs the points.
        if (c.change != Change::None)
            EXPECT_TRUE(cell_edge_may_change(c.points.box, c.edge, c.lowest, c.points.x.size())) << c.what;
    }
}
