// Test-only driver that prints draws of the core's random streams, so that a
// Python test can check them against an independent implementation.
//   stream_harness SEED INDEX PURPOSE raw|int BOUND|real LO HI COUNT
#include "pravol/Support.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    using namespace pravol::internal;
    if (argc < 6) {
        std::fprintf(stderr, "usage: stream_harness SEED INDEX PURPOSE raw|int BOUND|real LO HI COUNT\n");
        return 2;
    }
    const auto seed = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const auto index = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto purpose = static_cast<Stream>(std::strtoul(argv[3], nullptr, 10));
    const std::string kind = argv[4];
    auto generator = stream(seed, index, purpose);
    const unsigned long count = std::strtoul(argv[argc - 1], nullptr, 10);
    for (unsigned long i = 0; i < count; ++i) {
        if (kind == "raw") {
            std::printf("%u\n", static_cast<unsigned>(generator()));
        } else if (kind == "int") {
            std::printf("%u\n", uniform_int(generator, static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10))));
        } else {
            std::printf("%a\n", uniform_real(generator, std::strtod(argv[5], nullptr), std::strtod(argv[6], nullptr)));
        }
    }
    return 0;
}
