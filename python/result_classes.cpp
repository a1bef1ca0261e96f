// The classes that present a reconstruction: SelectionCounts, MpsProfile and
// Result, with read-only properties. Array properties are views of the
// record's storage owned by the Python object, except the sky arrays in
// degrees, which are converted copies kept by the object.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

using Selection = pravol::SelectionCounts;

// Any geometry other than Lightcone reports as "box".
const char* geometry_name(Geometry geometry) { return geometry == Geometry::Lightcone ? "lightcone" : "box"; }

// Each accessor fetches the C++ record held by the Python object, passing the class name that
// self_record takes.
Selection& selection_of(nb::handle self) { return self_record<Selection>(self, "SelectionCounts"); }
MpsProfile& profile_of(nb::handle self) { return self_record<MpsProfile>(self, "MpsProfile"); }
PyResult& result_of(nb::handle self) { return self_record<PyResult>(self, "Result"); }

// The counts are widened to size_t so they can build the shapes of the array views below.
std::size_t objects_of(const PyResult& r) { return static_cast<std::size_t>(r.nObjects); }
std::size_t realizations_of(const PyResult& r) { return static_cast<std::size_t>(r.nRealizations); }

// The arrays are checked against the shape of displacement. The function builds a box result and
// makes it a lightcone when tracers_sky is given. It then fills the derived members with
// recomputeMeans, the same function the Python-level recompute_means calls.
Returns<PyResult> from_arrays(nb::object displacement, nb::object matchedRandom, nb::object valid, nb::object tracers,
                       nb::object tracersSky, nb::object angleUnit, nb::object distances,
                       nb::object outsideRedshiftCut, nb::object outsideMask, nb::object seed) {
    Float64View view = float64_ndarray(displacement, "displacement");
    const std::vector<std::size_t>& shape = view.shape();
    // For example, shape (2, 100, 3) is accepted. Shapes (0, 100, 3), (2, 0, 3) and (2, 100) are
    // refused.
    if (shape.size() != 3 || shape[2] != 3 || shape[0] == 0 || shape[1] == 0)
        PRAVOL_THROW("displacement must have shape (n_realizations, n_objects, 3), neither 0; it has shape " +
                     shape_string(shape));
    // R and N from displacement fix the shapes that every other array must have: (R, N, 3) for
    // matched_random, (R, N) for valid, and (N, 3) for tracers.
    const std::size_t R = shape[0];
    const std::size_t N = shape[1];

    Result result;
    result.nObjects = N;
    result.nRealizations = static_cast<std::uint32_t>(R);
    result.geometry = Geometry::Box;
    result.config.nRealizations = static_cast<std::uint32_t>(R);
    // The record holds its own copy, so later changes to the caller's array do not reach it.
    result.displacement = view.copy();

    result.matchedRandom = shaped(matchedRandom, "matched_random", {R, N, 3});
    result.valid = flags(valid, "valid", {R, N});
    result.tracers = shaped(tracers, "tracers", {N, 3});
    // An omitted flag array becomes N zeros, so no tracer is marked outside.
    result.outsideRedshiftCut = outsideRedshiftCut.is_none()
                                    ? std::vector<std::uint8_t>(N, 0)
                                    : flags(outsideRedshiftCut, "outside_redshift_cut", {N});
    result.outsideMask =
        outsideMask.is_none() ? std::vector<std::uint8_t>(N, 0) : flags(outsideMask, "outside_mask", {N});
    // The seed is stored as given. Nothing is drawn here when it is 0.
    result.config.seed = to_unsigned(seed, "seed");

    bool degrees = false;
    if (tracersSky.is_none()) {
        // angle_unit and distances only describe tracers_sky, so either of them without it is
        // refused.
        if (!angleUnit.is_none() || !distances.is_none())
            PRAVOL_THROW(
                "angle_unit and distances describe tracers_sky; give them with it, for a lightcone result, or not at "
                "all");
    } else {
        degrees = in_degrees(angleUnit);
        result.geometry = Geometry::Lightcone;
        result.tracersSky = shaped(tracersSky, "tracers_sky", {N, 3});
        // The record keeps sky coordinates in radians, as the reconstruction calls pass them to
        // the core. The degrees flag converts them back when read.
        if (degrees) sky_to_radians(result.tracersSky, "tracers_sky");
        const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
        // The table is copied into a shared const DistanceTable. The result then no longer depends
        // on the Python DistanceTable object staying alive.
        result.distances = std::make_shared<const DistanceTable>(table);
    }

    recomputeMeans(result);
    return wrap(PyResult(std::move(result), degrees));
}

}  // namespace

// Every property reads the record each time it is accessed. Nothing here is cached.
void define_selection_counts(nb::module_& m) {
    nb::class_<Selection>(m, "SelectionCounts", "What a lightcone reconstruction left out, and why. Read-only.")
        .def_prop_ro(
            "redshift_cut",
            [](nb::handle self) -> nb::object {
                const Selection& s = selection_of(self);
                // An empty optional means that no cut was applied, and it is reported as None
                // rather than as a pair.
                if (!s.redshiftCut) return nb::none();
                return nb::make_tuple(s.redshiftCut->min, s.redshiftCut->max);
            },
            "The (min, max) of the redshift cut, or None when no cut was applied.")
        .def_prop_ro("mask_applied", [](nb::handle self) { return selection_of(self).maskApplied; })
        .def_prop_ro("tracers", [](nb::handle self) { return selection_of(self).tracers; })
        .def_prop_ro("tracers_outside_redshift_cut",
                     [](nb::handle self) { return selection_of(self).tracersOutsideRedshiftCut; })
        .def_prop_ro("tracers_outside_mask", [](nb::handle self) { return selection_of(self).tracersOutsideMask; })
        .def_prop_ro("tracers_outside_both", [](nb::handle self) { return selection_of(self).tracersOutsideBoth; })
        .def_prop_ro("randoms", [](nb::handle self) { return selection_of(self).randoms; })
        .def_prop_ro("randoms_outside_redshift_cut",
                     [](nb::handle self) { return selection_of(self).randomsOutsideRedshiftCut; })
        .def_prop_ro("randoms_outside_mask", [](nb::handle self) { return selection_of(self).randomsOutsideMask; })
        .def_prop_ro("randoms_outside_both", [](nb::handle self) { return selection_of(self).randomsOutsideBoth; })
        .def_prop_ro(
            "max_unobserved_pixels_crossed",
            [](nb::handle self) -> nb::object {
                const Selection& s = selection_of(self);
                // An empty optional means that no mask filter has run on the result.
                if (!s.maxUnobservedPixelsCrossed) return nb::none();
                return nb::int_(*s.maxUnobservedPixelsCrossed);
            },
            "The threshold of the latest mask filter applied to the result, or None when none was.")
        .def_prop_ro("displacements", [](nb::handle self) { return selection_of(self).displacements; })
        .def_prop_ro("displacements_crossing_mask",
                     [](nb::handle self) { return selection_of(self).displacementsCrossingMask; })
        .def("__repr__", [](nb::handle self) {
            // An instance made through __new__ has no record to report; the
            // refusal of such an instance shows its repr, so this must not refuse.
            if (!nb::inst_ready(self)) {
                // For an instance that is not ready, the base object repr is used, which needs no
                // record.
                PyObject* plain = PyBaseObject_Type.tp_repr(self.ptr());
                if (!plain) throw nb::python_error();
                return nb::steal<nb::str>(plain);
            }
            std::string text = selection_of(self).message();
            // An empty message means nothing was left out, so a fixed text stands in.
            if (text.empty()) return nb::str("SelectionCounts(no selection)");
            // The report's last line ends in a newline, which a repr does not.
            text.pop_back();
            return python_text(text);
        });
}

void define_mps_profile(nb::module_& m) {
    nb::class_<MpsProfile> cls(m, "MpsProfile",
                               "The mean particle separation of a lightcone as a function of redshift. Read-only.");
    cls.def_prop_ro(
            "redshift",
            [](nb::handle self) {
                const MpsProfile& p = profile_of(self);
                // The shape comes from the vector's own length, so view_of's size check holds.
                // Passing self as owner keeps the profile alive for as long as the array.
                return float64_view(self, p.redshift, {p.redshift.size()}, "redshift");
            },
            "Bin centres, shape (n_bins,).")
        .def_prop_ro(
            "mps",
            [](nb::handle self) {
                const MpsProfile& p = profile_of(self);
                return float64_view(self, p.mps, {p.mps.size()}, "mps");
            },
            "Mean particle separation at each centre, Mpc/h, shape (n_bins,).")
        .def_prop_ro(
            "count",
            [](nb::handle self) {
                const MpsProfile& p = profile_of(self);
                return uint64_view(self, p.count, {p.count.size()}, "count");
            },
            "Tracers in each bin, shape (n_bins,).")
        .def_prop_ro("redshift_min", [](nb::handle self) { return profile_of(self).redshiftMin; })
        .def_prop_ro("redshift_max", [](nb::handle self) { return profile_of(self).redshiftMax; })
        .def_prop_ro("representative", [](nb::handle self) { return profile_of(self).representative; });
    def_method(
        cls, "at",
        [](nb::handle self, nb::object z) {
            const MpsProfile& p = profile_of(self);
            // elementwise applies p.at to each value of z. The lambda captures the profile by
            // reference, and self keeps that profile alive for the call.
            return elementwise(z, "z", [&p](double v) { return p.at(v); });
        },
        param("z"), "The mps at each redshift, linear between the nodes and beyond them.");
}

void define_result(nb::module_& m) {
    nb::class_<PyResult> cls(m, "Result", "Displacement field produced by a reconstruction.");
    // The static from_arrays builds a Result without reconstructing. The properties that follow
    // are read-only, and each one reads the record on every access.
    def_static(cls, "from_arrays", &from_arrays, param("displacement"), param("matched_random"), param("valid"),
               param("tracers"), nb::kw_only(), param("tracers_sky") = nb::none(), param("angle_unit") = nb::none(),
               param("distances") = nb::none(), param("outside_redshift_cut") = nb::none(),
               param("outside_mask") = nb::none(), param("seed") = 0,
               "Build a result from its arrays, as read back from a file; the means are recomputed.")
        .def_prop_ro("n_objects", [](nb::handle self) { return result_of(self).nObjects; })
        .def_prop_ro("n_realizations", [](nb::handle self) { return result_of(self).nRealizations; })
        .def_prop_ro(
            "geometry", [](nb::handle self) { return geometry_name(result_of(self).geometry); },
            "\"box\" or \"lightcone\".")
        .def_prop_ro(
            "angle_unit",
            [](nb::handle self) -> nb::object {
                const PyResult& r = result_of(self);
                // A box has no sky arrays, so it has no unit to report.
                if (r.geometry == Geometry::Box) return nb::none();
                return nb::str(r.inDegrees ? "deg" : "rad");
            },
            "The angle_unit of the sky arrays, that of the call; None for a box.")
        .def_prop_ro(
            "seed", [](nb::handle self) { return result_of(self).config.seed; },
            "The seed used: the drawn one when 0 was given.")
        .def_prop_ro(
            "displacement",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                // The shape is built from the record's counts. For example, 2 realizations of 100
                // objects need 600 doubles, and view_of refuses a record whose vector holds a
                // different count.
                return float64_view(self, r.displacement, {realizations_of(r), objects_of(r), 3}, "displacement");
            },
            "Displacements, shape (n_realizations, n_objects, 3).")
        .def_prop_ro(
            "matched_random",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                // The last argument is the record's member name, which is quoted in view_of's
                // message when the record is malformed.
                return float64_view(self, r.matchedRandom, {realizations_of(r), objects_of(r), 3}, "matchedRandom");
            },
            "Cartesian position of the random matched to each tracer, shape (n_realizations, n_objects, 3).")
        .def_prop_ro(
            "valid",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                // valid is stored as one byte per flag and shown to NumPy as bool.
                return bool_view(self, r.valid, {realizations_of(r), objects_of(r)}, "valid");
            },
            "Whether each displacement is valid, shape (n_realizations, n_objects).")
        .def_prop_ro(
            "valid_realizations",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return uint32_view(self, r.validRealizations, {objects_of(r)}, "validRealizations");
            },
            "Number of valid realizations per tracer, shape (n_objects,).")
        .def_prop_ro(
            "mean_displacement",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return float64_view(self, r.meanDisplacement, {objects_of(r), 3}, "meanDisplacement");
            },
            "Displacement averaged over the valid realizations, shape (n_objects, 3).")
        .def_prop_ro(
            "tracers",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return float64_view(self, r.tracers, {objects_of(r), 3}, "tracers");
            },
            "Cartesian position of each tracer, shape (n_objects, 3).")
        .def_prop_ro(
            "tracers_sky",
            [](nb::handle self) {
                PyResult& r = result_of(self);
                // sky_array returns None when the member is empty, as in a box, and a radian view
                // otherwise. For degrees it returns the copy kept in tracersSkyArray, built on the
                // first read.
                return sky_array(self, r.tracersSky, r.inDegrees, r.tracersSkyArray, "tracersSky");
            },
            "Sky coordinates of each tracer in angle_unit, shape (n_objects, 3); None for a box.")
        .def_prop_ro(
            "lagrangian",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return float64_view(self, r.lagrangian, {objects_of(r), 3}, "lagrangian");
            },
            "Mean Lagrangian position, tracers + mean_displacement, shape (n_objects, 3).")
        .def_prop_ro(
            "filtered_nside", [](nb::handle self) { return result_of(self).filteredNside; },
            "NSIDE of the mask the result was filtered against, 0 if none.")
        .def_prop_ro(
            "outside_redshift_cut",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return bool_view(self, r.outsideRedshiftCut, {objects_of(r)}, "outsideRedshiftCut");
            },
            "Whether each tracer lay outside the redshift cut, shape (n_objects,).")
        .def_prop_ro(
            "outside_mask",
            [](nb::handle self) {
                const PyResult& r = result_of(self);
                return bool_view(self, r.outsideMask, {objects_of(r)}, "outsideMask");
            },
            "Whether each tracer fell on an unobserved pixel of the mask, shape (n_objects,).")
        .def_prop_ro(
            "selection",
            [](nb::handle self) {
                PyResult& r = result_of(self);
                // reference_internal ties the returned SelectionCounts to self, so the record
                // embedded in the result stays alive while the Python object is referenced.
                return nb::cast(&r.selection, nb::rv_policy::reference_internal, self);
            },
            "What the reconstruction left out, and why.")
        .def_prop_ro(
            "lagrangian_sky",
            [](nb::handle self) {
                PyResult& r = result_of(self);
                // reject_mask_crossings and recompute_means clear lagrangianSkyArray, so the
                // degrees copy is rebuilt from the rewritten values.
                return sky_array(self, r.lagrangianSky, r.inDegrees, r.lagrangianSkyArray, "lagrangianSky");
            },
            "Sky coordinates of each tracer's mean Lagrangian position in angle_unit, shape (n_objects, 3); None for "
            "a box.")
        .def_prop_ro(
            "mps",
            [](nb::handle self) -> nb::object {
                const PyResult& r = result_of(self);
                // A NaN mps is reported as None.
                if (std::isnan(r.mps)) return nb::none();
                return nb::float_(r.mps);
            },
            "Box: the mean particle separation used, Mpc/h; None for a lightcone.")
        .def_prop_ro(
            "mps_profile",
            [](nb::handle self) -> nb::object {
                PyResult& r = result_of(self);
                // An empty profile is reported as None.
                if (r.mpsProfile.redshift.empty()) return nb::none();
                return nb::cast(&r.mpsProfile, nb::rv_policy::reference_internal, self);
            },
            "Lightcone: the mps(z) profile; None for a box.")
        .def_prop_ro(
            "elapsed_seconds", [](nb::handle self) { return result_of(self).elapsedSeconds; },
            "Wall time of the call that made the result, in seconds.");
}

}  // namespace pravol::python
