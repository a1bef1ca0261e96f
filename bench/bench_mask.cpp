// Throughput of the mask-crossing filter on a survey-like footprint: a
// contiguous region with pixelated edges, bright-star holes and scattered
// bad pixels, and displacements of the size a reconstruction produces
// (tracers 1000-2000 Mpc/h away, displaced by about 14 Mpc/h).
//
// Usage: bench_mask [NSIDE ...] [--objects N]
#include "pravol/Mask.hpp"
#include "pravol/Reconstruct.hpp"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const double pi = 3.141592653589793;
const double degree = pi / 180.0;

bool in_region(double ra, double dec) {
    return ra > 110 * degree && ra < 260 * degree && dec > -10 * degree && dec < 70 * degree;
}

// NESTED values at nside: the region decided at NSIDE 64 (a tiled footprint),
// 3% of the NSIDE 512 pixels masked around bright stars, 0.5% bad pixels.
std::vector<double> footprint(std::int64_t nside, std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    pravol::internal::HealpixBase coarse;
    coarse.set(64, true);
    std::vector<std::uint8_t> region(static_cast<std::size_t>(coarse.npix), 0);
    // About 81 uniform sky samples land in each of the 49152 NSIDE 64 pixels. A pixel counts as
    // region if any sample inside the box lands in it, so a pixel cut by the box edge is kept
    // whole, which makes the edge pixelated.
    for (int i = 0; i < 4000000; ++i) {
        // Taking asin of a uniform value in [-1, 1] makes Dec uniform in sin(dec), which is
        // uniform per unit area.
        const double ra = 2 * pi * u(g), dec = std::asin(2 * u(g) - 1);
        if (in_region(ra, dec))
            region[pravol::internal::ang2pix(coarse, pi / 2 - dec, ra)] = 1;
    }
    // There are 3,145,728 NSIDE 512 cells, and each is a star hole with probability 0.03.
    std::vector<std::uint8_t> stars(12 * 512 * 512);
    for (auto& s : stars) s = u(g) < 0.03;
    // In NESTED ordering the ancestor of pixel p at a coarser NSIDE is p >> 2·log2(ratio), for
    // power-of-two NSIDEs of at least 512. For example, NSIDE 1024 gives shift64 = 2·4 = 8 and
    // shift512 = 2·1 = 2.
    const int shift64 = 2 * static_cast<int>(std::log2(static_cast<double>(nside) / 64));
    const int shift512 = 2 * static_cast<int>(std::log2(static_cast<double>(nside) / 512));
    std::vector<double> values(12 * nside * nside);
    for (std::size_t p = 0; p < values.size(); ++p)
        values[p] = (region[p >> shift64] && !stars[p >> shift512] && u(g) >= 0.005) ? 1.0 : 0.0;
    return values;
}

// Tracer radii are uniform over 1000–2000. Each Cartesian component gets a Gaussian step of sigma
// 8, so a typical displacement length is about 8·√3 ≈ 13.9.
pravol::Result displacements(const pravol::Mask& mask, std::size_t n, std::mt19937_64& g) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> step(0.0, 8.0);
    pravol::Result result;
    result.geometry = pravol::Geometry::Lightcone;
    result.nObjects = n;
    result.nRealizations = 1;
    result.tracers.reserve(3 * n);
    result.displacement.reserve(3 * n);
    result.matchedRandom.reserve(3 * n);
    // The loop counts coordinates, three per accepted tracer, so it stops at exactly n tracers.
    while (result.tracers.size() < 3 * n) {
        const double ra = (110 + 150 * u(g)) * degree;
        const double dec = std::asin(std::sin(-10 * degree) + (std::sin(70 * degree) - std::sin(-10 * degree)) * u(g));
        // Rejected directions are redrawn, so every tracer starts on sky the mask allows.
        if (!mask.allows(ra, dec)) continue;
        const double r = 1000 + 1000 * u(g);
        const double t[3] = {r * std::cos(dec) * std::cos(ra), r * std::cos(dec) * std::sin(ra), r * std::sin(dec)};
        for (int c = 0; c < 3; ++c) {
            const double d = step(g);
            result.tracers.push_back(t[c]);
            result.displacement.push_back(d);
            result.matchedRandom.push_back(t[c] + d);
        }
    }
    result.valid.assign(n, 1);
    pravol::internal::summarize(result);
    return result;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> nsides;
    std::size_t n = 400000;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--objects" && i + 1 < argc)
            n = std::strtoull(argv[++i], nullptr, 10);
        else
            nsides.push_back(std::strtoll(argv[i], nullptr, 10));
    }
    if (nsides.empty()) nsides = {1024, 4096};
    const int allThreads = omp_get_max_threads();
    std::printf("mask-crossing filter, %zu displacements, maximum 0 unobserved pixels\n", n);
    for (const std::int64_t nside : nsides) {
        // Reseeding with 42 for each NSIDE starts footprint and displacements from the same stream
        // every time.
        std::mt19937_64 g(42);
        const pravol::Mask mask(footprint(nside, g), pravol::PixelOrdering::Nested);
        const pravol::Result base = displacements(mask, n, g);
        std::printf("NSIDE %lld: footprint %.0f deg2, pixel %.4f deg\n", static_cast<long long>(nside),
                    mask.skyAreaDeg2(), std::sqrt(41252.96124941927 / (12.0 * nside * nside)));
        for (const int threads : {1, allThreads}) {
            // Each thread count filters a fresh copy, so both timings start from the same
            // unfiltered result.
            pravol::Result result = base;
            omp_set_num_threads(threads);
            const auto start = Clock::now();
            pravol::rejectMaskCrossings(result, mask, 0);
            const double elapsed = seconds_since(start);
            // The " " suffix for one thread keeps this line aligned with the "threads" line.
            std::printf("  %d thread%s: %.3f s, %.3g displacements/s, %.2f%% rejected\n", threads,
                        threads == 1 ? " " : "s", elapsed, static_cast<double>(n) / elapsed,
                        100.0 * static_cast<double>(result.selection.displacementsCrossingMask) / static_cast<double>(n));
        }
        // The full thread count is restored so the next NSIDE's setup does not run on one thread.
        omp_set_num_threads(allThreads);
    }
    return 0;
}
