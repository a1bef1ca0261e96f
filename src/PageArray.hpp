// Arrays on pages of their own for the data that the sweeps read at random,
// and the return of freed pages of the free store to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace pravol {
namespace internal {

// An uninitialised array of a trivially copyable type, which the sweeps read
// at random. On Linux it gets pages of its own, and the kernel is asked to
// back it with huge pages before the first touch, so that the translations of
// the whole array stay in the TLB; where the kernel declines, only speed
// differs. Allocation failure throws std::bad_alloc.
template <class T>
class PageArray {
public:
    PageArray() = default;
    explicit PageArray(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T) - kHugePage) throw std::bad_alloc();
        bytes_ = n * sizeof(T);
        if (bytes_ == 0) return;
#if defined(__linux__)
        if (bytes_ >= kHugePage) {
            // Whole small pages only: the kernel backs the aligned 2 MiB runs
            // with huge pages and the tail with small ones, where a huge page
            // would hold up to 2 MiB that nothing uses.
            const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            mapped_ = (bytes_ + page - 1) / page * page;
            // Over-allocated by a huge page, so that an aligned run can be cut out.
            void* raw = mmap(nullptr, mapped_ + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) throw std::bad_alloc();
            const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t aligned = (base + kHugePage - 1) & ~static_cast<std::uintptr_t>(kHugePage - 1);
            if (aligned > base) munmap(raw, aligned - base);
            if (base + kHugePage > aligned) munmap(reinterpret_cast<void*>(aligned + mapped_), base + kHugePage - aligned);
#if defined(MADV_HUGEPAGE)
            madvise(reinterpret_cast<void*>(aligned), mapped_, MADV_HUGEPAGE);
#endif
            data_ = reinterpret_cast<T*>(aligned);
            return;
        }
#endif
        data_ = static_cast<T*>(::operator new(bytes_, std::align_val_t(kLine)));
    }
    ~PageArray() { release(); }
    PageArray(PageArray&& other) noexcept { *this = std::move(other); }
    PageArray(const PageArray&) = delete;
    PageArray& operator=(const PageArray&) = delete;
    PageArray& operator=(PageArray&& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(bytes_, other.bytes_);
        std::swap(mapped_, other.mapped_);
        return *this;
    }

    T* data() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }

    void release() noexcept {
        if (data_ == nullptr) return;
#if defined(__linux__)
        if (mapped_ > 0) {
            munmap(data_, mapped_);
        } else
#endif
        {
            ::operator delete(data_, std::align_val_t(kLine));
        }
        data_ = nullptr;
        bytes_ = mapped_ = 0;
    }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;
    static constexpr std::size_t kLine = 64;
    T* data_ = nullptr;
    std::size_t bytes_ = 0;
    std::size_t mapped_ = 0;  // non-zero when mapped rather than taken from the free store
};

// Gives the pages that the free store holds but no longer uses back to the
// system, where the C library can.
void give_back_free_pages();

// The mutex that the return holds, one at a time in the process; a fork waits
// for it. For the tests, which hold it across a fork.
std::mutex& free_pages_mutex() noexcept;

}  // namespace internal
}  // namespace pravol
