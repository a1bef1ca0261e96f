// The cell edges of the engine's grids: fitted to the catalogue, told in the
// detailed progress where they differ from the settings, and the refusal of
// a catalogue that no grid can serve.
#include "Grids.hpp"

#include "InitialMatching.hpp"
#include "pravol/CellEdges.hpp"

#include <algorithm>
#include <locale>
#include <sstream>
#include <string>

namespace pravol {
namespace internal {

namespace {

// A coarse edge is lowered no further than the default cell size makes it.
double lowest_edge(const Config& config, double separation) {
    return std::min(config.cellSize, Config().cellSize) * separation;
}

// The finest tracer cell, in separations.
constexpr double kFinestCell = 1.0;

// At the default cell size, a grid for which edge_is_kept holds keeps its edge:
// where distances tie, the results are then those of that edge.
bool keeps_default_edge(const Config& config, const std::vector<std::vector<double>>& box, double asked,
                        std::uint64_t n) {
    return config.cellSize == Config().cellSize && edge_is_kept(box, asked, n);
}

std::size_t caller_row(const std::vector<std::size_t>* rows, std::size_t k) { return rows ? (*rows)[k] : k; }

[[noreturn]] void refuse(const Setup& setup, const Config& config, double separation, const GridReport* report) {
    const std::vector<double>& tracers = *setup.tracers;
    const std::vector<double>& randoms = *setup.randoms;
    std::string text = "no search grid can serve these catalogues: the tracers lie within " +
                       coordinate_extent(tracers) + " Mpc/h";
    std::string remedy;
    const std::size_t outside = farthest_outside(randoms, setup.tracerMin, setup.tracerMax);
    if (outside < randoms.size() / 3) {
        text += " and the randoms within " + coordinate_extent(randoms) + ", random row " +
                std::to_string(caller_row(report ? report->randomRows : nullptr, outside)) + " at " +
                coordinate_row(randoms, outside) + " the farthest outside the tracers";
        remedy = "remove or correct the randoms far outside the tracers";
    } else {
        const std::size_t far = farthest_from_median(tracers);
        text += ", tracer row " + std::to_string(caller_row(report ? report->tracerRows : nullptr, far)) + " at " +
                coordinate_row(tracers, far) + " the farthest from their median";
        remedy = "reconstruct the tracers far from the others apart, or leave them out";
    }
    PRAVOL_THROW(text + "; a grid over all of them would need more cells than the neighbour index can address, "
                        "unless its cells held thousands of tracers each (the separation is " +
                 format_fixed(separation) + " Mpc/h and the cell size " + format_fixed(config.cellSize) + "); " +
                 remedy);
}

// The detailed progress line of an edge other than the one asked for.
void tell(GridReport* report, const char* grid, const char* objects, const CellFit& fit, double asked) {
    if (report == nullptr || fit.change == CellFit::Change::None) return;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "pravol: " << grid << " cells of " << fit.edge << " Mpc/h instead of " << asked
         << " (the cell size times the separation), ";
    if (fit.change == CellFit::Change::Sparse)
        line << "which would leave the cells around most " << objects << " empty";
    else if (fit.change == CellFit::Change::Crowded)
        line << "which would crowd hundreds of " << objects << " into each cell";
    else if (fit.change == CellFit::Change::Fine)
        line << "which would make each search for the close tracers cross thousands of cells";
    else
        line << "which the neighbour index cannot address over the catalogues' box";
    line << "; the searches are exact, so the results are the same unless distances tie\n";
    report->lines += line.str();
}

}  // namespace

double tracer_cell_edge(const Setup& setup, const std::vector<double>& xs, const std::vector<double>& ys,
                        const std::vector<double>& zs, const std::vector<std::vector<double>>& limits,
                        const Config& config, double representativeSeparation, GridReport* report) {
    const double asked = config.cellSize * representativeSeparation;
    if (keeps_default_edge(config, limits, asked, xs.size())) return asked;
    // The groups' searches for close tracers reach a few separations, however
    // dense the tracers: cells far finer than a separation would make each of
    // them cross thousands of cells, or every occupied one.
    const double finest = kFinestCell * representativeSeparation;
    const double start = std::max(asked, finest);
    CellFit fit = fit_cell_edge(xs, ys, zs, limits, start,
                                std::max(lowest_edge(config, representativeSeparation), finest));
    if (!fit.addressable) refuse(setup, config, representativeSeparation, report);
    if (start != asked && fit.change == CellFit::Change::None) fit.change = CellFit::Change::Fine;
    tell(report, "the tracer grid has", "tracers", fit, asked);
    return fit.edge;
}

double random_cell_edge(const Setup& setup, const Config& config, double representativeSeparation,
                        GridReport* report) {
    const double asked = config.cellSize * representativeSeparation;
    const double lowest = lowest_edge(config, representativeSeparation);
    if (keeps_default_edge(config, setup.limits, asked, setup.n)) return asked;
    if (!cell_edge_may_change(setup.limits, asked, lowest, setup.n)) return asked;
    std::vector<double> rx, ry, rz;
    realization_randoms(setup, 0, rx, ry, rz);
    const CellFit fit = fit_cell_edge(rx, ry, rz, setup.limits, asked, lowest);
    if (!fit.addressable) refuse(setup, config, representativeSeparation, report);
    tell(report, "the random grids have", "randoms", fit, asked);
    return fit.edge;
}

}  // namespace internal
}  // namespace pravol
