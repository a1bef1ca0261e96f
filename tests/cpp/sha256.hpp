// SHA-256 of byte strings, for tests that pin output bits by digest; small
// enough to carry here rather than add a crypto library to the test build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace pravol_testing {

// Feed bytes through update as many times as needed, then call hex once. Input is staged in block_
// and compressed each time 64 bytes have gathered, so the object never holds more than one block.
class Sha256 {
public:
    // Copies input in chunks no larger than the room left in block_. For example, with used_ 60
    // and 10 new bytes, it takes 4, compresses the full block, then puts the other 6 at the start
    // of a fresh block. length_ also counts the padding bytes that hex feeds in.
    void update(const void* data, std::size_t bytes) {
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += bytes;
        while (bytes > 0) {
            const std::size_t take = std::min<std::size_t>(64 - used_, bytes);
            std::memcpy(block_ + used_, p, take);
            used_ += take;
            p += take;
            bytes -= take;
            if (used_ == 64) {
                compress();
                used_ = 0;
            }
        }
    }

    // The digest as 64 lower-case hexadecimal digits; the object is spent.
    std::string hex() {
        // The bit length is taken before padding because the padding goes through update, which
        // keeps growing length_.
        const std::uint64_t bits = length_ * 8;
        const unsigned char one = 0x80;
        update(&one, 1);
        // Zeros are added until used_ is 56, leaving exactly 8 bytes for the length. If the 0x80
        // byte lands at offset 56 or later, the loop passes a compress and fills a new block up to
        // 56.
        const unsigned char zero = 0;
        while (used_ != 56) update(&zero, 1);
        unsigned char tail[8];
        // The length is stored big-endian, most significant byte first.
        for (int k = 0; k < 8; ++k) tail[k] = static_cast<unsigned char>(bits >> (56 - 8 * k));
        // These 8 bytes complete the block, so update compresses it and used_ drops back to 0
        // before the state is read.
        update(tail, 8);
        static const char digits[] = "0123456789abcdef";
        std::string out;
        // Each of the 8 state words gives 8 digits, most significant nibble first, for 64 in all.
        for (const std::uint32_t word : h_)
            for (int shift = 28; shift >= 0; shift -= 4) out += digits[(word >> shift) & 0xf];
        return out;
    }

private:
    // The left shift by 32 - s is defined only for s from 1 to 31, and every call passes a
    // constant in that range.
    static std::uint32_t rotr(std::uint32_t v, int s) { return (v >> s) | (v << (32 - s)); }

    void compress() {
        static const std::uint32_t k[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        std::uint32_t w[64];
        // The block's 64 bytes become 16 big-endian words, which are then extended to 64.
        for (int t = 0; t < 16; ++t)
            w[t] = (std::uint32_t(block_[4 * t]) << 24) | (std::uint32_t(block_[4 * t + 1]) << 16) |
                   (std::uint32_t(block_[4 * t + 2]) << 8) | std::uint32_t(block_[4 * t + 3]);
        for (int t = 16; t < 64; ++t) {
            const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        // The 64 rounds run on copies, and their result is added into h_ afterwards, so each block
        // builds on the state left by all earlier blocks.
        std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
        for (int t = 0; t < 64; ++t) {
            const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[t] + w[t];
            const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h_[0] += a;
        h_[1] += b;
        h_[2] += c;
        h_[3] += d;
        h_[4] += e;
        h_[5] += f;
        h_[6] += g;
        h_[7] += h;
    }

    std::uint32_t h_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // The number of bytes of block_ filled so far; it always stays below 64 between calls.
    unsigned char block_[64] = {};
    std::size_t used_ = 0;
    std::uint64_t length_ = 0;
};

// The digest of doubles as little-endian IEEE 754 bytes, whatever the
// machine's byte order: numpy's hashlib.sha256(a.astype("<f8").tobytes()).
inline std::string sha256_of(const std::vector<double>& values) {
    // Shifting the bits out byte by byte yields the same little-endian order on any host, unlike
    // copying the double's bytes directly.
    Sha256 sha;
    for (const double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        unsigned char bytes[8];
        for (int k = 0; k < 8; ++k) bytes[k] = static_cast<unsigned char>(bits >> (8 * k));
        sha.update(bytes, 8);
    }
    return sha.hex();
}

}  // namespace pravol_testing
