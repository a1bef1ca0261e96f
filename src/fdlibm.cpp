// Portable elementary functions after fdlibm, in the revision kept in FreeBSD's
// msun library. Every expression is evaluated in binary64, operation by
// operation and in the order of that revision, so that the results are the same
// bits on every platform; the only library calls are the exactly rounded sqrt,
// scalbn and floor. The constants are the published ones, given by their bit
// patterns where the source gives those.
#include "pravol/fdlibm.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Word access through memcpy: no aliasing assumptions, no union punning.
inline std::int32_t high_word(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 32));
}

inline std::uint32_t low_word(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return static_cast<std::uint32_t>(bits);
}

inline double from_words(std::uint32_t hi, std::uint32_t lo) {
    const std::uint64_t bits = (static_cast<std::uint64_t>(hi) << 32) | lo;
    double x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

inline double with_high_word(double x, std::int32_t hi) {
    return from_words(static_cast<std::uint32_t>(hi), low_word(x));
}

inline double with_low_word(double x, std::uint32_t lo) {
    return from_words(static_cast<std::uint32_t>(high_word(x)), lo);
}

inline double abs_of(double x) {
    return from_words(static_cast<std::uint32_t>(high_word(x)) & 0x7fffffffu, low_word(x));
}

// The NaN operands of pow and atan2 propagate through one addition; which of
// two NaNs comes out is the only thing this leaves to the platform.
inline double nan_mix(double x, double y) { return x + y; }

// 2/pi in 24-bit words; the double reduction reads only the first few dozen,
// the table keeps the length of the published one.
const std::int32_t ipio2[] = {
    0xA2F983, 0x6E4E44, 0x1529FC, 0x2757D1, 0xF534DD, 0xC0DB62,
    0x95993C, 0x439041, 0xFE5163, 0xABDEBB, 0xC561B7, 0x246E3A,
    0x424DD2, 0xE00649, 0x2EEA09, 0xD1921C, 0xFE1DEB, 0x1CB129,
    0xA73EE8, 0x8235F5, 0x2EBB44, 0x84E99C, 0x7026B4, 0x5F7E41,
    0x3991D6, 0x398353, 0x39F49C, 0x845F8B, 0xBDF928, 0x3B1FF8,
    0x97FFDE, 0x05980F, 0xEF2F11, 0x8B5A0A, 0x6D1F6D, 0x367ECF,
    0x27CB09, 0xB74F46, 0x3F669E, 0x5FEA2D, 0x7527BA, 0xC7EBE5,
    0xF17B3D, 0x0739F7, 0x8A5292, 0xEA6BFB, 0x5FB11F, 0x8D5D08,
    0x560330, 0x46FC7B, 0x6BABF0, 0xCFBC20, 0x9AF436, 0x1DA9E3,
    0x91615E, 0xE61B08, 0x659985, 0x5F14A0, 0x68408D, 0xFFD880,
    0x4D7327, 0x310606, 0x1556CA, 0x73A8C9, 0x60E27B, 0xC08C6B,
    0x47C419, 0xC367CD, 0xDCE809, 0x2A8359, 0xC4768B, 0x961CA6,
    0xDDAF44, 0xD15719, 0x053EA5, 0xFF0705, 0x3F7E33, 0xE832C2,
    0xDE4F98, 0x327DBB, 0xC33D26, 0xEF6B1E, 0x5EF89F, 0x3A1F35,
    0xCAF27F, 0x1D87F1, 0x21907C, 0x7C246A, 0xFA6ED5, 0x772D30,
    0x433B15, 0xC614B5, 0x9D19C3, 0xC2C4AD, 0x414D2C, 0x5D000C,
    0x467D86, 0x2D71E3, 0x9AC69B, 0x006233, 0x7CD2B4, 0x97A7B4,
    0xD55537, 0xF63ED7, 0x1810A3, 0xFC764D, 0x2A9D64, 0xABD770,
    0xF87C63, 0x57B07A, 0xE71517, 0x5649C0, 0xD9D63B, 0x3884A7,
    0xCB2324, 0x778AD6, 0x23545A, 0xB91F00, 0x1B0AF1, 0xDFCE19,
    0xFF319F, 0x6A1E66, 0x615799, 0x47FBAC, 0xD87F7E, 0xB76522,
    0x89E832, 0x60BFE6, 0xCDC4EF, 0x09366C, 0xD43F5D, 0xD7DE16,
    0xDE3B58, 0x929BDE, 0x2822D2, 0xE88628, 0x4D58E2, 0x32CAC6,
    0x16E308, 0xCB7DE0, 0x50C017, 0xA71DF3, 0x5BE018, 0x34132E,
    0x621283, 0x014883, 0x5B8EF5, 0x7FB0AD, 0xF2E91E, 0x434A48,
    0xD36710, 0xD8DDAA, 0x425FAE, 0xCE616A, 0xA4280A, 0xB499D3,
    0xF2A606, 0x7F775C, 0x83C2A3, 0x883C61, 0x78738A, 0x5A8CAF,
    0xBDD76F, 0x63A62D, 0xCBBFF4, 0xEF818D, 0x67C126, 0x45CA55,
    0x36D9CA, 0xD2A828, 0x8D61C2, 0x77C912, 0x142604, 0x9B4612,
    0xC459C4, 0x44C5C8, 0x91B24D, 0xF31700, 0xAD43D4, 0xE54929,
    0x10D5FD, 0xFCBE00, 0xCC941E, 0xEECE70, 0xF53E13, 0x80F1EC,
    0xC3E7B3, 0x28F8C7, 0x940593, 0x3E71C1, 0xB3092E, 0xF3450B,
    0x9C1288, 0x7B20AB, 0x9FB52E, 0xC29247, 0x2F327B, 0x6D550C,
    0x90A772, 0x1FE76B, 0x96CB31, 0x4A1679, 0xE27941, 0x89DFF4,
    0x9794E8, 0x84E6E2, 0x973199, 0x6BED88, 0x365F5F, 0x0EFDBB,
    0xB49A48, 0x6CA467, 0x427271, 0x325D8D, 0xB8159F, 0x09E5BC,
    0x25318D, 0x3974F7, 0x1C0530, 0x010C0D, 0x68084B, 0x58EE2C,
    0x90AA47, 0x02E774, 0x24D6BD, 0xA67DF7, 0x72486E, 0xEF169F,
    0xA6948E, 0xF691B4, 0x5153D1, 0xF20ACF, 0x339820, 0x7E4BF5,
    0x6863B2, 0x5F3EDD, 0x035D40, 0x7F8985, 0x295255, 0xC06437,
    0x10D86D, 0x324832, 0x754C5B, 0xD4714E, 0x6E5445, 0xC1090B,
    0x69F52A, 0xD56614, 0x9D0727, 0x50045D, 0xDB3BB4, 0xC576EA,
    0x17F987, 0x7D6B49, 0xBA271D, 0x296996, 0xACCCC6, 0x5414AD,
    0x6AE290, 0x89D988, 0x50722C, 0xBEA404, 0x940777, 0x7030F3,
    0x27FC00, 0xA871EA, 0x49C266, 0x3DE064, 0x83DD97, 0x973FA3,
    0xFD9443, 0x8C860D, 0xDE4131, 0x9D3992, 0x8C70DD, 0xE7B717,
    0x3BDF08, 0x2B3715, 0xA0805C, 0x93805A, 0x921110, 0xD8E80F,
    0xAF806C, 0x4BFFDB, 0x0F9038, 0x761859, 0x15A562, 0xBBCB61,
    0xB989C7, 0xBD4010, 0x04F2D2, 0x277549, 0xF6B6EB, 0xBB22DB,
    0xAA140A, 0x2F2689, 0x768364, 0x333B09, 0x1A940E, 0xAA3A51,
    0xC2A31D, 0xAEEDAF, 0x12265C, 0x4DC26D, 0x9C7A2D, 0x9756C0,
    0x833F03, 0xF6F009, 0x8C402B, 0x99316D, 0x07B439, 0x15200C,
    0x5BC3D8, 0xC492F5, 0x4BADC6, 0xA5CA4E, 0xCD37A7, 0x36A9E6,
    0x9492AB, 0x6842DD, 0xDE6319, 0xEF8C76, 0x528B68, 0x37DBFC,
    0xABA1AE, 0x3115DF, 0xA1AE00, 0xDAFB0C, 0x664D64, 0xB705ED,
    0x306529, 0xBF5657, 0x3AFF47, 0xB9F96A, 0xF3BE75, 0xDF9328,
    0x3080AB, 0xF68C66, 0x15CB04, 0x0622FA, 0x1DE4D9, 0xA4B33D,
    0x8F1B57, 0x09CD36, 0xE9424E, 0xA4BE13, 0xB52333, 0x1AAAF0,
    0xA8654F, 0xA5C1D2, 0x0F3F0B, 0xCD785B, 0x76F923, 0x048B7B,
    0x721789, 0x53A6C6, 0xE26E6F, 0x00EBEF, 0x584A9B, 0xB7DAC4,
    0xBA66AA, 0xCFCF76, 0x1D02D1, 0x2DF1B1, 0xC1998C, 0x77ADC3,
    0xDA4886, 0xA05DF7, 0xF480C6, 0x2FF0AC, 0x9AECDD, 0xBC5C3F,
    0x6DDED0, 0x1FC790, 0xB6DB2A, 0x3A25A3, 0x9AAF00, 0x9353AD,
    0x0457B6, 0xB42D29, 0x7E804B, 0xA707DA, 0x0EAA76, 0xA1597B,
    0x2A1216, 0x2DB7DC, 0xFDE5FA, 0xFEDB89, 0xFDBE89, 0x6C76E4,
    0xFCA906, 0x70803E, 0x156E85, 0xFF87FD, 0x073E28, 0x336761,
    0x86182A, 0xEABD4D, 0xAFE7B3, 0x6E6D8F, 0x396795, 0x5BBF31,
    0x48D784, 0x16DF30, 0x432DC7, 0x356125, 0xCE70C9, 0xB8CB30,
    0xFD6CBF, 0xA200A4, 0xE46C05, 0xA0DD5A, 0x476F21, 0xD21262,
    0x845CB9, 0x496170, 0xE0566B, 0x015299, 0x375550, 0xB7D51E,
    0xC4F133, 0x5F6E13, 0xE4305D, 0xA92E85, 0xC3B21D, 0x3632A1,
    0xA4B708, 0xD4B1EA, 0x21F716, 0xE4698F, 0x77FF27, 0x80030C,
    0x2D408D, 0xA0CD4F, 0x99A520, 0xD3A2B3, 0x0A5D2F, 0x42F9B4,
    0xCBDA11, 0xD0BE7D, 0xC1DB9B, 0xBD17AB, 0x81A2CA, 0x5C6A08,
    0x17552E, 0x550027, 0xF0147F, 0x8607E1, 0x640B14, 0x8D4196,
    0xDEBE87, 0x2AFDDA, 0xB6256B, 0x34897B, 0xFEF305, 0x9EBFB9,
    0x4F6A68, 0xA82A4A, 0x5AC44F, 0xBCF82D, 0x985AD7, 0x95C7F4,
    0x8D4D0D, 0xA63A20, 0x5F57A4, 0xB13F14, 0x953880, 0x0120CC,
    0x86DD71, 0xB6DEC9, 0xF560BF, 0x11654D, 0x6B0701, 0xACB08C,
    0xD0C0B2, 0x485551, 0x0EFB1E, 0xC37295, 0x3B06A3, 0x3540C0,
    0x7BDC06, 0xCC45E0, 0xFA294E, 0xC8CAD6, 0x41F3E8, 0xDE647C,
    0xD8649B, 0x31BED9, 0xC397A4, 0xD45877, 0xC5E369, 0x13DAF0,
    0x3C3ABA, 0x461846, 0x5F7555, 0xF5BDD2, 0xC6926E, 0x5D2EAC,
    0xED440E, 0x423E1C, 0x87C461, 0xE9FD29, 0xF3D6E7, 0xCA7C22,
    0x35916F, 0xC5E008, 0x8DD7FF, 0xE26A6E, 0xC6FDB0, 0xC10893,
    0x745D7C, 0xB2AD6B, 0x9D6ECD, 0x7B723E, 0x6A11C6, 0xA9CFF7,
    0xDF7329, 0xBAC9B5, 0x5100B7, 0x0DB2E2, 0x24BA74, 0x607DE5,
    0x8AD874, 0x2C150D, 0x0C1881, 0x94667E, 0x162901, 0x767A9F,
    0xBEFDFD, 0xEF4556, 0x367ED9, 0x13D9EC, 0xB9BA8B, 0xFC97C4,
    0x27A831, 0xC36EF1, 0x36C594, 0x56A8D8, 0xB5A8B4, 0x0ECCCF,
    0x2D8912, 0x34576F, 0x89562C, 0xE3CE99, 0xB920D6, 0xAA5E6B,
    0x9C2A3E, 0xCC5F11, 0x4A0BFD, 0xFBF4E1, 0x6D3B8E, 0x2C86E2,
    0x84D4E9, 0xA9B4FC, 0xD1EEEF, 0xC9352E, 0x61392F, 0x442138,
    0xC8D91B, 0x0AFC81, 0x6A4AFB, 0xD81C2F, 0x84B453, 0x8C994E,
    0xCC2254, 0xDC552A, 0xD6C6C0, 0x96190B, 0xB8701A, 0x649569,
    0x605A26, 0xEE523F, 0x0F117F, 0x11B5F4, 0xF5CBFC, 0x2DBC34,
    0xEEBC34, 0xCC5DE8, 0x605EDD, 0x9B8E67, 0xEF3392, 0xB817C9,
    0x9B5861, 0xBC57E1, 0xC68351, 0x103ED8, 0x4871DD, 0xDD1C2D,
    0xA118AF, 0x462C21, 0xD7F359, 0x987AD9, 0xC0549E, 0xFA864F,
    0xFC0656, 0xAE79E5, 0x362289, 0x22AD38, 0xDC9367, 0xAAE855,
    0x382682, 0x9BE7CA, 0xA40D51, 0xB13399, 0x0ED7A9, 0x480569,
    0xF0B265, 0xA7887F, 0x974C88, 0x36D1F9, 0xB39221, 0x4A827B,
    0x21CF98, 0xDC9F40, 0x5547DC, 0x3A74E1, 0x42EB67, 0xDF9DFE,
    0x5FD45E, 0xA4677B, 0x7AACBA, 0xA2F655, 0x23882B, 0x55BA41,
    0x086E59, 0x862A21, 0x834739, 0xE6E389, 0xD49EE5, 0x40FB49,
    0xE956FF, 0xCA0F1C, 0x8A59C5, 0x2BFA94, 0xC5C1D3, 0xCFC50F,
    0xAE5ADB, 0x86C547, 0x624385, 0x3B8621, 0x94792C, 0x876110,
    0x7B4C2A, 0x1A2C80, 0x12BF43, 0x902688, 0x893C78, 0xE4C4A8,
    0x7BDBE5, 0xC23AC4, 0xEAF426, 0x8A67F7, 0xBF920D, 0x2BA365,
    0xB1933D, 0x0B7CBD, 0xDC51A4, 0x63DD27, 0xDDE169, 0x19949A,
    0x9529A8, 0x28CE68, 0xB4ED09, 0x209F44, 0xCA984E, 0x638270,
    0x237C7E, 0x32B90F, 0x8EF5A7, 0xE75614, 0x08F121, 0x2A9DB5,
    0x4D7E6F, 0x5119A5, 0xABF9B5, 0xD6DF82, 0x61DD96, 0x023616,
    0x9F3AC4, 0xA1A283, 0x6DED72, 0x7A8D39, 0xA9B882, 0x5C326B,
    0x5B2746, 0xED3400, 0x7700D2, 0x55F4FC, 0x4D5901, 0x8071E0,
};

// pi/2 in pieces of 24 bits, for the product with the reduced fraction.
const double PIo2[] = {
    1.57079625129699707031e+00, /* 0x3FF921FB, 0x40000000 */
    7.54978941586159635335e-08, /* 0x3E74442D, 0x00000000 */
    5.39030252995776476554e-15, /* 0x3CF84698, 0x80000000 */
    3.28200341580791294123e-22, /* 0x3B78CC51, 0x60000000 */
    1.27065575308067607349e-29, /* 0x39F01B83, 0x80000000 */
    1.22933308981111328932e-36, /* 0x387A2520, 0x40000000 */
    2.73370053816464559624e-44, /* 0x36E38222, 0x80000000 */
    2.16741683877804819444e-51, /* 0x3569F31D, 0x00000000 */
};

const int init_jk[] = {3, 4, 4, 6};

const double two24 = 1.67772160000000000000e+07;  /* 0x41700000, 0x00000000 */
const double twon24 = 5.96046447753906250000e-08; /* 0x3E700000, 0x00000000 */

// Reduces x modulo pi/2 into y[0] + y[1] and returns the quadrant (as an
// integer whose low two bits matter). The caller has already handled
// |x| <= pi/4 and non-finite x.
int rem_pio2(double x, double* y) {
    const double invpio2 = 6.36619772367581382433e-01; /* 0x3FE45F30, 0x6DC9C883 */
    const double pio2_1 = 1.57079632673412561417e+00;  /* 0x3FF921FB, 0x54400000 */
    const double pio2_1t = 6.07710050650619224932e-11; /* 0x3DD0B461, 0x1A626331 */
    const double pio2_2 = 6.07710050630396597660e-11;  /* 0x3DD0B461, 0x1A600000 */
    const double pio2_2t = 2.02226624879595063154e-21; /* 0x3BA3198A, 0x2E037073 */
    const double pio2_3 = 2.02226624871116645580e-21;  /* 0x3BA3198A, 0x2E000000 */
    const double pio2_3t = 8.47842766036889956997e-32; /* 0x397B839A, 0x252049C1 */
    const double toint = 6755399441055744.0;           /* 1.5 * 2^52 */

    const std::int32_t hx = high_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    double z, w, t, r, fn;
    std::int32_t n;

    // Up to 9pi/4 one to four multiples of pi/2 go off in two parts, except
    // next to a multiple of pi/2, where the cancellation needs the medium path.
    bool medium = false;
    if (ix <= 0x400f6a7a) { /* |x| ~<= 5pi/4 */
        if ((ix & 0xfffff) == 0x921fb) {
            medium = true;
        } else if (ix <= 0x4002d97c) { /* |x| ~<= 3pi/4 */
            if (hx > 0) {
                z = x - pio2_1;
                y[0] = z - pio2_1t;
                y[1] = (z - y[0]) - pio2_1t;
                return 1;
            }
            z = x + pio2_1;
            y[0] = z + pio2_1t;
            y[1] = (z - y[0]) + pio2_1t;
            return -1;
        } else {
            if (hx > 0) {
                z = x - 2 * pio2_1;
                y[0] = z - 2 * pio2_1t;
                y[1] = (z - y[0]) - 2 * pio2_1t;
                return 2;
            }
            z = x + 2 * pio2_1;
            y[0] = z + 2 * pio2_1t;
            y[1] = (z - y[0]) + 2 * pio2_1t;
            return -2;
        }
    } else if (ix <= 0x401c463b) { /* |x| ~<= 9pi/4 */
        if (ix <= 0x4015fdbc) {    /* |x| ~<= 7pi/4 */
            if (ix == 0x4012d97c) {
                medium = true;
            } else if (hx > 0) {
                z = x - 3 * pio2_1;
                y[0] = z - 3 * pio2_1t;
                y[1] = (z - y[0]) - 3 * pio2_1t;
                return 3;
            } else {
                z = x + 3 * pio2_1;
                y[0] = z + 3 * pio2_1t;
                y[1] = (z - y[0]) + 3 * pio2_1t;
                return -3;
            }
        } else {
            if (ix == 0x401921fb) {
                medium = true;
            } else if (hx > 0) {
                z = x - 4 * pio2_1;
                y[0] = z - 4 * pio2_1t;
                y[1] = (z - y[0]) - 4 * pio2_1t;
                return 4;
            } else {
                z = x + 4 * pio2_1;
                y[0] = z + 4 * pio2_1t;
                y[1] = (z - y[0]) + 4 * pio2_1t;
                return -4;
            }
        }
    }

    if (medium || ix < 0x413921fb) { /* |x| ~< 2^20 * pi/2 */
        // Round to nearest integer by the 1.5 * 2^52 shift, then subtract
        // n * pi/2 in as many three-part rounds as the cancellation needs.
        fn = (x * invpio2 + toint) - toint;
        n = static_cast<std::int32_t>(fn);
        r = x - fn * pio2_1;
        w = fn * pio2_1t; /* 1st round good to 85 bits */
        const std::int32_t j = ix >> 20;
        y[0] = r - w;
        std::int32_t i = j - ((high_word(y[0]) >> 20) & 0x7ff);
        if (i > 16) { /* 2nd round good to 118 bits */
            t = r;
            w = fn * pio2_2;
            r = t - w;
            w = fn * pio2_2t - ((t - r) - w);
            y[0] = r - w;
            i = j - ((high_word(y[0]) >> 20) & 0x7ff);
            if (i > 49) { /* 3rd round good to 151 bits, covers all cases */
                t = r;
                w = fn * pio2_3;
                r = t - w;
                w = fn * pio2_3t - ((t - r) - w);
                y[0] = r - w;
            }
        }
        y[1] = (r - y[0]) - w;
        return n;
    }

    // Large arguments: |x| as three 24-bit digits times 2^e0.
    const std::uint32_t low = low_word(x);
    const std::int32_t e0 = (ix >> 20) - 1046; /* e0 = ilogb(z) - 23 */
    z = from_words(static_cast<std::uint32_t>(ix - e0 * 0x100000), low);
    double tx[3], ty[2];
    for (int k = 0; k < 2; k++) {
        tx[k] = static_cast<double>(static_cast<std::int32_t>(z));
        z = (z - tx[k]) * two24;
    }
    tx[2] = z;
    int nx = 3;
    while (tx[nx - 1] == 0.0) nx--; /* trailing zero digits add nothing */
    n = pravol_fdlibm_kernel_rem_pio2(tx, ty, e0, nx, 1);
    if (hx < 0) {
        y[0] = -ty[0];
        y[1] = -ty[1];
        return -n;
    }
    y[0] = ty[0];
    y[1] = ty[1];
    return n;
}

}  // namespace

extern "C" {

double pravol_fdlibm_kernel_sin(double x, double y, int iy) {
    const double half = 5.00000000000000000000e-01;
    const double S1 = -1.66666666666666324348e-01; /* 0xBFC55555, 0x55555549 */
    const double S2 = 8.33333333332248946124e-03;  /* 0x3F811111, 0x1110F8A6 */
    const double S3 = -1.98412698298579493134e-04; /* 0xBF2A01A0, 0x19C161D5 */
    const double S4 = 2.75573137070700676789e-06;  /* 0x3EC71DE3, 0x57B1FE7D */
    const double S5 = -2.50507602534068634195e-08; /* 0xBE5AE5E6, 0x8A2B9CEB */
    const double S6 = 1.58969099521155010221e-10;  /* 0x3DE5D93A, 0x5ACFD57C */

    const double z = x * x;
    const double w = z * z;
    const double r = (S2 + z * (S3 + z * S4)) + (z * w) * (S5 + z * S6);
    const double v = z * x;
    if (iy == 0) return x + v * (S1 + z * r);
    return x - ((z * (half * y - v * r) - y) - v * S1);
}

double pravol_fdlibm_kernel_cos(double x, double y) {
    const double one = 1.0;
    const double C1 = 4.16666666666666019037e-02;  /* 0x3FA55555, 0x5555554C */
    const double C2 = -1.38888888888741095749e-03; /* 0xBF56C16C, 0x16C15177 */
    const double C3 = 2.48015872894767294178e-05;  /* 0x3EFA01A0, 0x19CB1590 */
    const double C4 = -2.75573143513906633035e-07; /* 0xBE927E4F, 0x809C52AD */
    const double C5 = 2.08757232129817482790e-09;  /* 0x3E21EE9E, 0xBDB4B1C4 */
    const double C6 = -1.13596475577881948265e-11; /* 0xBDA8FAE9, 0xBE8838D4 */

    const double z = x * x;
    double w = z * z;
    const double r = z * (C1 + z * (C2 + z * C3)) + (w * w) * (C4 + z * (C5 + z * C6));
    const double hz = 0.5 * z;
    w = one - hz;
    // (1 - w) - hz recovers the rounding error of w = 1 - hz.
    return w + (((one - w) - hz) + (z * r - x * y));
}

int pravol_fdlibm_kernel_rem_pio2(double* x, double* y, int e0, int nx, int prec) {
    const double one = 1.0;
    std::int32_t iq[20];
    double f[20], fq[20], q[20];

    const int jk = init_jk[prec];
    const int jp = jk;

    // jv: index of the first table word that matters; q0: exponent of q[0].
    const int jx = nx - 1;
    int jv = (e0 - 3) / 24;
    if (jv < 0) jv = 0;
    int q0 = e0 - 24 * (jv + 1);

    // f[0 .. jx+jk] = ipio2[jv-jx .. jv+jk]
    int j = jv - jx;
    const int m = jx + jk;
    for (int i = 0; i <= m; i++, j++) f[i] = (j < 0) ? 0.0 : static_cast<double>(ipio2[j]);

    double fw;
    for (int i = 0; i <= jk; i++) {
        fw = 0.0;
        for (j = 0; j <= jx; j++) fw += x[j] * f[jx + i - j];
        q[i] = fw;
    }

    int jz = jk;
    int n, ih;
    double z;
    for (;;) {
        // Distil q[] into 24-bit integers iq[], lowest first.
        int i;
        z = q[jz];
        for (i = 0, j = jz; j > 0; i++, j--) {
            fw = static_cast<double>(static_cast<std::int32_t>(twon24 * z));
            iq[i] = static_cast<std::int32_t>(z - two24 * fw);
            z = q[j - 1] + fw;
        }

        // The integer part modulo 8 gives the quadrant.
        z = std::scalbn(z, q0);
        z -= 8.0 * std::floor(z * 0.125);
        n = static_cast<std::int32_t>(z);
        z -= static_cast<double>(n);
        ih = 0;
        if (q0 > 0) { /* need iq[jz-1] to determine n */
            i = (iq[jz - 1] >> (24 - q0));
            n += i;
            iq[jz - 1] -= i << (24 - q0);
            ih = iq[jz - 1] >> (23 - q0);
        } else if (q0 == 0) {
            ih = iq[jz - 1] >> 23;
        } else if (z >= 0.5) {
            ih = 2;
        }

        if (ih > 0) { /* fraction > 0.5: take 1 - fraction */
            n += 1;
            int carry = 0;
            for (i = 0; i < jz; i++) {
                j = iq[i];
                if (carry == 0) {
                    if (j != 0) {
                        carry = 1;
                        iq[i] = 0x1000000 - j;
                    }
                } else {
                    iq[i] = 0xffffff - j;
                }
            }
            if (q0 > 0) {
                switch (q0) {
                case 1: iq[jz - 1] &= 0x7fffff; break;
                case 2: iq[jz - 1] &= 0x3fffff; break;
                }
            }
            if (ih == 2) {
                z = one - z;
                if (carry != 0) z -= std::scalbn(one, q0);
            }
        }

        // A fraction that vanishes to this precision needs more terms.
        if (z == 0.0) {
            j = 0;
            for (i = jz - 1; i >= jk; i--) j |= iq[i];
            if (j == 0) {
                int k;
                for (k = 1; iq[jk - k] == 0; k++) {
                }
                for (i = jz + 1; i <= jz + k; i++) {
                    f[jx + i] = static_cast<double>(ipio2[jv + i]);
                    fw = 0.0;
                    for (j = 0; j <= jx; j++) fw += x[j] * f[jx + i - j];
                    q[i] = fw;
                }
                jz += k;
                continue;
            }
        }
        break;
    }

    // Chop off zero terms, or split z into 24-bit pieces.
    if (z == 0.0) {
        jz -= 1;
        q0 -= 24;
        while (iq[jz] == 0) {
            jz--;
            q0 -= 24;
        }
    } else {
        z = std::scalbn(z, -q0);
        if (z >= two24) {
            fw = static_cast<double>(static_cast<std::int32_t>(twon24 * z));
            iq[jz] = static_cast<std::int32_t>(z - two24 * fw);
            jz += 1;
            q0 += 24;
            iq[jz] = static_cast<std::int32_t>(fw);
        } else {
            iq[jz] = static_cast<std::int32_t>(z);
        }
    }

    fw = std::scalbn(one, q0);
    for (int i = jz; i >= 0; i--) {
        q[i] = fw * static_cast<double>(iq[i]);
        fw *= twon24;
    }

    // fq[k] = sum of PIo2[0..jp] * q[jz-k ..]
    for (int i = jz; i >= 0; i--) {
        fw = 0.0;
        for (int k = 0; k <= jp && k <= jz - i; k++) fw += PIo2[k] * q[i + k];
        fq[jz - i] = fw;
    }

    // Compress fq[] into y[], smallest terms first.
    switch (prec) {
    case 0:
        fw = 0.0;
        for (int i = jz; i >= 0; i--) fw += fq[i];
        y[0] = (ih == 0) ? fw : -fw;
        break;
    case 1:
    case 2:
        fw = 0.0;
        for (int i = jz; i >= 0; i--) fw += fq[i];
        y[0] = (ih == 0) ? fw : -fw;
        fw = fq[0] - fw;
        for (int i = 1; i <= jz; i++) fw += fq[i];
        y[1] = (ih == 0) ? fw : -fw;
        break;
    case 3:
        for (int i = jz; i > 0; i--) {
            fw = fq[i - 1] + fq[i];
            fq[i] += fq[i - 1] - fw;
            fq[i - 1] = fw;
        }
        for (int i = jz; i > 1; i--) {
            fw = fq[i - 1] + fq[i];
            fq[i] += fq[i - 1] - fw;
            fq[i - 1] = fw;
        }
        fw = 0.0;
        for (int i = jz; i >= 2; i--) fw += fq[i];
        if (ih == 0) {
            y[0] = fq[0];
            y[1] = fq[1];
            y[2] = fw;
        } else {
            y[0] = -fq[0];
            y[1] = -fq[1];
            y[2] = -fw;
        }
    }
    return n & 7;
}

double pravol_fdlibm_sin(double x) {
    const std::int32_t ix = high_word(x) & 0x7fffffff;
    if (ix <= 0x3fe921fb) {               /* |x| ~< pi/4 */
        if (ix < 0x3e500000) return x;    /* |x| < 2^-26 */
        return pravol_fdlibm_kernel_sin(x, 0.0, 0);
    }
    if (ix >= 0x7ff00000) return x - x; /* sin(Inf or NaN) is NaN */
    double y[2];
    const int n = rem_pio2(x, y);
    switch (n & 3) {
    case 0: return pravol_fdlibm_kernel_sin(y[0], y[1], 1);
    case 1: return pravol_fdlibm_kernel_cos(y[0], y[1]);
    case 2: return -pravol_fdlibm_kernel_sin(y[0], y[1], 1);
    default: return -pravol_fdlibm_kernel_cos(y[0], y[1]);
    }
}

double pravol_fdlibm_cos(double x) {
    const std::int32_t ix = high_word(x) & 0x7fffffff;
    if (ix <= 0x3fe921fb) {               /* |x| ~< pi/4 */
        if (ix < 0x3e46a09e) return 1.0;  /* |x| < 2^-27 * sqrt(2) */
        return pravol_fdlibm_kernel_cos(x, 0.0);
    }
    if (ix >= 0x7ff00000) return x - x; /* cos(Inf or NaN) is NaN */
    double y[2];
    const int n = rem_pio2(x, y);
    switch (n & 3) {
    case 0: return pravol_fdlibm_kernel_cos(y[0], y[1]);
    case 1: return -pravol_fdlibm_kernel_sin(y[0], y[1], 1);
    case 2: return -pravol_fdlibm_kernel_cos(y[0], y[1]);
    default: return pravol_fdlibm_kernel_sin(y[0], y[1], 1);
    }
}

double pravol_fdlibm_exp(double x) {
    const double one = 1.0;
    const double halF[2] = {0.5, -0.5};
    const double o_threshold = 7.09782712893383973096e+02; /* 0x40862E42, 0xFEFA39EF */
    const double u_threshold = -7.45133219101941108420e+02; /* 0xc0874910, 0xD52D3051 */
    const double ln2HI[2] = {6.93147180369123816490e-01,  /* 0x3fe62e42, 0xfee00000 */
                             -6.93147180369123816490e-01}; /* 0xbfe62e42, 0xfee00000 */
    const double ln2LO[2] = {1.90821492927058770002e-10,  /* 0x3dea39ef, 0x35793c76 */
                             -1.90821492927058770002e-10}; /* 0xbdea39ef, 0x35793c76 */
    const double invln2 = 1.44269504088896338700e+00; /* 0x3ff71547, 0x652b82fe */
    const double e = 2.718281828459045235360;         /* 0x4005bf0a, 0x8b145769 */
    const double P1 = 1.66666666666666019037e-01;  /* 0x3FC55555, 0x5555553E */
    const double P2 = -2.77777777770155933842e-03; /* 0xBF66C16C, 0x16BEBD93 */
    const double P3 = 6.61375632143793436117e-05;  /* 0x3F11566A, 0xAF25DE2C */
    const double P4 = -1.65339022054652515390e-06; /* 0xBEBBBD41, 0xC5D26BF1 */
    const double P5 = 4.13813679705723846039e-08;  /* 0x3E663769, 0x72BEA4D0 */
    // volatile keeps the overflow and underflow products at run time.
    static const volatile double huge = 1.0e+300;
    static const volatile double twom1000 = 9.33263618503218878990e-302; /* 2^-1000 */

    double hi = 0.0, lo = 0.0;
    std::int32_t k = 0;
    std::uint32_t hx = static_cast<std::uint32_t>(high_word(x));
    const std::int32_t xsb = static_cast<std::int32_t>((hx >> 31) & 1);
    hx &= 0x7fffffff;

    if (hx >= 0x40862E42) { /* |x| >= 709.78... */
        if (hx >= 0x7ff00000) {
            if (((hx & 0xfffff) | low_word(x)) != 0) return x + x; /* NaN */
            return (xsb == 0) ? x : 0.0;                           /* exp(+-inf) = {inf, 0} */
        }
        if (x > o_threshold) return huge * huge;
        if (x < u_threshold) return twom1000 * twom1000;
    }

    // x = k ln2 + r with |r| <= 0.5 ln2, r carried as hi - lo.
    if (hx > 0x3fd62e42) {     /* |x| > 0.5 ln2 */
        if (hx < 0x3FF0A2B2) { /* and |x| < 1.5 ln2 */
            // The reduction below would give e one ulp too large.
            if (x == 1.0) return e;
            hi = x - ln2HI[xsb];
            lo = ln2LO[xsb];
            k = 1 - xsb - xsb;
        } else {
            k = static_cast<std::int32_t>(invln2 * x + halF[xsb]);
            const double t = k;
            hi = x - t * ln2HI[0]; /* t * ln2HI is exact here */
            lo = t * ln2LO[0];
        }
        x = hi - lo;
    } else if (hx < 0x3e300000) { /* |x| < 2^-28 */
        if (huge + x > one) return one + x;
    } else {
        k = 0;
    }

    const double t = x * x;
    double twopk;
    if (k >= -1021)
        twopk = from_words(static_cast<std::uint32_t>(0x3ff + k) << 20, 0);
    else
        twopk = from_words(static_cast<std::uint32_t>(0x3ff + (k + 1000)) << 20, 0);
    const double c = x - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    if (k == 0) return one - ((x * c) / (c - 2.0) - x);
    const double y = one - ((lo - (x * c) / (2.0 - c)) - hi);
    if (k >= -1021) {
        // 2^1024 is not a double: scale in two steps.
        if (k == 1024) return y * 2.0 * 0x1p1023;
        return y * twopk;
    }
    return y * twopk * twom1000;
}

double pravol_fdlibm_log1p(double x) {
    const double ln2_hi = 6.93147180369123816490e-01; /* 3fe62e42 fee00000 */
    const double ln2_lo = 1.90821492927058770002e-10; /* 3dea39ef 35793c76 */
    const double two54 = 1.80143985094819840000e+16;  /* 43500000 00000000 */
    const double Lp1 = 6.666666666666735130e-01;      /* 3FE55555 55555593 */
    const double Lp2 = 3.999999999940941908e-01;      /* 3FD99999 9997FA04 */
    const double Lp3 = 2.857142874366239149e-01;      /* 3FD24924 94229359 */
    const double Lp4 = 2.222219843214978396e-01;      /* 3FCC71C5 1D8E78AF */
    const double Lp5 = 1.818357216161805012e-01;      /* 3FC74664 96CB03DE */
    const double Lp6 = 1.531383769920937332e-01;      /* 3FC39A09 D078C69F */
    const double Lp7 = 1.479819860511658591e-01;      /* 3FC2F112 DF3E5244 */
    const double zero = 0.0;
    static const volatile double vzero = 0.0;

    double hfsq, f = 0.0, c = 0.0, s, z, R, u;
    std::int32_t k, hu = 0;
    const std::int32_t hx = high_word(x);
    const std::int32_t ax = hx & 0x7fffffff;

    k = 1;
    if (hx < 0x3FDA827A) {      /* 1 + x < sqrt(2)+ */
        if (ax >= 0x3ff00000) { /* x <= -1.0 */
            if (x == -1.0) return -two54 / vzero; /* log1p(-1) = -inf */
            return (x - x) / (x - x);             /* log1p(x < -1) = NaN */
        }
        if (ax < 0x3e200000) { /* |x| < 2^-29 */
            if (two54 + x > zero && ax < 0x3c900000) return x; /* |x| < 2^-54 */
            return x - x * x * 0.5;
        }
        if (hx > 0 || hx <= static_cast<std::int32_t>(0xbfd2bec4)) { /* sqrt(2)/2- <= 1+x < sqrt(2)+ */
            k = 0;
            f = x;
            hu = 1;
        }
    }
    if (hx >= 0x7ff00000) return x + x;
    if (k != 0) {
        if (hx < 0x43400000) {
            u = 1.0 + x;
            hu = high_word(u);
            k = (hu >> 20) - 1023;
            // c is the rounding error of 1 + x, relative to u.
            c = (k > 0) ? 1.0 - (u - x) : x - (u - 1.0);
            c /= u;
        } else {
            u = x;
            hu = high_word(u);
            k = (hu >> 20) - 1023;
            c = 0;
        }
        hu &= 0x000fffff;
        // This bound must be stricter than those above, so that k is never 0
        // here, where the correction term is committed to.
        if (hu < 0x6a09e) { /* u ~< sqrt(2) */
            u = with_high_word(u, hu | 0x3ff00000);
        } else {
            k += 1;
            u = with_high_word(u, hu | 0x3fe00000); /* normalise u/2 */
            hu = (0x00100000 - hu) >> 2;
        }
        f = u - 1.0;
    }
    hfsq = 0.5 * f * f;
    if (hu == 0) { /* |f| < 2^-20 */
        if (f == zero) {
            if (k == 0) return zero;
            c += k * ln2_lo;
            return k * ln2_hi + c;
        }
        R = hfsq * (1.0 - 0.66666666666666666 * f);
        if (k == 0) return f - R;
        return k * ln2_hi - ((R - (k * ln2_lo + c)) - f);
    }
    s = f / (2.0 + f);
    z = s * s;
    R = z * (Lp1 + z * (Lp2 + z * (Lp3 + z * (Lp4 + z * (Lp5 + z * (Lp6 + z * Lp7))))));
    if (k == 0) return f - (hfsq - s * (hfsq + R));
    return k * ln2_hi - ((hfsq - (s * (hfsq + R) + (k * ln2_lo + c))) - f);
}

double pravol_fdlibm_pow(double x, double y) {
    const double bp[] = {1.0, 1.5};
    const double dp_h[] = {0.0, 5.84962487220764160156e-01}; /* 0x3FE2B803, 0x40000000 */
    const double dp_l[] = {0.0, 1.35003920212974897128e-08}; /* 0x3E4CFDEB, 0x43CFD006 */
    const double zero = 0.0;
    const double half = 0.5;
    const double qrtr = 0.25;
    const double thrd = 3.3333333333333331e-01; /* 0x3fd55555, 0x55555555 */
    const double one = 1.0;
    const double two = 2.0;
    const double two53 = 9007199254740992.0; /* 0x43400000, 0x00000000 */
    static const volatile double huge = 1.0e300;
    static const volatile double tiny = 1.0e-300;
    // polynomial for (3/2)(log(x) - 2s - 2s^3/3)
    const double L1 = 5.99999999999994648725e-01; /* 0x3FE33333, 0x33333303 */
    const double L2 = 4.28571428578550184252e-01; /* 0x3FDB6DB6, 0xDB6FABFF */
    const double L3 = 3.33333329818377432918e-01; /* 0x3FD55555, 0x518F264D */
    const double L4 = 2.72728123808534006489e-01; /* 0x3FD17460, 0xA91D4101 */
    const double L5 = 2.30660745775561754067e-01; /* 0x3FCD864A, 0x93C9DB65 */
    const double L6 = 2.06975017800338417784e-01; /* 0x3FCA7E28, 0x4A454EEF */
    const double P1 = 1.66666666666666019037e-01;  /* 0x3FC55555, 0x5555553E */
    const double P2 = -2.77777777770155933842e-03; /* 0xBF66C16C, 0x16BEBD93 */
    const double P3 = 6.61375632143793436117e-05;  /* 0x3F11566A, 0xAF25DE2C */
    const double P4 = -1.65339022054652515390e-06; /* 0xBEBBBD41, 0xC5D26BF1 */
    const double P5 = 4.13813679705723846039e-08;  /* 0x3E663769, 0x72BEA4D0 */
    const double lg2 = 6.93147180559945286227e-01;    /* 0x3FE62E42, 0xFEFA39EF */
    const double lg2_h = 6.93147182464599609375e-01;  /* 0x3FE62E43, 0x00000000 */
    const double lg2_l = -1.90465429995776804525e-09; /* 0xBE205C61, 0x0CA86C39 */
    const double ovt = 8.0085662595372944372e-17;     /* -(1024 - log2(ovfl + .5ulp)) */
    const double cp = 9.61796693925975554329e-01;     /* 0x3FEEC709, 0xDC3A03FD = 2/(3 ln2) */
    const double cp_h = 9.61796700954437255859e-01;   /* 0x3FEEC709, 0xE0000000 = (float)cp */
    const double cp_l = -7.02846165095275826516e-09;  /* 0xBE3E2FE0, 0x145B01F5 = tail of cp_h */
    const double ivln2 = 1.44269504088896338700e+00;   /* 0x3FF71547, 0x652B82FE = 1/ln2 */
    const double ivln2_h = 1.44269502162933349609e+00; /* 0x3FF71547, 0x60000000 = 24b 1/ln2 */
    const double ivln2_l = 1.92596299112661746887e-08; /* 0x3E54AE0B, 0xF85DDF44 = 1/ln2 tail */

    double z, ax, z_h, z_l, p_h, p_l;
    double y1, t1, t2, r, s, t, u, v, w;
    std::int32_t i, j, k, yisint, n;

    const std::int32_t hx = high_word(x);
    const std::uint32_t lx = low_word(x);
    const std::int32_t hy = high_word(y);
    const std::uint32_t ly = low_word(y);
    std::int32_t ix = hx & 0x7fffffff;
    const std::int32_t iy = hy & 0x7fffffff;

    if ((static_cast<std::uint32_t>(iy) | ly) == 0) return one; /* x^0 = 1, even for NaN x */
    if (hx == 0x3ff00000 && lx == 0) return one;                 /* 1^y = 1, even for NaN y */

    if (ix > 0x7ff00000 || ((ix == 0x7ff00000) && (lx != 0)) || iy > 0x7ff00000 ||
        ((iy == 0x7ff00000) && (ly != 0)))
        return nan_mix(x, y);

    // For x < 0: yisint = 0 when y is not an integer, 1 odd, 2 even.
    yisint = 0;
    if (hx < 0) {
        if (iy >= 0x43400000) {
            yisint = 2;
        } else if (iy >= 0x3ff00000) {
            k = (iy >> 20) - 0x3ff;
            if (k > 20) {
                const std::uint32_t jj = ly >> (52 - k);
                if ((jj << (52 - k)) == ly) yisint = 2 - static_cast<std::int32_t>(jj & 1);
            } else if (ly == 0) {
                j = iy >> (20 - k);
                if ((j << (20 - k)) == iy) yisint = 2 - (j & 1);
            }
        }
    }

    if (ly == 0) {
        if (iy == 0x7ff00000) { /* y is +-inf */
            if (((ix - 0x3ff00000) | static_cast<std::int32_t>(lx)) == 0) return one; /* (-1)^+-inf */
            if (ix >= 0x3ff00000) return (hy >= 0) ? y : zero; /* (|x|>1)^+-inf = inf, 0 */
            return (hy < 0) ? -y : zero;                        /* (|x|<1)^-,+inf = inf, 0 */
        }
        if (iy == 0x3ff00000) { /* y is +-1 */
            if (hy < 0) return one / x;
            return x;
        }
        if (hy == 0x40000000) return x * x; /* y is 2 */
        // The msun revision takes cubes and fourth powers by multiplication,
        // which is not always the bit pattern of the logarithmic path.
        if (hy == 0x40080000) return x * x * x; /* y is 3 */
        if (hy == 0x40100000) {                 /* y is 4 */
            u = x * x;
            return u * u;
        }
        if (hy == 0x3fe00000) {              /* y is 0.5 */
            if (hx >= 0) return std::sqrt(x); /* x >= +0 */
        }
    }

    ax = abs_of(x);
    if (lx == 0) {
        if (ix == 0x7ff00000 || ix == 0 || ix == 0x3ff00000) { /* x is +-0, +-inf, +-1 */
            z = ax;
            if (hy < 0) z = one / z;
            if (hx < 0) {
                if (((ix - 0x3ff00000) | yisint) == 0) {
                    z = (z - z) / (z - z); /* (-1)^non-int is NaN */
                } else if (yisint == 1) {
                    z = -z; /* (x<0)^odd = -(|x|^odd) */
                }
            }
            return z;
        }
    }

    n = static_cast<std::int32_t>(static_cast<std::uint32_t>(hx) >> 31) - 1;

    if ((n | yisint) == 0) return (x - x) / (x - x); /* (x<0)^non-int is NaN */

    s = one; /* sign of the result */
    if ((n | (yisint - 1)) == 0) s = -one; /* (-ve)^(odd int) */

    if (iy > 0x41e00000) {     /* |y| > 2^31 */
        if (iy > 0x43f00000) { /* |y| > 2^64: must overflow or underflow */
            if (ix <= 0x3fefffff) return (hy < 0) ? huge * huge : tiny * tiny;
            if (ix >= 0x3ff00000) return (hy > 0) ? huge * huge : tiny * tiny;
        }
        // Over- or underflow unless x is close to one.
        if (ix < 0x3fefffff) return (hy < 0) ? s * huge * huge : s * tiny * tiny;
        if (ix > 0x3ff00000) return (hy > 0) ? s * huge * huge : s * tiny * tiny;
        // |1 - x| <= 2^-20: log(x) from x - x^2/2 + x^3/3 - x^4/4.
        t = ax - one; /* t has 20 trailing zeros */
        w = (t * t) * (half - t * (thrd - t * qrtr));
        u = ivln2_h * t; /* ivln2_h has 21 significant bits */
        v = t * ivln2_l - w * ivln2;
        t1 = u + v;
        t1 = with_low_word(t1, 0);
        t2 = v - (t1 - u);
    } else {
        double ss, s2, s_h, s_l, t_h, t_l;
        n = 0;
        if (ix < 0x00100000) { /* subnormal x */
            ax *= two53;
            n -= 53;
            ix = high_word(ax);
        }
        n += ((ix) >> 20) - 0x3ff;
        j = ix & 0x000fffff;
        ix = j | 0x3ff00000; /* normalise ix */
        if (j <= 0x3988E) {
            k = 0; /* |x| < sqrt(3/2) */
        } else if (j < 0xBB67A) {
            k = 1; /* |x| < sqrt(3) */
        } else {
            k = 0;
            n += 1;
            ix -= 0x00100000;
        }
        ax = with_high_word(ax, ix);

        // ss = s_h + s_l = (x - 1)/(x + 1) or (x - 1.5)/(x + 1.5)
        u = ax - bp[k];
        v = one / (ax + bp[k]);
        ss = u * v;
        s_h = ss;
        s_h = with_low_word(s_h, 0);
        // t_h = high part of ax + bp[k]
        t_h = from_words(static_cast<std::uint32_t>(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)), 0);
        t_l = ax - (t_h - bp[k]);
        s_l = v * ((u - s_h * t_h) - s_h * t_l);
        // log(ax)
        s2 = ss * ss;
        r = (s2 * s2) * (L1 + s2 * (L2 + s2 * (L3 + s2 * (L4 + s2 * (L5 + s2 * L6)))));
        r += s_l * (s_h + ss);
        s2 = s_h * s_h;
        t_h = (3.0 + s2) + r;
        t_h = with_low_word(t_h, 0);
        t_l = r - ((t_h - 3.0) - s2);
        // u + v = ss * (1 + ...)
        u = s_h * t_h;
        v = s_l * t_h + t_l * ss;
        // 2/(3 log2) * (ss + ...)
        p_h = u + v;
        p_h = with_low_word(p_h, 0);
        p_l = v - (p_h - u);
        z_h = cp_h * p_h; /* cp_h + cp_l = 2/(3 log2) */
        z_l = (cp_l * p_h + p_l * cp) + dp_l[k];
        // log2(ax) = (ss + ...) * 2/(3 log2) = n + dp_h + z_h + z_l
        t = n;
        t1 = (((z_h + z_l) + dp_h[k]) + t);
        t1 = with_low_word(t1, 0);
        t2 = z_l - (((t1 - t) - dp_h[k]) - z_h);
    }

    // (y1 + y2) * (t1 + t2) with y split in two
    y1 = y;
    y1 = with_low_word(y1, 0);
    p_l = (y - y1) * t1 + y * t2;
    p_h = y1 * t1;
    z = p_l + p_h;
    j = high_word(z);
    i = static_cast<std::int32_t>(low_word(z));
    if (j >= 0x40900000) {                 /* z >= 1024 */
        if (((j - 0x40900000) | i) != 0) { /* z > 1024 */
            return s * huge * huge;
        }
        if (p_l + ovt > z - p_h) return s * huge * huge;
    } else if ((j & 0x7fffffff) >= 0x4090cc00) {                       /* z <= -1075 */
        if (((static_cast<std::uint32_t>(j) - 0xc090cc00u) | static_cast<std::uint32_t>(i)) != 0) { /* z < -1075 */
            return s * tiny * tiny;
        }
        if (p_l <= z - p_h) return s * tiny * tiny;
    }

    // 2^(p_h + p_l)
    i = j & 0x7fffffff;
    k = (i >> 20) - 0x3ff;
    n = 0;
    if (i > 0x3fe00000) { /* |z| > 0.5: n = [z + 0.5] */
        n = j + (0x00100000 >> (k + 1));
        k = ((n & 0x7fffffff) >> 20) - 0x3ff; /* new k for n */
        t = from_words(static_cast<std::uint32_t>(n & ~(0x000fffff >> k)), 0);
        n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
        if (j < 0) n = -n;
        p_h -= t;
    }
    t = p_l + p_h;
    t = with_low_word(t, 0);
    u = t * lg2_h;
    v = (p_l - (t - p_h)) * lg2 + t * lg2_l;
    z = u + v;
    w = v - (z - u);
    t = z * z;
    t1 = z - t * (P1 + t * (P2 + t * (P3 + t * (P4 + t * P5))));
    r = (z * t1) / (t1 - two) - (w + z * w);
    z = one - (r - z);
    j = high_word(z);
    j = static_cast<std::int32_t>(static_cast<std::uint32_t>(j) + (static_cast<std::uint32_t>(n) << 20));
    if ((j >> 20) <= 0) {
        z = std::scalbn(z, n); /* subnormal result */
    } else {
        z = with_high_word(z, j);
    }
    return s * z;
}

double pravol_fdlibm_atan(double x) {
    const double atanhi[] = {
        4.63647609000806093515e-01, /* atan(0.5)hi 0x3FDDAC67, 0x0561BB4F */
        7.85398163397448278999e-01, /* atan(1.0)hi 0x3FE921FB, 0x54442D18 */
        9.82793723247329054082e-01, /* atan(1.5)hi 0x3FEF730B, 0xD281F69B */
        1.57079632679489655800e+00, /* atan(inf)hi 0x3FF921FB, 0x54442D18 */
    };
    const double atanlo[] = {
        2.26987774529616870924e-17, /* atan(0.5)lo 0x3C7A2B7F, 0x222F65E2 */
        3.06161699786838301793e-17, /* atan(1.0)lo 0x3C81A626, 0x33145C07 */
        1.39033110312309984516e-17, /* atan(1.5)lo 0x3C700788, 0x7AF0CBBD */
        6.12323399573676603587e-17, /* atan(inf)lo 0x3C91A626, 0x33145C07 */
    };
    const double aT[] = {
        3.33333333333329318027e-01,  /* 0x3FD55555, 0x5555550D */
        -1.99999999998764832476e-01, /* 0xBFC99999, 0x9998EBC4 */
        1.42857142725034663711e-01,  /* 0x3FC24924, 0x920083FF */
        -1.11111104054623557880e-01, /* 0xBFBC71C6, 0xFE231671 */
        9.09088713343650656196e-02,  /* 0x3FB745CD, 0xC54C206E */
        -7.69187620504482999495e-02, /* 0xBFB3B0F2, 0xAF749A6D */
        6.66107313738753120669e-02,  /* 0x3FB10D66, 0xA0D03D51 */
        -5.83357013379057348645e-02, /* 0xBFADDE2D, 0x52DEFD9A */
        4.97687799461593236017e-02,  /* 0x3FA97B4B, 0x24760DEB */
        -3.65315727442169155270e-02, /* 0xBFA2B444, 0x2C6A6C2F */
        1.62858201153657823623e-02,  /* 0x3F90AD3A, 0xE322DA11 */
    };
    const double one = 1.0;
    static const volatile double huge = 1.0e300;
    static const volatile double atanlo3 = 6.12323399573676603587e-17;

    double w, s1, s2, z;
    std::int32_t id;
    const std::int32_t hx = high_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    if (ix >= 0x44100000) { /* |x| >= 2^66 */
        if (ix > 0x7ff00000 || (ix == 0x7ff00000 && (low_word(x) != 0))) return x + x; /* NaN */
        if (hx > 0) return atanhi[3] + atanlo3;
        return -atanhi[3] - atanlo3;
    }
    if (ix < 0x3fdc0000) {     /* |x| < 0.4375 */
        if (ix < 0x3e400000) { /* |x| < 2^-27 */
            if (huge + x > one) return x;
        }
        id = -1;
    } else {
        x = abs_of(x);
        if (ix < 0x3ff30000) {     /* |x| < 1.1875 */
            if (ix < 0x3fe60000) { /* 7/16 <= |x| < 11/16 */
                id = 0;
                x = (2.0 * x - one) / (2.0 + x);
            } else { /* 11/16 <= |x| < 19/16 */
                id = 1;
                x = (x - one) / (x + one);
            }
        } else {
            if (ix < 0x40038000) { /* |x| < 2.4375 */
                id = 2;
                x = (x - 1.5) / (one + 1.5 * x);
            } else { /* 2.4375 <= |x| < 2^66 */
                id = 3;
                x = -1.0 / x;
            }
        }
    }
    z = x * x;
    w = z * z;
    // The sum of aT[i] z^(i+1) as an odd and an even polynomial in w.
    s1 = z * (aT[0] + w * (aT[2] + w * (aT[4] + w * (aT[6] + w * (aT[8] + w * aT[10])))));
    s2 = w * (aT[1] + w * (aT[3] + w * (aT[5] + w * (aT[7] + w * aT[9]))));
    if (id < 0) return x - x * (s1 + s2);
    z = atanhi[id] - ((x * (s1 + s2) - atanlo[id]) - x);
    return (hx < 0) ? -z : z;
}

double pravol_fdlibm_atan2(double y, double x) {
    static const volatile double tiny = 1.0e-300;
    const double zero = 0.0;
    const double pi_o_4 = 7.8539816339744827900E-01; /* 0x3FE921FB, 0x54442D18 */
    const double pi_o_2 = 1.5707963267948965580E+00; /* 0x3FF921FB, 0x54442D18 */
    const double pi = 3.1415926535897931160E+00;     /* 0x400921FB, 0x54442D18 */
    static const volatile double pi_lo = 1.2246467991473531772E-16; /* 0x3CA1A626, 0x33145C07 */

    double z;
    const std::int32_t hx = high_word(x);
    const std::uint32_t lx = low_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    const std::int32_t hy = high_word(y);
    const std::uint32_t ly = low_word(y);
    const std::int32_t iy = hy & 0x7fffffff;
    if ((static_cast<std::uint32_t>(ix) | ((lx | (0u - lx)) >> 31)) > 0x7ff00000u ||
        (static_cast<std::uint32_t>(iy) | ((ly | (0u - ly)) >> 31)) > 0x7ff00000u) /* x or y is NaN */
        return nan_mix(x, y);
    if (hx == 0x3ff00000 && lx == 0) return pravol_fdlibm_atan(y); /* x = 1.0 */
    std::int32_t m = ((hy >> 31) & 1) | ((hx >> 30) & 2); /* 2 * sign(x) + sign(y) */

    if ((static_cast<std::uint32_t>(iy) | ly) == 0) { /* y = 0 */
        switch (m) {
        case 0:
        case 1: return y;          /* atan(+-0, +anything) = +-0 */
        case 2: return pi + tiny;  /* atan(+0, -anything) = pi */
        case 3: return -pi - tiny; /* atan(-0, -anything) = -pi */
        }
    }
    if ((static_cast<std::uint32_t>(ix) | lx) == 0) return (hy < 0) ? -pi_o_2 - tiny : pi_o_2 + tiny; /* x = 0 */

    if (ix == 0x7ff00000) { /* x is INF */
        if (iy == 0x7ff00000) {
            switch (m) {
            case 0: return pi_o_4 + tiny;         /* atan(+INF, +INF) */
            case 1: return -pi_o_4 - tiny;        /* atan(-INF, +INF) */
            case 2: return 3.0 * pi_o_4 + tiny;   /* atan(+INF, -INF) */
            case 3: return -3.0 * pi_o_4 - tiny;  /* atan(-INF, -INF) */
            }
        } else {
            switch (m) {
            case 0: return zero;       /* atan(+..., +INF) */
            case 1: return -zero;      /* atan(-..., +INF) */
            case 2: return pi + tiny;  /* atan(+..., -INF) */
            case 3: return -pi - tiny; /* atan(-..., -INF) */
            }
        }
    }
    if (iy == 0x7ff00000) return (hy < 0) ? -pi_o_2 - tiny : pi_o_2 + tiny; /* y is INF */

    // y/x, kept away from overflow and underflow of the quotient
    const std::int32_t k = (iy - ix) >> 20;
    if (k > 60) { /* |y/x| > 2^60 */
        z = pi_o_2 + 0.5 * pi_lo;
        m &= 1;
    } else if (hx < 0 && k < -60) {
        z = 0.0; /* 0 > |y|/x > -2^-60 */
    } else {
        z = pravol_fdlibm_atan(abs_of(y / x));
    }
    switch (m) {
    case 0: return z;                  /* atan(+, +) */
    case 1: return -z;                 /* atan(-, +) */
    case 2: return pi - (z - pi_lo);   /* atan(+, -) */
    default: return (z - pi_lo) - pi;  /* atan(-, -) */
    }
}

double pravol_fdlibm_asin(double x) {
    const double one = 1.00000000000000000000e+00;
    static const volatile double huge = 1.000e+300;
    const double pio2_hi = 1.57079632679489655800e+00; /* 0x3FF921FB, 0x54442D18 */
    const double pio2_lo = 6.12323399573676603587e-17; /* 0x3C91A626, 0x33145C07 */
    const double pio4_hi = 7.85398163397448278999e-01; /* 0x3FE921FB, 0x54442D18 */
    // R(x^2) = p/q
    const double pS0 = 1.66666666666666657415e-01;  /* 0x3FC55555, 0x55555555 */
    const double pS1 = -3.25565818622400915405e-01; /* 0xBFD4D612, 0x03EB6F7D */
    const double pS2 = 2.01212532134862925881e-01;  /* 0x3FC9C155, 0x0E884455 */
    const double pS3 = -4.00555345006794114027e-02; /* 0xBFA48228, 0xB5688F3B */
    const double pS4 = 7.91534994289814532176e-04;  /* 0x3F49EFE0, 0x7501B288 */
    const double pS5 = 3.47933107596021167570e-05;  /* 0x3F023DE1, 0x0DFDF709 */
    const double qS1 = -2.40339491173441421878e+00; /* 0xC0033A27, 0x1C8A2D4B */
    const double qS2 = 2.02094576023350569471e+00;  /* 0x40002AE5, 0x9C598AC8 */
    const double qS3 = -6.88283971605453293030e-01; /* 0xBFE6066C, 0x1B8D0159 */
    const double qS4 = 7.70381505559019352791e-02;  /* 0x3FB3B8C5, 0xB12E9282 */

    double t, w, p, q, c, r, s;
    const std::int32_t hx = high_word(x);
    const std::int32_t ix = hx & 0x7fffffff;
    if (ix >= 0x3ff00000) { /* |x| >= 1 */
        if (((ix - 0x3ff00000) | static_cast<std::int32_t>(low_word(x))) == 0)
            return x * pio2_hi + x * pio2_lo; /* asin(+-1) = +-pi/2 */
        return (x - x) / (x - x);            /* asin(|x| > 1) is NaN */
    }
    if (ix < 0x3fe00000) {     /* |x| < 0.5 */
        if (ix < 0x3e500000) { /* |x| < 2^-26 */
            if (huge + x > one) return x;
        }
        t = x * x;
        p = t * (pS0 + t * (pS1 + t * (pS2 + t * (pS3 + t * (pS4 + t * pS5)))));
        q = one + t * (qS1 + t * (qS2 + t * (qS3 + t * qS4)));
        w = p / q;
        return x + x * w;
    }
    // 1 > |x| >= 0.5: asin(x) = pi/2 - 2 asin(sqrt((1 - |x|)/2))
    w = one - abs_of(x);
    t = w * 0.5;
    p = t * (pS0 + t * (pS1 + t * (pS2 + t * (pS3 + t * (pS4 + t * pS5)))));
    q = one + t * (qS1 + t * (qS2 + t * (qS3 + t * qS4)));
    s = std::sqrt(t);
    if (ix >= 0x3FEF3333) { /* |x| > 0.975 */
        w = p / q;
        t = pio2_hi - (2.0 * (s + s * w) - pio2_lo);
    } else {
        // s split as w + c so that 2 w is exact in pio4_hi - 2 w.
        w = s;
        w = with_low_word(w, 0);
        c = (t - w * w) / (s + w);
        r = p / q;
        p = 2.0 * s * r - (pio2_lo - 2.0 * c);
        q = pio4_hi - 2.0 * w;
        t = pio4_hi - (p - q);
    }
    if (hx > 0) return t;
    return -t;
}

}  // extern "C"
