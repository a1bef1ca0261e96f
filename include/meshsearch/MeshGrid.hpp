// Uniform-grid index of 3-D points with nearest-N, nearest-one and
// within-radii searches, removal and appending of objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace meshsearch {

// The index's own failures; they pass through every caller unchanged.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    ~Error() override;
};

// Thrown only for object indices that were never issued or were removed.
class IndexError : public Error {
public:
    explicit IndexError(const std::string& message);
    ~IndexError() override;
};

// A cell offset along x, y and z.
struct GridOffset {
    std::int32_t dx;
    std::int32_t dy;
    std::int32_t dz;
};

class MeshGrid {
public:
    // Holds no box: every query that locates a point fails.
    MeshGrid() = default;

    // limits: empty (the box is derived from the points) or three rows {lo, hi}
    // for x, y and z. The box is widened to whole cells of edge cellsize.
    MeshGrid(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
             double cellsize, const std::vector<std::vector<double>>& limits = {});

    // The cells along each axis of a grid over box (three rows {lo, hi}) with
    // this cell edge, as the constructor counts them: at least 1, and above
    // 2147483647 where the constructor refuses the axis.
    static std::array<double, 3> cellsPerAxis(const std::vector<std::vector<double>>& box, double cellsize);

    // Whether the constructor could lay a grid of this cell edge over box
    // (three rows {lo, hi}): cells within the index's bounds, and the box
    // widened to whole cells within the doubles.
    static bool canLayOut(const std::vector<std::vector<double>>& box, double cellsize);

    // The ordered pairs of distinct objects that would share a cell of a grid
    // built from these arguments: the sum over the cells of n (n - 1). Fails
    // as the constructor does, without building the grid.
    static double sharedCellPairs(const std::vector<double>& x, const std::vector<double>& y,
                                  const std::vector<double>& z, double cellsize,
                                  const std::vector<std::vector<double>>& limits);

    // Deep copies; only the immutable table of shell rows is shared.
    MeshGrid(const MeshGrid& other);
    MeshGrid& operator=(const MeshGrid& other);
    // A moved-from grid is left value-initialised (no box).
    MeshGrid(MeshGrid&& other) noexcept;
    MeshGrid& operator=(MeshGrid&& other) noexcept;
    ~MeshGrid();

    // Appends an object and returns its object index.
    std::uint32_t addObject(double x, double y, double z);
    // Removes live object i from every later search.
    void removeObject(std::uint32_t i);

    // Removal by several threads at once, for a grid that was given all its
    // objects at construction. cellParts puts the cells into `parts` parts
    // (at most 255) of about equal shares of the points and returns the part
    // of each object's cell: objects of distinct parts share no cell, so
    // that their removals touch distinct points.
    std::vector<std::uint8_t> cellParts(std::uint32_t parts) const;
    // What the removals of one part leave for endRemovals.
    struct PartRemovals {
        std::uint32_t removed = 0;
        // The places in the batch of the removals that emptied a cell, and the cells.
        std::vector<std::pair<std::size_t, std::uint64_t>> emptied;
    };
    // Removes the objects of `batch` whose part (cellParts) is `part`, in
    // batch order, each live. Calls for distinct parts may run at once while
    // nothing else uses the grid; endRemovals then leaves the grid exactly as
    // removing the batch one by one would have.
    void removeObjectsOfPart(const std::vector<std::uint32_t>& batch, const std::vector<std::uint8_t>& parts,
                             std::uint8_t part, PartRemovals& out);
    void endRemovals(std::vector<PartRemovals>& parts);

    // (ix * ny + iy) * nz + iz in 64-bit arithmetic.
    std::uint64_t getLinearIndex(std::uint32_t ix, std::uint32_t iy, std::uint32_t iz) const;

    std::uint32_t get_nObjects() const;
    bool isAlive(std::uint32_t i) const;
    std::array<std::uint32_t, 3> get_nCells() const;
    double get_cellsize() const;
    std::vector<std::vector<double>> get_lims() const;
    std::array<std::uint32_t, 3> get_CellCoords(double x, double y, double z) const;
    std::uint64_t get_Cell(double x, double y, double z) const;
    std::vector<std::uint32_t> get_ObjectsInCell(double x, double y, double z) const;
    // The coordinates of object i, live or removed.
    std::array<double, 3> get_Position(std::uint32_t i) const;
    // The live objects in the order of their points, which construction sorts
    // by cell: searches made in this order visit nearby cells one after
    // another and find them in the caches.
    std::vector<std::uint32_t> objectsByCell() const;

    // The N nearest live objects, nearest first; ties in the candidate heap's pop order.
    std::vector<std::uint32_t> nearestObjects(std::uint32_t N, double X, double Y, double Z) const;
    // The same around object i, object i excluded.
    std::vector<std::uint32_t> nearestObjects(std::uint32_t N, std::uint32_t i) const;

    // The nearest live object; the first visited wins among equal distances.
    std::uint32_t nearestObject(double X, double Y, double Z) const;
    // The nearest live object other than i.
    std::uint32_t nearestObject(std::uint32_t i) const;

    // Live objects with Rmin <= distance <= Rmax, in visit order (not sorted).
    std::vector<std::uint32_t> closeObjects(double X, double Y, double Z, double Rmax, double Rmin) const;
    // The same around object i, object i excluded.
    std::vector<std::uint32_t> closeObjects(std::uint32_t i, double Rmax, double Rmin) const;

private:
    struct Search;
    friend struct Search;
    // Lets the tests look at the shells without widening the interface.
    friend struct MeshGridTestAccess;

    // The live points of a cell: point indices start .. start + live - 1. The
    // cell's removed points lie around them, in its share of the points.
    struct CellRange {
        std::uint32_t start;
        std::uint32_t live;
    };
    // A cell of a sparse grid, in an open-addressing table by linear index.
    struct SparseCell {
        std::uint64_t key;
        CellRange range;
    };
    struct ShellTable;
    static std::shared_ptr<const ShellTable> make_shell_table();

    // The range of the cell with this linear index, or null where the
    // construction put no point.
    const CellRange* range_at(std::uint64_t cell) const;
    CellRange* range_at(std::uint64_t cell);
    // Whether the cell is in the list of occupied cells.
    bool was_occupied(std::uint64_t cell) const;
    // Moves the point at index from, with its translations, to index to.
    void move_point(std::uint32_t from, std::uint32_t to);
    // Takes object i, at placed point p of this cell, out of the cell's live
    // points: true where the cell has none left.
    bool take_placed(std::uint32_t i, std::uint32_t p, std::uint64_t cell);
    // Drops the cells that hold nothing from the list of occupied ones, but
    // those in `later`, which still held points at the removal that asks.
    void prune_occupied(const std::vector<std::uint64_t>& later = {});
    // Exchanges every member with other's: the copy and move assignments
    // swap, so that the old cells are freed rather than kept as capacity.
    void swap_with(MeshGrid& other) noexcept;
    // The offsets of shell s as the walks visit them around a cell that sees
    // the whole grid: those with every component within +-(n - 1).
    std::vector<GridOffset> shellOffsets(std::uint32_t s) const;

    std::vector<double> x, y, z;
    std::vector<std::uint32_t> objectToPoint;
    std::vector<std::uint32_t> pointToObject;
    std::vector<std::uint8_t> alive;
    std::uint32_t nObjects = 0;
    double cellsize = 0.0;
    std::array<std::uint32_t, 3> nCells{{0, 0, 0}};
    std::vector<std::vector<double>> lims;
    std::uint32_t nShells = 0;
    // The rows of the first shells; the walks make the others as they go.
    std::shared_ptr<const ShellTable> shells;
    // One range per cell where the grid has few cells for its objects
    // (dense), else one entry per occupied cell (sparse).
    std::vector<CellRange> denseCells;
    std::vector<SparseCell> sparseCells;
    // The cells that held a point after construction, in linear order, for
    // walks that would cross far more empty cells than there are occupied;
    // those emptied by removals since the list was last pruned.
    std::vector<std::array<std::uint32_t, 3>> occupied;
    std::size_t emptied = 0;
    // Points of objects appended after construction, by linear cell index,
    // in the order of their addition.
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> appended;
    // The points placed by the constructor; appended points follow them.
    std::uint32_t nPlaced = 0;
};

}  // namespace meshsearch
