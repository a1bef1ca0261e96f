// HEALPix pixelisation of the sphere in the RING and NESTED orderings.
//
// Pixel numbers agree with every HEALPix map: the algorithms and the face
// tables are those of the standard HEALPix base class, with the portable
// elementary functions in place of the platform's, so that a direction gets
// the same pixel on every platform.
#pragma once

#include <array>
#include <cstdint>

namespace pravol {
namespace internal {

// A direction; it need not be of unit length.
struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

// One NSIDE in one ordering. A plain value: no tables of its own and no
// precomputed factors, so copies are cheap and any number of threads may
// share one.
class HealpixBase {
public:
    std::int32_t order = -1;   // log2(nside) for a power of two, else -1
    std::int64_t nside = 0;
    std::int64_t npface = 0;   // nside^2
    std::int64_t ncap = 0;     // pixels in the north polar cap
    std::int64_t npix = 0;     // 12 nside^2
    bool nested = false;

    // Validates nothing: the caller passes 1 <= nside <= 2^29, a power of two
    // when nested.
    void set(std::int64_t nside, bool nested);

    // The pixel of cos(theta) = z, longitude phi (any value); sth = sin(theta)
    // is used only when have_sth is set.
    std::int64_t loc2pix(double z, double phi, double sth, bool have_sth) const;

    std::int64_t xyf2nest(std::int32_t ix, std::int32_t iy, std::int32_t face) const;
    void nest2xyf(std::int64_t pix, std::int32_t& ix, std::int32_t& iy, std::int32_t& face) const;
    void ring2xyf(std::int64_t pix, std::int32_t& ix, std::int32_t& iy, std::int32_t& face) const;
    std::int64_t xyf2ring(std::int32_t ix, std::int32_t iy, std::int32_t face) const;
    // Rings are numbered 1 ... 4 nside - 1 from the north pole.
    void ring_info_small(std::int64_t ring, std::int64_t& startpix, std::int64_t& ringpix, bool& shifted) const;

    // The eight neighbours in the order SW, W, NW, N, NE, E, SE, S; -1 where a
    // neighbour does not exist (W, N, E or S where three faces meet).
    void neighbors(std::int64_t pix, std::array<std::int64_t, 8>& result) const;
};

// The direction must be non-zero and finite.
std::int64_t vec2pix(const HealpixBase& base, const Vec3& v);
// Colatitude theta and longitude phi in radians.
std::int64_t ang2pix(const HealpixBase& base, double theta, double phi);

}  // namespace internal
}  // namespace pravol
