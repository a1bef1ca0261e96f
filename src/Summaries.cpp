// The summaries of a result (mean displacements, valid counts, Lagrangian
// positions), their public recomputation, and the drivers' progress text.
#include "pravol/Reconstruct.hpp"

#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Support.hpp"

#include <chrono>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>

namespace pravol {
namespace internal {

// Averages each object's displacement over the realizations whose valid flag is nonzero. Both
// arrays are realization-major: with n = 2 objects, object 1 of realization 2 is valid entry 5 and
// displacement entries 15 to 17. An object with no valid realization gets NaN in all three
// components and a count of 0.
void summarize(Result& result) {
    const std::size_t n = result.nObjects;
    const std::size_t nr = result.nRealizations;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    result.meanDisplacement.assign(3 * n, 0.0);
    result.validRealizations.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        double sum[3] = {0.0, 0.0, 0.0};
        std::uint32_t k = 0;
        for (std::size_t r = 0; r < nr; ++r) {
            const std::size_t at = r * n + i;
            if (result.valid[at] == 0) continue;
            for (std::size_t c = 0; c < 3; ++c) sum[c] += result.displacement[3 * at + c];
            ++k;
        }
        result.validRealizations[i] = k;
        for (std::size_t c = 0; c < 3; ++c)
            result.meanDisplacement[3 * i + c] = k > 0 ? sum[c] / static_cast<double>(k) : nan;
    }
    // Lagrangian positions are the mean displacement added to each tracer position, so an object
    // with a NaN mean also gets a NaN position. Without exactly 3 n tracer entries the positions
    // are cleared rather than left stale.
    if (n > 0 && result.tracers.size() == 3 * n) {
        result.lagrangian.resize(3 * n);
        for (std::size_t j = 0; j < 3 * n; ++j) result.lagrangian[j] = result.meanDisplacement[j] + result.tracers[j];
    } else {
        result.lagrangian.clear();
    }
    // Sky positions of the Lagrangian points exist only for a lightcone result with a distance
    // table; in every other case they are cleared so that no earlier values survive.
    if (result.geometry == Geometry::Lightcone && result.distances && !result.lagrangian.empty())
        sky_of_positions(result.lagrangian, *result.distances, result.lagrangianSky);
    else
        result.lagrangianSky.clear();
}

// Converts the elapsed steady-clock span to whole nanoseconds, then to seconds as a double.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<double>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
           1e9;
}

// compose is not called at all when there is no log or output is silent. Text is built in a
// classic-locale stream so numbers never pick up locale separators, then written in one piece and
// flushed.
void write_progress(std::ostream* log, Verbosity verbosity, const std::function<void(std::ostream&)>& compose) {
    if (log == nullptr || verbosity == Verbosity::Silent) return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    compose(text);
    *log << text.str();
    log->flush();
}

// Counts the objects whose valid-realization count is 0, giving for example "pravol: label: 1
// realization of 200 tracers in 3.14 s; 0 without a valid displacement".
std::string reconstruction_line(const std::string& label, const Result& result) {
    std::size_t withoutValid = 0;
    for (const std::uint32_t count : result.validRealizations)
        if (count == 0) ++withoutValid;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "pravol: " << label << ": " << result.nRealizations
         << (result.nRealizations == 1 ? " realization of " : " realizations of ") << result.nObjects
         << " tracers in " << std::fixed << std::setprecision(2) << result.elapsedSeconds << " s; " << withoutValid
         << " without a valid displacement\n";
    return line.str();
}

}  // namespace internal

void recomputeMeans(Result& result) {
    const std::uint64_t n = result.nObjects;
    const std::uint64_t nr = result.nRealizations;
    // Sizes are checked before anything else so that summarize, which indexes by n and nr, stays
    // within both arrays.
    if (result.displacement.size() != 3 * nr * n || result.valid.size() != nr * n)
        PRAVOL_THROW("the result is malformed: displacement and valid hold " +
                     std::to_string(result.displacement.size()) + " and " + std::to_string(result.valid.size()) +
                     " entries for " + std::to_string(nr) + " realizations of " + std::to_string(n) + " objects");
    for (std::size_t j = 0; j < result.valid.size(); ++j) {
        // summarize treats any nonzero flag as valid, but a result passed in from outside must
        // hold only 0 or 1.
        if (result.valid[j] > 1)
            PRAVOL_THROW("the result is malformed: valid holds " + std::to_string(result.valid[j]) + " at entry " +
                         std::to_string(j) + "; every entry must be 0 or 1");
    }
    internal::check_flags(result);
    internal::summarize(result);
}

}  // namespace pravol
