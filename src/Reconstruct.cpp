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

// A realization's team takes a member per this many tracers at most: with
// fewer, the rounds of its matching and of its sweeps hold too little work
// for the barriers between them (on a loaded machine, 114 tracers took
// seconds on a team, milliseconds alone).
constexpr std::size_t kTracersPerMember = 4096;

// What the threads of one realization share: its initial matching, on its
// team, and its sweeps, which the region's other threads may join. It stays
// until the region ends, while threads may still look at its crew; what it
// holds goes as soon as it is done.
struct Realization {
    std::unique_ptr<Pairing> pairing;  // of a team
    GroupQueue groups;
    PageArray<TracerRecord> records;
    SweepStage sweeps;
    Clock::time_point sweepStart;
};

// A realization as the threads of the region see it.
struct Job {
    enum : int { kUnstarted, kMatching, kSweeping, kEnded };
    std::atomic<int> step{kUnstarted};
    std::unique_ptr<Realization> work;
};

// What every realization of one call reads and writes.
struct Call {
    const Setup& setup;
    Result& result;
    std::vector<std::vector<double>>* history;
    EngineTimings* timings;
    const SweepTuning& tuning;
    const MatchingTuning& matching;
    std::vector<Job>& jobs;
    std::atomic<std::size_t> ended{0};
};

// The end of a realization: its history, its timings, and its rows of the
// result, which no other realization writes; then its records and draws go.
void finish(Call& call, std::uint32_t r, Realization& work) {
    const std::size_t n = call.setup.n;
    const std::vector<double>& tracers = *call.setup.tracers;
    SweepStage& sweeps = work.sweeps;
    if (call.history) (*call.history)[r] = std::move(sweeps.costHistory);
    if (call.timings) {
        call.timings->sweeps[r] = seconds_since(work.sweepStart);
        call.timings->exchanges[r] = sweeps.exchangeSeconds;
        call.timings->sweepCount[r] = sweeps.sweeps;
    }
    double* const matched = call.result.matchedRandom.data();
    double* const displacement = call.result.displacement.data();
    for (std::size_t i = 0; i < n; ++i) {
        const TracerRecord& rec = work.records[i];
        const double q[3] = {rec.px, rec.py, rec.pz};
        const std::size_t at = (static_cast<std::size_t>(r) * n + i) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            matched[at + c] = q[c];
            displacement[at + c] = q[c] - tracers[3 * i + c];
        }
    }
    work.records.release();
    for (SweepDraws& drawn : sweeps.drawn) drawn = SweepDraws{};
    sweeps.swaps.reset();
    release_window(sweeps.crew);
}

// The job has ended, its rows written or failed: the caller, which waits
// for every job, hears of it.
void end_job(Call& call, Job& job, Member& member) noexcept {
    job.step.store(Job::kEnded, std::memory_order_release);
    call.ended.fetch_add(1, std::memory_order_acq_rel);
    member.invite();
}

// A member's part in the sweeps of realization r, once it has joined them;
// the member that ends them writes the realization's rows.
void sweep_in(Call& call, std::uint32_t r, Member& member, bool opens) noexcept {
    Job& job = call.jobs[r];
    Realization& work = *job.work;
    switch (take_part(work.sweeps, member, opens)) {
        case SweepPart::Ended:
            // Nothing in it throws: the rows and the history's slot exist.
            finish(call, r, work);
            end_job(call, job, member);
            break;
        case SweepPart::GaveBackLast:
            member.invite();
            break;
        default:
            break;
    }
}

// The sweeps' shared state, once the records exist: the realization's
// first sweep is drawn, and a second slot of draws is made where members
// may draw ahead.
void prepare_sweeps(Call& call, Realization& work, std::size_t most) {
    const std::size_t n = call.setup.n;
    SweepStage& sweeps = work.sweeps;
    sweeps.records = work.records.data();
    sweeps.neighbours = call.setup.neighbours.data();
    sweeps.n = n;
    sweeps.convergence = call.setup.convergence;
    sweeps.drawAhead = call.tuning.drawAhead;
    sweeps.keepHistory = call.history != nullptr;
    if (draws_ahead(call.tuning.drawAhead, most) && most > 1) sweeps.drawn[1] = first_draws(n);
    make_crew(sweeps.crew, n, most, call.tuning.window);
}

// A realization begun by one thread: its initial matching alone, then its
// sweeps, which other threads may join.
void realize_alone(Call& call, std::uint32_t r, Team& team) {
    const Setup& setup = call.setup;
    Job& job = call.jobs[r];
    Member& member = team.member();
    try {
        job.work = std::make_unique<Realization>();
        job.step.store(Job::kMatching, std::memory_order_release);
        Realization& work = *job.work;
        work.records = initial_matching(setup, r, call.timings, work.sweepStart);
        SweepStage& sweeps = work.sweeps;
        sweeps.drawn[0] = first_draws(setup.n);
        sweeps.swaps = std::make_unique<FastStream>(setup.seed, r, Stream::Swaps);
        draw_sweep(*sweeps.swaps, sweeps.drawn[0]);
        prepare_sweeps(call, work, team.most());
    } catch (...) {
        end_job(call, job, member);
        throw;
    }
    join_sweeps(job.work->sweeps);
    job.step.store(Job::kSweeping, std::memory_order_release);
    if (team.most() > 1) member.invite();
    sweep_in(call, r, member, true);
}

// A realization begun by a team of threads: member 0 makes the randoms and
// their grid, the team pairs the groups of the initial matching and makes
// the records; then the team sweeps, and other threads may join. Both keep
// the bits of one thread. Whatever can throw runs in a guard followed by a
// sync, so that a member that fails still passes the syncs that its
// team-mates wait at.
void realize_in_team(Call& call, std::uint32_t r, Team& team) {
    const Setup& setup = call.setup;
    const std::size_t n = setup.n;
    const std::size_t size = team.size();
    const std::size_t rank = team.rank();
    Job& job = call.jobs[r];
    Member& member = team.member();
    // The member that draws the first sweep while member 0 makes the
    // randoms: the last where a crew of this size draws ahead.
    const std::size_t drawer = draws_ahead(call.tuning.drawAhead, size) ? size - 1 : 0;
    const auto give_up = [&] {
        if (rank == 0) end_job(call, job, member);
    };

    team.guard([&] {
        if (rank != 0) return;
        job.step.store(Job::kMatching, std::memory_order_release);
        auto work = std::make_unique<Realization>();
        work->pairing = std::make_unique<Pairing>();
        work->sweeps.drawn[0] = first_draws(n);
        job.work = std::move(work);
    });
    team.sync();
    if (team.failed()) return give_up();
    Realization& work = *job.work;
    SweepStage& sweeps = work.sweeps;

    team.guard([&] {
        if (rank == 0) start_pairing(setup, r, call.timings, *work.pairing);
        if (rank == drawer) {
            sweeps.swaps = std::make_unique<FastStream>(setup.seed, r, Stream::Swaps);
            draw_sweep(*sweeps.swaps, sweeps.drawn[0]);
        }
    });
    team.sync();
    if (team.failed()) return give_up();
    pair_groups_in_team(setup, *work.pairing, team, work.groups, call.matching);
    if (member.gave_back()) return;
    if (team.failed()) return give_up();
    finish_pairing_in_team(setup, r, *work.pairing, team, work.records, call.timings, work.sweepStart);
    if (team.failed()) return give_up();
    const std::size_t most = std::max(size, team.most());
    team.guard([&] {
        if (rank != 0) return;
        work.pairing.reset();
        prepare_sweeps(call, work, most);
    });
    team.sync();
    if (team.failed()) return give_up();
    // Every member counts itself in before the first sweep opens, so that it
    // opens for the crew.
    join_sweeps(sweeps);
    team.sync();
    if (rank == 0) {
        job.step.store(Job::kSweeping, std::memory_order_release);
        // Members that left the matching, or never came, leave room.
        if (most > team.size()) member.invite();
    }
    sweep_in(call, r, member, rank == 0);
}

// What the threads of the region do once no realization is left to begin:
// resume the sweeps of one that has no member left, or join those of one
// with room.
class JoinSweeps final : public TeamHelp {
public:
    explicit JoinSweeps(Call& call) : call_(call) {}
    bool open() const noexcept override { return choose() != kNone; }
    bool help(Member& member) noexcept override {
        const std::size_t r = choose();
        if (r == kNone) return false;
        if (join_sweeps(call_.jobs[r].work->sweeps)) sweep_in(call_, static_cast<std::uint32_t>(r), member, false);
        return true;
    }
    bool done() const noexcept override { return call_.ended.load(std::memory_order_acquire) == call_.jobs.size(); }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // A realization whose sweeps have no member first, then the one with the
    // most room.
    std::size_t choose() const noexcept {
        std::size_t chosen = kNone, room = 0;
        for (std::size_t r = 0; r < call_.jobs.size(); ++r) {
            const Job& job = call_.jobs[r];
            if (job.step.load(std::memory_order_acquire) != Job::kSweeping) continue;
            const SweepCrew& crew = job.work->sweeps.crew;
            const std::uint32_t members = crew.members.load(std::memory_order_relaxed);
            if (members == 0) return r;
            if (crew.most > members && crew.most - members > room) {
                room = crew.most - members;
                chosen = r;
            }
        }
        return chosen;
    }
    Call& call_;
};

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

    // The call holds a core from here to its end, in the queue of calls made
    // at once; its parallel regions grow from it.
    const CoreSeat seat;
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

    // The neighbour lists are the first phase of the realizations' region,
    // whose threads then begin the realizations on all the cores that the
    // lists had. Each list depends on its tracer alone, so the lists are
    // made in the grid's cell order, in which consecutive searches share
    // their cells.
    phase = Clock::now();
    setup.neighbours = PageArray<std::uint32_t>(n * kNeighbours);
    const std::vector<std::uint32_t> byCell = tracerGrid->objectsByCell();
    FirstPhase lists;
    lists.n = n;
    lists.body = [&](std::size_t k) {
        const std::uint32_t i = byCell[k];
        const std::vector<std::uint32_t> list = tracerGrid->nearestObjects(kNeighbours, i);
        std::copy(list.begin(), list.end(), setup.neighbours.data() + static_cast<std::size_t>(i) * kNeighbours);
    };
    lists.ended = [&] {
        if (timings) timings->neighbourLists = seconds_since(phase);
    };

    // With more threads than realizations, each realization gets a team of
    // threads for its initial matching and its sweeps; otherwise each thread
    // runs whole realizations alone. Threads that the region gains later, or
    // whose realization has ended, join the sweeps of those still running.
    const SweepTuning choices = tuning ? *tuning : SweepTuning{};
    const MatchingTuning matchingChoices = matching ? *matching : MatchingTuning{};
    std::vector<Job> jobs(nRealizations);
    Call call{setup, result, history, timings, choices, matchingChoices, jobs};
    JoinSweeps join(call);
    const std::size_t perMember = team_hooks().tracersPerMember > 0 ? team_hooks().tracersPerMember : kTracersPerMember;
    parallel_teams(nRealizations, [&](std::size_t r, Team& team) {
        const std::uint32_t index = static_cast<std::uint32_t>(r);
        if (team.size() == 1)
            realize_alone(call, index, team);
        else
            realize_in_team(call, index, team);
    }, std::max<std::size_t>(1, n / perMember), &join, lists);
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
