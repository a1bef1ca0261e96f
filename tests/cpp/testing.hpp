// Helpers shared by the C++ tests: non-finite constants, the message and
// throwing function of a refusal, and fixtures that several tests build alike.
#pragma once

#include "pravol/DistanceTable.hpp"
#include "pravol/Support.hpp"

#include <cstdint>
#include <limits>
#include <string>

// Defined in builds under AddressSanitizer, whose allocator aborts on a
// request far beyond the address space instead of failing it.
#if defined(__SANITIZE_ADDRESS__)
#define PRAVOL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRAVOL_ADDRESS_SANITIZER 1
#endif
#endif

namespace pravol_testing {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();
inline const double kInf = std::numeric_limits<double>::infinity();

struct Failure {
    std::string message;
    std::string function;
};

// What f throws as a pravol::Error; "<no error>" when it returns.
template <class F>
Failure failure_of(F&& f) {
    try {
        f();
    } catch (const pravol::Error& e) {
        return {e.what(), e.function};
    }
    return {"<no error>", ""};
}

// The message alone; the throwing function goes to *function when asked for
// (left as it was when f returns).
template <class F>
std::string message_of(F&& f, std::string* function = nullptr) {
    try {
        f();
    } catch (const pravol::Error& e) {
        if (function) *function = e.function;
        return e.what();
    }
    return "<no error>";
}

// Flat LCDM over [0, 2], fine enough for the sky conversions and shell volumes.
inline const pravol::DistanceTable& flat_table() {
    static const pravol::DistanceTable table(0.31, 0.68, -1.0, 0.0, 0.0, 2.0, 2001);
    return table;
}

// A reconstruction configuration that writes no log.
inline pravol::Config quiet(std::uint32_t seed, std::uint32_t realizations = 1) {
    pravol::Config c;
    c.seed = seed;
    c.nRealizations = realizations;
    c.log = nullptr;
    return c;
}

}  // namespace pravol_testing
