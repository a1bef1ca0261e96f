// The class RealSpaceCatalog: a catalogue moved to real space, with read-only
// properties. Array properties are views of the record's storage owned by the
// Python object, except sky in degrees, a converted copy kept by the object.
#include "module.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pravol::python {
namespace {

// Every property getter below reaches the catalogue through this, handing self_record the Python
// object and the class name "RealSpaceCatalog".
PyCatalog& catalog_of(nb::handle self) { return self_record<PyCatalog>(self, "RealSpaceCatalog"); }

// The record's count as a size_t, for the shapes of the views: cartesian takes {n, 3}, so a
// catalogue of 10 objects is read as 30 doubles, while shift, factor, status and the per-tracer
// counts take {n}, 10 entries each.
std::size_t objects_of(const PyCatalog& c) { return static_cast<std::size_t>(c.nObjects); }

}  // namespace

// Only read-only properties are defined here. Each array getter passes self along with the member,
// so the view it returns is tied to the Python object whose record holds the data, and the scalar
// getters return the stored values directly.
void define_real_space_catalog(nb::module_& m) {
    nb::class_<PyCatalog>(m, "RealSpaceCatalog", "A catalogue moved to real space; row i describes input tracer i.")
        .def_prop_ro("n_objects", [](nb::handle self) { return catalog_of(self).nObjects; })
        .def_prop_ro(
            "geometry",
            [](nb::handle self) { return catalog_of(self).geometry == Geometry::Lightcone ? "lightcone" : "box"; },
            "\"box\" or \"lightcone\".")
        .def_prop_ro(
            "angle_unit",
            [](nb::handle self) -> nb::object {
                const PyCatalog& c = catalog_of(self);
                // A box has no angles and so no unit. A lightcone reports the unit its sky was
                // kept in: "deg" when inDegrees is set, "rad" otherwise.
                if (c.geometry == Geometry::Box) return nb::none();
                return nb::str(c.inDegrees ? "deg" : "rad");
            },
            "The angle_unit of sky, that of the result corrected; None for a box.")
        .def_prop_ro(
            "sky",
            [](nb::handle self) {
                // Taken without const because sky_array receives the skyArray member, as well as
                // the stored sky and the unit flag, and per the file's header that member is where
                // the copy in degrees is kept.
                PyCatalog& c = catalog_of(self);
                return sky_array(self, c.sky, c.inDegrees, c.skyArray, "sky");
            },
            "Lightcone: right ascension and declination of each tracer and its corrected redshift, in angle_unit, "
            "shape (n_objects, 3); None for a box.")
        .def_prop_ro(
            "cartesian",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                // Row-major (n_objects, 3) over the flat vector: coordinate j of tracer i is
                // cartesian[3 * i + j].
                return float64_view(self, c.cartesian, {objects_of(c), 3}, "cartesian");
            },
            "Corrected Cartesian positions, Mpc/h, shape (n_objects, 3); NaN rows for the tracers not moved.")
        .def_prop_ro(
            "shift",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                return float64_view(self, c.shift, {objects_of(c)}, "shift");
            },
            "Shift applied along the line of sight, Mpc/h, shape (n_objects,); NaN where none was.")
        .def_prop_ro(
            "factor",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                return float64_view(self, c.factor, {objects_of(c)}, "factor");
            },
            "The factor f/(b + 3f/5) at each tracer, shape (n_objects,); NaN for those left out.")
        .def_prop_ro(
            "status",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                // status gets its own view type rather than a float view; its codes, one per
                // tracer, are the four listed in the docstring below.
                return status_view(self, c.status, {objects_of(c)}, "status");
            },
            "What the correction did with each tracer, shape (n_objects,): 0 corrected, 1 moved by its neighbours, "
            "2 no valid neighbour, 3 left out.")
        .def_prop_ro(
            "valid_realizations",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                // The counts are exposed as unsigned 32-bit views of the record's vectors, one
                // entry per tracer, as are n_neighbours and n_realizations_averaged below.
                return uint32_view(self, c.validRealizations, {objects_of(c)}, "validRealizations");
            },
            "Valid realizations of each tracer, as in the result, shape (n_objects,).")
        .def_prop_ro(
            "n_neighbours",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                return uint32_view(self, c.nNeighbours, {objects_of(c)}, "nNeighbours");
            },
            "Valid tracers averaged for each tracer, shape (n_objects,).")
        .def_prop_ro(
            "n_realizations_averaged",
            [](nb::handle self) {
                const PyCatalog& c = catalog_of(self);
                return uint32_view(self, c.nRealizationsAveraged, {objects_of(c)}, "nRealizationsAveraged");
            },
            "Sum of the valid realizations of those tracers, shape (n_objects,).")
        .def_prop_ro(
            "n_extrapolated", [](nb::handle self) { return catalog_of(self).nExtrapolated; },
            "Tracers at whose redshift b(z) was extrapolated; 0 for a box.")
        .def_prop_ro(
            "sigma", [](nb::handle self) { return catalog_of(self).sigma; }, "The width of the average, Mpc/h.")
        .def_prop_ro("weight_by_realizations",
                     [](nb::handle self) { return catalog_of(self).weightByRealizations; })
        .def_prop_ro(
            "axis",
            [](nb::handle self) -> nb::object {
                const PyCatalog& c = catalog_of(self);
                // axis, box_redshift and box_bias describe a box only: for a lightcone each
                // answers None rather than whatever number the record holds.
                if (c.geometry == Geometry::Lightcone) return nb::none();
                return nb::int_(c.axis);
            },
            "Box: the line-of-sight axis; None for a lightcone.")
        .def_prop_ro(
            "box_redshift",
            [](nb::handle self) -> nb::object {
                const PyCatalog& c = catalog_of(self);
                // Same rule as axis: the stored redshift is shown only for a box.
                if (c.geometry == Geometry::Lightcone) return nb::none();
                return nb::float_(c.boxRedshift);
            },
            "Box: the redshift of the box; None for a lightcone.")
        .def_prop_ro(
            "box_bias",
            [](nb::handle self) -> nb::object {
                const PyCatalog& c = catalog_of(self);
                if (c.geometry == Geometry::Lightcone) return nb::none();
                return nb::float_(c.boxBias);
            },
            "Box: the bias of the tracers; None for a lightcone.")
        .def_prop_ro(
            "elapsed_seconds", [](nb::handle self) { return catalog_of(self).elapsedSeconds; },
            "Wall time of the call that made the catalogue, in seconds.");
}

}  // namespace pravol::python
