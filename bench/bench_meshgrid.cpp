// Times the 113-nearest-neighbour lists of every point on the uniform grid,
// as the reconstruction builds them: one grid, all threads, each thread
// querying its share of the object indices.
//
// usage: bench_meshgrid POINTS CELLSIZE SAMPLE_OUT [SAMPLE_STEP]
// POINTS holds a little-endian uint64 N, a double L (the box is [0, L] on
// each axis), then N doubles x, N doubles y, N doubles z. Every SAMPLE_STEP-th
// list is written to SAMPLE_OUT for checking against the kd-tree.
#include "meshsearch/MeshGrid.hpp"

#include <omp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s POINTS CELLSIZE SAMPLE_OUT [SAMPLE_STEP]\n", argv[0]);
        return 2;
    }
    const double cellsize = std::atof(argv[2]);
    const std::uint64_t step = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1000;
    const std::uint32_t K = 113;

    std::ifstream in(argv[1], std::ios::binary);
    std::uint64_t n = 0;
    double L = 0.0;
    in.read(reinterpret_cast<char*>(&n), sizeof n);
    in.read(reinterpret_cast<char*>(&L), sizeof L);
    std::vector<double> x(n), y(n), z(n);
    in.read(reinterpret_cast<char*>(x.data()), static_cast<std::streamsize>(n * sizeof(double)));
    in.read(reinterpret_cast<char*>(y.data()), static_cast<std::streamsize>(n * sizeof(double)));
    in.read(reinterpret_cast<char*>(z.data()), static_cast<std::streamsize>(n * sizeof(double)));
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }

    try {
        const auto t0 = std::chrono::steady_clock::now();
        const meshsearch::MeshGrid grid(x, y, z, cellsize, {{0.0, L}, {0.0, L}, {0.0, L}});
        const double tBuild = seconds_since(t0);

        std::vector<std::uint32_t> lists(static_cast<std::size_t>(n) * K);
        const auto t1 = std::chrono::steady_clock::now();
        const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) {
            const std::vector<std::uint32_t> near = grid.nearestObjects(K, static_cast<std::uint32_t>(i));
            std::copy(near.begin(), near.end(), lists.begin() + i * K);
        }
        const double tQuery = seconds_since(t1);

        std::ofstream out(argv[3], std::ios::binary);
        for (std::uint64_t i = 0; i < n; i += step)
            out.write(reinterpret_cast<const char*>(lists.data() + i * K), K * sizeof(std::uint32_t));

        // The high-water mark of this program alone: getrusage would count
        // the parent's memory at the fork too.
        long peakKib = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) peakKib = std::atol(line.c_str() + 6);
        if (peakKib == 0) {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            peakKib = usage.ru_maxrss;
        }
        const auto cells = grid.get_nCells();
        std::printf("threads %d\n", omp_get_max_threads());
        std::printf("cells %u %u %u\n", cells[0], cells[1], cells[2]);
        std::printf("build %.6f\n", tBuild);
        std::printf("query %.6f\n", tQuery);
        std::printf("peak_kib %ld\n", peakKib);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
