// The storage of the neighbour index: its points sorted by cell, with a
// range per cell or a table of the occupied ones, and the appending and
// removal of objects.
#include "MeshGridInternal.hpp"

#include <algorithm>
#include <utility>

namespace meshsearch {

using namespace internal;

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;

IndexError::IndexError(const std::string& message) : Error(message) {}
IndexError::~IndexError() = default;

MeshGrid::MeshGrid(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<double>& zs,
                   double cellsize_, const std::vector<std::vector<double>>& limits) {
    Layout layout = lay_out(xs, ys, zs, cellsize_, limits);
    const std::size_t N = xs.size();
    cellsize = cellsize_;
    nCells = layout.n;
    lims = std::move(layout.box);
    const std::uint64_t nx = nCells[0], ny = nCells[1], nz = nCells[2];
    nShells = static_cast<std::uint32_t>(std::ceil(std::sqrt(static_cast<double>(nx * nx + ny * ny + nz * nz)) + kSqrt3));
    shells = make_shell_table();

    // Counting sort by cell where cells are few, a comparison sort of the
    // occupied ones otherwise; both stable in the object index.
    std::vector<std::uint64_t> cellOf(N);
    for (std::size_t i = 0; i < N; ++i) cellOf[i] = linear_index(nCells, cell_of(lims, nCells, cellsize, xs[i], ys[i], zs[i]));
    objectToPoint.resize(N);
    pointToObject.resize(N);
    if (layout.cells <= dense_cells_limit(N)) {
        const std::size_t T = static_cast<std::size_t>(layout.cells);
        denseCells.assign(T, CellRange{0, 0});
        for (std::size_t i = 0; i < N; ++i) ++denseCells[cellOf[i]].live;
        std::uint32_t next = 0;
        std::size_t nOccupied = 0;
        for (CellRange& range : denseCells) {
            range.start = next;
            next += range.live;
            nOccupied += range.live > 0 ? 1 : 0;
            range.live = 0;
        }
        for (std::size_t i = 0; i < N; ++i) {
            CellRange& range = denseCells[cellOf[i]];
            const std::uint32_t p = range.start + range.live++;
            pointToObject[p] = static_cast<std::uint32_t>(i);
            objectToPoint[i] = p;
        }
        occupied.reserve(nOccupied);
        std::size_t L = 0;
        for (std::uint32_t ix = 0; ix < nCells[0]; ++ix)
            for (std::uint32_t iy = 0; iy < nCells[1]; ++iy)
                for (std::uint32_t iz = 0; iz < nCells[2]; ++iz, ++L)
                    if (denseCells[L].live > 0) occupied.push_back({ix, iy, iz});
    } else {
        for (std::size_t i = 0; i < N; ++i) pointToObject[i] = static_cast<std::uint32_t>(i);
        std::sort(pointToObject.begin(), pointToObject.end(), [&](std::uint32_t a, std::uint32_t b) {
            return cellOf[a] < cellOf[b] || (cellOf[a] == cellOf[b] && a < b);
        });
        std::size_t nOccupied = 0;
        for (std::size_t p = 0; p < N; ++p) {
            objectToPoint[pointToObject[p]] = static_cast<std::uint32_t>(p);
            if (p == 0 || cellOf[pointToObject[p]] != cellOf[pointToObject[p - 1]]) ++nOccupied;
        }
        // At most half full, so that a probe ends soon.
        std::size_t capacity = 16;
        while (capacity < 2 * nOccupied) capacity *= 2;
        sparseCells.assign(capacity, SparseCell{kNoCell, CellRange{0, 0}});
        occupied.reserve(nOccupied);
        for (std::size_t b = 0; b < N;) {
            const std::uint64_t cell = cellOf[pointToObject[b]];
            std::size_t e = b + 1;
            while (e < N && cellOf[pointToObject[e]] == cell) ++e;
            occupied.push_back(cell_coordinates(nCells, cell));
            std::uint64_t slot = sparse_slot(cell, capacity - 1);
            while (sparseCells[slot].key != kNoCell) slot = (slot + 1) & (capacity - 1);
            sparseCells[slot] = SparseCell{cell, CellRange{static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e - b)}};
            b = e;
        }
    }
    std::vector<std::uint64_t>().swap(cellOf);
    x.resize(N);
    y.resize(N);
    z.resize(N);
    for (std::size_t p = 0; p < N; ++p) {
        const std::uint32_t i = pointToObject[p];
        x[p] = xs[i];
        y[p] = ys[i];
        z[p] = zs[i];
    }
    alive.assign(N, 1);
    nObjects = static_cast<std::uint32_t>(N);
    nPlaced = static_cast<std::uint32_t>(N);
}

const MeshGrid::CellRange* MeshGrid::range_at(std::uint64_t cell) const {
    return denseCells.empty() ? find_sparse(sparseCells, cell) : &denseCells[cell];
}

MeshGrid::CellRange* MeshGrid::range_at(std::uint64_t cell) {
    return const_cast<CellRange*>(static_cast<const MeshGrid&>(*this).range_at(cell));
}

bool MeshGrid::was_occupied(std::uint64_t cell) const {
    const Cell3 c = cell_coordinates(nCells, cell);
    return std::binary_search(occupied.begin(), occupied.end(), c);
}

void MeshGrid::swap_with(MeshGrid& other) noexcept {
    x.swap(other.x);
    y.swap(other.y);
    z.swap(other.z);
    objectToPoint.swap(other.objectToPoint);
    pointToObject.swap(other.pointToObject);
    alive.swap(other.alive);
    std::swap(nObjects, other.nObjects);
    std::swap(cellsize, other.cellsize);
    std::swap(nCells, other.nCells);
    lims.swap(other.lims);
    std::swap(nShells, other.nShells);
    shells.swap(other.shells);
    denseCells.swap(other.denseCells);
    sparseCells.swap(other.sparseCells);
    occupied.swap(other.occupied);
    appended.swap(other.appended);
    std::swap(nPlaced, other.nPlaced);
    std::swap(emptied, other.emptied);
}

MeshGrid::MeshGrid(const MeshGrid& other) = default;

MeshGrid& MeshGrid::operator=(const MeshGrid& other) {
    // Copy and swap: the old cells are freed, not kept as spare capacity.
    MeshGrid copy(other);
    swap_with(copy);
    return *this;
}

MeshGrid::MeshGrid(MeshGrid&& other) noexcept { swap_with(other); }

MeshGrid& MeshGrid::operator=(MeshGrid&& other) noexcept {
    MeshGrid taken(std::move(other));
    swap_with(taken);
    return *this;
}

MeshGrid::~MeshGrid() = default;

std::uint32_t MeshGrid::addObject(double px, double py, double pz) {
    const Cell3 c = cell_of(lims, nCells, cellsize, px, py, pz);
    if (objectToPoint.size() > 4294967294ULL)
        throw Error("too many objects: at most 4294967295 indices can be issued");
    const auto k = static_cast<std::uint32_t>(objectToPoint.size());
    const auto p = static_cast<std::uint32_t>(x.size());
    const std::uint64_t cell = linear_index(nCells, c);
    // Each step is undone if a later one runs out of memory.
    int done = 0;
    try {
        x.push_back(px);
        ++done;
        y.push_back(py);
        ++done;
        z.push_back(pz);
        ++done;
        objectToPoint.push_back(p);
        ++done;
        pointToObject.push_back(k);
        ++done;
        alive.push_back(1);
        ++done;
        const auto slot = appended.try_emplace(cell);
        try {
            slot.first->second.push_back(p);
        } catch (...) {
            if (slot.second) appended.erase(slot.first);
            throw;
        }
    } catch (...) {
        if (done > 5) alive.pop_back();
        if (done > 4) pointToObject.pop_back();
        if (done > 3) objectToPoint.pop_back();
        if (done > 2) z.pop_back();
        if (done > 1) y.pop_back();
        if (done > 0) x.pop_back();
        throw;
    }
    ++nObjects;
    return k;
}

inline bool MeshGrid::take_placed(std::uint32_t i, std::uint32_t p, std::uint64_t cell) {
    // The live points on the nearer side of p move one place towards it, so
    // that the cell keeps its order, and the removed point goes just outside
    // the live ones, where its coordinates stay.
    CellRange& range = *range_at(cell);
    const std::uint32_t first = range.start, last = range.start + range.live - 1;
    const double rx = x[p], ry = y[p], rz = z[p];
    std::uint32_t to;
    if (p - first < last - p) {
        for (std::uint32_t k = p; k > first; --k) move_point(k - 1, k);
        to = first;
        ++range.start;
    } else {
        for (std::uint32_t k = p; k < last; ++k) move_point(k + 1, k);
        to = last;
    }
    x[to] = rx;
    y[to] = ry;
    z[to] = rz;
    pointToObject[to] = i;
    objectToPoint[i] = to;
    --range.live;
    alive[i] = 0;
    return range.live == 0;
}

void MeshGrid::removeObject(std::uint32_t i) {
    check_index(alive, i);
    const std::uint32_t p = objectToPoint[i];
    const std::uint64_t cell = get_Cell(x[p], y[p], z[p]);
    if (p < nPlaced) {
        if (take_placed(i, p, cell) && (appended.empty() || appended.find(cell) == appended.end())) ++emptied;
    } else {
        const auto slot = appended.find(cell);
        std::vector<std::uint32_t>& list = slot->second;
        // Appended in increasing point index, so the point is found by bisection.
        list.erase(std::lower_bound(list.begin(), list.end(), p));
        if (list.empty()) appended.erase(slot);
        alive[i] = 0;
    }
    --nObjects;
    // Walks over the occupied cells take time by their number: once half of
    // them hold nothing any more, they go from the list.
    if (2 * emptied > occupied.size()) prune_occupied();
}

void MeshGrid::prune_occupied(const std::vector<std::uint64_t>& later) {
    const auto empty = [&](const std::array<std::uint32_t, 3>& c) {
        const std::uint64_t L = linear_index(nCells, c);
        const CellRange* r = range_at(L);
        return (r == nullptr || r->live == 0) && appended.find(L) == appended.end() &&
               !std::binary_search(later.begin(), later.end(), L);
    };
    occupied.erase(std::remove_if(occupied.begin(), occupied.end(), empty), occupied.end());
    emptied = 0;
}

std::vector<std::uint8_t> MeshGrid::cellParts(std::uint32_t parts) const {
    if (parts == 0 || parts > 255) throw Error("the cells go into 1 to 255 parts");
    if (nPlaced != objectToPoint.size()) throw Error("the cells of a grid with appended objects have no parts");
    const auto cell_at = [&](std::uint32_t p) { return get_Cell(x[p], y[p], z[p]); };
    // The first point of each part but the first: the first of the cell
    // that holds the first point of the part's equal share. A cell's points,
    // removed ones included, keep its share of the points, which are in
    // cell order.
    std::vector<std::uint32_t> cuts;
    for (std::uint32_t k = 1; k < parts; ++k) {
        const auto t = static_cast<std::uint32_t>(std::uint64_t{k} * nPlaced / parts);
        if (t == 0) continue;
        const std::uint64_t cell = cell_at(t);
        std::uint32_t lo = 0, hi = t;
        while (lo < hi) {
            const std::uint32_t mid = lo + (hi - lo) / 2;
            if (cell_at(mid) < cell)
                lo = mid + 1;
            else
                hi = mid;
        }
        cuts.push_back(lo);
    }
    // The part of each point, in runs along the points, and then of each
    // object from its point: a read per object, not a search of the cuts.
    std::vector<std::uint8_t> byPoint(nPlaced);
    cuts.push_back(nPlaced);
    std::uint32_t from = 0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
        std::fill(byPoint.begin() + from, byPoint.begin() + cuts[k], static_cast<std::uint8_t>(k));
        from = cuts[k];
    }
    std::vector<std::uint8_t> out(objectToPoint.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = byPoint[objectToPoint[i]];
    return out;
}

void MeshGrid::removeObjectsOfPart(const std::vector<std::uint32_t>& batch, const std::vector<std::uint8_t>& parts,
                                   std::uint8_t part, PartRemovals& out) {
    if (parts.size() != alive.size()) throw Error("the parts are not those of this grid's objects");
    out.removed = 0;
    out.emptied.clear();
    // Only the object's part is read before it is known to be this part's:
    // the other parts are changing the rest meanwhile.
    for (std::size_t b = 0; b < batch.size(); ++b) {
        const std::uint32_t i = batch[b];
        if (i < parts.size() && parts[i] != part) continue;
        check_index(alive, i);
        const std::uint32_t p = objectToPoint[i];
        const std::uint64_t cell = get_Cell(x[p], y[p], z[p]);
        if (take_placed(i, p, cell)) out.emptied.emplace_back(b, cell);
        ++out.removed;
    }
}

void MeshGrid::endRemovals(std::vector<PartRemovals>& parts) {
    std::vector<std::pair<std::size_t, std::uint64_t>> events;
    for (PartRemovals& part : parts) {
        nObjects -= part.removed;
        events.insert(events.end(), part.emptied.begin(), part.emptied.end());
        part.removed = 0;
        part.emptied.clear();
    }
    // As removeObject would: each emptied cell counted in batch order, and
    // the list pruned after any that leaves half of it empty, while the
    // cells that later removals empty still held points.
    std::sort(events.begin(), events.end());
    for (std::size_t e = 0; e < events.size(); ++e) {
        ++emptied;
        if (2 * emptied <= occupied.size()) continue;
        std::vector<std::uint64_t> later;
        for (std::size_t f = e + 1; f < events.size(); ++f) later.push_back(events[f].second);
        std::sort(later.begin(), later.end());
        prune_occupied(later);
    }
}

void MeshGrid::move_point(std::uint32_t from, std::uint32_t to) {
    x[to] = x[from];
    y[to] = y[from];
    z[to] = z[from];
    const std::uint32_t object = pointToObject[from];
    pointToObject[to] = object;
    objectToPoint[object] = to;
}

std::uint64_t MeshGrid::getLinearIndex(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz) const {
    return linear_index(nCells, {ix, iy, iz});
}

std::uint32_t MeshGrid::get_nObjects() const { return nObjects; }

bool MeshGrid::isAlive(std::uint32_t i) const { return i < alive.size() && alive[i] == 1; }

std::array<std::uint32_t, 3> MeshGrid::get_nCells() const { return nCells; }

double MeshGrid::get_cellsize() const { return cellsize; }

std::vector<std::vector<double>> MeshGrid::get_lims() const { return lims; }

std::array<std::uint32_t, 3> MeshGrid::get_CellCoords(double px, double py, double pz) const {
    return cell_of(lims, nCells, cellsize, px, py, pz);
}

std::uint64_t MeshGrid::get_Cell(double px, double py, double pz) const {
    return linear_index(nCells, cell_of(lims, nCells, cellsize, px, py, pz));
}

std::vector<std::uint32_t> MeshGrid::get_ObjectsInCell(double px, double py, double pz) const {
    const std::uint64_t cell = linear_index(nCells, cell_of(lims, nCells, cellsize, px, py, pz));
    std::vector<std::uint32_t> out;
    if (const CellRange* range = range_at(cell))
        for (std::uint32_t p = range->start; p < range->start + range->live; ++p) out.push_back(pointToObject[p]);
    const auto extra = appended.find(cell);
    if (extra != appended.end())
        for (const std::uint32_t p : extra->second) out.push_back(pointToObject[p]);
    return out;
}

std::array<double, 3> MeshGrid::get_Position(std::uint32_t i) const {
    if (i >= objectToPoint.size()) throw IndexError("object index out of range");
    const std::uint32_t p = objectToPoint[i];
    return {x[p], y[p], z[p]};
}

std::vector<std::uint32_t> MeshGrid::objectsByCell() const {
    std::vector<std::uint32_t> out;
    out.reserve(nObjects);
    for (const std::uint32_t i : pointToObject)
        if (alive[i]) out.push_back(i);
    return out;
}

}  // namespace meshsearch
