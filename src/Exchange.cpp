// The exchange kernel: the 23 exchanges of a group of four and their exact
// comparison, the draws of a sweep, the sweep of exchanges on one thread and
// the bookkeeping between two sweeps.
#include "Exchange.hpp"

#include "pravol/Reconstruct.hpp"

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
inline bool exchange_group(TracerRecord* records, const std::uint32_t member[4]) noexcept {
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

// Out of line, for the parallel sweep's commits; the one-thread sweep below
// inlines the group's exchanges, which a call to an exported function of the
// shared library would not.
bool attempt(TracerRecord* records, const std::uint32_t member[4]) noexcept { return exchange_group(records, member); }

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
            improved += exchange_group(records, members[k]) ? 1u : 0u;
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

double mean_cost(const TracerRecord* records, std::size_t n) noexcept {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += records[i].cost;
    return sum / static_cast<double>(n);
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

void draw_first_sweep(RealizationSweeps& sweeps, std::uint32_t seed, std::uint32_t r, std::size_t n) {
    sweeps.drawn[0] = first_draws(n);
    sweeps.swaps = std::make_unique<FastStream>(seed, r, Stream::Swaps);
    draw_sweep(*sweeps.swaps, sweeps.drawn[0]);
}

std::uint32_t sweep_alone(RealizationSweeps& sweeps) noexcept {
    const SweepDraws& drawn = sweeps.drawn[sweeps.current];
    return sweep(sweeps.records, sweeps.neighbours, drawn.order.data(), drawn.draws.data(), sweeps.n);
}

void draw_ahead(RealizationSweeps& sweeps) noexcept {
    const std::vector<std::uint32_t>& order = sweeps.drawn[sweeps.current].order;
    SweepDraws& next = sweeps.drawn[sweeps.current ^ 1];
    std::copy(order.begin(), order.end(), next.order.begin());
    draw_sweep(*sweeps.swaps, next);
}

bool end_sweep(RealizationSweeps& sweeps, std::uint32_t improved, bool drewAhead) {
    sweeps.exchangeSeconds += seconds_since(sweeps.opened);
    ++sweeps.sweeps;
    const double fraction = static_cast<double>(improved) / static_cast<double>(sweeps.n);
    if (sweeps.keepHistory) sweeps.costHistory.push_back(mean_cost(sweeps.records, sweeps.n));
    // Sweeps run while the fraction of tracers improved in the last one is
    // above the threshold. Draws made ahead for a sweep that does not follow
    // are left unused, as the stream is no more drawn from.
    const bool more = fraction > sweeps.convergence;
    if (more && drewAhead)
        sweeps.current ^= 1;
    else if (more)
        draw_sweep(*sweeps.swaps, sweeps.drawn[sweeps.current]);
    return more;
}

void release_sweeps(RealizationSweeps& sweeps) noexcept {
    for (SweepDraws& drawn : sweeps.drawn) drawn = SweepDraws{};
    sweeps.swaps.reset();
}

}  // namespace internal
}  // namespace pravol