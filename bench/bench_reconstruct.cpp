// Box-reconstruction benchmark: phase times, sweeps, time per swap attempt,
// peak memory and parallel efficiency of the matching engine.
//
// Tracers are uniform points moved by a smooth periodic displacement field in
// a box whose mean particle separation is 1 Mpc/h; the engine draws its own
// randoms. Every case runs in a child process of its own, so that its peak
// memory is its own and the OpenMP runtime starts afresh with the requested
// thread count.
//
// Usage: bench_reconstruct [--full] [--raw] [N:R:T[:W[:D]] ...]
//        bench_reconstruct --speedups [N]
//        bench_reconstruct --points N FILE
//   no case given: N = 100000, 1000000 and 3000000, R = 1 on 1 thread and
//   R = 8 on all threads; --full adds R = 8 on 1 thread at N = 100000.
//   T = 0 means all threads. --raw prints one line of numbers per case, for
//   bench_reconstruct.py. W sets the window of the parallel sweep (attempts
//   per round over the sweeping threads) and D whether one thread draws the
//   next sweep meanwhile (1) or not (0); 0 or absent keeps the engine's
//   choice (D = -1 for the engine's choice with a given W). --speedups runs
//   R = 1 and R = 2 on 1, 2, 4 and 8 threads at N (default 1e6) and
//   R = 1 on 1 and 8 threads at N = 2e5, and prints the speedups of the
//   sweep phase and of the engine's wall time over one thread, with the
//   goals. --points writes the tracers of the cases with N
//   points to FILE: a little-endian uint64 N, then N rows of x, y, z doubles.
//
// Parallel efficiency on T threads is the serial work over T times the wall
// time. The serial work is the wall time of the same case on one thread when
// that ran, else an estimate from the R = 1 case on one thread: its grid,
// lists and summary once, plus R times its realization's phases.

#include "Reconstruct.hpp"
#include "pravol/Support.hpp"

#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Case {
    std::size_t n;
    std::uint32_t realizations;
    int threads;
    std::size_t window = 0;
    int drawAhead = -1;
};

struct Figures {
    double wall = 0.0;
    double grid = 0.0;
    double neighbourLists = 0.0;
    double randomGrid = 0.0;  // mean per realization
    double initialMatching = 0.0;
    double sweeps = 0.0;
    double exchanges = 0.0;  // the part of sweeps without the shuffles and draws
    double summaries = 0.0;
    double sweepsMean = 0.0;
    std::uint32_t sweepsMin = 0;
    std::uint32_t sweepsMax = 0;
    double bytesPerTracer = 0.0;
    int threads = 0;
};

// Resident set figures of this process, in bytes.
std::size_t status_bytes(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, length, key) == 0) return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
    }
    return 0;
}

std::vector<double> make_tracers(std::size_t n) {
    const double box = std::cbrt(static_cast<double>(n));  // separation 1 Mpc/h
    const double k = 2.0 * 3.141592653589793 / box * 2.0;
    const double amplitude = 2.0;
    std::mt19937_64 g(12345);
    std::uniform_real_distribution<double> u(0.0, box);
    std::vector<double> v(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double q[3] = {u(g), u(g), u(g)};
        const double d[3] = {std::sin(k * q[1] + 0.3), std::sin(k * q[2] + 1.1), std::sin(k * q[0] + 2.3)};
        for (int c = 0; c < 3; ++c) {
            double x = std::fmod(q[c] + amplitude * d[c], box);
            if (x < 0.0) x += box;
            v[3 * i + c] = x;
        }
    }
    return v;
}

Figures run_case(const Case& c) {
    if (c.threads > 0) omp_set_num_threads(c.threads);
    Figures f;
    f.threads = c.threads > 0 ? c.threads : omp_get_max_threads();
    const std::vector<double> tracers = make_tracers(c.n);
    const double separation = pravol::internal::bounding_box_separation(tracers);
    pravol::Config config;
    config.seed = 1;
    config.nRealizations = c.realizations;
    config.log = nullptr;
    const std::vector<double> perTracer(c.n, separation);
    const std::size_t baseline = status_bytes("VmRSS:");

    pravol::internal::EngineTimings t;
    pravol::internal::SweepTuning tuning;
    tuning.window = c.window;
    tuning.drawAhead = c.drawAhead;
    const auto start = std::chrono::steady_clock::now();
    pravol::Result result = pravol::internal::run_engine(tracers, {}, perTracer, separation, config, config.seed,
                                                         nullptr, &t, tuning);
    f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t peak = status_bytes("VmHWM:");

    // The per-tracer separation vector is an input of the engine too.
    f.bytesPerTracer = (static_cast<double>(peak) - static_cast<double>(baseline)) / static_cast<double>(c.n);
    f.grid = t.grid;
    f.neighbourLists = t.neighbourLists;
    f.summaries = t.summaries;
    const double r = static_cast<double>(c.realizations);
    for (std::uint32_t k = 0; k < c.realizations; ++k) {
        f.randomGrid += t.randomGrid[k] / r;
        f.initialMatching += t.initialMatching[k] / r;
        f.sweeps += t.sweeps[k] / r;
        f.exchanges += t.exchanges[k] / r;
        f.sweepsMean += t.sweepCount[k] / r;
    }
    f.sweepsMin = *std::min_element(t.sweepCount.begin(), t.sweepCount.end());
    f.sweepsMax = *std::max_element(t.sweepCount.begin(), t.sweepCount.end());
    return f;
}

// Runs the case in a child process and reads its figures back through a pipe.
bool run_isolated(const Case& c, Figures& f) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        const Figures g = run_case(c);
        const ssize_t written = write(fds[1], &g, sizeof g);
        _exit(written == static_cast<ssize_t>(sizeof g) ? 0 : 1);
    }
    close(fds[1]);
    std::size_t got = 0;
    char* into = reinterpret_cast<char*>(&f);
    while (got < sizeof f) {
        const ssize_t k = read(fds[0], into + got, sizeof f - got);
        if (k <= 0) break;
        got += static_cast<std::size_t>(k);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == sizeof f && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int write_points(const char* count, const char* path) {
    const std::vector<double> tracers = make_tracers(std::strtoull(count, nullptr, 10));
    const std::uint64_t n = tracers.size() / 3;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    out.write(reinterpret_cast<const char*>(tracers.data()),
              static_cast<std::streamsize>(tracers.size() * sizeof(double)));
    return out ? 0 : 1;
}

// One swap attempt per tracer and sweep.
double ns_per_attempt(double seconds, const Figures& f, std::size_t n) {
    return seconds * 1e9 / (f.sweepsMean * static_cast<double>(n));
}

// The sweeps of a realization on the threads that outnumber the
// realizations: speedups over one thread, in one run.
int speedups(std::size_t n) {
    if (n < 114) {
        std::fprintf(stderr, "--speedups needs N >= 114\n");
        return 2;
    }
    std::printf("box reconstruction, drawn randoms, N = %zu; times in seconds, speedup over 1 thread in brackets\n\n",
                n);
    std::printf("%3s %3s | %16s %16s | %9s\n", "R", "T", "sweeps", "wall", "sweeps/r");
    for (const std::uint32_t r : {1u, 2u}) {
        Figures one;
        for (const int t : {1, 2, 4, 8}) {
            Figures f;
            if (!run_isolated({n, r, t}, f)) {
                std::printf("%3u %3d | failed\n", r, t);
                continue;
            }
            if (t == 1) one = f;
            char sweeps[40], wall[40];
            std::snprintf(sweeps, sizeof sweeps, "%.3f [%.2f]", f.sweeps, one.sweeps / f.sweeps);
            std::snprintf(wall, sizeof wall, "%.3f [%.2f]", f.wall, one.wall / f.wall);
            std::printf("%3u %3d | %16s %16s | %9.1f\n", r, t, sweeps, wall, f.sweepsMean);
            std::fflush(stdout);
        }
    }
    Figures goal[2];
    const int threads[2] = {1, 8};
    for (int k = 0; k < 2; ++k)
        if (!run_isolated({200000, 1, threads[k]}, goal[k])) {
            std::printf("\nN = 200000: failed\n");
            return 1;
        }
    std::printf("\ngoals at N = 200000, R = 1, 8 threads over 1 thread:\n");
    std::printf("  engine wall time: %.3f s / %.3f s = %.2f (goal at most 0.40)\n", goal[1].wall, goal[0].wall,
                goal[1].wall / goal[0].wall);
    std::printf("  sweep phase speedup: %.3f s / %.3f s = %.2f (goal at least 4)\n", goal[0].sweeps, goal[1].sweeps,
                goal[0].sweeps / goal[1].sweeps);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--points") return write_points(argv[2], argv[3]);
    if (argc >= 2 && argc <= 3 && std::string(argv[1]) == "--speedups")
        return speedups(argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000);
    bool full = false;
    bool raw = false;
    std::vector<Case> cases;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--full" || arg == "--raw") {
            (arg == "--full" ? full : raw) = true;
            continue;
        }
        Case c{};
        unsigned long long n = 0, w = 0;
        unsigned r = 0;
        int t = 0, d = -1;
        if (std::sscanf(arg.c_str(), "%llu:%u:%d:%llu:%d", &n, &r, &t, &w, &d) < 3 || n < 114 || r == 0 || t < 0) {
            std::fprintf(stderr, "usage: %s [--full] [--raw] [N:R:T[:W[:D]] ...]  (T = 0: all threads)\n", argv[0]);
            return 2;
        }
        c.n = n;
        c.realizations = r;
        c.threads = t;
        c.window = w;
        c.drawAhead = d;
        cases.push_back(c);
    }
    if (cases.empty()) {
        for (std::size_t n : {100000u, 1000000u, 3000000u}) {
            cases.push_back({n, 1, 1});
            if (full && n == 100000) cases.push_back({n, 8, 1});
            cases.push_back({n, 8, 0});
        }
    }

    if (raw) {
        // N R T wall grid lists rgrid initial sweeps exchanges summary sweeps/r min max B/tracer
        for (const Case& c : cases) {
            Figures f;
            if (!run_isolated(c, f)) {
                std::printf("%zu %u %d failed\n", c.n, c.realizations, c.threads);
                continue;
            }
            std::printf("%zu %u %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.3f %u %u %.1f\n", c.n, c.realizations,
                        f.threads, f.wall, f.grid, f.neighbourLists, f.randomGrid, f.initialMatching, f.sweeps,
                        f.exchanges, f.summaries, f.sweepsMean, f.sweepsMin, f.sweepsMax, f.bytesPerTracer);
            std::fflush(stdout);
        }
        return 0;
    }

    std::printf("box reconstruction, drawn randoms, cellSize 4, convergence 0.001; times in seconds\n");
    std::printf("per-realization phases (random grid, initial matching, sweeps) are means over the realizations;\n");
    std::printf("ns/att: sweep phase per swap attempt, the exchanges alone in brackets\n\n");
    std::printf("%9s %3s %3s | %7s %7s %7s %8s %8s %7s | %8s %13s %9s | %12s | %9s\n", "N", "R", "T", "grid",
                "lists", "rgrid", "initial", "sweeps", "summary", "wall", "sweeps/r", "ns/att", "tracer-r/s",
                "B/tracer");
    std::map<std::tuple<std::size_t, std::uint32_t, int>, Figures> done;
    for (const Case& c : cases) {
        Figures f;
        if (!run_isolated(c, f)) {
            std::printf("%9zu %3u %3d | failed\n", c.n, c.realizations, c.threads);
            continue;
        }
        const double throughput = static_cast<double>(c.n) * c.realizations / f.wall;
        char sweepText[32];
        std::snprintf(sweepText, sizeof sweepText, "%.1f[%u-%u]", f.sweepsMean, f.sweepsMin, f.sweepsMax);
        char attemptText[32];
        std::snprintf(attemptText, sizeof attemptText, "%.0f[%.0f]", ns_per_attempt(f.sweeps, f, c.n),
                      ns_per_attempt(f.exchanges, f, c.n));
        std::printf("%9zu %3u %3d | %7.3f %7.3f %7.3f %8.3f %8.3f %7.3f | %8.3f %13s %9s | %12.0f | %9.0f\n", c.n,
                    c.realizations, f.threads, f.grid, f.neighbourLists, f.randomGrid, f.initialMatching, f.sweeps,
                    f.summaries, f.wall, sweepText, attemptText, throughput, f.bytesPerTracer);
        std::fflush(stdout);
        done[{c.n, c.realizations, f.threads}] = f;
    }

    std::printf("\nparallel efficiency (serial work / (T x wall time on T threads)):\n");
    bool any = false;
    for (const auto& [key, f] : done) {
        const auto [n, r, t] = key;
        if (t == 1) continue;
        double serial = 0.0;
        const char* from = "measured on 1 thread";
        if (const auto one = done.find({n, r, 1}); one != done.end()) {
            serial = one->second.wall;
        } else if (const auto single = done.find({n, 1, 1}); single != done.end()) {
            const Figures& s = single->second;
            serial = s.grid + s.neighbourLists + s.summaries + r * (s.randomGrid + s.initialMatching + s.sweeps);
            from = "estimated from R = 1 on 1 thread";
        } else {
            continue;
        }
        std::printf("  N = %zu, R = %u, T = %d: %.3f (serial work %s)\n", n, r, t, serial / (t * f.wall), from);
        any = true;
    }
    if (!any) std::printf("  no case on several threads with a one-thread case of the same N\n");
    return 0;
}
