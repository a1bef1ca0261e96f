"""The core's HEALPix pixelisation against healpy: pixels of directions and
neighbours of pixels, in both orderings, with exact equality. A pixel that
differs is accepted only when the direction lies within rounding distance of a
pixel boundary, which is shown by perturbing it by a few units in the last
place and finding healpy's pixel change to ours."""

import numpy as np
import pytest

healpy = pytest.importorskip("healpy")

import harness  # noqa: E402

NSIDES = [1, 2, 16, 1024, 8192, 2**29]
# RING maps of any NSIDE take the division paths instead of the shifts and masks.
CASES = [(n, nest) for n in NSIDES for nest in (False, True)] + [(n, False) for n in (3, 1000, 2**29 - 1)]


def power_of_two(nside):
    return nside & (nside - 1) == 0


def special_angles(nside):
    """Poles, belt edges, cap rings, right ascensions on multiples of pi/2,
    longitudes outside [0, 2pi), and the corners of the pixels of a few rings."""
    theta, phi = [], []
    quarter = np.pi / 2 * np.arange(-8, 13)
    z_edges = np.array([2 / 3, -2 / 3, 0.99, -0.99, 0.0, 1.0, -1.0])
    z_edges = np.concatenate([z_edges, np.nextafter(z_edges, 2), np.nextafter(z_edges, -2)])
    z_edges = np.clip(z_edges, -1, 1)
    for z in z_edges:
        theta.append(np.full(quarter.size, np.arccos(z)))
        phi.append(quarter)
    rng = np.random.default_rng(nside)
    # The poles, exactly and nearly, for every quadrant.
    for t in [0.0, np.pi, 1e-300, 1e-12, np.pi - 1e-12, 0.01, np.nextafter(0.01, 0), 3.13159, np.nextafter(3.13159, 4)]:
        theta.append(np.full(64, t))
        phi.append(rng.uniform(-4 * np.pi, 4 * np.pi, 64))
    # Right ascensions on multiples of pi/2 over all colatitudes.
    t = rng.uniform(0, np.pi, 4000)
    theta.append(np.repeat(t, quarter.size))
    phi.append(np.tile(quarter, t.size))
    # Pixel corners, the boundaries themselves: of face-corner pixels and of random ones.
    if nside <= 8192:
        npix = 12 * nside * nside
        nest = power_of_two(nside)
        corner_pixels = np.concatenate([
            healpy.xyf2pix(nside, *np.meshgrid([0, nside - 1], [0, nside - 1]), np.arange(12)[:, None, None],
                           nest=nest).ravel(),
            rng.integers(0, npix, 3000)])
        corners = healpy.boundaries(nside, np.unique(corner_pixels) % npix, step=1, nest=nest)
        ct, cp = healpy.vec2ang(np.moveaxis(np.atleast_3d(corners), 1, 2).reshape(-1, 3))
        theta.append(ct)
        phi.append(cp)
    return np.concatenate(theta), np.concatenate(phi)


RANDOM = 1_000_000


def directions(nside):
    theta, phi = special_angles(nside)
    rng = np.random.default_rng(12345 + nside)
    n = RANDOM
    theta = np.concatenate([theta, np.arccos(rng.uniform(-1, 1, n))])
    phi = np.concatenate([phi, rng.uniform(0, 2 * np.pi, n)])
    return np.clip(theta, 0, np.pi), phi


# A rounding distance: a few units in the last place of the largest angle, or
# of the length of a vector.
ANGLE_STEP = 8 * np.spacing(2 * np.pi)
VECTOR_STEP = 8 * np.spacing(1.0)


def near_boundary_to(nside, nest, ours, theta=None, phi=None, vectors=None):
    """Whether healpy finds each of our pixels within a rounding distance of
    its direction, by angles or by vector components."""
    reached = np.zeros(ours.size, dtype=bool)
    steps = (-1, 0, 1)
    if vectors is None:
        for dt in steps:
            for dp in steps:
                t = np.clip(theta + dt * ANGLE_STEP, 0, np.pi)
                reached |= healpy.ang2pix(nside, t, phi + dp * ANGLE_STEP, nest=nest) == ours
        return reached
    scale = VECTOR_STEP * np.linalg.norm(vectors, axis=1)
    for dx in steps:
        for dy in steps:
            for dz in steps:
                v = vectors + np.column_stack([dx * scale, dy * scale, dz * scale])
                reached |= healpy.vec2pix(nside, v[:, 0], v[:, 1], v[:, 2], nest=nest) == ours
    return reached


def assert_only_boundary_mismatches(nside, nest, ours, theirs, theta=None, phi=None, vectors=None):
    bad = np.flatnonzero(ours != theirs)
    # The special directions lie on boundaries by design; random ones rarely do.
    n_special = special_angles(nside)[0].size
    assert ((bad >= n_special) & (bad < n_special + RANDOM)).sum() <= 10, "random directions differ"
    if bad.size == 0:
        return
    pick = (lambda a: None if a is None else a[bad])
    reached = near_boundary_to(nside, nest, ours[bad], pick(theta), pick(phi), pick(vectors))
    where = bad[~reached][:5]
    assert reached.all(), (
        f"pixels away from any boundary differ at entries {where}: ours {ours[where]}, healpy {theirs[where]}")


@pytest.mark.parametrize("nside,nest", CASES)
def test_ang2pix_matches_healpy(nside, nest):
    theta, phi = directions(nside)
    ours = harness.ang2pix(nside, theta, phi, nest)
    theirs = healpy.ang2pix(nside, theta, phi, nest=nest)
    assert ours.min() >= 0 and ours.max() < 12 * nside * nside
    assert_only_boundary_mismatches(nside, nest, ours, theirs, theta=theta, phi=phi)


@pytest.mark.parametrize("nside,nest", CASES)
def test_vec2pix_matches_healpy(nside, nest):
    theta, phi = directions(nside)
    rng = np.random.default_rng(7)
    # Lengths other than one: the direction alone decides.
    length = rng.choice([1.0, 1e-3, 3.7, 2.5e5], theta.size)
    x = length * np.sin(theta) * np.cos(phi)
    y = length * np.sin(theta) * np.sin(phi)
    z = length * np.cos(theta)
    # The poles and the axes exactly.
    axes = np.array([[0, 0, 1], [0, 0, -1], [1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0],
                     [1, 1, 0], [-1, -1, 0], [0, 0, 5], [0, 0, -5]], dtype=float)
    x, y, z = (np.concatenate([c, axes[:, i]]) for i, c in enumerate((x, y, z)))
    ours = harness.vec2pix(nside, x, y, z, nest)
    theirs = healpy.vec2pix(nside, x, y, z, nest=nest)
    assert_only_boundary_mismatches(nside, nest, ours, theirs, vectors=np.column_stack([x, y, z]))
    # The north pole is RING pixel 0, the south pole one of the last ring.
    pole = harness.vec2pix(nside, [0, 0], [0, 0], [1, -1], False)
    assert pole[0] == 0 and pole[1] >= 12 * nside * nside - 4


def test_poles_and_full_turns():
    # theta = 0 gives RING pixel 0 on [0, pi/2), 1 on [pi/2, pi), ...; phi = 2 pi and -2 pi are phi = 0.
    for nside in (1, 16, 2**29):
        got = harness.ang2pix(nside, np.zeros(6), [0.0, 1.0, np.pi / 2, np.pi, 2 * np.pi, -2 * np.pi], False)
        assert list(got) == [0, 0, 1, 2, 0, 0]


def neighbour_pixels(nside, rng):
    npix = 12 * nside * nside
    if npix <= 200_000:
        return np.arange(npix, dtype=np.int64)
    # Face borders and corners, where the face tables are used, and random pixels.
    lines = np.concatenate([[0, 1, nside - 2, nside - 1], rng.integers(0, nside, 12)])
    ix, iy, face = np.meshgrid(lines, lines, np.arange(12))
    ring = healpy.xyf2pix(nside, ix.ravel(), iy.ravel(), face.ravel(), nest=False)
    nested = healpy.xyf2pix(nside, ix.ravel(), iy.ravel(), face.ravel(), nest=True) if power_of_two(nside) else []
    return np.unique(np.concatenate([nested, ring, rng.integers(0, npix, 200_000)]).astype(np.int64))


@pytest.mark.parametrize("nside,nest", CASES + [(4, False), (4, True), (8, True), (5, False), (6, False)])
def test_neighbours_match_healpy(nside, nest):
    pixels = neighbour_pixels(nside, np.random.default_rng(nside))
    ours = harness.neighbours(nside, pixels, nest)
    theirs = healpy.get_all_neighbours(nside, pixels, nest=nest)
    np.testing.assert_array_equal(ours, theirs)
    # Missing neighbours only in the W, N, E and S slots.
    assert not (ours[[0, 2, 4, 6]] < 0).any()


def test_nside_one_neighbours_all_cross_faces():
    ours = harness.neighbours(1, np.arange(12), False)
    # The W and E slots of the polar faces do not exist.
    assert (ours[1, :4] == -1).all() and (ours[5, :4] == -1).all()
    assert (ours[1, 8:] == -1).all() and (ours[5, 8:] == -1).all()


def ring_centres(nside, pixels):
    """Centres of RING pixels from the closed formulas of the pixelisation,
    valid for any NSIDE."""
    p = np.asarray(pixels, dtype=np.int64)
    npix, ncap = 12 * nside * nside, 2 * nside * (nside - 1)
    z, phi = np.empty(p.size), np.empty(p.size)
    north, south = p < ncap, p >= npix - ncap
    belt = ~north & ~south
    i = (1 + np.floor(np.sqrt(1 + 2 * p[north] + 0.5)).astype(np.int64)) // 2
    j = p[north] + 1 - 2 * i * (i - 1)
    z[north], phi[north] = 1 - i * i / (3.0 * nside * nside), (j - 0.5) * np.pi / (2 * i)
    q = npix - p[south]
    i = (1 + np.floor(np.sqrt(2 * q - 1 + 0.5)).astype(np.int64)) // 2
    j = 4 * i + 1 - (q - 2 * i * (i - 1))
    z[south], phi[south] = -(1 - i * i / (3.0 * nside * nside)), (j - 0.5) * np.pi / (2 * i)
    b = p[belt] - ncap
    ring, j = b // (4 * nside) + nside, b % (4 * nside) + 1
    odd = np.where((ring + nside) % 2 == 1, 1.0, 0.5)
    z[belt], phi[belt] = (2 * nside - ring) * 2 / (3.0 * nside), (j - odd) * np.pi / (2 * nside)
    return np.arccos(z), phi


@pytest.mark.parametrize("nside", [1, 3, 5, 6, 1000, 8192])
def test_ring_lookup_of_any_nside(nside):
    """NSIDE that are not powers of two take the division paths: every pixel
    centre maps back to its pixel, and the neighbours are mutual and adjacent."""
    npix = 12 * nside * nside
    rng = np.random.default_rng(nside)
    pixels = np.arange(npix) if npix < 500_000 else np.unique(np.concatenate(
        [np.arange(50_000), npix - 1 - np.arange(50_000), rng.integers(0, npix, 200_000)]))
    theta, phi = ring_centres(nside, pixels)
    np.testing.assert_array_equal(harness.ang2pix(nside, theta, phi, False), pixels)
    np.testing.assert_array_equal(pixels, healpy.ang2pix(nside, theta, phi))
    nb = harness.neighbours(nside, pixels, False)
    exists = nb >= 0
    assert exists[[0, 2, 4, 6]].all()
    # Mutual: p lists q, so q lists p.
    back = harness.neighbours(nside, nb[exists], False)
    owners = np.broadcast_to(pixels, nb.shape)[exists]
    assert (back == owners).any(axis=0).all()
    # Adjacent: centres less than two pixel sizes apart, and all eight distinct.
    t2, p2 = ring_centres(nside, nb[exists])
    t1, p1 = np.broadcast_to(theta, nb.shape)[exists], np.broadcast_to(phi, nb.shape)[exists]
    cos_d = np.cos(t1) * np.cos(t2) + np.sin(t1) * np.sin(t2) * np.cos(p1 - p2)
    assert (np.arccos(np.clip(cos_d, -1, 1)) < 2.1 * np.sqrt(4 * np.pi / npix)).all()
    if nside > 1:
        listed = np.where(exists, nb, -np.arange(1, 9)[:, None])
        assert (np.sort(listed, axis=0)[1:] != np.sort(listed, axis=0)[:-1]).all()
