// Shared by every FITS operation of the core: the process-wide mutex, the
// file name handed to the library, and the guard that closes a file.
#pragma once

#include <fitsio.h>

#include <mutex>
#include <string>

namespace pravol {
namespace internal {

// The FITS library is not assumed to be safe on two threads at once: every
// FITS operation of the process holds this mutex from the open or create of
// its file to the close, on failure paths too. Never held across a call into
// Python, so a thread waiting for it cannot deadlock with the interpreter lock.
extern std::mutex fits_mutex;

// The name to give the disk-file routines (which take a name literally, with
// no extended syntax) for a path: they still expand a leading '~' as a home
// directory, and crash for an unknown user name; such a path is relative, so
// "./" keeps it literal.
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

}  // namespace internal
}  // namespace pravol
