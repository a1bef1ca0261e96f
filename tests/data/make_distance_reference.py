#!/usr/bin/env python3
"""Writes distance-reference.txt: comoving distances from astropy.cosmology and
linear growth rates from scipy.integrate.solve_ivp (and, for w0 = -1, wa = 0,
from the integral form of the growing mode), for a few flat w0-wa cosmologies,
at the nodes of the tables that DistanceTable tabulates for them and between.

Rerun from anywhere with astropy and scipy installed:
    python tests/data/make_distance_reference.py
"""

import math
import os

import numpy as np
from astropy.cosmology import FlatLambdaCDM, Flatw0waCDM
from scipy.integrate import quad, solve_ivp

C = 2997.92458  # speed of light in 100 km/s: with H0 = 100, astropy's Mpc is Mpc/h

# (OmegaM, w0, wa, zMin, zMax, nSamples)
TABLES = [
    (0.31, -1.0, 0.0, 0.0, 10.0, 50000),  # the default table of the Python layer
    (0.25, -0.9, 0.3, 0.0, 3.0, 2000),
    (0.3, -1.2, -0.5, 0.5, 2.0, 500),  # zMin > 0: the first node comes from [0, zMin]
    (0.05, -0.5, -1.0, 0.0, 10.0, 20000),  # dark energy dominated, strongly evolving w
    (1.0, -1.0, 0.0, 0.0, 5.0, 1000),  # Einstein-de Sitter: f = 1 everywhere
]


def cosmology(om, w0, wa):
    if w0 == -1.0 and wa == 0.0:
        return FlatLambdaCDM(H0=100.0, Om0=om, Tcmb0=0.0)
    return Flatw0waCDM(H0=100.0, Om0=om, w0=w0, wa=wa, Tcmb0=0.0)


def nodes(z_min, z_max, n):
    # The same evaluation order as the table, so the node redshifts agree bit for bit.
    z = [(float(i) * (z_max - z_min)) / float(n - 1) + z_min for i in range(n)]
    z[0], z[-1] = z_min, z_max
    return z


def e2_of_z(z, om, w0, wa):
    de = (1.0 + z) ** (3.0 * (1.0 + w0 + wa)) * math.exp(-3.0 * wa * z / (1.0 + z))
    return om * (1.0 + z) ** 3 + (1.0 - om) * de


def chi_second_derivative(z, om, w0, wa):
    """d^2 chi / dz^2 = c d(1/E)/dz = -c (dE^2/dz) / (2 E^3)."""
    de = (1.0 + z) ** (3.0 * (1.0 + w0 + wa)) * math.exp(-3.0 * wa * z / (1.0 + z))
    dde = de * (3.0 * (1.0 + w0 + wa) / (1.0 + z) - 3.0 * wa / (1.0 + z) ** 2)
    de2 = 3.0 * om * (1.0 + z) ** 2 + (1.0 - om) * dde
    return -C * de2 / (2.0 * e2_of_z(z, om, w0, wa) ** 1.5)


def interpolation_bound(z, z0, z1, om, w0, wa):
    """Bound on |chi(z) - linear interpolant between z0 and z1|: (z - z0)(z1 - z)/2 max|chi''|."""
    grid = np.linspace(z0, z1, 9)
    m = max(abs(chi_second_derivative(x, om, w0, wa)) for x in grid)
    return float(0.5 * (z - z0) * (z1 - z) * m * 1.05)  # 5 % for sampling max|chi''| on a grid


def growth_ode(a, y, om, w0, wa):
    # D'' = 1.5 Om / (a^5 E^2) D - (3/a + dlnE/da) D', with E^2(a) written directly in a.
    d, v = y
    p = -3.0 * (1.0 + w0 + wa)
    px = a**p * math.exp(-3.0 * wa * (1.0 - a))
    e2 = om / a**3 + (1.0 - om) * px
    de2 = -3.0 * om / a**4 + (1.0 - om) * px * (p / a + 3.0 * wa)
    dlne = de2 / (2.0 * e2)
    return [v, 1.5 * om / (a**5 * e2) * d - (3.0 / a + dlne) * v]


def growth_rates(om, w0, wa, z):
    a_end = 1.0 / (1.0 + z[-1])
    a0 = min(a_end / 100.0, 1.0 / 1001.0)
    a_nodes = np.array([1.0 / (1.0 + x) for x in z])
    order = np.argsort(a_nodes)
    sol = solve_ivp(growth_ode, (a0, a_nodes.max()), [a0, 1.0], method="DOP853", t_eval=a_nodes[order],
                    rtol=1e-13, atol=1e-16, args=(om, w0, wa))
    assert sol.success
    f = np.empty(len(z))
    f[order] = sol.t * sol.y[1] / sol.y[0]
    return f


def growth_rate_integral(om, z):
    """Growing mode of LambdaCDM, D = (5 Om / 2) E(a) int_0^a da' / (a' E(a'))^3, and f = dlnD/dlna."""
    a = 1.0 / (1.0 + z)
    e = lambda x: math.sqrt(om / x**3 + (1.0 - om))
    integral, _ = quad(lambda x: 1.0 / (x * e(x)) ** 3, 0.0, a, epsabs=0.0, epsrel=1e-13, limit=200)
    # dlnD/dlna = dlnE/dlna + 1 / (a^2 E^3 I)
    dlne = -1.5 * om / a**3 / e(a) ** 2
    return dlne + 1.0 / (a**2 * e(a) ** 3 * integral)


def main():
    rng = np.random.default_rng(20261215)
    lines = [
        "# Reference values for DistanceTable, written by make_distance_reference.py.",
        "# table <id> <OmegaM> <w0> <wa> <zMin> <zMax> <nSamples>",
        "# node <id> <index> <z> <comoving distance, astropy, Mpc/h>",
        "# off <id> <z> <comoving distance, astropy, Mpc/h> <bound on the linear interpolation error, Mpc/h>",
        "# growth <id> <index> <z> <f, solve_ivp DOP853 rtol 1e-13>",
        "# growth-integral <id> <index> <z> <f, integral form of the LambdaCDM growing mode>",
    ]
    for t, (om, w0, wa, z_min, z_max, n) in enumerate(TABLES):
        lines.append(f"table {t} {om!r} {w0!r} {wa!r} {z_min!r} {z_max!r} {n}")
        cosmo = cosmology(om, w0, wa)
        z = nodes(z_min, z_max, n)
        picked = sorted({0, 1, 2, n // 3, n // 2, n - 2, n - 1} | set(rng.integers(0, n, 12).tolist()))
        for i in picked:
            d = cosmo.comoving_distance(z[i]).value
            lines.append(f"node {t} {i} {z[i]!r} {float(d)!r}")
        segments = sorted(set(rng.integers(0, n - 1, 14).tolist()) | {0, n - 2})
        for k in segments:
            z0, z1 = z[k], z[k + 1]
            for q in (0.5 * (z0 + z1), z0 + (z1 - z0) * float(rng.uniform(0.05, 0.95))):
                d = cosmo.comoving_distance(q).value
                bound = interpolation_bound(q, z0, z1, om, w0, wa)
                lines.append(f"off {t} {q!r} {float(d)!r} {bound!r}")
        f = growth_rates(om, w0, wa, z)
        for i in picked:
            lines.append(f"growth {t} {i} {z[i]!r} {float(f[i])!r}")
        if w0 == -1.0 and wa == 0.0:
            for i in picked:
                fi = growth_rate_integral(om, z[i])
                assert abs(fi - f[i]) < 1e-9 * fi, (fi, f[i])  # the two references agree
                lines.append(f"growth-integral {t} {i} {z[i]!r} {fi!r}")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "distance-reference.txt")
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
