// The pool's policy over the usable cores: the counts derived from the calls
// and the regions, the queue, the grants and the requests to give back.
#include "CoreLedger.hpp"

#include <algorithm>

namespace pravol {
namespace internal {

std::size_t CoreLedger::busy() const noexcept {
    std::size_t held = seated_;
    for (const LedgerRegion* region = regions_; region != nullptr; region = region->next)
        held += region->members + region->pending;
    return held;
}

std::size_t CoreLedger::pending() const noexcept {
    std::size_t granted = 0;
    for (const LedgerRegion* region = regions_; region != nullptr; region = region->next) granted += region->pending;
    return granted;
}

std::size_t CoreLedger::asked() const noexcept {
    std::size_t open = 0;
    for (const LedgerRegion* region = regions_; region != nullptr; region = region->next) open += region->asked;
    return open;
}

void CoreLedger::call_comes(LedgerCall& call, LedgerClock::time_point now) noexcept {
    call.ticket = nextTicket_++;
    call.since = now;
    (last_ != nullptr ? last_->next : first_) = &call;
    last_ = &call;
}

std::size_t CoreLedger::region_starts(LedgerRegion& region) noexcept {
    LedgerRegion** end = &regions_;
    while (*end != nullptr) end = &(*end)->next;
    *end = &region;
    region.ticket = nextTicket_++;
    // The cores free now, which nothing before it in the queue would take.
    const std::size_t held = busy();
    return std::min(region.wanted - 1, cores > held ? cores - held : 0);
}

CoreLedger::Next CoreLedger::next() noexcept {
    if (busy() >= cores) return {};
    LedgerRegion* chosen = nullptr;
    for (LedgerRegion* region = regions_; region != nullptr; region = region->next) {
        const bool wants = !region->closed && region->members + region->pending + 1 < region->wanted &&
                           region->joinable != nullptr && *region->joinable && (*region->joinable)();
        if (wants && (chosen == nullptr || region->ticket < chosen->ticket)) chosen = region;
    }
    if (first_ != nullptr && (chosen == nullptr || first_->ticket < chosen->ticket)) return {first_, nullptr};
    return {nullptr, chosen};
}

void CoreLedger::seat(LedgerCall& call) noexcept {
    first_ = call.next;
    if (first_ == nullptr) last_ = nullptr;
    call.seated = true;
    ++seated_;
}

void CoreLedger::leave(LedgerRegion& region, bool gaveBack) noexcept {
    --region.members;
    if (gaveBack) {
        --region.asked;
        // Its wish for the core goes to the end of the queue; the call that
        // asked for the core asks again if an earlier region takes it.
        region.ticket = nextTicket_++;
        return;
    }
    std::size_t untaken = region.untaken.load(std::memory_order_relaxed);
    while (untaken > 0)
        if (region.untaken.compare_exchange_weak(untaken, untaken - 1, std::memory_order_relaxed)) {
            --region.asked;
            return;
        }
}

bool CoreLedger::region_ends(LedgerRegion& region) noexcept {
    LedgerRegion** at = &regions_;
    while (*at != &region) at = &(*at)->next;
    *at = region.next;
    region.next = nullptr;
    const bool asked = region.asked > 0;
    region.asked = 0;
    region.untaken.store(0, std::memory_order_relaxed);
    return asked;
}

LedgerClock::time_point CoreLedger::ask_at(const LedgerCall& call, std::chrono::microseconds patience,
                                           std::chrono::microseconds pause) const noexcept {
    if (first_ != &call || asked() > 0) return LedgerClock::time_point::max();
    return std::max(call.since + patience, asked_ + pause);
}

LedgerRegion* CoreLedger::ask(LedgerClock::time_point now) noexcept {
    asked_ = now;
    LedgerRegion* chosen = nullptr;
    std::size_t most = 0;
    for (LedgerRegion* region = regions_; region != nullptr; region = region->next) {
        const std::size_t untaken = region->untaken.load(std::memory_order_relaxed);
        const std::size_t threads = region->members > untaken ? region->members - untaken : 0;
        if (threads > 0 && threads >= most) {
            most = threads;
            chosen = region;
        }
    }
    if (chosen == nullptr) return nullptr;
    chosen->untaken.fetch_add(1, std::memory_order_relaxed);
    ++chosen->asked;
    return chosen;
}

}  // namespace internal
}  // namespace pravol
