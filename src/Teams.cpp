// The thread teams of the engine: static shares of iterations, the cores that
// the regions may take, the parallel loop, barriers for groups of threads,
// teams per item, and the keeping of the first failure of a region.
#include "pravol/Teams.hpp"

#include <omp.h>

#include <pthread.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pravol {
namespace internal {

// Computed here rather than left to the runtime's schedule, so that the split
// is the same with every OpenMP implementation.
IterationRange static_share(std::size_t n, std::size_t threads, std::size_t thread) {
    const std::size_t q = n / threads;
    const std::size_t e = n % threads;
    if (thread < e) {
        const std::size_t begin = thread * (q + 1);
        return {begin, begin + q + 1};
    }
    const std::size_t begin = thread * q + e;
    return {begin, begin + q};
}

namespace {

using Clock = std::chrono::steady_clock;

// A CPU quota over its period, rounded up to whole cores; 0 for none.
std::size_t quota_cores(double quota, double period) {
    if (!(quota > 0.0) || !(period > 0.0)) return 0;
    return static_cast<std::size_t>(std::max(1.0, std::min(1e6, std::ceil(quota / period))));
}

// The quota of a version 2 group's cpu.max ("max 100000" or "QUOTA PERIOD");
// 0 where none is set or the file is not there.
std::size_t v2_quota(const std::string& folder) {
    std::ifstream in(folder + "/cpu.max");
    double quota = 0.0, period = 0.0;
    // "max" fails the read: no quota.
    if (!(in >> quota >> period)) return 0;
    return quota_cores(quota, period);
}

// The quota of a version 1 group of the cpu controller.
std::size_t v1_quota(const std::string& folder) {
    std::ifstream quota(folder + "/cpu.cfs_quota_us"), period(folder + "/cpu.cfs_period_us");
    double q = 0.0, p = 0.0;
    if (!(quota >> q) || !(period >> p)) return 0;
    return quota_cores(q, p);
}

}  // namespace

// The smallest quota of a group and of those above it: version 2 names the
// group in a line "0::PATH" and keeps cpu.max in it, version 1 names it in
// the line of the cpu controller ("N:cpu,cpuacct:PATH") and keeps
// cpu.cfs_quota_us and cpu.cfs_period_us under the controller's folder. A
// container may show a path that its mounts do not have: the groups above
// it are read all the same, up to the root, which is the container's own.
std::size_t cgroup_cores(const std::string& groups, const std::string& root) {
    std::size_t least = 0;
    const auto take = [&](std::size_t cores) {
        if (cores > 0 && (least == 0 || cores < least)) least = cores;
    };
    const auto walk = [&](std::string path, auto&& read) {
        for (;;) {
            take(read(path));
            const std::size_t slash = path.find_last_of('/');
            if (path.empty() || slash == std::string::npos) break;
            path.erase(slash);
        }
    };
    std::istringstream lines(groups);
    std::string line;
    bool v1 = false;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            walk(path, [&](const std::string& at) { return v2_quota(root + at); });
            continue;
        }
        std::istringstream names(controllers);
        for (std::string name; std::getline(names, name, ',');) {
            if (name != "cpu") continue;
            v1 = true;
            walk(path, [&](const std::string& at) { return v1_quota(root + "/cpu" + at); });
        }
    }
    // Where the process's line names no cpu controller, the version 1 root.
    if (!v1) take(v1_quota(root + "/cpu"));
    return least;
}

namespace {

// The cores that the engine's regions hold, counted in threads, and the usable
// cores when the latest region began: a barrier's waiters spin only briefly
// where the regions hold more threads than that.
std::atomic<std::size_t> gBusy{0};
std::atomic<std::size_t> gCores{1};

// The regions' queue for the cores: tickets in the order of arrival, and the
// one served next. Kept in static storage that the
// child of a fork makes anew, since the threads that held its leases and
// its lock are not in the child.
struct LeaseQueue {
    std::mutex mutex;
    std::condition_variable freed;
    std::uint64_t nextTicket = 0;
    std::uint64_t serving = 0;
};
alignas(LeaseQueue) unsigned char gQueueStorage[sizeof(LeaseQueue)];
LeaseQueue* gQueue = nullptr;
// The threads that have started a region on more than one thread. The
// OpenMP runtime keeps a pool of threads for each such thread; in the child
// of a fork, which has only the thread that forked, a region of that thread
// on more than one thread would wait for its pool's threads forever, while
// another thread's regions start a pool of their own. Past kMasters threads
// every child counts as one whose thread has a pool.
constexpr std::size_t kMasters = 64;
pthread_t gMasters[kMasters];
std::atomic<std::size_t> gMasterCount{0};
std::atomic<bool> gMastersOverflow{false};
std::mutex gMastersMutex;
std::atomic<bool> gChildWithoutPool{false};

bool is_master(pthread_t thread) noexcept {
    const std::size_t count = std::min(kMasters, gMasterCount.load(std::memory_order_acquire));
    for (std::size_t k = 0; k < count; ++k)
        if (pthread_equal(gMasters[k], thread)) return true;
    return false;
}

void note_master() {
    const pthread_t self = pthread_self();
    const std::lock_guard<std::mutex> lock(gMastersMutex);
    if (is_master(self)) return;
    const std::size_t count = gMasterCount.load(std::memory_order_relaxed);
    if (count == kMasters) {
        gMastersOverflow.store(true, std::memory_order_relaxed);
        return;
    }
    gMasters[count] = self;
    gMasterCount.store(count + 1, std::memory_order_release);
}

void forked_child() noexcept {
    gQueue = ::new (gQueueStorage) LeaseQueue;
    gBusy.store(0, std::memory_order_relaxed);
    const pthread_t self = pthread_self();
    if (gMastersOverflow.load(std::memory_order_relaxed) || is_master(self))
        gChildWithoutPool.store(true, std::memory_order_relaxed);
    // The other threads are not in the child.
    ::new (&gMastersMutex) std::mutex;
    gMastersOverflow.store(false, std::memory_order_relaxed);
    gMasterCount.store(0, std::memory_order_relaxed);
}

LeaseQueue& lease_queue() {
    // Made on the first region rather than at load time; the handler is
    // registered once.
    static LeaseQueue* const first = [] {
        gQueue = ::new (gQueueStorage) LeaseQueue;
        pthread_atfork(nullptr, nullptr, forked_child);
        return gQueue;
    }();
    (void)first;
    return *gQueue;
}

// The threads of one region, taken from the usable cores that no other
// region of the engine holds. Regions are served in the order they came: the
// first in the queue takes the cores free when its turn comes, at least one,
// and waits only while none is, so that a call made beside others starts at
// once on what is left rather than wait for all it would like, and the
// running threads never outnumber the cores. While others wait behind it,
// it leaves one core for each of them where it can: calls made at once then
// run side by side on small teams, which use their cores better than one
// large team after the other. A region inside another holds its threads
// already and does not wait.
class CoreLease {
public:
    explicit CoreLease(std::size_t wanted) {
        wanted = std::max<std::size_t>(1, wanted);
        if (gChildWithoutPool.load(std::memory_order_relaxed)) wanted = 1;
        const std::size_t cores = usable_cores();
        gCores.store(cores, std::memory_order_relaxed);
        LeaseQueue& queue = lease_queue();
        if (team_hooks().exactThreads || omp_in_parallel()) {
            threads_ = wanted;
            gBusy.fetch_add(threads_);
        } else {
            std::unique_lock<std::mutex> lock(queue.mutex);
            const std::uint64_t ticket = queue.nextTicket++;
            queue.freed.wait(lock, [&] { return queue.serving == ticket && gBusy.load() < cores; });
            const std::size_t free = cores - gBusy.load();
            const std::size_t behind = static_cast<std::size_t>(queue.nextTicket - ticket - 1);
            threads_ = std::min(wanted, free > behind ? free - behind : 1);
            gBusy.fetch_add(threads_);
            ++queue.serving;
            lock.unlock();
            // The next in the queue may take what is left.
            queue.freed.notify_all();
        }
        if (threads_ > 1 && !omp_in_parallel()) note_master();
    }
    ~CoreLease() {
        LeaseQueue& queue = *gQueue;
        {
            const std::lock_guard<std::mutex> lock(queue.mutex);
            gBusy.fetch_sub(threads_);
        }
        queue.freed.notify_all();
    }
    CoreLease(const CoreLease&) = delete;
    CoreLease& operator=(const CoreLease&) = delete;
    int threads() const { return static_cast<int>(threads_); }

private:
    std::size_t threads_ = 0;
};

// Called inside a handler: keeps the exception if it is the region's first.
void keep_failure(std::exception_ptr& failure) noexcept {
#pragma omp critical
    {
        if (!failure) failure = std::current_exception();
    }
}

// The spin of a barrier's waiter, before it sleeps: at least a few
// microseconds, about the cost of sleeping, and by default at most a few
// hundred, more than a round of the parallel sweep takes when every member
// has its core. Longer
// spins serve the large groups of a clump on a quiet machine (at N = 2e4 in
// clumps on 4 threads, 2 ms took 0.8 s where 200 us took 1.2 s), but on
// four cores of which another process held one, 2 ms made the same call five
// times as long as one thread, 500 us twice, 200 us one and a half times:
// waiters that spin keep the cores to which the scheduler would move the
// member that lost its own.
constexpr std::int64_t kShortSpin = 2000;

// The late members of the test hooks in the running region: by OpenMP
// thread number, the barriers each has passed, or kNotLate. Kept by thread
// number rather than in thread-local storage, which the module must not
// have: the C library would allocate it when a thread first touches it.
constexpr std::size_t kNotLate = std::numeric_limits<std::size_t>::max();
std::atomic<bool> gLateMembers{false};
std::vector<std::size_t> gLatePassed;

void come_late() {
    const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
    if (thread >= gLatePassed.size() || gLatePassed[thread] == kNotLate) return;
    if (++gLatePassed[thread] % std::max<std::size_t>(1, team_hooks().lateEvery) == 0)
        std::this_thread::sleep_for(team_hooks().lateBy);
}

}  // namespace

TeamHooks& team_hooks() {
    static TeamHooks hooks;
    return hooks;
}

std::size_t usable_cores() {
    std::size_t cores = 0;
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) cores = static_cast<std::size_t>(CPU_COUNT(&set));
#endif
    if (cores == 0) cores = static_cast<std::size_t>(std::max(1, omp_get_num_procs()));
    std::ifstream file("/proc/self/cgroup");
    std::ostringstream groups;
    groups << file.rdbuf();
    const std::size_t quota = cgroup_cores(groups.str(), "/sys/fs/cgroup");
    if (quota > 0) cores = std::min(cores, quota);
    return std::max<std::size_t>(1, cores);
}

void parallel_blocks(std::size_t n, std::size_t block,
                     const std::function<void(std::size_t, std::size_t)>& body) {
    std::exception_ptr failure;
    const CoreLease lease(static_cast<std::size_t>(omp_get_max_threads()));
    // By default many more blocks than threads, of consecutive iterations,
    // so that neighbouring ones stay on one thread.
    if (block == 0)
        block = std::clamp<std::size_t>(n / (16 * static_cast<std::size_t>(lease.threads())), 1, 1024);
    std::atomic<std::size_t> next{0};
#pragma omp parallel num_threads(lease.threads())
    {
        for (std::size_t begin; (begin = next.fetch_add(block, std::memory_order_relaxed)) < n;) {
            try {
                body(begin, std::min(n, begin + block));
            } catch (...) {
                keep_failure(failure);
            }
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    std::exception_ptr failure;
    parallel_blocks(n, 0, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                body(i);
            } catch (...) {
                keep_failure(failure);
            }
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void come_late_here() noexcept {
    if (gLateMembers.load(std::memory_order_relaxed)) come_late();
}

void Barrier::wait(std::size_t parties) noexcept {
    come_late_here();
    // Read before arriving: the generation cannot move on without us.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == parties) {
        // Reset before the release, which the others acquire before they
        // arrive at the next barrier.
        arrived_.store(0, std::memory_order_relaxed);
        generation_.store(generation + 1, std::memory_order_seq_cst);
        sleepers_.wake();
        return;
    }
    const bool crowded = gBusy.load(std::memory_order_relaxed) > gCores.load(std::memory_order_relaxed);
    const std::int64_t adapted = spinNanoseconds_.load(std::memory_order_relaxed);
    const std::int64_t longest = longestSpin_;
    std::int64_t budget = adapted == 0 ? longest : adapted;
    if (crowded) budget = kShortSpin;
    const auto adapt = [&](std::int64_t to) {
        if (!crowded && to != adapted) spinNanoseconds_.store(to, std::memory_order_relaxed);
    };
    const Clock::time_point start = Clock::now();
    // A wait within the spin lengthens it much, one beyond shortens it a
    // little: the spin shortens only where most waits outlast it, as they do
    // where a member keeps losing its core, and not where a few are long.
    for (unsigned spin = 1;; ++spin) {
        if (generation_.load(std::memory_order_acquire) != generation) {
            adapt(std::min(longest, 2 * budget));
            return;
        }
        spin_pause();
        if (spin % 64 == 0 &&
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() > budget)
            break;
    }
    adapt(std::max(kShortSpin, budget - budget / 8));
    sleepers_.sleep_until([&] { return generation_.load(std::memory_order_seq_cst) != generation; });
}

void Team::fail() noexcept {
    keep_failure(failure_);
    // Published to the others by the barrier of that sync.
    const std::size_t leave = syncs_ + 1;
    std::size_t seen = shared_.leaveAfter.load(std::memory_order_relaxed);
    while (leave < seen && !shared_.leaveAfter.compare_exchange_weak(seen, leave, std::memory_order_relaxed)) {
    }
}

void parallel_teams(std::size_t n, const std::function<void(std::size_t, Team&)>& body, std::size_t largestTeam) {
    std::exception_ptr failure;
    std::size_t wanted = static_cast<std::size_t>(omp_get_max_threads());
    if (n < wanted && !team_hooks().exactThreads)
        wanted = std::min(wanted, n * std::max<std::size_t>(1, std::min(largestTeam, wanted)));
    const CoreLease lease(wanted);
    const std::size_t granted = static_cast<std::size_t>(lease.threads());
    // Made before the region, where a failure to allocate propagates plainly.
    std::vector<std::unique_ptr<Team::Shared>> shared;
    if (n < granted)
        for (std::size_t i = 0; i < n; ++i) shared.push_back(std::make_unique<Team::Shared>());
    const TeamHooks& hooks = team_hooks();
    const bool late = hooks.lateRank != kNotLate;
    if (late) gLatePassed.assign(granted, kNotLate);
    gLateMembers.store(late, std::memory_order_relaxed);
#pragma omp parallel num_threads(lease.threads())
    {
        const std::size_t threads = static_cast<std::size_t>(omp_get_num_threads());
        const std::size_t thread = static_cast<std::size_t>(omp_get_thread_num());
        if (n < threads && shared.size() == n) {
            std::size_t item = 0;
            IterationRange members = static_share(threads, n, 0);
            while (thread >= members.end) members = static_share(threads, n, ++item);
            Team team(*shared[item], thread - members.begin, members.end - members.begin, failure);
            if (late) {
                if (team.size() > 1 && team.rank() == hooks.lateRank) gLatePassed[thread] = 0;
                // Every member is counted in before any passes a barrier.
#pragma omp barrier
            }
            team.guard([&] { body(item, team); });
        } else {
            Team::Shared alone;
            const IterationRange share = static_share(n, threads, thread);
            for (std::size_t i = share.begin; i < share.end; ++i) {
                alone.leaveAfter.store(std::numeric_limits<std::size_t>::max(), std::memory_order_relaxed);
                Team team(alone, 0, 1, failure);
                team.guard([&] { body(i, team); });
            }
        }
    }
    gLateMembers.store(false, std::memory_order_relaxed);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace internal
}  // namespace pravol
