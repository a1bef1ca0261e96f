// The sweep's parallel protocol: the window of attempts whose chunks the
// members of a crew claim in phases, with the bits of the one-thread sweep,
// and the steps of the members of a realization's sweeps.
#include "Sweeps.hpp"

#include "pravol/Reconstruct.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace pravol {
namespace internal {

namespace {

inline void prefetch_for_write(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address, 1);
#else
    (void)address;
#endif
}

// Reservations are the only fields that two threads touch in one phase;
// they are accessed atomically, and the record stays a plain type.
inline void reserve(TracerRecord& record, std::uint32_t position) {
    std::uint32_t seen = __atomic_load_n(&record.holder, __ATOMIC_RELAXED);
    while (position < seen &&
           !__atomic_compare_exchange_n(&record.holder, &seen, position, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

inline bool holds(const TracerRecord& record, std::uint32_t position) {
    return __atomic_load_n(&record.holder, __ATOMIC_RELAXED) == position;
}

inline void release(TracerRecord& record) { __atomic_store_n(&record.holder, kFree, __ATOMIC_RELAXED); }

// A phase field of 32 bits outlasts every sweep of a catalogue that fits in
// memory (a round commits one attempt at least), and a sweep field of 32
// bits the engine's count of sweeps.
constexpr std::uint64_t kPhaseBits = 32;
constexpr std::uint64_t kPhaseMask = (std::uint64_t{1} << kPhaseBits) - 1;
constexpr std::uint64_t kSweepMask = (std::uint64_t{1} << (64 - kPhaseBits)) - 1;
// The phase of a sweep that one member runs alone, with the one-thread
// sweep: the crew's chunks wait for the next.
constexpr std::uint64_t kAlone = 0;
// The state once the sweeps have ended: later than every phase.
constexpr std::uint64_t kEnded = PhaseBoard::kEnded;

inline std::uint32_t sweep_of(std::uint64_t state) { return static_cast<std::uint32_t>(state >> kPhaseBits); }
inline std::uint64_t phase_of(std::uint64_t state) { return state & kPhaseMask; }
// The crew's phases count from 1, so that a stamp of 0 is older than every
// phase.
inline std::uint64_t state_of(std::uint64_t sweep, std::uint64_t phase) {
    return ((sweep & kSweepMask) << kPhaseBits) | (phase & kPhaseMask);
}

// The first fresh position of every chunk in the next round, from the
// attempts that each left pending: fresh positions go to the chunks in
// turn, each filling up to kChunk. Returns whether the sweep is over.
bool plan_round(SweepCrew& crew, std::size_t n) noexcept {
    std::size_t next = crew.horizon, waiting = 0;
    for (std::size_t c = 0; c < crew.chunks; ++c) {
        crew.from[c] = std::min(n, next);
        next += SweepCrew::kChunk - crew.pending[c];
        waiting += crew.pending[c];
    }
    if (waiting == 0 && crew.horizon == n) return true;
    crew.horizon = std::min(n, next);
    return false;
}

// The reservations of chunk c: its fresh attempts join its pending ones,
// and every one reserves its four tracers. In passes, so that each pass has
// many independent misses in flight and the next finds its lines in the
// cache: the fresh attempts' list entries, then their members' records,
// then the reservations.
void reserve_chunk(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                   SweepCrew& crew, std::size_t c, std::size_t n) noexcept {
    const std::uint32_t* const order = drawn.order.data();
    const Draw* const draws = drawn.draws.data();
    Attempt* const mine = crew.windows.data() + 2 * c * SweepCrew::kChunk;
    std::size_t pending = crew.pending[c];
    const std::size_t from = crew.from[c];
    const std::size_t to = std::min(n, from + (SweepCrew::kChunk - pending));
    for (std::size_t k = from; k < to; ++k) {
        const std::uint32_t* list = neighbours + static_cast<std::size_t>(order[k]) * kNeighbours;
        prefetch(list + draws[k].a);
        prefetch(list + draws[k].b);
        prefetch(list + draws[k].c);
    }
    for (std::size_t k = from; k < to; ++k) {
        Attempt& entry = mine[pending++];
        const std::uint32_t* list = neighbours + static_cast<std::size_t>(order[k]) * kNeighbours;
        entry.position = static_cast<std::uint32_t>(k);
        entry.member[0] = order[k];
        entry.member[1] = list[draws[k].a];
        entry.member[2] = list[draws[k].b];
        entry.member[3] = list[draws[k].c];
        for (const std::uint32_t t : entry.member) prefetch_for_write(records + t);
    }
    for (std::size_t e = 0; e < pending; ++e)
        for (const std::uint32_t t : mine[e].member) reserve(records[t], mine[e].position);
    crew.pending[c] = static_cast<std::uint32_t>(pending);
}

// The commits of chunk c: the attempts that hold all four tracers win and
// commit, the others stay pending. Returns the improvements.
std::uint32_t commit_chunk(TracerRecord* records, SweepCrew& crew, std::size_t c) noexcept {
    Attempt* const mine = crew.windows.data() + 2 * c * SweepCrew::kChunk;
    Attempt* const won = mine + SweepCrew::kChunk;
    const std::size_t pending = crew.pending[c];
    std::size_t kept = 0, winners = 0;
    for (std::size_t e = 0; e < pending; ++e) {
        const Attempt& entry = mine[e];
        bool all = true;
        for (const std::uint32_t t : entry.member) all = all && holds(records[t], entry.position);
        if (all)
            won[winners++] = entry;
        else
            mine[kept++] = entry;
    }
    std::uint32_t improved = 0;
    for (std::size_t w = 0; w < winners; ++w) {
        if (attempt(records, won[w].member)) ++improved;
        for (const std::uint32_t t : won[w].member) release(records[t]);
    }
    crew.pending[c] = static_cast<std::uint32_t>(kept);
    return improved;
}

// Opens the phase after `state`'s; returns true instead where the sweep is
// over. The caller has finished the phase's last chunk.
bool open_next(SweepCrew& crew, std::uint64_t state, std::size_t n) noexcept {
    const std::uint64_t phase = phase_of(state);
    if (phase % 2 == 0 && plan_round(crew, n)) return true;
    crew.board.open(state_of(sweep_of(state), phase + 1), crew.chunks);
    return false;
}

}  // namespace

void make_crew(SweepCrew& crew, std::size_t n, std::size_t most, std::size_t window) {
    most = std::max<std::size_t>(1, most);
    const std::size_t attempts = window > 0 ? window : most * window_share(n, most);
    // No more chunks than the sweep can fill.
    crew.chunks = (std::min(attempts, n) + SweepCrew::kChunk - 1) / SweepCrew::kChunk;
    crew.chunks = std::max<std::size_t>(1, crew.chunks);
    crew.windows.resize(2 * crew.chunks * SweepCrew::kChunk);
    crew.pending.assign(crew.chunks, 0);
    crew.from.assign(crew.chunks, 0);
    crew.horizon = 0;
    crew.most = static_cast<std::uint32_t>(std::min<std::size_t>(most, std::numeric_limits<std::uint32_t>::max()));
    // No sweep is open until a member opens the first: the state is that of
    // sweep 0 alone.
    crew.board.make(crew.chunks);
}

void release_window(SweepCrew& crew) noexcept {
    std::vector<Attempt>().swap(crew.windows);
    std::vector<std::uint32_t>().swap(crew.pending);
    std::vector<std::size_t>().swap(crew.from);
}

namespace {

// The next sweep's draws, from this sweep's order, into the other slot.
void draw_next(SweepStage& stage) noexcept {
    const std::size_t current = stage.current.load(std::memory_order_relaxed);
    const std::vector<std::uint32_t>& order = stage.drawn[current].order;
    SweepDraws& next = stage.drawn[current ^ 1];
    std::copy(order.begin(), order.end(), next.order.begin());
    draw_sweep(*stage.swaps, next);
}

// Takes the draws that follow sweep `sweep` where a member draws them during
// that sweep and nobody has. A member that read an older sweep's state finds
// the sweep over and its draws taken, or another sweep drawing ahead.
void claim_drawing(SweepStage& stage, std::uint64_t sweep) noexcept {
    SweepCrew& crew = stage.crew;
    if (crew.aheadOf.load(std::memory_order_acquire) != sweep + 1) return;
    std::uint64_t seen = crew.drawing.load(std::memory_order_acquire);
    if (seen >= 2 * sweep + 1 ||
        !crew.drawing.compare_exchange_strong(seen, 2 * sweep + 1, std::memory_order_acq_rel))
        return;
    draw_next(stage);
    crew.drawing.store(2 * sweep + 2, std::memory_order_seq_cst);
    crew.board.sleepers().wake();
}

// Opens sweep number `sweep`, for the crew or for the caller alone.
void open_sweep(SweepStage& stage, std::uint32_t sweep, bool alone) noexcept {
    SweepCrew& crew = stage.crew;
    for (std::size_t c = 0; c < crew.chunks; ++c) crew.board.word(c) = 0;
    stage.opened = Clock::now();
    if (alone) {
        crew.aheadOf.store(0, std::memory_order_relaxed);
        // No chunk to claim: the others wait for the next sweep.
        crew.board.open(state_of(sweep, kAlone), 0);
    } else {
        // Nothing is pending between sweeps.
        crew.horizon = 0;
        plan_round(crew, stage.n);
        const bool ahead = !stage.drawn[1].order.empty() &&
                           draws_ahead(stage.drawAhead, crew.members.load(std::memory_order_relaxed));
        crew.aheadOf.store(ahead ? std::uint64_t{sweep} + 1 : 0, std::memory_order_relaxed);
        crew.board.open(state_of(sweep, 1), crew.chunks);
    }
}

// The bookkeeping of the sweep just ended, with `improved` improvements:
// returns whether another sweep follows, its draws taken.
bool end_sweep(SweepStage& stage, std::uint32_t improved, Member& member) noexcept {
    stage.exchangeSeconds += seconds_since(stage.opened);
    const std::uint64_t sweep = stage.sweeps++;
    const double fraction = static_cast<double>(improved) / static_cast<double>(stage.n);
    bool more = fraction > stage.convergence;
    if (stage.keepHistory) {
        try {
            stage.costHistory.push_back(mean_cost(stage.records, stage.n));
        } catch (...) {
            member.keep_failure();
            more = false;
        }
    }
    SweepCrew& crew = stage.crew;
    const std::size_t current = stage.current.load(std::memory_order_relaxed);
    if (crew.aheadOf.load(std::memory_order_relaxed) == sweep + 1) {
        // Where no sweep follows, the draws are not taken, but one that a
        // member has begun ends before they go.
        if (more) {
            claim_drawing(stage, sweep);
        } else {
            std::uint64_t seen = crew.drawing.load(std::memory_order_acquire);
            if (seen < 2 * sweep + 1) crew.drawing.compare_exchange_strong(seen, 2 * sweep + 2, std::memory_order_acq_rel);
        }
        wait_until(crew.board.sleepers(),
                   [&] { return crew.drawing.load(std::memory_order_seq_cst) == 2 * sweep + 2; });
        if (more) stage.current.store(current ^ 1, std::memory_order_relaxed);
    } else if (more) {
        draw_sweep(*stage.swaps, stage.drawn[current]);
    }
    return more;
}

// The member leaves the crew; `part` says why.
SweepPart quit(SweepCrew& crew, SweepPart part) noexcept {
    const bool last = crew.members.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (part == SweepPart::GaveBack && last && crew.board.state() != kEnded) return SweepPart::GaveBackLast;
    return part;
}

SweepPart end_sweeps(SweepCrew& crew) noexcept {
    crew.board.end();
    return quit(crew, SweepPart::Ended);
}

// What the member owes once it has ended a sweep or opens the first: the
// bookkeeping, then the next sweep, for the crew, or for itself where it is
// alone and stays. Returns whether the sweeps go on.
bool pay(SweepStage& stage, SweepSeat& seat, Member& member, bool stays) noexcept {
    // Sweeps run while the fraction of tracers improved in the last one is
    // above the threshold, which the first sweep takes as 1.
    if (seat.opening ? !(1.0 > stage.convergence) : !end_sweep(stage, seat.improved, member)) return false;
    seat.opening = false;
    const bool alone = stays && stage.crew.members.load(std::memory_order_acquire) == 1;
    open_sweep(stage, stage.sweeps, alone);
    seat.owes = alone;
    if (alone) {
        const SweepDraws& drawn = stage.drawn[stage.current.load(std::memory_order_relaxed)];
        seat.improved = sweep(stage.records, stage.neighbours, drawn.order.data(), drawn.draws.data(), stage.n);
    }
    return true;
}

}  // namespace

bool join_sweeps(SweepStage& stage, SweepSeat& seat, bool opens, bool always) noexcept {
    SweepCrew& crew = stage.crew;
    std::uint32_t now = crew.members.load(std::memory_order_relaxed);
    for (;;) {
        if (now >= crew.most && !always) return false;
        if (crew.members.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel)) break;
    }
    seat = SweepSeat{};
    seat.first = crew.joined.fetch_add(1, std::memory_order_relaxed) % crew.most * crew.chunks / crew.most;
    seat.owes = seat.opening = opens;
    return true;
}

// A member's chunks of the current phase are one step: it claims them until
// none is left, then waits for the phase to end, so that a core is given
// back between phases rather than between chunks. The last finisher's
// acquire of every chunk's completion and its release of the next state
// order the phases: reservations (atomic minima), then the winners' reads
// and writes of their own records, then the next round.
SweepPart sweep_step(SweepStage& stage, SweepSeat& seat, Member& member) noexcept {
    SweepCrew& crew = stage.crew;
    if (seat.owes) return pay(stage, seat, member, true) ? SweepPart::Going : end_sweeps(crew);
    const std::uint64_t now = crew.board.state();
    if (now == kEnded) return quit(crew, SweepPart::Finished);
    if (now != seat.seen) {
        seat.seen = now;
        seat.tried = 0;
        // Where another member sweeps alone, the next sweep is the crew's.
        if (phase_of(now) != kAlone) claim_drawing(stage, sweep_of(now));
    }
    const std::size_t n = stage.n;
    for (;;) {
        const std::size_t c = crew.board.claim(seat.seen, seat.first, seat.tried);
        // The next step sees the phase that follows.
        if (c == PhaseBoard::kNone) {
            if (seat.seen != kEnded) crew.board.wait_past(seat.seen);
            return SweepPart::Going;
        }
        const std::uint64_t state = seat.seen;
        if (phase_of(state) % 2 == 1) {
            reserve_chunk(stage.records, stage.neighbours, stage.drawn[stage.current.load(std::memory_order_relaxed)],
                          crew, c, n);
        } else {
            crew.board.word(c) += commit_chunk(stage.records, crew, c);
        }
        if (!crew.board.complete(state)) continue;
        if (open_next(crew, state, n)) {
            // Every chunk's commits came before its completion, which the
            // last finisher acquired.
            seat.owes = true;
            seat.improved = 0;
            for (std::size_t k = 0; k < crew.chunks; ++k) seat.improved += crew.board.word(k);
        }
        return SweepPart::Going;
    }
}

SweepPart leave_sweeps(SweepStage& stage, SweepSeat& seat, Member& member) noexcept {
    if (seat.owes && !pay(stage, seat, member, false)) return end_sweeps(stage.crew);
    return quit(stage.crew, SweepPart::GaveBack);
}

// An attempt shares a tracer with about 16 W / N others of a window of W
// (each of its four tracers holds about four of a sweep's 4 N group
// places): a window of N / 64 makes that a quarter, so that most attempts
// win at their first round. At most 128 attempts per sweeping thread, whose
// lines (about seven per attempt) then stay in its first-level cache
// between the passes of a round: at N = 1e6 on 2 and 8 threads, 128 did
// better than 256, 512, 1024 and 8192, by up to a third of the sweep time.
std::size_t window_share(std::size_t n, std::size_t sweepers) {
    return std::min<std::size_t>(128, std::max<std::size_t>(64, n / (64 * sweepers)));
}

}  // namespace internal
}  // namespace pravol