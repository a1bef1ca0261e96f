// The layout of a grid over a box: the cells along each axis, the box
// widened to whole cells, and the checks of construction that come first.
#include "MeshGridInternal.hpp"

#include <limits>

namespace meshsearch {
namespace internal {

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

}  // namespace internal

using namespace internal;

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

}  // namespace meshsearch
