// The correction functions: line-of-sight projections and shifts, the
// Gaussian neighbour average, the factor f/(b + 3f/5), and the box and
// lightcone corrections that turn a Result into a RealSpaceCatalog.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

// Turns a float column into 32-bit counts, one per entry and in the same order. An entry must be a
// whole number within the uint32 range: 3.0 becomes 3, while 2.5, -1 and 4294967296 are refused.
// The error names the entry's index so the caller can find it.
std::vector<std::uint32_t> counts(const std::vector<double>& values, const char* name) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        // Written so that NaN fails every comparison and is refused.
        if (!(v >= 0.0 && v <= 4294967295.0 && v == std::floor(v)))
            PRAVOL_THROW(std::string(name) + " holds " + internal::format_fixed(v) + " at entry " + std::to_string(i) +
                         "; every entry must be an integer in [0, 4294967295]");
        // Exact, because the check above allowed only whole values within the uint32 range.
        out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

// The config keeps a pointer to the caller's stream, so the stream must outlive every use of the
// config. Both callers keep it on their stack through the core call and read it afterwards.
CorrectionConfig correction_config(nb::handle weightByRealizations, nb::handle verbosity, std::ostringstream& log) {
    CorrectionConfig config;
    config.weightByRealizations = to_bool(weightByRealizations, "weight_by_realizations");
    config.verbosity = to_verbosity(verbosity);
    config.log = &log;
    return config;
}

// One projection per displacement row. The flat result is already one value per row, so its size
// is N.
Float64Column radial_projection(nb::object displacement, nb::object positions) {
    const std::vector<double> d = rows3(displacement, "displacement");
    const std::vector<double> p = rows3(positions, "positions");
    std::vector<double> projection = radialProjection(d, p);
    const std::size_t n = projection.size();
    return to_float64_array(std::move(projection), {n});
}

// The axis is only converted to an unsigned integer here; this function applies no range check to
// it.
Float64Column axis_projection(nb::object displacement, nb::object axis) {
    const std::vector<double> d = rows3(displacement, "displacement");
    const std::uint32_t a = to_unsigned(axis, "axis");
    std::vector<double> projection = axisProjection(d, a);
    const std::size_t n = projection.size();
    return to_float64_array(std::move(projection), {n});
}

// Every argument is converted while the lock is held, and the valid counts go through counts. The
// Python result is built only after the lock is taken again.
nb::object neighbour_average(nb::object positions, nb::object values, nb::object validRealizations,
                             nb::object sigma, nb::object weightByRealizations) {
    const std::vector<double> p = rows3(positions, "positions");
    const std::vector<double> v = column(values, "values");
    const std::vector<std::uint32_t> valid = counts(column(validRealizations, "valid_realizations"),
                                                    "valid_realizations");
    const double width = to_double(sigma, "sigma");
    const bool weight = to_bool(weightByRealizations, "weight_by_realizations");

    NeighbourAverage average;
    {
        // The core call works only on the C++ vectors, so other Python threads may run meanwhile.
        // The closing brace takes the lock back before any Python object is made.
        const LockReleased released;
        average = neighbourAverage(p, v, valid, width, weight);
    }
    // All three output arrays are given the length of the averages, so the neighbour and
    // realization columns are expected to be as long as the averages.
    const std::size_t n = average.average.size();
    nb::object averages = to_float64_array(std::move(average.average), {n});
    nb::object neighbours = to_uint32_array(std::move(average.nNeighbours), {n});
    nb::object realizations = to_uint32_array(std::move(average.nRealizationsAveraged), {n});
    // The package's NeighbourAverage is looked up at call time and built from the three arrays, in
    // this order.
    return package_attr("NeighbourAverage")(averages, neighbours, realizations);
}

Float64Column rsd_factor(nb::object redshift, nb::object distances, nb::object bias) {
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const BiasTable& biasTable = instance<BiasTable>(bias, "bias", "BiasTable");
    const std::vector<double> z = column(redshift, "redshift");

    // The core adds the number of redshifts at which b(z) was extrapolated.
    std::uint64_t extrapolated = 0;
    std::vector<double> factors;
    {
        const LockReleased released;
        factors = rsdFactor(z, table, biasTable, &extrapolated);
    }
    // The warning is issued after the lock is back. It compares the extrapolated count with the
    // number of redshifts given, because every redshift was evaluated.
    warn_extrapolated(extrapolated, z.size(), biasTable);
    const std::size_t n = factors.size();
    return to_float64_array(std::move(factors), {n});
}

// A single redshift with a plain number as bias: there is no bias table to extrapolate, so no
// warning can arise and the lock is kept.
double rsd_factor_box(nb::object redshift, nb::object distances, nb::object bias) {
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const double b = to_double(bias, "bias");
    const double z = to_double(redshift, "redshift");
    return rsdFactorBox(z, table, b);
}

Float64Rows shift_radially(nb::object positions, nb::object shift) {
    const std::vector<double> p = rows3(positions, "positions");
    const std::vector<double> s = column(shift, "shift");
    std::vector<double> moved = shiftRadially(p, s);
    // Three coordinates per moved position, so N positions give shape (N, 3).
    const std::size_t n = moved.size() / 3;
    return to_float64_array(std::move(moved), {n, 3});
}

Float64Rows shift_along_axis(nb::object positions, nb::object shift, nb::object axis) {
    const std::vector<double> p = rows3(positions, "positions");
    const std::vector<double> s = column(shift, "shift");
    const std::uint32_t a = to_unsigned(axis, "axis");
    std::vector<double> moved = shiftAlongAxis(p, s, a);
    const std::size_t n = moved.size() / 3;
    return to_float64_array(std::move(moved), {n, 3});
}

// Besides the result, the table and the bias table, the width and config are converted before the
// lock is released. The core writes its messages to the local stream rather than to Python.
Returns<PyCatalog> real_space_lightcone(nb::object result, nb::object distances, nb::object bias, nb::object sigma,
                                nb::object weightByRealizations, nb::object verbosity) {
    const PyResult& record = instance<PyResult>(result, "result", "Result");
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const BiasTable& biasTable = instance<BiasTable>(bias, "bias", "BiasTable");
    const double width = to_double(sigma, "sigma");
    std::ostringstream log;
    const CorrectionConfig config = correction_config(weightByRealizations, verbosity, log);

    RealSpaceCatalog catalog;
    {
        const LockReleased released;
        catalog = realSpaceLightcone(record, table, biasTable, width, config);
    }
    // The collected log reaches Python only here, once the lock is held again.
    emit_log(log.str());
    // The tracers that were evaluated: every one but those left out.
    std::uint64_t evaluated = 0;
    // Tracers marked LeftOut were never evaluated, so they do not count toward the total. With 10
    // tracers of which 2 are LeftOut, the warning weighs nExtrapolated against 8.
    for (CorrectionStatus s : catalog.status)
        if (s != CorrectionStatus::LeftOut) ++evaluated;
    warn_extrapolated(catalog.nExtrapolated, evaluated, biasTable);
    // The catalogue keeps the angle unit of the result it was made from.
    return wrap(PyCatalog(std::move(catalog), record.inDegrees));
}

// The box version takes a constant bias and a fixed axis and redshift. Without a bias table there
// is no extrapolation count and no warning.
Returns<PyCatalog> real_space_box(nb::object result, nb::object axis, nb::object redshift, nb::object distances,
                          nb::object bias, nb::object sigma, nb::object weightByRealizations, nb::object verbosity) {
    const PyResult& record = instance<PyResult>(result, "result", "Result");
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const std::uint32_t a = to_unsigned(axis, "axis");
    const double z = to_double(redshift, "redshift");
    const double b = to_double(bias, "bias");
    const double width = to_double(sigma, "sigma");
    std::ostringstream log;
    const CorrectionConfig config = correction_config(weightByRealizations, verbosity, log);

    RealSpaceCatalog catalog;
    {
        const LockReleased released;
        catalog = realSpaceBox(record, a, z, table, b, width, config);
    }
    emit_log(log.str());
    // A box catalogue is always marked as not in degrees, whatever the unit of the result.
    return wrap(PyCatalog(std::move(catalog), false));
}

}  // namespace

// In each function, the arguments after nb::kw_only() must be named. weight_by_realizations
// defaults to false and verbosity defaults to "normal"; the other keyword arguments have no
// default.
void define_correction(nb::module_& m) {
    def_function(m, "radial_projection", &radial_projection, param("displacement"), param("positions"),
                 "Component of each displacement along the line of sight of its position, shape (N,).");
    def_function(m, "axis_projection", &axis_projection, param("displacement"), param("axis"),
                 "Component of each displacement along a Cartesian axis, shape (N,).");
    def_function(m, "neighbour_average", &neighbour_average, param("positions"), param("values"),
                 param("valid_realizations"), nb::kw_only(), param("sigma"), param("weight_by_realizations") = false,
                 "Gaussian average of values over the valid neighbours of each object.");
    def_function(m, "rsd_factor", &rsd_factor, param("redshift"), param("distances"), nb::kw_only(), param("bias"),
                 "The factor f/(b + 3f/5) at each redshift; warns ExtrapolationWarning once when b(z) is "
                 "extrapolated.");
    def_function(m, "rsd_factor_box", &rsd_factor_box, param("redshift"), param("distances"), nb::kw_only(),
                 param("bias"), "The factor f/(b + 3f/5) of a box at a single redshift, with a constant bias.");
    def_function(m, "shift_radially", &shift_radially, param("positions"), param("shift"),
                 "Move each position by its shift along its own line of sight.");
    def_function(m, "shift_along_axis", &shift_along_axis, param("positions"), param("shift"), param("axis"),
                 "Move each position by its shift along a Cartesian axis, without periodic wrapping.");
    def_function(m, "real_space_lightcone", &real_space_lightcone, param("result"), nb::kw_only(),
                 param("distances"), param("bias"), param("sigma"), param("weight_by_realizations") = false,
                 param("verbosity") = "normal", "Move a lightcone catalogue from redshift space to real space.");
    def_function(m, "real_space_box", &real_space_box, param("result"), nb::kw_only(), param("axis"),
                 param("redshift"), param("distances"), param("bias"), param("sigma"),
                 param("weight_by_realizations") = false, param("verbosity") = "normal",
                 "Move a box catalogue from redshift space to real space.");
}

}  // namespace pravol::python
