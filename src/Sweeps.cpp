// The sweep's parallel protocol: the window of attempts whose chunks the
// threads reserve and commit in rounds, with the bits of the one-thread
// sweep.
#include "Sweeps.hpp"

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

}  // namespace

// The first fresh position of every chunk in the next round, from the
// attempts that each left pending: fresh positions go to the chunks in
// turn, each filling up to kChunk. Returns whether the sweep is over.
bool plan_round(SweepWindow& window, std::size_t n) noexcept {
    std::size_t next = window.horizon, waiting = 0;
    for (std::size_t c = 0; c < window.chunks; ++c) {
        window.from[c] = std::min(n, next);
        next += SweepWindow::kChunk - window.pending[c];
        waiting += window.pending[c];
    }
    if (waiting == 0 && window.horizon == n) return true;
    window.horizon = std::min(n, next);
    return false;
}

// The reservations of chunk c: its fresh attempts join its pending ones,
// and every one reserves its four tracers. In passes, so that each pass has
// many independent misses in flight and the next finds its lines in the
// cache: the fresh attempts' list entries, then their members' records,
// then the reservations.
void reserve_chunk(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                   SweepWindow& window, std::size_t c, std::size_t n) noexcept {
    const std::uint32_t* const order = drawn.order.data();
    const Draw* const draws = drawn.draws.data();
    Attempt* const mine = window.attempts.data() + 2 * c * SweepWindow::kChunk;
    std::size_t pending = window.pending[c];
    const std::size_t from = window.from[c];
    const std::size_t to = std::min(n, from + (SweepWindow::kChunk - pending));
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
    window.pending[c] = static_cast<std::uint32_t>(pending);
}

// The commits of chunk c: the attempts that hold all four tracers win and
// commit, the others stay pending. Returns the improvements.
std::uint32_t commit_chunk(TracerRecord* records, SweepWindow& window, std::size_t c) noexcept {
    Attempt* const mine = window.attempts.data() + 2 * c * SweepWindow::kChunk;
    Attempt* const won = mine + SweepWindow::kChunk;
    const std::size_t pending = window.pending[c];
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
    window.pending[c] = static_cast<std::uint32_t>(kept);
    return improved;
}

std::size_t window_chunks(std::size_t n, std::size_t most, std::size_t attempts) noexcept {
    most = std::max<std::size_t>(1, most);
    if (attempts == 0) attempts = most * window_share(n, most);
    // No more chunks than the sweep can fill.
    return std::max<std::size_t>(1, (std::min(attempts, n) + SweepWindow::kChunk - 1) / SweepWindow::kChunk);
}

void make_window(SweepWindow& window, std::size_t n, std::size_t most, std::size_t attempts) {
    window.chunks = window_chunks(n, most, attempts);
    window.attempts.resize(2 * window.chunks * SweepWindow::kChunk);
    window.pending.assign(window.chunks, 0);
    window.from.assign(window.chunks, 0);
    window.horizon = 0;
}

void begin_sweep_rounds(SweepWindow& window, std::size_t n) noexcept {
    window.horizon = 0;
    plan_round(window, n);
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
