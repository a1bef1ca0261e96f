// The engine's own threads over the cores that the process may use: the
// calls' cores, and the regions that start from a call's core and grow into
// the cores left free, as the ledger says (docs/threads.md).
#include "Pool.hpp"

#include "CoreLedger.hpp"
#include "Cores.hpp"
#include "Regions.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace pravol {
namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// How long a call waits for a core before it runs beside the cores. Calls
// of a few hundredths of a second end within it, so that a large call keeps
// its cores while small ones take turns beside it, and no call waits for
// the end of a large one.
constexpr std::chrono::microseconds kPatience = std::chrono::milliseconds(200);

}  // namespace

// A region as the pool sees it: the ledger's counts, under the pool's lock,
// and what its threads share.
struct RegionState : LedgerRegion {
    const RegionPlan* plan = nullptr;
    std::size_t nextId = 1;
    std::atomic<std::size_t> granted{0};  // threads ever granted, read by its members
    std::condition_variable left;         // the caller's: its members leaving
    std::atomic<bool> failed{false};
    std::exception_ptr failure;  // written by the first to fail, read after every member left
};

namespace {

struct Pool {
    std::mutex mutex;
    std::condition_variable work;   // threads in no region
    std::condition_variable seats;  // calls waiting for a seat
    CoreLedger ledger;
    std::size_t free = 0;  // threads in no region
#if defined(__linux__)
    // The CPUs that the threads of the pool run on, set anew whenever a call
    // finds other usable CPUs; the threads take them with the next work.
    cpu_set_t cpus;
    std::uint64_t cpusChanged = 0;
#endif
};

// Kept in static storage that the child of a fork makes anew.
alignas(Pool) unsigned char gPoolStorage[sizeof(Pool)];
Pool* gPool = nullptr;
pthread_key_t gRoleKey;
// A forked child starts a new generation, in which it holds nothing that
// its parent's threads held.
std::atomic<std::uint64_t> gGeneration{0};

void forked_child() noexcept {
    // The threads of the pool, and every thread that held a seat or ran a
    // region, are not in the child: its pool starts empty and makes threads
    // of its own.
    gPool = ::new (gPoolStorage) Pool;
    gGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Made when the library loads: a guard of a first call's making would be
// left held in the child of a fork made during it.
const bool gPoolMade = [] {
    gPool = ::new (gPoolStorage) Pool;
    pthread_key_create(&gRoleKey, nullptr);
    pthread_atfork(nullptr, nullptr, forked_child);
    return true;
}();

Pool& pool() noexcept { return *gPool; }

// Kept in a key of the threads library rather than in thread-local storage,
// which the module must not have: the C library would allocate it when a
// thread first touches it.
ThreadRole* role_of_this_thread() noexcept {
    return static_cast<ThreadRole*>(pthread_getspecific(gRoleKey));
}

void run_work(const RegionPlan& plan, Member& member) noexcept {
    try {
        plan.work(member);
    } catch (...) {
        member.fail();
    }
}

void* pool_thread(void* argument);

// A thread of the pool, made with every signal that can wait blocked, so
// that signals go to the threads of the program, Python's among them.
bool make_thread(Pool& p) noexcept {
    sigset_t all, before;
    sigfillset(&all);
    for (const int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigdelset(&all, sync);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    pthread_attr_t attributes;
    bool made = pthread_attr_init(&attributes) == 0;
    if (made) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        made = pthread_create(&thread, &attributes, pool_thread, &p) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made) ++p.free;
    return made;
}

// Grants the region one core, for a thread of the pool to take; false
// where no thread can be made for it.
bool grant(Pool& p, RegionState& region) noexcept {
    if (p.free <= p.ledger.pending() && !make_thread(p)) return false;
    p.ledger.grant(region);
    region.granted.fetch_add(1, std::memory_order_release);
    p.work.notify_one();
    return true;
}

// Gives the cores that are free as the ledger says.
void schedule(Pool& p) noexcept {
    bool seated = false;
    for (;;) {
        const CoreLedger::Next next = p.ledger.next();
        if (next.call != nullptr) {
            p.ledger.seat(*next.call);
            seated = true;
        } else if (next.region == nullptr || !grant(p, static_cast<RegionState&>(*next.region))) {
            break;
        }
    }
    if (seated) p.seats.notify_all();
}

void* pool_thread(void* argument) {
    Pool& p = *static_cast<Pool*>(argument);
    ThreadRole role;
#if defined(__linux__)
    // Not those of the thread that made it, which may have been bound to one.
    std::uint64_t cpusTaken = 0;
#endif
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        LedgerRegion* granted = p.ledger.regions();
        while (granted != nullptr && granted->pending == 0) granted = granted->next;
        if (granted == nullptr) {
            p.work.wait(lock);
            continue;
        }
        RegionState& region = static_cast<RegionState&>(*granted);
        p.ledger.take(region);
        --p.free;
        Member member(region, region.nextId++);
#if defined(__linux__)
        const bool rebind = cpusTaken != p.cpusChanged;
        const cpu_set_t cpus = p.cpus;
        cpusTaken = p.cpusChanged;
#endif
        lock.unlock();
#if defined(__linux__)
        if (rebind) pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
#endif
        role.member = &member;
        pthread_setspecific(gRoleKey, &role);
        run_work(*region.plan, member);
        pthread_setspecific(gRoleKey, nullptr);
        lock.lock();
        ++p.free;
        p.ledger.leave(region);
        region.left.notify_all();
        schedule(p);
    }
    return nullptr;
}

}  // namespace

CoreSeat::CoreSeat() {
    if (role_of_this_thread() != nullptr) return;
    const std::chrono::microseconds patience =
        thread_hooks().patience.count() >= 0 ? thread_hooks().patience : kPatience;
#if defined(__linux__)
    cpu_set_t cpus;
    const bool known = usable_cpus(cpus);
    const std::size_t cores = cores_of(known ? static_cast<std::size_t>(CPU_COUNT(&cpus)) : 0);
#else
    const std::size_t cores = cores_of(0);
#endif
    Pool& p = pool();
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.ledger.cores = thread_hooks().cores > 0 ? thread_hooks().cores : cores;
#if defined(__linux__)
        if (known && (p.cpusChanged == 0 || !CPU_EQUAL(&cpus, &p.cpus))) {
            p.cpus = cpus;
            ++p.cpusChanged;
        }
#endif
        LedgerCall me;
        p.ledger.call_comes(me, Clock::now());
        schedule(p);
        const Clock::time_point readyAt = CoreLedger::ready_at(me, patience);
        while (!me.seated) {
            if (Clock::now() >= readyAt)
                p.ledger.seat(me);
            else
                p.seats.wait_until(lock, readyAt);
        }
        generation_ = gGeneration.load(std::memory_order_relaxed);
    }
    held_ = true;
    pthread_setspecific(gRoleKey, &role_);
}

CoreSeat::~CoreSeat() {
    if (!held_) return;
    pthread_setspecific(gRoleKey, nullptr);
    if (generation_ != gGeneration.load(std::memory_order_relaxed)) return;
    Pool& p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    p.ledger.call_ends();
    schedule(p);
}

std::size_t Member::granted() const noexcept { return 1 + region_->granted.load(std::memory_order_acquire); }

void Member::fail() noexcept {
    RegionState& region = *region_;
    if (region.failed.exchange(true, std::memory_order_acq_rel)) return;
    region.failure = std::current_exception();
    if (region.plan->stop) region.plan->stop();
}

Member* current_member() noexcept {
    const ThreadRole* role = role_of_this_thread();
    return role != nullptr ? role->member : nullptr;
}

void run_region(const RegionPlan& plan) {
    ThreadRole* role = role_of_this_thread();
    if (role != nullptr && role->member != nullptr) {
        RegionState alone;
        alone.plan = &plan;
        Member self(alone, 0);
        Member* const outer = role->member;
        role->member = &self;
        run_work(plan, self);
        role->member = outer;
        if (alone.failure) std::rethrow_exception(alone.failure);
        return;
    }
    const CoreSeat seat;
    role = role_of_this_thread();
    RegionState region;
    region.plan = &plan;
    region.wanted = std::max<std::size_t>(1, plan.wanted);
    region.joinable = &plan.joinable;
    Pool& p = pool();
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        const std::size_t extra = p.ledger.region_starts(region);
        for (std::size_t granted = 0; granted < extra && grant(p, region);) ++granted;
        schedule(p);
    }
    Member self(region, 0);
    role->member = &self;
    run_work(plan, self);
    role->member = nullptr;
    {
        std::unique_lock<std::mutex> lock(p.mutex);
        region.closed = true;
        region.left.wait(lock, [&] { return region.members == 0 && region.pending == 0; });
        p.ledger.region_ends(region);
    }
    if (region.failure) std::rethrow_exception(region.failure);
}

}  // namespace internal
}  // namespace pravol
