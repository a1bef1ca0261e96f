// The realizations of one call on the threads of one region: the neighbour
// lists as its first phase; then each realization's phases on a board of its
// own, claimed by its home threads: its initial matching, on one thread or
// in phases, and its sweeps.
#include "Realizations.hpp"

#include "Cores.hpp"
#include "Exchange.hpp"
#include "InitialMatching.hpp"
#include "ParallelMatching.hpp"
#include "Pool.hpp"
#include "Regions.hpp"
#include "Sweeps.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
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

// The phases of a realization, in their order: its initial matching on one
// thread (one piece, with the first sweep's draws), or in the phases of a
// PhasedPairing, the first of which has the first sweep's draws as its
// second piece; then each sweep, on one thread (one piece) or in rounds of
// reservations and commits over the chunks of its window.
enum class Phase : int { Solo, Pairing, Alone, Reserve, Commit };

// A realization as the threads of the region see it. What it holds goes as
// soon as it is done; the boards stay until the region ends.
struct Realization {
    PhaseBoard board;
    // What the open phase is: written by its opener before it opens it, and
    // read by the others as a hint of where to claim, and as the phase only
    // once they hold a piece of it.
    std::atomic<int> phase{static_cast<int>(Phase::Solo)};
    std::atomic<int> step{0};  // the pairing's, in its phases
    std::atomic<std::size_t> pieces{0};
    std::uint64_t opened = 0;       // the board's latest state, the opener's
    std::uint64_t sweepOpened = 0;  // the sweeps' board's
    // The threads that took it as their home, at most `most`.
    std::atomic<std::size_t> homes{0};
    std::size_t threads = 1;  // for which its matching's phases are cut: 1 matches it alone
    std::size_t most = 1;     // the most threads its work takes
    std::atomic<bool> ahead{false};  // the open sweep's next draws are a piece of it
    std::optional<PhasedPairing> pairing;
    PageArray<TracerRecord> records;
    Clock::time_point sweepStart;
    RealizationSweeps sweeps;
    SweepWindow window;
    // A board whose phase is a whole parallel sweep: its pieces are the
    // sweep's rounds and, where a thread draws ahead, the next sweep's
    // draws; whoever completes the later of them ends the sweep.
    PhaseBoard sweep;
    std::uint32_t improved = 0;  // in the sweep, once its rounds ended
};

class Realizations {
public:
    Realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                               std::vector<std::vector<double>>* history, EngineTimings* timings,
                               const SweepTuning& tuning, const MatchingTuning& matching)
        : setup_(setup), lists_(lists), result_(result), history_(history), timings_(timings), tuning_(tuning),
          matching_(matching), realizations_(result.nRealizations), listsBlocks_(0, 1, 1) {
        const std::size_t r = realizations_.size();
        const std::size_t perThread =
            thread_hooks().tracersPerThread > 0 ? thread_hooks().tracersPerThread : kTracersPerThread;
        const std::size_t mostHome = std::max<std::size_t>(1, setup.n / perThread);
        wanted_ = call_threads();
        if (r < wanted_) wanted_ = std::min(wanted_, r * std::max<std::size_t>(1, std::min(mostHome, wanted_)));
        most_ = std::min(wanted_, usable_cores());
        listsBlocks_ = BlockPhase(lists.n, 0, wanted_);
        // Made before the region, where a failure to allocate propagates
        // plainly: boards with room for the most pieces that a phase can have.
        listsBoard_.make(listsBlocks_.pieces());
        listsBoard_.open(0, 1, listsBlocks_.pieces());
        const std::size_t capacity =
            r < most_ ? std::max(PhasedPairing::most_pieces(setup.n, wanted_, matching),
                                 window_chunks(setup.n, most_, tuning.window))
                      : 1;
        for (Realization& realization : realizations_) {
            realization.board.make(capacity);
            realization.sweep.make(2);
        }
    }

    void run() {
        run_region({.wanted = wanted_,
                    .work = [this](Member& member) { work(member); },
                    .joinable = [this] { return joinable(); },
                    .stop = [this] { stop(); }});
    }

private:
    // The serial step of the lists: with more threads then than realizations,
    // each realization is matched by its share of them, in phases; otherwise
    // each is matched alone, by the first thread to take it as its home.
    void end_lists(const Member& member) noexcept {
        if (lists_.ended) lists_.ended();
        const std::size_t r = realizations_.size();
        const std::size_t threads = std::min(member.granted(), most_);
        for (std::size_t j = 0; j < r; ++j) {
            Realization& realization = realizations_[j];
            // The most threads that its work takes at once, when the region
            // has all the cores it asked for.
            const IterationRange most = static_share(most_, r, j);
            realization.most = r < most_ ? most.end - most.begin : 1;
            if (r < threads) {
                const IterationRange home = static_share(threads, r, j);
                realization.threads = home.end - home.begin;
            }
            realization.most = std::max(realization.most, realization.threads);
            if (realization.threads == 1) {
                open(realization, Phase::Solo, 1);
                continue;
            }
            realization.pairing.emplace(setup_, static_cast<std::uint32_t>(j), realization.threads, timings_,
                                        matching_);
            open(realization, Phase::Pairing, realization.pairing->pieces());
        }
        listsBoard_.end();
    }

    // The realization with the most room for a thread, the earliest among
    // equals: the first home of each thread, and the next of one whose home
    // has ended. `rank` is the thread's place among the realization's homes.
    std::size_t take_home(std::size_t& rank) noexcept {
        for (;;) {
            std::size_t chosen = kNone, room = 0;
            for (std::size_t j = 0; j < realizations_.size(); ++j) {
                const Realization& realization = realizations_[j];
                const std::size_t homes = realization.homes.load(std::memory_order_relaxed);
                if (realization.board.state() != PhaseBoard::kEnded && realization.most > homes &&
                    realization.most - homes > room) {
                    room = realization.most - homes;
                    chosen = j;
                }
            }
            if (chosen == kNone) return kNone;
            std::size_t homes = realizations_[chosen].homes.load(std::memory_order_relaxed);
            if (homes < realizations_[chosen].most &&
                realizations_[chosen].homes.compare_exchange_strong(homes, homes + 1, std::memory_order_relaxed)) {
                rank = homes;
                return chosen;
            }
        }
    }

    void work(Member& member) {
        run_block_phase(
            listsBoard_, listsBlocks_, wanted_, member,
            [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) lists_.body(i);
            },
            [&] {
                if (!failed_.load(std::memory_order_acquire)) end_lists(member);
            });
        std::uint64_t seen = listsBoard_.state();
        while (seen != PhaseBoard::kEnded) seen = listsBoard_.wait_past(seen);
        // A thread that takes a home stays with it until it ends, so that each
        // realization keeps a thread until its last phase.
        std::size_t home = kNone, rank = 0, tried = 0;
        while (!failed_.load(std::memory_order_acquire)) {
            if (home == kNone || realizations_[home].board.state() == PhaseBoard::kEnded) {
                home = take_home(rank);
                if (home == kNone) return;
                seen = PhaseBoard::kEnded;
            }
            Realization& realization = realizations_[home];
            const std::uint64_t now = realization.board.state();
            if (now != seen) {
                seen = now;
                tried = 0;
            }
            const std::size_t piece = realization.board.claim(seen, first_piece(realization, rank), tried);
            if (piece != PhaseBoard::kNone) {
                run_piece(realization, seen, piece, member);
            } else if (!draw_ahead_piece(realization, member) && seen != PhaseBoard::kEnded) {
                realization.board.wait_past(seen);
            }
        }
    }

    // Where a home thread tries a phase's pieces first: as the pairing says,
    // and the sweeps' chunks one to each. From atomics written before the
    // phase opened: a hint only, as the phase may have moved on.
    std::size_t first_piece(const Realization& realization, std::size_t rank) const noexcept {
        const Phase phase = static_cast<Phase>(realization.phase.load(std::memory_order_relaxed));
        const std::size_t pieces = std::max<std::size_t>(1, realization.pieces.load(std::memory_order_relaxed));
        if (phase == Phase::Pairing)
            return PhasedPairing::first(realization.step.load(std::memory_order_relaxed), pieces, realization.threads,
                                        rank);
        return rank % realization.most * pieces / realization.most;
    }

    // The next sweep's draws, a piece of the open sweep that a home thread
    // takes where it finds no chunk to claim.
    bool draw_ahead_piece(Realization& realization, Member& member) noexcept {
        if (!realization.ahead) return false;
        const Phase phase = static_cast<Phase>(realization.phase.load(std::memory_order_relaxed));
        if (phase != Phase::Reserve && phase != Phase::Commit) return false;
        PhaseBoard& sweep = realization.sweep;
        std::uint64_t seen = sweep.state();
        std::size_t tried = 0;
        if (sweep.claim(seen, 1, tried) == PhaseBoard::kNone) return false;
        draw_ahead(realization.sweeps);
        if (sweep.complete(seen)) end_of_sweep(realization, member);
        return true;
    }

    void open(Realization& realization, Phase phase, std::size_t pieces) noexcept {
        realization.phase.store(static_cast<int>(phase), std::memory_order_relaxed);
        if (realization.pairing) realization.step.store(realization.pairing->step(), std::memory_order_relaxed);
        realization.pieces.store(pieces, std::memory_order_relaxed);
        // Counted before the phase opens: its last completer opens the next.
        const std::uint64_t after = realization.opened++;
        realization.board.open(after, after + 1, pieces);
    }

    void run_piece(Realization& realization, std::uint64_t state, std::size_t piece, Member& member) noexcept {
        const std::uint32_t r = static_cast<std::uint32_t>(&realization - realizations_.data());
        RealizationSweeps& sweeps = realization.sweeps;
        try {
            switch (static_cast<Phase>(realization.phase.load(std::memory_order_relaxed))) {
                case Phase::Solo:
                    realization.records = initial_matching(setup_, r, timings_, realization.sweepStart);
                    draw_first_sweep(sweeps, setup_.seed, r, setup_.n);
                    break;
                case Phase::Pairing:
                    if (!realization.pairing->run(piece)) draw_first_sweep(sweeps, setup_.seed, r, setup_.n);
                    break;
                case Phase::Alone:
                    realization.improved = sweep_alone(sweeps);
                    break;
                case Phase::Reserve:
                    reserve_chunk(sweeps.records, sweeps.neighbours, sweeps.drawn[sweeps.current], realization.window,
                                  piece, setup_.n);
                    break;
                case Phase::Commit:
                    realization.board.word(piece) += commit_chunk(sweeps.records, realization.window, piece);
                    break;
            }
        } catch (...) {
            member.fail();
        }
        if (realization.board.complete(state) && !failed_.load(std::memory_order_acquire))
            end_phase(realization, member);
    }

    // The serial step of the phase just completed, by the thread that
    // completed it, and the next phase.
    void end_phase(Realization& realization, Member& member) noexcept {
        SweepWindow& window = realization.window;
        try {
            switch (static_cast<Phase>(realization.phase.load(std::memory_order_relaxed))) {
                case Phase::Solo:
                    return start_sweeps(realization);
                case Phase::Pairing:
                    if (!realization.pairing->end_phase())
                        return open(realization, Phase::Pairing, realization.pairing->pieces());
                    realization.records = std::move(realization.pairing->records);
                    realization.sweepStart = realization.pairing->sweepStart;
                    realization.pairing.reset();
                    return start_sweeps(realization);
                case Phase::Alone:
                    return end_of_sweep(realization, member);
                case Phase::Reserve:
                    return open(realization, Phase::Commit, window.chunks);
                case Phase::Commit:
                    if (!plan_round(window, setup_.n)) return open(realization, Phase::Reserve, window.chunks);
                    // Every chunk's commits came before its completion, which
                    // the last completer acquired.
                    realization.improved = 0;
                    for (std::size_t c = 0; c < window.chunks; ++c) realization.improved += realization.board.word(c);
                    if (realization.sweep.complete(realization.sweepOpened)) end_of_sweep(realization, member);
                    return;
            }
        } catch (...) {
            member.fail();
        }
    }

    // The sweeps' shared state, once the records exist, with a second slot
    // of draws where a thread may draw ahead; then the first sweep, as the
    // fraction of tracers improved is taken as 1 before it.
    void start_sweeps(Realization& realization) {
        const std::size_t n = setup_.n;
        RealizationSweeps& sweeps = realization.sweeps;
        sweeps.records = realization.records.data();
        sweeps.neighbours = setup_.neighbours.data();
        sweeps.n = n;
        sweeps.convergence = setup_.convergence;
        sweeps.keepHistory = history_ != nullptr;
        if (realization.most > 1) {
            if (draws_ahead(tuning_.drawAhead, realization.most)) sweeps.drawn[1] = first_draws(n);
            make_window(realization.window, n, realization.most, tuning_.window);
        }
        if (1.0 > sweeps.convergence) return open_sweep(realization);
        finish(realization);
    }

    // A sweep on one thread where the realization has one home, else in rounds
    // on all of them, its next draws a piece of it where a thread draws ahead.
    void open_sweep(Realization& realization) noexcept {
        RealizationSweeps& sweeps = realization.sweeps;
        sweeps.opened = Clock::now();
        const std::size_t homes = realization.homes.load(std::memory_order_relaxed);
        if (homes < 2) {
            realization.ahead = false;
            return open(realization, Phase::Alone, 1);
        }
        realization.ahead = !sweeps.drawn[1].order.empty() && draws_ahead(tuning_.drawAhead, homes);
        begin_sweep_rounds(realization.window, sweeps.n);
        for (std::size_t c = 0; c < realization.window.chunks; ++c) realization.board.word(c) = 0;
        // The rounds are piece 0, held from here to their end.
        const std::uint64_t after = realization.sweepOpened++;
        realization.sweep.open(after, after + 1, realization.ahead ? 2 : 1, 1);
        open(realization, Phase::Reserve, realization.window.chunks);
    }

    // The serial step of a sweep, by whoever completed the later of its rounds
    // and its draws: its bookkeeping, then the next sweep or the realization's
    // end.
    void end_of_sweep(Realization& realization, Member& member) noexcept {
        try {
            if (end_sweep(realization.sweeps, realization.improved, realization.ahead)) return open_sweep(realization);
        } catch (...) {
            return member.fail();
        }
        finish(realization);
    }

    // The end of a realization: its history, its timings, and its rows of the
    // result, which no other realization writes; then its records and draws go.
    // Nothing in it throws: the rows and the history's slot exist.
    void finish(Realization& realization) noexcept {
        const std::size_t r = static_cast<std::size_t>(&realization - realizations_.data());
        RealizationSweeps& sweeps = realization.sweeps;
        if (history_) (*history_)[r] = std::move(sweeps.costHistory);
        if (timings_) {
            timings_->sweeps[r] = seconds_since(realization.sweepStart);
            timings_->exchanges[r] = sweeps.exchangeSeconds;
            timings_->sweepCount[r] = sweeps.sweeps;
        }
        write_rows(setup_, r, realization.records.data(), result_);
        realization.records.release();
        release_sweeps(sweeps);
        realization.window = SweepWindow{};
        realization.board.end();
    }

    // Called under the pool's lock: reads atomics only.
    bool joinable() const noexcept {
        if (listsBoard_.state() != PhaseBoard::kEnded) return true;
        for (const Realization& realization : realizations_)
            if (realization.board.state() != PhaseBoard::kEnded &&
                realization.homes.load(std::memory_order_relaxed) < realization.most)
                return true;
        return false;
    }

    // The region's failure ends every board, so that no thread claims a piece
    // or waits for a phase again.
    void stop() noexcept {
        failed_.store(true, std::memory_order_release);
        listsBoard_.end();
        for (Realization& realization : realizations_) {
            realization.board.end();
            realization.sweep.end();
        }
    }

    const Setup& setup_;
    const ListsPhase& lists_;
    Result& result_;
    std::vector<std::vector<double>>* history_;
    EngineTimings* timings_;
    const SweepTuning& tuning_;
    const MatchingTuning& matching_;
    std::size_t wanted_ = 1;
    std::size_t most_ = 1;  // the threads that the region may hold at once
    std::vector<Realization> realizations_;
    // The lists' phase, whose completer sets the realizations out.
    BlockPhase listsBlocks_;
    PhaseBoard listsBoard_;
    std::atomic<bool> failed_{false};
};

}  // namespace

void run_realizations(const Setup& setup, const ListsPhase& lists, Result& result,
                      std::vector<std::vector<double>>* history, EngineTimings* timings, const SweepTuning& tuning,
                      const MatchingTuning& matching) {
    Realizations(setup, lists, result, history, timings, tuning, matching).run();
}

}  // namespace internal
}  // namespace pravol
