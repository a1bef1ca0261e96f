#include "pravol/Table.hpp"

#include "pravol/Fits.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Support.hpp"

#include <fitsio.h>
// The library's gzip writer, which its own compressed output uses; the header
// declares it without C linkage.
extern "C" {
#include <fitsio2.h>
}
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <locale>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace pravol {
namespace io {
namespace internal {

bool ends_with_ci(const std::string& path, const std::string& suffix) {
    if (path.size() < suffix.size()) return false;
    std::string tail = path.substr(path.size() - suffix.size());
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == suffix;
}

bool is_fits_path(const std::string& path) {
    return ends_with_ci(path, ".fits") || ends_with_ci(path, ".fit") || ends_with_ci(path, ".fits.gz");
}

namespace {

// Control bytes in a message shown as \xNN, so that the message stays one
// readable line and is not cut at a NUL.
std::string shown(const std::string& text) {
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            const char* const digits = "0123456789abcdef";
            out += std::string("\\x") + digits[byte >> 4] + digits[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The keywords that define an HDU or its columns: written by the writer
// itself, and a second one would redefine the table (readers differ on which
// one they take). Names are upper case by the rule checked before.
bool is_structure_keyword(const std::string& name) {
    static const char* const plain[] = {"SIMPLE", "XTENSION", "BITPIX", "NAXIS",    "PCOUNT", "GCOUNT",
                                        "TFIELDS", "EXTEND",  "END",    "CONTINUE", "THEAP"};
    // Followed by a column or axis number; readers take leading zeros too.
    static const char* const numbered[] = {"NAXIS", "TTYPE", "TFORM", "TUNIT", "TCOMM",
                                           "TDIM",  "TSCAL", "TZERO", "TNULL", "TDISP"};
    for (const char* reserved : plain)
        if (name == reserved) return true;
    for (const char* root : numbered) {
        const std::size_t length = std::strlen(root);
        if (name.size() > length && name.compare(0, length, root) == 0 &&
            name.find_first_not_of("0123456789", length) == std::string::npos)
            return true;
    }
    return false;
}

// Commentary cards hold free text and no value, so a keyword of such a name
// would be written as one and read back as text, not as its value.
bool is_commentary_keyword(const std::string& name) { return name == "COMMENT" || name == "HISTORY"; }

}  // namespace

void check_options(const std::vector<Column>& columns, const WriteOptions& options, const std::string& path) {
    if (columns.empty()) PRAVOL_THROW("no column was given for: " + path);
    // Every text but a column's values goes on a header line of an ASCII
    // file, where a line break would start a line of its own: a row of data,
    // or a name line.
    const auto hasBreak = [](const std::string& text) { return text.find_first_of("\n\r") != std::string::npos; };
    // Each name in lower case, and the first column that bears it.
    std::unordered_map<std::string, std::size_t> seen;
    for (std::size_t k = 0; k < columns.size(); ++k) {
        const Column& column = columns[k];
        if (column.type != 'D' && column.type != 'J' && column.type != 'K')
            PRAVOL_THROW("the column '" + column.name + "' has type '" + std::string(1, column.type) +
                         "'; the types are 'D', 'J' and 'K'");
        // A column must be found again by its name in either format: the ASCII
        // name line splits at blanks and tabs, a FITS card holds no control
        // byte, and FITS finds columns whatever their letter case.
        if (column.name.empty())
            PRAVOL_THROW("the name of column " + std::to_string(k + 1) + " is empty; every column needs a name");
        const bool blank = std::any_of(column.name.begin(), column.name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        });
        if (blank)
            PRAVOL_THROW("the column name '" + shown(column.name) + "' holds white space or a control character");
        const auto first = seen.emplace(lowered(column.name), k);
        if (!first.second) {
            const std::string& earlier = columns[first.first->second].name;
            if (earlier == column.name) PRAVOL_THROW("the column name '" + column.name + "' is given twice");
            PRAVOL_THROW("the column name '" + column.name + "' is given twice: '" + earlier +
                         "' differs from it only in letter case");
        }
        if (hasBreak(column.description))
            PRAVOL_THROW("the description of the column '" + column.name +
                         "' holds a line break; a description must stay on one line");
        if (hasBreak(column.unit))
            PRAVOL_THROW("the unit of the column '" + column.name + "' holds a line break; a unit must stay on one line");
    }
    if (options.precision < 1 || options.precision > 17)
        PRAVOL_THROW("the precision is " + std::to_string(options.precision) + "; it must lie in [1, 17]");
    for (const Keyword& keyword : options.keywords) {
        bool nameOk = !keyword.name.empty() && keyword.name.size() <= 8;
        for (char c : keyword.name)
            nameOk = nameOk && ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
        if (!nameOk)
            PRAVOL_THROW("the keyword name '" + keyword.name +
                         "' is not 1 to 8 characters of A-Z, 0-9, '-' and '_'");
        if (is_structure_keyword(keyword.name))
            PRAVOL_THROW("the keyword name '" + keyword.name + "' is reserved for the structure of a FITS table");
        if (is_commentary_keyword(keyword.name))
            PRAVOL_THROW("the keyword name '" + keyword.name +
                         "' is reserved for the commentary cards of a FITS header");
        if (keyword.value.size() > 68)
            PRAVOL_THROW("the value of the keyword " + keyword.name + " holds " +
                         std::to_string(keyword.value.size()) + " characters; at most 68 fit a FITS card");
        if (hasBreak(keyword.value) || hasBreak(keyword.comment))
            PRAVOL_THROW("the keyword " + keyword.name + " holds a line break");
        // Readers of the long-string convention disagree on a last card that
        // ends in '&': some take it for one more continuation mark.
        const std::size_t quotes = static_cast<std::size_t>(std::count(keyword.value.begin(), keyword.value.end(), '\''));
        if (keyword.value.size() + quotes > 68 && keyword.value.back() == '&')
            PRAVOL_THROW("the value of the keyword " + keyword.name +
                         " ends in '&' and, its quotes doubled, needs more than one FITS card, where a last '&' "
                         "reads as a continuation mark");
    }
}

void check_integer_value(const Column& column, std::uint64_t row, double value) {
    // NaN fails the range test; -0.0 passes and is written as 0.
    if (value >= -2147483648.0 && value < 2147483648.0 && value == std::floor(value)) return;
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    text << value;
    PRAVOL_THROW("the 'J' column '" + column.name + "' holds " + text.str() + " at row " + std::to_string(row) +
                 "; a 'J' value must be an integer in [-2147483648, 2147483647]");
}

}  // namespace internal

namespace {

// Numbers in files and keyword values always use the decimal point, whatever
// the locale the process was given.
locale_t c_numeric_locale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

double read_number(const char* text, char** end) { return strtod_l(text, end, c_numeric_locale()); }

// The C file interfaces stop at a NUL, so such a path would name another file.
void check_path(const std::string& path) {
    const std::size_t nul = path.find('\0');
    if (nul == std::string::npos) return;
    std::string shown = path;
    for (std::size_t at = shown.find('\0'); at != std::string::npos; at = shown.find('\0', at + 2))
        shown.replace(at, 1, "\\0");
    PRAVOL_THROW("the path '" + shown + "' holds a NUL character, which no file name can hold");
}

bool is_separator(char c, char delimiter) { return c == delimiter || c == ' ' || c == '\t'; }

// A delimiter that strtod can take as part of a number would be read into the
// numbers beside it: digits, signs and the point; letters, in exponents,
// hexadecimal digits, inf, nan and the text of nan(...), with '_' and the
// parentheses.
void check_delimiter(char delimiter) {
    const char c = delimiter;
    const bool numeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                         c == '-' || c == '.' || c == '_' || c == '(' || c == ')';
    if (!numeric) return;
    PRAVOL_THROW("the delimiter is '" + std::string(1, delimiter) +
                 "', which can be part of a number (as digits, letters, signs, the point, '_' and parentheses can), "
                 "so it would change the values read; choose another, such as ',', ';' or '|'");
}

bool is_column_index(const std::string& requested) {
    if (requested.empty()) return false;
    for (char c : requested)
        if (c < '0' || c > '9') return false;
    return true;
}

// ------------------------------------------------------------- Staging ---

// A table is written beside its target and renamed over it only once the last
// byte is on disk, so that a failed write leaves an existing file as it was
// and never a partial file under the target's name. The staged file lives in
// a private folder made with mkdtemp in the target's folder: the folder is
// created exclusively and no one else can place a link in it, so the writers
// (the FITS library among them) may create their file there by name, and the
// file gets the mode of a plain create (0666 less the umask, or the folder's
// default ACL). A file that replaces an existing one takes that file's
// permission bits, owner and group instead (see keep_owner_and_mode).
class StagedOutput {
public:
    StagedOutput() = default;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput() { discard(); }

    // Chooses where the writer writes; false when no file can be made for
    // path. A symbolic link is followed, so the link keeps pointing to the
    // new file. A path that names anything but a regular file, through links
    // too (a pipe such as /dev/stdout, a device), is written directly: there
    // is nothing to keep, a rename over it would replace the node, and such a
    // link may lead nowhere a file could be staged beside (/dev/fd/1 leads to
    // "pipe:[...]"). A regular file the caller may not write is refused, as a
    // plain open would refuse it.
    bool prepare(const std::string& path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            name_ = path;
            direct_ = true;
            directMode_ = info.st_mode;
            return true;
        }
        std::string target = path;
        bool exists = false;
        for (int links = 0;; ++links) {
            if (::lstat(target.c_str(), &info) != 0) break;
            if (!S_ISLNK(info.st_mode)) {
                exists = true;
                break;
            }
            if (links == 40) return false;  // as the system's own limit on a chain of links
            std::vector<char> link(static_cast<std::size_t>(PATH_MAX) + 1);
            const ssize_t length = ::readlink(target.c_str(), link.data(), link.size());
            if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return false;
            const std::string to(link.data(), static_cast<std::size_t>(length));
            target = to[0] == '/' ? to : target.substr(0, target.rfind('/') + 1) + to;
        }
        if (exists && !S_ISREG(info.st_mode)) return false;  // replaced meanwhile
        if (exists && ::access(target.c_str(), W_OK) != 0) return false;
        const std::size_t slash = target.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
        const std::string base = target.substr(folder.size());
        if (base.empty()) return false;
        // The name shows which file was being written, should a crash leave it.
        std::string pattern = folder + "." + base.substr(0, 32) + ".XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) return false;
        replaces_ = exists;
        previous_ = info;
        target_ = target;
        folder_ = pattern;
        name_ = folder_ + "/part";
        staged_ = true;
        return true;
    }

    // The file to open for writing.
    const std::string& name() const { return name_; }

    // Whether the writer writes the path itself, a stream or a device, and
    // the mode of what it names.
    bool direct() const { return direct_; }
    mode_t directMode() const { return directMode_; }

    // After the writer has closed the file: brings it to disk and renames it
    // over the target; false, with the staged file removed, when any step fails.
    bool commit() {
        if (!staged_) return true;
        const int fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
        bool done = fd >= 0;
        if (done && replaces_) done = keep_owner_and_mode(fd);
        // A file system that cannot sync reports EINVAL; there is nothing more to wait for.
        if (done) done = ::fsync(fd) == 0 || errno == EINVAL;
        if (fd >= 0) done = ::close(fd) == 0 && done;
        done = done && ::rename(name_.c_str(), target_.c_str()) == 0;
        if (!done) {
            discard();
            return false;
        }
        staged_ = false;
        ::rmdir(folder_.c_str());
        // Best effort: the rename has happened, and the target holds the new file.
        const std::size_t slash = target_.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
        return true;
    }

private:
    // Gives the staged file the replaced file's permission bits, so that
    // rewriting a private file does not make it readable by others, and its
    // owner and group where the process may set them (root may; others may
    // set a group they belong to). The set-user and set-group bits are kept
    // only with the owner and group they grant.
    bool keep_owner_and_mode(int fd) const {
        struct stat now {};
        if (::fstat(fd, &now) != 0) return false;
        bool owner = now.st_uid == previous_.st_uid;
        bool group = now.st_gid == previous_.st_gid;
        if ((!owner || !group) && ::fchown(fd, previous_.st_uid, previous_.st_gid) == 0) owner = group = true;
        if (!group && ::fchown(fd, static_cast<uid_t>(-1), previous_.st_gid) == 0) group = true;
        mode_t mode = previous_.st_mode & 07777;
        if (!owner) mode &= ~static_cast<mode_t>(S_ISUID);
        if (!group) mode &= ~static_cast<mode_t>(S_ISGID);
        // A file system that keeps no permission bits refuses to set them.
        return ::fchmod(fd, mode) == 0 || errno == EPERM || errno == EOPNOTSUPP;
    }

    void discard() {
        if (!staged_) return;
        ::unlink(name_.c_str());
        ::rmdir(folder_.c_str());
        staged_ = false;
    }

    std::string target_, folder_, name_;
    bool staged_ = false;
    bool direct_ = false;
    mode_t directMode_ = 0;
    bool replaces_ = false;
    struct stat previous_ {};
};

// ---------------------------------------------------------------- ASCII ---

void write_ascii(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                 const RowFiller& fillRow, const WriteOptions& options) {
    // The reader takes digits for a column index, so such a name could never
    // be found again; a FITS column is found by its name alone.
    for (const Column& column : columns)
        if (is_column_index(column.name))
            PRAVOL_THROW("the column name '" + column.name +
                         "' is all digits, which the ASCII reader takes for a column index; give the column a name "
                         "that is not a number, or write a FITS file");
    StagedOutput staged;
    if (!staged.prepare(path)) PRAVOL_THROW("cannot open the output file: " + path);
    std::ofstream out(staged.name(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open()) PRAVOL_THROW("cannot open the output file: " + path);
    out.imbue(std::locale::classic());

    for (const Keyword& keyword : options.keywords) {
        out << "## " << keyword.name << " = " << keyword.value;
        if (!keyword.comment.empty()) out << " / " << keyword.comment;
        out << '\n';
    }
    // Descriptions start three blanks after the longest described name.
    std::size_t longest = 0;
    bool described = false;
    for (const Column& column : columns) {
        if (column.description.empty() && column.unit.empty()) continue;
        described = true;
        longest = std::max(longest, column.name.size());
    }
    for (const Column& column : columns) {
        if (column.description.empty() && column.unit.empty()) continue;
        out << "# " << column.name << std::string(longest - column.name.size() + 3, ' ') << column.description;
        if (!column.unit.empty()) out << (column.description.empty() ? "[" : " [") << column.unit << ']';
        out << '\n';
    }
    if (described || !options.keywords.empty()) out << "#\n";
    out << "###";
    for (const Column& column : columns) out << "   " << column.name;
    out << '\n';

    out.precision(options.precision);
    out.unsetf(std::ios::floatfield);
    std::vector<double> doubles(columns.size(), 0.0);
    std::vector<std::int64_t> integers(columns.size(), 0);
    for (std::uint64_t row = 0; row < nRows; ++row) {
        fillRow(row, doubles, integers);
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (k > 0) out << ' ';
            switch (columns[k].type) {
                case 'K':
                    out << integers[k];
                    break;
                case 'J':
                    internal::check_integer_value(columns[k], row, doubles[k]);
                    out << static_cast<std::int64_t>(doubles[k]);
                    break;
                default:
                    // A stream shows a NaN with its sign bit set as "-nan".
                    if (std::isnan(doubles[k]))
                        out << "nan";
                    else
                        out << doubles[k];
            }
        }
        out << '\n';
    }
    out.close();
    if (out.fail() || out.bad() || !staged.commit())
        PRAVOL_THROW("cannot complete writing the output file: " + path);
}

// The lines of an ASCII table, each without its line end, read once from one
// open file: a pipe can be read only once, and a file replaced by a rename
// while it is read must give one version, names and rows alike. A line ends
// at a line feed, a carriage return and a line feed, or a carriage return
// alone, as files from older systems end their lines. A UTF-8 byte-order mark
// before the first line is not part of it. A read that fails part-way throws
// rather than passing for the end of the file: running out of memory on a
// long line as std::bad_alloc, anything else as an Error.
class AsciiInput {
public:
    explicit AsciiInput(const std::string& path)
        : path_(path), buffer_(65536), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    AsciiInput(const AsciiInput&) = delete;
    AsciiInput& operator=(const AsciiInput&) = delete;
    ~AsciiInput() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool is_open() const { return fd_ >= 0; }

    // At most count of the bytes not yet read, without consuming them; fewer
    // only at the end of the file.
    std::string peek(std::size_t count) {
        while (end_ - at_ < count && more()) {
        }
        return std::string(buffer_.data() + at_, std::min(count, end_ - at_));
    }

    void skip(std::size_t count) { at_ += std::min(count, end_ - at_); }

    bool next(std::string& line) {
        line.clear();
        bool any = false;
        while (true) {
            if (at_ == end_ && !more()) return any;
            if (afterReturn_) {
                afterReturn_ = false;
                if (buffer_[at_] == '\n') {
                    ++at_;
                    continue;
                }
            }
            const char* const begin = buffer_.data() + at_;
            const char* const stop = std::find_if(begin, static_cast<const char*>(buffer_.data() + end_),
                                                  [](char c) { return c == '\n' || c == '\r'; });
            line.append(begin, stop);
            any = true;
            at_ = static_cast<std::size_t>(stop - buffer_.data());
            if (at_ < end_) {
                afterReturn_ = buffer_[at_] == '\r';
                ++at_;
                return true;
            }
        }
    }

private:
    // Reads more bytes after those not yet consumed; false at the end of the file.
    bool more() {
        if (eof_) return false;
        if (at_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
            end_ -= at_;
            at_ = 0;
        }
        while (true) {
            const ssize_t n = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
            if (n > 0) {
                end_ += static_cast<std::size_t>(n);
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            if (errno != EINTR) PRAVOL_THROW("cannot read the input file to its end: " + path_);
        }
    }

    const std::string& path_;
    std::vector<char> buffer_;
    int fd_;
    std::size_t at_ = 0, end_ = 0;
    bool eof_ = false;
    bool afterReturn_ = false;
};

// What a file must not start with to be read as text: the reader would take
// any bytes for lines, and another format's bytes read as a few numbers, or
// none, without a word. The format is chosen by the name; these say which.
void check_ascii_start(AsciiInput& input, const std::string& path) {
    const std::string fitsNames = "a name ending in .fits, .fit or .fits.gz chooses the FITS reader";
    const auto compressed = [&](const char* tool, const char* decompress) {
        return std::string("is compressed with ") + tool + ", which the ASCII reader does not read; " + fitsNames +
               ", which reads compressed FITS files too, and a text file must be decompressed first (with " +
               decompress + " for example)";
    };
    const auto encoded = [](const char* encoding) {
        return std::string("starts with the byte-order mark of ") + encoding +
               ", an encoding the ASCII reader does not read; save the file as ASCII or UTF-8";
    };
    const std::string start = input.peek(10);
    const auto starts = [&start](const std::string& bytes) { return start.compare(0, bytes.size(), bytes) == 0; };
    std::string fault;
    if (starts("SIMPLE  =")) {
        fault = "is a FITS file (it starts with SIMPLE  =), which the ASCII reader does not read; " + fitsNames;
    } else if (starts("\x1f\x8b")) {
        fault = compressed("gzip", "zcat");
    } else if (start.size() == 10 && starts("BZh") && start[3] >= '1' && start[3] <= '9' &&
               (start.compare(4, 6, "\x31\x41\x59\x26\x53\x59") == 0 ||
                start.compare(4, 6, "\x17\x72\x45\x38\x50\x90") == 0)) {
        // The magic of bzip2's first block, or of its end for an empty file,
        // after BZh and the block size: a text line would hardly begin so.
        fault = compressed("bzip2", "bzcat");
    } else if (starts(std::string("\x00\x00\xfe\xff", 4))) {
        fault = encoded("UTF-32 (big-endian)");
    } else if (starts(std::string("\xff\xfe\x00\x00", 4))) {
        fault = encoded("UTF-32 (little-endian)");
    } else if (starts("\xfe\xff")) {
        fault = encoded("UTF-16 (big-endian)");
    } else if (starts("\xff\xfe")) {
        fault = encoded("UTF-16 (little-endian)");
    } else if (starts("\xef\xbb\xbf")) {
        input.skip(3);
    }
    if (!fault.empty()) PRAVOL_THROW("the input file " + path + " " + fault);
}

// The white space that strtod skips before a number, in the C locale.
bool is_number_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether [begin, end) is a decimal number without an exponent, after the
// white space that strtod skips: [+-]digits[.[digits]] or [+-].digits.
bool is_plain_mantissa(const char* begin, const char* end) {
    while (begin < end && is_number_space(*begin)) ++begin;
    if (begin < end && (*begin == '+' || *begin == '-')) ++begin;
    bool digits = false;
    for (; begin < end && *begin >= '0' && *begin <= '9'; ++begin) digits = true;
    if (begin < end && *begin == '.')
        for (++begin; begin < end && *begin >= '0' && *begin <= '9'; ++begin) digits = true;
    return digits && begin == end;
}

// Reads the first number that strtod finds at or after text[at], trying each
// byte in turn, and leaves at where the read began and end after the number;
// false when the line holds none from at on. An attempt that fails skips the
// white space before failing, so the attempts at the other bytes of that run
// would all fail as well: they are passed over, which keeps a long run of
// blanks from being scanned again at each of its bytes. A mantissa followed
// directly by D or d and an integer is one number with that exponent, as
// Fortran writes double precision; strtod would read two. text ends in a NUL.
bool next_number(const char* text, std::size_t length, std::size_t& at, double& value, const char*& end) {
    while (at < length) {
        char* stop = nullptr;
        value = read_number(text + at, &stop);
        if (stop != text + at) {
            end = stop;
            if ((*stop == 'D' || *stop == 'd') && is_plain_mantissa(text + at, stop)) {
                const char* digits = stop + 1;
                if (*digits == '+' || *digits == '-') ++digits;
                const char* last = digits;
                while (*last >= '0' && *last <= '9') ++last;
                if (last > digits) {
                    std::string number(text + at, static_cast<const char*>(stop));
                    number += 'e';
                    number.append(static_cast<const char*>(stop) + 1, last);
                    value = read_number(number.c_str(), nullptr);
                    end = last;
                }
            }
            return true;
        }
        while (at < length && is_number_space(text[at])) ++at;
        ++at;
    }
    return false;
}

// Whether the data pass looks for numbers on the line; every other line is skipped.
bool is_data_candidate(const std::string& line, char comment) {
    return !line.empty() && line[0] != comment && line[0] != '\0';
}

// What the header scan found: the names of the last "###" line before the
// first data line, and the lines it has read that the data pass must still
// see, with their line numbers (a name line is an ordinary line to the data
// pass, and the first data line is data).
struct AsciiHeader {
    std::vector<std::string> names;
    bool seen = false;
    std::vector<std::pair<std::uint64_t, std::string>> pending;
    std::uint64_t lines = 0;
};

// Reads the lines up to the first data line, or to the end of the file.
AsciiHeader ascii_names(AsciiInput& input, char delimiter, char comment) {
    AsciiHeader result;
    std::string line;
    while (input.next(line)) {
        ++result.lines;
        if (line.empty()) continue;
        if (line.compare(0, 3, "###") == 0) {
            result.seen = true;
            result.names.clear();
            std::size_t at = 3;
            while (at < line.size()) {
                while (at < line.size() && is_separator(line[at], delimiter)) ++at;
                const std::size_t start = at;
                while (at < line.size() && !is_separator(line[at], delimiter)) ++at;
                if (at > start) result.names.push_back(line.substr(start, at - start));
            }
            if (is_data_candidate(line, comment)) result.pending.emplace_back(result.lines, line);
            continue;
        }
        if (line[0] == comment) continue;
        std::size_t at = 0;
        double value = 0.0;
        const char* end = nullptr;
        // A line without a number is skipped by the data pass as well.
        if (next_number(line.c_str(), line.size(), at, value, end)) {
            if (is_data_candidate(line, comment)) result.pending.emplace_back(result.lines, std::move(line));
            return result;
        }
    }
    return result;
}

// A text from the file for a message: cut after its first bytes, so that a
// message stays short whatever the file holds.
std::string excerpt(const std::string& text) {
    const std::size_t shownBytes = 64;
    if (text.size() <= shownBytes) return internal::shown(text);
    return internal::shown(text.substr(0, shownBytes)) + "...";
}

// The names of a name line for a message: all of them when they are few,
// otherwise their count and the first ones.
std::string listed_names(const std::vector<std::string>& names) {
    const std::size_t shownNames = 10;
    std::string list;
    for (std::size_t k = 0; k < names.size() && k < shownNames; ++k) list += (k > 0 ? ", " : "") + excerpt(names[k]);
    if (names.size() <= shownNames) return ": " + list;
    return " " + std::to_string(names.size()) + " columns, the first " + std::to_string(shownNames) + ": " + list;
}

Table read_ascii(const std::string& path, const std::vector<std::string>& columns,
                 const std::vector<std::string>& integerColumns, char delimiter, char comment) {
    AsciiInput input(path);
    if (!input.is_open()) PRAVOL_THROW("cannot open the input file: " + path);
    check_ascii_start(input, path);
    AsciiHeader header;
    const bool byName = std::any_of(columns.begin(), columns.end(), [](const std::string& s) { return !is_column_index(s); }) ||
                        std::any_of(integerColumns.begin(), integerColumns.end(),
                                    [](const std::string& s) { return !is_column_index(s); });
    if (byName) header = ascii_names(input, delimiter, comment);

    const auto resolve_ascii_column = [&header, &path](const std::string& requested) -> std::uint64_t {
        if (is_column_index(requested)) {
            std::uint64_t index = 0;
            for (char c : requested) {
                index = index * 10 + static_cast<std::uint64_t>(c - '0');
                // Stop before 64 bits overflow; anything above 4095 is refused anyway.
                if (index > 4095)
                    PRAVOL_THROW("the ASCII column index " + requested + " is too large; the maximum supported index is 4095");
            }
            return index;
        }
        if (!header.seen)
            PRAVOL_THROW("the column '" + requested + "' is requested by name, but " + path +
                         " has no line starting with ### naming its columns; give the column as a 0-based index");
        for (std::size_t k = 0; k < header.names.size(); ++k)
            if (header.names[k] == requested) return k;
        PRAVOL_THROW("the column '" + requested + "' was not found in " + path + "; its ### line names" +
                     listed_names(header.names));
    };

    const std::size_t nRequests = columns.size() + integerColumns.size();
    std::vector<std::uint64_t> indices;
    indices.reserve(nRequests);
    for (const std::string& requested : columns) indices.push_back(resolve_ascii_column(requested));
    for (const std::string& requested : integerColumns) indices.push_back(resolve_ascii_column(requested));

    // What each file column up to the last requested one is wanted for.
    enum Wanted : unsigned char { Unwanted, AsFloat, AsInteger };
    const std::uint64_t last = *std::max_element(indices.begin(), indices.end());
    std::vector<unsigned char> wanted(last + 1, Unwanted);
    std::vector<std::size_t> slot(last + 1, 0);
    for (std::size_t r = 0; r < nRequests; ++r) {
        const bool asFloat = r < columns.size();
        const std::string& requested = asFloat ? columns[r] : integerColumns[r - columns.size()];
        if (wanted[indices[r]] != Unwanted)
            PRAVOL_THROW("the ASCII column '" + requested + "' (index " + std::to_string(indices[r]) +
                         ") is requested more than once");
        wanted[indices[r]] = asFloat ? AsFloat : AsInteger;
        slot[indices[r]] = asFloat ? r : r - columns.size();
    }

    Table table;
    table.nColumns = columns.size();
    table.nIntegerColumns = integerColumns.size();
    std::vector<double> doubles(columns.size(), 0.0);
    std::vector<std::int64_t> integers(integerColumns.size(), 0);

    // The lines the header scan has read and the data pass must see, then
    // the rest of the file.
    std::size_t nextPending = 0;
    std::uint64_t lineNumber = header.lines;
    std::string line;
    const auto next_line = [&]() {
        if (nextPending < header.pending.size()) {
            line = std::move(header.pending[nextPending].second);
            return header.pending[nextPending++].first;
        }
        return input.next(line) ? ++lineNumber : std::uint64_t(0);
    };
    for (std::uint64_t number = next_line(); number > 0; number = next_line()) {
        if (!is_data_candidate(line, comment)) continue;
        const char* text = line.c_str();
        const std::size_t length = line.size();
        std::size_t at = 0;
        std::uint64_t found = 0;
        const auto too_short = [&](std::uint64_t nFound) {
            return "row too short in " + path + " at line " + std::to_string(number) + ": found " +
                   std::to_string(nFound) + " column(s), but column index " + std::to_string(last) + " was requested";
        };
        bool complete = false;
        while (true) {
            const char* end = nullptr;
            double value = 0.0;
            if (!next_number(text, length, at, value, end)) {
                if (found == 0) break;
                PRAVOL_THROW(too_short(found));
            }
            if (wanted[found] == AsFloat) {
                doubles[slot[found]] = value;
            } else if (wanted[found] == AsInteger) {
                std::size_t start = at;
                while (text + start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
                const std::string digits(text + start, static_cast<const char*>(end));
                const bool negative = !digits.empty() && digits[0] == '-';
                const std::size_t first = negative ? 1 : 0;
                bool integral = digits.size() > first;
                for (std::size_t k = first; k < digits.size(); ++k) integral = integral && digits[k] >= '0' && digits[k] <= '9';
                const std::string& requested = integerColumns[slot[found]];
                if (!integral)
                    PRAVOL_THROW("the integer column '" + requested + "' of " + path + " holds " + excerpt(digits) +
                                 " at line " + std::to_string(number) + ", which is not an integer");
                // The magnitude of the most negative value is one more than the largest positive one.
                const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
                std::uint64_t magnitude = 0;
                for (std::size_t k = first; k < digits.size(); ++k) {
                    const std::uint64_t digit = static_cast<std::uint64_t>(digits[k] - '0');
                    if (magnitude > (limit - digit) / 10)
                        PRAVOL_THROW("the integer column '" + requested + "' of " + path + " holds " +
                                     excerpt(digits) + " at line " + std::to_string(number) +
                                     ", outside the 64-bit integer range");
                    magnitude = magnitude * 10 + digit;
                }
                integers[slot[found]] = negative ? static_cast<std::int64_t>(0 - magnitude)
                                                 : static_cast<std::int64_t>(magnitude);
            }
            if (found == last) {
                complete = true;
                break;
            }
            at = static_cast<std::size_t>(end - text);
            while (at < length && is_separator(text[at], delimiter)) ++at;
            if (at >= length) PRAVOL_THROW(too_short(found + 1));
            ++found;
        }
        if (!complete) continue;
        table.values.insert(table.values.end(), doubles.begin(), doubles.end());
        table.integers.insert(table.integers.end(), integers.begin(), integers.end());
        ++table.nRows;
    }
    return table;
}

// ----------------------------------------------------------------- FITS ---

// The first byte of a text that a FITS card cannot hold, as a message says
// it; empty when the text is printable ASCII throughout.
std::string card_text_fault(const std::string& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 32 && byte <= 126) continue;
        if (byte == '\n') return "a line feed";
        if (byte == '\r') return "a carriage return";
        if (byte == '\t') return "a tab";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
        if (byte < 128) return std::string("the control character ") + hex;
        return std::string("the byte ") + hex + ", which is not ASCII";
    }
    return "";
}

const char* const card_rule = ", and a FITS card holds printable ASCII only";

bool is_printable(const std::string& text) { return card_text_fault(text).empty(); }

// Whether a string fits one card whole: 68 characters between the quotes,
// a quote counting twice.
bool fits_one_card(const std::string& text) {
    return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\'')) <= 68;
}

// A text too long for one card, on the cards of the long-string convention:
// "NAME    = '" or "CONTINUE  '", the text with each quote doubled, then "&'"
// when it goes on and "'" on the last card. The cards are built here because
// the library's own splitting loses or splits quotes, or never ends, when the
// text holds many of them; a quote and its double always share a card. The
// comment, cut to the 47 bytes a short card gives it, goes on the last card
// from column 32, and the last card keeps room for it. A text without quotes
// and comment is split as the library splits it: 67 bytes a card, up to 68 on
// the last.
bool write_long_string(fitsfile* file, const std::string& name, const std::string& value,
                       const std::string& comment, int* status) {
    const std::string note = comment.substr(0, 47);
    const std::size_t lastRoom = note.empty() ? 68 : 65 - note.size();
    const auto width = [](char c) -> std::size_t { return c == '\'' ? 2 : 1; };
    std::string card = (name + std::string(8, ' ')).substr(0, 8) + "= '";
    std::size_t at = 0;
    while (true) {
        std::size_t rest = 0;
        for (std::size_t k = at; k < value.size(); ++k) rest += width(value[k]);
        if (rest <= lastRoom) {
            for (; at < value.size(); ++at) card += value[at] == '\'' ? "''" : std::string(1, value[at]);
            card += '\'';
            if (!note.empty()) card += std::string(card.size() < 30 ? 30 - card.size() : 0, ' ') + " / " + note;
            return ffprec(file, card.c_str(), status) == 0;
        }
        // Leave at least one byte for the last card.
        for (std::size_t used = 0; at + 1 < value.size() && used + width(value[at]) <= 67; ++at) {
            used += width(value[at]);
            card += value[at] == '\'' ? "''" : std::string(1, value[at]);
        }
        card += "&'";
        if (ffprec(file, card.c_str(), status) != 0) return false;
        card = "CONTINUE  '";
    }
}

// A string card holding the text exactly: FITS strings are printable ASCII,
// and a text whose quoted form exceeds one card continues on CONTINUE cards
// rather than being cut.
bool write_string_card(fitsfile* file, const std::string& name, const std::string& value,
                       const std::string& comment, int* status) {
    if (!is_printable(value)) return false;
    if (!fits_one_card(value)) return write_long_string(file, name, value, comment, status);
    const char* note = comment.empty() ? nullptr : comment.c_str();
    ffpky(file, TSTRING, name.c_str(), const_cast<char*>(value.c_str()), note, status);
    return *status == 0;
}

// A value that reads whole as a finite number is written unquoted.
bool is_numeric_value(const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789+-.eE") != std::string::npos) return false;
    char* end = nullptr;
    const double number = read_number(value.c_str(), &end);
    return end == value.c_str() + value.size() && std::fabs(number) <= std::numeric_limits<double>::max();
}

// The rows to move at once, as the library recommends; 1 when it cannot say.
std::size_t chunk_rows(fitsfile* file) {
    long chunk = 1;
    int status = 0;
    if (ffgrsz(file, &chunk, &status) != 0 || chunk <= 0) chunk = 1;
    return static_cast<std::size_t>(chunk);
}

// The local thrower of a FITS function: it closes the file before throwing,
// so that no reported failure leaves the file open.
template <typename Closer>
auto closing_thrower(Closer& closer) {
    return [&closer](const std::string& message) {
        closer.close();
        PRAVOL_THROW(message);
    };
}

// A FITS file being written, under a name taken literally. The disk-file
// routines never compress, so a compressed file is built in memory and
// gzipped into the disk file when closed, as the library's own compressed
// output is; the disk file is created at once, so that an unwritable path
// fails before anything else.
struct FitsOutput {
    fitsfile* file = nullptr;
    std::FILE* disk = nullptr;
    void* memory = nullptr;
    std::size_t memorySize = 0;

    FitsOutput() = default;
    FitsOutput(const FitsOutput&) = delete;  // the library keeps the addresses of the memory members
    FitsOutput& operator=(const FitsOutput&) = delete;
    ~FitsOutput() { close(); }

    // name is a new file's, which the disk-file routine requires.
    bool create(const std::string& path, bool compressed) {
        const std::string name = pravol::internal::fits_disk_name(path);
        if (name.size() >= FLEN_FILENAME) return false;
        int status = 0;
        if (!compressed) {
            if (ffdkinit(&file, name.c_str(), &status) == 0) return true;
            file = nullptr;
            return false;
        }
        disk = std::fopen(name.c_str(), "wb");
        if (disk == nullptr) return false;
        // Grown one FITS block at a time, so that its size is the file's.
        memorySize = 2880;
        memory = std::malloc(memorySize);
        if (memory == nullptr) return false;
        if (ffimem(&file, &memory, &memorySize, 2880, std::realloc, &status) == 0) return true;
        file = nullptr;
        return false;
    }

    // Closes the file (compressing it into the disk file for a .gz name);
    // false when that fails. Does nothing the second time.
    bool close() {
        bool closed = true;
        if (file != nullptr) {
            int status = 0;
            ffclos(file, &status);
            file = nullptr;
            closed = status == 0;
        }
        if (disk != nullptr) {
            if (closed && memory != nullptr) {
                int status = 0;
                std::size_t compressed = 0;
                compress2file_from_mem(static_cast<char*>(memory), memorySize, disk, &compressed, &status);
                closed = status == 0;
            }
            closed = std::fclose(disk) == 0 && closed;
            disk = nullptr;
        }
        std::free(memory);
        memory = nullptr;
        return closed;
    }
};

void write_fits(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                const RowFiller& fillRow, const WriteOptions& options) {
    std::lock_guard<std::mutex> lock(pravol::internal::fits_mutex);
    // Declared first so that the file is closed before a failure removes it.
    StagedOutput staged;
    FitsOutput output;
    fitsfile*& file = output.file;
    int status = 0;
    const auto close_and_throw = closing_thrower(output);

    if (!staged.prepare(path)) close_and_throw("cannot create the output file: " + path);
    // A FITS file is written with seeks, so it cannot go into a pipe or a device.
    if (staged.direct())
        close_and_throw("cannot create the output file: " + path + " is " +
                        pravol::internal::file_kind(staged.directMode()) +
                        ", not a regular file, and a FITS file is written with seeks, which only a regular file "
                        "allows; write it to a regular file");
    if (!output.create(staged.name(), internal::ends_with_ci(path, ".gz")))
        close_and_throw("cannot create the output file: " + path);

    const std::size_t n = columns.size();
    std::vector<std::string> names(n), forms(n);
    for (std::size_t j = 0; j < n; ++j) {
        names[j] = columns[j].name;
        forms[j] = columns[j].type == 'J' ? "1J" : columns[j].type == 'K' ? "1K" : "1D";
    }
    std::vector<char*> namePointers(n), formPointers(n);
    for (std::size_t j = 0; j < n; ++j) {
        namePointers[j] = &names[j][0];
        formPointers[j] = &forms[j][0];
    }
    if (nRows > static_cast<std::uint64_t>(std::numeric_limits<LONGLONG>::max()))
        close_and_throw("too many rows for a FITS table in: " + path);
    // The library would cut a longer column name, or drop bytes that a FITS
    // header cannot hold, and so name another column than the one given.
    for (const std::string& columnName : names) {
        const std::string fault = card_text_fault(columnName);
        if (!fault.empty())
            close_and_throw("cannot create the binary table in: " + path + "; the column name '" +
                            internal::shown(columnName) + "' holds " + fault + card_rule);
        if (!fits_one_card(columnName))
            close_and_throw("cannot create the binary table in: " + path + "; the column name '" + columnName +
                            "' needs more than the 68 characters of a FITS card value, its quotes counting twice");
    }
    if (ffcrtb(file, BINARY_TBL, static_cast<LONGLONG>(nRows), static_cast<int>(n), namePointers.data(),
               formPointers.data(), nullptr, nullptr, &status) != 0)
        close_and_throw("cannot create the binary table in: " + path);

    for (std::size_t j = 0; j < n; ++j) {
        const std::string number = std::to_string(j + 1);
        const auto write_text = [&](const char* what, const char* root, const std::string& text) {
            if (text.empty()) return;
            const std::string failed = std::string("cannot write the ") + what + " of the column '" + columns[j].name +
                                       "' in: " + path;
            const std::string fault = card_text_fault(text);
            if (!fault.empty()) close_and_throw(failed + "; it holds " + fault + card_rule);
            if (!write_string_card(file, root + number, text, "", &status)) close_and_throw(failed);
        };
        write_text("description", "TCOMM", columns[j].description);
        write_text("unit", "TUNIT", columns[j].unit);
    }
    for (const Keyword& keyword : options.keywords) {
        const std::string fault = card_text_fault(keyword.value);
        if (!fault.empty())
            close_and_throw("cannot write the keyword " + keyword.name + " in: " + path + "; its value holds " + fault +
                            card_rule);
        bool written = false;
        if (is_numeric_value(keyword.value)) {
            std::string value = keyword.value;
            std::replace(value.begin(), value.end(), 'e', 'E');
            char card[FLEN_CARD] = {0};
            written = ffmkky(keyword.name.c_str(), &value[0], keyword.comment.c_str(), card, &status) == 0 &&
                      ffprec(file, card, &status) == 0;
        } else {
            written = write_string_card(file, keyword.name, keyword.value, keyword.comment, &status);
        }
        if (!written) close_and_throw("cannot write the keyword " + keyword.name + " in: " + path);
    }

    const std::size_t size = chunk_rows(file);
    std::vector<std::vector<double>> doubleCells(n);
    std::vector<std::vector<LONGLONG>> integerCells(n);
    for (std::size_t j = 0; j < n; ++j) {
        if (columns[j].type == 'K')
            integerCells[j].resize(size);
        else
            doubleCells[j].resize(size);
    }
    std::vector<long> converted(size);
    std::vector<double> doubles(n, 0.0);
    std::vector<std::int64_t> integers(n, 0);

    for (std::uint64_t first = 1; first <= nRows; first += size) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(size, nRows - first + 1));
        for (std::size_t i = 0; i < k; ++i) {
            fillRow(first - 1 + i, doubles, integers);
            for (std::size_t j = 0; j < n; ++j) {
                if (columns[j].type == 'K')
                    integerCells[j][i] = integers[j];
                else
                    doubleCells[j][i] = doubles[j];
            }
        }
        for (std::size_t j = 0; j < n; ++j) {
            const LONGLONG row = static_cast<LONGLONG>(first);
            const LONGLONG count = static_cast<LONGLONG>(k);
            const int column = static_cast<int>(j + 1);
            if (columns[j].type == 'J') {
                for (std::size_t i = 0; i < k; ++i) {
                    internal::check_integer_value(columns[j], first - 1 + i, doubleCells[j][i]);
                    converted[i] = static_cast<long>(doubleCells[j][i]);
                }
                ffpcl(file, TLONG, column, row, 1, count, converted.data(), &status);
            } else if (columns[j].type == 'K') {
                ffpcl(file, TLONGLONG, column, row, 1, count, integerCells[j].data(), &status);
            } else {
                ffpcl(file, TDOUBLE, column, row, 1, count, doubleCells[j].data(), &status);
            }
            if (status != 0) close_and_throw("cannot write the column '" + columns[j].name + "' in: " + path);
        }
    }

    if (!output.close() || !staged.commit()) PRAVOL_THROW("cannot close the output FITS file: " + path);
}

bool is_integer_type(int code) {
    switch (code) {
        case TBYTE: case TSBYTE: case TUSHORT: case TSHORT: case TUINT: case TINT:
        case TULONG: case TLONG: case TULONGLONG: case TLONGLONG:
            return true;
        default:
            return false;
    }
}

// The column that a request names: the one whose name it is exactly, else the
// one whose name it is in another letter case, as FITS names are meant to be
// read; 0 when no name is, and refused when several are, since taking one
// would be a guess. (The library's own search finds none when several match.)
template <typename Thrower>
int named_column(fitsfile* file, const std::string& name, const std::string& path, const Thrower& close_and_throw) {
    std::vector<int> exact, folded;
    for (int k = 0; k < file->Fptr->tfield; ++k) {
        const std::string stored = file->Fptr->tableptr[k].ttype;
        if (stored == name) exact.push_back(k + 1);
        if (internal::lowered(stored) == internal::lowered(name)) folded.push_back(k + 1);
    }
    const std::vector<int>& matches = exact.empty() ? folded : exact;
    if (matches.size() == 1) return matches[0];
    if (matches.empty()) return 0;
    const std::size_t shownColumns = 10;
    std::string list;
    for (std::size_t k = 0; k < matches.size() && k < shownColumns; ++k) {
        if (k > 0) list += k + 1 == matches.size() ? " and " : ", ";
        list += "'" + internal::shown(file->Fptr->tableptr[matches[k] - 1].ttype) + "' (column " +
                std::to_string(matches[k]) + ")";
    }
    if (matches.size() > shownColumns) list += " and " + std::to_string(matches.size() - shownColumns) + " more";
    if (!exact.empty())
        close_and_throw("the column '" + name + "' of " + path + " is ambiguous: " + list +
                        " bear that same name; rename all but one of them to read it");
    close_and_throw("the column '" + name + "' of " + path + " is ambiguous: " + list +
                    " differ from it only in letter case; request one of them by its exact name");
    return 0;
}

Table read_fits(const std::string& path, const std::vector<std::string>& columns,
                const std::vector<std::string>& integerColumns) {
    using pravol::internal::FitsOpen;
    std::lock_guard<std::mutex> lock(pravol::internal::fits_mutex);
    // Declared first, so that the file is closed before its bytes are freed.
    pravol::internal::FitsBytes bytes;
    fitsfile* file = nullptr;
    pravol::internal::FitsCloser closer{file};
    int status = 0;
    const auto close_and_throw = closing_thrower(closer);

    const FitsOpen opened = pravol::internal::open_fits_input(file, bytes, path, "the input file " + path, status);
    if (opened == FitsOpen::OutOfMemory)
        close_and_throw("cannot open the input file: there is not enough memory to read it: " + path);
    if (opened == FitsOpen::CorruptGzip)
        close_and_throw("cannot open the input file: its gzip data are corrupt or cut short: " + path);
    if (opened != FitsOpen::Opened)
        close_and_throw("cannot open the input file, or it is not a valid FITS file: " + path);
    pravol::internal::check_fits_headers(file, path);
    int hduType = 0;
    if (ffmahd(file, 2, &hduType, &status) != 0)
        close_and_throw("the first extension cannot be accessed in: " + path);
    if (hduType != ASCII_TBL && hduType != BINARY_TBL)
        close_and_throw("the first extension of " + path + " is not a table");
    LONGLONG nRows = 0;
    if (ffgnrwll(file, &nRows, &status) != 0) close_and_throw("cannot read the number of rows of: " + path);

    struct Request {
        const std::string* name;
        bool integer;
        int column;
        bool storedFloat;
    };
    std::vector<Request> requests;
    for (const std::string& name : columns) requests.push_back({&name, false, 0, false});
    for (const std::string& name : integerColumns) requests.push_back({&name, true, 0, false});
    for (std::size_t r = 0; r < requests.size(); ++r) {
        Request& request = requests[r];
        const std::string& name = *request.name;
        request.column = named_column(file, name, path, close_and_throw);
        std::vector<char> templ(name.begin(), name.end());
        templ.push_back('\0');
        if (request.column == 0 && ffgcno(file, CASEINSEN, templ.data(), &request.column, &status) != 0)
            close_and_throw("the column '" + name + "' was not found in: " + path);
        for (std::size_t earlier = 0; earlier < r; ++earlier)
            if (requests[earlier].column == request.column)
                close_and_throw("the column '" + name + "' of " + path + " is requested more than once");
        int stored = 0, equivalent = 0;
        LONGLONG repeat = 0, width = 0;
        if (ffgtclll(file, request.column, &stored, &repeat, &width, &status) != 0 ||
            ffeqtyll(file, request.column, &equivalent, nullptr, nullptr, &status) != 0)
            close_and_throw("cannot read the type of the column '" + name + "' in: " + path);
        // A variable-length column reports a repeat of 1 but is a vector column
        // all the same: reading it cell by cell would mix the rows' arrays.
        if (stored < 0)
            close_and_throw("the column '" + name + "' of " + path +
                            " has variable-length cells: vector columns are not supported");
        if (repeat != 1)
            close_and_throw("the column '" + name + "' of " + path + " has repeat count " + std::to_string(repeat) +
                            ": vector columns are not supported");
        const char* unconvertible = pravol::internal::unconvertible_type(stored);
        if (!request.integer && unconvertible != nullptr)
            close_and_throw("the column '" + name + "' of " + path + " has type " + unconvertible +
                            ", whose values do not convert to 64-bit floats");
        request.storedFloat = stored == TFLOAT || stored == TDOUBLE;
        if (request.integer && !is_integer_type(equivalent))
            close_and_throw("the column '" + name + "' of " + path +
                            " is requested as an integer column, but its values are not integers");
    }

    // The header alone must not decide how much memory is taken: the rows it
    // declares must be in the file, and rows of no bytes hold no column.
    pravol::internal::FitsDataSize data;
    if (!pravol::internal::fits_data_size(file, bytes, data) || !data.present() || (data.rows > 0 && data.rowBytes == 0))
        close_and_throw(path + " declares a table of " + std::to_string(data.rows) + " rows of " +
                        std::to_string(data.rowBytes) + " bytes and a heap of " + std::to_string(data.heapBytes) +
                        " bytes, which its " + std::to_string(std::max<LONGLONG>(0, data.fileBytes - data.dataStart)) +
                        " bytes of data cannot hold; it is truncated or corrupt");
    const std::size_t total = static_cast<std::size_t>(nRows);
    std::vector<std::vector<double>> doubleCells(columns.size(), std::vector<double>(total));
    std::vector<std::vector<LONGLONG>> integerCells(integerColumns.size(), std::vector<LONGLONG>(total));
    const std::size_t size = chunk_rows(file);
    std::vector<char> flags;

    for (std::size_t first = 1; first <= total; first += size) {
        const std::size_t k = std::min(size, total - first + 1);
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const Request& request = requests[r];
            const std::string& name = *request.name;
            int anyNull = 0;
            double nanValue = std::numeric_limits<double>::quiet_NaN();
            LONGLONG integerNull = std::numeric_limits<LONGLONG>::min();
            void* cells = request.integer ? static_cast<void*>(integerCells[r - columns.size()].data() + (first - 1))
                                          : static_cast<void*>(doubleCells[r].data() + (first - 1));
            // Stored floats carry their own NaN; only integer cells can be undefined by TNULL.
            void* nullValue = request.integer ? static_cast<void*>(&integerNull)
                                              : request.storedFloat ? nullptr : static_cast<void*>(&nanValue);
            if (ffgcv(file, request.integer ? TLONGLONG : TDOUBLE, request.column, static_cast<LONGLONG>(first), 1,
                      static_cast<LONGLONG>(k), nullValue, cells, &anyNull, &status) != 0)
                close_and_throw("cannot read the column '" + name + "' of " + path +
                                (status == NUM_OVERFLOW ? ": a value lies outside the 64-bit integer range" : ""));
            if (anyNull == 0) continue;
            flags.assign(k, 0);
            std::vector<double> scratch(k);
            if (ffgcf(file, TDOUBLE, request.column, static_cast<LONGLONG>(first), 1, static_cast<LONGLONG>(k),
                      scratch.data(), flags.data(), &anyNull, &status) != 0)
                close_and_throw("cannot locate the undefined value in the column '" + name + "' of: " + path);
            const std::size_t position =
                static_cast<std::size_t>(std::find_if(flags.begin(), flags.end(), [](char f) { return f != 0; }) -
                                         flags.begin());
            const std::size_t row = first + (position < k ? position : 0);
            close_and_throw("undefined value in the column '" + name + "', row " + std::to_string(row) +
                            " of: " + path);
        }
    }

    int closeStatus = 0;
    ffclos(file, &closeStatus);
    file = nullptr;
    if (closeStatus != 0) PRAVOL_THROW("cannot close the input FITS file: " + path);

    Table table;
    table.nRows = static_cast<std::uint64_t>(nRows);
    table.nColumns = columns.size();
    table.nIntegerColumns = integerColumns.size();
    table.values.resize(total * columns.size());
    table.integers.resize(total * integerColumns.size());
    for (std::size_t i = 0; i < total; ++i) {
        for (std::size_t c = 0; c < columns.size(); ++c) table.values[i * columns.size() + c] = doubleCells[c][i];
        for (std::size_t c = 0; c < integerColumns.size(); ++c)
            table.integers[i * integerColumns.size() + c] = integerCells[c][i];
    }
    return table;
}

void write_table(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                 const RowFiller& fillRow, const WriteOptions& options) {
    check_path(path);
    if (internal::is_fits_path(path))
        write_fits(path, columns, nRows, fillRow, options);
    else
        write_ascii(path, columns, nRows, fillRow, options);
}

}  // namespace

void write(const std::string& path, const std::vector<Column>& columns, const WriteOptions& options) {
    internal::check_options(columns, options, path);
    const auto length = [](const Column& column) {
        return column.type == 'K' ? column.integers.size() : column.values.size();
    };
    const std::size_t nRows = length(columns[0]);
    for (const Column& column : columns) {
        if (length(column) != nRows)
            PRAVOL_THROW("the column '" + column.name + "' holds " + std::to_string(length(column)) +
                         " entries, against " + std::to_string(nRows) + " in '" + columns[0].name + "'");
    }
    const RowFiller fill = [&columns](std::uint64_t row, std::vector<double>& doubles,
                                      std::vector<std::int64_t>& integers) {
        for (std::size_t k = 0; k < columns.size(); ++k) {
            if (columns[k].type == 'K')
                integers[k] = columns[k].integers[row];
            else
                doubles[k] = columns[k].values[row];
        }
    };
    write_table(path, columns, nRows, fill, options);
}

void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const RowFiller& fillRow, const WriteOptions& options) {
    internal::check_options(columns, options, path);
    write_table(path, columns, nRows, fillRow, options);
}

void write(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
           const DoubleRowFiller& fillRow, const WriteOptions& options) {
    for (const Column& column : columns) {
        if (column.type == 'K')
            PRAVOL_THROW("the column '" + column.name +
                         "' is of type 'K'; write it with the overload whose fillRow also takes a buffer of integers");
    }
    const RowFiller fill = [&fillRow](std::uint64_t row, std::vector<double>& doubles, std::vector<std::int64_t>&) {
        fillRow(row, doubles);
    };
    internal::check_options(columns, options, path);
    write_table(path, columns, nRows, fill, options);
}

Table read(const std::string& path, const std::vector<std::string>& columns,
           const std::vector<std::string>& integerColumns, char delimiter, char comment) {
    if (columns.empty() && integerColumns.empty()) PRAVOL_THROW("no column was requested from: " + path);
    check_path(path);
    // The FITS reader checks the kind of file itself, as it opens it.
    if (internal::is_fits_path(path)) return read_fits(path, columns, integerColumns);
    check_delimiter(delimiter);
    pravol::internal::check_input_file(path, "the input file " + path);
    return read_ascii(path, columns, integerColumns, delimiter, comment);
}

Table read(const std::string& path, const std::vector<std::string>& columns, char delimiter, char comment) {
    return read(path, columns, {}, delimiter, comment);
}

BiasTable readBiasTable(const std::string& path, char delimiter, char comment) {
    const std::vector<std::string> columns =
        internal::is_fits_path(path) ? std::vector<std::string>{"REDSHIFT", "BIAS"} : std::vector<std::string>{"0", "1"};
    const Table table = read(path, columns, delimiter, comment);
    BiasTable bias;
    bias.redshift.resize(table.nRows);
    bias.bias.resize(table.nRows);
    for (std::size_t i = 0; i < table.nRows; ++i) {
        bias.redshift[i] = table.values[2 * i];
        bias.bias[i] = table.values[2 * i + 1];
    }
    // A node is named by its 1-based position among the rows read; comment and blank lines do not count.
    pravol::internal::check_bias_table(bias.redshift, bias.bias, "the bias table " + path, "data row", 1);
    return bias;
}

}  // namespace io
}  // namespace pravol
