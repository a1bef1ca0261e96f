// What the loops and phases need of the engine's own threads: a region that
// runs on them. docs/threads.md says how calls, regions and cores relate.
#pragma once

#include "Regions.hpp"

#include <cstddef>
#include <functional>

namespace pravol {
namespace internal {

// One parallel region. work(member) runs on the calling thread, as member
// 0, and on every thread that the region is granted: at its start, the
// cores free then, and later, while joinable() says that a thread would
// find work in it and no call waits for a core. It runs run_pieces over
// the thread's pieces of the work, which returns when the thread has no work
// left there or gives its core back.
struct RegionPlan {
    std::size_t wanted = 1;  // the most members at once
    std::function<void(Member&)> work;
    // Called under the pool's lock, by any thread: reads atomics only.
    std::function<bool()> joinable;
};

// Runs the region from the caller's seat, taking one first where the
// caller holds none, and returns once work has returned on every member;
// then rethrows the first failure that a member kept. A thread that runs
// the work of a region already runs this one alone, as member 0.
void run_region(const RegionPlan& plan);

// The member whose work the calling thread runs, if any.
Member* current_member() noexcept;

}  // namespace internal
}  // namespace pravol
