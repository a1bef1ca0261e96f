// The shells of cells around a query's cell: the table of the first shells'
// rows, shared by every grid, and the offsets of a shell as the walks visit
// them.
#include "MeshGridInternal.hpp"

namespace meshsearch {

using namespace internal;

std::shared_ptr<const MeshGrid::ShellTable> MeshGrid::make_shell_table() {
    auto table = std::make_shared<ShellTable>();
    for (std::uint32_t s = 0; s < kTableShells; ++s) {
        table->first[s] = static_cast<std::uint32_t>(table->rows.size());
        const std::int64_t reach = static_cast<std::int64_t>(s) + 1;
        rows_of_shell(s, -reach, reach, -reach, reach, [&](const ShellRow& row) {
            table->rows.push_back(row);
            return true;
        });
    }
    table->first[kTableShells] = static_cast<std::uint32_t>(table->rows.size());
    return table;
}

std::vector<GridOffset> MeshGrid::shellOffsets(std::uint32_t s) const {
    std::vector<GridOffset> out;
    std::int64_t reach[3];
    for (int a = 0; a < 3; ++a) reach[a] = static_cast<std::int64_t>(nCells[a]) - 1;
    const std::int64_t r = static_cast<std::int64_t>(s) + 1;
    rows_of_shell(s, std::max(-r, -reach[0]), std::min(r, reach[0]), std::max(-r, -reach[1]), std::min(r, reach[1]),
                  [&](const ShellRow& row) {
                      std::int64_t runs[2][2];
                      const int nRuns = runs_of_row(row, runs);
                      for (int k = 0; k < nRuns; ++k)
                          for (std::int64_t dz = std::max(runs[k][0], -reach[2]); dz <= std::min(runs[k][1], reach[2]);
                               ++dz)
                              out.push_back(GridOffset{row.dx, row.dy, static_cast<std::int32_t>(dz)});
                      return true;
                  });
    return out;
}

}  // namespace meshsearch
