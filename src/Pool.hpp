// The engine's own threads (docs/threads.md says how calls, regions and
// cores relate): the usable cores, the calls' cores, the regions that run
// on the threads, their members and the one loop that runs their pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace pravol {
namespace internal {

// The cores that the process may run on: those of its affinity mask, or
// fewer where its control group sets a CPU quota. At least one.
std::size_t usable_cores();

// The CPU quota, rounded up to whole cores, of the control groups named in
// `groups` (the text of /proc/self/cgroup, version 1 or 2) under the
// hierarchy's folder `root`; 0 where none sets one.
std::size_t cgroup_cores(const std::string& groups, const std::string& root);

// Whether the calling thread runs the work of a parallel region.
bool in_parallel_region() noexcept;

class Member;

// What the calling thread is to the engine's regions: seated, a member.
struct ThreadRole {
    Member* member = nullptr;  // of the region whose work it runs, if any
};

// The call's core: one of the usable cores, held for the calling thread
// while the seat lives, unless the thread holds one already. Calls wait
// here in the order they came; the regions that a call runs start from its
// core and grow into the cores left free. A call that has waited a while
// (the pool's patience) asks a region for a core back, which one of its
// threads gives back between two pieces (docs/threads.md).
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
class Pieces;

// What a region's threads run: the one loop of every region, in which a
// thread runs the steps of its pieces and gives its core back between two
// of them, where a call that waits has asked for one (docs/threads.md).
void run_pieces(Member& member, Pieces& pieces) noexcept;

// A thread's part in a parallel region: the calling thread is member 0,
// the threads that the region is granted at its start and later take the
// next numbers.
class Member {
public:
    Member(RegionState& region, std::size_t id) noexcept : region_(&region), id_(id) {}
    std::size_t id() const noexcept { return id_; }
    // The threads that the region has been granted so far, with its caller.
    std::size_t granted() const noexcept;
    // Whether the member has given its core back: it has left the region.
    bool gave_back() const noexcept { return gaveBack_; }
    // Tells the region that a thread that joined it now would find work, or
    // that work ended that the caller waits for.
    void invite() noexcept;
    // The caller's wait for an invitation after the count `seen`.
    std::uint64_t invitations() const noexcept;
    void wait_for_invitation(std::uint64_t seen) noexcept;
    // Called inside a handler: keeps the exception if it is the region's
    // first; the region rethrows it to the caller once it has ended.
    void keep_failure() noexcept;

private:
    friend void run_pieces(Member& member, Pieces& pieces) noexcept;
    // Whether the member is to give its core back now, to a call that waits
    // for one: true for one member per request. Never the caller, which
    // holds its call's core.
    bool gives_back() noexcept;

    RegionState* region_;
    std::size_t id_;
    bool gaveBack_ = false;
};

// One thread's view of a region's work, which run_pieces steps through.
class Pieces {
public:
    // Runs the member's next piece, or waits for one where one will come;
    // returns false once the member has nothing left to do in the region.
    // A piece's failure is kept with Member::keep_failure.
    virtual bool step(Member& member) noexcept = 0;
    // The member gives its core back after a step: what it holds of the
    // work passes to the others.
    virtual void give_back(Member& member) noexcept { (void)member; }

protected:
    ~Pieces() = default;
};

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
