// What the files of the matching engine share: its fixed numbers, the
// record of a tracer during the sweeps, the call's read-only setup and the
// shuffles.
#pragma once

#include "PageArray.hpp"
#include "meshsearch/MeshGrid.hpp"
#include "pravol/Support.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace pravol {
namespace internal {

// Every tracer trades partners with three of this many nearest tracers.
constexpr std::uint32_t kNeighbours = 113;

using Clock = std::chrono::steady_clock;

// The iterations [begin, end) of thread `thread` of `threads` when n
// iterations are split statically: consecutive blocks, the first n mod
// threads threads taking one iteration more. Computed here rather than left
// to a runtime's schedule, so that the split is the same everywhere.
struct IterationRange {
    std::size_t begin;
    std::size_t end;
};
inline IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread) {
    const std::size_t q = n / threads;
    const std::size_t e = n % threads;
    if (thread < e) return {thread * (q + 1), thread * (q + 1) + q + 1};
    return {thread * q + e, thread * q + e + q};
}

template <class T>
std::vector<T> identity(std::size_t n) {
    std::vector<T> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<T>(i);
    return values;
}

inline double squared_distance(double tx, double ty, double tz, double rx, double ry, double rz) {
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

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;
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

// The shared, read-only state of one call.
struct Setup {
    std::size_t n = 0;
    const std::vector<double>* tracers = nullptr;
    const std::vector<double>* randoms = nullptr;
    const std::vector<double>* separation = nullptr;
    double cellEdge = 0.0;        // of the tracer grid
    double randomCellEdge = 0.0;  // of the random grids
    double tracerMin[3] = {0.0, 0.0, 0.0};
    double tracerMax[3] = {0.0, 0.0, 0.0};
    std::vector<std::vector<double>> limits;
    const meshsearch::MeshGrid* tracerGrid = nullptr;
    PageArray<std::uint32_t> neighbours;  // kNeighbours per tracer, nearest first
    std::vector<std::uint32_t> permutation;  // of the supplied randoms
    std::uint32_t seed = 0;
    double convergence = 0.0;
};

}  // namespace internal
}  // namespace pravol
