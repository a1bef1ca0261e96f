// The FITS library is not assumed to be safe on two threads at once: every
// FITS operation of the process holds this mutex from the open or create of
// its file to the close, on failure paths too. Never held across a call into
// Python, so a thread waiting for it cannot deadlock with the interpreter lock.
#pragma once

#include <mutex>

namespace pravol {
namespace internal {

extern std::mutex fits_mutex;

}  // namespace internal
}  // namespace pravol
