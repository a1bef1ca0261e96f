// The matching engine's entry (the call's setup, the neighbour lists, the
// realizations on their threads and the rows they write) and the box driver.
#include "Reconstruct.hpp"

#include "Engine.hpp"
#include "Grids.hpp"
#include "Realizations.hpp"
#include "Pool.hpp"
#include "meshsearch/MeshGrid.hpp"
#include "pravol/Support.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace pravol {
namespace internal {

// Setup's permutation indexes the randoms with std::uint32_t, so a count above that type's maximum
// is refused before any work begins.
void check_random_count(std::uint64_t nRandoms) {
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (nRandoms > limit)
        PRAVOL_THROW("the random array holds " + std::to_string(nRandoms) + " randoms; at most " +
                     std::to_string(limit) + " are supported");
}

// Rows are realization-major with three components each: realization r, tracer i and component c
// sit at (r * n + i) * 3 + c. For n = 1000, r = 2 and i = 5, that is 6015. The displacement is the
// matched random minus the tracer's position.
void write_rows(const Setup& setup, std::size_t r, const TracerRecord* records, Result& result) noexcept {
    const std::size_t n = setup.n;
    const std::vector<double>& tracers = *setup.tracers;
    for (std::size_t i = 0; i < n; ++i) {
        const double q[3] = {records[i].px, records[i].py, records[i].pz};
        const std::size_t at = (r * n + i) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            result.matchedRandom[at + c] = q[c];
            result.displacement[at + c] = q[c] - tracers[3 * i + c];
        }
    }
}

// Same as run_engine with no timings, the default sweep and matching tuning, and the grid report
// passed through.
Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history,
                   GridReport* grids) {
    return run_engine(tracers, randoms, separation, representativeSeparation, config, seed, history, nullptr, {}, {},
                      grids);
}

Result run_engine(const std::vector<double>& tracers, const std::vector<double>& randoms,
                  const std::vector<double>& separation, double representativeSeparation, const Config& config,
                  std::uint32_t seed, std::vector<std::vector<double>>* history, EngineTimings* timings,
                  const SweepTuning& tuning, const MatchingTuning& matching, GridReport* grids) {
    // Coordinates are flat x, y, z triples, so integer division drops any trailing partial triple.
    const std::size_t n = tracers.size() / 3;
    if (n < min_objects())
        PRAVOL_THROW("the catalog holds " + std::to_string(n) + " objects; at least " +
                     std::to_string(min_objects()) + " are required, because each tracer needs " +
                     std::to_string(kNeighbours) + " distinct neighbours");
    // The negated comparison also rejects NaN, because NaN > 0 is false; isfinite rejects the
    // infinities.
    if (!(representativeSeparation > 0.0) || !std::isfinite(representativeSeparation))
        PRAVOL_THROW("the representative mean particle separation is " + format_fixed(representativeSeparation) +
                     "; it must be positive");
    const std::size_t nRandoms = randoms.size() / 3;
    check_random_count(nRandoms);
    const std::uint32_t nRealizations = config.nRealizations;

    // The call holds a core from here to its end, in the queue of calls made
    // at once; its parallel regions grow from it.
    const CoreSeat seat;
    // Restarted at each phase, so each timing covers only its own phase.
    Clock::time_point phase = Clock::now();
    Setup setup;
    setup.n = n;
    setup.tracers = &tracers;
    setup.randoms = &randoms;
    setup.separation = &separation;
    setup.seed = seed;
    setup.convergence = config.convergence;

    std::optional<meshsearch::MeshGrid> tracerGrid;
    {
        // Split into one array per axis, as the grid's constructor and the cell-edge choice take
        // them.
        std::vector<double> xs(n), ys(n), zs(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = tracers[3 * i];
            ys[i] = tracers[3 * i + 1];
            zs[i] = tracers[3 * i + 2];
        }
        const std::vector<double>* axes[3] = {&xs, &ys, &zs};
        std::vector<std::vector<double>> limits(3, std::vector<double>(2));
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const auto range = std::minmax_element(axes[axis]->begin(), axes[axis]->end());
            setup.tracerMin[axis] = *range.first;
            setup.tracerMax[axis] = *range.second;
            limits[axis] = {*range.first, *range.second};
        }
        // Supplied randoms widen the limits, with no margin, so that every
        // random fits in the grids that share the tracer grid's box.
        for (std::size_t j = 0; j < randoms.size(); ++j) {
            // Randoms are flat triples too, so j % 3 picks the axis: j = 7 is the y of random 2.
            std::vector<double>& row = limits[j % 3];
            if (randoms[j] < row[0]) row[0] = randoms[j];
            if (randoms[j] > row[1]) row[1] = randoms[j];
        }
        // The cell edge is chosen before the grid exists, from the tracers and the widened limits,
        // and the grid is then built with it.
        setup.cellEdge = tracer_cell_edge(setup, xs, ys, zs, limits, config, representativeSeparation, grids);
        tracerGrid.emplace(xs, ys, zs, setup.cellEdge, limits);
    }
    // Read back from the grid once it is built; the realizations use these limits, not the local
    // ones.
    setup.limits = tracerGrid->get_lims();
    setup.tracerGrid = &*tracerGrid;
    if (timings) timings->grid = seconds_since(phase);

    if (nRandoms > 0) {
        // Only supplied randoms are permuted; with none, the permutation stays empty.
        std::mt19937 shuffle = stream(seed, 0, Stream::RandomShuffle);
        setup.permutation = identity<std::uint32_t>(nRandoms);
        fisher_yates(setup.permutation, shuffle);
    }
    // Chosen after the permutation and tracer grid are in setup, which random_cell_edge receives.
    setup.randomCellEdge = random_cell_edge(setup, config, representativeSeparation, grids);

    Result result;
    result.nObjects = n;
    result.nRealizations = nRealizations;
    // Sized 3 * nRealizations * n to match write_rows' indexing: 4 realizations of 1000 tracers
    // give 12000 doubles, all zero until their realization writes them.
    result.displacement.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    result.matchedRandom.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    // One entry per realization, which only that realization fills.
    if (history) history->assign(nRealizations, {});
    if (timings) {
        timings->randomGrid.assign(nRealizations, 0.0);
        timings->initialMatching.assign(nRealizations, 0.0);
        timings->sweeps.assign(nRealizations, 0.0);
        timings->exchanges.assign(nRealizations, 0.0);
        timings->sweepCount.assign(nRealizations, 0);
        timings->searchedAgain.assign(nRealizations, 0);
    }

    // The neighbour lists are the first phase of the realizations' region,
    // whose threads then begin the realizations on all the cores that the
    // lists had. Each list depends on its tracer alone, so the lists are
    // made in the grid's cell order, in which consecutive searches share
    // their cells.
    phase = Clock::now();
    // Allocated before the lists phase, which writes every tracer's kNeighbours slots.
    setup.neighbours = PageArray<std::uint32_t>(n * kNeighbours);
    const std::vector<std::uint32_t> byCell = tracerGrid->objectsByCell();
    ListsPhase lists;
    lists.n = n;
    // k walks the grid's cell order, but each list lands at its tracer's own slot i * kNeighbours,
    // so the array ends in tracer order. Different k write disjoint slices, whichever thread runs
    // them.
    lists.body = [&](std::size_t k) {
        const std::uint32_t i = byCell[k];
        const std::vector<std::uint32_t> list = tracerGrid->nearestObjects(kNeighbours, i);
        std::copy(list.begin(), list.end(), setup.neighbours.data() + static_cast<std::size_t>(i) * kNeighbours);
    };
    // Only assigns a double, keeping ListsPhase's rule that `ended` must not throw.
    lists.ended = [&] {
        if (timings) timings->neighbourLists = seconds_since(phase);
    };
    // A failure in the lists or any realization is rethrown here, after the region, and none of
    // the steps below run.
    run_realizations(setup, lists, result, history, timings, tuning, matching);
    // The grid, lists and permutation are freed before the summaries. The swap with an empty
    // vector gives back the permutation's capacity, which clear() would keep.
    tracerGrid.reset();
    setup.neighbours.release();
    std::vector<std::uint32_t>().swap(setup.permutation);

    phase = Clock::now();
    // Every row is marked valid and no tracer outside a cut or mask; no step of this engine sets
    // them otherwise.
    result.valid.assign(static_cast<std::size_t>(nRealizations) * n, 1);
    result.outsideRedshiftCut.assign(n, 0);
    result.outsideMask.assign(n, 0);
    result.config = config;
    result.config.seed = seed;
    // The result carries its own copy of the tracers, with the seed actually used recorded in its
    // config.
    result.tracers = tracers;
    summarize(result);
    if (timings) timings->summaries = seconds_since(phase);
    return result;
}

}  // namespace internal

namespace {

Result box(const std::vector<double>& tracers, const std::vector<double>& randoms,
           std::optional<double> givenSeparation, const Config& config) {
    const auto start = std::chrono::steady_clock::now();
    // check_config validates the config and yields the seed that the engine uses.
    const std::uint32_t seed = internal::check_config(config);
    const std::size_t n = internal::check_coordinates(tracers, "the tracer array", false);
    const std::size_t m = internal::check_coordinates(randoms, "the random array", true);
    double separation;
    if (givenSeparation) {
        separation = *givenSeparation;
    } else {
        // Without a given separation, it comes from the tracers' bounding box; a non-positive
        // value means the tracers span no volume.
        separation = internal::bounding_box_separation(tracers);
        if (!(separation > 0.0))
            PRAVOL_THROW("the tracers span no volume (all of them in one plane, on one line or at one point), so "
                         "their mean particle separation cannot be computed; give it");
    }
    // A computed separation can only fail here by being infinite.
    if (!std::isfinite(separation) || !(separation > 0.0))
        PRAVOL_THROW("the mean particle separation is " + internal::format_fixed(separation) +
                     "; it must be positive");
    // Checked only when randoms are supplied: their count against the tracers and the
    // realizations.
    if (m > 0) internal::check_random_supply(m, n, config.nRealizations);

    internal::GridReport grids;
    // Every tracer gets the same separation, which is also passed as the representative one.
    Result result = internal::reconstruct(tracers, randoms, std::vector<double>(n, separation), separation, config,
                                          seed, nullptr, &grids);
    result.mps = separation;
    result.elapsedSeconds = internal::seconds_since(start);

    // Detailed verbosity adds the separation with its source and the grid report's lines before
    // the summary line.
    internal::write_progress(config.log, config.verbosity, [&](std::ostream& text) {
        if (config.verbosity == Verbosity::Detailed)
            text << "pravol: mean particle separation " << separation << " Mpc/h ("
                 << (givenSeparation ? "given" : "from the tracers' bounding box") << ")\n" << grids.lines;
        text << internal::reconstruction_line("reconstructBox", result);
    });
    return result;
}

}  // namespace

Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      double meanParticleSeparation, const Config& config) {
    // The caller's separation is used as given, after the positive and finite check in box.
    return box(tracers, randoms, meanParticleSeparation, config);
}

Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      const Config& config) {
    // No separation given, so box derives it from the tracers' bounding box.
    return box(tracers, randoms, std::nullopt, config);
}

}  // namespace pravol
