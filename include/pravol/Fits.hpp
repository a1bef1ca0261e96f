// Shared by every FITS operation of the core: the process-wide mutex, the
// file name handed to the library, the guard that closes a file, the check of
// the headers a reader is about to have parsed, and the size of a table's data.
#pragma once

#include <fitsio.h>
#include <sys/types.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace pravol {
namespace internal {

// The FITS library is not assumed to be safe on two threads at once: every
// FITS operation of the process holds this mutex from the open or create of
// its file to the close, on failure paths too. Never held across a call into
// Python, so a thread waiting for it cannot deadlock with the interpreter lock.
extern std::mutex fits_mutex;

// The name to give the disk-file routines (which take a name literally, with
// no extended syntax) for a path: they still drop leading blanks and expand a
// leading '~' as a home directory (crashing for an unknown user name), so a
// relative path gets "./" in front, which makes it mean the file it names.
std::string fits_disk_name(const std::string& path);

// Closes the file, if still open, when the scope is left, on failure paths too.
struct FitsCloser {
    fitsfile*& file;
    // Closes now, ignoring the outcome: for failure paths, which report
    // their own error.
    void close() {
        if (file == nullptr) return;
        int status = 0;
        ffclos(file, &status);
        file = nullptr;
    }
    ~FitsCloser() { close(); }
};

// What a file of the mode is, for a message: "a folder", "a pipe" and so on.
const char* file_kind(mode_t mode);

// The bytes of a gzip file, inflated, which the library reads in place; they
// must outlive the file opened on them. The library takes the end of the data
// an HDU of such a file declares for the end of the file, as if the file could
// grow: size is what it holds.
struct FitsBytes {
    void* data = nullptr;
    std::size_t size = 0;
    FitsBytes() = default;
    FitsBytes(const FitsBytes&) = delete;  // the library keeps the address of data
    FitsBytes& operator=(const FitsBytes&) = delete;
    ~FitsBytes() { std::free(data); }
};

enum class FitsOpen {
    Opened,
    CorruptGzip,  // a gzip file whose data are corrupt or cut short
    Failed,       // any other failure to open, a missing file among them; status says which
};

// Opens path read-only as a FITS file into file. The path must name a
// regular file, checked before the library opens it: the library cannot read
// a stream and would wait for ever on a pipe that no one writes; anything else
// throws a pravol::Error whose message starts with label. A missing file
// fails here rather than in the library, which would open the file's name
// with .gz or .Z added. A gzip file is inflated here into bytes, every member
// of it, as gzip reads them (the library reads only the first), but no
// further than HDU 2, which is all the readers read (see fits_extent); the
// rest is inflated only to verify each member's length and checksum, and is
// refused as corrupt when one fails. A path longer than the library takes is
// opened through its descriptor.
// Running out of memory throws std::bad_alloc.
FitsOpen open_fits_input(fitsfile*& file, FitsBytes& bytes, const std::string& path, const std::string& label,
                         int& status);

// How much of a FITS file the readers read, HDU 1 and HDU 2 to the end of
// HDU 2's data, told from the headers among its first size bytes: so a gzip
// file is inflated no further, whatever follows (a bomb of zeros).
struct FitsExtent {
    bool final = false;         // nothing after the first `bytes` bytes is read
    std::size_t bytes = 0;      // when not final, the bytes needed to tell more
    LONGLONG secondStart = -1;  // where HDU 1's header puts HDU 2; -1 when it does not say
    bool refused = false;       // a header holds a card that check_fits_headers refuses
};
FitsExtent fits_extent(const unsigned char* data, std::size_t size);

// What the header check requires of the value of a keyword that the library
// interprets. An undefined value (nothing after the '=') is always accepted:
// the library reports it without harm.
enum class FitsValue {
    Logical,          // T or F
    Integer,          // a decimal integer in the 64-bit range
    FieldCount,       // TFIELDS: an integer in [0, 999]
    Real,             // an integer or a real number, E or D exponent
    String,           // a quoted string, closed on its card
    IntegerOrString,  // TNULLn: an integer in a binary table, a string in an ASCII one
    WholeNumber,      // read as a 64-bit integer: an integer or a real without fraction in that range, or a string of one
};

struct FitsKeywordValue {
    const char* name;
    FitsValue value;
};

// Whether the FITS layer interprets a keyword of this name, in capitals:
// one whose value the header check checks (the structure of an HDU and of
// its columns, the scaling of its data, a compressed image), or END or
// CONTINUE, whose cards it reads apart. The table writer writes such cards
// itself or not at all, so that every file it writes reads back.
bool is_interpreted_keyword(const std::string& name);

// Checks the raw cards of HDU 1 and, when the file holds one, of HDU 2 of a
// file just opened (so still at HDU 1), before the library parses HDU 2 or
// reads a keyword. The library copies header values into fixed buffers that
// some of its versions overflow for malformed values (an unquoted column
// name of 70 characters, a long value that fails to convert to an integer),
// killing the process; so every card up to END must be 80 printable ASCII
// characters, END must be present (and a card whose name the library reads
// as END must be the END card, END and blanks, or the library would read the
// cards after it as data), and the structural and column keywords and
// the keywords named in `read` must have the FITS syntax of their kind.
// Throws a pravol::Error whose message starts with label; the file stays open.
void check_fits_headers(fitsfile* file, const std::string& label, const std::vector<FitsKeywordValue>& read = {});

// The bytes a table HDU declares for its rows and heap against the bytes the
// file holds after the start of its data (for a compressed file, those of the
// decompressed file, which the library holds in memory).
struct FitsDataSize {
    LONGLONG rows = 0;
    LONGLONG rowBytes = 0;
    LONGLONG heapBytes = 0;
    LONGLONG dataStart = 0;
    LONGLONG fileBytes = 0;
    // Whether the declared rows and heap end within the file.
    bool present() const;
};

// Of the current HDU, a table, of a file opened by open_fits_input on bytes;
// false when the library cannot say.
bool fits_data_size(fitsfile* file, const FitsBytes& bytes, FitsDataSize& size);

// The TFORM letter and kind of a stored column type (the code ffgtcl
// reports) whose cells the library cannot convert value for value to one
// 64-bit float: text, logical, bits and complex; null for the numeric types.
// (A complex cell would be read as two values, a bit cell as its byte.)
const char* unconvertible_type(int code);

// Whether a failed open (status) ran out of memory: the library reads a
// compressed file whole into memory, and reports a failed allocation as a
// file it could not open, with the reason only in its message stack, which
// this empties.
bool fits_out_of_memory(int status);

}  // namespace internal
}  // namespace pravol
