// The pool's policy over the usable cores, with no thread and no lock of its
// own: who holds the cores, who gets the next one, and when a call that
// waits runs beside them. The pool calls it under its lock; its test drives
// it through tables of events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace pravol {
namespace internal {

using LedgerClock = std::chrono::steady_clock;

// A call that waits for a core, in the queue in the order the calls came.
struct LedgerCall {
    LedgerCall* next = nullptr;
    std::uint64_t ticket = 0;
    LedgerClock::time_point since;
    bool seated = false;  // it runs, on a core or beside them
};

// A running region as the ledger counts it.
struct LedgerRegion {
    std::size_t wanted = 1;   // the most threads at once, the caller's among them
    std::size_t members = 0;  // threads of the pool running its work
    std::size_t pending = 0;  // cores granted that no thread has taken yet
    std::uint64_t ticket = 0;  // its place in the queue for more cores, among the calls that wait
    bool closed = false;       // the caller's work has returned: no more cores
    // Whether a thread that joined now would find work; reads atomics only.
    const std::function<bool()>* joinable = nullptr;
    LedgerRegion* next = nullptr;  // the running regions, in the order they came
};

class CoreLedger {
public:
    std::size_t cores = 1;

    // Cores held: the running calls' own, and those granted to regions.
    // Derived, as is pending(), from the calls and the regions themselves;
    // more than the cores where calls run beside them.
    std::size_t busy() const noexcept;
    std::size_t pending() const noexcept;  // granted, not yet taken

    // A call comes, and waits in the queue until next() names it or its
    // patience ends (seat).
    void call_comes(LedgerCall& call, LedgerClock::time_point now) noexcept;
    void call_ends() noexcept { --seated_; }
    // The call leaves the queue and runs: on the core that next() named, or
    // beside the cores once it has waited `patience` (ready_at).
    void seat(LedgerCall& call) noexcept;
    static LedgerClock::time_point ready_at(const LedgerCall& call, std::chrono::microseconds patience) noexcept {
        return call.since + patience;
    }

    // A region starts from its call's core: it joins the queue, and gets the
    // cores free now, up to what it wants; returns how many.
    std::size_t region_starts(LedgerRegion& region) noexcept;
    // Who gets the next free core: the first call in the queue, or the
    // region that came before it and would take a thread now; neither where
    // no core is free. A region's core is granted with grant().
    struct Next {
        LedgerCall* call = nullptr;
        LedgerRegion* region = nullptr;
    };
    Next next() const noexcept;
    void grant(LedgerRegion& region) noexcept { ++region.pending; }
    // A thread of the pool takes a core granted to the region.
    void take(LedgerRegion& region) noexcept {
        --region.pending;
        ++region.members;
    }
    // A thread's work in the region has returned: its core is free.
    void leave(LedgerRegion& region) noexcept { --region.members; }
    // The region's work has returned on every thread.
    void region_ends(LedgerRegion& region) noexcept;

    LedgerRegion* regions() const noexcept { return regions_; }

private:
    std::size_t seated_ = 0;  // calls that run
    LedgerCall* first_ = nullptr;
    LedgerRegion* regions_ = nullptr;
    std::uint64_t nextTicket_ = 1;
};

}  // namespace internal
}  // namespace pravol
