// The engine's threads: static shares, a loop's failures, the threads that a
// region may take, calls made at once, calls that run beside the cores,
// regions that take more, forked children, and the phases whose pieces a
// region's threads claim, with a thread held at each step.
#include "PageArray.hpp"
#include "pravol/Fits.hpp"
#include "pravol/Table.hpp"
#include "Cores.hpp"
#include "Engine.hpp"
#include "Pool.hpp"
#include "Regions.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#if defined(__linux__)
#include <sched.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace pravol::internal;

namespace {

// The loop over single iterations, on the engine's default blocks.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& body) {
    parallel_blocks(n, 0, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) body(i);
    });
}

// Sets the hooks for the scope of one test.
class Hooks {
public:
    explicit Hooks(const ThreadHooks& hooks) : saved_(thread_hooks()) { thread_hooks() = hooks; }
    ~Hooks() { thread_hooks() = saved_; }
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;

private:
    ThreadHooks saved_;
};

// Runs f with OpenMP's default number of threads set to `threads`.
template <class F>
void on_threads(int threads, F&& f) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    f();
    omp_set_num_threads(before);
}

// Runs f with OpenMP's default number of threads set to `threads`, and the
// cores set above it: every region takes that many threads at its start,
// whatever the machine.
template <class F>
void on_every_thread(int threads, F&& f) {
    ThreadHooks hooks = thread_hooks();
    hooks.cores = 1024;
    const Hooks set(hooks);
    on_threads(threads, f);
}

// The threads that ran a loop that asked for `threads`, whose iterations
// wait until `awaited` threads have come or ten seconds have passed: on a
// loaded machine a thread may wake after short iterations are all done,
// and would not be counted.
std::size_t threads_of_loop(int threads, std::size_t awaited) {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    on_threads(threads, [&] {
        parallel_for(64, [&](std::size_t) {
            for (bool in = false;; in = true) {
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (!in) ids.insert(std::this_thread::get_id());
                    if (ids.size() >= awaited) break;
                }
                if (std::chrono::steady_clock::now() > until) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        });
    });
    return ids.size();
}

// A region of `count` threads on a thread of its own, each holding its
// core until `release`; returns once all are in.
std::thread hold_cores(std::size_t count, std::atomic<bool>& holding, std::atomic<bool>& release) {
    std::thread holder([count, &holding, &release] {
        omp_set_num_threads(static_cast<int>(count));
        std::atomic<std::size_t> in{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        parallel_for(count, [&](std::size_t) {
            if (++in == count) holding = true;
            while (!release && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return holder;
}

}  // namespace

TEST(Regions, StaticShareSplitsInConsecutiveBlocks) {
    // (n, threads) -> begin and end of every thread.
    struct Case {
        std::size_t n, threads;
        std::vector<std::size_t> bounds;  // begin of thread 0..T-1, then the end
    };
    const Case cases[] = {
        {10, 3, {0, 4, 7, 10}},  // one thread takes the extra iteration
        {10, 4, {0, 3, 6, 8, 10}},
        {2, 4, {0, 1, 2, 2, 2}},  // more threads than iterations
        {8, 8, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {0, 2, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        for (std::size_t t = 0; t < c.threads; ++t) {
            const IterationRange share = static_share(c.n, c.threads, t);
            EXPECT_EQ(share.begin, c.bounds[t]) << c.n << " over " << c.threads << ", thread " << t;
            EXPECT_EQ(share.end, c.bounds[t + 1]) << c.n << " over " << c.threads << ", thread " << t;
        }
    }
}

TEST(Regions, AFailureEndsTheLoopAndIsRethrownOnceEveryThreadLeft) {
    // Iterations that throw, and one that sleeps so that the loop's other
    // threads come to claim after a failure: no iteration runs twice, the
    // loop stops claiming blocks, and a failure comes back to the caller.
    for (int threads : {1, 3, 8}) {
        std::vector<std::atomic<int>> ran(20000);
        for (auto& x : ran) x = 0;
        std::string caught;
        on_every_thread(threads, [&] {
            try {
                parallel_for(ran.size(), [&](std::size_t i) {
                    ran[i] += 1;
                    if (i == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    if (i % 1000 == 3) throw std::runtime_error("iteration " + std::to_string(i));
                });
            } catch (const std::runtime_error& e) {
                caught = e.what();
            }
        });
        std::size_t total = 0;
        for (std::size_t i = 0; i < ran.size(); ++i) {
            EXPECT_LE(ran[i], 1) << "iteration " << i;
            total += static_cast<std::size_t>(ran[i]);
        }
        EXPECT_LT(total, ran.size()) << threads << " threads: the loop went on after its failure";
        // Only which failure is reported may depend on the thread count.
        EXPECT_EQ(caught.rfind("iteration ", 0), 0u) << caught;
        if (threads == 1) EXPECT_EQ(caught, "iteration 3");
    }
}

TEST(Regions, NoMoreThreadsThanAskedOrTheCores) {
    const std::size_t cores = usable_cores();
    ASSERT_GE(cores, 1u);
    // (threads asked) -> the threads that a loop runs on.
    struct Case {
        int threads;
        std::size_t expected;
        const char* what;
    };
    const Case cases[] = {
        {16, std::min<std::size_t>(16, cores), "more asked than cores: the cores"},
        {2, std::min<std::size_t>(2, cores), "fewer asked than cores"},
        {1, 1, "one asked: the caller alone"},
    };
    for (const Case& c : cases) EXPECT_EQ(threads_of_loop(c.threads, c.expected), c.expected) << c.what;
}

#if defined(__linux__)
TEST(Regions, UsableCoresFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_LE(usable_cores(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    // One CPU: a region asked for eight threads takes one; then two CPUs.
    for (const int count : {1, 2}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        for (int cpu = first, added = 0; cpu < CPU_SETSIZE && added < count; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++added;
        const std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&some));
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        const std::size_t seen = usable_cores();
        const std::size_t ran = threads_of_loop(8, seen);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        EXPECT_LE(seen, allowed) << allowed << " CPUs";
        EXPECT_EQ(ran, seen) << allowed << " CPUs";
    }
}
#endif

TEST(Regions, CallsAtOnceNeverHoldMoreThanTheCores) {
    // Four calls from threads of their own, each asking for as many threads
    // as there are cores: while none runs beside the cores, together they
    // never hold more than the cores, and each runs every iteration of its
    // own.
    const std::size_t cores = usable_cores();
    // Patient enough that no call runs beside the cores, however loaded.
    ThreadHooks hooks;
    hooks.patience = std::chrono::seconds(600);
    const Hooks set(hooks);
    std::atomic<std::size_t> running{0}, most{0};
    std::vector<std::atomic<int>> done(4 * 60);
    for (auto& d : done) d = 0;
    std::vector<std::thread> callers;
    for (std::size_t call = 0; call < 4; ++call) {
        callers.emplace_back([&, call] {
            omp_set_num_threads(static_cast<int>(cores));
            parallel_for(60, [&](std::size_t i) {
                const std::size_t now = running.fetch_add(1) + 1;
                std::size_t seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                running.fetch_sub(1);
                done[60 * call + i] += 1;
            });
        });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_LE(most.load(), cores);
    for (std::size_t k = 0; k < done.size(); ++k) EXPECT_EQ(done[k], 1) << "call " << k / 60 << ", iteration " << k % 60;
}

TEST(Regions, ARegionBesideAnotherTakesTheCoresLeft) {
    // A call holds all cores but one; another, asking for all of them,
    // starts on the one left while the first still runs, rather than wait
    // for all it asked for. The first waits for it to have run.
    const std::size_t cores = usable_cores();
    if (cores < 2) GTEST_SKIP() << "needs two usable cores";
    std::atomic<bool> holding{false}, secondRan{false};
    std::thread first = hold_cores(cores - 1, holding, secondRan);
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::thread second([&] {
        omp_set_num_threads(static_cast<int>(cores));
        parallel_for(200, [&](std::size_t) {
            const std::lock_guard<std::mutex> lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        secondRan = true;
    });
    second.join();
    first.join();
    EXPECT_EQ(ids.size(), 1u);
}

TEST(Regions, ACallThatWaitsRunsBesideARegionOnEveryCore) {
    // A call runs a region on every core, and goes on until the second call
    // has returned; the second, asking for one thread, waits its patience
    // and then runs beside the cores on its own thread, rather than wait for
    // the first to end.
    const std::size_t cores = usable_cores();
    ThreadHooks hooks;
    hooks.patience = std::chrono::milliseconds(5);
    const Hooks set(hooks);
    std::atomic<bool> holding{false}, secondDone{false}, firstDone{false};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread first([&] {
        omp_set_num_threads(static_cast<int>(cores));
        parallel_for(200000, [&](std::size_t) {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                if (threads.insert(std::this_thread::get_id()).second && threads.size() == cores) holding = true;
            }
            if (!secondDone && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        firstDone = true;
    });
    while (!holding && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holding.load()) << "the first call never ran on every core";
    std::thread::id ranOn;
    std::thread second([&] {
        omp_set_num_threads(1);
        parallel_for(1, [&](std::size_t) { ranOn = std::this_thread::get_id(); });
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    });
    second.join();
    const bool firstStillRan = !firstDone;
    secondDone = true;
    first.join();
    EXPECT_TRUE(firstStillRan);
}

TEST(Regions, ARegionGrowsIntoCoresThatAnotherFrees) {
    // A call holds all cores but one; a second starts on the one left, and
    // once the first has ended, the second's later blocks run on several
    // threads.
    const std::size_t cores = usable_cores();
    if (cores < 2) GTEST_SKIP() << "needs two usable cores";
    std::atomic<bool> holding{false}, release{false};
    std::thread first = hold_cores(cores - 1, holding, release);
    const std::size_t n = 4000;
    std::vector<std::thread::id> ran(n);
    std::thread second([&] {
        omp_set_num_threads(static_cast<int>(cores));
        parallel_for(n, [&](std::size_t i) {
            ran[i] = std::this_thread::get_id();
            if (i == n / 8) release = true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        });
    });
    second.join();
    first.join();
    const std::set<std::thread::id> early(ran.begin(), ran.begin() + n / 16);
    const std::set<std::thread::id> late(ran.begin() + n / 2, ran.end());
    EXPECT_EQ(early.size(), 1u);
    EXPECT_GE(late.size(), 2u);
}

#if defined(__linux__)
TEST(Regions, ForkedChildrenRunRegionsOnThreadsOfTheirOwn) {
    // Children forked after a region on every core, and while another
    // thread's region runs, whose threads they do not have: each finishes a
    // region of its own, on several threads where there are several cores.
    const std::size_t cores = usable_cores();
    omp_set_num_threads(static_cast<int>(cores));
    parallel_for(1000, [](std::size_t) { std::this_thread::sleep_for(std::chrono::microseconds(50)); });
    for (const bool during : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread busy;
        if (during) {
            busy = std::thread([&] {
                omp_set_num_threads(static_cast<int>(cores));
                parallel_for(1000000, [&](std::size_t) {
                    if (!stop) std::this_thread::sleep_for(std::chrono::microseconds(100));
                });
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // The count of threads that ran the child's region.
            const std::size_t n = 2000;
            std::vector<std::thread::id> ran(n);
            omp_set_num_threads(static_cast<int>(cores));
            parallel_for(n, [&](std::size_t i) {
                ran[i] = std::this_thread::get_id();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            });
            const std::size_t threads = std::set<std::thread::id>(ran.begin(), ran.end()).size();
            _exit(write(report[1], &threads, sizeof threads) == static_cast<ssize_t>(sizeof threads) ? 0 : 1);
        }
        close(report[1]);
        ASSERT_GT(pid, 0);
        int status = 0;
        bool ended = false;
        for (int tick = 0; tick < 6000 && !ended; ++tick) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        stop = true;
        if (busy.joinable()) busy.join();
        std::size_t threads = 0;
        const bool reported = read(report[0], &threads, sizeof threads) == static_cast<ssize_t>(sizeof threads);
        close(report[0]);
        const char* when = during ? "during another thread's region" : "after a region";
        ASSERT_TRUE(ended) << "the child forked " << when << " did not finish";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && reported) << when;
        EXPECT_GE(threads, std::min<std::size_t>(2, cores)) << when;
    }
}
#endif

namespace {

// The exit status of body() run in a forked child, or -1 where the child did
// not end within the limit, when it is killed.
int status_of_child(const std::function<int()>& body, std::chrono::seconds limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        try {
            _exit(body());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the child failed: %s\n", e.what());
            _exit(125);
        }
    }
    if (pid < 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Forks, AChildForkedWhileAnotherThreadHoldsALockFinishesWhatNeedsIt) {
    // Another thread holds the lock when the fork is asked for and lets it
    // go a moment later; the child then runs what takes the lock, and ends.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("pravol-fork-" + std::to_string(::getpid()) + ".fits")).string();
    struct Case {
        const char* what;
        std::mutex& lock;
        std::function<int()> child;
    };
    const std::vector<Case> cases = {
        {"a FITS write and read, while another thread holds the FITS mutex", pravol::internal::fits_mutex,
         [&] {
             pravol::io::Column x;
             x.name = "x";
             x.type = 'D';
             x.values = {1.0, 2.0, 3.0};
             pravol::io::WriteOptions options;
             options.precision = 17;
             pravol::io::write(path, {x}, options);
             const pravol::io::Table table = pravol::io::read(path, {"x"}, ' ', '#');
             return table.values == x.values ? 0 : 1;
         }},
        {"the return of free pages, while another thread returns them", free_pages_mutex(),
         [] {
             give_back_free_pages();
             return 0;
         }},
    };
    for (const Case& c : cases) {
        std::atomic<bool> held{false};
        std::thread holder([&] {
            const std::lock_guard<std::mutex> lock(c.lock);
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        while (!held) std::this_thread::yield();
        EXPECT_EQ(status_of_child(c.child, std::chrono::seconds(30)), 0) << c.what;
        holder.join();
    }
    std::filesystem::remove(path);
}

TEST(Regions, ACallThatFindsEveryCoreHeldByCallsRunsBeside) {
    // Every core is held by a call that runs no region, and the call that
    // comes next, with no patience, runs beside them at once; then every
    // seat ends. In a child, which the test ends if it hangs.
    const std::size_t cores = usable_cores();
    EXPECT_EQ(status_of_child(
                  [cores] {
                      ThreadHooks hooks;
                      hooks.patience = std::chrono::microseconds(0);
                      thread_hooks() = hooks;
                      std::atomic<std::size_t> seated{0};
                      std::vector<std::thread> holders;
                      for (std::size_t i = 0; i < cores; ++i)
                          holders.emplace_back([&] {
                              const CoreSeat seat;
                              ++seated;
                              std::this_thread::sleep_for(std::chrono::milliseconds(200));
                          });
                      while (seated < cores) std::this_thread::yield();
                      { const CoreSeat last; }
                      for (std::thread& holder : holders) holder.join();
                      return 0;
                  },
                  std::chrono::seconds(30)),
              0);
}

TEST(Regions, QuotasOfControlGroupsOfBothVersions) {
    // A hierarchy of folders as the kernel lays them out; the process's
    // groups as /proc/self/cgroup names them.
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("pravol-cgroups-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text;
    };
    put("a/cpu.max", "max 100000\n");
    put("a/b/cpu.max", "250000 100000\n");
    put("cpu/cpu.cfs_quota_us", "-1\n");
    put("cpu/cpu.cfs_period_us", "100000\n");
    put("cpu/job/cpu.cfs_quota_us", "150000\n");
    put("cpu/job/cpu.cfs_period_us", "100000\n");
    put("cpu/job/step/cpu.cfs_quota_us", "-1\n");
    put("cpu/job/step/cpu.cfs_period_us", "100000\n");
    put("c/cpu.max", "garbage\n");
    struct Case {
        const char* groups;
        std::size_t expected;
        const char* what;
    };
    const Case cases[] = {
        {"0::/a/b\n", 3, "version 2: the group's own quota, rounded up"},
        {"0::/a/b/c\n", 3, "version 2: a group above sets it"},
        {"0::/a\n", 0, "version 2: max is no quota"},
        {"0::/c\n", 0, "version 2: a quota that does not parse is none"},
        {"4:memory:/x\n2:cpu,cpuacct:/job/step\n0::/\n", 2, "version 1: the group of the cpu controller, or above"},
        {"2:cpuacct,cpu:/job\n", 2, "version 1: the controller named second"},
        {"2:cpu,cpuacct:/\n", 0, "version 1: the root sets none"},
        {"2:cpu:/elsewhere/job\n", 0, "version 1: a path that the mounts do not have reads the root"},
        {"", 0, "nothing named: the version 1 root"},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroup_cores(c.groups, root.string()), c.expected) << c.what;
    fs::remove_all(root);
}

namespace {

// A region's threads through phases of a board, as the engine's are: each
// step claims a piece and marks it, or waits for the next phase; the
// thread that completes a phase checks, without atomics, that every piece
// of it was done once and is seen, and opens the next with the next count.
class Marks {
public:
    Marks(PhaseBoard& board, const std::vector<std::size_t>& counts, std::vector<int>& ran, std::size_t room,
          std::atomic<int>& wrong) noexcept
        : board_(board), counts_(counts), ran_(ran), room_(room), wrong_(wrong) {}
    void run(const Member& member) noexcept {
        while (seen_ != PhaseBoard::kEnded) {
            const std::size_t c = board_.claim(seen_, member.id() * 5, tried_);
            if (c == PhaseBoard::kNone) {
                if (seen_ != PhaseBoard::kEnded) seen_ = board_.wait_past(seen_);
                tried_ = 0;
                continue;
            }
            const std::size_t phase = static_cast<std::size_t>(seen_) - 1;
            if (c >= counts_[phase]) wrong_ += 1;
            // Long enough that a phase outlasts a late thread's claim.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(30);
            while (std::chrono::steady_clock::now() < until) {
            }
            ran_[phase * room_ + c] += 1;
            if (board_.complete(seen_)) {
                for (std::size_t k = 0; k < room_; ++k)
                    if (ran_[phase * room_ + k] != (k < counts_[phase] ? 1 : 0)) wrong_ += 1;
                if (phase + 1 < counts_.size())
                    board_.open(seen_, seen_ + 1, counts_[phase + 1]);
                else
                    board_.end();
            }
        }
    }

private:
    PhaseBoard& board_;
    const std::vector<std::size_t>& counts_;
    std::vector<int>& ran_;
    std::size_t room_;
    std::atomic<int>& wrong_;
    std::uint64_t seen_ = 1;
    std::size_t tried_ = 0;
};

// The thread that the phases' test holds at one step of the protocol,
// every time or every few times it comes there; kAnyone: whichever comes.
constexpr std::size_t kAnyone = std::numeric_limits<std::size_t>::max() - 1;
std::atomic<std::size_t> gLateId{std::numeric_limits<std::size_t>::max()};
std::atomic<std::size_t> gLateEvery{1};
std::atomic<std::size_t> gLateHolds{0};
HoldAt gLateAt = HoldAt::Claimed;

void hold_the_late_thread(HoldAt step) {
    const Member* member = current_member();
    if (step == gLateAt && member != nullptr && (gLateId == kAnyone || member->id() == gLateId) &&
        ++gLateHolds % gLateEvery == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
}

}  // namespace

TEST(Phases, EveryPieceOnceAndEveryPhaseSeenByWhoeverOpensTheNext) {
    // Phases whose counts of pieces grow and shrink from one to the next,
    // down to one piece and up to the board's room, so that a thread that
    // read a phase's count late sees that of another; some threads more
    // than the cores. Where one thread comes late, at every claim or at every
    // third, the others sleep rather than spin, and must still wake at every
    // opening; a late thread's claims of a phase that has ended must fail.
    constexpr std::size_t kNobody = std::numeric_limits<std::size_t>::max();
    constexpr std::size_t kRoom = 40;
    struct Case {
        std::size_t late, every;
        HoldAt at;
        int threads;
        std::size_t phases;
        const char* what;
    };
    const Case cases[] = {
        {kNobody, 1, HoldAt::Claimed, 8, 400, "nobody late, 8 threads"},
        {kNobody, 1, HoldAt::Claimed, 16, 200, "nobody late, 16 threads"},
        {0, 1, HoldAt::Claimed, 7, 60, "the caller late at every claim"},
        {2, 1, HoldAt::Claimed, 7, 60, "thread 2 late at every claim"},
        {2, 3, HoldAt::Claimed, 7, 90, "thread 2 late at every third claim"},
        {2, 1, HoldAt::Counted, 7, 90, "thread 2 late after counting each piece done"},
        {0, 1, HoldAt::Counted, 3, 200, "the caller late after counting each piece done, 3 threads"},
        {kAnyone, 1, HoldAt::Opening, 7, 90, "whoever opens a phase late as it opens it"},
        {kAnyone, 1, HoldAt::Opened, 7, 90, "whoever opens a phase late once it has opened it"},
        {2, 1, HoldAt::Sleeping, 7, 90, "thread 2 late as it goes to sleep"},
        {kAnyone, 1, HoldAt::Sleeping, 7, 90, "whoever goes to sleep late as it goes"},
    };
    for (const Case& c : cases) {
        // A waiter sleeps only where a phase outlasts its spin; a thread of
        // a loaded machine may come to no piece: such a run goes again.
        const bool mustHold = c.late != kNobody && c.at != HoldAt::Sleeping;
        for (int run = 0; run < 5; ++run) {
            std::vector<std::size_t> counts(c.phases);
            std::mt19937 draw(static_cast<unsigned>(c.phases + c.late));
            for (std::size_t& count : counts) count = draw() % 3 == 0 ? 1 + draw() % 3 : 1 + draw() % kRoom;
            std::vector<int> ran(c.phases * kRoom, 0);
            std::atomic<int> wrong{0};
            PhaseBoard board;
            board.make(kRoom);
            board.open(0, 1, counts[0]);
            ThreadHooks hooks = thread_hooks();
            hooks.hold = hold_the_late_thread;
            gLateId = c.late;
            gLateEvery = c.every;
            gLateAt = c.at;
            gLateHolds = 0;
            {
                const Hooks set(hooks);
                on_every_thread(c.threads, [&] {
                    RegionPlan plan;
                    plan.wanted = static_cast<std::size_t>(c.threads);
                    plan.work = [&](Member& member) { Marks(board, counts, ran, kRoom, wrong).run(member); };
                    plan.joinable = [] { return false; };
                    run_region(plan);
                });
            }
            EXPECT_EQ(board.state(), PhaseBoard::kEnded) << c.what;
            EXPECT_EQ(wrong.load(), 0) << c.what;
            if (!mustHold || gLateHolds > 0) break;
        }
        if (mustHold) EXPECT_GT(gLateHolds.load(), 0u) << c.what;
    }
}

namespace {

// The phases' completer that a test holds after it has counted its piece
// done, until the test lets it go.
thread_local bool tHeldAfterCounting = false;
std::atomic<bool> gCounted{false}, gLetGo{false};

void hold_after_counting(HoldAt step) {
    if (step != HoldAt::Counted || !tHeldAfterCounting) return;
    gCounted = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gLetGo && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

}  // namespace

TEST(Phases, ACompleterHeldAfterCountingItsPieceIsNotTheLastOfALaterPhase) {
    // A phase of two pieces: one thread completes its piece and is held
    // there, as a preempted thread would be; the other completes the last,
    // and opens and ends a phase of one piece and then one of the first
    // phase's parity with `later` pieces. Let go, the held thread did not
    // complete its phase's last piece, whatever the count of the later one.
    for (const std::size_t later : {0, 1, 2, 3}) {
        PhaseBoard board;
        board.make(4);
        board.open(0, 1, 2);
        gCounted = false;
        gLetGo = false;
        ThreadHooks hooks = thread_hooks();
        hooks.hold = hold_after_counting;
        const Hooks set(hooks);
        bool heldWasLast = true;
        std::thread held([&] {
            std::uint64_t seen = 1;
            std::size_t tried = 0;
            const std::size_t piece = board.claim(seen, 0, tried);
            EXPECT_EQ(piece, 0u);
            tHeldAfterCounting = true;
            heldWasLast = board.complete(seen);
        });
        while (!gCounted) std::this_thread::yield();
        std::uint64_t seen = 1;
        std::size_t tried = 0;
        EXPECT_EQ(board.claim(seen, 1, tried), 1u);
        EXPECT_TRUE(board.complete(seen));
        board.open(1, 2, 1);
        seen = 2;
        tried = 0;
        EXPECT_EQ(board.claim(seen, 0, tried), 0u);
        EXPECT_TRUE(board.complete(seen));
        board.open(2, 3, later);
        gLetGo = true;
        held.join();
        EXPECT_FALSE(heldWasLast) << "a later phase of " << later << " pieces";
        EXPECT_EQ(board.state(), 3u);
    }
}

TEST(Phases, AnEndedBoardStaysEndedAndHeldPiecesAreTheOpenersOwn) {
    // A failure ends a board while a completer is about to open the next
    // phase: the opening finds the board ended and leaves it so. A phase
    // opened with its first pieces held offers only the others to claims.
    PhaseBoard board;
    board.make(3);
    board.open(0, 1, 3, 2);
    std::uint64_t seen = 1;
    std::size_t tried = 0;
    EXPECT_EQ(board.claim(seen, 0, tried), 2u);
    EXPECT_EQ(board.claim(seen, 0, tried), PhaseBoard::kNone);
    board.end();
    board.open(1, 2, 1);
    EXPECT_EQ(board.state(), PhaseBoard::kEnded);
    seen = board.state();
    tried = 0;
    EXPECT_EQ(board.claim(seen, 0, tried), PhaseBoard::kNone);
    EXPECT_EQ(board.wait_past(1), PhaseBoard::kEnded);
}

TEST(PhasesDeathTest, APhaseOfMorePiecesThanTheBoardHasRoomForEndsTheProcess) {
    // The engine makes its boards with room for its largest phase, so more
    // pieces are its own fault: the process ends with the counts rather
    // than run a phase of fewer pieces than asked for. In a child made anew,
    // since this process may hold the pool's threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PhaseBoard board;
    board.make(4);
    board.open(0, 1, 4);
    EXPECT_EQ(board.state(), 1u);
    EXPECT_DEATH(board.open(1, 2, 5), "a phase of 5 pieces opened on a board with room for 4");
}

TEST(Regions, ALoopWithThreadsHeldAtTheirStepsRunsEveryIterationOnce) {
    // A loop's one phase of blocks, with whichever thread claims a block, or
    // counts one done, held there, at every step or at every fifth: every
    // iteration runs once and the loop returns. A loop's phase opens before
    // its region and ends without a next; nobody waits for it.
    const std::pair<HoldAt, const char*> steps[] = {{HoldAt::Claimed, "claims"}, {HoldAt::Counted, "counts"}};
    for (const auto& [step, name] : steps) {
        for (const std::size_t every : {std::size_t{1}, std::size_t{5}}) {
            ThreadHooks hooks = thread_hooks();
            hooks.hold = hold_the_late_thread;
            gLateId = kAnyone;
            gLateEvery = every;
            gLateAt = step;
            gLateHolds = 0;
            std::vector<std::atomic<int>> ran(5000);
            {
                const Hooks set(hooks);
                on_every_thread(6, [&] {
                    parallel_blocks(ran.size(), 50, [&](std::size_t begin, std::size_t end) {
                        for (std::size_t i = begin; i < end; ++i) ++ran[i];
                    });
                });
            }
            const std::string where = std::string("held at every ") + std::to_string(every) + " " + name;
            EXPECT_TRUE(std::all_of(ran.begin(), ran.end(), [](const std::atomic<int>& r) { return r == 1; }))
                << where;
            EXPECT_GT(gLateHolds.load(), 0u) << where;
        }
    }
}
