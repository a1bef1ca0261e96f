// The return of freed pages of the free store to the system.
#include "PageArray.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

namespace pravol {
namespace internal {

void give_back_free_pages() {
#if defined(__GLIBC__)
    // Realizations that end their initial matching together would trim at
    // once, and concurrent trims race where glibc's allocator is not the one
    // in use (under a sanitizer or another preloaded allocator), whose arena
    // is then never set up: one trim at a time in the process.
    static std::mutex trimming;
    const std::lock_guard<std::mutex> lock(trimming);
    malloc_trim(0);
#endif
}

}  // namespace internal
}  // namespace pravol
