// The class DistanceTable: a redshift-distance table, tabulated for a flat
// cosmology or given as arrays, with vectorised lookups.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"

#include <utility>
#include <vector>

namespace pravol::python {
namespace {

// Gives the C++ table behind a Python self. The properties and lookup methods below all reach the
// table through it.
DistanceTable& table_of(nb::handle self) { return self_record<DistanceTable>(self, "DistanceTable"); }

// The parameters are converted from the last to the first, so the error
// names the latest wrong one.
Returns<DistanceTable> flat(nb::object omegaM, nb::object h, nb::object w0, nb::object wa, nb::object zMin, nb::object zMax,
                nb::object nSamples) {
    const std::uint32_t samples = to_unsigned(nSamples, "n_samples");
    const double zHigh = to_double(zMax, "z_max");
    const double zLow = to_double(zMin, "z_min");
    const double waValue = to_double(wa, "wa");
    const double w0Value = to_double(w0, "w0");
    const double hValue = to_double(h, "h");
    const double omegaMValue = to_double(omegaM, "omega_m");
    // The constructor takes the parameters in declaration order, even though they were converted
    // in reverse.
    return wrap(DistanceTable(omegaMValue, hValue, w0Value, waValue, zLow, zHigh, samples));
}

// The columns are converted in argument order and moved into the table without a further copy.
Returns<DistanceTable> from_table(nb::object redshift, nb::object distance, nb::object growthRate) {
    std::vector<double> z = column(redshift, "redshift");
    std::vector<double> d = column(distance, "distance");
    // A growth rate of None becomes an empty vector, which the constructor receives in place of a
    // growth-rate column.
    std::vector<double> f = growthRate.is_none() ? std::vector<double>() : column(growthRate, "growth_rate");
    return wrap(DistanceTable(std::move(z), std::move(d), std::move(f)));
}

}  // namespace

// Instances come only from the static factories flat and from_table. Every property is read-only.
void define_distance_table(nb::module_& m) {
    nb::class_<DistanceTable> cls(m, "DistanceTable",
                                  "Sampled relation between redshift, comoving distance and, optionally, the linear "
                                  "growth rate, interpolated in both directions. Immutable.");
    // The defaults w0 = -1 and wa = 0 give a constant w of -1 in the documented w(a).
    def_static(cls, "flat", &flat, param("omega_m"), param("h"), param("w0") = -1.0, param("wa") = 0.0,
               param("z_min") = 0.0, param("z_max") = 10.0, param("n_samples") = 50000,
               "Tabulate a flat cosmology with dark energy w(a) = w0 + wa (1 - a).");
    def_static(cls, "from_table", &from_table, param("redshift"), param("distance"), param("growth_rate") = nb::none(),
               "Use a table computed by the caller.")
        .def_prop_ro("min_redshift", [](nb::handle self) { return table_of(self).minRedshift(); })
        .def_prop_ro("max_redshift", [](nb::handle self) { return table_of(self).maxRedshift(); })
        .def_prop_ro("has_growth_rate", [](nb::handle self) { return table_of(self).hasGrowthRate(); });
    def_method(
        cls, "distance_at",
        [](nb::handle self, nb::object z) {
            // The table reference comes from self, which stays referenced for the whole call, so
            // the lambda below may capture it by reference.
            const DistanceTable& t = table_of(self);
            // Each redshift is looked up on its own through distanceAt.
            return elementwise(z, "z", [&t](double v) { return t.distanceAt(v); });
        },
        param("z"), "Comoving distance at each redshift. Raises outside the table.");
    def_method(
        cls, "redshift_at",
        [](nb::handle self, nb::object distance) {
            const DistanceTable& t = table_of(self);
            // The inverse lookup runs value by value through redshiftAt.
            return elementwise(distance, "distance", [&t](double v) { return t.redshiftAt(v); });
        },
        param("distance"), "Redshift at each comoving distance. Raises outside the table.");
    def_method(
        cls, "growth_rate_at",
        [](nb::handle self, nb::object z) {
            const DistanceTable& t = table_of(self);
            // growthRateAt is applied to each redshift in turn, whether or not the table has a
            // growth-rate column; what it does without one is left to the table.
            return elementwise(z, "z", [&t](double v) { return t.growthRateAt(v); });
        },
        param("z"), "Linear growth rate at each redshift.");
}

}  // namespace pravol::python
