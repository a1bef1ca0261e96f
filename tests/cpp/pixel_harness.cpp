// Test-only driver that lets the Python tests compare the pixelisation, the
// mask reader and the arc walk with healpy. Arrays travel as raw native
// binary files:
//   pixel_harness ang2pix NSIDE ring|nest IN OUT      IN: (theta, phi) doubles, OUT: int64 pixels
//   pixel_harness vec2pix NSIDE ring|nest IN OUT      IN: (x, y, z) doubles, OUT: int64 pixels
//   pixel_harness neighbours NSIDE ring|nest IN OUT   IN: int64 pixels, OUT: 8 int64 per pixel
//   pixel_harness arc MAP ring|nest MAX IN OUT        MAP: one double per pixel, IN: (u, v) as 6 doubles,
//                                                     OUT: int64 count of unobserved pixels per arc
//   pixel_harness maskfile PATH OUT                   OUT: int64 nside, nested, nObserved, then npix bytes
// A pravol::Error prints its message on stderr and exits with status 3.
#include "pravol/Mask.hpp"
#include "pravol/Pixel.hpp"
#include "pravol/Support.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using pravol::internal::HealpixBase;

template <class T>
std::vector<T> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> values(bytes.size() / sizeof(T));
    std::copy(bytes.begin(), bytes.begin() + values.size() * sizeof(T), reinterpret_cast<char*>(values.data()));
    return values;
}

template <class T>
void write_all(const std::string& path, const std::vector<T>& values) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(T)));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool nested_of(const std::string& word) {
    if (word == "nest") return true;
    if (word == "ring") return false;
    throw std::runtime_error("ordering must be ring or nest, not " + word);
}

int run(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "maskfile" && argc == 4) {
        const pravol::Mask mask{std::string(argv[2])};
        const auto& pixels = mask.impl->pixels;
        std::vector<std::int64_t> head = {pixels.geometry.nside, pixels.geometry.nested ? 1 : 0, pixels.nObserved};
        std::vector<std::uint8_t> out(head.size() * sizeof(std::int64_t));
        std::copy_n(reinterpret_cast<const std::uint8_t*>(head.data()), out.size(), out.begin());
        out.insert(out.end(), pixels.observed.begin(), pixels.observed.end());
        write_all(argv[3], out);
        return 0;
    }
    if (mode == "arc" && argc == 7) {
        const pravol::Mask mask(read_all<double>(argv[2]),
                                nested_of(argv[3]) ? pravol::PixelOrdering::Nested : pravol::PixelOrdering::Ring);
        const auto max = static_cast<std::uint32_t>(std::stoul(argv[4]));
        const auto arcs = read_all<double>(argv[5]);
        std::vector<std::int64_t> out(arcs.size() / 6);
        std::vector<std::int64_t> collected;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double* a = &arcs[6 * i];
            out[i] = static_cast<std::int64_t>(pravol::internal::arc_unobserved_pixels(
                mask.impl->pixels, {a[0], a[1], a[2]}, {a[3], a[4], a[5]}, max, collected));
        }
        write_all(argv[6], out);
        return 0;
    }
    if ((mode == "ang2pix" || mode == "vec2pix" || mode == "neighbours") && argc == 6) {
        HealpixBase base;
        base.set(std::stoll(argv[2]), nested_of(argv[3]));
        std::vector<std::int64_t> out;
        if (mode == "neighbours") {
            const auto pixels = read_all<std::int64_t>(argv[4]);
            out.resize(8 * pixels.size());
            std::array<std::int64_t, 8> nb;
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                base.neighbors(pixels[i], nb);
                std::copy(nb.begin(), nb.end(), out.begin() + 8 * i);
            }
        } else {
            const auto in = read_all<double>(argv[4]);
            const std::size_t width = mode == "ang2pix" ? 2 : 3;
            out.resize(in.size() / width);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const double* p = &in[width * i];
                out[i] = width == 2 ? pravol::internal::ang2pix(base, p[0], p[1])
                                    : pravol::internal::vec2pix(base, {p[0], p[1], p[2]});
            }
        }
        write_all(argv[5], out);
        return 0;
    }
    std::cerr << "usage: see the head of pixel_harness.cpp\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const pravol::Error& error) {
        std::cerr << error.what() << '\n';
        return 3;
    } catch (const std::exception& error) {
        std::cerr << "harness failure: " << error.what() << '\n';
        return 4;
    }
}
