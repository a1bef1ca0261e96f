// HEALPix pixelisation in the RING and NESTED orderings: the pixel of a
// direction, the pixel of face coordinates and back, and a pixel's neighbours.
#include "pravol/Pixel.hpp"

#include "pravol/Support.hpp"
#include "pravol/fdlibm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace pravol {
namespace internal {

namespace {

// The standard HEALPix tables: the ring and longitude offsets of the twelve
// faces, the neighbour offsets in result order, and how a neighbour offset
// leaving a face maps to the adjacent face and its axes.
const std::int32_t jrll[12] = {2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
const std::int32_t jpll[12] = {1, 3, 5, 7, 0, 2, 4, 6, 1, 3, 5, 7};
// Neighbour slot m lies at offset (nb_xoffset[m], nb_yoffset[m]) in face coordinates, so slot 0 is
// (-1, 0) and slot 2 is (0, +1), the same order that the nested fast path in neighbors() writes
// out.
const std::int32_t nb_xoffset[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
const std::int32_t nb_yoffset[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Rows are indexed by nbnum from neighbors(): 4, plus or minus 1 for a step off the face in x,
// plus or minus 3 for a step off it in y; columns are the source face, and -1 marks a direction in
// which that face has no adjacent face.
const std::int32_t nb_facearray[9][12] = {
    {8, 9, 10, 11, -1, -1, -1, -1, 10, 11, 8, 9},  // S
    {5, 6, 7, 4, 8, 9, 10, 11, 9, 10, 11, 8},      // SE
    {-1, -1, -1, -1, 5, 6, 7, 4, -1, -1, -1, -1},  // E
    {4, 5, 6, 7, 11, 8, 9, 10, 11, 8, 9, 10},      // SW
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},        // centre
    {1, 2, 3, 0, 0, 1, 2, 3, 5, 6, 7, 4},          // NE
    {-1, -1, -1, -1, 7, 4, 5, 6, -1, -1, -1, -1},  // W
    {3, 0, 1, 2, 3, 0, 1, 2, 4, 5, 6, 7},          // NW
    {2, 3, 0, 1, -1, -1, -1, -1, 0, 1, 2, 3}};     // N
// Indexed by nbnum and by face >> 2 (0 for the northern faces, 1 for the equatorial, 2 for the
// southern); bit 1 mirrors x, bit 2 mirrors y, bit 4 swaps them, so 5 mirrors x and then swaps,
// and 6 mirrors y and then swaps.
const std::int32_t nb_swaparray[9][3] = {
    {0, 0, 3},  // S
    {0, 0, 6},  // SE
    {0, 0, 0},  // E
    {0, 0, 5},  // SW
    {0, 0, 0},  // centre
    {5, 0, 0},  // NE
    {0, 0, 0},  // W
    {6, 0, 0},  // NW
    {3, 0, 0}}; // N

const double twothird = 0.6666666666666666;
// Multiplying phi by this gives longitude in quarter turns, so phi = pi gives tt = 2.
const double inv_halfpi = 0.6366197723675814;

// The floating square root is exact enough below 2^50; above, it is
// corrected by one step either way.
std::int64_t isqrt(std::int64_t arg) {
    // The added 0.5 keeps a perfect square from rounding to just below its root, which the
    // truncation would turn into root - 1.
    std::int64_t res = static_cast<std::int64_t>(std::sqrt(static_cast<double>(arg) + 0.5));
    if (arg < (std::int64_t(1) << 50)) return res;
    // Above 2^50 the double may be off by one, so the result is checked against its own square and
    // against the next one.
    if (res * res > arg)
        --res;
    else if ((res + 1) * (res + 1) <= arg)
        ++res;
    return res;
}

// Bits 0..31 of v to the even bit positions of the result.
std::int64_t spread_bits(std::int64_t v) {
    // Each line moves the upper half of every block away by half the block's width, 16 bits down
    // to 1, so v = 3 (binary 11) gives binary 101, which is 5.
    std::uint64_t x = static_cast<std::uint64_t>(v) & 0xffffffffULL;
    x = (x | (x << 16)) & 0x0000ffff0000ffffULL;
    x = (x | (x << 8)) & 0x00ff00ff00ff00ffULL;
    x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0fULL;
    x = (x | (x << 2)) & 0x3333333333333333ULL;
    x = (x | (x << 1)) & 0x5555555555555555ULL;
    return static_cast<std::int64_t>(x);
}

// The even bits of v, packed.
std::int32_t compress_bits(std::int64_t v) {
    // The inverse of spread_bits: odd bits are dropped first, so 5 gives back 3, and 0b1111 also
    // gives 3.
    std::uint64_t x = static_cast<std::uint64_t>(v) & 0x5555555555555555ULL;
    x = (x | (x >> 1)) & 0x3333333333333333ULL;
    x = (x | (x >> 2)) & 0x0f0f0f0f0f0f0f0fULL;
    x = (x | (x >> 4)) & 0x00ff00ff00ff00ffULL;
    x = (x | (x >> 8)) & 0x0000ffff0000ffffULL;
    x = (x | (x >> 16)) & 0x00000000ffffffffULL;
    return static_cast<std::int32_t>(x);
}

// v modulo 4 in [0, 4); fmod is exact, and a tiny negative v whose sum with 4
// rounds to 4 is taken as 0.
double fmodulo4(double v) {
    // Values already in [0, 4) skip fmod; 5 gives 1.
    if (v >= 0.0) return (v < 4.0) ? v : std::fmod(v, 4.0);
    // fmod keeps the sign of v, so v = -1 gives -1 + 4 = 3.
    const double tmp = std::fmod(v, 4.0) + 4.0;
    return (tmp == 4.0) ? 0.0 : tmp;
}

}  // namespace

void HealpixBase::set(std::int64_t nside_, bool nested_) {
    nside = nside_;
    nested = nested_;
    order = -1;
    // order is log2(nside) only for a power of two, e.g. nside 8 gives 3, and stays -1 otherwise;
    // the nested code paths shift by order and so need it.
    if ((nside & (nside - 1)) == 0) {
        std::int32_t o = 0;
        while ((std::int64_t(1) << o) < nside) ++o;
        order = o;
    }
    // With nside 2: 4 pixels per face, 4 in the north cap (rings 1 to nside - 1 hold 4 i pixels
    // each, 2 nside (nside - 1) in all), 48 in all.
    npface = nside * nside;
    ncap = (npface - nside) << 1;
    npix = 12 * npface;
}

std::int64_t HealpixBase::loc2pix(double z, double phi, double sth, bool have_sth) const {
    const double za = std::fabs(z);
    // Longitude in quarter turns, in [0, 4).
    const double tt = fmodulo4(phi * inv_halfpi);
    const double ns = static_cast<double>(nside);

    if (!nested) {
        // The equatorial belt, |z| <= 2/3, where rings hold 4 nside pixels; jp and jm index the
        // two families of diagonal face edges.
        if (za <= twothird) {
            const std::int64_t nl4 = 4 * nside;
            const double temp1 = ns * (0.5 + tt);
            const double temp2 = (ns * z) * 0.75;
            const std::int64_t jp = static_cast<std::int64_t>(temp1 - temp2);  // ascending edge line
            const std::int64_t jm = static_cast<std::int64_t>(temp1 + temp2);  // descending edge line
            const std::int64_t ir = nside + 1 + jp - jm;  // ring counted from z = 2/3, in [1, 2 nside + 1]
            // Alternate belt rings are offset by half a pixel in longitude; kshift adds that half
            // for even ir.
            const std::int64_t kshift = 1 - (ir & 1);
            const std::int64_t t1 = jp + jm - nside + kshift + 1 + nl4 + nl4;
            // The two nl4 terms add exactly nl4 after the halving and vanish in the modulo; with
            // order > 0 nl4 is a power of two and the mask equals the modulo.
            const std::int64_t ip = (order > 0) ? ((t1 >> 1) & (nl4 - 1)) : ((t1 >> 1) % nl4);
            // ncap pixels precede the belt, then ir - 1 full rings of nl4 pixels each.
            return ncap + (ir - 1) * nl4 + ip;
        }
        // tp is the position within the current quarter turn.
        const double tp = tt - static_cast<double>(static_cast<std::int64_t>(tt));
        // tmp equals nside sqrt(3 (1 - |z|)); near a pole 1 - |z| loses precision, and sth /
        // sqrt((1 + |z|) / 3) is the same quantity computed from sin(theta).
        const double tmp = ((za < 0.99) || !have_sth) ? ns * std::sqrt(3.0 * (1.0 - za))
                                                      : ns * sth / std::sqrt((1.0 + za) / 3.0);
        const std::int64_t jp = static_cast<std::int64_t>(tp * tmp);
        const std::int64_t jm = static_cast<std::int64_t>((1.0 - tp) * tmp);
        const std::int64_t ir = jp + jm + 1;  // ring counted from the closer pole
        const std::int64_t ip = static_cast<std::int64_t>(tt * static_cast<double>(ir));
        if (!(ip >= 0 && ip < 4 * ir))
            PRAVOL_THROW("internal error in the pixel lookup: in-ring index " + std::to_string(ip) +
                         " outside [0, " + std::to_string(4 * ir) + ") at z = " + format_fixed(z) +
                         ", phi = " + format_fixed(phi) + ", NSIDE " + std::to_string(nside));
        // North ring ir starts at 2 ir (ir - 1); southern rings are counted back from npix, so
        // south ring 1 holds the last 4 pixels.
        return (z > 0.0) ? 2 * ir * (ir - 1) + ip : npix - 2 * ir * (ir + 1) + ip;
    }

    if (za <= twothird) {
        const double temp1 = ns * (0.5 + tt);
        const double temp2 = ns * (z * 0.75);
        const std::int64_t jp = static_cast<std::int64_t>(temp1 - temp2);
        const std::int64_t jm = static_cast<std::int64_t>(temp1 + temp2);
        const std::int64_t ifp = jp >> order;  // in [0, 4]
        const std::int64_t ifm = jm >> order;
        // Equal bands give an equatorial face 4..7 (ifp = ifm = 1 gives face 5); ifp < ifm gives
        // northern face ifp, otherwise southern face ifm + 8.
        const std::int32_t face =
            static_cast<std::int32_t>((ifp == ifm) ? (ifp | 4) : ((ifp < ifm) ? ifp : (ifm + 8)));
        // nside is a power of two here, so the mask keeps the position within the face.
        const std::int32_t ix = static_cast<std::int32_t>(jm & (nside - 1));
        const std::int32_t iy = static_cast<std::int32_t>(nside - (jp & (nside - 1)) - 1);
        return xyf2nest(ix, iy, face);
    }
    // The quarter turn picks the polar face, 0..3 in the north and that plus 8 in the south.
    const std::int32_t ntt = std::min(3, static_cast<std::int32_t>(tt));
    const double tp = tt - static_cast<double>(ntt);
    const double tmp = ((za < 0.99) || !have_sth) ? ns * std::sqrt(3.0 * (1.0 - za))
                                                  : ns * sth / std::sqrt((1.0 + za) / 3.0);
    // Directions on the edge of a face would otherwise land one line beyond it.
    const std::int64_t jp = std::min(static_cast<std::int64_t>(tp * tmp), nside - 1);
    const std::int64_t jm = std::min(static_cast<std::int64_t>((1.0 - tp) * tmp), nside - 1);
    // Northern faces have their corner at the pole, so their coordinates are mirrored from nside -
    // 1; southern faces use jp and jm directly.
    return (z >= 0.0) ? xyf2nest(static_cast<std::int32_t>(nside - jm - 1),
                                 static_cast<std::int32_t>(nside - jp - 1), ntt)
                      : xyf2nest(static_cast<std::int32_t>(jp), static_cast<std::int32_t>(jm), ntt + 8);
}

std::int64_t HealpixBase::xyf2nest(std::int32_t ix, std::int32_t iy, std::int32_t face) const {
    // Face occupies the top bits and x and y are interleaved below; order 1, face 2, ix = iy = 1
    // gives 8 + 1 + 2 = 11.
    return (static_cast<std::int64_t>(face) << (2 * order)) + spread_bits(ix) + (spread_bits(iy) << 1);
}

void HealpixBase::nest2xyf(std::int64_t pix, std::int32_t& ix, std::int32_t& iy, std::int32_t& face) const {
    face = static_cast<std::int32_t>(pix >> (2 * order));
    // npface is a power of four, so this mask keeps the pixel's index within its face.
    pix &= (npface - 1);
    ix = compress_bits(pix);
    iy = compress_bits(pix >> 1);
}

void HealpixBase::ring2xyf(std::int64_t pix, std::int32_t& ix, std::int32_t& iy, std::int32_t& face) const {
    const std::int64_t nl2 = 2 * nside;
    std::int64_t iring, iphi, kshift, nr;

    if (pix < ncap) {  // north polar cap
        // Ring i starts at 2 i (i - 1); with nside 4, pixel 5 gives isqrt(11) = 3, ring 2, iphi 2
        // and face 0.
        iring = (1 + isqrt(1 + 2 * pix)) >> 1;
        iphi = (pix + 1) - 2 * iring * (iring - 1);
        kshift = 0;
        nr = iring;
        face = static_cast<std::int32_t>((iphi - 1) / nr);
    } else if (pix < (npix - ncap)) {  // equatorial belt
        const std::int64_t ip = pix - ncap;
        // tmp is the ring's index within the belt, counted from 0.
        const std::int64_t tmp = (order >= 0) ? ip >> (order + 2) : ip / (4 * nside);
        iring = tmp + nside;
        iphi = ip - tmp * 4 * nside + 1;
        kshift = (iring + nside) & 1;
        nr = nside;
        const std::int64_t ire = tmp + 1;
        const std::int64_t irm = nl2 + 1 - tmp;
        std::int64_t ifm = iphi - (ire >> 1) + nside - 1;
        std::int64_t ifp = iphi - (irm >> 1) + nside - 1;
        if (order >= 0) {
            ifm >>= order;
            ifp >>= order;
        } else {
            ifm /= nside;
            ifp /= nside;
        }
        face = static_cast<std::int32_t>((ifp == ifm) ? (ifp | 4) : ((ifp < ifm) ? ifp : (ifm + 8)));
    } else {  // south polar cap
        const std::int64_t ip = npix - pix;
        iring = (1 + isqrt(2 * ip - 1)) >> 1;
        iphi = 4 * iring + 1 - (ip - 2 * iring * (iring - 1));
        kshift = 0;
        nr = iring;
        // Turns the ring counted from the south pole into one counted from the north pole, 4 nside
        // - nr.
        iring = 2 * nl2 - iring;
        face = static_cast<std::int32_t>((iphi - 1) / nr + 8);
    }

    // Ring position relative to the face's own reference ring, the same jrll[face] nside offset
    // that xyf2ring uses.
    const std::int64_t irt = iring - ((2 + (face >> 2)) * nside) + 1;
    std::int64_t ipt = 2 * iphi - jpll[face] * nr - kshift - 1;
    // ipt is in half-pixel steps; a longitude index that passed the ring's end wraps back by one
    // full lap of 8 nside half-steps.
    if (ipt >= nl2) ipt -= 8 * nside;
    ix = static_cast<std::int32_t>((ipt - irt) >> 1);
    iy = static_cast<std::int32_t>((-ipt - irt) >> 1);
}

std::int64_t HealpixBase::xyf2ring(std::int32_t ix, std::int32_t iy, std::int32_t face) const {
    const std::int64_t nl4 = 4 * nside;
    // Ring number counted from the north pole; x and y both grow toward the north.
    const std::int64_t jr = (jrll[face] * nside) - ix - iy - 1;

    std::int64_t nBefore, nr;
    bool shifted;
    ring_info_small(jr, nBefore, nr, shifted);
    // Pixels per quarter of the ring.
    nr >>= 2;
    const std::int64_t kshift = shifted ? 0 : 1;
    // 1-based position in the ring; kshift adds the half pixel of rings that are not offset.
    std::int64_t jp = (jpll[face] * nr + ix - iy + 1 + kshift) / 2;
    if (jp > 4 * nr)
        PRAVOL_THROW("internal error in the neighbour lookup: position " + std::to_string(jp) + " beyond the " +
                     std::to_string(4 * nr) + " pixels of ring " + std::to_string(jr) + ", NSIDE " +
                     std::to_string(nside));
    // Only in the belt, where a ring holds 4 nside pixels.
    if (jp < 1) jp += nl4;
    return nBefore + jp - 1;
}

void HealpixBase::ring_info_small(std::int64_t ring, std::int64_t& startpix, std::int64_t& ringpix,
                                  bool& shifted) const {
    // With nside 2: ring 1 holds 4 pixels from 0, ring 2 (belt, shifted) holds 8 from 4.
    if (ring < nside) {
        shifted = true;
        ringpix = 4 * ring;
        startpix = 2 * ring * (ring - 1);
    } else if (ring < 3 * nside) {
        shifted = ((ring - nside) & 1) == 0;
        ringpix = 4 * nside;
        startpix = ncap + (ring - nside) * ringpix;
    } else {
        shifted = true;
        const std::int64_t nr = 4 * nside - ring;
        ringpix = 4 * nr;
        // The southern cap mirrors the northern one, counted back from npix.
        startpix = npix - 2 * nr * (nr + 1);
    }
}

// Slots follow nb_xoffset and nb_yoffset; a slot is -1 where the table lists no adjacent face for
// the pixel's corner.
void HealpixBase::neighbors(std::int64_t pix, std::array<std::int64_t, 8>& result) const {
    std::int32_t ix, iy, face;
    if (nested)
        nest2xyf(pix, ix, iy, face);
    else
        ring2xyf(pix, ix, iy, face);

    const std::int64_t nsm1 = nside - 1;
    // A pixel off every face edge has all eight neighbours on its own face, so no table is needed.
    if ((ix > 0) && (ix < nsm1) && (iy > 0) && (iy < nsm1)) {
        if (!nested) {
            for (int m = 0; m < 8; ++m) result[m] = xyf2ring(ix + nb_xoffset[m], iy + nb_yoffset[m], face);
        } else {
            // The nested index is face bits plus the spread coordinates, so neighbours come from
            // adding precomputed spread values for x ± 1 and y ± 1.
            const std::int64_t fpix = static_cast<std::int64_t>(face) << (2 * order);
            const std::int64_t px0 = spread_bits(ix), py0 = spread_bits(iy) << 1;
            const std::int64_t pxp = spread_bits(ix + 1), pyp = spread_bits(iy + 1) << 1;
            const std::int64_t pxm = spread_bits(ix - 1), pym = spread_bits(iy - 1) << 1;
            result[0] = fpix + pxm + py0;
            result[1] = fpix + pxm + pyp;
            result[2] = fpix + px0 + pyp;
            result[3] = fpix + pxp + pyp;
            result[4] = fpix + pxp + py0;
            result[5] = fpix + pxp + pym;
            result[6] = fpix + px0 + pym;
            result[7] = fpix + pxm + pym;
        }
        return;
    }

    const std::int32_t ns = static_cast<std::int32_t>(nside);
    for (int i = 0; i < 8; ++i) {
        std::int32_t x = ix + nb_xoffset[i];
        std::int32_t y = iy + nb_yoffset[i];
        // Starts at 4, the centre row; x and y coordinates that leave the face are wrapped into
        // [0, ns) and move nbnum by 1 and 3, e.g. x < 0 with y >= ns gives row 6.
        std::int32_t nbnum = 4;
        if (x < 0) {
            x += ns;
            nbnum -= 1;
        } else if (x >= ns) {
            x -= ns;
            nbnum += 1;
        }
        if (y < 0) {
            y += ns;
            nbnum -= 3;
        } else if (y >= ns) {
            y -= ns;
            nbnum += 3;
        }
        const std::int32_t f = nb_facearray[nbnum][face];
        if (f < 0) {
            result[i] = -1;
            continue;
        }
        // Orients the wrapped coordinates in the adjacent face's own axes before indexing.
        const std::int32_t bits = nb_swaparray[nbnum][face >> 2];
        if (bits & 1) x = ns - x - 1;
        if (bits & 2) y = ns - y - 1;
        if (bits & 4) std::swap(x, y);
        result[i] = nested ? xyf2nest(x, y, f) : xyf2ring(x, y, f);
    }
}

std::int64_t vec2pix(const HealpixBase& base, const Vec3& v) {
    const double xl = 1.0 / std::sqrt((v.x * v.x + v.y * v.y) + v.z * v.z);
    // On the z axis phi is set to 0 rather than taken from atan2.
    const double phi = (v.x != 0.0 || v.y != 0.0) ? pravol_fdlibm_atan2(v.y, v.x) : 0.0;
    const double nz = v.z * xl;
    // Near a pole the in-plane length, the sine of theta, goes along to keep the precision that z
    // alone lacks.
    if (std::fabs(nz) > 0.99) return base.loc2pix(nz, phi, std::sqrt(v.x * v.x + v.y * v.y) * xl, true);
    return base.loc2pix(nz, phi, 0.0, false);
}

std::int64_t ang2pix(const HealpixBase& base, double theta, double phi) {
    // Near the poles cos(theta) loses the precision that sin(theta) keeps.
    if (theta < 0.01 || theta > 3.13159)
        return base.loc2pix(pravol_fdlibm_cos(theta), phi, pravol_fdlibm_sin(theta), true);
    return base.loc2pix(pravol_fdlibm_cos(theta), phi, 0.0, false);
}

}  // namespace internal
}  // namespace pravol
