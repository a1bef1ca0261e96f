"""Writes small catalogues of tracers and randoms with the exact optimum of
their pairing, for the quality test of the reconstruction engine.

Each file assignment-<name>.txt holds a line "N optimum", where optimum is the
smallest mean squared tracer-to-random distance over all one-to-one pairings
(scipy.optimize.linear_sum_assignment), then N tracer rows and N random rows.
The optimum is computed from the values as written, so the C++ test reads
exactly the catalogue that was solved.

Run from anywhere: python tests/data/make_assignment_optimum.py
"""

import io
import os

import numpy as np
from scipy.optimize import linear_sum_assignment
from scipy.spatial.distance import cdist

HERE = os.path.dirname(os.path.abspath(__file__))


def displaced(rng, n, box, amplitude):
    """Uniform points moved by a smooth periodic displacement field."""
    q = rng.uniform(0.0, box, size=(n, 3))
    k = 2.0 * np.pi / box
    phase = rng.uniform(0.0, 2.0 * np.pi, size=3)
    d = np.empty_like(q)
    d[:, 0] = np.sin(k * q[:, 1] + phase[0]) + np.cos(k * q[:, 2])
    d[:, 1] = np.sin(k * q[:, 2] + phase[1]) + np.cos(k * q[:, 0])
    d[:, 2] = np.sin(k * q[:, 0] + phase[2]) + np.cos(k * q[:, 1])
    return np.mod(q + amplitude * d, box)


CATALOGUES = [
    # name, N, seed, box (Mpc/h), displacement amplitude (Mpc/h)
    ("uniform-500", 500, 11, 40.0, 0.0),
    ("displaced-1000", 1000, 12, 50.0, 2.0),
    ("clustered-2000", 2000, 13, 64.0, 5.0),
]


def main():
    for name, n, seed, box, amplitude in CATALOGUES:
        rng = np.random.default_rng(seed)
        tracers = displaced(rng, n, box, amplitude)
        randoms = rng.uniform(0.0, box, size=(n, 3))
        buffer = io.StringIO()
        np.savetxt(buffer, np.vstack([tracers, randoms]), fmt="%.6f")
        rows = np.loadtxt(io.StringIO(buffer.getvalue()))
        cost = cdist(rows[:n], rows[n:], "sqeuclidean")
        r, c = linear_sum_assignment(cost)
        optimum = cost[r, c].sum() / n
        with open(os.path.join(HERE, f"assignment-{name}.txt"), "w") as f:
            f.write(f"{n} {optimum:.17g}\n")
            f.write(buffer.getvalue())
        print(f"{name}: N = {n}, optimum mean squared distance {optimum:.6f}")


if __name__ == "__main__":
    main()
