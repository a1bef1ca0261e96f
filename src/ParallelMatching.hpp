// The grouped greedy pairing of one realization in phases whose pieces any
// thread may claim, with the bits of the pairing on one thread.
#pragma once

#include "InitialMatching.hpp"
#include "Reconstruct.hpp"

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

// What the pairing's phases share. The groups go through a ring in visiting
// order: chosen, searched for their close tracers, searched for their
// nearest randoms, committed. A round has two phases. In the first, the
// close searches run on the tracer grid while one piece, alone with the
// random grid, removes from it what the last commits took and commits the
// groups whose commits stopped in the last round; in the second, the
// nearest-random searches run on the random grid while one piece removes
// from the tracer grid what the commits of the round before paired, and
// another commits the groups searched in earlier rounds and chooses the
// next ones. A grid is thus never read while it changes.
struct GroupQueue {
    std::vector<GroupSearch> ring;
    std::size_t head = 0;  // groups before it are committed (counted since the start)
    std::size_t end = 0;   // groups before it are chosen
    // The groups of this round's searches: of close tracers, then of nearest randoms.
    std::size_t closeBegin = 0, closeEnd = 0;
    std::size_t nearBegin = 0, nearEnd = 0;
    std::size_t round = 0;
    std::size_t scan = 0;  // the next place of the visiting order to choose from
    bool done = false;
    // The most groups chosen for a round, and the most entries (tracers and
    // randoms) that the searched groups may hold, as the pairing's threads
    // and its tuning set them.
    std::size_t largest = 0;
    std::size_t entries = 0;
    std::size_t threads = 1;
    MatchingTuning tuning;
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

// The two phases of a round, and the pieces of each that are no search:
// the commits first (in the first phase with the removals from the random
// grid), then in the second the removals from the tracer grid. Their home
// threads are the pairing's first two.
enum RoundPhase : int { kCloseSearches = 0, kNearSearches = 1 };
constexpr std::size_t kRoundSerialPieces[2] = {1, 2};

// The queue's room and the first groups, for a pairing on about `threads`
// threads; the rounds begin with a phase of close searches.
void begin_rounds(const Setup& setup, const Pairing& pairing, GroupQueue& queue, std::size_t threads,
                  const MatchingTuning& tuning);
// The most groups that a round searches, for a pairing of n tracers on
// `threads` threads (more threads, more groups): a round's phase has at
// most kRoundSerialPieces[kNearSearches] pieces more.
std::size_t round_groups(std::size_t n, std::size_t threads, const MatchingTuning& tuning) noexcept;
// The pieces of the round's phase.
std::size_t round_pieces(const GroupQueue& queue, RoundPhase phase) noexcept;
// Piece `piece` of the round's phase.
void round_piece(const Setup& setup, Pairing& pairing, GroupQueue& queue, RoundPhase phase, std::size_t piece);
// The serial step at the end of the phase: returns whether the pairing is
// done, its partners those of the one-thread pairing; the queue's room then
// goes.
bool end_round_phase(GroupQueue& queue, RoundPhase phase);

}  // namespace internal
}  // namespace pravol
