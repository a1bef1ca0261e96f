// The grouped greedy pairing of one realization on its team of threads, with
// the bits of the pairing on one thread.
#pragma once

#include "InitialMatching.hpp"
#include "pravol/Reconstruct.hpp"
#include "Teams.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pravol {
namespace internal {

// The searches of an upcoming group, made while the groups before it are
// still being committed: against grids that may still hold what those
// commits paired, and so hold more than the grids of the group's own turn.
struct GroupSearch {
    std::uint32_t tracer = 0;  // the tracer that opens the group
    // The first entry of near whose squared distance equals the next
    // entry's, or the size of near.
    std::size_t firstTie = 0;
    std::vector<std::uint32_t> close;  // the tracers within the group's radius, ascending
    std::vector<std::uint32_t> near;   // more nearest randoms than the group can need, nearest first
    std::size_t entries = 0;  // of close and near, as counted in the queue's window
};

// One flag per object, in bits, so that the committing thread finds them in
// its nearest caches.
class ObjectFlags {
public:
    void assign(std::size_t n) { words_.assign((n + 63) / 64, 0); }
    bool test(std::uint32_t i) const noexcept { return (words_[i >> 6] >> (i & 63)) & 1u; }
    void set(std::uint32_t i) noexcept { words_[i >> 6] |= std::uint64_t{1} << (i & 63); }
    void release() noexcept { std::vector<std::uint64_t>().swap(words_); }

private:
    std::vector<std::uint64_t> words_;
};

// What the members of a team share while they pair. The groups go through a
// ring in visiting order: chosen, searched for their close tracers, searched
// for their nearest randoms, committed. A round has two phases. In the first,
// the team searches close tracers on the tracer grid while member 1, alone
// with the random grid, removes from it what the last commits took and
// commits the groups whose commits stopped in the last round; in the second,
// the team searches nearest randoms on the random grid while member 0 removes
// from the tracer grid what the commits of the round before paired, and
// member 1 commits the groups searched in earlier rounds and chooses the next
// ones. A grid is thus never read while it changes.
struct GroupQueue {
    std::vector<GroupSearch> ring;
    std::size_t head = 0;  // groups before it are committed (counted since the start)
    std::size_t end = 0;   // groups before it are chosen
    // The groups of this round's searches: of close tracers, then of nearest randoms.
    std::size_t closeBegin = 0, closeEnd = 0;
    std::size_t nearBegin = 0, nearEnd = 0;
    // The next groups of either search that no member has taken yet.
    std::atomic<std::size_t> closeClaim{0};
    std::atomic<std::size_t> nearClaim{0};
    // The members that take them: those of the lowest ranks, one per group
    // at most, so that the lists and working memory of few large groups go
    // through the free store of few threads, which keeps what it frees.
    std::size_t closeSearchers = 0, nearSearchers = 0;
    std::size_t scan = 0;  // the next place of the visiting order to choose from
    bool done = false;
    // The entries that the searched groups not yet committed hold, at most
    // (those searched for nearest randoms count what the search may
    // return), and the entries per group of the latest searches; 0: none
    // searched yet.
    std::size_t held = 0;
    std::size_t perGroup = 0;
    std::uint32_t unpaired = 0;  // tracers, as many as the free randoms
    ObjectFlags paired;          // by tracer
    ObjectFlags taken;           // by random
    // What the commits paired and the grids still hold: the tracers by the
    // parity of the round of their commit, since the tracer grid loses them a
    // round later.
    std::vector<std::uint32_t> pairedTracers[2];
    std::vector<std::uint32_t> takenRandoms;
    // The group being committed: its unpaired close tracers and free randoms.
    std::vector<std::uint32_t> close;
    std::vector<std::uint32_t> near;
};

// The grouped greedy pairing on the team, every member calling it with the
// same pairing and queue; it leaves the partners of the one-thread
// pairing. Failures are the team's, as with guard; the members return
// together, at once when the team failed, but for a member that leaves
// between rounds (Member::gave_back), which returns alone.
void pair_groups_in_team(const Setup& setup, Pairing& pairing, Team& team, GroupQueue& queue,
                         const MatchingTuning& tuning);

// finish_pairing on the team, every member making the records of its share
// of the tracers, which then lie in pages that the members touched first.
// The records go to `records`; member 0 times the phases.
void finish_pairing_in_team(const Setup& setup, std::uint32_t r, Pairing& pairing, Team& team,
                            PageArray<TracerRecord>& records, EngineTimings* timings,
                            Clock::time_point& sweepStart);

}  // namespace internal
}  // namespace pravol
