// The initial matching of one realization: its randoms and their grid, the
// grouped greedy pairing of tracers with randoms on one thread, and the
// records that the sweeps start from.
#pragma once

#include "Engine.hpp"
#include "Reconstruct.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pravol {
namespace internal {

// An initial group reaches this many separations around its first tracer...
constexpr double kGroupRadius = 8.0;
// ...and pairs at most this many tracers.
constexpr std::size_t kGroupSize = 31;

// The randoms of realization r: the supplied rows of its share of the
// permutation, or drawn over the tracers' own box.
void realization_randoms(const Setup& setup, std::uint32_t r, std::vector<double>& rx, std::vector<double>& ry,
                         std::vector<double>& rz);

// What the pairing of one realization works on.
struct Pairing {
    // Working copies of the tracer grid and of the realization's random grid,
    // from which the pairing removes what it pairs.
    std::optional<meshsearch::MeshGrid> tracers;
    std::optional<meshsearch::MeshGrid> randoms;
    std::vector<std::uint32_t> partner;   // the random of each tracer
    std::vector<std::uint32_t> visiting;  // the order in which tracers open groups
    // The partners' positions, three per tracer, which take less room than
    // the random grid: they outlive it until the records are made. In the
    // free store, where they reuse the pages of the tracer grid's copy.
    std::vector<double> held;
    // The realization's InitialMatching stream, past both shuffles: the
    // groups' draws come next.
    std::optional<FastStream> draws;
    Clock::time_point start;  // the pairing is timed from here
    std::uint32_t searchedAgain = 0;  // as in EngineTimings
};

// The realization's randoms and their grid, the shuffled partners and
// visiting order, and the working copy of the tracer grid.
void start_pairing(const Setup& setup, std::uint32_t r, EngineTimings* timings, Pairing& pairing);

// The grouped greedy pairing on one thread.
void pair_groups(const Setup& setup, Pairing& pairing);

// The records that the sweeps read, from the partners; releases the
// pairing. sweepStart is when the records began, as the sweeps are timed
// from there.
PageArray<TracerRecord> finish_pairing(const Setup& setup, std::uint32_t r, Pairing& pairing,
                                       EngineTimings* timings, Clock::time_point& sweepStart);

// The steps of finish_pairing, in their order, for several threads to run
// in phases.
// The searches' state goes, and room for the partners' positions is made...
void end_searches(Pairing& pairing, std::size_t n);
// ...the partners' positions of the tracers [begin, end) go into
// pairing.held, taken while the random grid lives...
void hold_partners(Pairing& pairing, std::size_t begin, std::size_t end);
// ...the random grid goes, its freed pages back to the system before the
// records take fresh ones, and the matching's time is recorded...
void end_random_grid(std::uint32_t r, Pairing& pairing, EngineTimings* timings);
// ...the records of the tracers [begin, end) are filled...
void fill_records(const Setup& setup, const Pairing& pairing, TracerRecord* records, std::size_t begin,
                  std::size_t end) noexcept;
// ...and the rest of the pairing goes.
void end_pairing(Pairing& pairing);

// All of the initial matching on one thread.
PageArray<TracerRecord> initial_matching(const Setup& setup, std::uint32_t r, EngineTimings* timings,
                                         Clock::time_point& sweepStart);

// Positions taken from one of a group's lists, ascending, so that the
// entries left keep their order without being moved.
class TakenPositions {
public:
    std::size_t count() const noexcept { return count_; }
    // Takes the a-th entry left and returns its position in the list.
    std::size_t take(std::size_t a) noexcept {
        std::size_t k = 0;
        for (; k < count_ && at_[k] <= a; ++k) ++a;
        for (std::size_t j = count_; j > k; --j) at_[j] = at_[j - 1];
        at_[k] = a;
        ++count_;
        return a;
    }

private:
    std::size_t at_[kGroupSize];  // a group takes at most kGroupSize entries of each list
    std::size_t count_ = 0;
};

// The pairs of one group. close holds the group's unpaired tracers in
// ascending order and near its nearest free randoms, nearest first. The
// tracer t that opened the group, when among them, takes the nearest
// random, and then tracers and randoms are drawn from the rest until the
// group has paired kGroupSize tracers or one side is empty.
// pair(tracer, random) records each pair as it is drawn.
template <class Pair>
inline void pair_group(std::uint32_t t, const std::vector<std::uint32_t>& close,
                       const std::vector<std::uint32_t>& near, FastStream& draws, Pair&& pair) {
    TakenPositions fromClose, fromNear;
    std::size_t k = std::min(close.size(), kGroupSize);
    const auto self = std::lower_bound(close.begin(), close.end(), t);
    if (self != close.end() && *self == t && !near.empty()) {
        pair(t, near.front());
        fromClose.take(static_cast<std::size_t>(self - close.begin()));
        fromNear.take(0);
        --k;
    }
    while (k > 0 && fromClose.count() < close.size() && fromNear.count() < near.size()) {
        const std::uint32_t a = uniform_int(draws, static_cast<std::uint32_t>(close.size() - fromClose.count()));
        const std::uint32_t b = uniform_int(draws, static_cast<std::uint32_t>(near.size() - fromNear.count()));
        pair(close[fromClose.take(a)], near[fromNear.take(b)]);
        --k;
    }
}

}  // namespace internal
}  // namespace pravol
