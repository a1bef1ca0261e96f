#include "pravol/Reconstruct.hpp"

#include "meshsearch/MeshGrid.hpp"
#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include <omp.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iomanip>
#include <limits>
#include <locale>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>

namespace pravol {
namespace internal {

namespace {

// Every tracer trades partners with three of this many nearest tracers.
constexpr std::uint32_t kNeighbours = 113;
// An initial group reaches this many separations around its first tracer...
constexpr double kGroupRadius = 8.0;
// ...and pairs at most this many tracers.
constexpr std::size_t kGroupSize = 31;

// All permutations of (0, 1, 2, 3) in lexicographic order; member k of a
// group receives the random held by member kPermutations[p][k].
constexpr std::uint32_t kPermutations[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 3, 1, 2}, {0, 3, 2, 1},
    {1, 0, 2, 3}, {1, 0, 3, 2}, {1, 2, 0, 3}, {1, 2, 3, 0}, {1, 3, 0, 2}, {1, 3, 2, 0},
    {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 1, 0, 3}, {2, 1, 3, 0}, {2, 3, 0, 1}, {2, 3, 1, 0},
    {3, 0, 1, 2}, {3, 0, 2, 1}, {3, 1, 0, 2}, {3, 1, 2, 0}, {3, 2, 0, 1}, {3, 2, 1, 0},
};

using Clock = std::chrono::steady_clock;

template <class T>
std::vector<T> identity(std::size_t n) {
    std::vector<T> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<T>(i);
    return values;
}

double squared_distance(double tx, double ty, double tz, double rx, double ry, double rz) {
    const double dx = tx - rx;
    const double dy = ty - ry;
    const double dz = tz - rz;
    return (dx * dx + dy * dy) + dz * dz;
}

// No attempt of a sweep holds the tracer.
constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();

// One tracer during the sweeps, in one cache line: its position, the
// position of its partner and the cost between them. The partner's position
// moves with the partner when an exchange is accepted, so that a group of four
// reads four lines and never the randoms.
struct alignas(64) TracerRecord {
    double x, y, z;
    double cost;  // squared distance to the partner
    double px, py, pz;
    std::uint32_t partner;
    // The earliest attempt of the parallel sweep's window that touches the
    // tracer, in the line that the attempt reads anyway.
    std::uint32_t holder;
};
static_assert(sizeof(TracerRecord) == 64, "one record per cache line");

// The three neighbour slots drawn for one tracer of a sweep (all below 113).
struct Draw {
    std::uint8_t a, b, c;
};

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// An uninitialised array of a trivially copyable type, which the sweeps read
// at random. On Linux it gets pages of its own, and the kernel is asked to
// back it with huge pages before the first touch, so that the translations of
// the whole array stay in the TLB; where the kernel declines, only speed
// differs. Allocation failure throws std::bad_alloc.
template <class T>
class PageArray {
public:
    PageArray() = default;
    explicit PageArray(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage) throw std::bad_alloc();
        bytes_ = n * sizeof(T);
        if (bytes_ == 0) return;
#if defined(__linux__)
        if (bytes_ >= kHugePage) {
            // Whole small pages only: the kernel backs the aligned 2 MiB runs
            // with huge pages and the tail with small ones, where a huge page
            // would hold up to 2 MiB that nothing uses.
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            mapped_ = (bytes_ + page - 1) / page * page;
            // Over-allocated by a huge page, so that an aligned run can be cut out.
            void* raw = mmap(nullptr, mapped_ + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) throw std::bad_alloc();
            const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = (base + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
            if (aligned > base) munmap(raw, aligned - base);
            if (base + kHugePage > aligned) munmap(reinterpret_cast<void*>(aligned + mapped_), base + kHugePage - aligned);
#if defined(MADV_HUGEPAGE)
            madvise(reinterpret_cast<void*>(aligned), mapped_, MADV_HUGEPAGE);
#endif
            data_ = reinterpret_cast<T*>(aligned);
            return;
        }
#endif
        data_ = static_cast<T*>(::operator new(bytes_, std::align_val_t(kLine)));
    }
    ~PageArray() { release(); }
    PageArray(PageArray&& other) noexcept { *this = std::move(other); }
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;
    PageArray& operator=(PageArray&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }

    T* data() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

    void release() noexcept {
        if (data_ == nullptr) return;
#if defined(__linux__)
        if (mapped_ > 0) {
            munmap(data_, mapped_);
        } else
#endif
        {
            ::operator delete(data_, std::align_val_t(kLine));
        }
        data_ = nullptr;
        bytes_ = mapped_ = 0;
    }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;
    static constexpr std::size_t kLine = 64;
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t mapped_ = 0;  // non-zero when mapped rather than taken from the free store
};

void give_back_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Fisher–Yates with its draws taken a few exchanges ahead, in the same order,
// so that the entries to be exchanged are fetched before their turn.
template <class T, class Generator>
void fisher_yates(T* values, std::size_t n, Generator& generator) {
    constexpr std::size_t kAhead = 16;
    std::uint32_t pending[kAhead];
    // The draw for step j (j = n down to 2) waits in slot j % kAhead.
    std::size_t next = n;
    const auto draw = [&]() {
        const std::uint32_t k = uniform_int(generator, static_cast<std::uint32_t>(next));
        pending[next % kAhead] = k;
        prefetch(values + k);
        --next;
    };
    while (next >= 2 && n - next < kAhead) draw();
    for (std::size_t j = n; j >= 2; --j) {
        const std::uint32_t k = pending[j % kAhead];
        if (next >= 2) draw();
        std::swap(values[j - 1], values[k]);
    }
}

template <class T, class Generator>
void fisher_yates(std::vector<T>& values, Generator& generator) {
    fisher_yates(values.data(), values.size(), generator);
}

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

// What one sweep needs from the generator: the order and the slots.
struct SweepDraws {
    std::vector<std::uint32_t> order;
    std::vector<Draw> draws;
};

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

inline void prefetch_for_write(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address, 1);
#else
    (void)address;
#endif
}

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

// What the sweeping threads of one realization exchange between rounds.
struct alignas(64) SweeperCount {
    std::size_t pending = 0;  // attempts of its window part left after the latest round
    // Improvements of the latest sweeps, by parity: a member that draws
    // ahead may still read one sweep's counts while the sweepers write the
    // next one's.
    std::uint32_t improved[2] = {0, 0};
};

struct SweepCrew {
    std::size_t sweepers = 0;
    std::size_t share = 0;  // window attempts per sweeper
    Barrier rounds;
    std::vector<Attempt> windows;  // per sweeper: `share` pending, then `share` winners
    std::vector<SweeperCount> counts;
};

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

// Sweeper q's part of one parallel sweep; returns its count of
// improvements. Every sweeper computes the same window bounds from the
// counts of the previous round, so all of them leave in the same round.
// The rounds' barriers order the phases: reservations (atomic minima), then
// the winners' reads and writes of their own records, then the next round.
std::uint32_t windowed_sweep(TracerRecord* records, const std::uint32_t* neighbours, const SweepDraws& drawn,
                             SweepCrew& crew, std::size_t q) noexcept {
    const std::size_t n = drawn.order.size();
    const std::size_t share = crew.share;
    const std::uint32_t* const order = drawn.order.data();
    const Draw* const draws = drawn.draws.data();
    Attempt* const mine = crew.windows.data() + 2 * q * share;
    Attempt* const won = mine + share;
    std::size_t pending = 0;
    std::size_t horizon = 0;  // positions before it have entered the window
    std::uint32_t improved = 0;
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
        crew.rounds.wait(crew.sweepers);
    }
    return improved;
}

// The shared, read-only state of one call.
struct Setup {
    std::size_t n = 0;
    const std::vector<double>* tracers = nullptr;
    const std::vector<double>* randoms = nullptr;
    const std::vector<double>* separation = nullptr;
    double cellEdge = 0.0;
    double tracerMin[3] = {0.0, 0.0, 0.0};
    double tracerMax[3] = {0.0, 0.0, 0.0};
    std::vector<std::vector<double>> limits;
    const meshsearch::MeshGrid* tracerGrid = nullptr;
    PageArray<std::uint32_t> neighbours;  // kNeighbours per tracer, nearest first
    std::vector<std::uint32_t> permutation;  // of the supplied randoms
    std::uint32_t seed = 0;
    double convergence = 0.0;
};

// Everything before the sweeps: the realization's randoms, its grouped
// greedy pairing, and the records that the sweeps read, which it returns;
// sweepStart is when the records began, as the sweeps are timed from there.
PageArray<TracerRecord> initial_matching(const Setup& setup, std::uint32_t r, EngineTimings* timings,
                                         Clock::time_point& sweepStart) {
    const std::size_t n = setup.n;
    const std::vector<double>& tracers = *setup.tracers;
    const std::vector<double>& sep = *setup.separation;

    Clock::time_point phase = Clock::now();
    std::vector<double> rx(n), ry(n), rz(n);
    if (!setup.randoms->empty()) {
        const std::vector<double>& supplied = *setup.randoms;
        const std::size_t first = static_cast<std::size_t>(r) * n;
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t row = setup.permutation[first + k];
            rx[k] = supplied[3 * row];
            ry[k] = supplied[3 * row + 1];
            rz[k] = supplied[3 * row + 2];
        }
    } else {
        // Drawn over the tracers' own box, not over the widened grid limits.
        std::mt19937 drawn = stream(setup.seed, r, Stream::DrawnRandoms);
        for (std::size_t k = 0; k < n; ++k) {
            rx[k] = uniform_real(drawn, setup.tracerMin[0], setup.tracerMax[0]);
            ry[k] = uniform_real(drawn, setup.tracerMin[1], setup.tracerMax[1]);
            rz[k] = uniform_real(drawn, setup.tracerMin[2], setup.tracerMax[2]);
        }
    }
    // The random grid serves only the initial matching, which removes from
    // it: it is built straight into its working slot instead of copied.
    std::optional<meshsearch::MeshGrid> workingRandoms;
    workingRandoms.emplace(rx, ry, rz, setup.cellEdge, setup.limits);
    // The grid keeps its own copy of the randoms, removed ones included.
    std::vector<double>().swap(rx);
    std::vector<double>().swap(ry);
    std::vector<double>().swap(rz);
    if (timings) timings->randomGrid[r] = seconds_since(phase);

    phase = Clock::now();
    FastStream matching(setup.seed, r, Stream::InitialMatching);
    std::vector<std::uint32_t> partner = identity<std::uint32_t>(n);
    fisher_yates(partner, matching);
    std::optional<meshsearch::MeshGrid> workingTracers;
    workingTracers.emplace(*setup.tracerGrid);
    std::vector<std::uint32_t> visiting = identity<std::uint32_t>(n);
    fisher_yates(visiting, matching);
    std::vector<std::uint8_t> paired(n, 0);

    for (const std::uint32_t t : visiting) {
        if (paired[t]) continue;
        const double tx = tracers[3 * static_cast<std::size_t>(t)];
        const double ty = tracers[3 * static_cast<std::size_t>(t) + 1];
        const double tz = tracers[3 * static_cast<std::size_t>(t) + 2];
        std::vector<std::uint32_t> close = workingTracers->closeObjects(tx, ty, tz, kGroupRadius * sep[t], 0.0);
        std::sort(close.begin(), close.end());
        if (close.empty()) continue;
        const std::uint32_t m =
            std::min(workingRandoms->get_nObjects(), static_cast<std::uint32_t>(close.size()));
        std::vector<std::uint32_t> near = workingRandoms->nearestObjects(m, tx, ty, tz);
        std::size_t k = std::min(close.size(), kGroupSize);
        const auto self = std::lower_bound(close.begin(), close.end(), t);
        if (self != close.end() && *self == t && !near.empty()) {
            partner[t] = near.front();
            paired[t] = 1;
            workingTracers->removeObject(t);
            workingRandoms->removeObject(near.front());
            close.erase(self);
            near.erase(near.begin());
            --k;
        }
        while (k > 0 && !close.empty() && !near.empty()) {
            const std::uint32_t a = uniform_int(matching, static_cast<std::uint32_t>(close.size()));
            const std::uint32_t b = uniform_int(matching, static_cast<std::uint32_t>(near.size()));
            const std::uint32_t tracer = close[a];
            partner[tracer] = near[b];
            paired[tracer] = 1;
            workingTracers->removeObject(tracer);
            workingRandoms->removeObject(near[b]);
            close.erase(close.begin() + a);
            near.erase(near.begin() + b);
            --k;
        }
    }
    workingTracers.reset();
    std::vector<std::uint8_t>().swap(paired);
    std::vector<std::uint32_t>().swap(visiting);
    // The partners' positions, in tracer order, take less room than the
    // random grid, which goes before the records are taken. The grids lie in
    // the free store, whose freed pages the C library keeps, while the
    // records take fresh pages of their own: the freed ones go back first.
    std::vector<double> held(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::array<double, 3> at = workingRandoms->get_Position(partner[i]);
        std::copy(at.begin(), at.end(), held.begin() + static_cast<std::ptrdiff_t>(3 * i));
    }
    workingRandoms.reset();
    give_back_free_pages();
    if (timings) timings->initialMatching[r] = seconds_since(phase);

    sweepStart = Clock::now();
    PageArray<TracerRecord> records(n);
    for (std::size_t i = 0; i < n; ++i) {
        TracerRecord& rec = records[i];
        rec.x = tracers[3 * i];
        rec.y = tracers[3 * i + 1];
        rec.z = tracers[3 * i + 2];
        rec.px = held[3 * i];
        rec.py = held[3 * i + 1];
        rec.pz = held[3 * i + 2];
        rec.partner = partner[i];
        rec.cost = squared_distance(rec.x, rec.y, rec.z, rec.px, rec.py, rec.pz);
        rec.holder = kFree;
    }
    std::vector<double>().swap(held);
    std::vector<std::uint32_t>().swap(partner);

    return records;
}

double mean_cost(const PageArray<TracerRecord>& records, std::size_t n) noexcept {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += records[i].cost;
    return sum / static_cast<double>(n);
}

// The end of a realization: its history, its timings, and its rows of the
// result, which no other realization writes.
void finish(const Setup& setup, std::uint32_t r, const PageArray<TracerRecord>& records,
            std::vector<double>& costHistory, std::uint32_t sweeps, Clock::time_point sweepStart, Result& result,
            std::vector<std::vector<double>>* history, EngineTimings* timings) {
    const std::size_t n = setup.n;
    const std::vector<double>& tracers = *setup.tracers;
    if (history) (*history)[r] = std::move(costHistory);
    if (timings) {
        timings->sweeps[r] = seconds_since(sweepStart);
        timings->sweepCount[r] = sweeps;
    }
    double* const matched = result.matchedRandom.data();
    double* const displacement = result.displacement.data();
    for (std::size_t i = 0; i < n; ++i) {
        const TracerRecord& rec = records[i];
        const double q[3] = {rec.px, rec.py, rec.pz};
        const std::size_t at = (static_cast<std::size_t>(r) * n + i) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            matched[at + c] = q[c];
            displacement[at + c] = q[c] - tracers[3 * i + c];
        }
    }
}

// One realization on one thread; writes only realization r's rows of the
// result and history.
void realize(const Setup& setup, std::uint32_t r, Result& result, std::vector<std::vector<double>>* history,
             EngineTimings* timings) {
    const std::size_t n = setup.n;
    Clock::time_point phase;
    PageArray<TracerRecord> records = initial_matching(setup, r, timings, phase);
    FastStream swaps(setup.seed, r, Stream::Swaps);
    SweepDraws drawn = first_draws(n);
    std::vector<double> costHistory;
    std::uint32_t sweeps = 0;
    double fraction = 1.0;
    while (fraction > setup.convergence) {
        draw_sweep(swaps, drawn);
        const Clock::time_point exchanging = Clock::now();
        const std::uint32_t improved =
            sweep(records.data(), setup.neighbours.data(), drawn.order.data(), drawn.draws.data(), n);
        if (timings) timings->exchanges[r] += seconds_since(exchanging);
        ++sweeps;
        fraction = static_cast<double>(improved) / static_cast<double>(n);
        if (history) costHistory.push_back(mean_cost(records, n));
    }
    finish(setup, r, records, costHistory, sweeps, phase, result, history, timings);
}

// From this many threads on a realization, one of them draws the next
// sweep's order and slots while the others sweep. Drawing takes about a
// sixteenth of a thread's sweeping time per attempt: at N = 1e6, drawing
// ahead made the sweeps of 8 threads a third shorter, changed nothing on 4
// and lengthened them by a fifth on teams of 4 beside another.
constexpr std::size_t kDrawAheadFrom = 5;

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

// What the threads of one realization share.
struct TeamRealization {
    PageArray<TracerRecord> records;
    SweepDraws drawn[2];  // this sweep's and, drawn ahead, the next one's
    SweepCrew crew;
};

// One realization on a team of threads: member 0 runs the initial matching
// and the bookkeeping, the others wait; then the sweeps run in parallel,
// with the same bits as on one thread. Whatever can throw runs in a guard
// followed by a sync, and the sweeps between syncs cannot throw, so that a
// member that fails still passes the syncs that its team-mates wait at.
void realize_in_team(const Setup& setup, std::uint32_t r, Team& team, std::unique_ptr<TeamRealization>& slot,
                     Result& result, std::vector<std::vector<double>>* history, EngineTimings* timings,
                     const SweepTuning& tuning) {
    const std::size_t n = setup.n;
    const std::size_t size = team.size();
    const std::size_t rank = team.rank();
    const bool ahead = tuning.drawAhead >= 0 ? tuning.drawAhead > 0 : size >= kDrawAheadFrom;
    const std::size_t sweepers = ahead ? size - 1 : size;
    const std::size_t drawer = ahead ? size - 1 : 0;

    team.guard([&] {
        if (rank != 0) return;
        auto shared = std::make_unique<TeamRealization>();
        shared->crew.sweepers = sweepers;
        shared->crew.share =
            tuning.window > 0 ? (tuning.window + sweepers - 1) / sweepers : window_share(n, sweepers);
        shared->crew.windows.resize(2 * sweepers * shared->crew.share);
        shared->crew.counts.resize(sweepers);
        shared->drawn[0] = first_draws(n);
        if (ahead) shared->drawn[1] = first_draws(n);
        slot = std::move(shared);
    });
    team.sync();
    if (team.failed()) return;
    TeamRealization& shared = *slot;

    // The generator serves only the drawing member, which can take the first
    // sweep's draws while member 0 matches.
    std::optional<FastStream> swaps;
    Clock::time_point phase;
    team.guard([&] {
        if (rank == 0) shared.records = initial_matching(setup, r, timings, phase);
        if (rank == drawer) {
            swaps.emplace(setup.seed, r, Stream::Swaps);
            draw_sweep(*swaps, shared.drawn[0]);
        }
    });
    team.sync();
    if (team.failed()) return;

    TracerRecord* const records = shared.records.data();
    std::vector<double> costHistory;
    std::uint32_t sweeps = 0;
    std::size_t current = 0;
    double fraction = 1.0;
    while (fraction > setup.convergence) {
        if (ahead && rank == drawer) {
            // Drawn even when convergence then skips the sweep: nothing
            // reads this stream afterwards.
            const std::vector<std::uint32_t>& order = shared.drawn[current].order;
            SweepDraws& following = shared.drawn[current ^ 1];
            std::copy(order.begin(), order.end(), following.order.begin());
            draw_sweep(*swaps, following);
        } else {
            const Clock::time_point exchanging = Clock::now();
            const SweepDraws& drawn = shared.drawn[current];
            shared.crew.counts[rank].improved[sweeps % 2] =
                sweepers == 1 ? sweep(records, setup.neighbours.data(), drawn.order.data(), drawn.draws.data(), n)
                              : windowed_sweep(records, setup.neighbours.data(), drawn, shared.crew, rank);
            if (timings && rank == 0) timings->exchanges[r] += seconds_since(exchanging);
        }
        team.sync();
        std::uint32_t improved = 0;
        for (const SweeperCount& count : shared.crew.counts) improved += count.improved[sweeps % 2];
        ++sweeps;
        fraction = static_cast<double>(improved) / static_cast<double>(n);
        if (history) {
            if (rank == 0) team.guard([&] { costHistory.push_back(mean_cost(shared.records, n)); });
            team.sync();
            if (team.failed()) return;
        }
        if (!(fraction > setup.convergence)) break;
        if (ahead) {
            current ^= 1;
        } else {
            if (rank == drawer) draw_sweep(*swaps, shared.drawn[0]);
            team.sync();
        }
    }
    // Every member has read the counts before member 0 releases them.
    team.sync();
    if (rank != 0) return;
    finish(setup, r, shared.records, costHistory, sweeps, phase, result, history, timings);
    slot.reset();
}

}  // namespace

// Computed here rather than left to the runtime's schedule, so that the split
// is the same with every OpenMP implementation.
IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread) {
    const std::size_t q = n / threads;
    const std::size_t e = n % threads;
    if (thread < e) {
        const std::size_t begin = thread * (q + 1);
        return {begin, begin + q + 1};
    }
    const std::size_t begin = thread * q + e;
    return {begin, begin + q};
}

namespace {

// Called inside a handler: keeps the exception if it is the region's first.
void keep_failure(std::exception_ptr& failure) noexcept {
#pragma omp critical
    {
        if (!failure) failure = std::current_exception();
    }
}

inline void pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A few microseconds of spinning, then about a millisecond of giving the
// core away, then sleep: a round of the parallel sweep takes tens of
// microseconds when every member has its core, an initial matching seconds.
constexpr int kSpins = 256;
constexpr int kTurns = 4096;

}  // namespace

namespace {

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

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::exception_ptr failure;
#pragma omp parallel
    {
        const IterationRange share = static_share(n, static_cast<std::size_t>(omp_get_num_threads()),
                                                  static_cast<std::size_t>(omp_get_thread_num()));
        for (std::size_t i = share.begin; i < share.end; ++i) {
            try {
                body(i);
            } catch (...) {
                keep_failure(failure);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void Barrier::wait(std::size_t parties) noexcept {
    // Read before arriving: the generation cannot move on without us.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties) {
        // Reset before the release, which the others acquire before they
        // arrive at the next barrier.
        arrived_.store(0, std::memory_order_relaxed);
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            generation_.store(generation + 1, std::memory_order_release);
        }
        wake_.notify_all();
        return;
    }
    for (int spin = 0; spin < kSpins; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        pause();
    }
    // A member that is late has most often lost its core to another
    // process: the core is given away rather than spun on.
    for (int turn = 0; turn < kTurns; ++turn) {
        if (generation_.load(std::memory_order_acquire) != generation) return;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [&] { return generation_.load(std::memory_order_acquire) != generation; });
}

void Team::fail() noexcept {
    keep_failure(failure_);
    // Published to the others by the barrier of that sync.
    const std::size_t leave = syncs_ + 1;
    std::size_t seen = shared_.leaveAfter.load(std::memory_order_relaxed);
    while (leave < seen && !shared_.leaveAfter.compare_exchange_weak(seen, leave, std::memory_order_relaxed)) {
    }
}

void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body) {
    std::exception_ptr failure;
    // Made before the region, where a failure to allocate propagates plainly.
    std::vector<std::unique_ptr<Team::Shared>> shared;
    if (n < static_cast<std::size_t>(omp_get_max_threads()))
        for (std::size_t i = 0; i < n; ++i) shared.push_back(std::make_unique<Team::Shared>());
#pragma omp parallel
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (n < threads && shared.size() == n) {
            std::size_t item = 0;
            IterationRange members = static_share(threads, n, 0);
            while (thread >= members.end) members = static_share(threads, n, ++item);
            Team team(*shared[item], thread - members.begin, members.end - members.begin, failure);
            team.guard([&] { body(item, team); });
        } else {
            Team::Shared alone;
            const IterationRange share = static_share(n, threads, thread);
            for (std::size_t i = share.begin; i < share.end; ++i) {
                alone.leaveAfter.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
                Team team(alone, 0, 1, failure);
                team.guard([&] { body(i, team); });
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void summarize(Result& result) {
    const std::size_t n = result.nObjects;
    const std::size_t nr = result.nRealizations;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    result.meanDisplacement.assign(3 * n, 0.0);
    result.validRealizations.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double sum[3] = {0.0, 0.0, 0.0};
        std::uint32_t k = 0;
        for (std::size_t r = 0; r < nr; ++r) {
            const std::size_t at = r * n + i;
            if (result.valid[at] == 0) continue;
            for (std::size_t c = 0; c < 3; ++c) sum[c] += result.displacement[3 * at + c];
            ++k;
        }
        result.validRealizations[i] = k;
        for (std::size_t c = 0; c < 3; ++c)
            result.meanDisplacement[3 * i + c] = k > 0 ? sum[c] / static_cast<double>(k) : nan;
    }
    if (n > 0 && result.tracers.size() == 3 * n) {
        result.lagrangian.resize(3 * n);
        for (std::size_t j = 0; j < 3 * n; ++j) result.lagrangian[j] = result.meanDisplacement[j] + result.tracers[j];
    } else {
        result.lagrangian.clear();
    }
    if (result.geometry == Geometry::Lightcone && result.distances && !result.lagrangian.empty())
        sky_of_positions(result.lagrangian, *result.distances, result.lagrangianSky);
    else
        result.lagrangianSky.clear();
}

void check_random_count(std::uint64_t nRandoms) {
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    if (nRandoms > limit)
        PRAVOL_THROW("the random array holds " + std::to_string(nRandoms) + " randoms; at most " +
                     std::to_string(limit) + " are supported");
}

Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history) {
    return reconstruct(tracers, randoms, separation, representativeSeparation, config, seed, history, nullptr);
}

Result reconstruct(const std::vector<double>& tracers, const std::vector<double>& randoms,
                   const std::vector<double>& separation, double representativeSeparation,
                   const Config& config, std::uint32_t seed, std::vector<std::vector<double>>* history,
                   EngineTimings* timings, const SweepTuning* tuning) {
    const std::size_t n = tracers.size() / 3;
    if (n < min_objects())
        PRAVOL_THROW("the catalog holds " + std::to_string(n) + " objects; at least " +
                     std::to_string(min_objects()) + " are required, because each tracer needs " +
                     std::to_string(kNeighbours) + " distinct neighbours");
    if (!(representativeSeparation > 0.0) || !std::isfinite(representativeSeparation))
        PRAVOL_THROW("the representative mean particle separation is " + format_fixed(representativeSeparation) +
                     "; it must be positive");
    const std::size_t nRandoms = randoms.size() / 3;
    check_random_count(nRandoms);
    const std::uint32_t nRealizations = config.nRealizations;

    Clock::time_point phase = Clock::now();
    Setup setup;
    setup.n = n;
    setup.tracers = &tracers;
    setup.randoms = &randoms;
    setup.separation = &separation;
    setup.seed = seed;
    setup.convergence = config.convergence;
    setup.cellEdge = config.cellSize * representativeSeparation;

    std::optional<meshsearch::MeshGrid> tracerGrid;
    {
        std::vector<double> xs(n), ys(n), zs(n);
        for (std::size_t i = 0; i < n; ++i) {
            xs[i] = tracers[3 * i];
            ys[i] = tracers[3 * i + 1];
            zs[i] = tracers[3 * i + 2];
        }
        const std::vector<double>* axes[3] = {&xs, &ys, &zs};
        std::vector<std::vector<double>> limits(3, std::vector<double>(2));
        for (std::size_t axis = 0; axis < 3; ++axis) {
            const auto range = std::minmax_element(axes[axis]->begin(), axes[axis]->end());
            setup.tracerMin[axis] = *range.first;
            setup.tracerMax[axis] = *range.second;
            limits[axis] = {*range.first, *range.second};
        }
        // Supplied randoms widen the limits, with no margin, so that every
        // random fits in the grids that share the tracer grid's box.
        for (std::size_t j = 0; j < randoms.size(); ++j) {
            std::vector<double>& row = limits[j % 3];
            if (randoms[j] < row[0]) row[0] = randoms[j];
            if (randoms[j] > row[1]) row[1] = randoms[j];
        }
        // The random grids share this box and cell edge and hold as many objects.
        check_grid_cells(limits, setup.cellEdge, n, "the tracer grid", "tracers",
                         "raise config.cellSize (" + format_fixed(config.cellSize) +
                             ") or the mean particle separation (" + format_fixed(representativeSeparation) +
                             "), whose product is the cell edge");
        tracerGrid.emplace(xs, ys, zs, setup.cellEdge, limits);
    }
    setup.limits = tracerGrid->get_lims();
    setup.tracerGrid = &*tracerGrid;
    if (timings) timings->grid = seconds_since(phase);

    phase = Clock::now();
    setup.neighbours = PageArray<std::uint32_t>(n * kNeighbours);
    // Each list depends on its tracer alone, so the lists are made in the
    // grid's cell order, in which consecutive searches share their cells.
    const std::vector<std::uint32_t> byCell = tracerGrid->objectsByCell();
    parallel_for(n, [&](std::size_t k) {
        const std::uint32_t i = byCell[k];
        const std::vector<std::uint32_t> list = tracerGrid->nearestObjects(kNeighbours, i);
        std::copy(list.begin(), list.end(), setup.neighbours.data() + static_cast<std::size_t>(i) * kNeighbours);
    });
    if (timings) timings->neighbourLists = seconds_since(phase);

    if (nRandoms > 0) {
        std::mt19937 shuffle = stream(seed, 0, Stream::RandomShuffle);
        setup.permutation = identity<std::uint32_t>(nRandoms);
        fisher_yates(setup.permutation, shuffle);
    }

    Result result;
    result.nObjects = n;
    result.nRealizations = nRealizations;
    result.displacement.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    result.matchedRandom.assign(3 * static_cast<std::size_t>(nRealizations) * n, 0.0);
    if (history) history->assign(nRealizations, {});
    if (timings) {
        timings->randomGrid.assign(nRealizations, 0.0);
        timings->initialMatching.assign(nRealizations, 0.0);
        timings->sweeps.assign(nRealizations, 0.0);
        timings->exchanges.assign(nRealizations, 0.0);
        timings->sweepCount.assign(nRealizations, 0);
    }

    // With more threads than realizations, each realization's sweeps get a
    // team of threads; otherwise each thread runs whole realizations alone.
    const SweepTuning choices = tuning ? *tuning : SweepTuning{};
    std::vector<std::unique_ptr<TeamRealization>> shared(nRealizations);
    parallel_teams(nRealizations, [&](std::size_t r, Team& team) {
        const std::uint32_t index = static_cast<std::uint32_t>(r);
        if (team.size() == 1)
            realize(setup, index, result, history, timings);
        else
            realize_in_team(setup, index, team, shared[r], result, history, timings, choices);
    });
    tracerGrid.reset();
    setup.neighbours.release();
    std::vector<std::uint32_t>().swap(setup.permutation);

    phase = Clock::now();
    result.valid.assign(static_cast<std::size_t>(nRealizations) * n, 1);
    result.outsideRedshiftCut.assign(n, 0);
    result.outsideMask.assign(n, 0);
    result.config = config;
    result.config.seed = seed;
    result.tracers = tracers;
    summarize(result);
    if (timings) timings->summaries = seconds_since(phase);
    return result;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e9;
}

void write_progress(std::ostream* log, Verbosity verbosity, const std::function<void(std::ostream&)>& compose) {
    if (log == nullptr || verbosity == Verbosity::Silent) return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    compose(text);
    *log << text.str();
    log->flush();
}

std::string reconstruction_line(const std::string& label, const Result& result) {
    std::size_t withoutValid = 0;
    for (const std::uint32_t count : result.validRealizations)
        if (count == 0) ++withoutValid;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "pravol: " << label << ": " << result.nRealizations
         << (result.nRealizations == 1 ? " realization of " : " realizations of ") << result.nObjects
         << " tracers in " << std::fixed << std::setprecision(2) << result.elapsedSeconds << " s; " << withoutValid
         << " without a valid displacement\n";
    return line.str();
}

}  // namespace internal

void recomputeMeans(Result& result) {
    const std::uint64_t n = result.nObjects;
    const std::uint64_t nr = result.nRealizations;
    if (result.displacement.size() != 3 * nr * n || result.valid.size() != nr * n)
        PRAVOL_THROW("the result is malformed: displacement and valid hold " +
                     std::to_string(result.displacement.size()) + " and " + std::to_string(result.valid.size()) +
                     " entries for " + std::to_string(nr) + " realizations of " + std::to_string(n) + " objects");
    for (std::size_t j = 0; j < result.valid.size(); ++j) {
        if (result.valid[j] > 1)
            PRAVOL_THROW("the result is malformed: valid holds " + std::to_string(result.valid[j]) + " at entry " +
                         std::to_string(j) + "; every entry must be 0 or 1");
    }
    internal::check_flags(result);
    internal::summarize(result);
}

namespace {

Result box(const std::vector<double>& tracers, const std::vector<double>& randoms,
           std::optional<double> givenSeparation, const Config& config) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t seed = internal::check_config(config);
    const std::size_t n = internal::check_coordinates(tracers, "the tracer array", false);
    const std::size_t m = internal::check_coordinates(randoms, "the random array", true);
    double separation;
    if (givenSeparation) {
        separation = *givenSeparation;
    } else {
        separation = internal::bounding_box_separation(tracers);
        if (!(separation > 0.0))
            PRAVOL_THROW("the tracers span no volume (all of them in one plane, on one line or at one point), so "
                         "their mean particle separation cannot be computed; give it");
    }
    // A computed separation can only fail here by being infinite.
    if (!std::isfinite(separation) || !(separation > 0.0))
        PRAVOL_THROW("the mean particle separation is " + internal::format_fixed(separation) +
                     "; it must be positive");
    if (m > 0) internal::check_random_supply(m, n, config.nRealizations);

    Result result = internal::reconstruct(tracers, randoms, std::vector<double>(n, separation), separation, config,
                                          seed, nullptr);
    result.mps = separation;
    result.elapsedSeconds = internal::seconds_since(start);

    internal::write_progress(config.log, config.verbosity, [&](std::ostream& text) {
        if (config.verbosity == Verbosity::Detailed)
            text << "pravol: mean particle separation " << separation << " Mpc/h ("
                 << (givenSeparation ? "given" : "from the tracers' bounding box") << ")\n";
        text << internal::reconstruction_line("reconstructBox", result);
    });
    return result;
}

}  // namespace

Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      double meanParticleSeparation, const Config& config) {
    return box(tracers, randoms, meanParticleSeparation, config);
}

Result reconstructBox(const std::vector<double>& tracers, const std::vector<double>& randoms,
                      const Config& config) {
    return box(tracers, randoms, std::nullopt, config);
}

}  // namespace pravol
