// The class Mask: a HEALPix sky mask read from a FITS file or built from a
// full-sky map in memory, and the test of directions against it.
#include "module.hpp"

#include "pravol/Mask.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace pravol::python {
namespace {

const Mask& mask_of(nb::handle self) { return self_record<Mask>(self, "Mask"); }

Returns<Mask> from_array(nb::object values, nb::object nest) {
    // nest is converted first, so a bad nest is refused before values is examined.
    const PixelOrdering ordering = to_bool(nest, "nest") ? PixelOrdering::Nested : PixelOrdering::Ring;
    nb::object array;
    try {
        array = python_functions().asarray(values);
    } catch (nb::python_error& error) {
        PRAVOL_THROW("values cannot be converted to an array: " + exception_text(error));
    }
    // Booleans and integers are maps too; complex numbers, text and objects are not.
    nb::object dtype = array.attr("dtype");
    // Kind is read through str() of the dtype's kind attribute.
    const std::string kind = nb::str(dtype.attr("kind")).c_str();
    if (kind != "b" && kind != "i" && kind != "u" && kind != "f")
        PRAVOL_THROW("values must hold real numbers; its dtype is " + repr_of(dtype));
    // Booleans and integers are converted to float64 here, so True becomes 1.0 and counts as
    // observed under the greater-than-zero rule.
    Float64View view = float64_ndarray(array, "values");
    if (view.ndim() != 1) PRAVOL_THROW("values must be one-dimensional; it has shape " + shape_string(view.shape()));
    return wrap(Mask(view.data(), view.size(), ordering));
}

// ra and dec are broadcast together, so a scalar ra with an array dec of shape (5,) gives a result
// of shape (5,).
BoolArray allows(nb::handle self, nb::object ra, nb::object dec, nb::object angleUnit) {
    const Mask& mask = mask_of(self);
    const bool degrees = in_degrees(angleUnit);
    nb::object raArray = float64_array(ra, "ra");
    nb::object decArray = float64_array(dec, "dec");
    nb::object broadcast;
    try {
        // Shapes that cannot broadcast, such as (3,) and (4,), are reported with NumPy's own
        // message.
        broadcast = python_functions().broadcast_arrays(raArray, decArray);
    } catch (nb::python_error& error) {
        PRAVOL_THROW("ra and dec cannot be broadcast together: " + exception_text(error));
    }
    const Float64View raView = float64_ndarray(broadcast[0], "ra");
    const Float64View decView = float64_ndarray(broadcast[1], "dec");
    const std::size_t n = raView.size();
    std::vector<std::uint8_t> out(n, 0);
    // This constant is pi/180, the number of radians in one degree.
    const double degree = 0.017453292519943295;
    for (std::size_t i = 0; i < n; ++i) {
        double r = raView.data()[i];
        double d = decView.data()[i];
        // Values given in radians reach the core unchecked here; only degree declinations are
        // range-tested before conversion.
        if (degrees) {
            // NaN and infinite declinations go on to the core, which refuses them.
            if (std::isfinite(d) && std::fabs(d) > 90.0)
                PRAVOL_THROW("the declination is " + internal::format_fixed(d) +
                             " degrees; it must lie in [-90, 90]");
            r *= degree;
            d *= degree;
        }
        // Results are stored as 0 or 1 bytes and returned as a boolean array with the broadcast
        // shape.
        out[i] = mask.allows(r, d) ? 1 : 0;
    }
    return to_bool_array(std::move(out), raView.shape());
}

}  // namespace

void define_mask(nb::module_& m) {
    nb::class_<Mask> cls(m, "Mask",
                         "HEALPix mask read from a FITS file or built from a full-sky map in memory: a pixel is "
                         "observed when its value is greater than 0. Immutable.");
    def_method(
        cls, "__init__", [](Mask* self, nb::object fitsFile) { new (self) Mask(to_path(fitsFile, "fits_file")); },
        param("fits_file"));
    def_static(cls, "from_array", &from_array, param("values"), param("nest") = false,
               "A full-sky HEALPix map given in memory, one value per pixel; nest=True for NESTED.")
        .def_prop_ro("nside", [](nb::handle self) { return mask_of(self).nside(); })
        .def_prop_ro(
            "sky_area_deg2", [](nb::handle self) { return mask_of(self).skyAreaDeg2(); },
            "Area covered by the observed pixels, in square degrees.");
    // angle_unit is keyword-only with no default, so every call must name its unit.
    def_method(cls, "allows", &allows, param("ra"), param("dec"), nb::kw_only(), param("angle_unit"),
               "Whether each direction falls in an observed pixel.");
}

}  // namespace pravol::python
