// The grouped greedy pairing of one realization in phases whose pieces any
// thread may claim, with the bits of the pairing on one thread.
#pragma once

#include "InitialMatching.hpp"
#include "Reconstruct.hpp"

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
// close searches run on the tracer grid while pieces alone with the random
// grid remove from it, each in its own cells, what the last commits took;
// its serial step then commits the groups whose commits stopped in the last
// round. In the second, the nearest-random searches run on the random grid
// while pieces remove from the tracer grid, each in its own cells, what the
// commits of the round before paired, and one piece commits the groups
// searched in earlier rounds and chooses the next ones. A grid is thus
// never read while it changes.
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
    // The grids' parts of cells (cellParts) whose removals run at once, and
    // what each part's removals leave for the phase's serial step.
    std::uint32_t parts = 1;
    std::vector<std::uint8_t> tracerParts, randomParts;
    std::vector<meshsearch::MeshGrid::PartRemovals> tracerRemovals, randomRemovals;
    // The group being committed: its unpaired close tracers and free randoms.
    std::vector<std::uint32_t> close;
    std::vector<std::uint32_t> near;
};

// The initial matching of one realization in phases whose pieces its
// threads claim, with the bits of initial_matching. First the pairing's
// start (piece 0) beside a piece of the caller's own (piece 1, which run()
// leaves to it); then rounds of two phases (GroupQueue), until every tracer
// is paired; then the partners' positions and the records, each in a share
// of the tracers per thread.
class PhasedPairing {
public:
    PhasedPairing(const Setup& setup, std::uint32_t r, std::size_t threads, EngineTimings* timings,
                  const MatchingTuning& tuning) noexcept
        : setup_(setup), r_(r), threads_(threads), timings_(timings), tuning_(tuning) {}
    // The most pieces that a phase has for n tracers on at most `threads` threads.
    static std::size_t most_pieces(std::size_t n, std::size_t threads, const MatchingTuning& tuning) noexcept;
    std::size_t pieces() const noexcept;  // of the open phase
    int step() const noexcept { return static_cast<int>(step_); }  // the open phase's kind
    // Where the thread of rank `rank` of `threads` tries the pieces of a
    // phase of kind `step` first: the caller's piece goes to the last, the
    // commits and the removals one to each of the first threads, the
    // searches are spread over the others, and the shares go one to each.
    // Of the phase's kind and count (at least 1) alone, which a thread may
    // read before it holds a piece; a claim takes the piece modulo the count.
    static std::size_t first(int step, std::size_t pieces, std::size_t threads, std::size_t rank) noexcept;
    // Runs a piece of the open phase; false for the caller's own.
    bool run(std::size_t piece);
    // The serial step of the phase that ended; true once the records are
    // made, else the next phase is open.
    bool end_phase();

    PageArray<TracerRecord> records;
    Clock::time_point sweepStart;  // when the records began: the sweeps are timed from there

private:
    enum class Step { Start, Close, Near, Hold, Fill };
    const Setup& setup_;
    std::uint32_t r_;
    std::size_t threads_;
    EngineTimings* timings_;
    MatchingTuning tuning_;
    Step step_ = Step::Start;
    Pairing pairing_;
    GroupQueue queue_;
};

}  // namespace internal
}  // namespace pravol
