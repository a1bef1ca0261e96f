// How much of a FITS file the readers read (fits_extent), against the FITS
// library's own reckoning of where HDU 2 starts and ends, on headers built
// here. Whole files, plain and gzipped, are compared in tests/python.
#include "pravol/Fits.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using pravol::internal::FitsExtent;
using pravol::internal::fits_extent;

namespace {

const std::size_t block = 2880;

// "NAME = value" cards in the fixed format (any other card as it is), ended
// and padded to a block.
std::string header(const std::vector<std::string>& cards) {
    std::string text;
    for (const std::string& card : cards) {
        const std::size_t equals = card.find(" = ");
        if (equals == std::string::npos) {
            text += card + std::string(80 - card.size(), ' ');
            continue;
        }
        char line[81];
        std::snprintf(line, sizeof line, "%-8s= %20s", card.substr(0, equals).c_str(), card.substr(equals + 3).c_str());
        text += std::string(line) + std::string(80 - std::string(line).size(), ' ');
    }
    text += "END" + std::string(77, ' ');
    text.append((block - text.size() % block) % block, ' ');
    return text;
}

// Where the library puts the start of the next HDU of the current one.
long long library_next(std::string& bytes, int hdu) {
    fitsfile* file = nullptr;
    int status = 0;
    void* data = &bytes[0];
    std::size_t size = bytes.size();
    if (ffomem(&file, "mem.fits", READONLY, &data, &size, 0, nullptr, &status) != 0) return -2;
    LONGLONG head = 0, start = 0, next = -2;
    if (ffmahd(file, hdu, nullptr, &status) == 0) ffghadll(file, &head, &start, &next, &status);
    ffclos(file, &status);
    return status == 0 ? next : -2;
}

std::vector<std::string> with(std::vector<std::string> cards, const std::string& card) {
    cards.push_back(card);
    return cards;
}

struct ExtentCase {
    const char* what;
    std::vector<std::string> primary;
    std::vector<std::string> table;
    bool libraryOwnWay;  // the library reads these cards in a way of its own: fits_extent may say otherwise
};

}  // namespace

TEST(FitsExtent, EndsWhereTheLibraryEndsHdu2) {
    const std::vector<std::string> table = {"XTENSION = 'BINTABLE'", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 24",
                                            "NAXIS2 = 1000", "PCOUNT = 0", "GCOUNT = 1", "TFIELDS = 1",
                                            "TFORM1 = '3D'"};
    const std::vector<ExtentCase> cases = {
        {"no primary data", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"}, table, false},
        {"an image", {"SIMPLE = T", "BITPIX = -64", "NAXIS = 2", "NAXIS1 = 100", "NAXIS2 = 70"}, table, false},
        {"PCOUNT and GCOUNT in an image",
         {"SIMPLE = T", "BITPIX = 16", "NAXIS = 2", "NAXIS1 = 10", "NAXIS2 = 7", "PCOUNT = 3000", "GCOUNT = 3"},
         table, false},
        {"random groups",
         {"SIMPLE = T", "BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "GROUPS = T",
          "PCOUNT = 3", "GCOUNT = 100"},
         table, false},
        {"GROUPS = F", {"SIMPLE = T", "BITPIX = -32", "NAXIS = 2", "NAXIS1 = 0", "NAXIS2 = 5", "GROUPS = F",
                        "PCOUNT = 3", "GCOUNT = 100"},
         table, false},
        {"two GCOUNT cards",
         {"SIMPLE = T", "BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "PCOUNT = 3",
          "GCOUNT = 100", "GROUPS = T", "GCOUNT = 200"},
         table, false},
        {"GCOUNT = 0", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 1", "NAXIS1 = 9000", "GCOUNT = 0"}, table, false},
        {"lower-case keywords",
         {"SIMPLE = T", "BITPIX = -32", "NAXIS = 3", "NAXIS1 = 0", "NAXIS2 = 5", "NAXIS3 = 4", "groups = T",
          "pcount = 3", "gcount = 100"},
         table, true},
        {"a heap", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         {"XTENSION = 'BINTABLE'", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 8", "NAXIS2 = 10", "PCOUNT = 9000",
          "GCOUNT = 1", "TFIELDS = 1", "TFORM1 = '1PD(40)'"},
         false},
        {"an ASCII table", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         {"XTENSION = 'TABLE   '", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 15", "NAXIS2 = 700", "PCOUNT = 0",
          "GCOUNT = 1", "TFIELDS = 1", "TFORM1 = 'E15.7'", "TBCOL1 = 1"},
         false},
        // The library reads a table's NAXIS1, NAXIS2 and PCOUNT from cards 4, 5 and 6 alone.
        {"a HIERARCH PCOUNT card after the structural ones", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         with(table, "HIERARCH PCOUNT = 3000000000"), false},
        {"a second PCOUNT and NAXIS2", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         with(with(table, "PCOUNT = 3000000000"), "NAXIS2 = 3000000000"), false},
        {"a HIERARCH PCOUNT card in the place of PCOUNT", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         {"XTENSION = 'BINTABLE'", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 8", "NAXIS2 = 10",
          "HIERARCH PCOUNT = 9000", "GCOUNT = 1", "TFIELDS = 1", "TFORM1 = '1PD(40)'"},
         false},
        {"blanks around BINTABLE", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         with({"XTENSION = '  BINTABLE  '", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 24", "NAXIS2 = 1000",
               "PCOUNT = 0", "GCOUNT = 1", "TFIELDS = 1", "TFORM1 = '3D'"},
              "HIERARCH PCOUNT = 3000000000"),
         false},
        {"an ASCII table with a second PCOUNT", {"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"},
         {"XTENSION = 'TABLE   '", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 15", "NAXIS2 = 700", "PCOUNT = 0",
          "GCOUNT = 1", "TFIELDS = 1", "TFORM1 = 'E15.7'", "TBCOL1 = 1", "PCOUNT = 3000000000"},
         false},
    };
    for (const ExtentCase& c : cases) {
        SCOPED_TRACE(c.what);
        // HDU 2 placed where the library looks for it, then its data and a block of what follows.
        std::string bytes = header(c.primary) + std::string(200 * block, '\0');
        const long long second = library_next(bytes, 1);
        ASSERT_GT(second, 0);
        bytes.resize(static_cast<std::size_t>(second));
        bytes += header(c.table) + std::string(20 * block, '\0');
        const long long end = library_next(bytes, 2);
        ASSERT_GT(end, second);
        bytes.resize(static_cast<std::size_t>(end));
        bytes += header({"XTENSION = 'IMAGE   '", "BITPIX = 8", "NAXIS = 0", "PCOUNT = 0", "GCOUNT = 1"});

        // Told from the first bytes only, block by block, as inflation gives them.
        std::size_t known = 0;
        FitsExtent extent;
        for (int steps = 0; steps < 100 && !(extent = fits_extent(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                                   known)).final;
             ++steps) {
            ASSERT_GT(extent.bytes, known);
            known = std::min(extent.bytes, bytes.size());
        }
        ASSERT_TRUE(extent.final);
        if (c.libraryOwnWay) {
            // Opening the file shows the library's start of HDU 2 to differ, and the file is inflated whole.
            EXPECT_NE(extent.secondStart, second);
            continue;
        }
        EXPECT_EQ(extent.secondStart, second);
        EXPECT_EQ(extent.bytes, static_cast<std::size_t>(end));
    }
}

TEST(FitsExtent, StopsAtTheFirstBlockOfWhatIsNoFitsFile) {
    const std::string zeros(10 * block, '\0');
    const auto* data = reinterpret_cast<const unsigned char*>(zeros.data());
    EXPECT_FALSE(fits_extent(data, block - 1).final);
    const FitsExtent extent = fits_extent(data, block);
    EXPECT_TRUE(extent.final);
    EXPECT_EQ(extent.bytes, block);
    // A header the header check refuses is not read past the card refused.
    std::string refused = header({"SIMPLE = T", "BITPIX = 8", "NAXIS = 1", "NAXIS1 = 1.5"}) + zeros;
    const FitsExtent at = fits_extent(reinterpret_cast<const unsigned char*>(refused.data()), refused.size());
    EXPECT_TRUE(at.final && at.refused);
    EXPECT_EQ(at.bytes, block);
}

TEST(FitsExtent, EndsAnHdu2ThatIsNoTableWithItsHeader) {
    // The readers refuse it unread, whatever data it declares (the library
    // takes a HIERARCH PCOUNT card in an image for its PCOUNT).
    const std::string bytes =
        header({"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"}) +
        header({"XTENSION = 'IMAGE   '", "BITPIX = 8", "NAXIS = 1", "NAXIS1 = 3000000000", "PCOUNT = 0",
                "GCOUNT = 1", "HIERARCH PCOUNT = 3000000000"}) +
        std::string(10 * block, '\0');
    const FitsExtent extent = fits_extent(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_TRUE(extent.final);
    EXPECT_FALSE(extent.refused);
    EXPECT_EQ(extent.bytes, 2 * block);
}

TEST(FitsExtent, StopsAtACardTakenForEnd) {
    const std::vector<std::string> table = {"XTENSION = 'BINTABLE'", "BITPIX = 8", "NAXIS = 2", "NAXIS1 = 8",
                                            "NAXIS2 = 10000", "PCOUNT = 0", "GCOUNT = 1", "TFIELDS = 1",
                                            "TFORM1 = '1D'"};
    for (const char* card : {"END     / a comment", "HIERARCH END = 3", "END= 3", "END      = 3"}) {
        SCOPED_TRACE(card);
        const std::string bytes = header({"SIMPLE = T", "BITPIX = 8", "NAXIS = 0"}) +
                                  header(with(with(table, card), "TTYPE1 = 'x'")) + std::string(40 * block, '\0');
        const FitsExtent extent = fits_extent(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_TRUE(extent.final && extent.refused);
        EXPECT_EQ(extent.bytes, 2 * block);
    }
}
