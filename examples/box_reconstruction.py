"""Reconstruct a mock box catalogue and compare the recovered displacements
with the true ones.

The mock: tracers start at uniform Lagrangian positions q in a cube, are
moved to real space by a smooth displacement field psi(q) (the gradient of a
sum of long-wavelength plane waves), and then to redshift space by the linear
line-of-sight distortion along z, s = q + psi + f psi_z z. Randoms sample the
cube uniformly, as the Lagrangian positions do. pravol pairs every tracer
with a random in several realizations; the mean of (random - tracer) over the
realizations estimates q - s, which the script compares with the truth axis
by axis.

Run: python examples/box_reconstruction.py [--tracers N] [--realizations R]
"""

import argparse
import time

import numpy as np

import pravol


def displacement_field(q, rms, rng, n_waves=24, wavelength=(60.0, 250.0), divergence=False):
    """psi(q) = -grad phi for phi a sum of plane waves, scaled to a given rms;
    with divergence=True, also div psi(q), of the same waves and scale."""
    lengths = rng.uniform(*wavelength, n_waves)
    directions = rng.normal(size=(n_waves, 3))
    directions /= np.linalg.norm(directions, axis=1)[:, None]
    k = directions * (2.0 * np.pi / lengths)[:, None]
    phase = rng.uniform(0.0, 2.0 * np.pi, n_waves)
    # Equal potential amplitudes per wave; the longest waves dominate less
    # than in a real spectrum, which keeps the field smooth on the box scale.
    amplitude = 1.0 / np.linalg.norm(k, axis=1)
    psi, div = np.zeros_like(q), np.zeros(len(q))
    for j in range(n_waves):
        psi += (amplitude[j] * np.sin(q @ k[j] + phase[j]))[:, None] * k[j][None, :]
        if divergence:
            div += amplitude[j] * (k[j] @ k[j]) * np.cos(q @ k[j] + phase[j])
    scale = rms / np.sqrt((psi ** 2).sum(axis=1).mean())
    return (psi * scale, div * scale) if divergence else psi * scale


def make_mock(n_tracers, n_randoms, box, rms, growth_rate, seed):
    rng = np.random.default_rng(seed)
    lagrangian = rng.uniform(0.0, box, (n_tracers, 3))
    psi = displacement_field(lagrangian, rms, rng)
    redshift_space = lagrangian + psi
    redshift_space[:, 2] += growth_rate * psi[:, 2]
    randoms = rng.uniform(0.0, box, (n_randoms, 3))
    return lagrangian, redshift_space, randoms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tracers", type=int, default=200_000)
    parser.add_argument("--realizations", type=int, default=8)
    parser.add_argument("--box", type=float, default=500.0, help="edge of the cube, Mpc/h")
    parser.add_argument("--rms", type=float, default=6.0, help="rms of the real-space displacement, Mpc/h")
    parser.add_argument("--growth-rate", type=float, default=0.8, help="f of the line-of-sight distortion")
    parser.add_argument("--seed", type=int, default=2024)
    args = parser.parse_args()

    start = time.perf_counter()
    lagrangian, tracers, randoms = make_mock(args.tracers, args.tracers * args.realizations, args.box, args.rms,
                                             args.growth_rate, args.seed)
    print(f"mock: {args.tracers} tracers and {len(randoms)} randoms in a {args.box:g} Mpc/h box, "
          f"displacement rms {args.rms:g} Mpc/h, f = {args.growth_rate:g} along z "
          f"({time.perf_counter() - start:.1f} s)")

    # The progress line is printed by the call itself.
    result = pravol.reconstruct_box(tracers, randoms, n_realizations=args.realizations, seed=args.seed)

    truth = lagrangian - tracers
    estimate = result.mean_displacement
    usable = result.valid_realizations > 0
    # Tracers near the faces of the cube have randoms on one side only; the
    # interior shows the reconstruction without that edge effect.
    margin = 4.0 * result.mps
    interior = usable & ((tracers > margin) & (tracers < args.box - margin)).all(axis=1)
    print(f"mean particle separation {result.mps:.2f} Mpc/h, seed {result.seed}, "
          f"{usable.sum()} of {result.n_objects} tracers with a valid displacement")
    print("axis  rms true  rms rec.  corr. (all)  corr. (interior)  slope (interior)")
    for axis, name in enumerate("xyz"):
        t, e = truth[:, axis], estimate[:, axis]
        corr_all = np.corrcoef(t[usable], e[usable])[0, 1]
        corr_in = np.corrcoef(t[interior], e[interior])[0, 1]
        slope = (t[interior] @ e[interior]) / (t[interior] @ t[interior])
        print(f"   {name}  {t[usable].std():8.3f}  {e[usable].std():8.3f}  {corr_all:11.3f}  {corr_in:16.3f}"
              f"  {slope:16.3f}")
    print(f"total {time.perf_counter() - start:.1f} s")


if __name__ == "__main__":
    main()
