#!/usr/bin/env python3
"""Peak memory of lightcone reconstructions against the guide's formula,
N x (560 + 90 x min(R, threads) + 48 x R) + 64 x the randoms given, bytes.

usage: bench_lightcone_memory.py [N:R:T[:M[:mask]] ...]

Each case runs in a fresh process with OMP_NUM_THREADS=T: N tracers and M
randoms (default R x N) drawn uniformly over 150 < ra < 210, 0 < dec < 40,
0.3 < z < 0.5, reconstructed in R realizations with the patch's area, or
with "mask", through a HEALPix map of NSIDE 64 that holds the whole patch
(every random kept; healpy finds its pixels). The peak is the process's VmHWM less its VmRSS just
before the call, so the arrays themselves do not count. Default: N = 1e5
and 3e5, R = 1, 2, 4, 8 and 12 on 1, 2, 4 and 6 threads, and four cases
with a mask or with more randoms. Prints each case's peak, the formula's
figure and their difference, then the largest differences with R at least
the threads and with fewer realizations than threads.
"""
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys
import numpy as np
import pravol

n, r, m, masked = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "mask"
rng = np.random.default_rng(1)


def sky(k):
    ra = rng.uniform(150.0, 210.0, k)
    dec = np.degrees(np.arcsin(rng.uniform(0.0, np.sin(np.radians(40.0)), k)))
    return np.column_stack([ra, dec, rng.uniform(0.3, 0.5, k)])


tracers, randoms = sky(n), sky(m)
where = dict(sky_area_deg2=2210.0)
if masked:
    import healpy

    theta, phi = healpy.pix2ang(64, np.arange(12 * 64 ** 2))
    ra, dec = np.degrees(phi), 90.0 - np.degrees(theta)
    observed = (ra > 140.0) & (ra < 220.0) & (dec > -10.0) & (dec < 50.0)
    where = dict(mask=pravol.Mask.from_array(observed.astype(np.int32)))

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key)) * 1024


before = status("VmRSS:")
pravol.reconstruct_lightcone(tracers, randoms, n_bins=4, distances=pravol.DistanceTable.flat(0.31, 0.68),
                             angle_unit="deg", n_realizations=r, seed=3, verbosity="silent", **where)
print(json.dumps(status("VmHWM:") - before))
"""


def formula(n, r, t, m):
    return n * (560 + 90 * min(r, t) + 48 * r) + 64 * m


def cases(args):
    if args:
        for arg in args:
            parts = arg.split(":")
            n, r, t = (int(float(x)) for x in parts[:3])
            m = int(float(parts[3])) if len(parts) > 3 and parts[3] else r * n
            yield n, r, t, m, len(parts) > 4 and parts[4] == "mask"
        return
    for n in (100_000, 300_000):
        for t in (1, 2, 4, 6):
            for r in (1, 2, 4, 8, 12):
                yield n, r, t, r * n, False
    yield from [(100_000, 4, 4, 400_000, True), (300_000, 8, 6, 2_400_000, True),
                (100_000, 2, 2, 2_000_000, False), (300_000, 2, 6, 3_000_000, False)]


def main():
    worst = {True: None, False: None}
    print("       N   R   T          M  mask  peak MB  formula MB  difference")
    for n, r, t, m, masked in cases(sys.argv[1:]):
        done = subprocess.run([sys.executable, "-c", CHILD, str(n), str(r), str(m), "mask" if masked else "area"],
                              env=dict(os.environ, OMP_NUM_THREADS=str(t)), capture_output=True, text=True)
        if done.returncode:
            sys.exit(done.stderr)
        peak = json.loads(done.stdout)
        difference = formula(n, r, t, m) / peak - 1
        worst[r >= t] = max(worst[r >= t] or 0.0, abs(difference))
        print(f"{n:8d} {r:3d} {t:3d} {m:10d}  {'yes' if masked else 'no':>4}  {peak / 1e6:7.1f}  "
              f"{formula(n, r, t, m) / 1e6:10.1f}  {100 * difference:+9.1f} %", flush=True)
    shown = {k: "none" if v is None else f"{100 * v:.1f} %" for k, v in worst.items()}
    print(f"largest difference: {shown[True]} with R >= threads, {shown[False]} with fewer realizations than threads")


if __name__ == "__main__":
    main()
