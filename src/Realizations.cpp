// The realizations of one call on the threads of one region: the neighbour
// lists as its first phase; each realization's initial matching, on one
// thread or in phases whose pieces any thread claims; its sweeps, which
// threads join and leave; and the rows that each writes.
#include "Realizations.hpp"

#include "InitialMatching.hpp"
#include "ParallelMatching.hpp"
#include "Pool.hpp"
#include "Regions.hpp"
#include "Sweeps.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace pravol {
namespace internal {

namespace {

// A realization takes a home thread per this many tracers at most: with
// fewer, the rounds of its matching and of its sweeps hold too little work
// for the phases between them (on a loaded machine, 114 tracers took
// seconds on several threads, milliseconds alone).
constexpr std::size_t kTracersPerThread = 4096;

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The phases of a realization matched by several threads, in their order:
// the randoms with their grid beside the first sweep's draws, the rounds of
// the pairing (close searches, then nearest-random searches), the partners'
// positions, and the records.
enum class Phase : int { Start, Close, Near, Hold, Fill };

// What the threads of one realization share. It stays until the region
// ends, while threads may still look at its board and its crew; what it
// holds goes as soon as it is done.
struct Realization {
    std::unique_ptr<Pairing> pairing;
    GroupQueue groups;
    PageArray<TracerRecord> records;
    SweepStage sweeps;
    Clock::time_point sweepStart;
};

// A realization as the threads of the region see it.
struct Job {
    enum : int { kUnstarted, kMatching, kSweeping, kEnded };
    std::atomic<int> step{kUnstarted};
    std::unique_ptr<Realization> work;
    // The phases of its matching by several threads, and what the open one
    // is: written by its opener before it opens it, and read by the others,
    // but as a hint of where to claim, only once they hold a piece of it.
    PhaseBoard board;
    std::atomic<int> phase{static_cast<int>(Phase::Start)};
    std::atomic<std::size_t> pieces{0};
    std::uint64_t opened = 0;  // the board's latest state, the opener's
    std::atomic<bool> failed{false};
    // Its home threads that have not given their cores back: while it is
    // matched and none is left, any thread of the region may adopt it.
    std::atomic<std::size_t> attached{0};
    std::size_t threads = 1;  // its home threads, for which its rounds are cut
    std::size_t drawer = 0;   // the home thread that draws the first sweep
    std::size_t most = 1;     // the most threads its sweeps take
};

// The shares of the phases of the partners' positions and the records.
IterationRange share_of(const Job& job, std::size_t n, std::size_t piece) {
    return static_share(n, job.threads, piece);
}

// A thread's claims on one board: the phase it has seen and the pieces of
// it that it has tried.
struct Cursor {
    std::size_t job = kNone;
    std::uint64_t seen = 0;
    std::size_t tried = 0;
};

class Realizations;

// One thread's steps in the region: the lists' blocks; then its crew's
// steps while it sits in one; else a piece of its home realization's
// phases, or of another's; else the next realization to match alone, or
// the sweeps of one that has room; else it waits where work will come.
class Steps final : public Pieces {
public:
    explicit Steps(Realizations& region) noexcept : region_(region) {}
    bool step(Member& member) noexcept override;
    void give_back(Member& member) noexcept override;

private:
    friend class Realizations;
    bool lists_step(Member& member) noexcept;
    bool claim_piece(Member& member) noexcept;
    bool claim_in(std::size_t j, Cursor& cursor, Member& member) noexcept;
    std::size_t first_piece(const Job& job, std::size_t j, const Member& member) const noexcept;
    bool begin_alone(Member& member) noexcept;
    bool join_crew() noexcept;
    void adopt() noexcept;
    void after_sweeps(SweepPart part, Member& member) noexcept;

    Realizations& region_;
    bool entered_ = false;    // it entered the lists' phase
    bool inLists_ = false;    // it claims their blocks
    bool pastLists_ = false;  // the lists have ended for it
    std::size_t home_ = kNone;
    std::size_t rank_ = 0;  // among its home's threads
    Cursor homeCursor_, roamCursor_;
    std::size_t crew_ = kNone;  // the realization whose sweeps it sits in
    SweepSeat seat_;
};

class Realizations {
public:
    Realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                 std::vector<std::vector<double>>* history, EngineTimings* timings, const SweepTuning& tuning,
                 const MatchingTuning& matching);
    void run();

private:
    friend class Steps;
    enum : int { kUnknown, kInPhases, kAlone };

    std::size_t most_of(std::size_t r) const noexcept;
    // Called under listsMutex_.
    void end_lists_if_done(const Member& member) noexcept;
    void open(Job& job, Phase phase, std::size_t pieces) noexcept;
    void run_piece(std::size_t j, std::uint64_t state, std::size_t piece, Member& member, Steps& steps) noexcept;
    void end_phase(std::size_t j, Member& member, Steps& steps) noexcept;
    void prepare_sweeps(Realization& work, std::size_t most);
    void finish(std::uint32_t r) noexcept;
    void end_job(Job& job, Member& member) noexcept;
    std::size_t crew_to_join() const noexcept;
    std::size_t orphan() const noexcept;
    bool joinable() const noexcept;

    const Setup& setup_;
    const ListsPhase& lists_;
    Result& result_;
    std::vector<std::vector<double>>* history_;
    EngineTimings* timings_;
    const SweepTuning& tuning_;
    const MatchingTuning& matching_;
    std::size_t wanted_ = 1;
    std::size_t most_ = 1;  // the threads that the region may hold at once
    std::vector<Job> jobs_;
    std::atomic<std::size_t> ended_{0};
    // The realizations that one thread matches alone, in their order, and
    // the next of them to begin.
    std::vector<std::size_t> alone_;
    std::atomic<std::size_t> aloneCount_{0};
    std::atomic<std::size_t> next_{0};
    std::atomic<int> mode_{kUnknown};

    // The lists' phase: its blocks and the iterations done. Its threads,
    // under a lock of their own: those that entered it, and of them those
    // that came to its end (a mask of their ids below 64) and those that gave
    // their cores back; the realizations' home threads, as it ends, are
    // those that came, which the region may have gained since it started,
    // ranked by id.
    std::size_t listsBlock_ = 1;
    std::atomic<std::size_t> listsNext_{0}, listsDone_{0};
    std::atomic<bool> listsFailed_{false}, listsEnded_{false};
    std::mutex listsMutex_;
    std::size_t entered_ = 0, arrived_ = 0, left_ = 0, arrivals_ = 0;
    std::uint64_t arrivedIds_ = 0;
    Sleepers listsSleepers_;
};

Realizations::Realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                           std::vector<std::vector<double>>* history, EngineTimings* timings,
                           const SweepTuning& tuning, const MatchingTuning& matching)
    : setup_(setup), lists_(lists), result_(result), history_(history), timings_(timings), tuning_(tuning),
      matching_(matching), jobs_(result.nRealizations) {
    const std::size_t r = jobs_.size();
    const std::size_t perThread =
        thread_hooks().tracersPerThread > 0 ? thread_hooks().tracersPerThread : kTracersPerThread;
    const std::size_t mostHome = std::max<std::size_t>(1, setup.n / perThread);
    wanted_ = call_threads();
    if (r < wanted_) wanted_ = std::min(wanted_, r * std::max<std::size_t>(1, std::min(mostHome, wanted_)));
    most_ = std::min(wanted_, usable_cores());
    listsBlock_ = default_block(lists.n, wanted_);
    // Made before the region, where a failure to allocate propagates
    // plainly: the realizations and, where several threads may match one,
    // boards with room for the most pieces that a phase can have.
    const std::size_t capacity =
        std::max(kRoundSerialPieces[kNearSearches] + round_groups(setup.n, wanted_, matching), wanted_);
    alone_.reserve(r);
    for (Job& job : jobs_) {
        job.work = std::make_unique<Realization>();
        if (r < most_) job.board.make(capacity);
    }
}

// The most threads that realization r's work can take at once, its home
// threads and those that join it, when the region has all the cores it
// asked for.
std::size_t Realizations::most_of(std::size_t r) const noexcept {
    if (!(jobs_.size() < most_)) return 1;
    const IterationRange members = static_share(most_, jobs_.size(), r);
    return members.end - members.begin;
}

// The lists end once every block is done and every thread granted to the
// region so far has entered them and come to their end or given its core
// back. With more threads then than realizations, every realization gets
// home threads and one with several is matched in phases; the others are
// matched alone, each by the first thread to take it.
void Realizations::end_lists_if_done(const Member& member) noexcept {
    if (listsEnded_.load(std::memory_order_relaxed) || listsDone_.load(std::memory_order_acquire) != lists_.n ||
        arrived_ + left_ != entered_ || entered_ != member.granted())
        return;
    arrivals_ = static_cast<std::size_t>(__builtin_popcountll(arrivedIds_));
    if (lists_.ended) lists_.ended();
    const std::size_t r = jobs_.size();
    const bool inPhases = r < arrivals_ && r < most_;
    for (std::size_t j = 0; j < r && !listsFailed_.load(std::memory_order_relaxed); ++j) {
        Job& job = jobs_[j];
        job.most = most_of(j);
        if (inPhases) {
            const IterationRange home = static_share(arrivals_, r, j);
            job.threads = home.end - home.begin;
        }
        // Room for all of them was made before the region.
        if (job.threads == 1) {
            alone_.push_back(j);
            continue;
        }
        job.drawer = draws_ahead(tuning_.drawAhead, job.threads) ? job.threads - 1 : 0;
        job.most = std::max(job.most, job.threads);
        job.attached.store(job.threads, std::memory_order_relaxed);
        job.step.store(Job::kMatching, std::memory_order_release);
        open(job, Phase::Start, 2);
    }
    aloneCount_.store(alone_.size(), std::memory_order_relaxed);
    // Released for the pool's look at the realizations (joinable).
    mode_.store(inPhases ? kInPhases : kAlone, std::memory_order_release);
    hold_here(HoldAt::Opening);
    listsEnded_.store(true, std::memory_order_seq_cst);
    listsSleepers_.wake();
}

void Realizations::open(Job& job, Phase phase, std::size_t pieces) noexcept {
    job.phase.store(static_cast<int>(phase), std::memory_order_relaxed);
    job.pieces.store(pieces, std::memory_order_relaxed);
    job.board.open(++job.opened, pieces);
}

void Realizations::run_piece(std::size_t j, std::uint64_t state, std::size_t piece, Member& member,
                             Steps& steps) noexcept {
    Job& job = jobs_[j];
    Realization& work = *job.work;
    const std::uint32_t r = static_cast<std::uint32_t>(j);
    const std::size_t n = setup_.n;
    try {
        switch (static_cast<Phase>(job.phase.load(std::memory_order_relaxed))) {
            case Phase::Start:
                if (piece == 0) {
                    work.pairing = std::make_unique<Pairing>();
                    start_pairing(setup_, r, timings_, *work.pairing);
                } else {
                    SweepStage& sweeps = work.sweeps;
                    sweeps.drawn[0] = first_draws(n);
                    sweeps.swaps = std::make_unique<FastStream>(setup_.seed, r, Stream::Swaps);
                    draw_sweep(*sweeps.swaps, sweeps.drawn[0]);
                }
                break;
            case Phase::Close:
                round_piece(setup_, *work.pairing, work.groups, kCloseSearches, piece);
                break;
            case Phase::Near:
                round_piece(setup_, *work.pairing, work.groups, kNearSearches, piece);
                break;
            case Phase::Hold: {
                const IterationRange share = share_of(job, n, piece);
                hold_partners(*work.pairing, share.begin, share.end);
                break;
            }
            case Phase::Fill: {
                // A thread that makes records sweeps them too, where the
                // crew has room: the crew's first sweep then opens for all.
                if (steps.crew_ == kNone && join_sweeps(work.sweeps, steps.seat_)) steps.crew_ = j;
                const IterationRange share = share_of(job, n, piece);
                fill_records(setup_, *work.pairing, work.records.data(), share.begin, share.end);
                break;
            }
        }
    } catch (...) {
        member.keep_failure();
        job.failed.store(true, std::memory_order_relaxed);
    }
    if (job.board.complete(state)) end_phase(j, member, steps);
}

// The serial step of the phase just completed, by the thread that
// completed it, and the next phase; a failure ends the realization.
void Realizations::end_phase(std::size_t j, Member& member, Steps& steps) noexcept {
    Job& job = jobs_[j];
    Realization& work = *job.work;
    const std::size_t n = setup_.n;
    if (!job.failed.load(std::memory_order_relaxed)) {
        try {
            switch (static_cast<Phase>(job.phase.load(std::memory_order_relaxed))) {
                case Phase::Start:
                    begin_rounds(setup_, *work.pairing, work.groups, job.threads, matching_);
                    open(job, Phase::Close, round_pieces(work.groups, kCloseSearches));
                    return;
                case Phase::Close:
                    end_round_phase(work.groups, kCloseSearches);
                    open(job, Phase::Near, round_pieces(work.groups, kNearSearches));
                    return;
                case Phase::Near:
                    if (!end_round_phase(work.groups, kNearSearches)) {
                        open(job, Phase::Close, round_pieces(work.groups, kCloseSearches));
                        return;
                    }
                    end_searches(*work.pairing, n);
                    open(job, Phase::Hold, job.threads);
                    return;
                case Phase::Hold:
                    end_random_grid(static_cast<std::uint32_t>(j), *work.pairing, timings_);
                    work.sweepStart = Clock::now();
                    work.records = PageArray<TracerRecord>(n);
                    prepare_sweeps(work, job.most);
                    open(job, Phase::Fill, job.threads);
                    return;
                case Phase::Fill: {
                    end_pairing(*work.pairing);
                    work.pairing.reset();
                    job.board.end();
                    // The thread that ended the matching opens the first
                    // sweep, counted in the crew even where it is full.
                    if (steps.crew_ == j)
                        steps.seat_.owes = steps.seat_.opening = true;
                    else if (steps.crew_ == kNone && join_sweeps(work.sweeps, steps.seat_, true, true))
                        steps.crew_ = j;
                    job.step.store(Job::kSweeping, std::memory_order_release);
                    if (job.most > work.sweeps.crew.members.load(std::memory_order_relaxed)) member.invite();
                    return;
                }
            }
        } catch (...) {
            member.keep_failure();
        }
    }
    job.board.end();
    end_job(job, member);
}

// The sweeps' shared state, once the records exist: the realization's
// first sweep is drawn, and a second slot of draws is made where members
// may draw ahead.
void Realizations::prepare_sweeps(Realization& work, std::size_t most) {
    const std::size_t n = setup_.n;
    SweepStage& sweeps = work.sweeps;
    sweeps.records = work.records.data();
    sweeps.neighbours = setup_.neighbours.data();
    sweeps.n = n;
    sweeps.convergence = setup_.convergence;
    sweeps.drawAhead = tuning_.drawAhead;
    sweeps.keepHistory = history_ != nullptr;
    if (draws_ahead(tuning_.drawAhead, most) && most > 1) sweeps.drawn[1] = first_draws(n);
    make_crew(sweeps.crew, n, most, tuning_.window);
}

// The end of a realization: its history, its timings, and its rows of the
// result, which no other realization writes; then its records and draws go.
// Nothing in it throws: the rows and the history's slot exist.
void Realizations::finish(std::uint32_t r) noexcept {
    const std::size_t n = setup_.n;
    const std::vector<double>& tracers = *setup_.tracers;
    Realization& work = *jobs_[r].work;
    SweepStage& sweeps = work.sweeps;
    if (history_) (*history_)[r] = std::move(sweeps.costHistory);
    if (timings_) {
        timings_->sweeps[r] = seconds_since(work.sweepStart);
        timings_->exchanges[r] = sweeps.exchangeSeconds;
        timings_->sweepCount[r] = sweeps.sweeps;
    }
    double* const matched = result_.matchedRandom.data();
    double* const displacement = result_.displacement.data();
    for (std::size_t i = 0; i < n; ++i) {
        const TracerRecord& rec = work.records[i];
        const double q[3] = {rec.px, rec.py, rec.pz};
        const std::size_t at = (static_cast<std::size_t>(r) * n + i) * 3;
        for (std::size_t c = 0; c < 3; ++c) {
            matched[at + c] = q[c];
            displacement[at + c] = q[c] - tracers[3 * i + c];
        }
    }
    work.records.release();
    for (SweepDraws& drawn : sweeps.drawn) drawn = SweepDraws{};
    sweeps.swaps.reset();
    release_window(sweeps.crew);
}

// The job has ended, its rows written or failed: the caller, which waits
// for every job, hears of it.
void Realizations::end_job(Job& job, Member& member) noexcept {
    job.step.store(Job::kEnded, std::memory_order_release);
    ended_.fetch_add(1, std::memory_order_acq_rel);
    member.invite();
}

// A realization whose sweeps have no member first, then the one with the
// most room; kNone where none has room.
std::size_t Realizations::crew_to_join() const noexcept {
    std::size_t chosen = kNone, room = 0;
    for (std::size_t r = 0; r < jobs_.size(); ++r) {
        const Job& job = jobs_[r];
        if (job.step.load(std::memory_order_acquire) != Job::kSweeping) continue;
        const SweepCrew& crew = job.work->sweeps.crew;
        const std::uint32_t members = crew.members.load(std::memory_order_relaxed);
        if (members == 0) return r;
        if (crew.most > members && crew.most - members > room) {
            room = crew.most - members;
            chosen = r;
        }
    }
    return chosen;
}

// A realization being matched whose home threads have all given their
// cores back; kNone where there is none.
std::size_t Realizations::orphan() const noexcept {
    if (mode_.load(std::memory_order_acquire) != kInPhases) return kNone;
    for (std::size_t r = 0; r < jobs_.size(); ++r) {
        const Job& job = jobs_[r];
        if (job.threads > 1 && job.step.load(std::memory_order_acquire) == Job::kMatching &&
            job.attached.load(std::memory_order_acquire) == 0)
            return r;
    }
    return kNone;
}

// Called under the pool's lock: reads atomics only.
bool Realizations::joinable() const noexcept {
    const int mode = mode_.load(std::memory_order_acquire);
    return listsNext_.load(std::memory_order_relaxed) < lists_.n ||
           (mode != kUnknown && next_.load(std::memory_order_relaxed) < aloneCount_.load(std::memory_order_relaxed)) ||
           (mode != kUnknown && crew_to_join() != kNone) || orphan() != kNone;
}

void Realizations::run() {
    RegionPlan plan;
    plan.wanted = wanted_;
    plan.work = [this](Member& member) {
        Steps steps(*this);
        run_pieces(member, steps);
    };
    plan.joinable = [this] { return joinable(); };
    run_region(plan);
}

bool Steps::lists_step(Member& member) noexcept {
    Realizations& region = region_;
    if (!entered_) {
        const std::lock_guard<std::mutex> lock(region.listsMutex_);
        entered_ = inLists_ = !region.listsEnded_.load(std::memory_order_relaxed);
        if (entered_) ++region.entered_;
    }
    if (inLists_) {
        const std::size_t n = region.lists_.n;
        const std::size_t begin = region.listsNext_.fetch_add(region.listsBlock_, std::memory_order_relaxed);
        if (begin < n) {
            hold_here(HoldAt::Claimed);
            const std::size_t end = std::min(n, begin + region.listsBlock_);
            for (std::size_t i = begin; i < end; ++i) {
                try {
                    region.lists_.body(i);
                } catch (...) {
                    member.keep_failure();
                    region.listsFailed_.store(true, std::memory_order_relaxed);
                }
            }
            region.listsDone_.fetch_add(end - begin, std::memory_order_acq_rel);
            hold_here(HoldAt::Counted);
            return true;
        }
        inLists_ = false;
        const std::lock_guard<std::mutex> lock(region.listsMutex_);
        ++region.arrived_;
        if (member.id() < 64) region.arrivedIds_ |= std::uint64_t{1} << member.id();
        region.end_lists_if_done(member);
    }
    wait_until(region.listsSleepers_, [&] { return region.listsEnded_.load(std::memory_order_seq_cst); });
    pastLists_ = true;
    // The realizations need every list.
    if (region.listsFailed_.load(std::memory_order_relaxed)) return false;
    // Its place among the threads that came to the lists' end, which gives
    // it a home; one that came after their end has none.
    if (entered_ && member.id() < 64 && region.mode_.load(std::memory_order_relaxed) == Realizations::kInPhases) {
        const std::uint64_t below = region.arrivedIds_ & ((std::uint64_t{1} << member.id()) - 1);
        const std::size_t place = static_cast<std::size_t>(__builtin_popcountll(below));
        const std::size_t r = region.jobs_.size();
        for (std::size_t j = 0; j < r; ++j) {
            const IterationRange home = static_share(region.arrivals_, r, j);
            // A realization of one home thread is matched alone, by
            // whoever takes it first, and is no thread's home.
            if (place >= home.begin && place < home.end && home.end - home.begin > 1) {
                home_ = j;
                rank_ = place - home.begin;
            }
        }
    }
    return true;
}

// Where the thread tries a phase's pieces first: its home realization's
// serial pieces go to its first threads (the pairing and the commits to
// the first two, the first sweep's draws to the drawer), the shares of the
// positions and records one to each, and the searches are spread over the
// others. A thread from elsewhere begins at the searches.
std::size_t Steps::first_piece(const Job& job, std::size_t j, const Member& member) const noexcept {
    const Phase phase = static_cast<Phase>(job.phase.load(std::memory_order_relaxed));
    const std::size_t pieces = std::max<std::size_t>(1, job.pieces.load(std::memory_order_relaxed));
    const bool home = j == home_;
    const std::size_t spread = home ? rank_ : member.id();
    switch (phase) {
        case Phase::Start:
            return home && rank_ == job.drawer && rank_ != 0 ? 1 : 0;
        case Phase::Close:
        case Phase::Near: {
            const std::size_t serial = kRoundSerialPieces[phase == Phase::Close ? kCloseSearches : kNearSearches];
            if (home && rank_ == 1) return 0;
            if (home && rank_ == 0 && phase == Phase::Near) return 1;
            if (pieces <= serial) return 0;
            return serial + spread * (pieces - serial) / std::max<std::size_t>(1, job.threads) % (pieces - serial);
        }
        case Phase::Hold:
        case Phase::Fill:
            return spread % pieces;
    }
    return 0;
}

bool Steps::claim_in(std::size_t j, Cursor& cursor, Member& member) noexcept {
    Job& job = region_.jobs_[j];
    if (job.step.load(std::memory_order_acquire) != Job::kMatching) return false;
    const std::uint64_t now = job.board.state();
    if (cursor.job != j || now != cursor.seen) cursor = {j, now, 0};
    const std::size_t piece = job.board.claim(cursor.seen, first_piece(job, j, member), cursor.tried);
    if (piece == PhaseBoard::kNone) return false;
    region_.run_piece(j, cursor.seen, piece, member, *this);
    return true;
}

// A piece of the home realization's phases, or of another's.
bool Steps::claim_piece(Member& member) noexcept {
    if (region_.mode_.load(std::memory_order_relaxed) != Realizations::kInPhases) return false;
    const std::size_t r = region_.jobs_.size();
    if (home_ != kNone && claim_in(home_, homeCursor_, member)) return true;
    const std::size_t from = home_ == kNone ? 0 : home_ + 1;
    for (std::size_t k = 0; k < r; ++k) {
        const std::size_t j = (from + k) % r;
        if (j != home_ && claim_in(j, roamCursor_, member)) return true;
    }
    return false;
}

// The next realization to match alone: its initial matching on this
// thread, then its sweeps, which others may join.
bool Steps::begin_alone(Member& member) noexcept {
    Realizations& region = region_;
    if (region.next_.load(std::memory_order_relaxed) >= region.aloneCount_.load(std::memory_order_relaxed))
        return false;
    const std::size_t next = region.next_.fetch_add(1, std::memory_order_relaxed);
    if (next >= region.aloneCount_.load(std::memory_order_relaxed)) return false;
    const std::size_t j = region.alone_[next];
    Job& job = region.jobs_[j];
    Realization& work = *job.work;
    const Setup& setup = region.setup_;
    const std::uint32_t r = static_cast<std::uint32_t>(j);
    try {
        job.step.store(Job::kMatching, std::memory_order_release);
        work.records = initial_matching(setup, r, region.timings_, work.sweepStart);
        SweepStage& sweeps = work.sweeps;
        sweeps.drawn[0] = first_draws(setup.n);
        sweeps.swaps = std::make_unique<FastStream>(setup.seed, r, Stream::Swaps);
        draw_sweep(*sweeps.swaps, sweeps.drawn[0]);
        region.prepare_sweeps(work, job.most);
    } catch (...) {
        member.keep_failure();
        region.end_job(job, member);
        return true;
    }
    join_sweeps(work.sweeps, seat_, true, true);
    crew_ = j;
    job.step.store(Job::kSweeping, std::memory_order_release);
    if (job.most > 1) member.invite();
    return true;
}

bool Steps::join_crew() noexcept {
    const std::size_t j = region_.crew_to_join();
    if (j == kNone) return false;
    if (join_sweeps(region_.jobs_[j].work->sweeps, seat_)) crew_ = j;
    return true;
}

// Takes a realization that no home thread matches any more as its home.
void Steps::adopt() noexcept {
    const std::size_t j = region_.orphan();
    if (j == kNone) return;
    std::size_t none = 0;
    if (!region_.jobs_[j].attached.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
    home_ = j;
    // The commits are the phases' longest pieces.
    rank_ = 1;
}

void Steps::after_sweeps(SweepPart part, Member& member) noexcept {
    switch (part) {
        case SweepPart::Going:
            return;
        case SweepPart::Ended:
            region_.finish(static_cast<std::uint32_t>(crew_));
            region_.end_job(region_.jobs_[crew_], member);
            break;
        case SweepPart::GaveBackLast:
            // The sweeps wait for a member: the region may take a thread.
            member.invite();
            break;
        default:
            break;
    }
    crew_ = kNone;
}

bool Steps::step(Member& member) noexcept {
    if (!pastLists_) return lists_step(member);
    const auto matching = [&](std::size_t j) {
        return j != kNone && region_.jobs_[j].step.load(std::memory_order_acquire) == Job::kMatching;
    };
    // Waits for the next phase of realization j, whose pieces it has tried.
    const auto wait_for = [&](std::size_t j, const Cursor& cursor) {
        PhaseBoard& board = region_.jobs_[j].board;
        const std::uint64_t seen = cursor.job == j ? cursor.seen : board.state();
        // A board ends a moment before its realization's step says so.
        if (seen != PhaseBoard::kEnded) board.wait_past(seen);
        return true;
    };
    if (crew_ != kNone) {
        // A thread that joined a crew as it made the records makes the rest
        // of them, which its realization's first sweep waits for.
        if (matching(crew_)) return claim_in(crew_, homeCursor_, member) || wait_for(crew_, homeCursor_);
        after_sweeps(sweep_step(region_.jobs_[crew_].work->sweeps, seat_, member), member);
        return true;
    }
    const std::uint64_t invited = member.invitations();
    if (!matching(home_)) adopt();
    if (claim_piece(member)) return true;
    // Nothing to claim now: a thread whose home is being matched waits for
    // its next phase; the others begin a realization or join sweeps, and
    // then the caller waits for word of more work or of the end, while any
    // other thread leaves, to be granted again where there is work.
    if (matching(home_)) return wait_for(home_, homeCursor_);
    if (begin_alone(member)) return true;
    if (join_crew()) return true;
    if (region_.ended_.load(std::memory_order_acquire) == region_.jobs_.size()) return false;
    if (member.id() != 0) return false;
    member.wait_for_invitation(invited);
    return true;
}

void Steps::give_back(Member& member) noexcept {
    if (inLists_) {
        inLists_ = false;
        const std::lock_guard<std::mutex> lock(region_.listsMutex_);
        ++region_.left_;
        region_.end_lists_if_done(member);
    } else if (crew_ != kNone) {
        after_sweeps(leave_sweeps(region_.jobs_[crew_].work->sweeps, seat_, member), member);
    }
    if (home_ == kNone) return;
    Job& job = region_.jobs_[home_];
    // The caller may adopt it at once.
    if (job.attached.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        job.step.load(std::memory_order_acquire) == Job::kMatching)
        member.invite();
}

}  // namespace

void run_realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                      std::vector<std::vector<double>>* history, EngineTimings* timings, const SweepTuning& tuning,
                      const MatchingTuning& matching) {
    Realizations region(setup, lists, result, history, timings, tuning, matching);
    region.run();
}

}  // namespace internal
}  // namespace pravol
