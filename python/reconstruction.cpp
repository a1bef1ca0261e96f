// The reconstruction functions: reconstruct_box and recompute_means.
#include "module.hpp"

#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

nb::object reconstruct_box(nb::object tracers, nb::object randoms, nb::object mps, nb::object nRealizations,
                           nb::object convergence, nb::object seed, nb::object cellSize, nb::object verbosity) {
    const std::vector<double> tracerRows = rows3(tracers, "tracers");
    std::vector<double> randomRows;
    if (!randoms.is_none()) {
        randomRows = rows3(randoms, "randoms");
        if (randomRows.empty())
            PRAVOL_THROW("randoms is empty; omit it to have the randoms drawn in the bounding box of the tracers");
    }
    std::optional<double> separation;
    if (!mps.is_none()) separation = to_double(mps, "mps");
    Config config = make_config(nRealizations, convergence, seed, cellSize);
    config.verbosity = to_verbosity(verbosity);
    std::ostringstream log;
    config.log = &log;

    Result result;
    {
        nb::gil_scoped_release release;
        result = separation ? reconstructBox(tracerRows, randomRows, *separation, config)
                            : reconstructBox(tracerRows, randomRows, config);
    }
    // The buffer ends with this call; nothing may find it through the record.
    result.config.log = nullptr;
    emit_log(log.str());
    return wrap(PyResult(std::move(result), false));
}

// The arrays keep their storage (the summaries rewrite them at their
// lengths), so views handed out before show the new values.
void recompute_means(nb::object result) {
    PyResult& record = instance<PyResult>(result, "result", "Result");
    recomputeMeans(record);
    record.lagrangianSkyArray = nb::object();
}

}  // namespace

void define_reconstruction(nb::module_& m) {
    m.def("reconstruct_box", &reconstruct_box, param("tracers"), param("randoms") = nb::none(), nb::kw_only(),
          param("mps") = nb::none(), param("n_realizations") = 1, param("convergence") = 0.001, param("seed") = 0, param("cell_size") = 4.0,
          param("verbosity") = "normal",
          "Reconstruct in box geometry, with a constant mean particle separation, given or that of the tracers' "
          "bounding box.");
    // reconstruct_lightcone and reject_mask_crossings come here, before recompute_means.
    m.def("recompute_means", &recompute_means, param("result"),
          "Recompute valid_realizations, mean_displacement, lagrangian and lagrangian_sky from displacement and "
          "valid, as the reconstruction computes them. Updates result in place.");
}

}  // namespace pravol::python
