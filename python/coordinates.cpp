// The coordinate functions to_cartesian and to_sky: sky rows and Cartesian
// rows converted through a distance table.
#include "module.hpp"

#include "pravol/DistanceTable.hpp"
#include "pravol/Lightcone.hpp"

#include <utility>
#include <vector>

namespace pravol::python {
namespace {

// Sky rows come in as a flat vector of three doubles per row, and are turned into radians only
// when the unit is degrees, so toCartesian always receives radians. The distance table and unit
// are converted before the rows, so a bad table or unit is reported before any problem with the
// rows.
Float64Rows to_cartesian_rows(nb::object sky, nb::object distances, nb::object angleUnit) {
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const bool degrees = in_degrees(angleUnit);
    std::vector<double> rows = rows3(sky, "sky");
    if (degrees) sky_to_radians(rows, "sky");
    std::vector<double> cartesian = toCartesian(rows, table);
    // The flat result holds three values per row, so two sky rows give six doubles, n = 2 and an
    // array of shape (2, 3).
    const std::size_t n = cartesian.size() / 3;
    return to_float64_array(std::move(cartesian), {n, 3});
}

// The reverse of to_cartesian_rows: toSky works in radians, so the unit is applied to its output
// rather than to its input.
Float64Rows to_sky_rows(nb::object cartesian, nb::object distances, nb::object angleUnit) {
    const DistanceTable& table = instance<DistanceTable>(distances, "distances", "DistanceTable");
    const bool degrees = in_degrees(angleUnit);
    std::vector<double> rows = rows3(cartesian, "cartesian");
    // toSky folds the right ascension into [0, 2pi) already.
    std::vector<double> sky = toSky(rows, table);
    // The vector is moved into skyToDegrees and its result moved back, so only one sky buffer is
    // kept at a time.
    if (degrees) sky = skyToDegrees(std::move(sky));
    const std::size_t n = sky.size() / 3;
    return to_float64_array(std::move(sky), {n, 3});
}

}  // namespace

// angle_unit is keyword-only and has no default, so each call must name the unit.
void define_coordinates(nb::module_& m) {
    def_function(m, "to_cartesian", &to_cartesian_rows, param("sky"), param("distances"), nb::kw_only(),
                 param("angle_unit"), "Convert sky coordinates, shape (N, 3), to Cartesian ones in Mpc/h.");
    def_function(m, "to_sky", &to_sky_rows, param("cartesian"), param("distances"), nb::kw_only(),
                 param("angle_unit"), "Convert Cartesian coordinates, shape (N, 3), in Mpc/h, to sky coordinates.");
}

}  // namespace pravol::python
