// Errors, settings, argument checks, random streams and geometry helpers
// shared by the whole core.
#pragma once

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

// A double as printf's "%f" shows it, whatever the process locale.
std::string format_fixed(double value);

std::size_t min_objects();

std::uint32_t check_config(const Config& config);
std::size_t check_coordinates(const std::vector<double>& values, const std::string& label, bool allowEmpty);
std::size_t check_sky(const std::vector<double>& values, const std::string& label, bool allowEmpty);
void check_random_supply(std::uint64_t nRandoms, std::uint64_t nTracers, std::uint32_t nRealizations);
void check_flags(const Result& result);
// The cell edge of a search grid over the points x, y, z within box (three
// rows {lo, hi}), chosen before it is built. The searches are exact, so
// where no two distances tie the edge changes only time and memory: the edge
// asked for is kept unless the box holds more than two cells per point and
// the points' own cells are mostly empty around them, when it is raised
// until they are not, or unless it is coarser than lowest and crowds
// hundreds of points into a point's cell, when it is lowered towards lowest.
// Only the occupied cells cost memory where the box is far larger than the
// points, so the box alone never raises the edge, except where its cells
// would outgrow what the neighbour index can address; if that would crowd
// thousands of points into a cell, no edge serves and addressable is false.
struct CellFit {
    // Why the edge differs from the one asked for: the points' cells were
    // mostly empty, crowded, or the box needed more cells than addressable;
    // Fine is the caller's, for an edge below the finest its searches allow.
    enum class Change { None, Sparse, Crowded, Box, Fine };
    double edge = 0.0;
    std::array<double, 3> cells{};  // per axis, at edge
    Change change = Change::None;
    bool addressable = true;
};
CellFit fit_cell_edge(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                      const std::vector<std::vector<double>>& box, double edge, double lowest);
// Whether fit_cell_edge may return another edge than the one asked for: the
// points are needed only then.
bool cell_edge_may_change(const std::vector<std::vector<double>>& box, double edge, double lowest,
                          std::uint64_t nObjects);

// Whether a grid of this edge over box keeps it even though fit_cell_edge
// might fit another: up to 4096 cells per object (or 2^22 in all), for up
// to 32768 objects. Where distances tie, or where the neighbours of an
// average are summed cell by cell, the edge sets the last bits of a result,
// so such a grid, which each search crosses at the cost of at most as many
// cells as there are objects, keeps the bits of the edge asked for; beyond,
// a walk over mostly empty cells costs more than a fitted edge saves.
bool edge_is_kept(const std::vector<std::vector<double>>& box, double edge, std::uint64_t nObjects);

// For messages on coordinate arrays (flat, one x, y, z row per object):
// "[x0, x1] x [y0, y1] x [z0, z1]", the smallest and largest per axis...
std::string coordinate_extent(const std::vector<double>& rows);
// ..."(x, y, z)" of row k...
std::string coordinate_row(const std::vector<double>& rows, std::size_t k);
// ...the row farthest outside the box lo .. hi, or the number of rows when
// none lies outside...
std::size_t farthest_outside(const std::vector<double>& rows, const double lo[3], const double hi[3]);
// ...and the row farthest from the rows' median, axis by axis.
std::size_t farthest_from_median(const std::vector<double>& rows);

// A file to read must be a regular file or a stream such as a pipe or a
// terminal: a folder opens, and then reads as no data at all. Throws, with a
// message that starts with label, when path names anything else; a path that
// names nothing is left to the reader's open, which reports it.
void check_input_file(const std::string& path, const std::string& label);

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
