// Uniform-grid index of 3-D points with nearest-N, nearest-one and
// within-radii searches, removal and appending of objects.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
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

// A grid whose cells or offset table cannot be allocated. A std::bad_alloc,
// so that callers treat it as any allocation failure, whose message names
// the cells per axis that were asked for.
class AllocationError : public std::bad_alloc {
public:
    explicit AllocationError(const std::array<std::uint32_t, 3>& nCells);
    ~AllocationError() override;
    const char* what() const noexcept override;

private:
    std::shared_ptr<const std::string> message;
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

    // Deep copies; only the immutable shell table is shared.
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
    // Lets the tests look at the shell table without widening the interface.
    friend struct MeshGridTestAccess;

    std::vector<double> x, y, z;
    std::vector<std::uint32_t> objectToPoint;
    std::vector<std::uint32_t> pointToObject;
    std::vector<std::uint8_t> alive;
    std::uint32_t nObjects = 0;
    double cellsize = 0.0;
    std::array<std::uint32_t, 3> nCells{{0, 0, 0}};
    std::vector<std::vector<double>> lims;
    std::shared_ptr<const std::vector<std::vector<GridOffset>>> shells;
    std::vector<std::vector<std::uint32_t>> cells;
};

}  // namespace meshsearch
