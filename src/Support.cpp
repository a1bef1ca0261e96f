// Errors, settings and argument checks, the random streams and the geometry
// helpers shared by the whole core.
#include "pravol/Support.hpp"

#include "meshsearch/MeshGrid.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/fdlibm.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace pravol {
namespace internal {

std::string format_fixed(double value) {
    // std::to_chars ignores the locale, unlike std::to_string and printf.
    // Fixed notation writes every digit of the integer part, up to 309 of
    // them: from 1e21 on, past the limits of 64-bit integers that messages
    // show in full, a value is written as "%e" writes it, six decimals too.
    char buffer[512];
    // Examples: 12.5 gives "12.500000", while 1e21 gives "1.000000e+21". Infinities are not
    // finite, so they take the fixed branch, and to_chars writes them as "inf" or "-inf".
    const std::chars_format notation =
        std::fabs(value) >= 1e21 && std::isfinite(value) ? std::chars_format::scientific : std::chars_format::fixed;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, notation, 6);
    if (result.ec != std::errc()) return "nan";
    return std::string(buffer, result.ptr);
}

namespace {
// Made when the library loads: the guard of a local static would be left
// held in the child of a fork made during its making.
const locale_t gCLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
}  // namespace

// Parsing through the C locale means the decimal separator is always '.', whatever locale the
// process has set.
double read_number(const char* text, char** end) { return strtod_l(text, end, gCLocale); }

std::size_t min_objects() { return 114; }

// Keeps calling read until count bytes have arrived or end of file is reached, retrying after
// EINTR. It returns the bytes read, which is fewer than count only at end of file, or -1 on any
// other error with errno as read left it.
ssize_t read_fully(int fd, unsigned char* bytes, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes + done, count - done);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void check_input_file(const std::string& path, const std::string& label) {
    struct stat info {};
    // A path that cannot be stat'ed is let through, so the later open reports the failure. Regular
    // files, pipes and character devices are accepted, and every other kind is named in the error.
    if (::stat(path.c_str(), &info) != 0) return;
    const mode_t type = info.st_mode & S_IFMT;
    if (type == S_IFREG || type == S_IFIFO || type == S_IFCHR) return;
    const char* kind = type == S_IFDIR ? "a folder" : type == S_IFBLK ? "a block device" : type == S_IFSOCK ? "a socket"
                                                                                                     : "a special file";
    PRAVOL_THROW(label + " is " + kind + ", not a regular file or a stream such as a pipe");
}

// Returns the seed to use: a nonzero config.seed unchanged, otherwise draws from random_device
// until the value is nonzero, so the result is never zero.
std::uint32_t check_config(const Config& config) {
    if (config.nRealizations == 0)
        PRAVOL_THROW("config.nRealizations is zero; at least one realization is required");
    // Written as negated comparisons, !(x > 0.0) is also true for NaN. Both 0 and 1 themselves are
    // rejected.
    if (!std::isfinite(config.convergence) || !(config.convergence > 0.0) || !(config.convergence < 1.0))
        PRAVOL_THROW("config.convergence is " + format_fixed(config.convergence) +
                     "; it must lie strictly between 0 and 1");
    if (!std::isfinite(config.cellSize) || !(config.cellSize > 0.0))
        PRAVOL_THROW("config.cellSize is " + format_fixed(config.cellSize) + "; it must be positive");
    if (config.seed != 0) return config.seed;
    std::random_device device("default");
    std::uint32_t seed = 0;
    while (seed == 0) seed = static_cast<std::uint32_t>(device());
    return seed;
}

// Returns the number of objects in a flat x, y, z array. An empty array returns 0 only when
// allowEmpty is set. In the error text, entry 7 is reported as object 2, component 1.
std::size_t check_coordinates(const std::vector<double>& values, const std::string& label, bool allowEmpty) {
    if (values.empty()) {
        if (allowEmpty) return 0;
        PRAVOL_THROW(label + " is empty");
    }
    if (values.size() % 3 != 0)
        PRAVOL_THROW(label + " holds " + std::to_string(values.size()) +
                     " entries, which is not a multiple of three");
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i]))
            PRAVOL_THROW(label + " holds a non-finite value at entry " + std::to_string(i) + " (object " +
                         std::to_string(i / 3) + ", component " + std::to_string(i % 3) + ")");
    }
    return values.size() / 3;
}

std::size_t check_sky(const std::vector<double>& values, const std::string& label, bool allowEmpty) {
    // Only the declination, the second value of each triple, is range-checked; the other two
    // values only need to be finite.
    const std::size_t n = check_coordinates(values, label, allowEmpty);
    const double halfPi = 1.5707963267948966;
    for (std::size_t k = 0; k < n; ++k) {
        const double dec = values[3 * k + 1];
        if (std::fabs(dec) > halfPi)
            PRAVOL_THROW(label + " holds a declination of " + format_fixed(dec) + " at object " +
                         std::to_string(k) + ", outside [-pi/2, pi/2]");
    }
    return n;
}

void check_random_supply(std::uint64_t nRandoms, std::uint64_t nTracers, std::uint32_t nRealizations) {
    // Example: 10 realizations of 100 tracers need 1000 randoms, so 500 fails with a reported
    // ratio of 5.000000. With zero tracers nothing is needed and nothing is thrown.
    const std::uint64_t needed = static_cast<std::uint64_t>(nRealizations) * nTracers;
    if (nRandoms < needed) {
        const double ratio = static_cast<double>(nRandoms) / static_cast<double>(nTracers);
        PRAVOL_THROW("the randoms are not dense enough: " + std::to_string(nRandoms) + " randoms for " +
                     std::to_string(nTracers) + " tracers is a ratio of " + format_fixed(ratio) +
                     ", below the " + std::to_string(nRealizations) + " realizations requested; " +
                     std::to_string(needed) + " randoms are needed");
    }
}

namespace {

template <class T>
void check_optional_size(const std::vector<T>& values, std::uint64_t required, const char* name, std::uint64_t n) {
    // An empty vector counts as absent and is accepted; a filled one must match the required size
    // exactly.
    if (!values.empty() && values.size() != required)
        PRAVOL_THROW(std::string("the result is malformed: ") + name + " holds " + std::to_string(values.size()) +
                     " entries for " + std::to_string(n) + " objects");
}

}  // namespace

// Per-object flags need n entries, and position arrays need 3 n, one x, y, z triple per object.
void check_flags(const Result& result) {
    const std::uint64_t n = result.nObjects;
    check_optional_size(result.outsideRedshiftCut, n, "outsideRedshiftCut", n);
    check_optional_size(result.outsideMask, n, "outsideMask", n);
    check_optional_size(result.tracers, 3 * n, "tracers", n);
    check_optional_size(result.tracersSky, 3 * n, "tracersSky", n);
    check_optional_size(result.lagrangian, 3 * n, "lagrangian", n);
    check_optional_size(result.lagrangianSky, 3 * n, "lagrangianSky", n);
}

namespace {

// The SplitMix64 finaliser: each xor-shift and multiply spreads every input bit over the whole
// 64-bit word.
std::uint64_t mix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The two seed words of a stream.
std::seed_seq seed_sequence(std::uint32_t seed, std::uint32_t index, Stream purpose) {
    // The seed fills the high 32 bits and the index the low 32, so distinct (seed, index) pairs
    // give distinct inputs. The purpose enters through a second mixing round.
    const std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32) | index;
    const std::uint64_t h1 = mix(z);
    const std::uint64_t h2 = mix(h1 ^ static_cast<std::uint64_t>(static_cast<std::uint32_t>(purpose)));
    return std::seed_seq{static_cast<std::uint32_t>(h2 & 0xffffffffULL), static_cast<std::uint32_t>(h2 >> 32)};
}

}  // namespace

std::mt19937 stream(std::uint32_t seed, std::uint32_t index, Stream purpose) {
    // Equal seed, index and purpose always give the same sequence; changing any one of them gives
    // a separate stream.
    std::seed_seq sequence = seed_sequence(seed, index, purpose);
    return std::mt19937(sequence);
}

// The seeding and the recurrence of the 32-bit Mersenne Twister as the C++
// standard defines std::mt19937, whose numbers are thus reproduced exactly.
FastStream::FastStream(std::uint32_t seed, std::uint32_t index, Stream purpose) {
    std::seed_seq sequence = seed_sequence(seed, index, purpose);
    // Filling the whole state from the seed sequence matches how std::mt19937 seeds itself from a
    // seed_seq.
    sequence.generate(state_, state_ + kSize);
    bool rest_zero = true;
    for (std::size_t i = 1; i < kSize; ++i) rest_zero = rest_zero && state_[i] == 0;
    // The recurrence uses only the top bit of word 0 together with all the other words. If all of
    // these are zero, the generator would output zeros forever, so word 0 is set to its top bit
    // alone.
    if ((state_[0] & 0x80000000u) == 0 && rest_zero) state_[0] = 0x80000000u;
}

void FastStream::refill() {
    constexpr std::size_t kShift = 397;
    constexpr std::uint32_t kUpper = 0x80000000u, kLower = 0x7fffffffu, kMatrix = 0x9908b0dfu;
    const auto twist = [](std::uint32_t from, std::uint32_t high, std::uint32_t low) {
        const std::uint32_t y = (high & kUpper) | (low & kLower);
        // y joins the top bit of one word with the low 31 bits of the next. 0u - (y & 1) is all
        // ones only when y is odd, which applies kMatrix without a branch.
        return from ^ (y >> 1) ^ ((0u - (y & 1u)) & kMatrix);
    };
    std::size_t i = 0;
    // The first loop reads words ahead of i that this pass has not yet replaced. The second reads
    // words, wrapped by subtracting kSize, that it already has. The last word pairs with the new
    // state_[0]. Together they avoid a modulo per step.
    for (; i < kSize - kShift; ++i) state_[i] = twist(state_[i + kShift], state_[i], state_[i + 1]);
    for (; i < kSize - 1; ++i) state_[i] = twist(state_[i + kShift - kSize], state_[i], state_[i + 1]);
    state_[kSize - 1] = twist(state_[kShift - 1], state_[kSize - 1], state_[0]);
    next_ = 0;
}

double uniform_real(std::mt19937& generator, double lo, double hi) {
    // Two separate statements fix the order of the draws.
    const std::uint64_t a = static_cast<std::uint32_t>(generator()) >> 5;
    const std::uint64_t b = static_cast<std::uint32_t>(generator()) >> 6;
    // a keeps 27 bits and b keeps 26, and 67108864 is 2^26, so they form a 53-bit integer scaled
    // into [0, 1). The largest u is 1 - 2^-53, so hi itself is never returned unless rounding
    // reaches it.
    const double u = static_cast<double>(a * 67108864ULL + b) * 0x1p-53;
    const double width = hi - lo;
    const double offset = width * u;
    return lo + offset;
}

// Mean spacing, taken as the cube root of the bounding box volume per object. Example: extents 10,
// 20 and 40 with 1000 objects give 8000 / 1000 = 8, whose cube root is 2. At least one object is
// needed.
double bounding_box_separation(const std::vector<double>& positions) {
    const std::size_t n = positions.size() / 3;
    double extent[3];
    for (int axis = 0; axis < 3; ++axis) {
        double lo = positions[static_cast<std::size_t>(axis)];
        double hi = lo;
        for (std::size_t i = 1; i < n; ++i) {
            const double v = positions[3 * i + static_cast<std::size_t>(axis)];
            if (v > hi) hi = v;
            if (v < lo) lo = v;
        }
        extent[axis] = hi - lo;
    }
    const double volume = (extent[0] * extent[1]) * extent[2];
    return pravol_fdlibm_pow(volume / static_cast<double>(n), 0.3333333333333333);
}

// Angles are in radians, and dec is measured from the x-y plane, so z = distance at dec = pi/2.
void to_cartesian(double ra, double dec, double distance, double& x, double& y, double& z) {
    const double projected = pravol_fdlibm_cos(dec) * distance;
    x = pravol_fdlibm_cos(ra) * projected;
    y = pravol_fdlibm_sin(ra) * projected;
    z = pravol_fdlibm_sin(dec) * distance;
}

double normalize_ra(double angle) {
    const double twoPi = 6.283185307179586;
    // fmod keeps the sign of angle, so a negative remainder is shifted up by 2 pi: -0.5 becomes
    // about 5.7832. Infinite or NaN input gives NaN.
    const double r = std::fmod(angle, twoPi);
    if (std::isnan(r)) return std::numeric_limits<double>::quiet_NaN();
    return r < 0.0 ? r + twoPi : r;
}

double fold_ra(double angle) {
    const double r = normalize_ra(angle);
    if (r == 0.0) return 0.0;
    // A tiny negative angle such as -1e-17 rounds to exactly 2 pi once shifted, and is folded to
    // 0. The equality test above also turns -0.0 into 0.0.
    if (r >= 6.283185307179586) return 0.0;
    return r;
}

void to_sky(double x, double y, double z, double& ra, double& dec, double& distance) {
    const double d = std::sqrt((x * x + y * y) + z * z);
    // The origin has no direction, so it maps to all zeros.
    if (d == 0.0) {
        ra = 0.0;
        dec = 0.0;
        distance = 0.0;
        return;
    }
    ra = normalize_ra(pravol_fdlibm_atan2(y, x));
    double s = z / d;
    // Rounding can push the ratio just beyond the domain of asin.
    if (s >= 1.0) s = 1.0;
    if (s < -1.0) s = -1.0;
    dec = pravol_fdlibm_asin(s);
    distance = d;
}

// Piecewise-linear lookup in ascending nodes. The binary search finds the first node not below
// position, and i is then clamped to [1, n-1], so positions outside the nodes extrapolate the end
// segments. With nodes {0, 1, 2} and values {0, 10, 30}, position 1.5 gives 20 and position 3
// gives 50. A single node gives a constant.
double profile_at(const std::vector<double>& nodes, const std::vector<double>& values, double position) {
    const std::size_t n = nodes.size();
    if (n == 1) return values[0];
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (nodes[mid] < position) lo = mid + 1;
        else hi = mid;
    }
    std::size_t i = lo;
    if (i == 0) i = 1;
    if (i == n) i = n - 1;
    // An exact hit on a node returns its value directly rather than interpolating.
    if (position == nodes[i]) return values[i];
    const double dx = position - nodes[i - 1];
    const double width = nodes[i] - nodes[i - 1];
    const double dy = values[i] - values[i - 1];
    const double fraction = dx / width;
    const double step = fraction * dy;
    return step + values[i - 1];
}

}  // namespace internal
}  // namespace pravol
