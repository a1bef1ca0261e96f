// Writers of the package's products: the displacements of a reconstruction,
// its displacement field, the real-space catalogue of a correction and the
// mean-particle-separation profile, as ASCII or FITS tables chosen by the
// file name. Every product names itself in the keyword PRODUCT and carries
// the package version in PRAVOLV.
#pragma once

#include "pravol/Lightcone.hpp"
#include "pravol/RSD.hpp"
#include "pravol/Reconstruct.hpp"
#include "pravol/Table.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pravol::io {

// Column groups of the displacements file. TracerSky, LagrangianSky and
// Selection describe a lightcone only.
enum class DisplacementGroup : std::int32_t {
    Index = 0,
    TracerSky = 1,
    LagrangianSky = 2,
    Tracer = 3,
    Lagrangian = 4,
    Displacement = 5,
    ValidRealizations = 6,
    Selection = 7,
};

// Column groups of the real-space catalogue. Sky describes a lightcone only.
enum class CatalogGroup : std::int32_t {
    Index = 0,
    Sky = 1,
    Cartesian = 2,
    ValidRealizations = 3,
    Neighbours = 4,
    Shift = 5,
    Status = 6,
};

// One row per tracer, the groups in the order given; an empty list chooses
// the defaults of the result's geometry: (Tracer, Lagrangian, Displacement,
// ValidRealizations) for a box, (TracerSky, LagrangianSky, Tracer,
// Lagrangian, Displacement, ValidRealizations, Selection) for a lightcone.
void writeDisplacements(const std::string& path, const Result& result, const std::vector<DisplacementGroup>& groups);

// One row per realization and tracer, realization-major, 17 significant digits.
void writeDisplacementField(const std::string& path, const Result& result);

// One row per tracer; an empty list chooses (Cartesian, ValidRealizations,
// Neighbours, Status) for a box and (Sky, Cartesian, ValidRealizations,
// Neighbours, Status) for a lightcone.
void writeRealSpaceCatalog(const std::string& path, const RealSpaceCatalog& catalog,
                           const std::vector<CatalogGroup>& groups);

// One row per redshift bin.
void writeMpsProfile(const std::string& path, const MpsProfile& profile);

}  // namespace pravol::io
