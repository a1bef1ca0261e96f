// The reconstruction record, its summaries, the matching engine and the box driver.
#pragma once

#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace pravol {

class DistanceTable;

enum class Geometry : std::int32_t { Box = 0, Lightcone = 1 };

struct Result {
    std::uint64_t nObjects = 0;
    std::uint32_t nRealizations = 0;
    Geometry geometry = Geometry::Box;
    Config config;
    std::vector<double> tracers;
    std::vector<double> tracersSky;
    std::vector<double> displacement;
    std::vector<double> matchedRandom;
    std::vector<std::uint8_t> valid;
    std::vector<double> meanDisplacement;
    std::vector<std::uint32_t> validRealizations;
    std::int32_t filteredNside = 0;
    std::vector<std::uint8_t> outsideRedshiftCut;
    std::vector<std::uint8_t> outsideMask;
    SelectionCounts selection;
    std::vector<double> lagrangian;
    std::vector<double> lagrangianSky;
    double mps = std::numeric_limits<double>::quiet_NaN();
    MpsProfile mpsProfile;
    std::shared_ptr<const DistanceTable> distances;
    double elapsedSeconds = 0.0;
};

// Recomputes the means, the valid counts and the Lagrangian positions after
// the caller changed displacements or flags; refuses a malformed record.
void recomputeMeans(Result& result);

// Box reconstruction with a given mean particle separation (Mpc/h).
Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      double meanParticleSeparation, const Config& config);
// Box reconstruction with the separation taken from the tracers' bounding box.
Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      const Config& config);

namespace internal {

void summarize(Result& result);

// Wall time of the engine's phases, for benchmarks; the per-realization
// entries are indexed by realization, so each is written by one thread only.
struct EngineTimings {
    double grid = 0.0;
    double neighbourLists = 0.0;
    double summaries = 0.0;
    std::vector<double> randomGrid;
    std::vector<double> initialMatching;
    std::vector<double> sweeps;
    // The part of sweeps spent in the exchanges themselves, without the
    // shuffles and draws.
    std::vector<double> exchanges;
    std::vector<std::uint32_t> sweepCount;
};

// Overrides of the parallel sweep's own choices, for tests and benchmarks;
// no choice changes a bit of the result.
struct SweepTuning {
    std::size_t window = 0;  // attempts per round over all sweeping threads; 0: the engine's
    int drawAhead = -1;      // 1: one thread draws the next sweep meanwhile, 0: never, -1: the engine's
};

Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history);
Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history,
                   EngineTimings* timings, const SweepTuning* tuning = nullptr);

// The iterations [begin, end) of thread `thread` of `threads` when n
// iterations are split statically: consecutive blocks, the first n mod
// threads threads taking one iteration more.
struct IterationRange {
    std::size_t begin;
    std::size_t end;
};
IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread);

// Runs body(i) for i in [0, n) on the default team, split by static_share.
// The first exception caught is kept and rethrown after the region; the
// threads finish their remaining iterations meanwhile.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body);

// A barrier for a group of threads of one parallel region, which the
// region's own barrier (all of its threads) cannot be. It spins a little
// and then sleeps, so that a long wait does not hold a core. The same number
// of parties must be passed by every thread of the group.
class Barrier {
public:
    void wait(std::size_t parties) noexcept;

private:
    std::atomic<std::size_t> arrived_{0};
    std::atomic<std::uint64_t> generation_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
};

// The threads that serve one item of parallel_teams; one object per member.
class Team {
public:
    struct Shared {
        Barrier barrier;
        // The number of syncs after which every member leaves: one past the
        // syncs that the first failing member had passed.
        std::atomic<std::size_t> leaveAfter{std::numeric_limits<std::size_t>::max()};
    };
    Team(Shared& shared, std::size_t rank, std::size_t size, std::exception_ptr& failure)
        : shared_(shared), rank_(rank), size_(size), failure_(failure) {}
    std::size_t rank() const { return rank_; }
    std::size_t size() const { return size_; }
    // Waits for every member of the team.
    void sync() noexcept {
        shared_.barrier.wait(size_);
        ++syncs_;
    }
    // Runs work; an exception is kept if it is the region's first and marks
    // the team failed from its member's next sync on. Members check failed()
    // after each sync and leave together, so that nobody waits for a member
    // that has given up; a failure after that sync, which a member may
    // already see, counts only from the sync after it. The callable is taken
    // as it is: wrapping it could allocate, and fail, before the handler.
    template <class Work>
    void guard(Work&& work) noexcept {
        try {
            work();
        } catch (...) {
            fail();
        }
    }
    bool failed() const noexcept { return shared_.leaveAfter.load(std::memory_order_relaxed) <= syncs_; }

private:
    // Called inside a handler: keeps the exception and marks the team failed.
    void fail() noexcept;

    Shared& shared_;
    std::size_t rank_;
    std::size_t size_;
    std::exception_ptr& failure_;
    std::size_t syncs_ = 0;
};

// Runs body(i, team) for i in [0, n) on the default team of threads. With
// more threads than items, the threads are split into n teams by static_share
// of the threads over the items (consecutive threads, the first teams one
// thread larger), and every member of item i's team calls body(i, team);
// otherwise each thread takes its static_share of the items alone, in teams
// of one. The first exception kept is rethrown after the region; the other
// teams and items go on meanwhile. Members must pass the same syncs until
// they leave together: whatever can throw between two syncs runs in guard.
void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body);

// Whether the exact sum of the four costs `proposed` is below the exact sum
// of the four costs `current`: the test that an exchange of the sweeps
// lowers the total cost. Any finite costs; an infinite current cost is
// lowered by four finite ones.
bool lowers_exact_sum(const double current[4], const double proposed[4]) noexcept;

// The supplied randoms are shuffled with 32-bit bounded draws, which cannot
// reach beyond 4294967295 rows.
void check_random_count(std::uint64_t nRandoms);

std::string reconstruction_line(const std::string& label, const Result& result);

// Wall time since start, in seconds, as the drivers record it.
double seconds_since(std::chrono::steady_clock::time_point start);

// A driver's progress text: compose writes it into a stream imbued with the
// classic locale, and it goes to the log in one piece, flushed. Nothing is
// composed when there is no log stream or the verbosity is Silent.
void write_progress(std::ostream* log, Verbosity verbosity, const std::function<void(std::ostream&)>& compose);

}  // namespace internal
}  // namespace pravol
