// The grouped greedy pairing of one realization in phases: the searches of
// upcoming groups in parallel, their commits in visiting order in one piece
// at a time, and the removals from each grid, a piece per part of its cells,
// while the other is searched.
//
// Why the commits make exactly the choices of the one-thread pairing. A
// group's searches ran against grids that held every object live at its
// turn and perhaps some that earlier groups have paired since: removals only
// shrink the sets.
// - The close tracers at its turn are the searched ones that are still
//   unpaired, in the same ascending order.
// - The m nearest free randoms at its turn: every free random left out of
//   the searched list lies at least as far as the list's last entry, so the
//   free ones of the list, in list order, begin with the m nearest. Where the
//   distances of those m and of the next free one strictly increase, the
//   grid's own search would return these m in this order whatever its visits
//   (only equal squared distances are ordered by its heap's pops, which
//   depend on the live points); the tie test below computes the squared
//   distances as the grid does. Where the list runs out of free randoms
//   first, or ties make the order uncertain, the group's nearest randoms are
//   searched again, on a random grid that has lost everything taken before.
// - The draws are taken by the committing thread alone, in visiting order.
#include "ParallelMatching.hpp"

#include <algorithm>
#include <array>

namespace pravol {
namespace internal {

namespace {

// The two phases of a round.
enum RoundPhase : int { kCloseSearches = 0, kNearSearches = 1 };

// The parts of cells whose removals run at once, on a pairing of `threads`
// threads: one each, so that the removals, which took as long as the
// commits on one thread, take a share of every thread's phase.
constexpr std::size_t kMostParts = 64;
std::size_t removal_parts(std::size_t threads) noexcept {
    return std::clamp<std::size_t>(threads, 1, kMostParts);
}

// The pieces of a phase that are no search: in the first the removals from
// the random grid, in the second the commits, then the removals from the
// tracer grid.
std::size_t serial_pieces(RoundPhase phase, std::size_t parts) noexcept {
    return phase == kCloseSearches ? parts : 1 + parts;
}

// Nearest randoms fetched beyond a group's need, for those that the groups
// committed since its searches take beyond the close tracers that they pair
// (in the benchmark's catalogue of 1e6 tracers, never more than 20). At most
// as many as the group's close tracers: a group with few of them lies where
// few are left, and its search would have to reach much farther.
constexpr std::size_t kMargin = 32;

// A round chooses at most about unpaired / kWindowShare groups, which pair up
// to kGroupSize tracers each: a small share of the unpaired tracers, so that
// few chosen groups find their tracer paired by the groups committed before
// their turn, two rounds later, which wastes their searches (3 % of them at
// N = 1e6).
constexpr std::size_t kWindowShare = 1024;

// The window holds at most about this many searched entries (tracers and
// randoms) per tracer, and no fewer than kLeastWindowEntries in all: a
// group's searches hold a few thousand entries where the tracers are
// uniform, but up to twice the catalogue where its radius spans most of the
// tracers, and a window counted in groups alone would then hold many times
// the catalogue, and its searches in flight ten times more. Room for two
// such groups, as one thread's pairing holds one, and for the groups of a
// uniform catalogue of any size.
constexpr std::size_t kWindowEntriesPerTracer = 4;
constexpr std::size_t kLeastWindowEntries = std::size_t{1} << 16;

// The most nearest randoms that a group's search returns.
std::size_t near_wanted(const GroupSearch& group, int margin) {
    const std::size_t extra = margin >= 0 ? static_cast<std::size_t>(margin) : std::min(kMargin, group.close.size());
    // One beyond the most the group can pair, whose distance bounds theirs.
    return group.close.size() + 1 + extra;
}

// A group leaves the window: its lists go, as they would at its slot's next
// search, and what they held with them.
void retire(GroupQueue& queue, GroupSearch& group) {
    queue.held -= group.entries;
    group.entries = 0;
    std::vector<std::uint32_t>().swap(group.close);
    std::vector<std::uint32_t>().swap(group.near);
}

// The close tracers of a group, on a tracer grid that nobody changes meanwhile.
void search_close(const Setup& setup, const Pairing& pairing, GroupSearch& group) {
    const std::size_t p = 3 * static_cast<std::size_t>(group.tracer);
    const std::vector<double>& tracers = *setup.tracers;
    group.close = pairing.tracers->closeObjects(tracers[p], tracers[p + 1], tracers[p + 2],
                                                kGroupRadius * (*setup.separation)[group.tracer], 0.0);
    std::sort(group.close.begin(), group.close.end());
}

// The nearest randoms of a group, on a random grid that nobody changes
// meanwhile, and where their squared distances first tie.
void search_near(const Setup& setup, const Pairing& pairing, GroupSearch& group, int margin) {
    const std::size_t p = 3 * static_cast<std::size_t>(group.tracer);
    const std::vector<double>& tracers = *setup.tracers;
    const double tx = tracers[p];
    const double ty = tracers[p + 1];
    const double tz = tracers[p + 2];
    const meshsearch::MeshGrid& randoms = *pairing.randoms;
    const std::size_t wanted = near_wanted(group, margin);
    group.near =
        randoms.nearestObjects(static_cast<std::uint32_t>(std::min<std::size_t>(randoms.get_nObjects(), wanted)), tx, ty, tz);
    group.firstTie = group.near.size();
    double previous = 0.0;
    for (std::size_t k = 0; k < group.near.size(); ++k) {
        const std::array<double, 3> at = randoms.get_Position(group.near[k]);
        // As the grid computes it: the negated differences square alike.
        const double d2 = squared_distance(tx, ty, tz, at[0], at[1], at[2]);
        if (k > 0 && d2 == previous) {
            group.firstTie = k - 1;
            break;
        }
        previous = d2;
    }
}

// Removes what the commits paired from the grid. The objects lie anywhere in
// the grid's arrays: looking them all up first lets their cache misses
// overlap, where each removal alone would wait for its own in turn.
void catch_up(meshsearch::MeshGrid& grid, std::vector<std::uint32_t>& removed) {
    for (const std::uint32_t i : removed) {
        (void)grid.isAlive(i);
        (void)grid.get_Position(i);
    }
    for (const std::uint32_t i : removed) grid.removeObject(i);
    removed.clear();
}

// The commits of the searched groups before `end`, in visiting
// order. The random grid has lost what every earlier commit took. Where a
// group's searched randoms cannot tell its nearest ones, they are searched
// again on the random grid once it has lost what this call's commits took
// too: when the grid is the caller's alone (`exclusive`), after removing
// that; otherwise only for the first commit, and the commits stop before
// any later such group.
void commit_searched(const Setup& setup, Pairing& pairing, GroupQueue& queue, std::size_t end, bool exclusive,
                     std::vector<std::uint32_t>& paired) {
    const std::vector<double>& tracers = *setup.tracers;
    std::vector<std::uint32_t>& close = queue.close;
    std::vector<std::uint32_t>& near = queue.near;
    const auto pair = [&](std::uint32_t tracer, std::uint32_t random) {
        pairing.partner[tracer] = random;
        queue.paired.set(tracer);
        queue.taken.set(random);
        paired.push_back(tracer);
        queue.takenRandoms.push_back(random);
        --queue.unpaired;
    };
    bool current = true;
    for (; queue.head < end; ++queue.head) {
        GroupSearch& group = queue.ring[queue.head % queue.ring.size()];
        const std::uint32_t t = group.tracer;
        if (queue.paired.test(t)) {
            retire(queue, group);
            continue;
        }
        close.clear();
        for (const std::uint32_t c : group.close)
            if (!queue.paired.test(c)) close.push_back(c);
        if (close.empty()) {
            retire(queue, group);
            continue;
        }
        const std::size_t m = std::min<std::size_t>(queue.unpaired, close.size());
        // The free random after the m nearest, when there is one, must lie
        // strictly farther than they do.
        const std::size_t need = queue.unpaired > m ? m + 1 : m;
        near.clear();
        std::size_t at = 0;
        for (; at < group.near.size() && near.size() < need; ++at)
            if (!queue.taken.test(group.near[at])) near.push_back(group.near[at]);
        if (near.size() == need && group.firstTie + 1 >= at) {
            near.resize(m);
        } else if (current || exclusive) {
            if (exclusive) catch_up(*pairing.randoms, queue.takenRandoms);
            ++pairing.searchedAgain;
            const std::size_t p = 3 * static_cast<std::size_t>(t);
            near = pairing.randoms->nearestObjects(static_cast<std::uint32_t>(m), tracers[p], tracers[p + 1],
                                                   tracers[p + 2]);
        } else {
            break;
        }
        pair_group(t, close, near, *pairing.draws, pair);
        retire(queue, group);
        current = false;
    }
}

// The choice of the next groups: the tracers next in the visiting
// order that are unpaired now, as many as the ring has room for and as the
// window's entries, counted at the latest groups' size, leave room for: at
// least one when the window is empty, and one alone before any group was
// searched. One paired before its turn is passed over at its commit, as the
// one-thread pairing passes it over.
void choose(const Pairing& pairing, GroupQueue& queue, std::size_t window, std::size_t entries) {
    const std::size_t capacity = queue.ring.size();
    std::size_t count = std::min(window, capacity - (queue.end - queue.head));
    const std::size_t room = queue.perGroup == 0 ? 1
                             : entries > queue.held ? (entries - queue.held) / queue.perGroup
                                                    : 0;
    count = std::min(count, std::max<std::size_t>(room, queue.head == queue.end ? 1 : 0));
    const std::vector<std::uint32_t>& visiting = pairing.visiting;
    queue.closeBegin = queue.end;
    while (count > 0 && queue.scan < visiting.size()) {
        const std::uint32_t t = visiting[queue.scan++];
        if (queue.paired.test(t)) continue;
        queue.ring[queue.end % capacity].tracer = t;
        ++queue.end;
        --count;
    }
    queue.closeEnd = queue.end;
    queue.done = queue.head == queue.end && queue.scan == visiting.size();
}

}  // namespace

namespace {

std::size_t window(const GroupQueue& queue) {
    if (queue.tuning.window > 0) return queue.tuning.window;
    return std::clamp<std::size_t>(queue.unpaired / kWindowShare, 2 * queue.threads, queue.largest);
}

// Counts the groups of this round's searches for nearest randoms into the
// window, their close tracers known now and their randoms at the most that
// the search returns.
void count_searched(GroupQueue& queue) {
    std::size_t total = 0, largestSearched = 0;
    for (std::size_t k = queue.nearBegin; k < queue.nearEnd; ++k) {
        GroupSearch& g = queue.ring[k % queue.ring.size()];
        g.entries = g.close.size() + near_wanted(g, queue.tuning.margin);
        total += g.entries;
        largestSearched = std::max(largestSearched, g.entries);
    }
    queue.held += total;
    // The largest of the latest groups, or less than an eighth below the
    // largest before them: a round of small groups far from a clump must
    // not open the window to many of the clump's.
    queue.perGroup = std::max(largestSearched, queue.perGroup - queue.perGroup / 8);
}

// The most groups that a round searches, for a pairing of n tracers on
// `threads` threads: enough for every thread to search several, and lists
// of three rounds' groups that take about 1 % of the memory per tracer.
std::size_t round_groups(std::size_t n, std::size_t threads, const MatchingTuning& tuning) noexcept {
    return tuning.window > 0 ? tuning.window : std::max(4 * std::max<std::size_t>(1, threads), n / 8192);
}

// The queue's room and the first groups, for a pairing on about `threads`
// threads; the rounds begin with a phase of close searches.
void begin_rounds(const Setup& setup, const Pairing& pairing, GroupQueue& queue, std::size_t threads,
                  const MatchingTuning& tuning) {
    const std::size_t n = setup.n;
    queue.threads = std::max<std::size_t>(1, threads);
    queue.tuning = tuning;
    queue.largest = round_groups(n, queue.threads, tuning);
    queue.entries = std::max(kLeastWindowEntries, kWindowEntriesPerTracer * n);
    // Room for the groups chosen for a round, those that the round searches
    // for nearest randoms, and those searched before whose commits wait.
    queue.ring.resize(3 * queue.largest);
    queue.paired.assign(n);
    queue.taken.assign(n);
    for (std::vector<std::uint32_t>& tracers : queue.pairedTracers) tracers.reserve(queue.ring.size() * kGroupSize);
    queue.takenRandoms.reserve(queue.ring.size() * kGroupSize);
    queue.parts = static_cast<std::uint32_t>(removal_parts(queue.threads));
    queue.tracerParts = pairing.tracers->cellParts(queue.parts);
    queue.randomParts = pairing.randoms->cellParts(queue.parts);
    queue.tracerRemovals.resize(queue.parts);
    queue.randomRemovals.resize(queue.parts);
    queue.unpaired = static_cast<std::uint32_t>(n);
    choose(pairing, queue, window(queue), queue.entries);
}

std::size_t round_pieces(const GroupQueue& queue, RoundPhase phase) noexcept {
    const std::size_t searches = phase == kCloseSearches ? queue.closeEnd - queue.closeBegin : queue.nearEnd - queue.nearBegin;
    return serial_pieces(phase, queue.parts) + searches;
}

void round_piece(const Setup& setup, Pairing& pairing, GroupQueue& queue, RoundPhase phase, std::size_t piece) {
    const std::size_t serial = serial_pieces(phase, queue.parts);
    // Each search reads only the range of its own phase: the commits of
    // the second phase choose the next groups of the first meanwhile.
    const auto group = [&](std::size_t begin) -> GroupSearch& {
        return queue.ring[(begin + (piece - serial)) % queue.ring.size()];
    };
    if (piece >= serial && phase == kCloseSearches) {
        search_close(setup, pairing, group(queue.closeBegin));
    } else if (piece >= serial) {
        search_near(setup, pairing, group(queue.nearBegin), queue.tuning.margin);
    } else if (phase == kCloseSearches) {
        const auto part = static_cast<std::uint8_t>(piece);
        pairing.randoms->removeObjectsOfPart(queue.takenRandoms, queue.randomParts, part, queue.randomRemovals[part]);
    } else if (piece == 0) {
        count_searched(queue);
        commit_searched(setup, pairing, queue, queue.nearBegin, false, queue.pairedTracers[queue.round % 2]);
        choose(pairing, queue, window(queue), queue.entries);
    } else {
        const auto part = static_cast<std::uint8_t>(piece - 1);
        pairing.tracers->removeObjectsOfPart(queue.pairedTracers[(queue.round + 1) % 2], queue.tracerParts, part,
                                             queue.tracerRemovals[part]);
    }
}

// The serial step at the end of the phase: returns whether the pairing is
// done, its partners those of the one-thread pairing; the queue's room then
// goes.
bool end_round_phase(const Setup& setup, Pairing& pairing, GroupQueue& queue, RoundPhase phase) {
    if (phase == kCloseSearches) {
        pairing.randoms->endRemovals(queue.randomRemovals);
        queue.takenRandoms.clear();
        // The groups whose commits stopped in the last round (near the end,
        // where few are left), on a random grid that nobody else reads now.
        commit_searched(setup, pairing, queue, queue.nearBegin, true, queue.pairedTracers[queue.round % 2]);
        catch_up(*pairing.randoms, queue.takenRandoms);
        queue.nearBegin = queue.closeBegin;
        queue.nearEnd = queue.closeEnd;
        return false;
    }
    pairing.tracers->endRemovals(queue.tracerRemovals);
    queue.pairedTracers[(queue.round + 1) % 2].clear();
    ++queue.round;
    if (!queue.done) return false;
    std::vector<GroupSearch>().swap(queue.ring);
    queue.paired.release();
    queue.taken.release();
    for (std::vector<std::uint32_t>& tracers : queue.pairedTracers) std::vector<std::uint32_t>().swap(tracers);
    std::vector<std::uint32_t>().swap(queue.takenRandoms);
    std::vector<std::uint32_t>().swap(queue.close);
    std::vector<std::uint32_t>().swap(queue.near);
    std::vector<std::uint8_t>().swap(queue.tracerParts);
    std::vector<std::uint8_t>().swap(queue.randomParts);
    std::vector<meshsearch::MeshGrid::PartRemovals>().swap(queue.tracerRemovals);
    std::vector<meshsearch::MeshGrid::PartRemovals>().swap(queue.randomRemovals);
    return true;
}

}  // namespace

std::size_t PhasedPairing::most_pieces(std::size_t n, std::size_t threads, const MatchingTuning& tuning) noexcept {
    return std::max(serial_pieces(kNearSearches, removal_parts(threads)) + round_groups(n, threads, tuning), threads);
}

std::size_t PhasedPairing::pieces() const noexcept {
    switch (step_) {
        case Step::Start:
            return 2;
        case Step::Close:
            return round_pieces(queue_, kCloseSearches);
        case Step::Near:
            return round_pieces(queue_, kNearSearches);
        default:
            return threads_;
    }
}

std::size_t PhasedPairing::first(int step, std::size_t pieces, std::size_t threads, std::size_t rank) noexcept {
    const Step kind = static_cast<Step>(step);
    if (kind == Step::Start) return rank + 1 == threads ? 1 : 0;
    if (kind != Step::Close && kind != Step::Near) return rank % pieces;
    const std::size_t serial = serial_pieces(kind == Step::Close ? kCloseSearches : kNearSearches, removal_parts(threads));
    if (rank < serial || pieces <= serial) return rank % pieces;
    return serial + (rank - serial) * (pieces - serial) / (threads - serial);
}

bool PhasedPairing::run(std::size_t piece) {
    const std::size_t n = setup_.n;
    switch (step_) {
        case Step::Start:
            if (piece != 0) return false;
            start_pairing(setup_, r_, timings_, pairing_);
            break;
        case Step::Close:
            round_piece(setup_, pairing_, queue_, kCloseSearches, piece);
            break;
        case Step::Near:
            round_piece(setup_, pairing_, queue_, kNearSearches, piece);
            break;
        case Step::Hold: {
            const IterationRange share = static_share(n, threads_, piece);
            hold_partners(pairing_, share.begin, share.end);
            break;
        }
        case Step::Fill: {
            const IterationRange share = static_share(n, threads_, piece);
            fill_records(setup_, pairing_, records.data(), share.begin, share.end);
            break;
        }
    }
    return true;
}

bool PhasedPairing::end_phase() {
    switch (step_) {
        case Step::Start:
            begin_rounds(setup_, pairing_, queue_, threads_, tuning_);
            step_ = Step::Close;
            return false;
        case Step::Close:
            end_round_phase(setup_, pairing_, queue_, kCloseSearches);
            step_ = Step::Near;
            return false;
        case Step::Near:
            step_ = end_round_phase(setup_, pairing_, queue_, kNearSearches) ? Step::Hold : Step::Close;
            if (step_ == Step::Hold) end_searches(pairing_, setup_.n);
            return false;
        case Step::Hold:
            end_random_grid(r_, pairing_, timings_);
            sweepStart = Clock::now();
            records = PageArray<TracerRecord>(setup_.n);
            step_ = Step::Fill;
            return false;
        case Step::Fill:
            end_pairing(pairing_);
            return true;
    }
    return true;
}

}  // namespace internal
}  // namespace pravol
