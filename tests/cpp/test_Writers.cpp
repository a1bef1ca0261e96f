// The product writers: group lists and their refusals, the columns of each
// product, the header keywords and the shortest exact text of their doubles,
// the sky columns folded into one turn, and refusals that leave no file.
#include "pravol/Writers.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using pravol::Geometry;
using pravol::MpsProfile;
using pravol::RealSpaceCatalog;
using pravol::Result;
using pravol::io::CatalogGroup;
using pravol::io::DisplacementGroup;
namespace fs = std::filesystem;

using pravol_testing::kInf;
using pravol_testing::kNaN;
// Used as the right ascension of object 1 in lightcone_result, where the sky test expects it to
// fold to +0 degrees rather than to 360.
const double twoPi = 6.283185307179586;  // the double nearest 2 pi

// Each test gets its own directory under the system temporary directory, named after the test. The
// fs::exists checks that follow therefore see only files written by that test.
class Writers : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / (std::string("pravol-writers-") + info->name());
        // Clearing before creating drops anything left by an earlier run that stopped before
        // TearDown. Otherwise a stale file could satisfy or break the existence checks.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Every product in a test is written and read through this, so all of them stay inside dir_.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

// An ASCII product split into its parts.
struct Ascii {
    // Keyword names in the order their "## " lines appear, which lets tests check the order the
    // writer emits them in.
    std::vector<std::string> keywordNames;
    // Keyword values with any trailing " / comment" removed. A repeated keyword keeps its last
    // value.
    std::map<std::string, std::string> keywords;
    // Column names taken from the single "###" line. A second such line would replace the first.
    std::vector<std::string> names;
    // Data lines split on whitespace, one vector per row, with every field kept as text so tests
    // compare exact spellings.
    std::vector<std::vector<std::string>> rows;
};

// Stream extraction skips any run of blanks, so several spaces between columns give no empty
// fields, and a blank line gives an empty vector.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Each line is sorted by prefix. "## NAME = value / note" is a keyword, so "## MPS = 5.5 / x"
// gives name "MPS" and value "5.5". "###" is the column line, and any other line starting with '#'
// is skipped. A non-empty line without '#' is a row. A file that cannot be opened records a
// failure and yields an empty Ascii.
Ascii read_ascii(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    Ascii file;
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 only compares at the start, making this a prefix test. "###" fails
        // it because its third character is not a space, so the column line falls through to the
        // next branch.
        if (line.rfind("## ", 0) == 0) {
            const std::size_t eq = line.find(" = ");
            const std::string name = line.substr(3, eq - 3);
            std::string value = line.substr(eq + 3);
            const std::size_t slash = value.find(" / ");
            // Only the first " / " is cut, so a value holding no such sequence is kept whole.
            if (slash != std::string::npos) value = value.substr(0, slash);
            file.keywordNames.push_back(name);
            file.keywords[name] = value;
        } else if (line.rfind("###", 0) == 0) {
            // The three '#' characters are dropped before splitting, so the names start right
            // after them whether or not a space follows.
            file.names = words(line.substr(3));
        } else if (!line.empty() && line[0] != '#') {
            file.rows.push_back(words(line));
        }
    }
    return file;
}

// A box result of three tracers and two realizations, tracer 2 never valid.
Result box_result() {
    // Arrays are realization-major: entry 3*j + k is coordinate k of row j, where row j is
    // realization j/3 and object j%3.
    Result r;
    r.nObjects = 3;
    r.nRealizations = 2;
    r.geometry = Geometry::Box;
    r.config.seed = 42;
    r.tracers = {0.1, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    // Realization 0 moves each object by one unit along its diagonal axis, and realization 1 moves
    // it by two. Row 3, for example, is object 0 in realization 1, displaced by (2,0,0).
    r.displacement = {1, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 2, 0, 0, 0, 2};
    for (std::size_t j = 0; j < 6; ++j)
        for (std::size_t k = 0; k < 3; ++k)
            r.matchedRandom.push_back(r.tracers[3 * (j % 3) + k] + r.displacement[3 * j + k]);
    // Object 0 is valid in both realizations, object 1 only in realization 0, and object 2 in
    // neither. The grouped tests therefore expect nValidRec 2 for the first row and 0 for the
    // last.
    r.valid = {1, 1, 0, 1, 0, 0};
    r.mps = 5.5;
    // The per-object arrays are left to recomputeMeans rather than filled by hand, unlike
    // lightcone_result.
    pravol::recomputeMeans(r);
    return r;
}

// A lightcone result of three tracers, one realization, the last tracer left
// out by the redshift cut.
Result lightcone_result() {
    Result r;
    r.nObjects = 3;
    r.nRealizations = 1;
    r.geometry = Geometry::Lightcone;
    r.config.seed = 7;
    r.tracers = {10, 0, 0, 0, 10, 0, 0, 0, 10};
    // Triples are (RA rad, Dec rad, redshift). Object 0 has a negative RA, object 1 sits at twoPi,
    // and object 2 has redshift 0.9, above the 0.8 cut below. That cut is why its displacement and
    // matchedRandom are NaN.
    r.tracersSky = {-0.5, 0.1, 0.2, twoPi, -0.2, 0.3, 1.0, 0.0, 0.9};
    r.displacement = {1, 1, 1, 1, 1, 1, kNaN, kNaN, kNaN};
    r.matchedRandom = {11, 1, 1, 1, 11, 1, kNaN, kNaN, kNaN};
    r.valid = {1, 1, 0};
    r.meanDisplacement = r.displacement;
    r.validRealizations = {1, 1, 0};
    r.lagrangian = r.matchedRandom;
    r.lagrangianSky = {0.5, 0.1, 0.21, 0.6, -0.2, 0.31, kNaN, kNaN, kNaN};
    r.outsideRedshiftCut = {0, 0, 1};
    r.outsideMask = {0, 0, 0};
    // Only an upper bound is set, so ResultKeywordsFollowTheRecord expects ZCUTMAX and no ZCUTMIN.
    r.selection.redshiftCut = pravol::RedshiftCut{-kInf, 0.8};
    return r;
}

// Object 0 is corrected. Object 1 is all NaN with zero counts and NoValidNeighbour, which the
// catalogue test expects as status 2 against 0 for Corrected.
RealSpaceCatalog box_catalog() {
    RealSpaceCatalog c;
    c.nObjects = 2;
    c.geometry = Geometry::Box;
    c.cartesian = {1, 2, 3, kNaN, kNaN, kNaN};
    c.shift = {0.5, kNaN};
    c.factor = {0.25, 0.25};
    c.status = {pravol::CorrectionStatus::Corrected, pravol::CorrectionStatus::NoValidNeighbour};
    c.validRealizations = {3, 0};
    c.nNeighbours = {4, 0};
    c.nRealizationsAveraged = {9, 0};
    c.sigma = 10.0;
    c.axis = 2;
    c.boxRedshift = 0.5;
    c.boxBias = 2.0;
    return c;
}

RealSpaceCatalog lightcone_catalog() {
    // Starts from the box catalogue so the per-object arrays match. The box-only fields are then
    // set to NaN; the lightcone keyword list carries no AXIS, ZBOX or BIAS.
    RealSpaceCatalog c = box_catalog();
    c.geometry = Geometry::Lightcone;
    c.sky = {-0.5, 0.1, 0.3, kNaN, kNaN, kNaN};
    c.nExtrapolated = 1;
    c.weightByRealizations = true;
    c.axis = 0;
    c.boxRedshift = kNaN;
    c.boxBias = kNaN;
    return c;
}

MpsProfile profile() {
    MpsProfile p;
    // Three bins, so mps and count must each hold three entries. The size tests in
    // MpsProfileHasItsOwnColumnsAndKeywords break exactly that.
    p.redshift = {0.2, 0.4, 0.6};
    p.mps = {5.0, 6.5, 8.0};
    p.count = {100, 250, 40};
    p.redshiftMin = 0.1;
    p.redshiftMax = 0.7;
    p.representative = 6.5;
    return p;
}

// Runs the call and returns the pravol::Error it throws. Exceptions of any other type propagate
// and end the test.
template <typename F>
pravol::Error error_of(F&& call) {
    try {
        call();
    } catch (const pravol::Error& e) {
        return e;
    }
    // When nothing is thrown, a non-fatal failure is recorded and a placeholder Error with empty
    // texts is returned. The caller's message checks then fail instead of reading a missing
    // object.
    ADD_FAILURE() << "no pravol::Error was thrown";
    return pravol::Error("", "", "", 0);
}

// The default box columns. AResultOfNoObjectsWritesAnEmptyTable expects them for a
// default-constructed Result as well.
const std::vector<std::string> boxDefaultNames = {"tracX", "tracY", "tracZ", "lagrX",  "lagrY",
                                                  "lagrZ", "displX", "displY", "displZ", "nValidRec"};

// An empty group list asks for the default set. For a lightcone that set puts the sky columns
// first and adds the two selection flags at the end.
TEST_F(Writers, DefaultDisplacementGroupsFollowTheGeometry) {
    pravol::io::writeDisplacements(path("box.txt"), box_result(), {});
    EXPECT_EQ(read_ascii(path("box.txt")).names, boxDefaultNames);

    pravol::io::writeDisplacements(path("lc.txt"), lightcone_result(), {});
    const std::vector<std::string> lightcone = {
        "tracRA", "tracDec", "tracRed", "lagrRA", "lagrDec", "lagrRed", "tracX",     "tracY",              "tracZ",
        "lagrX",  "lagrY",   "lagrZ",   "displX", "displY",  "displZ",  "nValidRec", "outsideRedshiftCut", "outsideMask"};
    EXPECT_EQ(read_ascii(path("lc.txt")).names, lightcone);
}

TEST_F(Writers, GroupListsAreRefusedAtTheFirstOffence) {
    using G = DisplacementGroup;
    struct Case {
        const char* shows;
        Geometry geometry;
        std::vector<G> groups;
        std::string message;
    };
    // The expected messages show that the list is checked element by element. Each element is
    // tested for geometry and membership before repetition is considered, so {TracerSky,
    // TracerSky} in a box reports the geometry, not the repeat.
    const std::vector<Case> cases = {
        {"a lightcone group in a box", Geometry::Box, {G::Tracer, G::TracerSky},
         "the group TracerSky describes a lightcone, and this is a box"},
        {"a repetition", Geometry::Box, {G::Tracer, G::Tracer}, "the group Tracer is given twice"},
        {"the first element fails before it repeats", Geometry::Box, {G::TracerSky, G::TracerSky},
         "the group TracerSky describes a lightcone, and this is a box"},
        {"a repetition after another group", Geometry::Lightcone, {G::Selection, G::Index, G::Selection},
         "the group Selection is given twice"},
        {"a value outside the enumeration", Geometry::Box, {G::Index, static_cast<G>(42)},
         "the group value 42 is not a DisplacementGroup"},
    };
    for (const Case& c : cases) {
        // A fresh record per case, so no case sees changes from another.
        Result result = c.geometry == Geometry::Box ? box_result() : lightcone_result();
        const pravol::Error e =
            error_of([&] { pravol::io::writeDisplacements(path("refused.fits"), result, c.groups); });
        EXPECT_EQ(std::string(e.what()), c.message) << c.shows;
        EXPECT_STREQ(e.function, "check_groups<pravol::io::DisplacementGroup>") << c.shows;
        // The refusal must come before any file is opened, even for a FITS path.
        EXPECT_FALSE(fs::exists(path("refused.fits"))) << c.shows;
    }

    const pravol::Error e =
        error_of([&] { pravol::io::writeRealSpaceCatalog(path("cat.txt"), box_catalog(), {CatalogGroup::Sky}); });
    EXPECT_STREQ(e.what(), "the group Sky describes a lightcone, and this is a box");
    EXPECT_STREQ(e.function, "check_groups<pravol::io::CatalogGroup>");
    EXPECT_FALSE(fs::exists(path("cat.txt")));
}

TEST_F(Writers, ChosenGroupsAreWrittenInTheCallersOrder) {
    pravol::io::writeDisplacements(path("d.txt"), box_result(), {DisplacementGroup::ValidRealizations,
                                                                  DisplacementGroup::Index});
    const Ascii d = read_ascii(path("d.txt"));
    EXPECT_EQ(d.names, (std::vector<std::string>{"nValidRec", "index"}));
    ASSERT_EQ(d.rows.size(), 3u);
    // The index column holds the zero-based row number.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(d.rows[i][1], std::to_string(i));
    EXPECT_EQ(d.rows[0][0], "2");
    EXPECT_EQ(d.rows[2][0], "0");

    // The Shift group yields two columns, shift and rsdFactor, so two groups give three columns.
    pravol::io::writeRealSpaceCatalog(path("c.txt"), box_catalog(), {CatalogGroup::Shift, CatalogGroup::Index});
    const Ascii c = read_ascii(path("c.txt"));
    EXPECT_EQ(c.names, (std::vector<std::string>{"shift", "rsdFactor", "index"}));
    EXPECT_EQ(c.rows[0], (std::vector<std::string>{"0.5", "0.25", "0"}));
    // A NaN shift is written as the text "nan".
    EXPECT_EQ(c.rows[1], (std::vector<std::string>{"nan", "0.25", "1"}));
}

TEST_F(Writers, SkyColumnsAreFoldedIntoOneTurnThenInDegrees) {
    pravol::io::writeDisplacements(path("sky.fits"), lightcone_result(), {DisplacementGroup::TracerSky});
    // The values come back row-major, three per object: entries 0–2 are object 0, 3–5 object 1 and
    // 6–8 object 2.
    const pravol::io::Table t = pravol::io::read(path("sky.fits"), {"tracRA", "tracDec", "tracRed"}, ' ', '#');
    ASSERT_EQ(t.nRows, 3u);
    // -0.5 rad is 2 pi - 0.5 rad; the double nearest 2 pi folds to 0.
    EXPECT_NEAR(t.values[0], 331.352110243459, 1e-12);
    // Exact equality, so the written Dec must equal the radians times this very constant, with no
    // other rounding path.
    EXPECT_EQ(t.values[1], 0.1 * 57.29577951308232);
    // The redshift column is not converted.
    EXPECT_EQ(t.values[2], 0.2);
    EXPECT_EQ(t.values[3], 0.0);
    // Folding twoPi must give +0, not −0; a signed zero would print as "-0".
    EXPECT_FALSE(std::signbit(t.values[3]));
    EXPECT_EQ(t.values[6], 1.0 * 57.29577951308232);

    pravol::io::writeRealSpaceCatalog(path("cat.fits"), lightcone_catalog(), {CatalogGroup::Sky});
    const pravol::io::Table c = pravol::io::read(path("cat.fits"), {"tracRA", "tracDec", "tracRed"}, ' ', '#');
    EXPECT_NEAR(c.values[0], 331.352110243459, 1e-12);
    // A NaN sky row stays NaN in all three columns instead of being folded or converted.
    EXPECT_TRUE(std::isnan(c.values[3]) && std::isnan(c.values[4]) && std::isnan(c.values[5]));
}

TEST_F(Writers, SelectionColumnsAreZeroWhenTheFlagsAreEmpty) {
    Result r = lightcone_result();
    pravol::io::writeDisplacements(path("flags.txt"), r, {DisplacementGroup::Selection});
    const Ascii flagged = read_ascii(path("flags.txt"));
    // Object 2 is flagged by the redshift cut but not by the mask.
    EXPECT_EQ(flagged.rows[2], (std::vector<std::string>{"1", "0"}));

    // Empty flag arrays are accepted and read as all zeros. A non-empty array of the wrong length
    // is refused, as the next test shows.
    r.outsideRedshiftCut.clear();
    r.outsideMask.clear();
    pravol::io::writeDisplacements(path("empty.txt"), r, {DisplacementGroup::Selection});
    pravol::io::writeDisplacementField(path("field.txt"), r);
    for (const auto& row : read_ascii(path("empty.txt")).rows) EXPECT_EQ(row, (std::vector<std::string>{"0", "0"}));
    for (const auto& row : read_ascii(path("field.txt")).rows) {
        // Columns 12 and 13 of the field are outsideRedshiftCut and outsideMask, per the name list
        // in DisplacementFieldIsRealizationMajorWithSeventeenDigits.
        EXPECT_EQ(row[12], "0");
        EXPECT_EQ(row[13], "0");
    }
}

TEST_F(Writers, SizeAndFlagTestsRefuseMalformedRecords) {
    struct Case {
        const char* shows;
        std::function<void(Result&)> spoil;
        std::vector<DisplacementGroup> groups;
        std::string message;
        // Only checked when non-null, because this message does not come from the writers' size
        // check.
        const char* function;  // null where another part of the core reports
    };
    const std::vector<Case> cases = {
        {"a sky group without sky rows", [](Result& r) { r.tracersSky.clear(); }, {DisplacementGroup::TracerSky},
         "cannot write tracersSky: it holds 0 entries where 9 are expected", "check_size"},
        {"a short count array", [](Result& r) { r.validRealizations.pop_back(); }, {},
         "cannot write validRealizations: it holds 2 entries where 3 are expected", "check_size"},
        {"flags are tested before any group", [](Result& r) {
             r.outsideMask = {0, 0};
             r.lagrangian.clear();
         },
         {DisplacementGroup::Lagrangian}, "the result is malformed: outsideMask holds 2 entries for 3 objects",
         nullptr},
    };
    for (const Case& c : cases) {
        Result r = lightcone_result();
        c.spoil(r);
        const pravol::Error e = error_of([&] { pravol::io::writeDisplacements(path("bad.txt"), r, c.groups); });
        EXPECT_EQ(std::string(e.what()), c.message) << c.shows;
        if (c.function) EXPECT_STREQ(e.function, c.function) << c.shows;
        // No refusal leaves a file behind, whatever stage raised it.
        EXPECT_FALSE(fs::exists(path("bad.txt"))) << c.shows;
    }

    // The field tests its arrays in the order tracers, displacement, matchedRandom, valid.
    Result r = box_result();
    // Both arrays are spoiled, and the message names matchedRandom. That shows it is tested before
    // valid.
    r.matchedRandom.clear();
    r.valid.clear();
    EXPECT_STREQ(error_of([&] { pravol::io::writeDisplacementField(path("f.txt"), r); }).what(),
                 "cannot write matchedRandom: it holds 0 entries where 18 are expected");
    EXPECT_FALSE(fs::exists(path("f.txt")));

    RealSpaceCatalog c = box_catalog();
    c.nRealizationsAveraged.clear();
    // Default catalogue groups need nRealizationsAveraged, one entry per object (2 here).
    EXPECT_STREQ(error_of([&] { pravol::io::writeRealSpaceCatalog(path("c.txt"), c, {}); }).what(),
                 "cannot write nRealizationsAveraged: it holds 0 entries where 2 are expected");
}

TEST_F(Writers, DisplacementFieldIsRealizationMajorWithSeventeenDigits) {
    const Result r = box_result();
    pravol::io::writeDisplacementField(path("field.txt"), r);
    const Ascii f = read_ascii(path("field.txt"));
    const std::vector<std::string> names = {"realization", "index", "tracX", "tracY", "tracZ",
                                            "lagrX",       "lagrY", "lagrZ", "displX", "displY",
                                            "displZ",      "valid", "outsideRedshiftCut", "outsideMask"};
    EXPECT_EQ(f.names, names);
    ASSERT_EQ(f.rows.size(), 6u);
    for (std::size_t j = 0; j < 6; ++j) {
        // Rows run realization-major: row j is realization j/3, object j%3.
        EXPECT_EQ(f.rows[j][0], std::to_string(j / 3));
        EXPECT_EQ(f.rows[j][1], std::to_string(j % 3));
        // Unlike the grouped products, the field keeps rows whose valid flag is 0.
        EXPECT_EQ(f.rows[j][11], std::to_string(r.valid[j])) << "invalid realizations are written too";
    }
    // Row 3 is object 0 in realization 1. Its tracX, 0.1, is printed with 17 significant digits,
    // which exposes the nearest double.
    EXPECT_EQ(f.rows[3][2], "0.10000000000000001");
    // displX of object 0 in realization 1 is 2. Integral values print without a decimal point.
    EXPECT_EQ(f.rows[3][8], "2");
    EXPECT_EQ(f.keywords.at("PRODUCT"), "displacement field");

    pravol::io::writeDisplacements(path("d.txt"), r, {DisplacementGroup::Tracer});
    // With 9 significant digits, the same 0.1 prints as plain "0.1".
    EXPECT_EQ(read_ascii(path("d.txt")).rows[0][0], "0.1") << "the grouped products carry 9 digits";
}

TEST_F(Writers, DoubleKeywordsTakeTheShortestExactText) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0.001, "0.001"}, {4.0, "4"},   {1e-5, "1e-05"}, {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"}, {kInf, "inf"}, {kNaN, "nan"},
    };
    for (const auto& [value, text] : cases) {
        Result r = box_result();
        r.config.convergence = value;
        // Rewritten each loop; read_ascii then parses the new file, not the previous case's.
        pravol::io::writeDisplacements(path("k.txt"), r, {});
        EXPECT_EQ(read_ascii(path("k.txt")).keywords.at("CONVERG"), text);
    }
}

TEST_F(Writers, DoubleKeywordsIgnoreADecimalCommaLocale) {
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // call.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // When the locale is missing, setlocale fails, leaves the current locale in place, and the
    // test is skipped.
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "no de_DE.UTF-8 locale";
    Result r = box_result();
    r.config.convergence = 0.001;
    pravol::io::writeDisplacements(path("k.txt"), r, {});
    // Restored straight after the write, so reading the file and later tests run under the
    // original locale.
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(read_ascii(path("k.txt")).keywords.at("CONVERG"), "0.001");
}

TEST_F(Writers, ResultKeywordsFollowTheRecord) {
    Result box = box_result();
    pravol::io::writeDisplacements(path("box.txt"), box, {});
    const Ascii b = read_ascii(path("box.txt"));
    // Box keywords appear in this fixed order. MPS comes last and only when the separation is a
    // number.
    EXPECT_EQ(b.keywordNames, (std::vector<std::string>{"PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "NREC", "SEED",
                                                        "CONVERG", "MPS"}));
    EXPECT_EQ(b.keywords.at("PRODUCT"), "displacements");
    EXPECT_EQ(b.keywords.at("PRAVOLV"), "0.1.0");
    EXPECT_EQ(b.keywords.at("GEOMETRY"), "box");
    EXPECT_EQ(b.keywords.at("NOBJECTS"), "3");
    EXPECT_EQ(b.keywords.at("NREC"), "2");
    EXPECT_EQ(b.keywords.at("SEED"), "42");
    EXPECT_EQ(b.keywords.at("MPS"), "5.5");

    box.mps = kNaN;
    pravol::io::writeDisplacements(path("box.txt"), box, {});
    // A NaN separation drops the MPS keyword altogether rather than writing "nan", unlike ZBOX in
    // the catalogue.
    EXPECT_EQ(read_ascii(path("box.txt")).keywords.count("MPS"), 0u);

    Result lc = lightcone_result();
    lc.mps = 5.0;  // a lightcone never reports a single separation
    lc.selection.maskApplied = true;
    // A negative value is still written, as "-64". Only zero drops FILTNSID, as shown below.
    lc.filteredNside = -64;
    lc.selection.maxUnobservedPixelsCrossed = 3;
    pravol::io::writeDisplacements(path("lc.txt"), lc, {});
    const Ascii l = read_ascii(path("lc.txt"));
    EXPECT_EQ(l.keywordNames, (std::vector<std::string>{"PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "NREC", "SEED",
                                                        "CONVERG", "ZCUTMAX", "MASK", "FILTNSID", "MAXPIXCR"}));
    EXPECT_EQ(l.keywords.at("GEOMETRY"), "lightcone");
    EXPECT_EQ(l.keywords.at("ZCUTMAX"), "0.8");
    EXPECT_EQ(l.keywords.at("MASK"), "1");
    EXPECT_EQ(l.keywords.at("FILTNSID"), "-64");
    EXPECT_EQ(l.keywords.at("MAXPIXCR"), "3");

    // Now only the lower bound is finite. Clearing the mask, the nside and the pixel limit drops
    // MASK, FILTNSID and MAXPIXCR.
    lc.selection.redshiftCut = pravol::RedshiftCut{0.25, kInf};
    lc.selection.maskApplied = false;
    lc.filteredNside = 0;
    lc.selection.maxUnobservedPixelsCrossed.reset();
    pravol::io::writeDisplacements(path("lc.txt"), lc, {});
    EXPECT_EQ(read_ascii(path("lc.txt")).keywordNames,
              (std::vector<std::string>{"PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "NREC", "SEED", "CONVERG",
                                        "ZCUTMIN"}));
    // A default RedshiftCut produces neither bound keyword.
    lc.selection.redshiftCut = pravol::RedshiftCut{};
    pravol::io::writeDisplacements(path("lc.txt"), lc, {});
    EXPECT_EQ(read_ascii(path("lc.txt")).keywords.count("ZCUTMIN") + read_ascii(path("lc.txt")).keywords.count("ZCUTMAX"),
              0u);
}

TEST_F(Writers, AResultOfNoObjectsWritesAnEmptyTable) {
    Result r;
    // No geometry is set. The column check below expects the box defaults.
    r.nRealizations = 1;
    r.config.seed = 1;
    pravol::io::writeDisplacements(path("empty.txt"), r, {});
    pravol::io::writeDisplacementField(path("field.fits"), r);
    const Ascii e = read_ascii(path("empty.txt"));
    EXPECT_EQ(e.keywords.at("NOBJECTS"), "0");
    EXPECT_EQ(e.names, boxDefaultNames);
    EXPECT_TRUE(e.rows.empty());
    // The FITS field of a record with no objects still has a valid column, with zero rows.
    EXPECT_EQ(pravol::io::read(path("field.fits"), {"valid"}, ' ', '#').nRows, 0u);
}

TEST_F(Writers, CatalogueKeywordsFollowTheGeometry) {
    pravol::io::writeRealSpaceCatalog(path("box.txt"), box_catalog(), {});
    const Ascii b = read_ascii(path("box.txt"));
    EXPECT_EQ(b.names, (std::vector<std::string>{"tracX", "tracY", "tracZ", "nValidRec", "nNeighbours",
                                                 "nRealizationsAveraged", "status"}));
    EXPECT_EQ(b.keywordNames, (std::vector<std::string>{"PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "SIGMA",
                                                        "WEIGHTED", "AXIS", "ZBOX", "BIAS"}));
    EXPECT_EQ(b.keywords.at("PRODUCT"), "real-space catalogue");
    EXPECT_EQ(b.keywords.at("SIGMA"), "10");
    EXPECT_EQ(b.keywords.at("WEIGHTED"), "0");
    EXPECT_EQ(b.keywords.at("AXIS"), "2");
    EXPECT_EQ(b.keywords.at("ZBOX"), "0.5");
    EXPECT_EQ(b.keywords.at("BIAS"), "2");
    // Object 0 is written as coordinates, validRealizations, nNeighbours, nRealizationsAveraged
    // and status.
    EXPECT_EQ(b.rows[0], (std::vector<std::string>{"1", "2", "3", "3", "4", "9", "0"}));
    EXPECT_EQ(b.rows[1], (std::vector<std::string>{"nan", "nan", "nan", "0", "0", "0", "2"}));

    RealSpaceCatalog nanBox = box_catalog();
    nanBox.boxRedshift = kNaN;
    pravol::io::writeRealSpaceCatalog(path("nan.txt"), nanBox, {});
    // In a box a NaN redshift is still written, as "nan", unlike a NaN MPS in the displacement
    // product.
    EXPECT_EQ(read_ascii(path("nan.txt")).keywords.at("ZBOX"), "nan");

    pravol::io::writeRealSpaceCatalog(path("lc.txt"), lightcone_catalog(), {});
    const Ascii l = read_ascii(path("lc.txt"));
    EXPECT_EQ(l.names.front(), "tracRA");
    // 10 columns: the three sky columns come before the seven box ones.
    EXPECT_EQ(l.names.size(), 10u);
    EXPECT_EQ(l.keywordNames,
              (std::vector<std::string>{"PRODUCT", "PRAVOLV", "GEOMETRY", "NOBJECTS", "SIGMA", "WEIGHTED", "NEXTRAP"}));
    EXPECT_EQ(l.keywords.at("WEIGHTED"), "1");
    EXPECT_EQ(l.keywords.at("NEXTRAP"), "1");
}

TEST_F(Writers, MpsProfileHasItsOwnColumnsAndKeywords) {
    pravol::io::writeMpsProfile(path("mps.txt"), profile());
    const Ascii p = read_ascii(path("mps.txt"));
    EXPECT_EQ(p.names, (std::vector<std::string>{"redshift", "MPS", "nTracers"}));
    EXPECT_EQ(p.keywordNames, (std::vector<std::string>{"PRODUCT", "PRAVOLV", "ZMIN", "ZMAX", "MPSREPR"}));
    EXPECT_EQ(p.keywords.at("PRODUCT"), "mps profile");
    EXPECT_EQ(p.keywords.at("ZMIN"), "0.1");
    EXPECT_EQ(p.keywords.at("ZMAX"), "0.7");
    EXPECT_EQ(p.keywords.at("MPSREPR"), "6.5");
    // The second bin's redshift, MPS and count, each in its shortest text.
    EXPECT_EQ(p.rows[1], (std::vector<std::string>{"0.4", "6.5", "250"}));

    MpsProfile empty;
    // A default profile has no bins and is refused before anything is written.
    pravol::Error e = error_of([&] { pravol::io::writeMpsProfile(path("empty.txt"), empty); });
    EXPECT_STREQ(e.what(), "cannot write an empty mean particle separation profile");
    EXPECT_STREQ(e.function, "writeMpsProfile");

    MpsProfile shortMps = profile();
    shortMps.mps.pop_back();
    e = error_of([&] { pravol::io::writeMpsProfile(path("short.txt"), shortMps); });
    // Both messages expect 3 entries, the number of redshifts. The mps check comes before the
    // counts check.
    EXPECT_STREQ(e.what(), "cannot write the mps of the profile: it holds 2 entries where 3 are expected");
    MpsProfile shortCount = profile();
    shortCount.count.push_back(1);
    e = error_of([&] { pravol::io::writeMpsProfile(path("short.txt"), shortCount); });
    EXPECT_STREQ(e.what(), "cannot write the counts of the profile: it holds 4 entries where 3 are expected");
    // Neither refusal leaves a file.
    EXPECT_FALSE(fs::exists(path("empty.txt")));
    EXPECT_FALSE(fs::exists(path("short.txt")));
}

TEST_F(Writers, TableWriterFailuresPropagate) {
    const pravol::Error e =
        error_of([&] { pravol::io::writeMpsProfile(path("no/such/dir/mps.fits"), profile()); });
    // The error from a directory that does not exist names the full path.
    EXPECT_NE(std::string(e.what()).find(path("no/such/dir/mps.fits")), std::string::npos) << e.what();

    // A product that fails part-way keeps the file it was to replace, and leaves no other.
    RealSpaceCatalog c = box_catalog();
    // 4000000000 exceeds 2147483647, the largest value of a FITS 32-bit 'J' column. Putting it in
    // the last row makes the writer fail only after earlier rows are done.
    c.nNeighbours.back() = 4000000000u;  // beyond a 'J' column, in the last row
    // The text, FITS and compressed FITS writers are each checked to refuse with the same column
    // message.
    for (const char* name : {"c.txt", "c.fits", "c.fits.gz"}) {
        {
            // Seeds an existing file with known content that the failed write must leave
            // untouched.
            std::ofstream previous(path(name), std::ios::binary);
            previous << "the previous catalogue\n";
        }
        EXPECT_NE(std::string(error_of([&] { pravol::io::writeRealSpaceCatalog(path(name), c, {}); }).what())
                      .find("'J' column 'nNeighbours'"),
                  std::string::npos);
        std::ifstream in(path(name), std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the previous catalogue\n") << name;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
        // The directory must hold only the original file, so no partial or temporary file was left
        // beside it.
        EXPECT_EQ(left, std::vector<std::string>{name});
        // Removed so the next name's listing starts from an empty directory.
        fs::remove(path(name));
    }
}

}  // namespace
