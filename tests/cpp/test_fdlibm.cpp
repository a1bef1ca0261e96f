/*
 * Tests the fdlibm math routines in three ways. First, a reference file is read line by line: each
 * line holds a function name, then the hex bit patterns of the arguments and of the expected
 * result, and every result is checked bit for bit with counts kept per function. Second, a table
 * checks special values, overflow and underflow limits, and signed zeros. Third, the sine and
 * cosine kernels and the argument reduction are called directly. The anonymous-namespace helpers
 * move doubles to and from bit patterns, compare with NaN matching any NaN, and send a name to its
 * function.
 */
#include "pravol/fdlibm.h"

#include "testing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::uint64_t bits_of(double x) {
    std::uint64_t bits;
    // memcpy copies the object representation, so the bits are read without breaking aliasing
    // rules; both objects are 8 bytes on IEEE doubles.
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

double from_bits(std::uint64_t bits) {
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

std::string hex_of(double x) {
    // Holds 16 hex digits plus the terminating null.
    char buffer[17];
    // Zero-padded to 16 digits, so 1.0 prints as 3ff0000000000000 and outputs line up against the
    // file's own hex fields.
    std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(bits_of(x)));
    return buffer;
}

// A reference NaN stands for any NaN; everything else must match in every bit,
// the sign of zero included.
bool same(double got, double want) {
    if (std::isnan(want)) return std::isnan(got);
    return bits_of(got) == bits_of(want);
}

double call(const std::string& name, const std::vector<double>& args) {
    if (name == "sin") return pravol_fdlibm_sin(args[0]);
    if (name == "cos") return pravol_fdlibm_cos(args[0]);
    if (name == "exp") return pravol_fdlibm_exp(args[0]);
    if (name == "log1p") return pravol_fdlibm_log1p(args[0]);
    if (name == "atan") return pravol_fdlibm_atan(args[0]);
    if (name == "asin") return pravol_fdlibm_asin(args[0]);
    if (name == "pow") return pravol_fdlibm_pow(args[0], args[1]);
    if (name == "atan2") return pravol_fdlibm_atan2(args[0], args[1]);
    // An unknown name records a failure and returns 0.0, so the loop keeps reading the file
    // instead of stopping.
    ADD_FAILURE() << "unknown function " << name;
    return 0.0;
}

}  // namespace

using pravol_testing::kInf;
using pravol_testing::kNaN;

TEST(Fdlibm, MatchesReferenceResultsBitForBit) {
    std::ifstream in(std::string(PRAVOL_TEST_DATA) + "/elementary-functions.txt");
    ASSERT_TRUE(in) << "cannot open the reference results";
    std::map<std::string, int> cases, mismatches;
    std::string line;
    while (std::getline(in, line)) {
        // Blank lines and lines starting with '#' are skipped.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string name, word;
        fields >> name;
        std::vector<double> values;
        while (fields >> word) values.push_back(from_bits(std::stoull(word, nullptr, 16)));
        // A line needs at least one argument and the expected result. The last value is the
        // expectation, and it is popped so that values holds only the arguments.
        ASSERT_GE(values.size(), 2u) << line;
        const double want = values.back();
        values.pop_back();
        const double got = call(name, values);
        ++cases[name];
        if (!same(got, want)) {
            // Only the first five mismatches of each function are printed, which keeps a broken
            // function from flooding the output; the count still grows for the summary.
            if (++mismatches[name] <= 5) ADD_FAILURE() << line << ": got " << hex_of(got);
        }
    }
    // Every function of the file is there, with a substantial sample each.
    for (const char* name : {"sin", "cos", "exp", "log1p", "pow", "atan2", "atan", "asin"}) {
        // operator[] inserts zero for a name the file never used, so a missing function fails this
        // check rather than passing unnoticed.
        EXPECT_GT(cases[name], 1000) << name;
        EXPECT_EQ(mismatches[name], 0) << name << ": " << mismatches[name] << " of " << cases[name];
    }
}

TEST(Fdlibm, EdgeCases) {
    struct Case {
        const char* what;
        double got;
        double want;
    };
    // 1.0/3.0 is not exactly a third, so pow(-8, third) has a negative base and a non-integer
    // exponent and must give NaN, not -2.
    const double third = 1.0 / 3.0;
    const double pi = 3.141592653589793;
    const Case cases[] = {
        // 1e22 goes through the Payne-Hanek reduction; values of the reference library.
        {"sin(1e22)", pravol_fdlibm_sin(1e22), from_bits(0xbfeb453ab76bf397ull)},
        {"cos(1e22)", pravol_fdlibm_cos(1e22), from_bits(0x3fe0be2cef01c8f4ull)},
        {"sin(-0)", pravol_fdlibm_sin(-0.0), -0.0},
        {"cos(tiny)", pravol_fdlibm_cos(1e-9), 1.0},
        {"sin(inf)", pravol_fdlibm_sin(kInf), kNaN},
        {"pow(NaN, 0)", pravol_fdlibm_pow(kNaN, 0.0), 1.0},
        {"pow(NaN, -0)", pravol_fdlibm_pow(kNaN, -0.0), 1.0},
        {"pow(1, NaN)", pravol_fdlibm_pow(1.0, kNaN), 1.0},
        {"pow(4, 0.5)", pravol_fdlibm_pow(4.0, 0.5), 2.0},
        {"pow(2, 0.5)", pravol_fdlibm_pow(2.0, 0.5), std::sqrt(2.0)},
        {"pow(-8, 1/3)", pravol_fdlibm_pow(-8.0, third), kNaN},
        {"pow(-2, 3)", pravol_fdlibm_pow(-2.0, 3.0), -8.0},
        {"pow(-1, inf)", pravol_fdlibm_pow(-1.0, kInf), 1.0},
        {"pow(-0, -1)", pravol_fdlibm_pow(-0.0, -1.0), -kInf},
        {"pow(2, -1074)", pravol_fdlibm_pow(2.0, -1074.0), from_bits(1)},
        {"pow(2, 1024)", pravol_fdlibm_pow(2.0, 1024.0), kInf},
        {"pow(NaN, 1)", pravol_fdlibm_pow(kNaN, 1.0), kNaN},
        {"exp below overflow", pravol_fdlibm_exp(709.782712893384), from_bits(0x7fefffffffffff2aull)},
        {"exp above overflow", pravol_fdlibm_exp(std::nextafter(709.782712893384, kInf)), kInf},
        {"exp at underflow", pravol_fdlibm_exp(-745.1332191019411), from_bits(1)},
        {"exp below underflow", pravol_fdlibm_exp(std::nextafter(-745.1332191019411, -kInf)), 0.0},
        {"exp(-inf)", pravol_fdlibm_exp(-kInf), 0.0},
        {"exp(tiny)", pravol_fdlibm_exp(1e-300), 1.0},
        {"log1p(-1)", pravol_fdlibm_log1p(-1.0), -kInf},
        {"log1p(-2)", pravol_fdlibm_log1p(-2.0), kNaN},
        {"log1p(-0)", pravol_fdlibm_log1p(-0.0), -0.0},
        {"atan2(+0, +0)", pravol_fdlibm_atan2(0.0, 0.0), 0.0},
        {"atan2(-0, +0)", pravol_fdlibm_atan2(-0.0, 0.0), -0.0},
        {"atan2(+0, -0)", pravol_fdlibm_atan2(0.0, -0.0), pi},
        {"atan2(-0, -0)", pravol_fdlibm_atan2(-0.0, -0.0), -pi},
        {"atan2(inf, inf)", pravol_fdlibm_atan2(kInf, kInf), pi / 4},
        {"atan2(-inf, -inf)", pravol_fdlibm_atan2(-kInf, -kInf), -3.0 * (pi / 4)},
        {"atan2(1, -inf)", pravol_fdlibm_atan2(1.0, -kInf), pi},
        {"atan2(-1, inf)", pravol_fdlibm_atan2(-1.0, kInf), -0.0},
        {"atan2(inf, 1)", pravol_fdlibm_atan2(kInf, 1.0), pi / 2},
        {"atan2(0.3, 1)", pravol_fdlibm_atan2(0.3, 1.0), pravol_fdlibm_atan(0.3)},
        {"atan2(-7, 1)", pravol_fdlibm_atan2(-7.0, 1.0), pravol_fdlibm_atan(-7.0)},
        {"atan(huge)", pravol_fdlibm_atan(1e300), pi / 2},
        {"asin(1)", pravol_fdlibm_asin(1.0), 1.5707963267948966},
        {"asin(-1)", pravol_fdlibm_asin(-1.0), -1.5707963267948966},
        {"asin(1 + ulp)", pravol_fdlibm_asin(std::nextafter(1.0, 2.0)), kNaN},
        {"asin(-2)", pravol_fdlibm_asin(-2.0), kNaN},
    };
    // Uses same, so the sign of zero is checked and a NaN expectation accepts any NaN.
    for (const Case& c : cases)
        EXPECT_TRUE(same(c.got, c.want)) << c.what << ": got " << hex_of(c.got) << ", want " << hex_of(c.want);
}

TEST(Fdlibm, KernelsAndReductionDirectly) {
    // sin and cos of pi/4 come straight from the kernels.
    const double x = 0.7853981633974483;
    // pi/4 lies within the kernel range, so with a zero tail the full functions should return
    // exactly the kernel results.
    EXPECT_EQ(bits_of(pravol_fdlibm_kernel_sin(x, 0.0, 0)), bits_of(pravol_fdlibm_sin(x)));
    EXPECT_EQ(bits_of(pravol_fdlibm_kernel_cos(x, 0.0)), bits_of(pravol_fdlibm_cos(x)));

    // 2^60 as one 24-bit digit 1 with e0 = 60: 2^60 = n pi/2 + r, n mod 8 and r
    // checked against sin(2^60) through the same quadrant rule.
    double digits[1] = {1.0};
    double y[2];
    // The result n is the quadrant count. y[0] and y[1] hold the remainder as a head and a tail.
    const int n = pravol_fdlibm_kernel_rem_pio2(digits, y, 60, 1, 1);
    EXPECT_GE(n, 0);
    EXPECT_LT(n, 8);
    // The bound is the double just above pi/4, so the reduced head must lie within the kernel
    // range.
    EXPECT_LT(std::fabs(y[0]), 0.7853981633974484);
    // The tail may be at most about one ulp of the head, as a head-plus-tail split requires.
    EXPECT_LE(std::fabs(y[1]), std::fabs(y[0]) * 0x1p-52);
    // Odd quadrants take cos and even ones take sin, and n&2 flips the sign. For example, n=1
    // gives cos(r), and n=2 gives -sin(r).
    const double s = (n & 1) ? pravol_fdlibm_kernel_cos(y[0], y[1]) : pravol_fdlibm_kernel_sin(y[0], y[1], 1);
    EXPECT_EQ(bits_of((n & 2) ? -s : s), bits_of(pravol_fdlibm_sin(0x1p60)));
}
