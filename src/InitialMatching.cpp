// The initial matching of one realization: its randoms, drawn or taken from
// the supplied ones, their grid, and the pairing of each group of close
// unpaired tracers with the nearest free randoms.
#include "InitialMatching.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <vector>

namespace pravol {
namespace internal {

namespace {

// An initial group reaches this many separations around its first tracer...
constexpr double kGroupRadius = 8.0;
// ...and pairs at most this many tracers.
constexpr std::size_t kGroupSize = 31;

}  // namespace

void realization_randoms(const Setup& setup, std::uint32_t r, std::vector<double>& rx, std::vector<double>& ry,
                         std::vector<double>& rz) {
    const std::size_t n = setup.n;
    rx.resize(n);
    ry.resize(n);
    rz.resize(n);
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
}

PageArray<TracerRecord> initial_matching(const Setup& setup, std::uint32_t r, EngineTimings* timings,
                                         Clock::time_point& sweepStart) {
    const std::size_t n = setup.n;
    const std::vector<double>& tracers = *setup.tracers;
    const std::vector<double>& sep = *setup.separation;

    Clock::time_point phase = Clock::now();
    std::vector<double> rx, ry, rz;
    realization_randoms(setup, r, rx, ry, rz);
    // The random grid serves only the initial matching, which removes from
    // it: it is built straight into its working slot instead of copied.
    std::optional<meshsearch::MeshGrid> workingRandoms;
    workingRandoms.emplace(rx, ry, rz, setup.randomCellEdge, setup.limits);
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

}  // namespace internal
}  // namespace pravol
