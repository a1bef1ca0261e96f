// The cores that the process may use, as the pool counts them: its CPU mask
// or OpenMP's places, fewer where a control group sets a CPU quota.
#pragma once

#include <cstddef>
#include <string>

#if defined(__linux__)
#include <sched.h>
#endif

namespace pravol {
namespace internal {

// The usable cores (the test hooks' count where set). At least one.
std::size_t usable_cores();

// The CPU quota, rounded up to whole cores, of the control groups named in
// `groups` (the text of /proc/self/cgroup, version 1 or 2) under the
// hierarchy's folder `root`; 0 where none sets one.
std::size_t cgroup_cores(const std::string& groups, const std::string& root);

#if defined(__linux__)
// The CPUs that the process may use; false where none can be read.
bool usable_cpus(cpu_set_t& set);
#endif

// The cores of `cpus` CPUs (0: OpenMP's count of processors) under the
// process's CPU quota. At least one.
std::size_t cores_of(std::size_t cpus);

}  // namespace internal
}  // namespace pravol
