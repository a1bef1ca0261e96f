// The pool's policy over the usable cores: the counts derived from the calls
// and the regions, the queue and the grants.
#include "CoreLedger.hpp"

#include <algorithm>

namespace pravol {
namespace internal {

// Cores held are derived anew on each call rather than kept as a count: the seated calls plus each
// running region's members and pending grants, so a granted core counts as held before any thread
// takes it.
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

// The ticket comes from the counter that region_starts also uses, so next() can tell whether a
// call or a region came first.
void CoreLedger::call_comes(LedgerCall& call, LedgerClock::time_point now) noexcept {
    call.ticket = nextTicket_++;
    call.since = now;
    LedgerCall** end = &first_;
    while (*end != nullptr) end = &(*end)->next;
    *end = &call;
}

// The call must still be in the queue: the walk stops only on reaching it.
void CoreLedger::seat(LedgerCall& call) noexcept {
    LedgerCall** at = &first_;
    while (*at != &call) at = &(*at)->next;
    *at = call.next;
    call.next = nullptr;
    call.seated = true;
    ++seated_;
}

std::size_t CoreLedger::region_starts(LedgerRegion& region) noexcept {
    LedgerRegion** end = &regions_;
    while (*end != nullptr) end = &(*end)->next;
    *end = &region;
    region.ticket = nextTicket_++;
    // The cores free now, which nothing before it in the queue would take.
    const std::size_t held = busy();
    // Wanted counts the caller's own thread, which already holds a core, hence the minus one; e.g.
    // wanted 4, cores 8 and 6 held gives min(3, 2) = 2.
    return std::min(region.wanted - 1, cores > held ? cores - held : 0);
}

CoreLedger::Next CoreLedger::next() const noexcept {
    if (busy() >= cores) return {};
    LedgerRegion* chosen = nullptr;
    for (LedgerRegion* region = regions_; region != nullptr; region = region->next) {
        // The plus one is the caller's thread.
        const bool wants = !region->closed && region->members + region->pending + 1 < region->wanted &&
                           region->joinable != nullptr && *region->joinable && (*region->joinable)();
        if (wants && (chosen == nullptr || region->ticket < chosen->ticket)) chosen = region;
    }
    // The first call in the queue wins over the chosen region only with an earlier ticket.
    if (first_ != nullptr && (chosen == nullptr || first_->ticket < chosen->ticket)) return {first_, nullptr};
    return {nullptr, chosen};
}

void CoreLedger::region_ends(LedgerRegion& region) noexcept {
    LedgerRegion** at = &regions_;
    while (*at != &region) at = &(*at)->next;
    *at = region.next;
    region.next = nullptr;
}

}  // namespace internal
}  // namespace pravol
