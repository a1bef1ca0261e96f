// Writers of the product files. The grouped products (displacements,
// real-space catalogue) are built from column groups: a run of adjacent
// columns with a fill that writes the group's cells of one row straight from
// the record being written, so no column copy of the record is ever made.
#include "pravol/Writers.hpp"

#include "pravol/Support.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace pravol::io {
namespace {

// Written as the PRAVOLV keyword, both through header_keywords and through the keyword list that
// writeMpsProfile builds itself.
const char* const packageVersion = "0.1.0";

// These descriptions are shared by writeDisplacements and writeDisplacementField, so the columns
// that both products hold carry the same text.
const char* const indexDescription = "row of the tracer in the input catalogue, from 0";
const char* const cutFlagDescription = "1 if left out of the reconstruction by the redshift cut";
const char* const maskFlagDescription = "1 if left out of the reconstruction by the mask";
const char* const tracerDescription = "comoving position of the tracer";

// Indexed by the component k from 0 to 2. The third sky component is the redshift, so its unit is
// empty, while every Cartesian component is in Mpc/h.
const char* const skySuffixes[3] = {"RA", "Dec", "Red"};
const char* const skyUnits[3] = {"deg", "deg", ""};
const char* const cartesianSuffixes[3] = {"X", "Y", "Z"};
const char* const cartesianUnits[3] = {"Mpc/h", "Mpc/h", "Mpc/h"};

// A group's fill writes the cell of its k-th column to doubles[k] ('D' and
// 'J') or integers[k] ('K'). It refers to the record being written, so a
// group lives only within the writer call that built it.
struct Group {
    // These are the group's adjacent columns, in the order in which fill writes cells 0, 1 and 2.
    std::vector<Column> columns;
    // write_groups hands the fill both row buffers already offset to the group's first column. A
    // 'D' or 'J' cell k therefore goes to doubles[k] and a 'K' cell to integers[k], whichever
    // buffer its type uses.
    std::function<void(std::uint64_t row, double* doubles, std::int64_t* integers)> fill;
};

// Enumerator names, indexed by value, and the function name that the group
// errors record.
template <typename G>
struct GroupNames;

// check_groups indexes names by the enumerator's value, so the names must follow the enumeration's
// order. An enumerator with no name here is refused as not a DisplacementGroup.
template <>
struct GroupNames<DisplacementGroup> {
    static constexpr const char* function = "check_groups<pravol::io::DisplacementGroup>";
    static constexpr const char* type = "DisplacementGroup";
    // Eight names, so the values 0 to 7 are accepted.
    static constexpr const char* names[] = {"Index",        "TracerSky",         "LagrangianSky", "Tracer",
                                            "Lagrangian",   "Displacement",      "ValidRealizations",
                                            "Selection"};
};

template <>
struct GroupNames<CatalogGroup> {
    static constexpr const char* function = "check_groups<pravol::io::CatalogGroup>";
    static constexpr const char* type = "CatalogGroup";
    // Seven names, so the values 0 to 6 are accepted.
    static constexpr const char* names[] = {"Index",      "Sky",   "Cartesian", "ValidRealizations",
                                            "Neighbours", "Shift", "Status"};
};

// The Error records GroupNames<G>::function as the throwing function, together with this file and
// the line that the caller passes in.
template <typename G>
[[noreturn]] void refuse_group(const std::string& message, std::uint32_t line) {
    throw Error(message, __FILE__, GroupNames<G>::function, line);
}

// Each group is checked in turn: its range, then whether it repeats an earlier group, then,
// outside a lightcone, whether it is lightcone-only. The first group to fail throws. For example,
// {Tracer, Tracer} passes at i = 0 and is refused at i = 1 as given twice.
template <typename G>
void check_groups(const std::vector<G>& groups, Geometry geometry, const std::vector<G>& lightconeOnly) {
    constexpr std::size_t nNames = std::size(GroupNames<G>::names);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const G group = groups[i];
        // The cast goes to a signed 64-bit type so that a negative value cast into the enumeration
        // stays negative and is refused.
        const auto value = static_cast<std::int64_t>(group);
        // A value cast from an integer outside the enumeration has no name
        // to look up and no columns to write.
        if (value < 0 || static_cast<std::uint64_t>(value) >= nNames)
            refuse_group<G>("the group value " + std::to_string(value) + " is not a " + GroupNames<G>::type,
                            __LINE__);
        // Looked up only after the range check, so the index is always within names.
        const std::string name = GroupNames<G>::names[static_cast<std::size_t>(value)];
        // Only the groups before i are searched, so a duplicate is reported at its second
        // occurrence.
        if (std::find(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(i), group) !=
            groups.begin() + static_cast<std::ptrdiff_t>(i))
            refuse_group<G>("the group " + name + " is given twice", __LINE__);
        // Any geometry other than Lightcone counts as a box here.
        if (geometry != Geometry::Lightcone &&
            std::find(lightconeOnly.begin(), lightconeOnly.end(), group) != lightconeOnly.end())
            refuse_group<G>("the group " + name + " describes a lightcone, and this is a box", __LINE__);
    }
}

// The two trailing members are left value-initialised. The grouped writers fill cells row by row
// instead, and only writeMpsProfile sets a column's values afterwards.
Column make_column(const std::string& name, char type, const std::string& description, const std::string& unit) {
    return Column{name, type, description, unit, {}, {}};
}

// Each row is one input object, so the row number is the object's index, written as a 'K' integer
// cell.
Group index_group() {
    Group group;
    group.columns.push_back(make_column("index", 'K', indexDescription, ""));
    group.fill = [](std::uint64_t row, double*, std::int64_t* integers) {
        integers[0] = static_cast<std::int64_t>(row);
    };
    return group;
}

// Builds three 'D' columns named prefix plus suffix, which share one description. The fill keeps a
// reference to values, so the vector must outlive the group. Row r reads values[3r] to
// values[3r+2]; row 2, for example, reads entries 6, 7 and 8.
Group triple(const std::vector<double>& values, const std::string& prefix, const char* const suffixes[3],
             const std::string& description, const char* const units[3], bool sky) {
    Group group;
    for (std::size_t k = 0; k < 3; ++k) group.columns.push_back(make_column(prefix + suffixes[k], 'D', description, units[k]));
    // Cartesian triples are copied as they are stored.
    if (!sky) {
        group.fill = [&values](std::uint64_t row, double* doubles, std::int64_t*) {
            const double* v = values.data() + 3 * row;
            doubles[0] = v[0];
            doubles[1] = v[1];
            doubles[2] = v[2];
        };
    } else {
        // skyToDegrees by itself leaves a negative right ascension negative:
        // fold into one turn first, so that the column lies in [0, 360). The
        // row buffer travels through skyToDegrees by move and is reused.
        group.fill = [&values, degrees = std::vector<double>(3)](std::uint64_t row, double* doubles,
                                                                  std::int64_t*) mutable {
            const double* v = values.data() + 3 * row;
            // Restores three slots, whatever the size of the vector that the previous call's
            // skyToDegrees handed back.
            degrees.resize(3);
            // Only the right ascension is folded; the declination and the redshift go to
            // skyToDegrees unchanged.
            degrees[0] = pravol::internal::fold_ra(v[0]);
            degrees[1] = v[1];
            degrees[2] = v[2];
            degrees = skyToDegrees(std::move(degrees));
            doubles[0] = degrees[0];
            doubles[1] = degrees[1];
            doubles[2] = degrees[2];
        };
    }
    return group;
}

// The sky columns get the units deg, deg and none.
Group sky_triple(const std::vector<double>& values, const std::string& prefix, const std::string& description) {
    return triple(values, prefix, skySuffixes, description, skyUnits, true);
}

// The Cartesian columns all get Mpc/h.
Group cartesian_triple(const std::vector<double>& values, const std::string& prefix,
                       const std::string& description) {
    return triple(values, prefix, cartesianSuffixes, description, cartesianUnits, false);
}

// Concatenates the groups' columns and records the column at which each group starts. For example,
// Index followed by Tracer gives first = {0, 1}, so Tracer writes doubles[1] to doubles[3]. Both
// buffers are offset alike, because they are indexed by column number whatever the cell's type.
void write_groups(const std::string& path, const std::vector<Group>& groups, std::uint64_t nRows,
                  const WriteOptions& options) {
    std::vector<Column> columns;
    std::vector<std::size_t> first;
    for (const Group& group : groups) {
        first.push_back(columns.size());
        columns.insert(columns.end(), group.columns.begin(), group.columns.end());
    }
    // groups and first are captured by reference; write runs inside this function, so both outlive
    // every call of fillRow.
    const RowFiller fillRow = [&groups, &first](std::uint64_t row, std::vector<double>& doubles,
                                                std::vector<std::int64_t>& integers) {
        for (std::size_t g = 0; g < groups.size(); ++g)
            groups[g].fill(row, doubles.data() + first[g], integers.data() + first[g]);
    };
    write(path, columns, nRows, fillRow, options);
}

// The message gives both counts. For example, 2997 tracers for 1000 objects reports 2997 where
// 3000 are expected.
void check_size(std::uint64_t actual, std::uint64_t expected, const std::string& what) {
    if (actual != expected)
        PRAVOL_THROW("cannot write " + what + ": it holds " + std::to_string(actual) + " entries where " +
                     std::to_string(expected) + " are expected");
}

// The shortest of 15, 16 and 17 significant digits that reads back as the
// same double. The text is parsed with from_chars rather than strtod, so that
// a decimal-comma locale cannot make an exact text look inexact.
std::string format_double(double value) {
    // Any double reaches precision 17 at the latest, because 17 significant digits always read
    // back exactly; that is why the last pass skips the parse. NaN never compares equal to itself,
    // so it also reaches 17 and is written as the stream prints it.
    std::string text;
    for (int precision = 15; precision <= 17; ++precision) {
        std::ostringstream out;
        // The classic locale makes the stream write a decimal point whatever the global locale is.
        out.imbue(std::locale::classic());
        out.precision(precision);
        out << value;
        text = out.str();
        if (precision == 17) break;
        double parsed = 0.0;
        const std::from_chars_result read = std::from_chars(text.data(), text.data() + text.size(), parsed);
        // For 0.1, the 15-digit text "0.1" reads back equal to the value and is kept.
        if (read.ec == std::errc() && parsed == value) break;
    }
    return text;
}

// These are the keywords common to the displacement products and the real-space catalogue: the
// product, the version, the geometry and the row count.
std::vector<Keyword> header_keywords(const std::string& product, Geometry geometry, std::uint64_t nObjects) {
    return {
        {"PRODUCT", product, "what the file holds"},
        {"PRAVOLV", packageVersion, "pravol version"},
        {"GEOMETRY", geometry == Geometry::Lightcone ? "lightcone" : "box", "geometry of the reconstruction"},
        {"NOBJECTS", std::to_string(nObjects), "rows: one per input object"},
    };
}

// Adds the run's settings, each only when it applies. MPS is added only for a box whose value is
// not NaN. The redshift-cut bounds are added one by one, only when finite, so a cut whose minimum
// is minus infinity writes only ZCUTMAX.
std::vector<Keyword> result_keywords(const std::string& product, const Result& result) {
    std::vector<Keyword> keywords = header_keywords(product, result.geometry, result.nObjects);
    keywords.push_back({"NREC", std::to_string(result.nRealizations), "realizations"});
    keywords.push_back({"SEED", std::to_string(result.config.seed), "seed of the random streams"});
    keywords.push_back(
        {"CONVERG", format_double(result.config.convergence), "convergence threshold of the swap loop"});
    if (result.geometry == Geometry::Box && !std::isnan(result.mps))
        keywords.push_back({"MPS", format_double(result.mps), "mean particle separation, Mpc/h"});
    const SelectionCounts& selection = result.selection;
    if (selection.redshiftCut && std::isfinite(selection.redshiftCut->min))
        keywords.push_back({"ZCUTMIN", format_double(selection.redshiftCut->min), "lower bound of the redshift cut"});
    if (selection.redshiftCut && std::isfinite(selection.redshiftCut->max))
        keywords.push_back({"ZCUTMAX", format_double(selection.redshiftCut->max), "upper bound of the redshift cut"});
    if (selection.maskApplied) keywords.push_back({"MASK", "1", "objects selected by a mask"});
    // A filter NSIDE of 0 adds no keyword.
    if (result.filteredNside != 0)
        keywords.push_back({"FILTNSID", std::to_string(result.filteredNside), "NSIDE of the mask filter"});
    if (selection.maxUnobservedPixelsCrossed)
        keywords.push_back({"MAXPIXCR", std::to_string(*selection.maxUnobservedPixelsCrossed),
                            "unobserved pixels a displacement may cross"});
    return keywords;
}

// The grouped products use precision 9 and the displacement field uses 17.
WriteOptions options_of(std::int32_t precision, std::vector<Keyword> keywords) {
    WriteOptions options;
    options.precision = precision;
    options.keywords = std::move(keywords);
    return options;
}

// A flag cell of the selection: an empty flag array means no object was left out.
double flag_at(const std::vector<std::uint8_t>& flags, std::uint64_t i) {
    // The flag is looked up by object index, which is why writeDisplacementField passes i rather
    // than its row j.
    return flags.empty() ? 0.0 : static_cast<double>(flags[i]);
}

// A 'J' column whose count is written through the doubles buffer, as the other 'J' cells of this
// file are; only 'K' cells go through integers.
template <typename T>
Group count_group(const std::vector<T>& values, const std::string& name, const std::string& description) {
    Group group;
    group.columns.push_back(make_column(name, 'J', description, ""));
    group.fill = [&values](std::uint64_t row, double* doubles, std::int64_t*) {
        doubles[0] = static_cast<double>(values[row]);
    };
    return group;
}

// Each array's size is checked against nObjects before the group is built, because the fills read
// 3 * row + 2 or row without bounds checks. For example, 1000 objects need 3000 entries in
// tracersSky.
Group displacement_group(DisplacementGroup which, const Result& result) {
    const std::uint64_t n = result.nObjects;
    switch (which) {
    case DisplacementGroup::Index:
        return index_group();
    case DisplacementGroup::TracerSky:
        check_size(result.tracersSky.size(), 3 * n, "tracersSky");
        return sky_triple(result.tracersSky, "trac",
                          "observed right ascension, declination and redshift of the tracer");
    case DisplacementGroup::LagrangianSky:
        check_size(result.lagrangianSky.size(), 3 * n, "lagrangianSky");
        return sky_triple(result.lagrangianSky, "lagr",
                          "sky coordinates of the mean Lagrangian position; redshift NaN beyond the distance table");
    case DisplacementGroup::Tracer:
        check_size(result.tracers.size(), 3 * n, "tracers");
        return cartesian_triple(result.tracers, "trac", tracerDescription);
    case DisplacementGroup::Lagrangian:
        check_size(result.lagrangian.size(), 3 * n, "lagrangian");
        return cartesian_triple(result.lagrangian, "lagr", "mean Lagrangian position, tracer + mean displacement");
    case DisplacementGroup::Displacement:
        check_size(result.meanDisplacement.size(), 3 * n, "meanDisplacement");
        return cartesian_triple(result.meanDisplacement, "displ", "mean displacement over the valid realizations");
    case DisplacementGroup::ValidRealizations:
        check_size(result.validRealizations.size(), n, "validRealizations");
        return count_group(result.validRealizations, "nValidRec", "number of valid realizations of the tracer");
    // No size check is made here: flag_at accepts an empty flag array as meaning that no object
    // was left out.
    case DisplacementGroup::Selection: {
        Group group;
        group.columns.push_back(make_column("outsideRedshiftCut", 'J', cutFlagDescription, ""));
        group.columns.push_back(make_column("outsideMask", 'J', maskFlagDescription, ""));
        group.fill = [&result](std::uint64_t row, double* doubles, std::int64_t*) {
            doubles[0] = flag_at(result.outsideRedshiftCut, row);
            doubles[1] = flag_at(result.outsideMask, row);
        };
        return group;
    }
    }
    // Reached only for a value that matches no case, which check_groups already refuses in
    // writeDisplacements.
    PRAVOL_THROW("the group value " + std::to_string(static_cast<std::int64_t>(which)) + " is not a DisplacementGroup");
}

// Follows the same pattern as displacement_group: the sizes are checked, then the fill reads the
// catalogue by reference.
Group catalog_group(CatalogGroup which, const RealSpaceCatalog& catalog) {
    const std::uint64_t n = catalog.nObjects;
    switch (which) {
    case CatalogGroup::Index:
        return index_group();
    case CatalogGroup::Sky:
        check_size(catalog.sky.size(), 3 * n, "sky");
        return sky_triple(catalog.sky, "trac", "right ascension and declination of the tracer, corrected redshift");
    case CatalogGroup::Cartesian:
        check_size(catalog.cartesian.size(), 3 * n, "cartesian");
        return cartesian_triple(catalog.cartesian, "trac", "corrected comoving position");
    case CatalogGroup::ValidRealizations:
        check_size(catalog.validRealizations.size(), n, "validRealizations");
        return count_group(catalog.validRealizations, "nValidRec", "number of valid OT realizations of the tracer");
    case CatalogGroup::Neighbours: {
        // Both arrays feed the group, so each is checked against nObjects.
        check_size(catalog.nNeighbours.size(), n, "nNeighbours");
        check_size(catalog.nRealizationsAveraged.size(), n, "nRealizationsAveraged");
        Group group;
        group.columns.push_back(make_column(
            "nNeighbours", 'J', "tracers with a valid realization averaged within 3 sigma, the tracer included if valid",
            ""));
        group.columns.push_back(make_column("nRealizationsAveraged", 'J', "sum of their nValidRec", ""));
        group.fill = [&catalog](std::uint64_t row, double* doubles, std::int64_t*) {
            doubles[0] = static_cast<double>(catalog.nNeighbours[row]);
            doubles[1] = static_cast<double>(catalog.nRealizationsAveraged[row]);
        };
        return group;
    }
    case CatalogGroup::Shift: {
        check_size(catalog.shift.size(), n, "shift");
        check_size(catalog.factor.size(), n, "factor");
        Group group;
        group.columns.push_back(make_column("shift", 'D', "shift applied along the line of sight", "Mpc/h"));
        group.columns.push_back(make_column("rsdFactor", 'D', "f/(b + 3f/5)", ""));
        group.fill = [&catalog](std::uint64_t row, double* doubles, std::int64_t*) {
            doubles[0] = catalog.shift[row];
            doubles[1] = catalog.factor[row];
        };
        return group;
    }
    case CatalogGroup::Status: {
        check_size(catalog.status.size(), n, "status");
        Group group;
        group.columns.push_back(make_column("status", 'J',
                                            "0 corrected, 1 moved by its neighbours (no valid realization), 2 no valid "
                                            "tracer within 3 sigma, 3 left out of the reconstruction",
                                            ""));
        group.fill = [&catalog](std::uint64_t row, double* doubles, std::int64_t*) {
            // The status goes through std::uint32_t before becoming a double, giving the codes 0
            // to 3 listed in the column description.
            doubles[0] = static_cast<double>(static_cast<std::uint32_t>(catalog.status[row]));
        };
        return group;
    }
    }
    PRAVOL_THROW("the group value " + std::to_string(static_cast<std::int64_t>(which)) + " is not a CatalogGroup");
}

}  // namespace

// Groups that are given explicitly are written in their given order. An empty list takes the
// geometry's defaults. Every group is checked and built, with its size checks, before write is
// called, so a bad group or a size mismatch throws before any row is filled.
void writeDisplacements(const std::string& path, const Result& result, const std::vector<DisplacementGroup>& groups) {
    using G = DisplacementGroup;
    // Made by the call, not kept in local statics, whose guard a fork could
    // leave held and which the exit destroys under calls of daemon threads.
    const std::vector<G> chosen =
        !groups.empty() ? groups
        : result.geometry == Geometry::Lightcone
            ? std::vector<G>{G::TracerSky, G::LagrangianSky, G::Tracer, G::Lagrangian, G::Displacement,
                             G::ValidRealizations, G::Selection}
            : std::vector<G>{G::Tracer, G::Lagrangian, G::Displacement, G::ValidRealizations};
    // These three groups describe sky positions or selection flags, which exist only for a
    // lightcone.
    check_groups(chosen, result.geometry, {G::TracerSky, G::LagrangianSky, G::Selection});
    pravol::internal::check_flags(result);

    std::vector<Group> built;
    built.reserve(chosen.size());
    for (G group : chosen) built.push_back(displacement_group(group, result));
    // The file is written one row per object, with precision 9 and the run's keywords.
    write_groups(path, built, result.nObjects, options_of(9, result_keywords("displacements", result)));
}

// Writes one row per realization and object. For 100 objects and 3 realizations there are 300
// rows. Row 205, for example, is realization 2 of object 5: the tracer is read at 3 * 5, and the
// random and the displacement at 3 * 205.
void writeDisplacementField(const std::string& path, const Result& result) {
    const std::uint64_t n = result.nObjects;
    // nRealizations is cast before the multiplication, so the product is taken in 64 bits.
    const std::uint64_t rn = static_cast<std::uint64_t>(result.nRealizations) * n;
    check_size(result.tracers.size(), 3 * n, "tracers");
    check_size(result.displacement.size(), 3 * rn, "displacement");
    check_size(result.matchedRandom.size(), 3 * rn, "matchedRandom");
    check_size(result.valid.size(), rn, "valid");
    pravol::internal::check_flags(result);

    // The column positions index both buffers: the realization 'J' is column 0, written to
    // doubles[0], and the index 'K' is column 1, written to integers[1].
    const std::vector<Column> columns = {
        make_column("realization", 'J', "realization, from 0", ""),
        make_column("index", 'K', indexDescription, ""),
        make_column("tracX", 'D', tracerDescription, "Mpc/h"),
        make_column("tracY", 'D', tracerDescription, "Mpc/h"),
        make_column("tracZ", 'D', tracerDescription, "Mpc/h"),
        make_column("lagrX", 'D', "the random matched in this realization", "Mpc/h"),
        make_column("lagrY", 'D', "the random matched in this realization", "Mpc/h"),
        make_column("lagrZ", 'D', "the random matched in this realization", "Mpc/h"),
        make_column("displX", 'D', "displacement in this realization, lagr - trac", "Mpc/h"),
        make_column("displY", 'D', "displacement in this realization, lagr - trac", "Mpc/h"),
        make_column("displZ", 'D', "displacement in this realization, lagr - trac", "Mpc/h"),
        make_column("valid", 'J', "1 valid, 0 rejected by a filter or left out", ""),
        make_column("outsideRedshiftCut", 'J', cutFlagDescription, ""),
        make_column("outsideMask", 'J', maskFlagDescription, ""),
    };
    // Row j holds realization j / N of tracer j mod N: the per-realization
    // arrays are realization-major.
    const RowFiller fillRow = [&result, n](std::uint64_t j, std::vector<double>& doubles,
                                           std::vector<std::int64_t>& integers) {
        const std::uint64_t r = j / n;
        const std::uint64_t i = j % n;
        const double* tracer = result.tracers.data() + 3 * i;
        const double* random = result.matchedRandom.data() + 3 * j;
        const double* displacement = result.displacement.data() + 3 * j;
        doubles[0] = static_cast<double>(r);
        integers[1] = static_cast<std::int64_t>(i);
        for (std::size_t k = 0; k < 3; ++k) {
            doubles[2 + k] = tracer[k];
            doubles[5 + k] = random[k];
            doubles[8 + k] = displacement[k];
        }
        // The valid flag is per realization and is read at j, while the selection flags are per
        // object and are read at i.
        doubles[11] = static_cast<double>(result.valid[j]);
        doubles[12] = flag_at(result.outsideRedshiftCut, i);
        doubles[13] = flag_at(result.outsideMask, i);
    };
    // This product uses precision 17, against 9 for the other products.
    write(path, columns, rn, fillRow, options_of(17, result_keywords("displacement field", result)));
}

// Builds the catalogue product in the same order of steps as writeDisplacements: choose the
// groups, check them, build them, then write.
void writeRealSpaceCatalog(const std::string& path, const RealSpaceCatalog& catalog,
                           const std::vector<CatalogGroup>& groups) {
    using G = CatalogGroup;
    const std::vector<G> chosen =
        !groups.empty() ? groups
        : catalog.geometry == Geometry::Lightcone
            ? std::vector<G>{G::Sky, G::Cartesian, G::ValidRealizations, G::Neighbours, G::Status}
            : std::vector<G>{G::Cartesian, G::ValidRealizations, G::Neighbours, G::Status};
    // Sky is the only group refused for a box.
    check_groups(chosen, catalog.geometry, {G::Sky});

    std::vector<Group> built;
    built.reserve(chosen.size());
    for (G group : chosen) built.push_back(catalog_group(group, catalog));

    // SIGMA and WEIGHTED are added for both geometries. A lightcone then adds its count of
    // extrapolated tracers, while a box adds its axis, redshift and bias instead.
    std::vector<Keyword> keywords = header_keywords("real-space catalogue", catalog.geometry, catalog.nObjects);
    keywords.push_back({"SIGMA", format_double(catalog.sigma), "width of the average, Mpc/h"});
    keywords.push_back(
        {"WEIGHTED", catalog.weightByRealizations ? "1" : "0", "neighbours weighted by their valid realizations"});
    if (catalog.geometry == Geometry::Lightcone) {
        keywords.push_back(
            {"NEXTRAP", std::to_string(catalog.nExtrapolated), "tracers at which b(z) was extrapolated"});
    } else {
        keywords.push_back({"AXIS", std::to_string(catalog.axis), "line-of-sight axis"});
        keywords.push_back({"ZBOX", format_double(catalog.boxRedshift), "redshift of the box"});
        keywords.push_back({"BIAS", format_double(catalog.boxBias), "linear bias of the tracers"});
    }
    write_groups(path, built, catalog.nObjects, options_of(9, std::move(keywords)));
}

// The profile is written column by column from whole arrays rather than through a row fill. Its
// row count is taken from the redshift array, and an empty profile is refused.
void writeMpsProfile(const std::string& path, const MpsProfile& profile) {
    const std::uint64_t n = profile.redshift.size();
    if (n == 0) PRAVOL_THROW("cannot write an empty mean particle separation profile");
    check_size(profile.mps.size(), n, "the mps of the profile");
    check_size(profile.count.size(), n, "the counts of the profile");

    std::vector<Column> columns = {
        make_column("redshift", 'D', "centre of the redshift bin", ""),
        make_column("MPS", 'D', "mean particle separation in the bin", "Mpc/h"),
        make_column("nTracers", 'J', "tracers in the bin", ""),
    };
    columns[0].values = profile.redshift;
    columns[1].values = profile.mps;
    // The counts are converted into the column's double values.
    columns[2].values.assign(profile.count.begin(), profile.count.end());

    // Its own list, without the GEOMETRY and NOBJECTS keywords of header_keywords.
    std::vector<Keyword> keywords = {
        {"PRODUCT", "mps profile", "what the file holds"},
        {"PRAVOLV", packageVersion, "pravol version"},
        {"ZMIN", format_double(profile.redshiftMin), "lowest redshift binned"},
        {"ZMAX", format_double(profile.redshiftMax), "highest redshift binned"},
        {"MPSREPR", format_double(profile.representative), "representative mps, the count-weighted median, Mpc/h"},
    };
    write(path, columns, options_of(9, std::move(keywords)));
}

}  // namespace pravol::io
