// The FITS tables: the writer of a binary table with its columns' texts and
// its keywords, and the reader of selected columns of the first extension.
#include "TableFormats.hpp"

#include "pravol/Fits.hpp"
#include "pravol/Support.hpp"

#include <fitsio.h>
#include <unistd.h>
// The library's gzip writer, which its own compressed output uses; the header
// declares it without C linkage.
extern "C" {
#include <fitsio2.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>

namespace pravol {
namespace io {
namespace internal {

namespace {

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
// gzipped into the disk file once complete, as the library's own compressed
// output is; the disk file is created at once, so that an unwritable path
// fails before anything else. A file written in place is built in memory as
// well (gzipped there too for a .gz name), and left to the caller to write
// over the target only once complete: nothing touches the target before.
// An allocation that fails, here or inside the library, throws
// std::bad_alloc, as every other does.
struct FitsOutput {
    fitsfile* file = nullptr;
    std::FILE* disk = nullptr;
    void* memory = nullptr;
    std::size_t memorySize = 0;
    void* packed = nullptr;  // a file written in place, gzipped
    std::size_t packedCapacity = 0, packedSize = 0;
    bool compressed = false;
    bool inPlace = false;
    int error = 0;  // the system's reason for a failed finish, where it gives one

    FitsOutput() = default;
    FitsOutput(const FitsOutput&) = delete;  // the library keeps the addresses of the memory members
    FitsOutput& operator=(const FitsOutput&) = delete;
    ~FitsOutput() { close(); }

    // name is a new file's, which the disk-file routine requires; a file
    // written in place has no name of its own.
    bool create(const std::string& path, bool gzipped, bool overwritten) {
        const std::string name = pravol::internal::fits_disk_name(path);
        if (name.size() >= FLEN_FILENAME) return false;
        compressed = gzipped;
        inPlace = overwritten;
        int status = 0;
        if (!compressed && !inPlace) {
            if (ffdkinit(&file, name.c_str(), &status) == 0) return true;
            file = nullptr;
            if (pravol::internal::fits_out_of_memory(status)) throw std::bad_alloc();
            return false;
        }
        if (!inPlace) {
            disk = std::fopen(name.c_str(), "wb");
            if (disk == nullptr) return false;
        }
        // Grown one FITS block at a time, so that its size is the file's.
        memorySize = 2880;
        memory = std::malloc(memorySize);
        if (memory == nullptr) throw std::bad_alloc();
        if (ffimem(&file, &memory, &memorySize, 2880, std::realloc, &status) == 0) return true;
        file = nullptr;
        if (pravol::internal::fits_out_of_memory(status)) throw std::bad_alloc();
        return false;
    }

    // Closes the complete file, compressing it into the disk file or, for a
    // file written in place, into memory; false when that fails.
    bool finish() {
        int status = 0;
        errno = 0;
        ffclos(file, &status);
        file = nullptr;
        if (status == 0 && compressed) {
            errno = 0;
            if (inPlace) {
                packedCapacity = memorySize / 2 + 2880;
                packed = std::malloc(packedCapacity);
                if (packed == nullptr) throw std::bad_alloc();
                compress2mem_from_mem(static_cast<char*>(memory), memorySize, reinterpret_cast<char**>(&packed),
                                      &packedCapacity, std::realloc, &packedSize, &status);
            } else {
                std::size_t written = 0;
                compress2file_from_mem(static_cast<char*>(memory), memorySize, disk, &written, &status);
            }
        }
        if (status != 0) {
            if (pravol::internal::fits_out_of_memory(status)) throw std::bad_alloc();
            error = errno;
            return false;
        }
        if (disk != nullptr) {
            errno = 0;
            const bool flushed = std::fclose(disk) == 0;
            disk = nullptr;
            if (!flushed) error = errno;
            return flushed;
        }
        return true;
    }

    // The bytes of a finished file written in place.
    const void* bytes() const { return compressed ? packed : memory; }
    std::size_t size() const { return compressed ? packedSize : memorySize; }

    // Closes the file, if still open, and drops what was built; a file
    // written in place is left as it was. Does nothing the second time.
    void close() {
        if (file != nullptr) {
            int status = 0;
            ffclos(file, &status);
            file = nullptr;
        }
        if (disk != nullptr) std::fclose(disk);
        disk = nullptr;
        std::free(memory);
        memory = nullptr;
        std::free(packed);
        packed = nullptr;
    }
};

}  // namespace

void write_fits(const std::string& path, const std::vector<Column>& columns, std::uint64_t nRows,
                const RowFiller& fillRow, const WriteOptions& options) {
    std::unique_lock<std::mutex> lock(pravol::internal::fits_mutex);
    // Declared first so that the file is closed before a failure removes it.
    StagedOutput staged;
    FitsOutput output;
    fitsfile*& file = output.file;
    int status = 0;
    const auto throw_closed = closing_thrower(output);
    // The library's messages tell a failed allocation from other failures;
    // none is left from before. Such a failure is reported as every other
    // allocation that fails.
    ffcmsg();
    const auto close_and_throw = [&](const std::string& message) {
        if (status != 0 && pravol::internal::fits_out_of_memory(status)) {
            output.close();
            throw std::bad_alloc();
        }
        throw_closed(message);
    };

    if (!staged.prepare(path)) close_and_throw("cannot create the output file: " + path + staged.reason());
    // A FITS file is written with seeks, so it cannot go into a pipe or a device.
    if (staged.direct())
        close_and_throw("cannot create the output file: " + path + " is " +
                        pravol::internal::file_kind(staged.directMode()) +
                        ", not a regular file, and a FITS file is written with seeks, which only a regular file "
                        "allows; write it to a regular file");
    // Only where the system has no /proc/self/fd is the name to create the target's own.
    if (pravol::internal::fits_disk_name(staged.name()).size() >= FLEN_FILENAME)
        close_and_throw("cannot create the output file: " + path + "; its name is " + std::to_string(path.size()) +
                        " bytes long, more than the " + std::to_string(FLEN_FILENAME - 1) +
                        " that the FITS library takes, and /proc/self/fd, through which a longer one is written, "
                        "is not available");
    if (!output.create(staged.name(), internal::ends_with_ci(path, ".gz"), staged.inPlace()))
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
            // Where a write to the disk fails, the reason is the system's, left in errno.
            errno = 0;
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
            if (status != 0)
                close_and_throw("cannot write the column '" + columns[j].name + "' in: " + path + reason_suffix(errno));
        }
    }

    if (!output.finish()) PRAVOL_THROW("cannot close the output FITS file: " + path + reason_suffix(output.error));
    // The library is done with the file: what is left, the wait for another
    // write in place among it, keeps no other FITS operation waiting.
    lock.unlock();
    if (staged.inPlace() && !staged.overwrite(output.bytes(), output.size()))
        PRAVOL_THROW("cannot close the output FITS file: " + path + staged.reason());
    if (!staged.commit()) PRAVOL_THROW("cannot close the output FITS file: " + path + staged.reason());
}

namespace {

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

}  // namespace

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
        if (request.column == 0 && ffgcno(file, CASEINSEN, templ.data(), &request.column, &status) != 0) {
            std::vector<std::string> stored;
            for (int k = 0; k < file->Fptr->tfield; ++k) stored.push_back(file->Fptr->tableptr[k].ttype);
            close_and_throw("the column '" + name + "' was not found in: " + path +
                            (stored.empty() ? "; the table has no columns" : "; the table names" + listed_names(stored)));
        }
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
    // Each column is read chunk by chunk into its place in the rows of the
    // table returned, so that the table is the only copy of the cells; a
    // float column that is its list's only one is read there directly.
    const std::size_t total = static_cast<std::size_t>(nRows);
    Table table;
    table.nRows = static_cast<std::uint64_t>(nRows);
    table.nColumns = columns.size();
    table.nIntegerColumns = integerColumns.size();
    table.values.resize(total * columns.size());
    table.integers.resize(total * integerColumns.size());
    const std::size_t size = chunk_rows(file);
    std::vector<double> doubleChunk(columns.size() > 1 ? std::min(size, total) : 0);
    std::vector<LONGLONG> integerChunk(integerColumns.empty() ? 0 : std::min(size, total));
    std::vector<char> flags;

    for (std::size_t first = 1; first <= total; first += size) {
        const std::size_t k = std::min(size, total - first + 1);
        for (std::size_t r = 0; r < requests.size(); ++r) {
            const Request& request = requests[r];
            const std::string& name = *request.name;
            const std::size_t c = request.integer ? r - columns.size() : r;
            const std::size_t stride = request.integer ? integerColumns.size() : columns.size();
            int anyNull = 0;
            double nanValue = std::numeric_limits<double>::quiet_NaN();
            LONGLONG integerNull = std::numeric_limits<LONGLONG>::min();
            const bool direct = !request.integer && stride == 1;
            void* cells = request.integer ? static_cast<void*>(integerChunk.data())
                                          : direct ? static_cast<void*>(table.values.data() + (first - 1))
                                                   : static_cast<void*>(doubleChunk.data());
            // Stored floats carry their own NaN; only integer cells can be undefined by TNULL.
            void* nullValue = request.integer ? static_cast<void*>(&integerNull)
                                              : request.storedFloat ? nullptr : static_cast<void*>(&nanValue);
            if (ffgcv(file, request.integer ? TLONGLONG : TDOUBLE, request.column, static_cast<LONGLONG>(first), 1,
                      static_cast<LONGLONG>(k), nullValue, cells, &anyNull, &status) != 0)
                close_and_throw("cannot read the column '" + name + "' of " + path +
                                (status == NUM_OVERFLOW ? ": a value lies outside the 64-bit integer range" : ""));
            if (anyNull != 0) {
                flags.assign(k, 0);
                std::vector<double> scratch(k);
                if (ffgcf(file, TDOUBLE, request.column, static_cast<LONGLONG>(first), 1, static_cast<LONGLONG>(k),
                          scratch.data(), flags.data(), &anyNull, &status) != 0)
                    close_and_throw("cannot locate the undefined value in the column '" + name + "' of: " + path);
                const std::size_t position = static_cast<std::size_t>(
                    std::find_if(flags.begin(), flags.end(), [](char f) { return f != 0; }) - flags.begin());
                const std::size_t row = first + (position < k ? position : 0);
                close_and_throw("undefined value in the column '" + name + "', row " + std::to_string(row) +
                                " of: " + path);
            }
            if (direct) continue;
            const std::size_t at = (first - 1) * stride + c;
            if (request.integer)
                for (std::size_t i = 0; i < k; ++i) table.integers[at + i * stride] = integerChunk[i];
            else
                for (std::size_t i = 0; i < k; ++i) table.values[at + i * stride] = doubleChunk[i];
        }
    }

    int closeStatus = 0;
    ffclos(file, &closeStatus);
    file = nullptr;
    if (closeStatus != 0) PRAVOL_THROW("cannot close the input FITS file: " + path);
    return table;
}

}  // namespace internal
}  // namespace io
}  // namespace pravol
