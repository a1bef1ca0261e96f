// The return of freed pages of the free store to the system.
#include "PageArray.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <pthread.h>

#include <mutex>

namespace pravol {
namespace internal {

namespace {

// Realizations that end their initial matching together would trim at once,
// and concurrent trims race where glibc's allocator is not the one in use
// (under a sanitizer or another preloaded allocator), whose arena is then
// never set up: one trim at a time in the process. A fork waits for the trim
// under way, so that the child's copy of the mutex is free.
std::mutex gTrimming;

const bool gTrimmingForks = [] {
    pthread_atfork([] { gTrimming.lock(); }, [] { gTrimming.unlock(); }, [] { gTrimming.unlock(); });
    return true;
}();

}  // namespace

void give_back_free_pages() {
#if defined(__GLIBC__)
    const std::lock_guard<std::mutex> lock(gTrimming);
    malloc_trim(0);
#endif
}

std::mutex& free_pages_mutex() noexcept { return gTrimming; }

}  // namespace internal
}  // namespace pravol
