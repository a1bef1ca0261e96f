// Errors, settings, argument checks, random streams and geometry helpers
// shared by the whole core.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstddef>
#include <iosfwd>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace pravol {

// The one exception type of the core. Only the message reaches Python; the
// throw site is kept for debugging from C++.
class Error : public std::runtime_error {
public:
    Error(const std::string& message, const char* file, const char* function, std::uint32_t line)
        : std::runtime_error(message), file(file), function(function), line(line) {}

    const char* file;
    const char* function;
    std::uint32_t line;
};

#define PRAVOL_THROW(message) \
    throw ::pravol::Error((message), __FILE__, __func__, static_cast<std::uint32_t>(__LINE__))

enum class Verbosity : std::int32_t { Silent = 0, Normal = 1, Detailed = 2 };

struct Config {
    std::uint32_t nRealizations = 1;
    double convergence = 0.001;
    std::uint32_t seed = 0;
    double cellSize = 4.0;
    bool rejectCrossings = true;
    std::uint32_t maxUnobservedPixelsCrossed = 0;
    Verbosity verbosity = Verbosity::Normal;
    std::ostream* log = &std::clog;
};

struct Result;

namespace internal {

// A double as printf's "%f" shows it, or from 1e21 in magnitude as "%e"
// does, whatever the process locale.
std::string format_fixed(double value);

// strtod of the C locale: numbers in files and keyword values always use the
// decimal point, whatever the locale the process was given.
double read_number(const char* text, char** end);

std::size_t min_objects();

std::uint32_t check_config(const Config& config);
std::size_t check_coordinates(const std::vector<double>& values, const std::string& label, bool allowEmpty);
std::size_t check_sky(const std::vector<double>& values, const std::string& label, bool allowEmpty);
void check_random_supply(std::uint64_t nRandoms, std::uint64_t nTracers, std::uint32_t nRealizations);
void check_flags(const Result& result);
// A file to read must be a regular file or a stream such as a pipe or a
// terminal: a folder opens, and then reads as no data at all. Throws, with a
// message that starts with label, when path names anything else; a path that
// names nothing is left to the reader's open, which reports it.
void check_input_file(const std::string& path, const std::string& label);
// Reads up to count bytes of fd, fewer only at the end of the file, going on
// after a signal; -1 on a read error, with errno set.
ssize_t read_fully(int fd, unsigned char* bytes, std::size_t count);

// Random streams.
enum class Stream : std::uint32_t { RandomShuffle = 1, DrawnRandoms = 2, InitialMatching = 3, Swaps = 4 };

std::mt19937 stream(std::uint32_t seed, std::uint32_t index, Stream purpose);

// The generator of stream(), seeded alike and giving the same numbers, for
// the loops that draw several numbers per tracer: the standard library's
// engine spends several nanoseconds on each, this one refills its state in
// loops the compiler vectorises.
class FastStream {
public:
    using result_type = std::uint32_t;
    FastStream(std::uint32_t seed, std::uint32_t index, Stream purpose);

    std::uint32_t operator()() {
        if (next_ >= kSize) refill();
        std::uint32_t y = state_[next_++];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

private:
    static constexpr std::size_t kSize = 624;
    void refill();
    std::uint32_t state_[kSize];
    std::size_t next_ = kSize;
};

// A uniform integer in [0, n) by multiply and reject, 0 for n = 0. Inline:
// the sweeps draw three or more per tracer.
template <class Generator>
inline std::uint32_t uniform_int(Generator& generator, std::uint32_t n) {
    if (n == 0) return 0;
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator())) * n;
    std::uint32_t l = static_cast<std::uint32_t>(m);
    if (l < n) {
        const std::uint32_t t = static_cast<std::uint32_t>(0u - n) % n;
        while (l < t) {
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator())) * n;
            l = static_cast<std::uint32_t>(m);
        }
    }
    return static_cast<std::uint32_t>(m >> 32);
}
double uniform_real(std::mt19937& generator, double lo, double hi);

// Geometry helpers; angles in radians.
double bounding_box_separation(const std::vector<double>& positions);
void to_cartesian(double ra, double dec, double distance, double& x, double& y, double& z);
void to_sky(double x, double y, double z, double& ra, double& dec, double& distance);
double normalize_ra(double angle);
double fold_ra(double angle);
double profile_at(const std::vector<double>& nodes, const std::vector<double>& values, double position);

}  // namespace internal
}  // namespace pravol
