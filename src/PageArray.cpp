// The return of freed pages of the free store to the system.
#include "PageArray.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pravol {
namespace internal {

void give_back_free_pages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace internal
}  // namespace pravol
