// The matching engine's entry (the call's setup, the neighbour lists, the
// realizations on their threads and the rows they write) and the box driver.
#include "pravol/Reconstruct.hpp"

#include "Engine.hpp"
#include "Grids.hpp"
#include "InitialMatching.hpp"
#include "ParallelMatching.hpp"
#include "Sweeps.hpp"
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

namespace {

double mean_cost(const PageArray<TracerRecord>& records, std::size_t n) noexcept {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += records[i].cost;
    return sum / static_cast<double>(n);
}

// The end of a realization: its history, its timings, and its rows of the
// result, which no other realization writes.
void finish(const Setup& setup, std::uint32_t r, const PageArray<TracerRecord>& records,
            std::vector<double>& costHistory, std::uint32_t sweeps, Clock::time_point sweepStart, Result& result,
            std::vector<std::vector<double>>* history, EngineTimings* timings) {
    const std::size_t n = setup.n;
    const std::vector<double>& tracers = *setup.tracers;
    if (history) (*history)[r] = std::move(costHistory);
    if (timings) {
        timings->sweeps[r] = seconds_since(sweepStart);
        timings->sweepCount[r] = sweeps;
    }
    double* const matched = result.matchedRandom.data();
    double* const displacement = result.displacement.data();
    for (std::size_t i = 0; i < n; ++i) {
        const TracerRecord& rec = records[i];
        const double q[3] = {rec.px, rec.py, rec.pz};
        const std::size_t at = (static_cast<std::size_t>(r) * n + i) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            matched[at + c] = q[c];
            displacement[at + c] = q[c] - tracers[3 * i + c];
        }
    }
}

// One realization on one thread; writes only realization r's rows of the
// result and history.
void realize(const Setup& setup, std::uint32_t r, Result& result, std::vector<std::vector<double>>* history,
             EngineTimings* timings) {
    const std::size_t n = setup.n;
    Clock::time_point phase;
    PageArray<TracerRecord> records = initial_matching(setup, r, timings, phase);
    FastStream swaps(setup.seed, r, Stream::Swaps);
    SweepDraws drawn = first_draws(n);
    std::vector<double> costHistory;
    std::uint32_t sweeps = 0;
    double fraction = 1.0;
    while (fraction > setup.convergence) {
        draw_sweep(swaps, drawn);
        const Clock::time_point exchanging = Clock::now();
        const std::uint32_t improved =
            sweep(records.data(), setup.neighbours.data(), drawn.order.data(), drawn.draws.data(), n);
        if (timings) timings->exchanges[r] += seconds_since(exchanging);
        ++sweeps;
        fraction = static_cast<double>(improved) / static_cast<double>(n);
        if (history) costHistory.push_back(mean_cost(records, n));
    }
    finish(setup, r, records, costHistory, sweeps, phase, result, history, timings);
}

// From this many threads on a realization, one of them draws the next
// sweep's order and slots while the others sweep, and then joins them.
// Drawing takes about a sixteenth of a thread's sweeping time per attempt:
// at N = 1e6, drawing ahead made the sweeps of 8 threads a third shorter,
// changed nothing on 4 and lengthened them by a fifth on teams of 4 beside
// another.
constexpr std::size_t kDrawAheadFrom = 5;

// A realization's team takes a member per this many tracers at most: with
// fewer, the rounds of its matching and of its sweeps hold too little work
// for the barriers between them (on a loaded machine, 114 tracers took
// seconds on a team, milliseconds alone).
constexpr std::size_t kTracersPerMember = 4096;

// What the threads of one realization share.
struct TeamRealization {
    Pairing pairing;
    GroupQueue groups;
    PageArray<TracerRecord> records;
    SweepDraws drawn[2];  // this sweep's and, drawn ahead, the next one's
    SweepCrew crew;
    std::vector<SweeperCount> counts;  // per member
};

// One realization on a team of threads: member 0 makes the randoms and their
// grid, the team pairs the groups of the initial matching, member 0 makes
// the records and does the bookkeeping; the sweeps run in parallel. Both
// keep the bits of one thread. Whatever can throw runs in a guard followed
// by a sync, and the sweeps between syncs cannot throw, so that a member
// that fails still passes the syncs that its team-mates wait at.
void realize_in_team(const Setup& setup, std::uint32_t r, Team& team, std::unique_ptr<TeamRealization>& slot,
                     Result& result, std::vector<std::vector<double>>* history, EngineTimings* timings,
                     const SweepTuning& tuning, const MatchingTuning& matching) {
    const std::size_t n = setup.n;
    const std::size_t size = team.size();
    const std::size_t rank = team.rank();
    const bool ahead = tuning.drawAhead >= 0 ? tuning.drawAhead > 0 : size >= kDrawAheadFrom;
    const std::size_t sweepers = ahead ? size - 1 : size;
    const std::size_t drawer = ahead ? size - 1 : 0;

    team.guard([&] {
        if (rank != 0) return;
        auto shared = std::make_unique<TeamRealization>();
        make_crew(shared->crew, n, sweepers, tuning.window);
        shared->counts.resize(size);
        shared->drawn[0] = first_draws(n);
        if (ahead) shared->drawn[1] = first_draws(n);
        slot = std::move(shared);
    });
    team.sync();
    if (team.failed()) return;
    TeamRealization& shared = *slot;

    // The generator serves only the drawing member, which can take the first
    // sweep's draws while member 0 makes the randoms.
    std::optional<FastStream> swaps;
    team.guard([&] {
        if (rank == 0) start_pairing(setup, r, timings, shared.pairing);
        if (rank == drawer) {
            swaps.emplace(setup.seed, r, Stream::Swaps);
            draw_sweep(*swaps, shared.drawn[0]);
        }
    });
    team.sync();
    if (team.failed()) return;
    pair_groups_in_team(setup, shared.pairing, team, shared.groups, matching);
    if (team.failed()) return;
    Clock::time_point phase;
    finish_pairing_in_team(setup, r, shared.pairing, team, shared.records, timings, phase);
    if (team.failed()) return;

    TracerRecord* const records = shared.records.data();
    // Each member's own chunks of the sweeps' window, which it tries first.
    const std::size_t firstChunk = rank * shared.crew.chunks / size;
    std::vector<double> costHistory;
    std::uint32_t sweeps = 0;
    std::size_t current = 0;
    double fraction = 1.0;
    while (fraction > setup.convergence) {
        if (ahead && rank == drawer) {
            // Drawn even when convergence then skips the sweep: nothing
            // reads this stream afterwards.
            const std::vector<std::uint32_t>& order = shared.drawn[current].order;
            SweepDraws& following = shared.drawn[current ^ 1];
            std::copy(order.begin(), order.end(), following.order.begin());
            draw_sweep(*swaps, following);
            // Then it sweeps what the crew has not claimed yet.
            if (sweepers > 1)
                shared.counts[rank].improved[sweeps % 2] =
                    claimed_sweep(records, setup.neighbours.data(), shared.drawn[current], shared.crew, sweeps,
                                  firstChunk);
        } else {
            const Clock::time_point exchanging = Clock::now();
            const SweepDraws& drawn = shared.drawn[current];
            const std::uint32_t* const neighbours = setup.neighbours.data();
            std::uint32_t improved = 0;
            if (sweepers == 1)
                improved = sweep(records, neighbours, drawn.order.data(), drawn.draws.data(), n);
            else
                improved = claimed_sweep(records, neighbours, drawn, shared.crew, sweeps, firstChunk);
            shared.counts[rank].improved[sweeps % 2] = improved;
            if (timings && rank == 0) timings->exchanges[r] += seconds_since(exchanging);
        }
        team.sync();
        std::uint32_t improved = 0;
        for (const SweeperCount& count : shared.counts) improved += count.improved[sweeps % 2];
        ++sweeps;
        fraction = static_cast<double>(improved) / static_cast<double>(n);
        if (history) {
            if (rank == 0) team.guard([&] { costHistory.push_back(mean_cost(shared.records, n)); });
            team.sync();
            if (team.failed()) return;
        }
        if (!(fraction > setup.convergence)) break;
        if (ahead) {
            current ^= 1;
        } else {
            if (rank == drawer) draw_sweep(*swaps, shared.drawn[0]);
            team.sync();
        }
    }
    // Every member has read the counts before member 0 releases them.
    team.sync();
    if (rank != 0) return;
    finish(setup, r, shared.records, costHistory, sweeps, phase, result, history, timings);
    slot.reset();
}

}  // namespace

void check_random_count(std::uint64_t nRandoms) {
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (nRandoms > limit)
        PRAVOL_THROW("the random array holds " + std::to_string(nRandoms) + " randoms; at most " +
                     std::to_string(limit) + " are supported");
}

Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history) {
    return reconstruct(tracers, randoms, separation, representativeSeparation, config, seed, history, nullptr);
}

Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history,
                   EngineTimings* timings, const SweepTuning* tuning, const MatchingTuning* matching,
                   GridReport* grids) {
    const std::size_t n = tracers.size() / 3;
    if (n < min_objects())
        PRAVOL_THROW("the catalog holds " + std::to_string(n) + " objects; at least " +
                     std::to_string(min_objects()) + " are required, because each tracer needs " +
                     std::to_string(kNeighbours) + " distinct neighbours");
    if (!(representativeSeparation > 0.0) || !std::isfinite(representativeSeparation))
        PRAVOL_THROW("the representative mean particle separation is " + format_fixed(representativeSeparation) +
                     "; it must be positive");
    const std::size_t nRandoms = randoms.size() / 3;
    check_random_count(nRandoms);
    const std::uint32_t nRealizations = config.nRealizations;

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
            std::vector<double>& row = limits[j % 3];
            if (randoms[j] < row[0]) row[0] = randoms[j];
            if (randoms[j] > row[1]) row[1] = randoms[j];
        }
        setup.cellEdge = tracer_cell_edge(setup, xs, ys, zs, limits, config, representativeSeparation, grids);
        tracerGrid.emplace(xs, ys, zs, setup.cellEdge, limits);
    }
    setup.limits = tracerGrid->get_lims();
    setup.tracerGrid = &*tracerGrid;
    if (timings) timings->grid = seconds_since(phase);

    phase = Clock::now();
    setup.neighbours = PageArray<std::uint32_t>(n * kNeighbours);
    // Each list depends on its tracer alone, so the lists are made in the
    // grid's cell order, in which consecutive searches share their cells.
    const std::vector<std::uint32_t> byCell = tracerGrid->objectsByCell();
    parallel_for(n, [&](std::size_t k) {
        const std::uint32_t i = byCell[k];
        const std::vector<std::uint32_t> list = tracerGrid->nearestObjects(kNeighbours, i);
        std::copy(list.begin(), list.end(), setup.neighbours.data() + static_cast<std::size_t>(i) * kNeighbours);
    });
    if (timings) timings->neighbourLists = seconds_since(phase);

    if (nRandoms > 0) {
        std::mt19937 shuffle = stream(seed, 0, Stream::RandomShuffle);
        setup.permutation = identity<std::uint32_t>(nRandoms);
        fisher_yates(setup.permutation, shuffle);
    }
    setup.randomCellEdge = random_cell_edge(setup, config, representativeSeparation, grids);

    Result result;
    result.nObjects = n;
    result.nRealizations = nRealizations;
    result.displacement.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    result.matchedRandom.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    if (history) history->assign(nRealizations, {});
    if (timings) {
        timings->randomGrid.assign(nRealizations, 0.0);
        timings->initialMatching.assign(nRealizations, 0.0);
        timings->sweeps.assign(nRealizations, 0.0);
        timings->exchanges.assign(nRealizations, 0.0);
        timings->sweepCount.assign(nRealizations, 0);
        timings->searchedAgain.assign(nRealizations, 0);
    }

    // With more threads than realizations, each realization gets a team of
    // threads for its initial matching and its sweeps; otherwise each thread
    // runs whole realizations alone.
    const SweepTuning choices = tuning ? *tuning : SweepTuning{};
    const MatchingTuning matchingChoices = matching ? *matching : MatchingTuning{};
    std::vector<std::unique_ptr<TeamRealization>> shared(nRealizations);
    parallel_teams(nRealizations, [&](std::size_t r, Team& team) {
        const std::uint32_t index = static_cast<std::uint32_t>(r);
        if (team.size() == 1)
            realize(setup, index, result, history, timings);
        else
            realize_in_team(setup, index, team, shared[r], result, history, timings, choices, matchingChoices);
    }, std::max<std::size_t>(1, n / kTracersPerMember));
    tracerGrid.reset();
    setup.neighbours.release();
    std::vector<std::uint32_t>().swap(setup.permutation);

    phase = Clock::now();
    result.valid.assign(static_cast<std::size_t>(nRealizations) * n, 1);
    result.outsideRedshiftCut.assign(n, 0);
    result.outsideMask.assign(n, 0);
    result.config = config;
    result.config.seed = seed;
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
    const std::uint32_t seed = internal::check_config(config);
    const std::size_t n = internal::check_coordinates(tracers, "the tracer array", false);
    const std::size_t m = internal::check_coordinates(randoms, "the random array", true);
    double separation;
    if (givenSeparation) {
        separation = *givenSeparation;
    } else {
        separation = internal::bounding_box_separation(tracers);
        if (!(separation > 0.0))
            PRAVOL_THROW("the tracers span no volume (all of them in one plane, on one line or at one point), so "
                         "their mean particle separation cannot be computed; give it");
    }
    // A computed separation can only fail here by being infinite.
    if (!std::isfinite(separation) || !(separation > 0.0))
        PRAVOL_THROW("the mean particle separation is " + internal::format_fixed(separation) +
                     "; it must be positive");
    if (m > 0) internal::check_random_supply(m, n, config.nRealizations);

    internal::GridReport grids;
    Result result = internal::reconstruct(tracers, randoms, std::vector<double>(n, separation), separation, config,
                                          seed, nullptr, nullptr, nullptr, nullptr, &grids);
    result.mps = separation;
    result.elapsedSeconds = internal::seconds_since(start);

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
    return box(tracers, randoms, meanParticleSeparation, config);
}

Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      const Config& config) {
    return box(tracers, randoms, std::nullopt, config);
}

}  // namespace pravol
