// The pool's policy without threads: tables of events (a call comes, a
// region starts and grows, a call runs beside the cores, a region ends, a
// fork) and what the ledger holds after each.
#include "CoreLedger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace pravol::internal;

namespace {

using std::chrono::milliseconds;

// Each event is one call into the World below. `who` picks a call slot directly and a region slot
// modulo the region count, so the same number can name both a call and a region.
enum class Event {
    Call,      // call `who` comes
    Schedule,  // the free cores go as next() says
    Start,     // call who's region `who` starts, wanting `arg` threads; its cores at start are granted
    Take,      // a thread takes a core granted to region who
    Leave,     // a thread of region who leaves as its work ended
    Joinable,  // region who would (arg 1) or would not (0) take a thread
    Close,     // region who's caller has returned
    End,       // region who ends
    CallEnds,  // a call that held a core ends
    Wait,      // `arg` milliseconds pass
    Beside,    // call who runs beside the cores where its patience has ended
    Fork,      // the child of a fork: a ledger anew
};

// One row of a table: the event, its subjects, and the exact text that World::apply must return
// after it. `what` only labels a failing row.
struct Step {
    Event event;
    std::size_t who;
    std::size_t arg;
    const char* expected;  // as describe() puts it
    const char* what;
};

// How long a waiting call holds back before it may run beside the cores. Only beside() reads it,
// through CoreLedger::ready_at.
constexpr std::chrono::microseconds kPatience = milliseconds(200);

// A ledger and the calls and regions that it counts, at a clock of its own.
class World {
public:
    // Eight call slots and four region slots, fixed for the World's life. Each region's lambda
    // captures that Region by reference, so the vector must never be resized or the hooks would
    // dangle.
    explicit World(std::size_t cores) : calls_(8), regions_(4) {
        ledger_.cores = cores;
        for (Region& r : regions_) {
            r.fn = [&r] { return r.joinable; };
            // The ledger asks through this pointer whether the region's work has room for a
            // thread, and the Joinable event flips the flag that the lambda reads.
            r.region.joinable = &r.fn;
        }
    }

    // Applies one event and returns the ledger's state as describe() renders it. The note is
    // cleared first, so a note from one row never carries into the next.
    std::string apply(const Step& step) {
        note_.clear();
        // This runs before the switch for every event; the modulo keeps any call index up to 7
        // inside the four regions.
        Region& r = regions_[step.who % regions_.size()];
        switch (step.event) {
            case Event::Call:
                ledger_.call_comes(calls_[step.who], now_);
                break;
            case Event::Schedule:
                schedule();
                break;
            case Event::Start: {
                r.region.wanted = step.arg;
                r.started = true;
                // region_starts answers how many extra cores the region gets now, and each is
                // granted at once. In the first table one of four cores is held by the seated
                // call, so wanting 8 gives 3, shown as r0 0+3.
                const std::size_t extra = ledger_.region_starts(r.region);
                for (std::size_t k = 0; k < extra; ++k) ledger_.grant(r.region);
                note_ = " | start " + std::to_string(extra);
                break;
            }
            case Event::Take:
                // A granted core becomes a member thread: pending falls by one and members rises
                // by one, while busy stays the same.
                ledger_.take(r.region);
                break;
            case Event::Leave:
                // Unlike Take, this returns the core, so members and busy each fall by one.
                ledger_.leave(r.region);
                break;
            case Event::Joinable:
                r.joinable = step.arg != 0;
                break;
            case Event::Close:
                r.region.closed = true;
                break;
            case Event::End:
                ledger_.region_ends(r.region);
                // Clearing started only hides the region from describe(); its counters stay as
                // they were.
                r.started = false;
                break;
            case Event::CallEnds:
                // The ledger is told only that some call ended. `who` picks nothing here, and the
                // call's slot keeps its ticket and seat.
                ledger_.call_ends();
                break;
            case Event::Wait:
                now_ += milliseconds(step.arg);
                break;
            case Event::Beside:
                beside(calls_[step.who]);
                break;
            // A fresh ledger with the same core count, every call slot reset so none counts as
            // waiting, and every region marked not started. In the third table this turns busy 2,
            // with r0 and c1 waiting, into plain busy 0.
            case Event::Fork: {
                const std::size_t cores = ledger_.cores;
                ledger_ = CoreLedger{};
                ledger_.cores = cores;
                calls_.assign(calls_.size(), LedgerCall{});
                for (Region& each : regions_) each.started = false;
                break;
            }
        }
        return describe();
    }

private:
    struct Region {
        LedgerRegion region;
        bool joinable = true;
        bool started = false;
        std::function<bool()> fn;
    };

    // Drains the ledger: each next() either seats a call, grants a core to a region, or reports
    // nothing, and the loop stops only on nothing. One Schedule thus hands out every free core,
    // and the note lists the receivers in order, as "gave r0 r0" when two cores free up with one
    // region left.
    void schedule() {
        std::string gave;
        for (;;) {
            const CoreLedger::Next next = ledger_.next();
            if (next.call != nullptr) {
                ledger_.seat(*next.call);
                // The call's slot number comes from its address within calls_.
                gave += " c" + std::to_string(next.call - calls_.data());
            } else if (next.region != nullptr) {
                ledger_.grant(*next.region);
                gave += " r" + std::to_string(index_of(*next.region));
            } else {
                break;
            }
        }
        note_ = " | gave" + (gave.empty() ? std::string(" none") : gave);
    }

    // As the seat's wait does: the call runs once its patience has ended.
    void beside(LedgerCall& call) {
        // In the second table c1 came at time 0, so a Beside at 0 waits 200 ms. After waits of 150
        // and 50 ms, now_ equals at and the call is seated.
        const LedgerClock::time_point at = CoreLedger::ready_at(call, kPatience);
        if (now_ < at) {
            note_ = " | waits " + std::to_string(std::chrono::duration_cast<milliseconds>(at - now_).count()) + " ms";
            return;
        }
        // The call is seated over the core count, so busy may exceed the cores, as busy 5 and 6 of
        // 4 show. Schedule then hands out nothing.
        ledger_.seat(call);
        note_ = " | beside";
    }

    // Finds a granted region by its address; an unknown region yields regions_.size(), which
    // prints as r4.
    std::size_t index_of(const LedgerRegion& region) const {
        for (std::size_t k = 0; k < regions_.size(); ++k)
            if (&regions_[k].region == &region) return k;
        return regions_.size();
    }

    // Writes the busy count first, then members+pending of each started region in slot order, then
    // every call that holds a ticket but is not seated, then the step's note.
    std::string describe() const {
        std::string text = "busy " + std::to_string(ledger_.busy());
        for (std::size_t k = 0; k < regions_.size(); ++k) {
            const Region& r = regions_[k];
            if (!r.started) continue;
            text += " | r" + std::to_string(k) + " " + std::to_string(r.region.members) + "+" +
                    std::to_string(r.region.pending);
        }
        std::string waiting;
        for (std::size_t k = 0; k < calls_.size(); ++k)
            if (calls_[k].ticket != 0 && !calls_[k].seated) waiting += " c" + std::to_string(k);
        if (!waiting.empty()) text += " | waiting" + waiting;
        return text + note_;
    }

    CoreLedger ledger_;
    std::vector<LedgerCall> calls_;
    std::vector<Region> regions_;
    // The clock starts at the epoch and moves only on Wait, so patience is measured in the tables'
    // own milliseconds, not in real time.
    LedgerClock::time_point now_{};
    std::string note_;
};

// Each table gets a fresh World. A mismatch names the table, the step's index and its label, and
// the later steps still run.
void run(std::size_t cores, const std::vector<Step>& steps, const char* table) {
    World world(cores);
    for (std::size_t k = 0; k < steps.size(); ++k)
        EXPECT_EQ(world.apply(steps[k]), steps[k].expected) << table << ", step " << k << ": " << steps[k].what;
}

}  // namespace

// With four cores, a region that gives a core back keeps regaining it while its work has room,
// ahead of a call that came after it. It yields only once it has no room.
TEST(CoreLedger, CallsAndRegionsTakeTheCoresInTheOrderTheyCame) {
    run(4, {
        {Event::Call, 0, 0, "busy 0 | waiting c0", "a call comes and waits"},
        {Event::Schedule, 0, 0, "busy 1 | gave c0", "a free core seats it"},
        {Event::Start, 0, 8, "busy 4 | r0 0+3 | start 3", "its region gets the three cores left, not the eight it wants"},
        {Event::Take, 0, 0, "busy 4 | r0 1+2", "a thread takes a granted core: still held"},
        {Event::Take, 0, 0, "busy 4 | r0 2+1", ""},
        {Event::Take, 0, 0, "busy 4 | r0 3+0", ""},
        {Event::Call, 1, 0, "busy 4 | r0 3+0 | waiting c1", "a second call finds no core"},
        {Event::Schedule, 0, 0, "busy 4 | r0 3+0 | waiting c1 | gave none", "nothing is free"},
        {Event::Leave, 0, 0, "busy 3 | r0 2+0 | waiting c1", "a thread whose work ended gives its core back"},
        {Event::Schedule, 0, 0, "busy 4 | r0 2+1 | waiting c1 | gave r0",
         "the region came before the call: it takes the core again while its work has room"},
        {Event::Joinable, 0, 0, "busy 4 | r0 2+1 | waiting c1", "then its work has no room for a thread"},
        {Event::Take, 0, 0, "busy 4 | r0 3+0 | waiting c1", ""},
        {Event::Leave, 0, 0, "busy 3 | r0 2+0 | waiting c1", ""},
        {Event::Schedule, 0, 0, "busy 4 | r0 2+0 | gave c1", "and the call gets the core"},
        {Event::Start, 1, 2, "busy 4 | r0 2+0 | r1 0+0 | start 0", "a region with no core free starts on its call's alone"},
        {Event::Leave, 0, 0, "busy 3 | r0 1+0 | r1 0+0", ""},
        {Event::Schedule, 0, 0, "busy 4 | r0 1+0 | r1 0+1 | gave r1", "the next region that has room gets it"},
        {Event::Take, 1, 0, "busy 4 | r0 1+0 | r1 1+0", ""},
        {Event::Close, 1, 0, "busy 4 | r0 1+0 | r1 1+0", "r1's caller has returned: it takes no more"},
        {Event::Joinable, 0, 1, "busy 4 | r0 1+0 | r1 1+0", "r0's work has room again"},
        {Event::Leave, 1, 0, "busy 3 | r0 1+0 | r1 0+0", ""},
        {Event::End, 1, 0, "busy 3 | r0 1+0", "a region ends with its last thread gone"},
        {Event::CallEnds, 1, 0, "busy 2 | r0 1+0", "and its call ends"},
        {Event::Schedule, 0, 0, "busy 4 | r0 1+2 | gave r0 r0", "the region left grows into both cores"},
    }, "the queue");
}

// A region holds all four cores, yet the waiting calls still run once kPatience has passed since
// they came.
TEST(CoreLedger, ACallThatFindsNoCoreRunsBesideOnceItsPatienceEnds) {
    run(4, {
        {Event::Call, 0, 0, "busy 0 | waiting c0", ""},
        {Event::Schedule, 0, 0, "busy 1 | gave c0", ""},
        {Event::Start, 0, 4, "busy 4 | r0 0+3 | start 3", ""},
        {Event::Take, 0, 0, "busy 4 | r0 1+2", ""},
        {Event::Take, 0, 0, "busy 4 | r0 2+1", ""},
        {Event::Take, 0, 0, "busy 4 | r0 3+0", "a region holds every core"},
        {Event::Call, 1, 0, "busy 4 | r0 3+0 | waiting c1", "a small call waits"},
        {Event::Call, 2, 0, "busy 4 | r0 3+0 | waiting c1 c2", "and a second"},
        {Event::Beside, 1, 0, "busy 4 | r0 3+0 | waiting c1 c2 | waits 200 ms", "not before its patience"},
        {Event::Wait, 0, 150, "busy 4 | r0 3+0 | waiting c1 c2", ""},
        {Event::Leave, 0, 0, "busy 3 | r0 2+0 | waiting c1 c2", "a thread of the region ends its work"},
        {Event::Schedule, 0, 0, "busy 4 | r0 2+1 | waiting c1 c2 | gave r0",
         "the region's wish came before the calls: it takes the core again"},
        {Event::Take, 0, 0, "busy 4 | r0 3+0 | waiting c1 c2", ""},
        {Event::Wait, 0, 50, "busy 4 | r0 3+0 | waiting c1 c2", ""},
        {Event::Beside, 1, 0, "busy 5 | r0 3+0 | waiting c2 | beside",
         "at its patience the first call runs beside the cores, counted among them"},
        {Event::Beside, 2, 0, "busy 6 | r0 3+0 | beside", "and the second"},
        {Event::Leave, 0, 0, "busy 5 | r0 2+0", ""},
        {Event::Schedule, 0, 0, "busy 5 | r0 2+0 | gave none", "no core is free while calls run beside"},
        {Event::CallEnds, 2, 0, "busy 4 | r0 2+0", ""},
        {Event::CallEnds, 1, 0, "busy 3 | r0 2+0", ""},
        {Event::Call, 3, 0, "busy 3 | r0 2+0 | waiting c3", ""},
        {Event::Joinable, 0, 0, "busy 3 | r0 2+0 | waiting c3", "the region's work has no room for a thread"},
        {Event::Schedule, 0, 0, "busy 4 | r0 2+0 | gave c3", "so the later call gets the core"},
    }, "beside the cores");
}

// With two cores, a fork drops the parent's seated call, its region and its waiting call, so the
// child's first call gets a core at once.
TEST(CoreLedger, AForkedChildHoldsNothingOfItsParentsCalls) {
    run(2, {
        {Event::Call, 0, 0, "busy 0 | waiting c0", ""},
        {Event::Schedule, 0, 0, "busy 1 | gave c0", ""},
        {Event::Start, 0, 2, "busy 2 | r0 0+1 | start 1", ""},
        {Event::Call, 1, 0, "busy 2 | r0 0+1 | waiting c1", ""},
        {Event::Fork, 0, 0, "busy 0", "the child of a fork holds nothing that its parent's calls held"},
        {Event::Call, 2, 0, "busy 0 | waiting c2", ""},
        {Event::Schedule, 0, 0, "busy 1 | gave c2", "and seats its own call at once"},
    }, "fork");
}
