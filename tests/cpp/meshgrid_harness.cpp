// Test-only driver through which the Python tests compare the neighbour
// index with scipy's kd-tree and with a NumPy brute force.
//
// usage: meshgrid_harness IN OUT
//
// IN, little-endian: u64 N; f64 cellsize; u64 hasLimits; f64[6] limits (x lo,
// x hi, y lo, y hi, z lo, z hi; ignored unless hasLimits); f64[N] x, y, z;
// u64 nRemove, u32[nRemove] objects removed in this order; u32 kind; u32 k;
// f64 Rmax; f64 Rmin; u64 nQueries; then u32[nQueries] object indices for the
// object kinds or f64[3 nQueries] positions (x, y, z per query) otherwise.
// Kinds: 0 nearestObjects(k, i), 1 nearestObjects(k, X, Y, Z),
// 2 closeObjects(i, Rmax, Rmin), 3 closeObjects(X, Y, Z, Rmax, Rmin),
// 4 nearestObject(i), 5 nearestObject(X, Y, Z).
//
// OUT: u32[3] cell counts; f64[6] box; per query u64 length, u32[length].
// A failure of the index exits with status 3 and its message on stderr.
#include "meshsearch/MeshGrid.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

template <class T>
T read_one(std::ifstream& in) {
    T v{};
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
}

template <class T>
std::vector<T> read_many(std::ifstream& in, std::uint64_t n) {
    std::vector<T> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
    return v;
}

template <class T>
void write_many(std::ofstream& out, const T* data, std::uint64_t n) {
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n * sizeof(T)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const auto n = read_one<std::uint64_t>(in);
    const auto cellsize = read_one<double>(in);
    const auto hasLimits = read_one<std::uint64_t>(in);
    const auto limits = read_many<double>(in, 6);
    const auto x = read_many<double>(in, n);
    const auto y = read_many<double>(in, n);
    const auto z = read_many<double>(in, n);
    const auto removed = read_many<std::uint32_t>(in, read_one<std::uint64_t>(in));
    const auto kind = read_one<std::uint32_t>(in);
    const auto k = read_one<std::uint32_t>(in);
    const auto Rmax = read_one<double>(in);
    const auto Rmin = read_one<double>(in);
    const auto nQueries = read_one<std::uint64_t>(in);
    const bool byObject = kind % 2 == 0;
    const auto ids = byObject ? read_many<std::uint32_t>(in, nQueries) : std::vector<std::uint32_t>();
    const auto positions = byObject ? std::vector<double>() : read_many<double>(in, 3 * nQueries);
    if (!in || kind > 5) {
        std::fprintf(stderr, "malformed input %s\n", argv[1]);
        return 2;
    }

    try {
        std::vector<std::vector<double>> box;
        if (hasLimits) box = {{limits[0], limits[1]}, {limits[2], limits[3]}, {limits[4], limits[5]}};
        meshsearch::MeshGrid grid(x, y, z, cellsize, box);
        for (std::uint32_t i : removed) grid.removeObject(i);

        std::ofstream out(argv[2], std::ios::binary);
        const auto cells = grid.get_nCells();
        write_many(out, cells.data(), 3);
        for (const auto& row : grid.get_lims()) write_many(out, row.data(), 2);
        for (std::uint64_t q = 0; q < nQueries; ++q) {
            const double* p = byObject ? nullptr : positions.data() + 3 * q;
            std::vector<std::uint32_t> result;
            switch (kind) {
                case 0: result = grid.nearestObjects(k, ids[q]); break;
                case 1: result = grid.nearestObjects(k, p[0], p[1], p[2]); break;
                case 2: result = grid.closeObjects(ids[q], Rmax, Rmin); break;
                case 3: result = grid.closeObjects(p[0], p[1], p[2], Rmax, Rmin); break;
                case 4: result = {grid.nearestObject(ids[q])}; break;
                default: result = {grid.nearestObject(p[0], p[1], p[2])}; break;
            }
            const std::uint64_t length = result.size();
            write_many(out, &length, 1);
            write_many(out, result.data(), length);
        }
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 2;
        }
    } catch (const meshsearch::Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 3;
    }
    return 0;
}
