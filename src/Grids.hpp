// The cell edges of the engine's grids: fitted to the catalogue, told in the
// detailed progress where they differ from the settings, and the refusal of
// a catalogue that no grid can serve.
#pragma once

#include "Engine.hpp"
#include "pravol/Reconstruct.hpp"

#include <vector>

namespace pravol {
namespace internal {

// The tracer grid's cell edge, for the tracers xs, ys, zs within limits (the
// tracers' box widened by the supplied randoms); throws where no edge serves.
double tracer_cell_edge(const Setup& setup, const std::vector<double>& xs, const std::vector<double>& ys,
                        const std::vector<double>& zs, const std::vector<std::vector<double>>& limits,
                        const Config& config, double representativeSeparation, GridReport* report);

// The random grids' cell edge, fitted to the randoms of the first
// realization over the tracer grid's box (setup.limits); the randoms of the
// other realizations are spread alike.
double random_cell_edge(const Setup& setup, const Config& config, double representativeSeparation,
                        GridReport* report);

}  // namespace internal
}  // namespace pravol
