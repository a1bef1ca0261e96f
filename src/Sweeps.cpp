// The sweeps of exchanges: the 23 exchanges of a group of four and their exact
// comparison, the draws of a sweep, the one-thread sweep, the parallel sweep
// over a window of attempts, and the pace that splits a team's sweep between
// one member and the others.
#include "Sweeps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace pravol {
namespace internal {

namespace {

// All permutations of (0, 1, 2, 3) in lexicographic order; member k of a
// group receives the random held by member kPermutations[p][k].
constexpr std::uint32_t kPermutations[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0},
};

// Whether the rounded total of table row p, below the current total[0], is
// further below it than the rounding errors of both (under 6 units of the
// last place of the current total each way): then the exact sum of the
// row's four costs is below that of the current four as well.
inline bool clearly_lower(const double (&total)[24], int p) {
    const double now = total[0];
    return now >= 0x1p-970 && now - total[p] > now * 0x1p-48;
}

// The row chosen when the rounded totals alone cannot tell: the smallest
// total below the current one, the earliest among equals, of the rows whose
// four costs also sum exactly to less than the current four. A rounded total
// can come out smaller for the same costs in another order, or for costs
// whose exact sum is no smaller; such an exchange improves nothing, and
// taking it could lead the sweeps back to an assignment they had left. With
// this rule every exchange taken lowers the exact total cost, so that no
// assignment comes back, and as they are finitely many the sweeps end on
// every input (an infinite cost, of points too far apart to square, only
// ever gives way to finite ones). Returns 0 when no row qualifies. Rare
// enough to stay out of line.
[[gnu::noinline, gnu::cold]] int exactly_lower_row(const double current[4], const double (&d)[4][4],
                                                   const double (&total)[24], int chosen) noexcept {
    double best = total[0];
    chosen = 0;
    for (int p = 1; p < 24; ++p) {
        if (!(total[p] < best)) continue;
        const std::uint32_t* row = kPermutations[p];
        const double proposed[4] = {d[0][row[0]], d[1][row[1]], d[2][row[2]], d[3][row[3]]};
        if (clearly_lower(total, p) || lowers_exact_sum(current, proposed)) {
            best = total[p];
            chosen = p;
        }
    }
    return chosen;
}

// Tries the 23 exchanges of one group, the swept tracer first and then its
// three drawn neighbours (four distinct tracers), and applies the best one
// when it is a strict improvement, of the rounded total and of the exact sum
// of the four costs; returns whether it applied one.
inline bool attempt(TracerRecord* records, const std::uint32_t member[4]) noexcept {
    TracerRecord* r[4];
    double px[4], py[4], pz[4];
    std::uint32_t held[4];
    for (int q = 0; q < 4; ++q) {
        r[q] = records + member[q];
        px[q] = r[q]->px;
        py[q] = r[q]->py;
        pz[q] = r[q]->pz;
        held[q] = r[q]->partner;
    }
    double d[4][4];
    for (int m = 0; m < 4; ++m)
        for (int q = 0; q < 4; ++q) d[m][q] = squared_distance(r[m]->x, r[m]->y, r[m]->z, px[q], py[q], pz[q]);
    // Slot 0 holds the current total, slot p the total of table row p. Rows
    // 2j and 2j + 1 share their first two members, hence the first sum.
    double total[24];
    total[0] = ((r[0]->cost + r[1]->cost) + r[2]->cost) + r[3]->cost;
    for (int j = 0; j < 12; ++j) {
        const std::uint32_t* row = kPermutations[2 * j];
        const double first = d[0][row[0]] + d[1][row[1]];
        if (j > 0) total[2 * j] = (first + d[2][row[2]]) + d[3][row[3]];
        const std::uint32_t* next = kPermutations[2 * j + 1];
        total[2 * j + 1] = (first + d[2][next[2]]) + d[3][next[3]];
    }
    // The smallest slot, the earliest among equals, by a tree of pairwise
    // choices in which the later slot wins only when strictly smaller: the
    // choice of a scan in table order that takes strict improvements only,
    // without its chain of dependent comparisons.
    double value[12];
    int index[12];
    for (int j = 0; j < 12; ++j) {
        const bool later = total[2 * j + 1] < total[2 * j];
        value[j] = later ? total[2 * j + 1] : total[2 * j];
        index[j] = later ? 2 * j + 1 : 2 * j;
    }
    for (int width = 12; width > 3; width /= 2) {
        for (int j = 0; j < width / 2; ++j) {
            const bool later = value[2 * j + 1] < value[2 * j];
            value[j] = later ? value[2 * j + 1] : value[2 * j];
            index[j] = later ? index[2 * j + 1] : index[2 * j];
        }
    }
    if (value[1] < value[0]) {
        value[0] = value[1];
        index[0] = index[1];
    }
    int chosen = value[2] < value[0] ? index[2] : index[0];
    if (chosen == 0) return false;
    if (!clearly_lower(total, chosen)) {
        const double current[4] = {r[0]->cost, r[1]->cost, r[2]->cost, r[3]->cost};
        chosen = exactly_lower_row(current, d, total, chosen);
        if (chosen == 0) return false;
    }
    const std::uint32_t* perm = kPermutations[chosen];
    for (int m = 0; m < 4; ++m) {
        const std::uint32_t q = perm[m];
        r[m]->partner = held[q];
        r[m]->cost = d[m][q];
        r[m]->px = px[q];
        r[m]->py = py[q];
        r[m]->pz = pz[q];
    }
    return true;
}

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

// Every finite double is a whole multiple of 2^-1074 below 2^1024 in
// magnitude, so eight of them and their sum fit one fixed-point integer of
// 2102 bits, held here in two's complement.
constexpr int kSumWords = 33;

// Adds (or subtracts) the finite double v to the integer sum, exactly.
void accumulate(std::uint64_t (&sum)[kSumWords], double v, bool subtract) noexcept {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    if ((bits >> 63) != 0) subtract = !subtract;
    const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    // v = mantissa * 2^shift * 2^-1074; subnormals have no hidden bit.
    int shift = 0;
    if (exponent != 0) {
        mantissa |= std::uint64_t{1} << 52;
        shift = exponent - 1;
    }
    const int word = shift / 64;
    const int bit = shift % 64;
    const std::uint64_t part[2] = {mantissa << bit, bit == 0 ? 0 : mantissa >> (64 - bit)};
    std::uint64_t carry = 0;
    for (int k = word; k < kSumWords; ++k) {
        const std::uint64_t p = k - word < 2 ? part[k - word] : 0;
        if (k - word >= 2 && carry == 0) break;
        const std::uint64_t a = sum[k];
        if (subtract) {
            const std::uint64_t d = a - p;
            const std::uint64_t borrow = (a < p ? 1 : 0) | (d < carry ? 1 : 0);
            sum[k] = d - carry;
            carry = borrow;
        } else {
            const std::uint64_t t = a + p;
            const std::uint64_t u = t + carry;
            carry = (t < p ? 1 : 0) | (u < carry ? 1 : 0);
            sum[k] = u;
        }
    }
}

}  // namespace

// One sweep of exchanges in the given order; returns the number of groups
// that found a strictly better assignment. The groups go in blocks: first the
// members of a block are read from the lists, whose entries were requested
// kListsAhead groups ahead, then the block's exchanges run, each requesting
// the records of the group kRecordsAhead places later. Split so, the two
// kinds of memory wait overlap with work instead of stalling one loop that
// does both; fetching changes no value, only when memory arrives.
std::uint32_t sweep(TracerRecord* records, const std::uint32_t* neighbours, const std::uint32_t* order,
                    const Draw* draws, std::size_t n) noexcept {
    constexpr std::size_t kBlock = 256;
    constexpr std::size_t kListsAhead = 32;
    constexpr std::size_t kRecordsAhead = 16;
    std::uint32_t members[kBlock][4];
    std::uint32_t improved = 0;
    const auto row_of = [&](std::size_t f) { return neighbours + static_cast<std::size_t>(order[f]) * kNeighbours; };
    for (std::size_t f = 0; f < std::min(n, kListsAhead); ++f) {
        const std::uint32_t* list = row_of(f);
        prefetch(list + draws[f].a);
        prefetch(list + draws[f].b);
        prefetch(list + draws[f].c);
    }
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t m = std::min(kBlock, n - begin);
        for (std::size_t k = 0; k < m; ++k) {
            const std::size_t f = begin + k;
            if (f + kListsAhead < n) {
                const std::uint32_t* ahead = row_of(f + kListsAhead);
                prefetch(ahead + draws[f + kListsAhead].a);
                prefetch(ahead + draws[f + kListsAhead].b);
                prefetch(ahead + draws[f + kListsAhead].c);
            }
            const std::uint32_t* list = row_of(f);
            members[k][0] = order[f];
            members[k][1] = list[draws[f].a];
            members[k][2] = list[draws[f].b];
            members[k][3] = list[draws[f].c];
            if (k < kRecordsAhead)
                for (int q = 0; q < 4; ++q) prefetch(records + members[k][q]);
        }
        for (std::size_t k = 0; k < m; ++k) {
            if (k + kRecordsAhead < m)
                for (int q = 0; q < 4; ++q) prefetch(records + members[k + kRecordsAhead][q]);
            improved += attempt(records, members[k]) ? 1u : 0u;
        }
    }
    return improved;
}

SweepDraws first_draws(std::size_t n) {
    return {identity<std::uint32_t>(n), std::vector<Draw>(n)};
}

// Shuffles the previous sweep's order and draws the slots of every tracer in
// the new order. They depend on nothing but the generator, so they are taken
// ahead, in the same order, which lets the sweep fetch the memory of later
// groups while it works on the current one.
void draw_sweep(FastStream& swaps, SweepDraws& sweep) noexcept {
    fisher_yates(sweep.order, swaps);
    for (Draw& draw : sweep.draws) {
        const std::uint32_t a = uniform_int(swaps, kNeighbours);
        std::uint32_t b = uniform_int(swaps, kNeighbours);
        std::uint32_t c = uniform_int(swaps, kNeighbours);
        while (b == a) b = uniform_int(swaps, kNeighbours);
        while (c == a || c == b) c = uniform_int(swaps, kNeighbours);
        draw = Draw{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
    }
}

namespace {

// Sweeper 0's end of a sweep that the crew handed over after a round: the
// pending attempts of every part, whose reservations go, in sweep order, then
// the positions from the horizon on. The attempts that the crew committed
// share no tracer with any earlier one left pending, so that this is the
// one-thread sweep's order.
std::uint32_t finish_alone(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                           SweepCrew& crew, std::size_t horizon) noexcept {
    std::vector<Attempt>& left = crew.handedOver;
    left.clear();
    for (std::size_t u = 0; u < crew.sweepers; ++u) {
        const Attempt* part = crew.windows.data() + 2 * u * crew.share;
        left.insert(left.end(), part, part + crew.counts[u].pending);
        crew.counts[u].pending = 0;
    }
    std::sort(left.begin(), left.end(),
              [](const Attempt& a, const Attempt& b) { return a.position < b.position; });
    for (const Attempt& a : left)
        for (const std::uint32_t t : a.member) release(records[t]);
    std::uint32_t improved = 0;
    for (const Attempt& a : left) improved += attempt(records, a.member) ? 1u : 0u;
    const std::size_t n = drawn.order.size();
    return improved + sweep(records, neighbours, drawn.order.data() + horizon, drawn.draws.data() + horizon,
                            n - horizon);
}

}  // namespace

// Sweeper q's part of one parallel sweep; returns its count of
// improvements. Every sweeper computes the same window bounds from the
// counts of the previous round, so all of them leave in the same round.
// The rounds' barriers order the phases: reservations (atomic minima), then
// the winners' reads and writes of their own records, then the next round.
std::uint32_t windowed_sweep(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                             SweepCrew& crew, std::size_t q, std::size_t begin) noexcept {
    const std::size_t n = drawn.order.size();
    const std::size_t share = crew.share;
    const std::uint32_t* const order = drawn.order.data();
    const Draw* const draws = drawn.draws.data();
    Attempt* const mine = crew.windows.data() + 2 * q * share;
    Attempt* const won = mine + share;
    std::size_t pending = 0;
    std::size_t horizon = begin;  // positions before it have entered the window
    std::uint32_t improved = 0;
    std::size_t rounds = 0, sinceHorizon = begin;
    Clock::time_point since;
    for (;;) {
        // Fresh positions go to the sweepers in turn, each filling its part.
        std::size_t next = horizon, waiting = 0, from = 0, to = 0;
        for (std::size_t u = 0; u < crew.sweepers; ++u) {
            const std::size_t left = crew.counts[u].pending;
            waiting += left;
            if (u == q) {
                from = std::min(n, next);
                to = std::min(n, next + (share - left));
            }
            next += share - left;
        }
        if (waiting == 0 && horizon == n) break;
        horizon = std::min(n, next);

        // In passes, so that each pass has many independent misses in flight
        // and the next finds its lines in the cache: the fresh attempts'
        // list entries, then their members' records, then the reservations.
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
        crew.rounds.wait(crew.sweepers);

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
        for (std::size_t w = 0; w < winners; ++w) {
            if (attempt(records, won[w].member)) ++improved;
            for (const std::uint32_t t : won[w].member) release(records[t]);
        }
        pending = kept;
        crew.counts[q].pending = kept;
        if (q == 0 && crew.alonePace > 0.0) {
            // Timed from the end of the first round, which may wait for the
            // crew to wake, with twice the pace and 5 ms more: members that
            // slept can take milliseconds to run again, and a crew that does
            // not hand over sweeps at least half as fast as one thread.
            const Clock::time_point now = Clock::now();
            if (rounds++ == 0) {
                since = now;
                sinceHorizon = horizon;
            } else if (std::chrono::duration<double>(now - since).count() >
                       5e-3 + 2.0 * crew.alonePace * static_cast<double>(horizon - sinceHorizon)) {
                crew.handOver = true;
            }
        }
        crew.rounds.wait(crew.sweepers);
        if (crew.handOver) {
            if (q == 0) improved += finish_alone(records, neighbours, drawn, crew, horizon);
            break;
        }
    }
    return improved;
}

// The probes: a thousand positions or more, or a small share of a large
// sweep, long enough to time; the crew's probe spans several of its rounds.
// Neither takes more than a quarter of a sweep, so that each part has its
// turn on a small catalogue.
std::size_t SweepPace::split(std::size_t n) const noexcept {
    if (alone_) return wait_ > 0 ? n : n - std::min(n / 4, std::max<std::size_t>(8192, n / 16));
    return std::min(n / 4, std::max<std::size_t>(1024, n / 256));
}

// The crew keeps the sweeps unless it was a quarter slower than sweeper 0
// alone in two sweeps running, so that a moment of load on a busy machine
// does not hand a team's sweeps to one thread; it takes them back as soon
// as a probe finds it the faster.
void SweepPace::record(std::size_t n, std::size_t split, double aloneSeconds, double crewSeconds) noexcept {
    constexpr std::size_t kLongestGap = 16;
    if (split == n) {
        if (wait_ > 0) --wait_;
        return;
    }
    if (split == 0) return;
    if (crewSeconds < 0.0) {
        // The crew handed the sweep over: it was much the slower.
        gap_ = alone_ ? std::min(kLongestGap, 2 * gap_) : 1;
        alone_ = true;
        wait_ = gap_;
        return;
    }
    // Per position, in products rather than quotients.
    const double alone = aloneSeconds * static_cast<double>(n - split);
    const double crew = crewSeconds * static_cast<double>(split);
    if (alone_) {
        if (crew > alone) {
            gap_ = std::min(kLongestGap, 2 * gap_);
            wait_ = gap_;
        } else {
            alone_ = false;
            strikes_ = 0;
        }
    } else if (crew > 1.25 * alone) {
        if (++strikes_ == 2) {
            alone_ = true;
            gap_ = 1;
            wait_ = 1;
        }
    } else {
        strikes_ = 0;
    }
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

// The exact difference of the two sums, whatever the sizes of the costs, by
// integer arithmetic on their bits; an infinite current cost is worse than
// any finite proposal, and an infinite proposal lowers nothing.
bool lowers_exact_sum(const double current[4], const double proposed[4]) noexcept {
    bool currentInfinite = false;
    for (int k = 0; k < 4; ++k) {
        if (!std::isfinite(proposed[k])) return false;
        if (!std::isfinite(current[k])) currentInfinite = true;
    }
    if (currentInfinite) return true;
    std::uint64_t sum[kSumWords] = {};
    for (int k = 0; k < 4; ++k) {
        accumulate(sum, proposed[k], false);
        accumulate(sum, current[k], true);
    }
    // Negative, in two's complement: the proposed sum is the smaller.
    return (sum[kSumWords - 1] >> 63) != 0;
}

}  // namespace internal
}  // namespace pravol
