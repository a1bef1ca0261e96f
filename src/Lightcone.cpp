#include "pravol/Lightcone.hpp"

#include "pravol/Support.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace pravol {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

std::vector<double> toCartesian(const std::vector<double>& sky, const DistanceTable& table) {
    const std::size_t n = internal::check_sky(sky, "the sky array", true);
    std::vector<double> cartesian(sky.size());
    for (std::size_t i = 0; i < n; ++i) {
        double r;
        try {
            r = table.distanceAt(sky[3 * i + 2]);
        } catch (const Error& e) {
            PRAVOL_THROW("object " + std::to_string(i) + " of the sky array: " + e.what());
        }
        internal::to_cartesian(sky[3 * i], sky[3 * i + 1], r, cartesian[3 * i], cartesian[3 * i + 1],
                               cartesian[3 * i + 2]);
    }
    return cartesian;
}

std::vector<double> toSky(const std::vector<double>& cartesian, const DistanceTable& table) {
    if (cartesian.size() % 3 != 0)
        PRAVOL_THROW("the Cartesian array holds " + std::to_string(cartesian.size()) +
                     " entries, which is not a multiple of three");
    std::vector<double> sky(cartesian.size(), kNaN);
    const std::size_t n = cartesian.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double* p = &cartesian[3 * i];
        bool hasNaN = false;
        for (int c = 0; c < 3; ++c) {
            if (std::isinf(p[c]))
                PRAVOL_THROW("object " + std::to_string(i) + " of the Cartesian array: component " +
                             std::to_string(c) + " is infinite");
            if (std::isnan(p[c])) hasNaN = true;
        }
        if (hasNaN) continue;
        double ra, dec, r;
        internal::to_sky(p[0], p[1], p[2], ra, dec, r);
        double z;
        try {
            z = table.redshiftAt(r);
        } catch (const Error& e) {
            PRAVOL_THROW("object " + std::to_string(i) + " of the Cartesian array: " + e.what() +
                         "; use a distance table covering a wider redshift range than [" +
                         internal::format_fixed(table.minRedshift()) + ", " +
                         internal::format_fixed(table.maxRedshift()) + "]");
        }
        sky[3 * i] = internal::fold_ra(ra);
        sky[3 * i + 1] = dec;
        sky[3 * i + 2] = z;
    }
    return sky;
}

std::vector<double> skyToDegrees(std::vector<double> sky) {
    if (sky.size() % 3 != 0)
        PRAVOL_THROW("the sky array holds " + std::to_string(sky.size()) + " entries, which is not a multiple of three");
    const double degreesPerRadian = 57.29577951308232;
    for (std::size_t k = 0; k < sky.size(); k += 3) {
        sky[k] = sky[k] * degreesPerRadian;
        sky[k + 1] = sky[k + 1] * degreesPerRadian;
        // An ra just below 2pi can round up to a full turn.
        if (sky[k] >= 360.0) sky[k] = 0.0;
    }
    return sky;
}

std::vector<double> skyToRadians(std::vector<double> sky) {
    if (sky.size() % 3 != 0)
        PRAVOL_THROW("the sky array holds " + std::to_string(sky.size()) + " entries, which is not a multiple of three");
    // Validate everything before converting anything, so that a refused
    // array is handed back unchanged.
    const std::size_t n = sky.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const double dec = sky[3 * i + 1];
        if (std::isfinite(dec) && std::fabs(dec) > 90.0)
            PRAVOL_THROW("the sky array holds a declination of " + internal::format_fixed(dec) +
                         " degrees at object " + std::to_string(i) + ", outside [-90, 90]");
    }
    const double radiansPerDegree = 0.017453292519943295;
    for (std::size_t k = 0; k < sky.size(); k += 3) {
        sky[k] = sky[k] * radiansPerDegree;
        sky[k + 1] = sky[k + 1] * radiansPerDegree;
    }
    return sky;
}

namespace internal {

void sky_of_positions(const std::vector<double>& positions, const DistanceTable& table, std::vector<double>& out) {
    out.assign(positions.size(), kNaN);
    for (std::size_t k = 0; k + 2 < positions.size(); k += 3) {
        const double x = positions[k], y = positions[k + 1], z = positions[k + 2];
        if (std::isnan(x) || std::isnan(y) || std::isnan(z)) continue;
        double ra, dec, r;
        to_sky(x, y, z, ra, dec, r);
        out[k] = fold_ra(ra);
        out[k + 1] = dec;
        try {
            out[k + 2] = table.redshiftAt(r);
        } catch (const Error&) {
            // A distance beyond the table (or an infinite one) leaves the
            // redshift unknown; the angles are still meaningful.
        }
    }
}

}  // namespace internal
}  // namespace pravol
