// The output bits of the box reconstruction, pinned by SHA-256 digests that
// were computed before the engine's kernels were tuned for speed: any change
// of layout, look-ahead or parallel schedule must reproduce every bit, on any
// number of threads.
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"

#include "sha256.hpp"
#include "testing.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace pravol;
using namespace pravol_testing;

namespace {

// Catalogues from the project's own streams and uniform draws, which give the
// same numbers on every platform; the stream purposes are only reused as keys.
std::vector<double> uniform_catalogue(std::size_t n, double lo, double hi, std::uint32_t key) {
    std::mt19937 g = internal::stream(key, 0, internal::Stream::DrawnRandoms);
    std::vector<double> v(3 * n);
    for (double& x : v) x = internal::uniform_real(g, lo, hi);
    return v;
}

// A sparse field with dense lumps of several sizes: groups of the initial
// matching much larger than 31 tracers, and neighbour lists that reach from a
// lump into the field.
std::vector<double> clustered_catalogue() {
    std::vector<double> v = uniform_catalogue(5000, 0.0, 40.0, 71);
    std::mt19937 g = internal::stream(72, 0, internal::Stream::DrawnRandoms);
    for (int lump = 0; lump < 24; ++lump) {
        double centre[3];
        for (double& c : centre) c = internal::uniform_real(g, 4.0, 36.0);
        const double width = 0.4 + 0.1 * (lump % 8);
        for (int k = 0; k < 300; ++k)
            for (int c = 0; c < 3; ++c) {
                // A sum of three uniforms: a bell-shaped lump.
                const double s = (internal::uniform_real(g, -1.0, 1.0) + internal::uniform_real(g, -1.0, 1.0)) +
                                 internal::uniform_real(g, -1.0, 1.0);
                v.push_back(centre[c] + width * s);
            }
    }
    return v;  // 12200 tracers
}

struct Digests {
    std::string displacement, matchedRandom, meanDisplacement;
};

Digests digests_on(int threads, const std::vector<double>& tracers, const std::vector<double>& randoms,
                   double separation, std::uint32_t seed, std::uint32_t realizations) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    Result r;
    try {
        r = reconstructBox(tracers, randoms, separation, quiet(seed, realizations));
    } catch (...) {
        omp_set_num_threads(before);
        throw;
    }
    omp_set_num_threads(before);
    return {sha256_of(r.displacement), sha256_of(r.matchedRandom), sha256_of(r.meanDisplacement)};
}

struct PinnedCase {
    const char* what;
    const std::vector<double>* tracers;
    const std::vector<double>* randoms;
    double separation;
    std::uint32_t seed, realizations;
    std::vector<int> threads;
    Digests expected;
};

}  // namespace

TEST(PinnedOutputs, SameDigestsOnEveryThreadCount) {
    const std::vector<double> clustered = clustered_catalogue();
    const std::vector<double> uniform = uniform_catalogue(8000, 0.0, 30.0, 81);
    // More randoms than needed, some beyond the tracers' box, which widens the grids.
    const std::vector<double> supplied = uniform_catalogue(4 * 8000 + 123, -1.0, 31.0, 82);
    const std::vector<double> none;
    const std::vector<PinnedCase> cases = {
        {"clustered, drawn randoms, R = 4", &clustered, &none, 1.2, 20261215, 4, {1, 2, 8},
         {"3126af4594f3705259d630e43b06558dc0a1dac97ee93d5d028a474f862351c2",
          "dd7276d18308aa5d974c7c5f0e310852fc5d03e9c910ca8687be3bd2d6c26b14",
          "8344ab6d6ceb9ee6bb27b68e7028f02aed4d1c7c4c5a03127f7310c3c5a94c59"}},
        {"uniform, supplied randoms, R = 4", &uniform, &supplied, 1.5, 7, 4, {1, 2, 8},
         {"469aebfd67d61e7ce0fed6fcf2e0bbe3a98890df6959dcaaf26a9f94a0e09c81",
          "7b33ff0306fd32497386a3070c766c11fd1910032d075be89ce03e2c6b84fffd",
          "89ad270eba2d5a1fc6a1740bfc26a634cd7fab9394eeb781a3d6e86e31d5d821"}},
        {"clustered, drawn randoms, R = 1", &clustered, &none, 1.2, 99, 1, {1, 2, 3, 8},
         {"7147a5de3439e6a3a5eb2a7b8504e63ea071243a7e3b61b16573efb8e2ecac3f",
          "5819ec271723c44bb067130661a92123036fc6ae01d03926f4f4c41d10c51224",
          "7147a5de3439e6a3a5eb2a7b8504e63ea071243a7e3b61b16573efb8e2ecac3f"}},
        {"clustered, drawn randoms, R = 2", &clustered, &none, 1.2, 99, 2, {1, 2, 3, 8},
         {"2398e3288eba9b6308f871973f19cebd399c1a92b9b81c40610b283e20faec0d",
          "5dc0f09144ce4f60ec9aea371d7c95497d7cbb71853a0bfae28de387e3fa785f",
          "19bc5040c4ea453f11f3c399ddee51ddcf2ab9427700ebc904a5ca505549feb7"}},
    };
    for (const PinnedCase& c : cases) {
        for (const int threads : c.threads) {
            const Digests d = digests_on(threads, *c.tracers, *c.randoms, c.separation, c.seed, c.realizations);
            const std::string where = std::string(c.what) + ", " + std::to_string(threads) + " threads";
            EXPECT_EQ(d.displacement, c.expected.displacement) << "displacement, " << where;
            EXPECT_EQ(d.matchedRandom, c.expected.matchedRandom) << "matched random, " << where;
            EXPECT_EQ(d.meanDisplacement, c.expected.meanDisplacement) << "mean displacement, " << where;
        }
    }
}
