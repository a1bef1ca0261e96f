// The engine's own threads (docs/threads.md says how calls, regions and
// cores relate): the calls' cores, and the regions that run on the pool's
// threads with the one path by which a failure ends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>

namespace pravol {
namespace internal {

class Member;

// What the calling thread is to the engine: seated (a call holds its core)
// and, where it runs a region's work, that region's member.
struct ThreadRole {
    Member* member = nullptr;
};

// The call's core: one of the usable cores, held for the calling thread
// while the seat lives, unless the thread holds one already. Calls wait
// here in the order they came, each at most the pool's patience, after
// which it runs beside the cores, as a second program would; the regions
// that a call runs start from its core and grow into the cores left free.
class CoreSeat {
public:
    CoreSeat();
    ~CoreSeat();
    CoreSeat(const CoreSeat&) = delete;
    CoreSeat& operator=(const CoreSeat&) = delete;

private:
    ThreadRole role_;
    bool held_ = false;
    std::uint64_t generation_ = 0;  // of the process: a forked child holds no seat of its parent
};

struct RegionState;

// A thread's part in a parallel region: the calling thread is member 0,
// the threads that the region is granted take the next numbers.
class Member {
public:
    Member(RegionState& region, std::size_t id) noexcept : region_(&region), id_(id) {}
    std::size_t id() const noexcept { return id_; }
    // The threads that the region has been granted so far, with its caller.
    std::size_t granted() const noexcept;
    // The one path of a failure: called in a handler by a piece or a serial
    // step that threw. The first failure is kept, for the region to rethrow
    // once every member has left, and ends the region's work (its plan's
    // stop), so that no member starts a piece or waits for one.
    void fail() noexcept;

private:
    RegionState* region_;
    std::size_t id_;
};

// One parallel region. work(member) runs on the calling thread, as member
// 0, and on every thread that the region is granted: at its start, the
// cores free then, and later, while joinable() says that a thread would
// find work in it, the cores that free up; a thread keeps its core until
// its work returns.
struct RegionPlan {
    std::size_t wanted = 1;  // the most members at once
    std::function<void(Member&)> work;
    // Called under the pool's lock, by any thread: reads atomics only.
    std::function<bool()> joinable;
    // Ends every board of the work, once, on its first failure.
    std::function<void()> stop;
};

// Runs the region from the caller's seat, taking one first where the
// caller holds none, and returns once work has returned on every member;
// then rethrows the first failure. A thread that runs the work of a region
// already runs this one alone, as member 0.
void run_region(const RegionPlan& plan);

// The member whose work the calling thread runs, if any: none outside a
// parallel region.
Member* current_member() noexcept;

}  // namespace internal
}  // namespace pravol
