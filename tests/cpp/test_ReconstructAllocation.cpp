// Allocation failures inside the engine's parallel regions, by a replaced
// global operator new that fails every k-th allocation made inside a region.
// Whatever allocation fails first, the call must end in std::bad_alloc on the
// calling thread: never an abort, never a thread waiting for a phase that
// will not open. Each run is a child process with a time limit, so that a hang fails
// the test instead of blocking it.
#include "pravol/Reconstruct.hpp"
#include "pravol/Support.hpp"
#include "Reconstruct.hpp"
#include "Pool.hpp"
#include "Regions.hpp"

#include "testing.hpp"

#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// 0: no failures. Counted only inside parallel regions, where a failure
// cannot simply unwind to the caller.
std::atomic<long> gEvery{0};
std::atomic<long> gCount{0};

bool injected_failure() noexcept {
    const long every = gEvery.load(std::memory_order_relaxed);
    if (every == 0 || pravol::internal::current_member() == nullptr) return false;
    return (gCount.fetch_add(1, std::memory_order_relaxed) + 1) % every == 0;
}

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (injected_failure()) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    void* p = nullptr;
    return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* p = allocate(size, alignment);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate_or_throw(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
    return allocate_or_throw(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using namespace pravol;
using namespace pravol::internal;

struct Case {
    const char* what;
    std::uint32_t realizations;
    int threads;
    int drawAhead;  // as in SweepTuning
    bool history;
    MatchingTuning matching;
};

// Exit codes of a child run.
constexpr int kBadAlloc = 10;
constexpr int kFinished = 11;
constexpr int kOtherError = 12;

// One reconstruction with allocations failing every `every`-th time inside
// the parallel regions; sends the count of allocations made there down
// `report`.
int child(const Case& c, long every, int report) {
    omp_set_num_threads(c.threads);
    // That many threads on this small catalogue, whatever the cores.
    thread_hooks().cores = 1024;
    thread_hooks().tracersPerThread = 1;
    const std::size_t n = 150;
    std::mt19937_64 g(7);
    std::vector<double> tracers(3 * n);
    for (double& x : tracers) x = 12.0 * (static_cast<double>(g() >> 11) * 0x1p-53);
    const Config config = pravol_testing::quiet(3, c.realizations);
    const SweepTuning tuning{0, c.drawAhead};
    const MatchingTuning matching = c.matching;
    std::vector<std::vector<double>> history;
    int code = kFinished;
    gCount = 0;
    gEvery = every;
    try {
        run_engine(tracers, {}, std::vector<double>(n, 1.5), 1.5, config, config.seed,
                   c.history ? &history : nullptr, nullptr, tuning, matching);
    } catch (const std::bad_alloc&) {
        code = kBadAlloc;
    } catch (...) {
        code = kOtherError;
    }
    gEvery = 0;
    const long count = gCount.load();
    if (write(report, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return kOtherError;
    return code;
}

struct Outcome {
    std::string status;  // "bad_alloc", "finished", or what went wrong
    long allocations = -1;
};

Outcome run_in_child(const Case& c, long every) {
    int channel[2];
    if (pipe(channel) != 0) return {"no pipe"};
    const pid_t pid = fork();
    if (pid < 0) return {"no fork"};
    if (pid == 0) {
        close(channel[0]);
        _exit(child(c, every, channel[1]));
    }
    close(channel[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    Outcome outcome;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            close(channel[0]);
            return {"hung"};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (read(channel[0], &outcome.allocations, sizeof outcome.allocations) !=
        static_cast<ssize_t>(sizeof outcome.allocations))
        outcome.allocations = -1;
    close(channel[0]);
    if (WIFSIGNALED(status))
        outcome.status = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) == kBadAlloc)
        outcome.status = "bad_alloc";
    else if (WEXITSTATUS(status) == kFinished)
        outcome.status = "finished";
    else
        outcome.status = "exit code " + std::to_string(WEXITSTATUS(status));
    return outcome;
}

TEST(EngineAllocation, EveryFailureInsideTheRegionsReachesTheCaller) {
    // Realizations matched in phases on several threads, with and without a
    // thread drawing ahead and with the cost history, whose bookkeeping
    // waits for the drawing; an initial matching whose groups are searched
    // again, by the piece that commits them; and threads that run whole
    // realizations alone.
    const Case cases[] = {
        {"one realization on 2 threads, history", 1, 2, -1, true, {}},
        {"one realization on 3 threads, one drawing ahead, history", 1, 3, 1, true, {}},
        {"one realization on 4 threads, matching windows of 2 groups without margin", 1, 4, -1, false, {2, 0}},
        {"two realizations on 5 threads", 2, 5, -1, false, {}},
        {"three realizations on 2 threads, alone", 3, 2, -1, true, {}},
    };
    for (const Case& c : cases) {
        const Outcome clean = run_in_child(c, std::numeric_limits<long>::max());
        ASSERT_EQ(clean.status, "finished") << c.what;
        ASSERT_GT(clean.allocations, 0) << c.what;
        // With every k-th failing, the first failure falls on allocation k:
        // each allocation of the regions in turn, and the later ones again
        // while the failure unwinds.
        // The first wrong outcome of a case is reported, then the next case runs.
        for (long every = 1; every <= clean.allocations + 1; ++every) {
            const Outcome o = run_in_child(c, every);
            const std::string expected = every <= clean.allocations ? "bad_alloc" : "finished";
            if (o.status != expected) {
                ADD_FAILURE() << c.what << ", k = " << every << " (every k-th of " << clean.allocations
                              << " allocations failing): " << o.status << " instead of " << expected;
                break;
            }
        }
    }
}

}  // namespace
