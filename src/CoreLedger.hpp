// The pool's policy over the usable cores, with no thread and no lock of its
// own: who holds the cores, who gets the next one, when a call that waits
// asks for one back and which region gives it. The pool calls it under its
// lock; its test drives it through tables of events.
#pragma once

#include <atomic>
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
    bool seated = false;  // it holds a core
};

// A running region as the ledger counts it.
struct LedgerRegion {
    std::size_t wanted = 1;   // the most threads at once, the caller's among them
    std::size_t members = 0;  // threads of the pool running its work
    std::size_t pending = 0;  // cores granted that no thread has taken yet
    // Requests to give a core back that no member has met yet, and those of
    // them that no member has taken (Member::leaving takes one without the
    // lock, so it is atomic).
    std::size_t asked = 0;
    std::atomic<std::size_t> untaken{0};
    // Its place in the queue for more cores, among the calls that wait:
    // taken when it starts, and anew when it gives a core back.
    std::uint64_t ticket = 0;
    bool closed = false;  // the caller's work has returned: no more cores
    // Whether a thread that joined now would find work; reads atomics only.
    const std::function<bool()>* joinable = nullptr;
    LedgerRegion* next = nullptr;  // the running regions, in the order they came
};

class CoreLedger {
public:
    std::size_t cores = 1;

    // Cores held: the calls' own, and those granted to regions. Derived, as
    // are the other counts, from the calls and the regions themselves.
    std::size_t busy() const noexcept;
    std::size_t pending() const noexcept;  // granted, not yet taken
    std::size_t asked() const noexcept;    // requests to give back, not yet met

    // A call comes, and waits in the queue until next() names it.
    void call_comes(LedgerCall& call, LedgerClock::time_point now) noexcept;
    // A call that held a core ends.
    void call_ends() noexcept { --seated_; }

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
    Next next() noexcept;
    // Seats the call that next() named.
    void seat(LedgerCall& call) noexcept;
    void grant(LedgerRegion& region) noexcept { ++region.pending; }
    // A thread of the pool takes a core granted to the region.
    void take(LedgerRegion& region) noexcept {
        --region.pending;
        ++region.members;
    }
    // A thread leaves the region, giving its core back: one that took a
    // request to (gaveBack) or one whose work ended, which then meets a
    // request that nobody has taken.
    void leave(LedgerRegion& region, bool gaveBack) noexcept;
    // The region's work has returned on every thread: its requests are
    // dropped with it; returns whether there were any.
    bool region_ends(LedgerRegion& region) noexcept;

    // When the call should ask for a core back: never (max) but for the
    // first in the queue while no request is open, after `patience`, and a
    // while after the latest request; then ask() makes the request.
    LedgerClock::time_point ask_at(const LedgerCall& call, std::chrono::microseconds patience,
                                   std::chrono::microseconds pause) const noexcept;
    // Asks the region whose threads hold the most cores (the latest among
    // equals, so that the earlier keeps its own) to give one back; returns
    // it, or null where no region has a thread to give.
    LedgerRegion* ask(LedgerClock::time_point now) noexcept;

    LedgerRegion* regions() const noexcept { return regions_; }

private:
    std::size_t seated_ = 0;  // calls that hold a core
    LedgerCall* first_ = nullptr;
    LedgerCall* last_ = nullptr;
    LedgerRegion* regions_ = nullptr;
    std::uint64_t nextTicket_ = 1;
    LedgerClock::time_point asked_;  // the latest request
};

}  // namespace internal
}  // namespace pravol
