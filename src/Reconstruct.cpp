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
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <limits>
#include <locale>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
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

// One tracer during the sweeps, in one cache line: its position, the
// position of its partner and the cost between them. The partner's position
// moves with the partner when an exchange is accepted, so that a group of four
// reads four lines and never the randoms.
struct alignas(64) TracerRecord {
    double x, y, z;
    double cost;  // squared distance to the partner
    double px, py, pz;
    std::uint32_t partner;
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

// Tries the 23 exchanges of one group, the swept tracer first and then its
// three drawn neighbours (four distinct tracers), and applies the best one
// when it is a strict improvement; returns whether it applied one.
inline bool attempt(TracerRecord* records, const std::uint32_t member[4]) {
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
    const int chosen = value[2] < value[0] ? index[2] : index[0];
    if (chosen == 0) return false;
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
                    const Draw* draws, std::size_t n) {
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

// One realization: its randoms, the grouped greedy pairing and the exchange
// sweeps; writes only realization r's rows of the result and history.
void realize(const Setup& setup, std::uint32_t r, Result& result, std::vector<std::vector<double>>* history,
             EngineTimings* timings) {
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

    phase = Clock::now();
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
    }
    std::vector<double>().swap(held);
    std::vector<std::uint32_t>().swap(partner);

    FastStream swaps(setup.seed, r, Stream::Swaps);
    std::vector<std::uint32_t> order = identity<std::uint32_t>(n);
    std::vector<Draw> draws(n);
    std::vector<double> costHistory;
    std::uint32_t sweeps = 0;
    double fraction = 1.0;
    while (fraction > setup.convergence) {
        fisher_yates(order, swaps);
        // The draws of a sweep depend on nothing but the generator, so they
        // are taken ahead, in the same order, which lets the sweep fetch the
        // memory of later groups while it works on the current one.
        for (Draw& draw : draws) {
            const std::uint32_t a = uniform_int(swaps, kNeighbours);
            std::uint32_t b = uniform_int(swaps, kNeighbours);
            std::uint32_t c = uniform_int(swaps, kNeighbours);
            while (b == a) b = uniform_int(swaps, kNeighbours);
            while (c == a || c == b) c = uniform_int(swaps, kNeighbours);
            draw = Draw{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c)};
        }
        const Clock::time_point exchanging = Clock::now();
        const std::uint32_t improved = sweep(records.data(), setup.neighbours.data(), order.data(), draws.data(), n);
        if (timings) timings->exchanges[r] += seconds_since(exchanging);
        ++sweeps;
        fraction = static_cast<double>(improved) / static_cast<double>(n);
        if (history) {
            double sum = 0.0;
            for (std::size_t i = 0; i < n; ++i) sum += records[i].cost;
            costHistory.push_back(sum / static_cast<double>(n));
        }
    }
    if (history) (*history)[r] = std::move(costHistory);
    if (timings) {
        timings->sweeps[r] = seconds_since(phase);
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
#pragma omp critical
                {
                    if (!failure) failure = std::current_exception();
                }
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
                   EngineTimings* timings) {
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

    parallel_for(nRealizations,
                 [&](std::size_t r) { realize(setup, static_cast<std::uint32_t>(r), result, history, timings); });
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
