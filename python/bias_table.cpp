// The class BiasTable: the linear bias b(z) of the tracers at redshift nodes,
// validated as the correction validates it.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"

#include <utility>
#include <vector>

namespace pravol::python {
namespace {

const BiasTable& bias_of(nb::handle self) { return self_record<BiasTable>(self, "BiasTable"); }

// A table with a growth rate that every redshift list passes, so that the
// factor of an empty list runs only the bias-table validation. Built once, by
// whichever thread gets here first, and kept to process exit.
const DistanceTable& probe_table() {
    static const DistanceTable probe({0.0, 1.0}, {0.0, 1.0}, {1.0, 1.0});
    return probe;
}

void construct(BiasTable* self, nb::object redshift, nb::object bias) {
    BiasTable table{column(redshift, "redshift"), column(bias, "bias")};
    // The same checks, and so the same messages, as a correction applies.
    rsdFactor({}, probe_table(), table, nullptr);
    new (self) BiasTable(std::move(table));
}

}  // namespace

void define_bias_table(nb::module_& m) {
    nb::class_<BiasTable> cls(m, "BiasTable",
                              "A b(z) table: the linear bias at redshift nodes, interpolated linearly between them "
                              "and extrapolated linearly beyond them. Immutable.");
    def_method(cls, "__init__", &construct, param("redshift"), param("bias"),
               "At least two nodes; redshifts finite and strictly increasing; bias finite and positive.")
        .def_prop_ro(
            "redshift",
            [](nb::handle self) {
                const BiasTable& b = bias_of(self);
                return float64_view(self, b.redshift, {b.redshift.size()}, "redshift");
            },
            "Redshifts of the nodes, shape (n,).")
        .def_prop_ro(
            "bias",
            [](nb::handle self) {
                const BiasTable& b = bias_of(self);
                return float64_view(self, b.bias, {b.bias.size()}, "bias");
            },
            "Bias at each node, shape (n,).");
}

}  // namespace pravol::python
