// The reconstruction functions: reconstruct_box, reconstruct_lightcone,
// reject_mask_crossings and recompute_means.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"
#include "pravol/Mask.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

Returns<PyResult> reconstruct_box(nb::object tracers, nb::object randoms, nb::object mps, nb::object nRealizations,
                           nb::object convergence, nb::object seed, nb::object cellSize, nb::object verbosity) {
    // Each argument is converted from its Python object before the lock is released, because the
    // conversions touch the interpreter and the core call afterwards must not.
    const std::vector<double> tracerRows = rows3(tracers, "tracers");
    std::vector<double> randomRows;
    // An omitted randoms and an empty array would reach reconstructBox as the same empty vector.
    // An empty array is therefore refused here, so that it is not taken as a request to draw
    // randoms.
    if (!randoms.is_none()) {
        randomRows = rows3(randoms, "randoms");
        if (randomRows.empty())
            PRAVOL_THROW("randoms is empty; omit it to have the randoms drawn in the bounding box of the tracers");
    }
    // With no mps given, the overload without a separation is called, which per the docstring uses
    // the separation of the tracers' bounding box.
    std::optional<double> separation;
    if (!mps.is_none()) separation = to_double(mps, "mps");
    Config config = make_config(nRealizations, convergence, seed, cellSize);
    config.verbosity = to_verbosity(verbosity);
    // The core writes its progress into this buffer while the lock is released. The buffer is
    // printed only after the block ends, because emit_log calls Python's print and needs the lock.
    std::ostringstream log;
    config.log = &log;

    // The result is declared outside the block so that it survives the scope in which the lock is
    // released.
    Result result;
    {
        // The destructor restores the thread state even when the core throws, so an exception
        // leaves this block with the lock held again.
        const LockReleased released;
        result = separation ? reconstructBox(tracerRows, randomRows, *separation, config)
                            : reconstructBox(tracerRows, randomRows, config);
    }
    // The buffer ends with this call; nothing may find it through the record.
    result.config.log = nullptr;
    emit_log(log.str());
    // A box result has no sky arrays, so the degrees flag is false.
    return wrap(PyResult(std::move(result), false));
}

// The conversions and checks all run first. One of four reconstructLightcone overloads is then
// chosen by whether Cartesian positions were given and whether a mask was given.
Returns<PyResult> reconstruct_lightcone(nb::object tracersSky, nb::object randomsSky, nb::object skyAreaDeg2, nb::object mask,
                                 nb::object nBins, nb::object distances, nb::object angleUnit, nb::object tracers,
                                 nb::object randoms, nb::object nRealizations, nb::object convergence, nb::object seed,
                                 nb::object cellSize, nb::object redshiftCut, nb::object rejectCrossings,
                                 nb::object maxUnobservedPixelsCrossed, nb::object verbosity) {
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const bool degrees = in_degrees(angleUnit);
    std::vector<double> tracerSkyRows = rows3(tracersSky, "tracers_sky");
    std::vector<double> randomSkyRows = rows3(randomsSky, "randoms_sky");
    // The sky rows are converted to radians in place. The flag is kept so the result reports its
    // sky arrays in the unit the caller used.
    if (degrees) {
        sky_to_radians(tracerSkyRows, "tracers_sky");
        sky_to_radians(randomSkyRows, "randoms_sky");
    }
    if (tracers.is_none() != randoms.is_none()) PRAVOL_THROW("give both tracers and randoms, or neither");
    // Exactly one of sky_area_deg2 and mask must be given. This check rejects both, and the next
    // rejects neither.
    if (!skyAreaDeg2.is_none() && !mask.is_none())
        PRAVOL_THROW("give sky_area_deg2 or mask, not both; with a mask the sky area is the mask's");
    if (skyAreaDeg2.is_none() && mask.is_none()) PRAVOL_THROW("give sky_area_deg2 or mask; one is required");
    double area = 0.0;
    // Points into the Python Mask object, which the argument mask keeps alive until the call
    // returns.
    const Mask* skyMask = nullptr;
    if (mask.is_none())
        area = to_double(skyAreaDeg2, "sky_area_deg2");
    else
        skyMask = &instance<Mask>(mask, "mask", "Mask");
    const std::uint32_t bins = to_unsigned(nBins, "n_bins");
    Config config = make_config(nRealizations, convergence, seed, cellSize);
    config.rejectCrossings = to_bool(rejectCrossings, "reject_crossings");
    config.maxUnobservedPixelsCrossed = to_unsigned(maxUnobservedPixelsCrossed, "max_unobserved_pixels_crossed");
    config.verbosity = to_verbosity(verbosity);
    std::ostringstream log;
    config.log = &log;

    RedshiftCut cut;
    if (!redshiftCut.is_none()) {
        const std::vector<double> bounds = column(redshiftCut, "redshift_cut");
        // For example, (0.2, 0.8) passes, while a single value or three values are refused with
        // their count.
        if (bounds.size() != 2)
            PRAVOL_THROW("redshift_cut must be a (min, max) pair; it holds " + std::to_string(bounds.size()) +
                         " values");
        // Their order and finiteness are for the core to judge.
        cut.min = bounds[0];
        cut.max = bounds[1];
    }
    // Testing tracers alone is enough, because the check above makes randoms given exactly when
    // tracers is.
    const bool cartesian = !tracers.is_none();
    std::vector<double> tracerRows, randomRows;
    if (cartesian) {
        tracerRows = rows3(tracers, "tracers");
        randomRows = rows3(randoms, "randoms");
    }

    Result result;
    {
        const LockReleased released;
        // For example, tracers given and no mask selects the second branch, which passes the sky
        // area converted above.
        if (cartesian && skyMask)
            result = reconstructLightcone(tracerRows, randomRows, tracerSkyRows, randomSkyRows, *skyMask, bins, table,
                                          config, cut);
        else if (cartesian)
            result = reconstructLightcone(tracerRows, randomRows, tracerSkyRows, randomSkyRows, area, bins, table,
                                          config, cut);
        else if (skyMask)
            result = reconstructLightcone(tracerSkyRows, randomSkyRows, *skyMask, bins, table, config, cut);
        else
            result = reconstructLightcone(tracerSkyRows, randomSkyRows, area, bins, table, config, cut);
    }
    result.config.log = nullptr;
    emit_log(log.str());
    // The degrees flag makes the result's sky properties convert back to degrees on read.
    return wrap(PyResult(std::move(result), degrees));
}

// The result and the mask stay referenced by the arguments while the lock is
// released, so they outlive the call.
void reject_mask_crossings(nb::object result, nb::object mask, nb::object maxUnobservedPixelsCrossed) {
    PyResult& record = instance<PyResult>(result, "result", "Result");
    const Mask& skyMask = instance<Mask>(mask, "mask", "Mask");
    const std::uint32_t maximum = to_unsigned(maxUnobservedPixelsCrossed, "max_unobserved_pixels_crossed");
    {
        // The filter rewrites the flags and the summaries in place, so views
        // handed out before show the new values.
        const LockReleased released;
        rejectMaskCrossings(record, skyMask, maximum);
    }
    // The cached degrees copy of lagrangian_sky holds the values from before the filter. Dropping
    // it makes the next read build a new one. The tracers' sky copy stays, because tracers are not
    // rewritten.
    record.lagrangianSkyArray = nb::object();
}

// The arrays keep their storage (the summaries rewrite them at their
// lengths), so views handed out before show the new values.
void recompute_means(nb::object result) {
    PyResult& record = instance<PyResult>(result, "result", "Result");
    // This runs with the lock held, unlike the filter above.
    recomputeMeans(record);
    record.lagrangianSkyArray = nb::object();
}

}  // namespace

// Parameters after kw_only are keyword-only. n_bins, distances and angle_unit have no default
// there, so a caller must name them.
void define_reconstruction(nb::module_& m) {
    def_function(m, "reconstruct_box", &reconstruct_box, param("tracers"), param("randoms") = nb::none(),
                 nb::kw_only(), param("mps") = nb::none(), param("n_realizations") = 1, param("convergence") = 0.001,
                 param("seed") = 0, param("cell_size") = 4.0, param("verbosity") = "normal",
                 "Reconstruct in box geometry, with a constant mean particle separation, given or that of the "
                 "tracers' bounding box.");
    def_function(m, "reconstruct_lightcone", &reconstruct_lightcone, param("tracers_sky"), param("randoms_sky"),
                 nb::kw_only(), param("sky_area_deg2") = nb::none(), param("mask") = nb::none(), param("n_bins"),
                 param("distances"), param("angle_unit"), param("tracers") = nb::none(),
                 param("randoms") = nb::none(), param("n_realizations") = 1, param("convergence") = 0.001,
                 param("seed") = 0, param("cell_size") = 4.0, param("redshift_cut") = nb::none(),
                 param("reject_crossings") = true, param("max_unobserved_pixels_crossed") = 0,
                 param("verbosity") = "normal", "Reconstruct in lightcone geometry.");
    // With the default of 0, any displacement whose path crosses even one unobserved pixel is
    // marked invalid.
    def_function(m, "reject_mask_crossings", &reject_mask_crossings, param("result"), param("mask"),
                 param("max_unobserved_pixels_crossed") = 0,
                 "Mark as invalid the displacements whose path crosses more than max_unobserved_pixels_crossed "
                 "distinct unobserved pixels of the mask. Updates result in place.");
    def_function(m, "recompute_means", &recompute_means, param("result"),
                 "Recompute valid_realizations, mean_displacement, lagrangian and lagrangian_sky from displacement "
                 "and valid, as the reconstruction computes them. Updates result in place.");
}

}  // namespace pravol::python
