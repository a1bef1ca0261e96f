"""Reconstruct a mock lightcone over a masked footprint and score it against the true displacements.

The mock: a footprint given as a HEALPix map (RING ordering) of a patch of sky
with two holes (and, with --star-holes, small holes drawn at random); tracers
start at Lagrangian positions q in the volume of that footprint between two
redshifts, with a density that falls with redshift as in a flux-limited
survey (and, with --bias B, B times the matter's density contrast), are
moved to real space by a smooth displacement field psi(q) (the gradient of
a sum of long-wavelength plane waves), and then to redshift space by the
linear line-of-sight distortion f(z) (psi . n) n, n the direction of
q + psi and f the growth rate of the cosmology. Randoms sample the same
volume with the same density, as the Lagrangian positions do; a lightcone
has no box to draw them in, so they are always supplied, R times as many as
tracers.

pravol selects the objects by the mask and the redshift cut, pairs every
tracer with a random in R realizations, rejects the displacements that cross
unobserved pixels (unless --no-reject), and moves the tracers to real space
with a b(z) table. The script writes the four product files as FITS, reads
them back, and compares the mean of (random - tracer), read from the
displacements file, with the truth q - s (s the redshift-space position):
component by component, and along the line of sight, where the distortion
acts, in the interior and near the holes and edges of the footprint; then
the corrected distances with the real-space ones. With matplotlib it also
saves a figure.

Run: python examples/lightcone_reconstruction.py [--tracers N] [--realizations R] [--nside NSIDE]
         [--star-holes FRACTION [--star-hole-nside NSIDE]] [--bias B] [--no-reject] [--output DIR]
"""

import argparse
import os
import tempfile
import time

import numpy as np

import pravol
# The smooth field of the box example, run from the same folder.
from box_reconstruction import displacement_field

# The footprint, in degrees: a patch of sky with two holes, as a survey mask
# with bright stars or missing fields would have.
PATCH_RA, PATCH_DEC = (150.0, 210.0), (0.0, 40.0)
HOLES = [((168.0, 174.0), (10.0, 30.0)), ((190.0, 200.0), (22.0, 28.0))]


def ring_pixel_centres(nside):
    """Right ascension and declination, in degrees, of the centres of the
    HEALPix pixels of NSIDE nside in RING order."""
    npix = 12 * nside * nside
    ncap = 2 * nside * (nside - 1)
    p = np.arange(npix)
    z, phi = np.empty(npix), np.empty(npix)
    north, south = p < ncap, p >= npix - ncap
    belt = ~north & ~south
    # In a polar cap ring i (from the pole, from 1) holds 4i pixels.
    for cap, index, sign in ((north, p[north], 1.0), (south, npix - 1 - p[south], -1.0)):
        i = np.floor((1 + np.sqrt(1 + 2 * index)) / 2).astype(np.int64)
        j = index - 2 * i * (i - 1)
        z[cap] = sign * (1 - i * i / (3.0 * nside * nside))
        phi[cap] = (j + 0.5) * np.pi / (2 * i)
        if sign < 0:
            phi[cap] = 2 * np.pi - phi[cap]
    # Equatorial rings hold 4 nside pixels each, every other ring shifted by half a pixel.
    b = p[belt] - ncap
    i = b // (4 * nside) + nside
    z[belt] = (2 * nside - i) * 2.0 / (3 * nside)
    phi[belt] = (b % (4 * nside) + 0.5 * ((i - nside + 1) % 2)) * np.pi / (2 * nside)
    return np.degrees(phi), np.degrees(np.arcsin(z))


def footprint_map(nside, star_holes=0.0, hole_nside=None, seed=0):
    """A full-sky map, 1 on the observed pixels and 0 elsewhere. star_holes
    removes that fraction of the footprint's pixels of NSIDE hole_nside (by
    default nside, at most nside), drawn at random: holes of one such pixel."""
    ra, dec = ring_pixel_centres(nside)
    observed = (ra > PATCH_RA[0]) & (ra < PATCH_RA[1]) & (dec > PATCH_DEC[0]) & (dec < PATCH_DEC[1])
    for (ra_lo, ra_hi), (dec_lo, dec_hi) in HOLES:
        observed &= ~((ra > ra_lo) & (ra < ra_hi) & (dec > dec_lo) & (dec < dec_hi))
    if star_holes > 0:
        coarse = footprint_map(hole_nside or nside)
        stars = np.random.default_rng((seed, 1)).choice(np.flatnonzero(coarse), round(star_holes * coarse.sum()),
                                                        replace=False)
        # A pixel is lost when its centre falls in a star hole, which keeps a
        # hole's size whatever the NSIDE of the map.
        clear = np.ones_like(coarse)
        clear[stars] = 0
        observed &= pravol.Mask.from_array(clear).allows(ra, dec, angle_unit="deg")
    return observed.astype(np.int32)


def selection(z, z_range):
    """The fraction of objects observed at redshift z: the density of the
    mock falls with redshift, as that of a flux-limited survey does."""
    return np.exp(-(z - z_range[0]) / 0.2)


def in_footprint(n, mask, distances, z_range, rng):
    """n Cartesian positions, Mpc/h, in the comoving volume of the observed
    pixels between two redshifts, with the density of selection(z)."""
    lo, hi = np.asarray(distances.distance_at(list(z_range))) ** 3
    rows = []
    while sum(len(r) for r in rows) < n:
        m = 2 * n
        ra = rng.uniform(*PATCH_RA, m)
        dec = np.degrees(np.arcsin(rng.uniform(*np.sin(np.radians(PATCH_DEC)), m)))
        keep = mask.allows(ra, dec, angle_unit="deg")
        d = np.cbrt(rng.uniform(lo, hi, m))
        keep &= rng.uniform(0.0, 1.0, m) < selection(distances.redshift_at(d), z_range)
        ra, dec, d = np.radians(ra[keep]), np.radians(dec[keep]), d[keep]
        rows.append(d[:, None] * np.column_stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)]))
    return np.concatenate(rows)[:n]


def make_mock(n_tracers, n_randoms, mask, distances, z_range, rms, bias, seed):
    rng = np.random.default_rng(seed)
    if bias == 1.0:
        lagrangian = in_footprint(n_tracers, mask, distances, z_range, rng)
        psi = displacement_field(lagrangian, rms, rng, wavelength=(80.0, 300.0))
    else:
        # Biased tracers: Lagrangian positions kept with a probability
        # proportional to 1 + (b - 1) delta, delta = -div psi the linear density
        # contrast of the field, so that in real space their density contrast
        # is b delta, where the randoms' matter would have delta.
        candidates = in_footprint(4 * n_tracers, mask, distances, z_range, rng)
        psi, div = displacement_field(candidates, rms, rng, wavelength=(80.0, 300.0), divergence=True)
        weight = np.clip(1.0 - (bias - 1.0) * div, 0.0, None)
        keep = np.flatnonzero(rng.uniform(0.0, weight.max(), len(weight)) < weight)[:n_tracers]
        if len(keep) < n_tracers:
            raise SystemExit(f"--bias {bias:g} keeps {len(keep)} of the {n_tracers} tracers asked for; use a bias "
                             f"nearer 1 or a smaller --rms")
        lagrangian, psi = candidates[keep], psi[keep]
    real_space = lagrangian + psi
    los = real_space / np.linalg.norm(real_space, axis=1)[:, None]
    z_real = distances.redshift_at(np.linalg.norm(real_space, axis=1))
    f = distances.growth_rate_at(z_real)
    redshift_space = real_space + (f * (psi * los).sum(axis=1))[:, None] * los
    randoms = in_footprint(n_randoms, mask, distances, z_range, rng)
    return lagrangian, real_space, redshift_space, randoms


def clear_of_ends(sky_deg, distances, z_range, margin):
    """Tracers at least margin Mpc/h from the redshift ends of the mock."""
    d = distances.distance_at(sky_deg[:, 2])
    ends = distances.distance_at(list(z_range))
    return (d > ends[0] + margin) & (d < ends[1] - margin)


def clear_of_holes(sky_deg, distances, mask, margin):
    """Tracers at least margin Mpc/h from every unobserved pixel (tested at
    eight points around each)."""
    d = distances.distance_at(sky_deg[:, 2])
    inside = np.ones(len(sky_deg), dtype=bool)
    radius = np.degrees(margin / d)
    for angle in np.arange(8) * np.pi / 4:
        dec = np.clip(sky_deg[:, 1] + radius * np.sin(angle), -90.0, 90.0)
        ra = sky_deg[:, 0] + radius * np.cos(angle) / np.cos(np.radians(sky_deg[:, 1]))
        inside &= mask.allows(ra, dec, angle_unit="deg")
    return inside


def fit_slope(truth, estimate):
    """The least-squares slope, through the origin, of estimate on truth."""
    return (truth @ estimate) / (truth @ truth)


def score(name, truth, estimate, usable, inner):
    corr_all = np.corrcoef(truth[usable], estimate[usable])[0, 1]
    corr_in = np.corrcoef(truth[inner], estimate[inner])[0, 1]
    slope = fit_slope(truth[inner], estimate[inner])
    print(f"{name:>5}  {truth[usable].std():8.3f}  {estimate[usable].std():8.3f}  {corr_all:11.3f}  {corr_in:16.3f}"
          f"  {slope:16.3f}")
    return corr_in


def save_figure(path, truth_los, estimate_los, profile):
    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no figure")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 4.2))
    left.hexbin(truth_los, estimate_los, gridsize=60, mincnt=1, cmap="viridis", bins="log")
    lim = np.percentile(np.abs(truth_los), 99.5)
    left.plot([-lim, lim], [-lim, lim], "w--", lw=1)
    left.set(xlim=(-lim, lim), ylim=(-1.5 * lim, 1.5 * lim), xlabel="true line-of-sight displacement, Mpc/h",
             ylabel="recovered, Mpc/h", title="line-of-sight displacement, interior tracers")
    right.plot(profile.values[:, 0], profile.values[:, 1], "o-")
    right.set_ylim(bottom=0.0)
    right.set(xlabel="redshift", ylabel="mean particle separation, Mpc/h", title="mps(z) of the kept tracers")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"figure: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tracers", type=int, default=100_000, help="tracers of the mock (default 100000)")
    parser.add_argument("--realizations", type=int, default=4,
                        help="realizations; the mock has that many randoms per tracer (default 4)")
    parser.add_argument("--bins", type=int, default=8, help="redshift bins of the mps profile")
    parser.add_argument("--nside", type=int, default=64, help="NSIDE of the footprint map")
    parser.add_argument("--star-holes", type=float, default=0.0, metavar="FRACTION",
                        help="remove this fraction of the footprint's pixels at random, as star holes of one pixel "
                             "(default 0)")
    parser.add_argument("--star-hole-nside", type=int, metavar="NSIDE",
                        help="NSIDE of the star holes' pixels, at most --nside (default: --nside); a smaller one "
                             "keeps the holes' size on a finer map")
    parser.add_argument("--rms", type=float, default=8.0, help="rms of the real-space displacement, Mpc/h")
    parser.add_argument("--bias", type=float, default=1.0,
                        help="linear bias of the mock's tracers, which the correction's b(z) table follows "
                             "(default 1: they follow the displacement like matter)")
    parser.add_argument("--no-reject", action="store_true",
                        help="keep the displacements that cross unobserved pixels (reject_crossings=False)")
    parser.add_argument("--sigma", type=float, default=10.0, help="width of the real-space correction, Mpc/h")
    parser.add_argument("--seed", type=int, default=2024)
    parser.add_argument("--output", metavar="DIR",
                        help="directory for the product files and the figure (made if missing); default: a new "
                             "temporary directory, kept and printed, so that no file of yours is overwritten")
    args = parser.parse_args()
    if not 0.0 <= args.star_holes < 1.0:
        parser.error("--star-holes is a fraction of the pixels, in [0, 1)")
    if not 0.0 < args.bias <= 3.0:
        parser.error("--bias must lie in (0, 3]")
    if args.star_hole_nside is not None and not 1 <= args.star_hole_nside <= args.nside:
        parser.error("--star-hole-nside must lie in [1, --nside]")

    output = args.output or tempfile.mkdtemp(prefix="pravol-lightcone-")
    os.makedirs(output, exist_ok=True)
    start = time.perf_counter()

    distances = pravol.DistanceTable.flat(0.31, 0.68)  # Omega_m, h
    mask = pravol.Mask.from_array(footprint_map(args.nside, args.star_holes, args.star_hole_nside, args.seed))
    # The redshift range of the Lagrangian positions; tracers displaced beyond
    # it, or onto a hole, are left out by the cut and the mask.
    z_range = (0.3, 0.5)
    lagrangian, real_space, tracers, randoms = make_mock(args.tracers, args.tracers * args.realizations, mask,
                                                         distances, z_range, args.rms, args.bias, args.seed)
    tracers_sky = pravol.to_sky(tracers, distances, angle_unit="deg")
    randoms_sky = pravol.to_sky(randoms, distances, angle_unit="deg")
    biased = f", linear bias {args.bias:g}" if args.bias != 1.0 else ""
    stars = (f", {100 * args.star_holes:g} % of its pixels of NSIDE {args.star_hole_nside or args.nside} removed as "
             f"star holes" if args.star_holes else "")
    print(f"mock: {len(tracers)} tracers and {len(randoms)} randoms over {mask.sky_area_deg2:.0f} deg^2 "
          f"(NSIDE {mask.nside}{stars}), {z_range[0]:g} < z < {z_range[1]:g}, displacement rms {args.rms:g} Mpc/h{biased} "
          f"({time.perf_counter() - start:.1f} s)")

    # The progress lines are printed by the calls themselves.
    result = pravol.reconstruct_lightcone(tracers_sky, randoms_sky, mask=mask, n_bins=args.bins, distances=distances,
                                          angle_unit="deg", redshift_cut=z_range,
                                          n_realizations=args.realizations, seed=args.seed,
                                          reject_crossings=not args.no_reject)

    # Unbiased, the mock's tracers follow the displacement like matter. The
    # reconstruction recovers about (b + f) psi along the line of sight, so
    # f/(b + f) of it is the distortion; f/(b' + 3f/5) equals that for
    # b' = b + 2f/5, tabulated here.
    nodes = np.linspace(0.25, 0.55, 7)
    bias = pravol.BiasTable(nodes, args.bias + 0.4 * distances.growth_rate_at(nodes))
    catalog = pravol.real_space_lightcone(result, distances=distances, bias=bias, sigma=args.sigma)

    files = {name: os.path.join(output, name + ".fits")
             for name in ("displacements", "displacement_field", "real_space_catalog", "mps_profile")}
    pravol.io.write_displacements(files["displacements"], result)
    pravol.io.write_displacement_field(files["displacement_field"], result)
    pravol.io.write_real_space_catalog(files["real_space_catalog"], catalog)
    pravol.io.write_mps_profile(files["mps_profile"], result.mps_profile)
    print(f"products: {', '.join(os.path.basename(f) for f in files.values())} in {output}")

    # Everything below is read back from the files.
    displacements = pravol.io.read(files["displacements"], ["tracX", "tracY", "tracZ", "displX", "displY", "displZ",
                                                            "tracRA", "tracDec", "tracRed"],
                                   integer_columns=["nValidRec", "outsideRedshiftCut", "outsideMask"])
    position, estimate, sky = np.hsplit(displacements.values, 3)
    usable = displacements.integers[:, 0] > 0
    took_part = (displacements.integers[:, 1:] == 0).all(axis=1)
    corrected = pravol.io.read(files["real_space_catalog"], ["tracX", "tracY", "tracZ"], integer_columns=["status"])
    profile = pravol.io.read(files["mps_profile"], ["redshift", "MPS"])

    truth = lagrangian - tracers
    separation = profile.values[:, 1].max()
    away = clear_of_ends(sky, distances, z_range, 2.0 * separation)
    interior = took_part & away & clear_of_holes(sky, distances, mask, 2.0 * separation)
    inner = usable & interior
    # Away from the redshift ends but within a separation of a hole or an edge
    # of the footprint, where the rejection of mask crossings acts.
    near = took_part & away & ~clear_of_holes(sky, distances, mask, separation)
    print(f"{usable.sum()} of {result.n_objects} tracers with a valid displacement, {inner.sum()} of them "
          f"in the interior; seed {result.seed}")
    print(" axis  rms true  rms rec.  corr. (all)  corr. (interior)  slope (interior)")
    for axis, name in enumerate("xyz"):
        score(name, truth[:, axis], estimate[:, axis], usable, inner)
    truth_los = pravol.radial_projection(truth, position)
    estimate_los = pravol.radial_projection(np.where(usable[:, None], estimate, 0.0), position)
    corr_los = score("los", truth_los, estimate_los, usable, inner)

    # The correction should take the tracers back to their real-space distances.
    moved = corrected.integers[:, 0] <= 1
    truth_distance = np.linalg.norm(real_space[moved], axis=1)
    before = np.sqrt(np.mean((np.linalg.norm(tracers[moved], axis=1) - truth_distance) ** 2))
    after = np.sqrt(np.mean((np.linalg.norm(corrected.values[moved], axis=1) - truth_distance) ** 2))
    print(f"real space: {moved.sum()} tracers moved; rms error of their distance {before:.3f} Mpc/h "
          f"in redshift space, {after:.3f} Mpc/h after the correction")
    corrected_distance = np.full(len(tracers), np.nan)
    corrected_distance[moved] = np.linalg.norm(corrected.values[moved], axis=1)
    distance_error = corrected_distance - np.linalg.norm(real_space, axis=1)
    for name, group in ((f"near holes and edges (within {separation:.1f} Mpc/h)", near), ("interior", interior)):
        scored = group & usable
        error = estimate_los[scored] - truth_los[scored]
        print(f"{name}: {scored.sum()} tracers with a valid displacement, of {group.sum()}; line of sight: "
              f"correlation {np.corrcoef(truth_los[scored], estimate_los[scored])[0, 1]:.3f}, "
              f"slope {fit_slope(truth_los[scored], estimate_los[scored]):.3f}, rms error {np.sqrt(np.mean(error ** 2)):.2f} "
              f"Mpc/h; distance after the correction: rms error {np.sqrt(np.mean(distance_error[group & moved] ** 2)):.3f} "
              f"Mpc/h for {(group & moved).sum()} moved")
    print(f"line-of-sight correlation (interior) {corr_los:.3f}")

    save_figure(os.path.join(output, "lightcone_reconstruction.png"), truth_los[inner], estimate_los[inner], profile)
    print(f"total {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
