// The distance table: interpolation between redshift, comoving distance and
// growth rate, and their tabulation for a flat w0-wa cosmology.
#include "pravol/DistanceTable.hpp"

#include "pravol/Support.hpp"
#include "pravol/fdlibm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace pravol {

namespace {

// The speed of light in units of 100 km/s, so that distances come out in Mpc/h.
const double kSpeedOfLight = 2997.92458;

// 1/E(z) for a flat cosmology with w(a) = w0 + wa (1 - a).
double one_over_E(double z, double OmegaM, double w0, double wa) {
    // g is the log of the dark-energy density over its value today, 3(1 + w0 + wa) ln(1 + z) - 3
    // wa z/(1 + z); with w0 = -1 and wa = 0 it is 0 for every z.
    const double g = pravol_fdlibm_log1p(z) * (((w0 + 1.0) + wa) * 3.0) - ((wa * 3.0) * z) / (1.0 + z);
    if (!std::isfinite(g))
        PRAVOL_THROW("the dark-energy density exponent is not finite at z = " + internal::format_fixed(z));
    // E^2 is the flat sum of dark energy, (1 - OmegaM) exp(g), and matter, OmegaM (1 + z)^3, with
    // no radiation term; at z = 0 it is 1 for any OmegaM.
    const double E2 = pravol_fdlibm_exp(g) * (1.0 - OmegaM) + (((1.0 + z) * OmegaM) * (1.0 + z)) * (1.0 + z);
    if (!std::isfinite(E2) || !(E2 > 0.0))
        PRAVOL_THROW("the given parameters make E^2(z) non-positive or non-finite at z = " +
                     internal::format_fixed(z));
    return 1.0 / std::sqrt(E2);
}

// The linear growth equation in the scale factor a, as a first-order system
// in D and V = dD/da.
void growth_derivatives(double a, double D, double V, double OmegaM, double w0, double wa, double& dD, double& dV) {
    // The dark-energy density in a is a^p exp(q), the same law as in one_over_E written in the
    // scale factor.
    const double p = ((1.0 + w0) + wa) * (-3.0);
    const double q = (1.0 - a) * (wa * (-3.0));
    const double a3 = (a * a) * a;
    const double P = pravol_fdlibm_pow(a, p);
    const double X = pravol_fdlibm_exp(q);
    const double E2 = (P * X) * (1.0 - OmegaM) + OmegaM / a3;
    if (!std::isfinite(E2) || !(E2 > 0.0))
        PRAVOL_THROW("the given parameters make E^2 non-positive or non-finite at a = " + internal::format_fixed(a));
    // The derivative of E^2 in a: the dark-energy term gives (p/a + 3 wa) a^p exp(q), the matter
    // term -3 OmegaM/a^4.
    const double dE2 = ((p / a - (wa * (-3.0))) * (P * X)) * (1.0 - OmegaM) + (-3.0 * OmegaM) / (a3 * a);
    // d ln E/da = (dE^2/da)/(2 E^2).
    const double dlnE = dE2 / (E2 + E2);
    const double a5 = a * (a3 * a);
    dD = V;
    // D'' = 1.5 OmegaM D/(a^5 E^2) - (d ln E/da + 3/a) D', split into dD = V and dV.
    dV = ((OmegaM * 1.5) / (a5 * E2)) * D - (dlnE + 3.0 / a) * V;
}

// One classical Runge-Kutta step of size h; a advances by h.
void runge_kutta_step(double& a, double& D, double& V, double h, double OmegaM, double w0, double wa) {
    const double half = 0.5 * h;
    double k1D, k1V, k2D, k2V, k3D, k3V, k4D, k4V;
    growth_derivatives(a, D, V, OmegaM, w0, wa, k1D, k1V);
    growth_derivatives(a + half, D + half * k1D, V + half * k1V, OmegaM, w0, wa, k2D, k2V);
    growth_derivatives(a + half, D + half * k2D, V + half * k2V, OmegaM, w0, wa, k3D, k3V);
    // The fourth stage is evaluated at the end of the step, so a advances before it.
    a = a + h;
    growth_derivatives(a, D + h * k3D, V + h * k3V, OmegaM, w0, wa, k4D, k4V);
    D = D + (((k1D + (k2D + k2D)) + (k3D + k3D)) + k4D) * (h / 6.0);
    V = V + (((k1V + (k2V + k2V)) + (k3V + k3V)) + k4V) * (h / 6.0);
}

// Linear interpolation of y over x at q. Returns false when q lies outside
// [x_first, x_last] by more than 2^-49 of the larger end magnitude; within
// that margin q is taken as the end, so that a value that came out of the
// other direction is not refused for its last bits.
bool interpolate(const std::vector<double>& x, const std::vector<double>& y, double q, double& result) {
    const std::size_t n = x.size();
    const double first = x.front(), last = x.back();
    // E.g. ends 0 and 3 give a tolerance of 3 * 2^-49, about 5.3e-15.
    const double tolerance = 0x1p-49 * std::max(std::fabs(last), std::fabs(first));
    if (q < first) {
        if (first - q > tolerance) return false;
        result = y.front();
        return true;
    }
    if (q > last) {
        if (q - last > tolerance) return false;
        result = y.back();
        return true;
    }
    // With the ends handled here, q lies strictly inside, so lower_bound finds k from 1 to n - 1
    // and x[k - 1] exists.
    if (q == first) {
        result = y.front();
        return true;
    }
    if (q == last) {
        result = y[n - 1];
        return true;
    }
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), q) - x.begin());
    // E.g. x = {0, 1, 2}, y = {0, 10, 30}, q = 1.5: k = 2, result = 0.5 * 20 + 10 = 25.
    result = ((q - x[k - 1]) / (x[k] - x[k - 1])) * (y[k] - y[k - 1]) + y[k - 1];
    return true;
}

std::string range_message(const char* what, double q, const std::vector<double>& x) {
    return std::string("the ") + what + " " + internal::format_fixed(q) + " is outside the tabulated range [" +
           internal::format_fixed(x.front()) + ", " + internal::format_fixed(x.back()) + "]";
}

}  // namespace

namespace internal {

// Four intervals per sample keep the Simpson count even; in 64 bits even 4 * (2^32 - 1) cannot
// overflow.
std::uint64_t simpson_intervals(std::uint32_t nSamples) {
    return 4 * static_cast<std::uint64_t>(nSamples);
}

}  // namespace internal

DistanceTable::DistanceTable(std::vector<double> redshift, std::vector<double> distance,
                             std::vector<double> growthRate)
    : redshift_(std::move(redshift)), distance_(std::move(distance)), growthRate_(std::move(growthRate)) {
    const std::size_t n = redshift_.size();
    if (distance_.size() != n)
        PRAVOL_THROW("the redshift and distance arrays differ in length: " + std::to_string(n) + " against " +
                     std::to_string(distance_.size()));
    // At least two points, so that front(), back() and interpolate's k - 1 always exist.
    if (n < 2) PRAVOL_THROW("the table holds " + std::to_string(n) + " points; at least two are required");
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(redshift_[i]) || !std::isfinite(distance_[i]))
            PRAVOL_THROW("the table holds a non-finite value at entry " + std::to_string(i));
        if (i == 0) continue;
        if (redshift_[i] <= redshift_[i - 1])
            PRAVOL_THROW("the redshift array is not strictly increasing at entry " + std::to_string(i));
        if (distance_[i] <= distance_[i - 1])
            PRAVOL_THROW("the distance array is not strictly increasing at entry " + std::to_string(i));
    }
    // An empty growth-rate array is allowed; growthRateAt then throws and hasGrowthRate is false.
    if (growthRate_.empty()) return;
    if (growthRate_.size() != n)
        PRAVOL_THROW("the growth-rate array holds " + std::to_string(growthRate_.size()) + " entries against " +
                     std::to_string(n) + " redshifts; it must either match or be empty");
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(growthRate_[i]) || !(growthRate_[i] > 0.0))
            PRAVOL_THROW("the growth-rate array holds a non-positive or non-finite value at entry " +
                         std::to_string(i));
    }
}

DistanceTable::DistanceTable(double OmegaM, double h, double w0, double wa, double zMin, double zMax,
                             std::uint32_t nSamples) {
    using internal::format_fixed;
    if (!std::isfinite(OmegaM) || !(OmegaM > 0.0) || OmegaM > 1.0)
        PRAVOL_THROW("OmegaM is " + format_fixed(OmegaM) + "; it must lie in (0, 1]");
    if (!std::isfinite(h) || !(h > 0.0)) PRAVOL_THROW("h is " + format_fixed(h) + "; it must be positive");
    if (!std::isfinite(w0) || !std::isfinite(wa)) PRAVOL_THROW("w0 and wa must both be finite");
    if (!std::isfinite(zMin) || zMin < 0.0)
        PRAVOL_THROW("zMin is " + format_fixed(zMin) + "; it must be finite and non-negative");
    if (!std::isfinite(zMax) || !(zMax > zMin))
        PRAVOL_THROW("zMax is " + format_fixed(zMax) + "; it must be finite and exceed zMin " + format_fixed(zMin));
    if (nSamples < 2) PRAVOL_THROW("nSamples is " + std::to_string(nSamples) + "; at least two are required");

    const std::size_t n = nSamples;
    redshift_.resize(n);
    distance_.resize(n);
    growthRate_.resize(n);

    // The grid is uniform in redshift; both ends are then set exactly, since the formula's
    // rounding may miss zMax.
    for (std::size_t i = 0; i < n; ++i)
        redshift_[i] = (static_cast<double>(i) * (zMax - zMin)) / static_cast<double>(n - 1) + zMin;
    redshift_[0] = zMin;
    redshift_[n - 1] = zMax;

    auto f = [OmegaM, w0, wa](double z) { return one_over_E(z, OmegaM, w0, wa); };

    double chi = 0.0;
    if (zMin > 0.0) {
        // Distance to zMin by composite Simpson from 0 over m = 4 nSamples intervals: weights
        // alternate 4, 2 and end on 4 at j = m - 1; e.g. nSamples 2 gives m = 8 and s = zMin/8.
        const std::uint64_t m = internal::simpson_intervals(nSamples);
        const double s = zMin / static_cast<double>(m);
        double sum = f(0.0) + f(zMin);
        for (std::uint64_t j = 1; j < m; ++j) {
            const double w = (j % 2 == 1) ? 4.0 : 2.0;
            sum = sum + w * f(static_cast<double>(j) * s);
        }
        chi = (sum * s) / 3.0;
    }
    // The speed of light in 100 km/s makes c times the integral a distance in Mpc/h.
    distance_[0] = kSpeedOfLight * chi;
    // Each grid step is one Simpson rule of four intervals, accumulated in
    // order rather than integrated again from 0.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        // Each grid interval is split into four of width s, with Simpson weights 1, 4, 2, 4, 1
        // over 3.
        const double s = (redshift_[i + 1] - redshift_[i]) * 0.25;
        double sum = f(redshift_[i]) + f(redshift_[i + 1]);
        sum = sum + 4.0 * f(1.0 * s + redshift_[i]);
        sum = sum + 2.0 * f(2.0 * s + redshift_[i]);
        sum = sum + 4.0 * f(3.0 * s + redshift_[i]);
        chi = (s * sum) / 3.0 + chi;
        distance_[i + 1] = chi * kSpeedOfLight;
    }
    // Adjacent distances can round equal where the grid is very fine; the table built from arrays
    // demands strict increase, so this one is refused too.
    for (std::size_t k = 1; k < n; ++k) {
        if (distance_[k] <= distance_[k - 1])
            PRAVOL_THROW("the sampled comoving distance is not strictly increasing at z = " +
                         format_fixed(redshift_[k]) + "; the sampling is too fine for double precision");
    }

    // Growing mode of matter domination, started at redshift 1000 or earlier.
    const double aEnd = 1.0 / (1.0 + redshift_[n - 1]);
    // D = a with V = 1 is matter domination's growing mode; e.g. zMax = 1 gives aEnd = 0.5 and a0
    // = min(0.005, 1/1001) = 1/1001.
    const double a0 = std::min(aEnd / 100.0, 1.0 / 1001.0);
    double a = a0, D = a0, V = 1.0;
    const double hUp = (aEnd - a0) / 4000.0;
    // 4000 steps carry D and V from a0 up to the highest tabulated redshift; the growth rate d ln
    // D/d ln a is then a V/D.
    for (int step = 0; step < 4000; ++step) runge_kutta_step(a, D, V, hUp, OmegaM, w0, wa);
    growthRate_[n - 1] = (aEnd * V) / D;
    // From the top redshift down, each interval continues D and V from where the last ended, so
    // the order matters; a restarts at aStart exactly so that rounding over steps does not drift.
    for (std::size_t i = n - 1; i-- > 0;) {
        const double aStart = 1.0 / (1.0 + redshift_[i + 1]);
        const double aTarget = 1.0 / (1.0 + redshift_[i]);
        // Lower redshift means larger a, so each step is positive.
        const double hStep = (aTarget - aStart) * 0.125;
        a = aStart;
        for (int step = 0; step < 8; ++step) runge_kutta_step(a, D, V, hStep, OmegaM, w0, wa);
        growthRate_[i] = (aTarget * V) / D;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(growthRate_[i]) || !(growthRate_[i] > 0.0))
            PRAVOL_THROW("the growth rate came out non-positive or non-finite at z = " + format_fixed(redshift_[i]));
    }
}

double DistanceTable::distanceAt(double z) const {
    if (!std::isfinite(z)) PRAVOL_THROW("the requested redshift is not finite");
    double d;
    if (!interpolate(redshift_, distance_, z, d)) PRAVOL_THROW(range_message("redshift", z, redshift_));
    return d;
}

double DistanceTable::redshiftAt(double d) const {
    if (!std::isfinite(d)) PRAVOL_THROW("the requested comoving distance is not finite");
    double z;
    if (!interpolate(distance_, redshift_, d, z)) PRAVOL_THROW(range_message("comoving distance", d, distance_));
    return z;
}

double DistanceTable::growthRateAt(double z) const {
    if (growthRate_.empty())
        PRAVOL_THROW("this distance table carries no growth rate: it was built from arrays without one");
    if (!std::isfinite(z)) PRAVOL_THROW("the requested redshift is not finite");
    // Out-of-range redshifts within the same tolerance as interpolate are moved to the nearer end;
    // farther ones throw.
    const double first = redshift_.front(), last = redshift_.back();
    const double tolerance = 0x1p-49 * std::max(std::fabs(last), std::fabs(first));
    if (z < first) {
        if (first - z > tolerance) PRAVOL_THROW(range_message("redshift", z, redshift_));
        z = first;
    } else if (z > last) {
        if (z - last > tolerance) PRAVOL_THROW(range_message("redshift", z, redshift_));
        z = last;
    }
    return internal::profile_at(redshift_, growthRate_, z);
}

bool DistanceTable::hasGrowthRate() const { return !growthRate_.empty(); }

// The first entry always exists, since both constructors refuse fewer than two points.
double DistanceTable::minRedshift() const { return redshift_.front(); }

double DistanceTable::maxRedshift() const { return redshift_.back(); }

}  // namespace pravol
