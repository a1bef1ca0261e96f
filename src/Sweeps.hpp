// The sweep's parallel protocol: the window of attempts whose chunks the
// threads of a realization reserve and commit in rounds, with the bits of
// the one-thread sweep.
#pragma once

#include "Engine.hpp"
#include "Exchange.hpp"

#include <cstddef>
#include <cstdint>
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

// The window of one realization's parallel sweep, cut into chunks of
// attempts. A round is two phases whose pieces are the chunks: in the
// first, each chunk takes its fresh attempts and reserves its tracers; in
// the second, its winners commit and its losers stay. The attempts of a
// round, and so the bits, do not depend on who does which chunk.
struct SweepWindow {
    static constexpr std::size_t kChunk = 32;  // attempts
    std::size_t chunks = 0;
    // Per chunk: `kChunk` pending, then `kChunk` winners.
    std::vector<Attempt> attempts;
    // Per chunk: its attempts left pending after the latest round, and the
    // first fresh position that it takes in the next one.
    std::vector<std::uint32_t> pending;
    std::vector<std::size_t> from;
    std::size_t horizon = 0;  // positions before it have entered the window
};

// The chunks of the window for a sweep of n positions on at most `most`
// threads, or of the given attempts per round where not 0.
std::size_t window_chunks(std::size_t n, std::size_t most, std::size_t attempts) noexcept;
void make_window(SweepWindow& window, std::size_t n, std::size_t most, std::size_t attempts);

// The first round of a sweep: nothing is pending between sweeps.
void begin_sweep_rounds(SweepWindow& window, std::size_t n) noexcept;
// The first fresh position of every chunk in the next round; returns
// whether the sweep is over instead.
bool plan_round(SweepWindow& window, std::size_t n) noexcept;
// The reservations of chunk c, and its commits, which return the
// improvements.
void reserve_chunk(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                   SweepWindow& window, std::size_t c, std::size_t n) noexcept;
std::uint32_t commit_chunk(TracerRecord* records, SweepWindow& window, std::size_t c) noexcept;

// From this many threads on, the first to run out of chunks draws the next
// sweep's order and slots while the others sweep. Drawing takes about a
// sixteenth of a thread's sweeping time per attempt, which the others
// would otherwise wait out at every sweep's end: at N = 2e5 it shortened
// the sweeps of 2, 3 and 4 threads by 7, 9 and 17 %, and at N = 1e6 those
// of 4 by 11 %.
constexpr std::size_t kDrawAheadFrom = 2;

// Whether a sweep on `threads` threads draws ahead, as SweepTuning's
// drawAhead says: always (1), never (0) or from kDrawAheadFrom on (-1).
inline bool draws_ahead(int drawAhead, std::size_t threads) noexcept {
    return drawAhead > 0 || (drawAhead < 0 && threads >= kDrawAheadFrom);
}

// Attempts per sweeping thread in a window of the parallel sweep.
std::size_t window_share(std::size_t n, std::size_t sweepers);

}  // namespace internal
}  // namespace pravol
