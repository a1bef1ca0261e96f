// The cores that the process may use: its CPU mask or OpenMP's places, and
// the CPU quotas of its control groups.
#include "Cores.hpp"

#include "Regions.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(__linux__)
#include <unistd.h>
#endif

namespace pravol {
namespace internal {

namespace {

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

#if defined(__linux__)
// The CPUs that the process may use. Where OpenMP's places are set
// (OMP_PLACES, or OMP_PROC_BIND, which makes them), its runtime bound the
// thread that loaded it to the first place, and every thread made from it
// since inherits that one place: the CPUs are those of all the places,
// which the runtime took from the process's own before it bound. Otherwise
// the process's mask, as `taskset` sets it, rather than the calling
// thread's, which a thread may have narrowed for itself.
bool usable_cpus(cpu_set_t& set) {
    CPU_ZERO(&set);
    // Without binding a runtime may still list places (one of every CPU it
    // saw when it loaded), which bind nothing and would hide a later mask.
    const int places = omp_get_proc_bind() != omp_proc_bind_false ? omp_get_num_places() : 0;
    for (int place = 0; place < places; ++place) {
        const int count = omp_get_place_num_procs(place);
        if (count <= 0) continue;
        std::vector<int> ids(static_cast<std::size_t>(count));
        omp_get_place_proc_ids(place, ids.data());
        for (const int cpu : ids)
            if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) > 0) return true;
    // The calling thread's where the process's first thread has ended.
    for (const pid_t thread : {getpid(), pid_t{0}})
        if (sched_getaffinity(thread, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return true;
    return false;
}
#endif

std::size_t cores_of(std::size_t cpus) {
    std::size_t cores = cpus;
    if (cores == 0) cores = static_cast<std::size_t>(std::max(1, omp_get_num_procs()));
    std::ifstream file("/proc/self/cgroup");
    std::ostringstream groups;
    groups << file.rdbuf();
    const std::size_t quota = cgroup_cores(groups.str(), "/sys/fs/cgroup");
    if (quota > 0) cores = std::min(cores, quota);
    return std::max<std::size_t>(1, cores);
}

std::size_t usable_cores() {
    if (thread_hooks().cores > 0) return thread_hooks().cores;
#if defined(__linux__)
    cpu_set_t set;
    return cores_of(usable_cpus(set) ? static_cast<std::size_t>(CPU_COUNT(&set)) : 0);
#else
    return cores_of(0);
#endif
}

}  // namespace internal
}  // namespace pravol
