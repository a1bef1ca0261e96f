// What every FITS operation of the core shares: the process-wide mutex, the
// opening of an input file (gzip files inflated here), the check of its
// headers before the library parses them, and the size of a table's data.
#include "pravol/Fits.hpp"

#include "pravol/Support.hpp"

// The library's own byte reader, which reads a compressed file's
// decompressed bytes as it does a plain file's; the header declares it
// without C linkage.
extern "C" {
#include <fitsio2.h>
}
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace pravol {
namespace internal {

std::mutex fits_mutex;

namespace {

// A fork waits for the FITS operation under way, so that the child's copy of
// the mutex is free and no thread was inside the library when the child's
// memory was taken.
const bool gFitsForks = [] {
    pthread_atfork([] { fits_mutex.lock(); }, [] { fits_mutex.unlock(); }, [] { fits_mutex.unlock(); });
    return true;
}();

}  // namespace

std::string fits_disk_name(const std::string& path) { return !path.empty() && path[0] == '/' ? path : "./" + path; }

namespace {

const std::size_t card_bytes = 80;
const std::size_t block_bytes = 2880;

// The keywords the library interprets when it moves to an HDU (the
// structure of the HDU and of its columns, the scaling of an image's data,
// a compressed image), with the TCOMMn and TUNITn cards of the columns. An
// indexed name is the prefix followed by a signed decimal number, as the
// library reads a column number.
struct KeywordRule {
    const char* name;
    bool indexed;
    FitsValue value;
};

const KeywordRule structural_keywords[] = {
    {"SIMPLE", false, FitsValue::Logical},   {"EXTEND", false, FitsValue::Logical},
    {"GROUPS", false, FitsValue::Logical},   {"ZIMAGE", false, FitsValue::Logical},
    {"XTENSION", false, FitsValue::String},  {"BITPIX", false, FitsValue::Integer},
    {"NAXIS", false, FitsValue::Integer},    {"NAXIS", true, FitsValue::Integer},
    {"PCOUNT", false, FitsValue::Integer},   {"GCOUNT", false, FitsValue::Integer},
    {"TFIELDS", false, FitsValue::FieldCount},  {"THEAP", false, FitsValue::Integer},
    {"BLANK", false, FitsValue::Integer},    {"BSCALE", false, FitsValue::Real},
    {"BZERO", false, FitsValue::Real},       {"TTYPE", true, FitsValue::String},
    {"TFORM", true, FitsValue::String},      {"TUNIT", true, FitsValue::String},
    {"TCOMM", true, FitsValue::String},      {"TDISP", true, FitsValue::String},
    {"TDIM", true, FitsValue::String},       {"TBCOL", true, FitsValue::Integer},
    {"TSCAL", true, FitsValue::Real},        {"TZERO", true, FitsValue::Real},
    {"TNULL", true, FitsValue::IntegerOrString},
};

const char* describe(FitsValue value) {
    switch (value) {
        case FitsValue::Logical: return "T or F";
        case FitsValue::Integer: return "an integer in the 64-bit range";
        case FitsValue::FieldCount: return "an integer in [0, 999]";
        case FitsValue::Real: return "a finite number";
        case FitsValue::String: return "a quoted string closed on its card";
        case FitsValue::IntegerOrString: return "an integer in the 64-bit range or a quoted string";
        case FitsValue::WholeNumber: return "a number in the 64-bit integer range";
    }
    return "";
}

bool is_digits(const std::string& text, std::size_t from) {
    if (from >= text.size()) return false;
    for (std::size_t k = from; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    return true;
}

// [+-]digits, as the library reads an index or an integer value.
bool is_signed_integer(const std::string& text) {
    return is_digits(text, !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0);
}

// Within [-2^63, 2^63 - 1]; text is a signed integer.
bool fits_int64(const std::string& text) {
    const bool negative = text[0] == '-';
    std::size_t first = text[0] == '+' || negative ? 1 : 0;
    while (first + 1 < text.size() && text[first] == '0') ++first;
    const std::string digits = text.substr(first);
    const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
    return digits.size() < limit.size() || (digits.size() == limit.size() && digits <= limit);
}

// A FITS integer or real: [+-](digits[.digits] | .digits)[(E|D|e)[+-]digits].
bool is_real_syntax(const std::string& text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t digits = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at, ++digits;
    }
    if (digits == 0) return false;
    if (at < text.size() && (text[at] == 'E' || text[at] == 'D' || text[at] == 'e')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        return is_digits(text, at);
    }
    return at == text.size();
}

// The number of a real, read as the library reads it, or false when the
// library would report a range error (overflow, underflow).
bool read_real(const std::string& text, double& value) {
    std::string copy = text;
    for (char& c : copy)
        if (c == 'D') c = 'E';
    errno = 0;
    char* end = nullptr;
    value = read_number(copy.c_str(), &end);
    return errno != ERANGE && std::isfinite(value);
}

bool is_whole_number(const std::string& text) {
    if (is_signed_integer(text)) return fits_int64(text);
    double value = 0.0;
    // 2^63 is outside; the library refuses it as an overflow.
    return is_real_syntax(text) && read_real(text, value) && value > -9223372036854775808.0 &&
           value < 9223372036854775808.0;
}

// Whether a number of real syntax has no fractional part, decided on its
// digits (the library would truncate 2.5 to 2): every digit from the place
// where its exponent puts the decimal point on is a zero.
bool has_no_fraction(const std::string& text) {
    std::string digits;
    std::size_t at = text[0] == '+' || text[0] == '-' ? 1 : 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) digits += text[at];
    long long point = static_cast<long long>(digits.size());
    if (at < text.size() && text[at] == '.')
        for (++at; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) digits += text[at];
    long long exponent = 0;
    if (at < text.size()) {
        ++at;
        const bool negative = at < text.size() && text[at] == '-';
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
        // Far beyond any count of digits a card holds.
        for (; at < text.size(); ++at) exponent = std::min(exponent * 10 + (text[at] - '0'), 1000000LL);
        if (negative) exponent = -exponent;
    }
    const long long place = std::max(point + exponent, 0LL);
    for (std::size_t k = static_cast<std::size_t>(std::min(place, static_cast<long long>(digits.size())));
         k < digits.size(); ++k)
        if (digits[k] != '0') return false;
    return true;
}

// The keyword name as the library takes it from a card: after "HIERARCH ",
// up to the '='; otherwise up to the first blank or '='. Its case is kept:
// the library ends a header only at an END card in capitals.
std::string card_name(const std::string& card) {
    std::string name;
    if (card.compare(0, 9, "HIERARCH ") == 0) {
        const std::size_t equals = card.find('=');
        if (equals == std::string::npos) return "HIERARCH";
        std::size_t first = 9;
        while (first < equals && card[first] == ' ') ++first;
        std::size_t last = equals;
        while (last > first && card[last - 1] == ' ') --last;
        name = card.substr(first, last - first);
    } else {
        name = card.substr(0, std::min(card.find_first_of(" ="), std::size_t(74)));
    }
    return name;
}

// Whether a card whose name the library reads as END (and where it ends the
// header) is the END card itself, END and blanks. Any other, such as
// "END= 3" or "HIERARCH END = 3", would have the library read the header's
// later cards as data, where other readers read them as cards.
bool is_end_card(const std::string& card) {
    return card.compare(0, 3, "END") == 0 && card.find_first_not_of(' ', 3) == std::string::npos;
}

// Whether a card is the END card but for the letter case, which the library
// does not take for END.
bool is_end_in_another_case(const std::string& card) {
    std::string name = card.substr(0, 3);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name == "END" && !is_end_card(card) && is_end_card(name + card.substr(3));
}

// Where the library takes the value from: after "= " in columns 9 and 10,
// else after the first '='; npos for a card it reads without a value.
std::size_t value_position(const std::string& card) {
    std::size_t length = card.size();
    while (length > 0 && card[length - 1] == ' ') --length;
    const bool hierarch = card.compare(0, 9, "HIERARCH ") == 0;
    if (!hierarch) {
        if (length < 9) return std::string::npos;
        for (const char* commentary : {"COMMENT ", "HISTORY ", "END     ", "CONTINUE", "        "})
            if (card.compare(0, 8, commentary) == 0) return std::string::npos;
        if (card.compare(8, 2, "= ") == 0) return 10;
    }
    const std::size_t equals = card.find('=');
    return equals == std::string::npos || equals >= length ? std::string::npos : equals + 1;
}

// Whether the value field (from the value position to the end of the card)
// has the syntax of the kind: blanks, the value, then blanks and an optional
// comment after '/'.
bool has_value_syntax(const std::string& field, FitsValue kind) {
    std::size_t at = field.find_first_not_of(' ');
    if (at == std::string::npos || field[at] == '/') return true;  // undefined
    std::string token;
    bool quoted = false;
    std::size_t end = at;
    if (field[at] == '\'') {
        quoted = true;
        for (end = at + 1;; ++end) {
            if (end >= field.size()) return false;  // never closed
            if (field[end] != '\'') {
                token += field[end];
                continue;
            }
            if (end + 1 < field.size() && field[end + 1] == '\'') {
                token += '\'';
                ++end;
                continue;
            }
            ++end;
            break;
        }
    } else {
        end = std::min(field.find_first_of(" /", at), field.size());
        token = field.substr(at, end - at);
    }
    const std::size_t rest = field.find_first_not_of(' ', end);
    if (rest != std::string::npos && field[rest] != '/') return false;

    switch (kind) {
        case FitsValue::Logical: return !quoted && (token == "T" || token == "F");
        case FitsValue::Integer: return !quoted && is_signed_integer(token) && fits_int64(token);
        // The library takes a larger count without complaint and allocates
        // and clears a column record for each.
        case FitsValue::FieldCount:
            return !quoted && is_signed_integer(token) && fits_int64(token) && std::stoll(token) >= 0 &&
                   std::stoll(token) <= 999;
        case FitsValue::Real: {
            double value = 0.0;
            return !quoted && is_real_syntax(token) && read_real(token, value);
        }
        case FitsValue::String: return quoted;
        case FitsValue::IntegerOrString: return quoted || (is_signed_integer(token) && fits_int64(token));
        case FitsValue::WholeNumber: {
            if (!quoted) return is_whole_number(token);
            // The library reads a number out of a string, blanks around it ignored.
            const std::size_t first = token.find_first_not_of(' ');
            if (first == std::string::npos) return false;
            return is_whole_number(token.substr(first, token.find_last_not_of(' ') - first + 1));
        }
    }
    return false;
}

// What the value field is not, for a message; null when it has the syntax
// of the kind and, for a whole number, no fractional part.
const char* value_fault(const std::string& field, FitsValue kind) {
    if (!has_value_syntax(field, kind)) return describe(kind);
    if (kind != FitsValue::WholeNumber) return nullptr;
    // A whole number in range; what is left to ask is whether it has a fraction.
    const std::size_t at = field.find_first_not_of(' ');
    if (at == std::string::npos || field[at] == '/') return nullptr;
    std::string token;
    if (field[at] == '\'') {
        token = field.substr(at + 1, field.find('\'', at + 1) - at - 1);
        const std::size_t first = token.find_first_not_of(' ');
        token = token.substr(first, token.find_last_not_of(' ') - first + 1);
    } else {
        token = field.substr(at, std::min(field.find_first_of(" /", at), field.size()) - at);
    }
    return is_signed_integer(token) || has_no_fraction(token) ? nullptr : "an integer";
}

// The rule for a keyword, its name compared in capitals, as the library
// looks a keyword up; null for a keyword the library leaves alone.
const FitsValue* rule_for(std::string name, const std::vector<FitsKeywordValue>& read) {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const FitsKeywordValue& keyword : read)
        if (name == keyword.name) return &keyword.value;
    for (const KeywordRule& rule : structural_keywords) {
        const std::size_t length = std::strlen(rule.name);
        if (name.compare(0, length, rule.name) != 0) continue;
        if (rule.indexed ? is_signed_integer(name.substr(length)) : name.size() == length) return &rule.value;
    }
    return nullptr;
}

}  // namespace

bool is_interpreted_keyword(const std::string& name) {
    return rule_for(name, {}) != nullptr || name == "END" || name == "CONTINUE";
}

namespace {

// Reads count bytes from byte at. The library reads whole blocks, and fails
// on a last block that the file cuts short, yet may read it the next time;
// so such a header is refused rather than left for the library to parse.
void read_bytes(fitsfile* file, LONGLONG at, std::size_t count, char* bytes, int hdu, const std::string& corrupt) {
    int status = 0;
    if (ffmbyt(file, at, REPORT_EOF, &status) != 0 || ffgbyt(file, static_cast<LONGLONG>(count), bytes, &status) != 0)
        PRAVOL_THROW(corrupt + "the file ends within the header of HDU " + std::to_string(hdu));
}

// Checks the header that starts at byte start, up to its END card.
void check_header(fitsfile* file, LONGLONG start, LONGLONG fileBytes, int hdu, const std::string& label,
                  const std::vector<FitsKeywordValue>& read) {
    const std::string corrupt = label + " has a corrupt FITS header: ";
    char block[block_bytes];
    std::size_t cardNumber = 0;
    // The first card that would be the END card in capitals, which the
    // library alone takes for END: the likely reason that none is found.
    std::size_t otherCaseEnd = 0;
    std::string otherCaseText;
    const auto no_end = [&](const std::string& where) {
        std::string message = corrupt + "no END card ends the header of HDU " + std::to_string(hdu) +
                              "; the search for it stopped " + where;
        if (otherCaseEnd != 0)
            message += "; card " + std::to_string(otherCaseEnd) + " reads " + otherCaseText +
                       ", which ends no header: END is written in capitals";
        return message;
    };
    for (LONGLONG at = start; at + static_cast<LONGLONG>(card_bytes) <= fileBytes; at += block_bytes) {
        // The last block of a file may be cut short; the library reads the cards it holds.
        const LONGLONG available = std::min<LONGLONG>(block_bytes, fileBytes - at);
        const std::size_t cards = static_cast<std::size_t>(available) / card_bytes;
        read_bytes(file, at, cards * card_bytes, block, hdu, corrupt);
        for (std::size_t c = 0; c < cards; ++c) {
            ++cardNumber;
            const std::string card(block + c * card_bytes, card_bytes);
            const auto where = [&] { return "HDU " + std::to_string(hdu) + ", card " + std::to_string(cardNumber); };
            for (const char byte : card) {
                if (byte < 32 || byte > 126) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(static_cast<unsigned char>(byte)));
                    // A block that follows whole blocks of cards without END
                    // and starts with what no card holds: the data, where the
                    // header should have ended.
                    if (c == 0 && cardNumber > 1)
                        PRAVOL_THROW(no_end("at card " + std::to_string(cardNumber) + ", which starts a block with the byte " +
                                            hex + ", as the data after a header do"));
                    PRAVOL_THROW(corrupt + where() + " holds the byte " + hex +
                                 "; a header card is 80 printable ASCII characters");
                }
            }
            const std::string name = card_name(card);
            if (name == "END") {
                if (is_end_card(card)) return;
                std::string shown = card;
                shown.erase(shown.find_last_not_of(' ') + 1);
                PRAVOL_THROW(corrupt + where() + " is taken for the END card but holds more than END: " + shown);
            }
            if (otherCaseEnd == 0 && is_end_in_another_case(card)) {
                otherCaseEnd = cardNumber;
                otherCaseText = name;
            }
            const FitsValue* kind = rule_for(name, read);
            const std::size_t position = value_position(card);
            if (kind == nullptr || position == std::string::npos) continue;
            const std::string field = card.substr(position);
            if (const char* fault = value_fault(field, *kind)) {
                std::string shown = field.substr(field.find_first_not_of(' '));
                shown.erase(shown.find_last_not_of(' ') + 1);
                PRAVOL_THROW(corrupt + "the value of " + name + " (" + where() + ") is not " + fault + ": " + shown);
            }
        }
    }
    PRAVOL_THROW(no_end("at the end of the file, after card " + std::to_string(cardNumber)));
}

// Sizes declared by a header are 64-bit values, any of them: products and
// sums of them saturate rather than wrap.
std::size_t saturating_product(std::size_t a, std::size_t b) {
    return a != 0 && b > SIZE_MAX / a ? SIZE_MAX : a * b;
}
std::size_t saturating_sum(std::size_t a, std::size_t b) { return b > SIZE_MAX - a ? SIZE_MAX : a + b; }

// What one header of a file whose first bytes are known tells of its HDU.
struct HeaderScan {
    bool complete = false;  // its END card is among the known bytes
    bool refused = false;   // it holds a card that the header check refuses
    // Complete or refused: the end of the block that holds END or the card
    // refused; otherwise the bytes needed to read on.
    std::size_t end = 0;
    long long bitpix = 0;
    long long naxis = -1;
    std::vector<long long> axes;  // NAXISn, the first card of each
    bool groups = false;
    // The values of PCOUNT and GCOUNT: the last card of each, which the
    // library takes for the primary HDU.
    long long pcount = 0, gcount = 1;
    // Whether XTENSION names a table, and the values the library takes for
    // its size: those of cards 4, 5 and 6 when named NAXIS1, NAXIS2 and
    // PCOUNT, as it reads no other card for them; -1 when missing.
    bool table = false;
    long long rowBytes = -1, rows = -1, heapBytes = -1;
};

// The value of an integer keyword's card: false for an undefined value; a
// value the header check refuses marks the scan refused.
bool card_integer(const std::string& card, long long& value, HeaderScan& scan) {
    const std::size_t position = value_position(card);
    if (position == std::string::npos) return false;
    const std::string field = card.substr(position);
    if (value_fault(field, FitsValue::Integer) != nullptr) {
        scan.refused = true;
        return false;
    }
    const std::size_t at = field.find_first_not_of(' ');
    if (at == std::string::npos || field[at] == '/') return false;
    value = std::stoll(field.substr(at, std::min(field.find_first_of(" /", at), field.size()) - at));
    return true;
}

// The text of a card's string value as the library compares XTENSION's:
// quotes removed, doubled quotes made one, blanks around it dropped.
std::string card_text(const std::string& card) {
    const std::size_t position = value_position(card);
    if (position == std::string::npos) return "";
    const std::string field = card.substr(position);
    const std::size_t at = field.find_first_not_of(' ');
    if (at == std::string::npos) return "";
    std::string text;
    if (field[at] != '\'') {
        text = field.substr(at, std::min(field.find_first_of(" /", at), field.size()) - at);
    } else {
        for (std::size_t k = at + 1; k < field.size() && (field[k] != '\'' || field.compare(k, 2, "''") == 0); ++k) {
            text += field[k];
            if (field[k] == '\'') ++k;
        }
    }
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Reads the cards of the header that starts at byte start, as the header
// check reads them, up to END or to the first card it refuses.
HeaderScan scan_header(const unsigned char* data, std::size_t size, std::size_t start) {
    HeaderScan scan;
    std::size_t number = 0;
    for (std::size_t block = start;; block += block_bytes) {
        scan.end = block + block_bytes;
        if (size < scan.end) return scan;
        for (std::size_t at = block; at < block + block_bytes; at += card_bytes) {
            ++number;
            const std::string card(reinterpret_cast<const char*>(data) + at, card_bytes);
            for (const char byte : card)
                if (byte < 32 || byte > 126) scan.refused = true;
            if (scan.refused) return scan;
            std::string name = card_name(card);
            if (name == "END") {
                scan.complete = is_end_card(card);
                scan.refused = !scan.complete;
                return scan;
            }
            long long value = 0;
            // The library reads the kind of HDU from a first card that starts
            // with XTENSION, never from a HIERARCH card.
            if (number == 1 && name == "XTENSION" && card.compare(0, 8, "XTENSION") == 0) {
                const std::string kind = card_text(card);
                scan.table = kind == "TABLE" || kind == "BINTABLE" || kind == "A3DTABLE" || kind == "3DTABLE";
            } else if ((number == 4 && name == "NAXIS1") || (number == 5 && name == "NAXIS2") ||
                       (number == 6 && name == "PCOUNT")) {
                long long& field = number == 4 ? scan.rowBytes : number == 5 ? scan.rows : scan.heapBytes;
                if (card_integer(card, value, scan)) field = value;
                if (scan.refused) return scan;
            }
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (name == "BITPIX") {
                if (card_integer(card, value, scan) && scan.bitpix == 0) scan.bitpix = value;
            } else if (name == "NAXIS") {
                if (card_integer(card, value, scan) && scan.naxis < 0 && value >= 0 && value <= 999) {
                    scan.naxis = value;
                    scan.axes.assign(static_cast<std::size_t>(value), -1);
                }
            } else if (name.compare(0, 5, "NAXIS") == 0 && is_signed_integer(name.substr(5))) {
                if (card_integer(card, value, scan) && is_digits(name, 5) && name.size() <= 8) {
                    const long long axis = std::stoll(name.substr(5));
                    if (axis >= 1 && axis <= static_cast<long long>(scan.axes.size()) &&
                        scan.axes[static_cast<std::size_t>(axis - 1)] < 0)
                        scan.axes[static_cast<std::size_t>(axis - 1)] = value;
                }
            } else if (name == "PCOUNT") {
                if (card_integer(card, value, scan)) scan.pcount = value;
            } else if (name == "GCOUNT") {
                if (card_integer(card, value, scan)) scan.gcount = value;
            } else if (name == "GROUPS") {
                const std::size_t position = value_position(card);
                if (position != std::string::npos) {
                    const std::string field = card.substr(position);
                    const std::size_t at = field.find_first_not_of(' ');
                    scan.groups = at != std::string::npos && field[at] == 'T';
                }
            }
            if (scan.refused) return scan;
        }
    }
}

// The bytes of data that a complete header declares, as the library
// reckons them; false when a value the size needs is missing, which makes
// the library refuse the HDU. For the primary HDU, FITS's
// |BITPIX| / 8 * GCOUNT * (PCOUNT + NAXIS1 * ... * NAXISn), of which random
// groups (GROUPS = T with NAXIS1 = 0) leave out NAXIS1. For HDU 2, a table's
// rows and heap; an HDU 2 that is no table, which the readers refuse unread,
// is taken to end with its header.
bool declared_data(const HeaderScan& scan, bool primary, std::size_t& bytes) {
    if (!primary) {
        if (!scan.table) {
            bytes = 0;
            return true;
        }
        if (scan.rowBytes < 0 || scan.rows < 0 || scan.heapBytes < 0) return false;
        bytes = saturating_sum(
            saturating_product(static_cast<std::size_t>(scan.rowBytes), static_cast<std::size_t>(scan.rows)),
            static_cast<std::size_t>(scan.heapBytes));
        return true;
    }
    const long long width = scan.bitpix < 0 ? -scan.bitpix : scan.bitpix;
    if (width == 0 || width % 8 != 0 || scan.naxis < 0) return false;
    for (const long long axis : scan.axes)
        if (axis < 0) return false;
    std::size_t values = scan.naxis == 0 ? 0 : 1;
    const bool groups = scan.groups && scan.naxis >= 1 && scan.axes[0] == 0;
    for (std::size_t k = groups ? 1 : 0; k < scan.axes.size(); ++k)
        values = saturating_product(values, static_cast<std::size_t>(scan.axes[k]));
    if (scan.pcount < 0 || scan.gcount < 0) return false;
    values = saturating_sum(values, static_cast<std::size_t>(scan.pcount));
    values = saturating_product(values, static_cast<std::size_t>(scan.gcount));
    bytes = saturating_product(values, static_cast<std::size_t>(width / 8));
    return true;
}

// The end of a block-padded data part that starts at start.
std::size_t padded_end(std::size_t start, std::size_t data) {
    const std::size_t end = saturating_sum(start, data);
    return end > SIZE_MAX - block_bytes ? SIZE_MAX : (end + block_bytes - 1) / block_bytes * block_bytes;
}

}  // namespace

FitsExtent fits_extent(const unsigned char* data, std::size_t size) {
    const auto more = [](std::size_t bytes, LONGLONG second = -1) { return FitsExtent{false, bytes, second, false}; };
    const auto last = [](std::size_t bytes, LONGLONG second = -1, bool refused = false) {
        return FitsExtent{true, bytes, second, refused};
    };
    const auto first_card = [data](std::size_t at) {
        return card_name(std::string(reinterpret_cast<const char*>(data) + at, card_bytes));
    };
    // The signature, checked on the first block: the library refuses
    // anything else from it.
    if (size < block_bytes) return more(block_bytes);
    if (first_card(0) != "SIMPLE") return last(block_bytes);
    const HeaderScan primary = scan_header(data, size, 0);
    if (primary.refused) return last(primary.end, -1, true);
    if (!primary.complete) return more(primary.end);
    std::size_t primaryData = 0;
    // Without the values the library needs, it refuses the file as it opens it.
    if (!declared_data(primary, true, primaryData)) return last(primary.end);
    const std::size_t second = padded_end(primary.end, primaryData);
    if (second >= static_cast<std::size_t>(std::numeric_limits<LONGLONG>::max()) - block_bytes) return more(SIZE_MAX);
    const LONGLONG at = static_cast<LONGLONG>(second);
    // What does not start an extension is not read past its first card.
    if (size < second + block_bytes) return more(second + block_bytes, at);
    if (first_card(second) != "XTENSION") return last(second + block_bytes, at);
    const HeaderScan table = scan_header(data, size, second);
    if (table.refused) return last(table.end, at, true);
    if (!table.complete) return more(table.end, at);
    std::size_t tableData = 0;
    if (!declared_data(table, false, tableData)) return last(table.end, at);
    const std::size_t end = padded_end(table.end, tableData);
    return end == SIZE_MAX ? more(SIZE_MAX, at) : last(end, at);
}

namespace {

// Inflates the gzip file open on fd, every member in turn; zero bytes after a
// member are padding, and anything else that does not start a member ends the
// data unread, as the library leaves what follows its one member. Unless
// whole, inflation stops where fits_extent says that the readers stop, so
// that what follows the HDUs they read (a bomb of zeros among them) is never
// inflated into memory; cut tells whether it stopped there. The rest of the
// file is still inflated, into a small buffer whose bytes are dropped, so
// that every member has its length and checksum verified, as gzip -t does:
// an altered byte of the table fails the checksum wherever its member ends.
// Running out of memory throws std::bad_alloc.
FitsOpen inflate_gzip(int fd, off_t fileBytes, FitsBytes& bytes, bool whole, bool& cut, FitsExtent& extent) {
    cut = false;
    extent = FitsExtent{};
    // The last member's own record of its size (modulo 2^32), which a junk
    // tail makes anything: a hint for the last step of growth only, taken
    // when within twice what has been inflated.
    unsigned char trailer[4] = {0, 0, 0, 0};
    std::size_t recorded = 0;
    if (fileBytes >= 18 && ::pread(fd, trailer, 4, fileBytes - 4) == 4)
        recorded = static_cast<std::size_t>(trailer[0]) | (static_cast<std::size_t>(trailer[1]) << 8) |
                   (static_cast<std::size_t>(trailer[2]) << 16) | (static_cast<std::size_t>(trailer[3]) << 24);
    std::size_t capacity = block_bytes;
    bytes.data = std::malloc(capacity);
    if (bytes.data == nullptr) throw std::bad_alloc();

    z_stream stream{};
    const int initialised = inflateInit2(&stream, 16 + MAX_WBITS);
    if (initialised == Z_MEM_ERROR) throw std::bad_alloc();
    if (initialised != Z_OK) return FitsOpen::CorruptGzip;
    struct End {
        z_stream& stream;
        ~End() { inflateEnd(&stream); }
    } end{stream};
    std::vector<unsigned char> input(1 << 20);
    stream.next_in = input.data();
    stream.avail_in = 0;
    // Keeps the unread input and reads more after it; false at the end of the file.
    bool failed = false;
    const auto refill = [&]() {
        std::memmove(input.data(), stream.next_in, stream.avail_in);
        stream.next_in = input.data();
        const ssize_t n = read_fully(fd, input.data() + stream.avail_in, input.size() - stream.avail_in);
        if (n < 0) failed = true;
        if (n <= 0) return false;
        stream.avail_in += static_cast<uInt>(n);
        return true;
    };
    // Inflates up to target, then asks fits_extent again.
    std::size_t target = whole ? SIZE_MAX : block_bytes;
    bool inMember = true;
    // Whether a step of inflation went well; the end of a member ends it.
    const auto inflated = [&](int result) {
        if (result == Z_STREAM_END) inMember = false;
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        return result == Z_OK || result == Z_BUF_ERROR || result == Z_STREAM_END;
    };
    // Where the bytes past the target go once cut.
    std::vector<unsigned char> dropped;
    while (true) {
        while (!whole && !cut && bytes.size >= target) {
            if (extent.final) {
                cut = true;
                dropped.resize(1 << 16);
                break;
            }
            extent = fits_extent(static_cast<const unsigned char*>(bytes.data), bytes.size);
            // While a header goes on, at least twice the bytes, so that a long
            // one is not scanned again block by block.
            target = extent.final ? extent.bytes : std::max(extent.bytes, saturating_product(bytes.size, 2));
        }
        if (!inMember) {
            while (true) {
                while (stream.avail_in > 0 && *stream.next_in == 0) ++stream.next_in, --stream.avail_in;
                if (stream.avail_in >= 2 || !refill()) break;
            }
            if (failed) return FitsOpen::CorruptGzip;
            if (stream.avail_in < 2 || stream.next_in[0] != 0x1f || stream.next_in[1] != 0x8b) return FitsOpen::Opened;
            if (inflateReset(&stream) != Z_OK) return FitsOpen::CorruptGzip;
            inMember = true;
        }
        if (stream.avail_in == 0 && !refill()) return FitsOpen::CorruptGzip;  // cut short within a member
        if (cut) {
            stream.next_out = dropped.data();
            stream.avail_out = static_cast<uInt>(dropped.size());
            if (!inflated(inflate(&stream, Z_NO_FLUSH))) return FitsOpen::CorruptGzip;
            continue;
        }
        if (bytes.size == capacity) {
            std::size_t larger = capacity + capacity / 2;
            if (recorded > larger && recorded <= 2 * bytes.size) larger = recorded;
            larger = std::min(larger, target);
            void* grown = larger > capacity ? std::realloc(bytes.data, larger) : nullptr;
            if (grown == nullptr) throw std::bad_alloc();
            bytes.data = grown;
            capacity = larger;
        }
        const std::size_t room = std::min<std::size_t>({capacity - bytes.size, target - bytes.size, 1u << 30});
        stream.next_out = static_cast<Bytef*>(bytes.data) + bytes.size;
        stream.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        bytes.size += room - stream.avail_out;
        if (!inflated(result)) return FitsOpen::CorruptGzip;
    }
}

}  // namespace

const char* file_kind(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFDIR: return "a folder";
        case S_IFIFO: return "a pipe";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFSOCK: return "a socket";
        default: return "a special file";
    }
}

FitsOpen open_fits_input(fitsfile*& file, FitsBytes& bytes, const std::string& path, const std::string& label,
                         int& status) {
    const auto refuse = [&label](mode_t mode) {
        const bool stream = S_ISFIFO(mode) || S_ISCHR(mode) || S_ISSOCK(mode);
        PRAVOL_THROW(label + " is " + file_kind(mode) +
                     ", not a regular file; a FITS file is read with seeks, which only a regular file allows" +
                     (stream ? ": save the stream to a file first" : ""));
    };
    // A socket cannot be opened at all; what is opened is checked again.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) refuse(info.st_mode);
    struct Descriptor {
        int fd;
        ~Descriptor() {
            if (fd >= 0) ::close(fd);
        }
    } input{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    // Without O_NONBLOCK, opening a pipe would wait for a writer.
    if (input.fd < 0 || ::fstat(input.fd, &info) != 0) {
        status = FILE_NOT_OPENED;
        return FitsOpen::Failed;
    }
    if (!S_ISREG(info.st_mode)) refuse(info.st_mode);
    unsigned char magic[2] = {0, 0};
    if (read_fully(input.fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        // Stopped where the readers stop, the bytes are checked against the
        // library's own reckoning of where HDU 2 starts; should it differ,
        // the file is inflated whole, as the library would find HDU 2 then.
        for (const bool whole : {false, true}) {
            if (::lseek(input.fd, 0, SEEK_SET) != 0) {
                status = FILE_NOT_OPENED;
                return FitsOpen::Failed;
            }
            std::free(bytes.data);
            bytes.data = nullptr;
            bytes.size = 0;
            bool cut = false;
            FitsExtent extent;
            const FitsOpen inflated = inflate_gzip(input.fd, info.st_size, bytes, whole, cut, extent);
            if (inflated != FitsOpen::Opened) {
                status = FILE_NOT_OPENED;
                return inflated;
            }
            ffcmsg();
            if (ffomem(&file, "inflated.fits", READONLY, &bytes.data, &bytes.size, 0, nullptr, &status) != 0) break;
            LONGLONG headStart = 0, dataStart = 0, next = 0;
            int hduStatus = 0;
            // A primary header that the header check refuses is refused from its first bytes.
            if (!cut || (extent.refused && extent.secondStart < 0) ||
                (ffghadll(file, &headStart, &dataStart, &next, &hduStatus) == 0 && next == extent.secondStart))
                return FitsOpen::Opened;
            ffclos(file, &hduStatus);
            file = nullptr;
        }
    } else {
        // The library takes names of at most FLEN_FILENAME - 1 bytes; a longer
        // one is opened through the descriptor open here, by a short name.
        std::string name = fits_disk_name(path);
        if (name.size() >= FLEN_FILENAME) {
            name = "/proc/self/fd/" + std::to_string(input.fd);
            if (::access(name.c_str(), R_OK) != 0)
                PRAVOL_THROW(label + " has a name of " + std::to_string(path.size()) + " bytes, more than the " +
                             std::to_string(FLEN_FILENAME - 1) +
                             " that the FITS library takes, and /proc/self/fd, through which a longer one is "
                             "opened, is not available");
        }
        ffcmsg();
        if (ffdkopn(&file, name.c_str(), READONLY, &status) == 0) return FitsOpen::Opened;
    }
    file = nullptr;
    // As every other allocation that fails.
    if (fits_out_of_memory(status)) throw std::bad_alloc();
    return FitsOpen::Failed;
}

void check_fits_headers(fitsfile* file, const std::string& label, const std::vector<FitsKeywordValue>& read) {
    const LONGLONG fileBytes = file->Fptr->logfilesize;
    check_header(file, 0, fileBytes, 1, label, read);
    // HDU 2 begins where the library computed the end of HDU 1's data.
    LONGLONG headStart = 0, dataStart = 0, next = 0;
    int status = 0;
    if (ffghadll(file, &headStart, &dataStart, &next, &status) != 0 || next < 0 || next >= fileBytes) return;
    // The library takes only an XTENSION card for the start of an HDU, and
    // refuses anything else without parsing further.
    if (next + static_cast<LONGLONG>(card_bytes) > fileBytes) return;
    char first[card_bytes];
    read_bytes(file, next, card_bytes, first, 2, label + " has a corrupt FITS header: ");
    if (card_name(std::string(first, card_bytes)) != "XTENSION") return;
    check_header(file, next, fileBytes, 2, label, read);
}

bool FitsDataSize::present() const {
    // In long double, so that no product of the header's values overflows.
    const long double end = static_cast<long double>(dataStart) +
                            static_cast<long double>(rowBytes) * static_cast<long double>(rows) +
                            static_cast<long double>(heapBytes);
    return end <= static_cast<long double>(fileBytes);
}

bool fits_data_size(fitsfile* file, const FitsBytes& bytes, FitsDataSize& size) {
    int status = 0;
    LONGLONG headStart = 0, dataEnd = 0;
    if (ffghadll(file, &headStart, &size.dataStart, &dataEnd, &status) != 0) return false;
    size.rows = file->Fptr->numrows;
    size.rowBytes = file->Fptr->rowlength;
    size.heapBytes = file->Fptr->heapsize;
    size.fileBytes = bytes.data != nullptr ? static_cast<LONGLONG>(bytes.size) : file->Fptr->logfilesize;
    return true;
}

const char* unconvertible_type(int code) {
    switch (code) {
        case TSTRING: return "A (text)";
        case TLOGICAL: return "L (logical)";
        case TBIT: return "X (bits)";
        case TCOMPLEX: return "C (complex)";
        case TDBLCOMPLEX: return "M (double complex)";
        default: return nullptr;
    }
}

bool fits_out_of_memory(int status) {
    bool memory = status == MEMORY_ALLOCATION;
    char message[FLEN_ERRMSG];
    // "malloc of initial memory failed", "realloc ... failed" and the like.
    while (ffgmsg(message) != 0)
        if (std::strstr(message, "alloc") != nullptr) memory = true;
    return memory;
}

}  // namespace internal
}  // namespace pravol
