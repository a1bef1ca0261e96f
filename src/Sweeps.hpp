// The sweep's parallel protocol: the window of attempts, with the bits of
// the one-thread sweep, whose chunks the members of a crew claim in phases,
// and the sweeps of a realization that threads join and leave.
#pragma once

#include "Engine.hpp"
#include "Exchange.hpp"
#include "Pool.hpp"
#include "Regions.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace pravol {
namespace internal {

// The parallel sweep: deterministic reservations over a window of attempts.
// Each round, every pending attempt of the window reserves its four tracers
// with its position in the sweep order (the smallest position wins); an
// attempt that holds all four is the earliest pending one on each of them,
// and the window holds every pending attempt before its last, so every
// attempt before it that shares a tracer has been committed and none after
// it: it sees exactly what the one-thread sweep shows it, and commits in the
// same round as the other winners, with whom it shares no tracer. The losers
// stay for the next round, and fresh attempts fill the window up again.
struct Attempt {
    std::uint32_t position;
    std::uint32_t member[4];
};

// The crew of one realization's parallel sweep. The window is cut into
// chunks of attempts, and a round has two phases of the crew's board, whose
// pieces are the chunks: in the first, each chunk takes its fresh attempts
// and reserves its tracers; in the second, its winners commit and its
// losers stay. A member claims the next chunk of the phase, whichever is
// left, trying its own first, so that where nobody is late it commits the
// chunks it reserved, whose lines are then in its caches; no step waits for
// a given member, so that a member that lost its core holds up the others
// only while it holds a chunk, and members may join and leave between
// chunks. The member that finishes a phase's last chunk opens the next. The
// attempts of a round, and so the bits, do not depend on who does which
// chunk.
struct SweepCrew {
    static constexpr std::size_t kChunk = 32;  // attempts
    std::size_t chunks = 0;
    // Per chunk: `kChunk` pending, then `kChunk` winners.
    std::vector<Attempt> windows;
    // Per chunk: its attempts left pending after the latest round, and the
    // first fresh position that it takes in the next one.
    std::vector<std::uint32_t> pending;
    std::vector<std::size_t> from;
    std::size_t horizon = 0;  // positions before it have entered the window
    // The board's state holds the sweep (32 bits) and the phase (32 bits: 0
    // while one member sweeps alone, then odd for reservations), so that a
    // member that slept through phases joins the current one.
    // Each chunk's word holds the improvements of its commits in the sweep.
    PhaseBoard board;
    // The members now, at most `most` but for the one that opens the first
    // sweep, and those that ever joined, whose count gives each its own
    // chunks.
    alignas(64) std::atomic<std::uint32_t> members{0};
    std::atomic<std::uint32_t> joined{0};
    std::uint32_t most = 1;
    // s + 1 where a member draws the next sweep while the others sweep
    // sweep s, 0 where nobody does; and how far the drawing has come: 2 s + 1
    // once a member has taken the draws that follow sweep s, 2 s + 2 once
    // they are drawn.
    std::atomic<std::uint64_t> aheadOf{0};
    std::atomic<std::uint64_t> drawing{0};
};

// Makes the crew's window for a sweep of n positions with at most `most`
// members, or with the given window (attempts per round) where it is not 0.
void make_crew(SweepCrew& crew, std::size_t n, std::size_t most, std::size_t window);

// The crew's window goes once the sweeps have ended; its board stays for
// the members that look at it last.
void release_window(SweepCrew& crew) noexcept;

// The improvement sweeps of one realization, which the threads of its
// region join and leave as they come, with the bits of the sweeps on one
// thread. Whoever ends a sweep counts it, keeps its history, takes the next
// sweep's draws (unless a member drew them meanwhile) and opens it: for the
// crew, or for itself alone, with the one-thread sweep, where it is the only
// member.
struct SweepStage {
    TracerRecord* records = nullptr;
    const std::uint32_t* neighbours = nullptr;
    std::size_t n = 0;
    double convergence = 0.0;
    // The sweep's draws and, where members draw ahead, the next one's.
    SweepDraws drawn[2];
    std::atomic<std::size_t> current{0};
    // On the free store, and gone with the draws once the sweeps end: the
    // stage itself stays while threads may still look at its crew.
    std::unique_ptr<FastStream> swaps;
    int drawAhead = -1;  // as in SweepTuning
    SweepCrew crew;
    bool keepHistory = false;
    std::vector<double> costHistory;  // the mean cost after each sweep
    std::uint32_t sweeps = 0;
    double exchangeSeconds = 0.0;  // the sweeps without their bookkeeping
    Clock::time_point opened;
};

// A member's place in the sweeps, kept between its steps.
struct SweepSeat {
    std::size_t first = 0;  // the chunk it tries first
    // The phase it has seen, and the chunks of it that it has tried.
    std::uint64_t seen = 0;
    std::size_t tried = 0;
    // It ended a sweep, with `improved` improvements, or opens the first:
    // the bookkeeping and the next sweep are its to do.
    bool owes = false;
    bool opening = false;
    std::uint32_t improved = 0;
};

// How a member's step in the sweeps ended.
enum class SweepPart {
    Going,         // it may take its next step
    Ended,         // it ended the last sweep: the realization's rows are its to write
    Finished,      // another member ended them
    GaveBack,      // it gave its core back, and other members go on
    GaveBackLast,  // it gave its core back as the last member: the sweeps wait for one
};

// Counts the caller among the members where the crew has room, or
// `always`, and seats it; the member that `opens` opens the first sweep.
bool join_sweeps(SweepStage& stage, SweepSeat& seat, bool opens = false, bool always = false) noexcept;
// A member's next step: a chunk, a sweep alone, the bookkeeping of a sweep
// and the opening of the next, or a wait for the phase to move on. A
// failure (of the history) is kept with Member::keep_failure and ends the
// sweeps.
SweepPart sweep_step(SweepStage& stage, SweepSeat& seat, Member& member) noexcept;
// The member gives its core back after a step: what it owes goes first.
SweepPart leave_sweeps(SweepStage& stage, SweepSeat& seat, Member& member) noexcept;

// From this many members on, the first to come draws the next sweep's order
// and slots while the others sweep, and then joins them. Drawing takes
// about a sixteenth of a thread's sweeping time per attempt, which the
// others would otherwise wait out at every sweep's end: at N = 2e5 it
// shortened the sweeps of 2, 3 and 4 threads by 7, 9 and 17 %, and at
// N = 1e6 those of 4 by 11 %.
constexpr std::size_t kDrawAheadFrom = 2;

// Whether a crew of `members` draws ahead, as SweepTuning's drawAhead says:
// always (1), never (0) or from kDrawAheadFrom members on (-1).
inline bool draws_ahead(int drawAhead, std::size_t members) noexcept {
    return drawAhead > 0 || (drawAhead < 0 && members >= kDrawAheadFrom);
}

// Attempts per sweeping thread in a window of the parallel sweep.
std::size_t window_share(std::size_t n, std::size_t sweepers);

}  // namespace internal
}  // namespace pravol
