// The cell edges of the search grids, fitted to the points they index (the
// engine's grids and the neighbour average's), and the coordinates that a
// refusal of such a grid names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pravol {
namespace internal {

// The cell edge of a search grid over the points x, y, z within box (three
// rows {lo, hi}), chosen before it is built. The searches are exact, so
// where no two distances tie the edge changes only time and memory: the edge
// asked for is kept unless the box holds more than two cells per point and
// the points' own cells are mostly empty around them, when it is raised
// until they are not, or unless it is coarser than lowest and crowds
// hundreds of points into a point's cell, when it is lowered towards lowest.
// Only the occupied cells cost memory where the box is far larger than the
// points, so the box alone never raises the edge, except where its cells
// would outgrow what the neighbour index can address; if that would crowd
// thousands of points into a cell, no edge serves and addressable is false.
struct CellFit {
    // Why the edge differs from the one asked for: the points' cells were
    // mostly empty, crowded, or the box needed more cells than addressable;
    // Fine is the caller's, for an edge below the finest its searches allow.
    enum class Change { None, Sparse, Crowded, Box, Fine };
    double edge = 0.0;
    std::array<double, 3> cells{};  // per axis, at edge
    Change change = Change::None;
    bool addressable = true;
};
CellFit fit_cell_edge(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<std::vector<double>>& box, double edge, double lowest);
// Whether fit_cell_edge may return another edge than the one asked for: the
// points are needed only then.
bool cell_edge_may_change(const std::vector<std::vector<double>>& box, double edge, double lowest,
                          std::uint64_t nObjects);

// Whether a grid of this edge over box keeps it even though fit_cell_edge
// might fit another: up to 4096 cells per object (or 2^22 in all), for up
// to 32768 objects. Where distances tie, or where the neighbours of an
// average are summed cell by cell, the edge sets the last bits of a result,
// so such a grid, which each search crosses at the cost of at most as many
// cells as there are objects, keeps the bits of the edge asked for; beyond,
// a walk over mostly empty cells costs more than a fitted edge saves.
bool edge_is_kept(const std::vector<std::vector<double>>& box, double edge, std::uint64_t nObjects);

// For messages on coordinate arrays (flat, one x, y, z row per object):
// "[x0, x1] x [y0, y1] x [z0, z1]", the smallest and largest per axis...
std::string coordinate_extent(const std::vector<double>& rows);
// ..."(x, y, z)" of row k...
std::string coordinate_row(const std::vector<double>& rows, std::size_t k);
// ...the row farthest outside the box lo .. hi, or the number of rows when
// none lies outside...
std::size_t farthest_outside(const std::vector<double>& rows, const double lo[3], const double hi[3]);
// ...and the row farthest from the rows' median, axis by axis.
std::size_t farthest_from_median(const std::vector<double>& rows);

}  // namespace internal
}  // namespace pravol
