// The initial matching of one realization: its randoms, drawn or taken from
// the supplied ones, their grid, the pairing of each group of close unpaired
// tracers with the nearest free randoms on one thread, and the records that
// the sweeps start from.
#include "InitialMatching.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <vector>

namespace pravol {
namespace internal {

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

void start_pairing(const Setup& setup, std::uint32_t r, EngineTimings* timings, Pairing& pairing) {
    const std::size_t n = setup.n;
    Clock::time_point phase = Clock::now();
    std::vector<double> rx, ry, rz;
    realization_randoms(setup, r, rx, ry, rz);
    // The random grid serves only the initial matching, which removes from
    // it: it is built straight into its working slot instead of copied.
    pairing.randoms.emplace(rx, ry, rz, setup.randomCellEdge, setup.limits);
    // The grid keeps its own copy of the randoms, removed ones included.
    std::vector<double>().swap(rx);
    std::vector<double>().swap(ry);
    std::vector<double>().swap(rz);
    if (timings) timings->randomGrid[r] = seconds_since(phase);

    pairing.start = Clock::now();
    FastStream& draws = pairing.draws.emplace(setup.seed, r, Stream::InitialMatching);
    pairing.partner = identity<std::uint32_t>(n);
    fisher_yates(pairing.partner, draws);
    pairing.tracers.emplace(*setup.tracerGrid);
    pairing.visiting = identity<std::uint32_t>(n);
    fisher_yates(pairing.visiting, draws);
}

void pair_groups(const Setup& setup, Pairing& pairing) {
    const std::vector<double>& tracers = *setup.tracers;
    const std::vector<double>& sep = *setup.separation;
    meshsearch::MeshGrid& tracerGrid = *pairing.tracers;
    meshsearch::MeshGrid& randomGrid = *pairing.randoms;
    std::vector<std::uint32_t>& partner = pairing.partner;
    std::vector<std::uint8_t> paired(setup.n, 0);
    const auto pair = [&](std::uint32_t tracer, std::uint32_t random) {
        partner[tracer] = random;
        paired[tracer] = 1;
        tracerGrid.removeObject(tracer);
        randomGrid.removeObject(random);
    };
    for (const std::uint32_t t : pairing.visiting) {
        if (paired[t]) continue;
        const double tx = tracers[3 * static_cast<std::size_t>(t)];
        const double ty = tracers[3 * static_cast<std::size_t>(t) + 1];
        const double tz = tracers[3 * static_cast<std::size_t>(t) + 2];
        std::vector<std::uint32_t> close = tracerGrid.closeObjects(tx, ty, tz, kGroupRadius * sep[t], 0.0);
        std::sort(close.begin(), close.end());
        if (close.empty()) continue;
        const std::uint32_t m = std::min(randomGrid.get_nObjects(), static_cast<std::uint32_t>(close.size()));
        std::vector<std::uint32_t> near = randomGrid.nearestObjects(m, tx, ty, tz);
        pair_group(t, close, near, *pairing.draws, pair);
    }
}

void hold_partners(Pairing& pairing, std::size_t begin, std::size_t end) {
    const meshsearch::MeshGrid& randoms = *pairing.randoms;
    for (std::size_t i = begin; i < end; ++i) {
        const std::array<double, 3> at = randoms.get_Position(pairing.partner[i]);
        std::copy(at.begin(), at.end(), pairing.held.data() + 3 * i);
    }
}

void fill_records(const Setup& setup, const Pairing& pairing, TracerRecord* records, std::size_t begin,
                  std::size_t end) noexcept {
    const std::vector<double>& tracers = *setup.tracers;
    const double* const held = pairing.held.data();
    for (std::size_t i = begin; i < end; ++i) {
        TracerRecord& rec = records[i];
        rec.x = tracers[3 * i];
        rec.y = tracers[3 * i + 1];
        rec.z = tracers[3 * i + 2];
        rec.px = held[3 * i];
        rec.py = held[3 * i + 1];
        rec.pz = held[3 * i + 2];
        rec.partner = pairing.partner[i];
        rec.cost = squared_distance(rec.x, rec.y, rec.z, rec.px, rec.py, rec.pz);
        rec.holder = kFree;
    }
}

void end_searches(Pairing& pairing, std::size_t n) {
    pairing.tracers.reset();
    std::vector<std::uint32_t>().swap(pairing.visiting);
    pairing.held.resize(3 * n);
}

void end_random_grid(std::uint32_t r, Pairing& pairing, EngineTimings* timings) {
    // The grids lie in the free store, whose freed pages the C library
    // keeps, while the records take fresh pages of their own: the freed ones
    // go back first.
    pairing.randoms.reset();
    give_back_free_pages();
    if (timings) {
        timings->initialMatching[r] = seconds_since(pairing.start);
        timings->searchedAgain[r] = pairing.searchedAgain;
    }
}

void end_pairing(Pairing& pairing) {
    std::vector<double>().swap(pairing.held);
    std::vector<std::uint32_t>().swap(pairing.partner);
}

PageArray<TracerRecord> finish_pairing(const Setup& setup, std::uint32_t r, Pairing& pairing,
                                       EngineTimings* timings, Clock::time_point& sweepStart) {
    const std::size_t n = setup.n;
    end_searches(pairing, n);
    hold_partners(pairing, 0, n);
    end_random_grid(r, pairing, timings);
    sweepStart = Clock::now();
    PageArray<TracerRecord> records(n);
    fill_records(setup, pairing, records.data(), 0, n);
    end_pairing(pairing);
    return records;
}

PageArray<TracerRecord> initial_matching(const Setup& setup, std::uint32_t r, EngineTimings* timings,
                                         Clock::time_point& sweepStart) {
    Pairing pairing;
    start_pairing(setup, r, timings, pairing);
    pair_groups(setup, pairing);
    return finish_pairing(setup, r, pairing, timings, sweepStart);
}

}  // namespace internal
}  // namespace pravol
