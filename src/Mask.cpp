// Sky masks, read from HEALPix FITS files or built from maps in memory, and
// the rejection of displacements whose path crosses unobserved pixels.
#include "pravol/Mask.hpp"

#include "pravol/Fits.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"
#include "Regions.hpp"

#include <fitsio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

namespace pravol {

namespace internal {

void check_nside(std::int64_t nside, bool nested, const std::string& label) {
    if (nside < 1 || nside > 536870912)
        PRAVOL_THROW(label + " has NSIDE = " + std::to_string(nside) +
                     "; NSIDE must lie in [1, 536870912], 2^29 being Healpix's limit");
    if (nested && (nside & (nside - 1)) != 0)
        PRAVOL_THROW(label + " is in NESTED ordering with NSIDE = " + std::to_string(nside) +
                     ", which is not a power of 2; the NESTED scheme needs one");
}

void set_geometry(PixelMask& pixels, std::int64_t nside, bool nested, const std::string& label) {
    check_nside(nside, nested, label);
    pixels.geometry.set(nside, nested);
    pixels.observed.assign(static_cast<std::size_t>(pixels.geometry.npix), 0);
    pixels.nObserved = 0;
}

void mark_observed(PixelMask& pixels, std::int64_t first, const double* values, std::uint64_t count) {
    std::uint8_t* out = pixels.observed.data() + first;
    std::int64_t marked = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t flag = values[i] > 0.0 ? 1 : 0;
        out[i] = flag;
        marked += flag;
    }
    pixels.nObserved += marked;
}

}  // namespace internal

namespace {

// 12 * 2^58 values: a map of NSIDE 2^29.
const std::uint64_t max_map_pixels = 3458764513820540928ULL;
const std::uint64_t chunk_values = 65536;

}  // namespace

Mask::Mask(const std::string& path) {
    const std::string label = "the mask file " + path;
    // The C library would read the name only up to the first NUL.
    const std::size_t nul = path.find('\0');
    if (nul != std::string::npos)
        PRAVOL_THROW("the mask file name holds a NUL character at position " + std::to_string(nul) +
                     "; a file name cannot contain one");

    std::lock_guard<std::mutex> lock(internal::fits_mutex);
    int status = 0;
    // A step reads "<what> in the mask file ..."; the open, which has no file
    // yet to be in, reads "cannot open the mask file ...".
    // The library's text of the status, unless a reason of our own is given.
    auto fits_failure = [&status, &label](const std::string& what, const char* link = " in ",
                                          const char* reason = nullptr) {
        char text[FLEN_STATUS] = {0};
        ffgerr(status, text);
        PRAVOL_THROW(what + link + label + ": " + (reason != nullptr ? reason : text) + " (cfitsio status " +
                     std::to_string(status) + ")");
    };

    // Declared first, so that the file is closed before its bytes are freed.
    internal::FitsBytes bytes;
    fitsfile* file = nullptr;
    internal::FitsCloser closer{file};
    // A plain file name: no extended syntax, so brackets, "-" or a URL-like
    // prefix are part of the name. Compressed files are still recognised.
    const internal::FitsOpen opened = internal::open_fits_input(file, bytes, path, label, status);
    if (opened == internal::FitsOpen::CorruptGzip) fits_failure("cannot open", " ", "its gzip data are corrupt or cut short");
    if (opened != internal::FitsOpen::Opened) fits_failure("cannot open", " ");
    internal::check_fits_headers(file, label, {{"NSIDE", internal::FitsValue::WholeNumber},
                                               {"ORDERING", internal::FitsValue::String}});
    auto impl_ = std::make_shared<Impl>();

    auto move_to = [&](int hdu) {
        if (ffmahd(file, hdu, nullptr, &status) != 0)
            fits_failure("cannot move to HDU " + std::to_string(hdu));
    };
    // false when the keyword is missing.
    auto read_nside = [&](int hdu, LONGLONG& value) {
        if (ffgky(file, TLONGLONG, "NSIDE", &value, nullptr, &status) == 0) return true;
        if (status != KEY_NO_EXIST) fits_failure("cannot read NSIDE from HDU " + std::to_string(hdu));
        status = 0;
        return false;
    };
    auto read_ordering = [&](char* value) {
        if (ffgky(file, TSTRING, "ORDERING", value, nullptr, &status) == 0) return true;
        if (status != KEY_NO_EXIST) fits_failure("cannot read ORDERING");
        status = 0;
        return false;
    };

    // Whether the table lists its pixels by number (a partial-sky map),
    // from the raw card, which no value makes the library misread.
    auto explicit_index = [&]() {
        char card[FLEN_CARD] = {0};
        if (ffgcrd(file, "INDXSCHM", card, &status) != 0) {
            if (status != KEY_NO_EXIST) fits_failure("cannot read INDXSCHM");
            status = 0;
            return false;
        }
        const char* const equals = std::strchr(card, '=');
        std::string value;
        const char* at = equals == nullptr ? card + std::strlen(card) : equals + 1;
        for (; *at != '\0' && *at != '/'; ++at)
            if (*at != ' ' && *at != '\'') value += static_cast<char>(std::toupper(static_cast<unsigned char>(*at)));
        return value == "EXPLICIT";
    };

    // A table that gives its NSIDE describes the map by its own header alone,
    // as HEALPix readers take it: without ORDERING there it is RING, whatever
    // the primary HDU says. A table without NSIDE leaves the primary HDU to
    // give what the table does not: NSIDE, and ORDERING when the table has none.
    move_to(2);
    LONGLONG nside = 0;
    char ordering[FLEN_VALUE] = "RING";
    const bool nsideInTable = read_nside(2, nside);
    // A lookup that fails leaves the buffer cleared.
    const bool orderingInTable = read_ordering(ordering);
    if (!orderingInTable) std::strcpy(ordering, "RING");
    if (!nsideInTable) {
        move_to(1);
        if (!read_nside(1, nside)) nside = 0;
        if (!orderingInTable && !read_ordering(ordering)) std::strcpy(ordering, "RING");
        move_to(2);
    }
    // Compared as healpy reads it, without the blanks around it; in any
    // letter case, as writers differ in it; and whole, as a value that only
    // begins with a scheme's name (NESTEDX, RINGS) names neither. NEST, the
    // scheme's short name, which mask files have used, means NESTED.
    std::string scheme = ordering;
    scheme.erase(0, std::min(scheme.find_first_not_of(' '), scheme.size()));
    scheme.erase(scheme.find_last_not_of(' ') + 1);
    for (char& c : scheme) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool nested = scheme == "NESTED" || scheme == "NEST";
    if (!nested && scheme != "RING")
        PRAVOL_THROW(label + " has ORDERING = '" + ordering + "', which names neither the RING nor the NESTED scheme");
    if (explicit_index())
        PRAVOL_THROW(label + " is a partial-sky map (INDXSCHM = 'EXPLICIT', its pixels listed by number), which is "
                     "not read; expand it to a full-sky array of 12 * NSIDE^2 values and give that to Mask.from_array");

    LONGLONG nrows = 0;
    if (ffgnrwll(file, &nrows, &status) != 0) fits_failure("cannot read the number of rows");
    int typecode = 0;
    LONGLONG repeat = 0;
    LONGLONG width = 0;
    if (ffgtclll(file, 1, &typecode, &repeat, &width, &status) != 0)
        fits_failure("cannot read the type of the pixel column");

    // The pixels per row are the column's repeat count: 1024 in the common
    // layout, but small maps are often written with one pixel per row.
    if (typecode < 0)
        PRAVOL_THROW(label + " holds its pixels in a variable-length column; it is not a Healpix map in the expected layout");
    if (typecode == TSTRING)
        PRAVOL_THROW(label + " holds text in its first column; it is not a Healpix map in the expected layout");
    if (const char* type = internal::unconvertible_type(typecode))
        PRAVOL_THROW(label + " holds values of type " + type +
                     " in its first column, which do not convert to one number per pixel; it is not a Healpix map "
                     "in the expected layout");
    if (repeat < 1)
        PRAVOL_THROW(label + " holds no value per row in its first column; it is not a Healpix map in the expected layout");
    const std::uint64_t perRow = static_cast<std::uint64_t>(repeat);
    const std::uint64_t rows = static_cast<std::uint64_t>(nrows);
    if (rows > max_map_pixels / perRow)
        PRAVOL_THROW(label + " holds " + std::to_string(rows) + " rows of " + std::to_string(perRow) +
                     " pixels, more than a map of NSIDE 2^29 fills; it is not a Healpix map in the expected layout");
    const std::uint64_t total = rows * perRow;
    if (nside == 0) nside = std::llround(std::sqrt(static_cast<double>(total) / 12.0));
    if (nside >= 1 && nside <= 536870912 && static_cast<std::uint64_t>(12 * nside * nside) != total)
        PRAVOL_THROW(label + " holds " + std::to_string(total) + " pixels over " + std::to_string(rows) +
                     " rows of " + std::to_string(perRow) + ", which is not 12 * NSIDE^2 for NSIDE = " +
                     std::to_string(nside) + "; it is not a Healpix map in the expected layout");

    // The header alone must not decide how much memory is taken: the data it
    // declares must be in the file.
    internal::FitsDataSize size;
    if (!internal::fits_data_size(file, bytes, size)) fits_failure("cannot locate the pixel data");
    if (!size.present())
        PRAVOL_THROW(label + " declares " + std::to_string(rows) + " rows of " + std::to_string(size.rowBytes) +
                     " bytes, but the file ends after " + std::to_string(size.fileBytes) +
                     " bytes; it is truncated or not a Healpix map");

    internal::PixelMask& pixels = impl_->pixels;
    internal::set_geometry(pixels, nside, nested, label);

    // Integer columns mark their null elements with TNULL: read those as NaN,
    // hence unobserved. Float columns hold NaN themselves.
    const bool floating = typecode == TFLOAT || typecode == TDOUBLE;
    double nullValue = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> buffer(static_cast<std::size_t>(std::min(chunk_values, total)));
    for (std::uint64_t first = 0; first < total; first += chunk_values) {
        const std::uint64_t n = std::min(chunk_values, total - first);
        const LONGLONG row = static_cast<LONGLONG>(first / perRow) + 1;
        const LONGLONG element = static_cast<LONGLONG>(first % perRow) + 1;
        int anyNull = 0;
        if (ffgcv(file, TDOUBLE, 1, row, element, static_cast<LONGLONG>(n), floating ? nullptr : &nullValue,
                  buffer.data(), &anyNull, &status) != 0)
            fits_failure("cannot read pixel rows from " + std::to_string(row));
        internal::mark_observed(pixels, static_cast<std::int64_t>(first), buffer.data(), n);
    }

    fitsfile* open = file;
    file = nullptr;
    if (ffclos(open, &status) != 0) fits_failure("cannot close");
    impl = std::move(impl_);
}

Mask::Mask(const double* values, std::uint64_t count, PixelOrdering ordering) {
    if (ordering != PixelOrdering::Ring && ordering != PixelOrdering::Nested)
        PRAVOL_THROW("the pixel ordering is neither PixelOrdering::Ring nor PixelOrdering::Nested");
    const std::string label = "the map of " + std::to_string(count) + " values";
    if (count == 0) PRAVOL_THROW("the map is empty; a full-sky Healpix map holds 12 * NSIDE^2 values");
    if (values == nullptr) PRAVOL_THROW(label + " is given as a null pointer");
    const std::uint64_t q = count / 12;
    std::int64_t s = std::llround(std::sqrt(static_cast<double>(q)));
    const auto sq = [](std::int64_t v) { return static_cast<std::uint64_t>(v) * static_cast<std::uint64_t>(v); };
    while (s > 0 && sq(s) > q) --s;
    while (sq(s + 1) <= q) ++s;
    if (count % 12 != 0 || sq(s) != q)
        PRAVOL_THROW(label + " is not 12 * NSIDE^2 for any integer NSIDE: it implies NSIDE = " +
                     internal::format_fixed(std::sqrt(static_cast<double>(count) / 12.0)) +
                     "; a full-sky Healpix map holds 12 * NSIDE^2 values");
    auto impl_ = std::make_shared<Impl>();
    internal::set_geometry(impl_->pixels, s, ordering == PixelOrdering::Nested, label);
    internal::mark_observed(impl_->pixels, 0, values, count);
    impl = std::move(impl_);
}

Mask::Mask(const std::vector<double>& values, PixelOrdering ordering)
    : Mask(values.data(), values.size(), ordering) {}

bool Mask::allows(double ra, double dec) const {
    const double halfPi = 1.5707963267948966;
    if (!std::isfinite(ra))
        PRAVOL_THROW("the right ascension is " + internal::format_fixed(ra) + "; it must be finite");
    if (!(std::fabs(dec) <= halfPi))
        PRAVOL_THROW("the declination is " + internal::format_fixed(dec) +
                     " radians; it must lie in [-pi/2, pi/2]");
    const internal::PixelMask& pixels = impl->pixels;
    const std::int64_t pixel = internal::ang2pix(pixels.geometry, halfPi - dec, internal::normalize_ra(ra));
    return pixels.observed[static_cast<std::size_t>(pixel)] != 0;
}

double Mask::skyAreaDeg2() const {
    const internal::PixelMask& pixels = impl->pixels;
    // 129600 / pi: the square degrees of the whole sphere.
    return (static_cast<double>(pixels.nObserved) * 41252.96124941927) / static_cast<double>(pixels.geometry.npix);
}

std::uint32_t Mask::nside() const { return static_cast<std::uint32_t>(impl->pixels.geometry.nside); }

// ---------------------------------------------------------------------------
// Mask-crossing rejection

namespace {

// The bisection of one arc. The end pixels a and b are never counted.
struct ArcWalk {
    const internal::PixelMask& pixels;
    std::int64_t a;
    std::int64_t b;
    double minChord2;
    double neighbourChord2;
    std::uint32_t max;
    std::vector<std::int64_t>& collected;

    bool unobserved(std::int64_t pixel) const { return pixels.observed[static_cast<std::size_t>(pixel)] == 0; }

    // true once more than max pixels are found: the whole walk stops.
    bool walk_arc(const internal::Vec3& p, std::int64_t P, const internal::Vec3& q, std::int64_t Q) {
        if (P == Q) return false;
        const double dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
        const double d2 = (dx * dx + dy * dy) + dz * dz;
        if (d2 < minChord2) return false;
        if (d2 < neighbourChord2) {
            std::array<std::int64_t, 8> nbP;
            pixels.geometry.neighbors(P, nbP);
            // SW, NW, NE, SE share an edge with P.
            if (nbP[0] == Q || nbP[2] == Q || nbP[4] == Q || nbP[6] == Q) {
                // Stepping straight from P into Q crosses nothing; only an
                // unobserved pixel touching both could be cut at the corner.
                std::array<std::int64_t, 8> nbQ;
                pixels.geometry.neighbors(Q, nbQ);
                bool corner = false;
                for (const std::int64_t c : nbP) {
                    if (c < 0 || c == Q || c == a || c == b || !unobserved(c)) continue;
                    if (std::find(nbQ.begin(), nbQ.end(), c) != nbQ.end()) {
                        corner = true;
                        break;
                    }
                }
                if (!corner) return false;
            }
        }
        internal::Vec3 w{p.x + q.x, p.y + q.y, p.z + q.z};
        const double r = 1.0 / std::sqrt((w.x * w.x + w.y * w.y) + w.z * w.z);
        w.x *= r;
        w.y *= r;
        w.z *= r;
        const std::int64_t W = internal::vec2pix(pixels.geometry, w);
        if (W != a && W != b && unobserved(W) && std::find(collected.begin(), collected.end(), W) == collected.end()) {
            collected.push_back(W);
            if (collected.size() > max) return true;
        }
        if (walk_arc(p, P, w, W)) return true;
        return walk_arc(w, W, q, Q);
    }
};

}  // namespace

namespace internal {

std::uint64_t arc_unobserved_pixels(const PixelMask& pixels, const Vec3& u, const Vec3& v, std::uint32_t max,
                                    std::vector<std::int64_t>& collected) {
    collected.clear();
    const std::int64_t a = vec2pix(pixels.geometry, u);
    const std::int64_t b = vec2pix(pixels.geometry, v);
    // The square root of the pixel area, in radians.
    const double side = std::sqrt(12.566370614359172 / static_cast<double>(pixels.geometry.npix));
    const double minChord = 1e-6 * side;
    ArcWalk walk{pixels, a, b, minChord * minChord, side * side, max, collected};
    walk.walk_arc(u, a, v, b);
    return collected.size();
}

}  // namespace internal

void rejectMaskCrossings(Result& result, const Mask& mask, std::uint32_t maxUnobservedPixelsCrossed) {
    const std::uint64_t N = result.nObjects;
    const std::uint64_t R = result.nRealizations;
    if (N == 0 || R == 0) PRAVOL_THROW("the result is empty");
    const std::uint64_t RN = R * N;
    if (result.displacement.size() != 3 * RN || result.matchedRandom.size() != 3 * RN)
        PRAVOL_THROW("the result is malformed: displacement and matchedRandom should each hold " +
                     std::to_string(3 * RN) + " entries, but hold " + std::to_string(result.displacement.size()) +
                     " and " + std::to_string(result.matchedRandom.size()));
    if (result.valid.size() != RN)
        PRAVOL_THROW("the result is malformed: valid holds " + std::to_string(result.valid.size()) +
                     " entries against " + std::to_string(RN) + " displacements");
    for (std::uint64_t k = 0; k < RN; ++k) {
        if (result.valid[k] > 1)
            PRAVOL_THROW("the result is malformed: valid holds " + std::to_string(result.valid[k]) + " at entry " +
                         std::to_string(k) + "; every entry must be 0 or 1");
    }
    internal::check_flags(result);
    const double* d = result.displacement.data();
    const double* m = result.matchedRandom.data();
    for (std::uint64_t k = 0; k < RN; ++k) {
        const std::uint64_t i = k % N;
        const bool leftOut = (!result.outsideRedshiftCut.empty() && result.outsideRedshiftCut[i] != 0) ||
                             (!result.outsideMask.empty() && result.outsideMask[i] != 0);
        if (leftOut) {
            if (result.valid[k] != 0)
                PRAVOL_THROW("the result is malformed: object " + std::to_string(i) +
                             " took no part in the reconstruction (outside the redshift cut or the mask) but has a "
                             "valid displacement at entry " + std::to_string(k));
            continue;
        }
        for (std::uint64_t c = 0; c < 3; ++c) {
            const std::uint64_t e = 3 * k + c;
            if (!std::isfinite(d[e]) || !std::isfinite(m[e]))
                PRAVOL_THROW("the result is malformed: a non-finite coordinate at entry " + std::to_string(e));
        }
        if (result.valid[k] == 0) continue;
        // Finite coordinates can still overflow in the tracer position or in a
        // length, and the direction would then be meaningless.
        const double tx = m[3 * k] - d[3 * k], ty = m[3 * k + 1] - d[3 * k + 1], tz = m[3 * k + 2] - d[3 * k + 2];
        const double t2 = (tx * tx + ty * ty) + tz * tz;
        const double m2 = (m[3 * k] * m[3 * k] + m[3 * k + 1] * m[3 * k + 1]) + m[3 * k + 2] * m[3 * k + 2];
        if (!std::isfinite(t2) || !std::isfinite(m2))
            PRAVOL_THROW("the result is malformed: the tracer or the random of entry " + std::to_string(k) +
                         " lies at a distance from the observer that is not finite");
    }
    if (result.filteredNside != 0 && static_cast<std::uint32_t>(result.filteredNside) != mask.nside())
        PRAVOL_THROW("this result was already filtered against a mask of NSIDE " +
                     std::to_string(result.filteredNside) + ", and this mask has NSIDE " +
                     std::to_string(mask.nside()) +
                     "; a pixel count is not comparable between the two, so filter an unfiltered result instead");

    // The flags are filtered in a copy, so that a failure part-way changes nothing.
    std::vector<std::uint8_t> flags = result.valid;
    const std::uint64_t before = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), 1));
    const internal::PixelMask& pixels = mask.impl->pixels;
    // In blocks of 64 objects, each with its own scratch list of pixels.
    internal::parallel_blocks(N, 64, [&](std::size_t begin, std::size_t end) {
        std::vector<std::int64_t> collected;
        for (std::uint64_t i = begin; i < end; ++i) {
            for (std::uint64_t r = 0; r < R; ++r) {
                const std::uint64_t k = r * N + i;
                if (flags[k] == 0) continue;
                const internal::Vec3 mv{m[3 * k], m[3 * k + 1], m[3 * k + 2]};
                const internal::Vec3 tv{mv.x - d[3 * k], mv.y - d[3 * k + 1], mv.z - d[3 * k + 2]};
                const double mLen = std::sqrt((mv.x * mv.x + mv.y * mv.y) + mv.z * mv.z);
                const double tLen = std::sqrt((tv.x * tv.x + tv.y * tv.y) + tv.z * tv.z);
                // A position at the observer has no direction.
                if (tLen == 0.0 || mLen == 0.0) continue;
                const internal::Vec3 mh{mv.x / mLen, mv.y / mLen, mv.z / mLen};
                const internal::Vec3 th{tv.x / tLen, tv.y / tLen, tv.z / tLen};
                const double sx = th.x + mh.x, sy = th.y + mh.y, sz = th.z + mh.z;
                // Antipodal directions define no great circle.
                if ((sx * sx + sy * sy) + sz * sz == 0.0) {
                    flags[k] = 0;
                    continue;
                }
                if (internal::arc_unobserved_pixels(pixels, th, mh, maxUnobservedPixelsCrossed, collected) >
                    maxUnobservedPixelsCrossed)
                    flags[k] = 0;
            }
        }
    });

    const std::uint64_t after = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), 1));
    // The summaries are the one step left that could fail (by allocation):
    // keep copies of what they replace until they have succeeded. The arrays
    // are rewritten in place, never given new storage, so that views of them
    // held by callers stay valid and show the new values.
    const std::vector<std::uint8_t> validBefore = result.valid;
    const std::vector<double> meanDisplacement = result.meanDisplacement;
    const std::vector<std::uint32_t> validRealizations = result.validRealizations;
    const std::vector<double> lagrangian = result.lagrangian;
    const std::vector<double> lagrangianSky = result.lagrangianSky;
    std::copy(flags.begin(), flags.end(), result.valid.begin());
    try {
        internal::summarize(result);
    } catch (...) {
        std::copy(validBefore.begin(), validBefore.end(), result.valid.begin());
        result.meanDisplacement = meanDisplacement;
        result.validRealizations = validRealizations;
        result.lagrangian = lagrangian;
        result.lagrangianSky = lagrangianSky;
        throw;
    }
    if (!result.selection.maxUnobservedPixelsCrossed) result.selection.displacements = before;
    result.selection.displacementsCrossingMask += before - after;
    result.selection.maxUnobservedPixelsCrossed = maxUnobservedPixelsCrossed;
    result.filteredNside = static_cast<std::int32_t>(mask.nside());
}

}  // namespace pravol
