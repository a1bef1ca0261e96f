"""The survey example runs end to end on a small mock, in a subprocess as a
user runs it: its scores make sense, and its four product files exist and
read back, with pravol and with astropy."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import pravol

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "lightcone_reconstruction.py"
SMALL = ["--tracers", "20000", "--realizations", "2", "--bins", "4", "--nside", "32", "--sigma", "20"]
PRODUCTS = ["displacements", "displacement_field", "real_space_catalog", "mps_profile"]


def run(tmp_path, env=None, options=()):
    out = tmp_path / "products"
    done = subprocess.run([sys.executable, str(EXAMPLE), *SMALL, *options, "--output", str(out)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout, out


def test_lightcone_example_without_matplotlib(tmp_path, monkeypatch):
    # A matplotlib that cannot be imported, found before any installed one.
    hidden = tmp_path / "hidden" / "matplotlib"
    hidden.mkdir(parents=True)
    (hidden / "__init__.py").write_text("raise ImportError('hidden by the test')\n")
    monkeypatch.setenv("PYTHONPATH", str(hidden.parent))
    stdout, out = run(tmp_path, os.environ)
    assert "matplotlib is not installed: no figure" in stdout
    assert not (out / "lightcone_reconstruction.png").exists()
    # The calls' own progress lines, the mask and the cut at work.
    assert re.search(r"^pravol: kept \d+ of 20000 tracers: \d+ outside the redshift cut \[0\.3, 0\.5\], "
                     r"\d+ outside the mask", stdout, re.M)
    assert re.search(r"^pravol: rejected [1-9]\d* of \d+ displacements crossing more than 0 unobserved pixels$",
                     stdout, re.M)
    assert re.search(r"^pravol: realSpaceLightcone: corrected \d+ of 20000 tracers", stdout, re.M)

    correlation = float(re.search(r"^line-of-sight correlation \(interior\) (\S+)$", stdout, re.M).group(1))
    assert correlation > 0.35
    scores = {m[0]: float(m[1]) for m in re.findall(r"^\s*(x|y|z|los)\s+\S+\s+\S+\s+\S+\s+(\S+)", stdout, re.M)}
    assert set(scores) == {"x", "y", "z", "los"} and min(scores.values()) > 0.25
    before, after = map(float, re.search(r"rms error of their distance (\S+) Mpc/h in redshift space, (\S+) Mpc/h",
                                         stdout).groups())
    assert after < before

    for name in PRODUCTS:
        assert (out / (name + ".fits")).is_file()
    table = pravol.io.read(out / "displacements.fits", ["displX", "displY", "displZ"], integer_columns=["nValidRec"])
    assert table.n_rows == 20000
    valid = table.integers[:, 0] > 0
    assert 0.9 * 20000 < valid.sum() < 20000 and np.isfinite(table.values[valid]).all()
    assert np.isnan(table.values[~valid]).all()
    field = pravol.io.read(out / "displacement_field.fits", ["realization"], integer_columns=["index"])
    assert field.n_rows == 2 * 20000
    np.testing.assert_array_equal(field.integers[:, 0], np.tile(np.arange(20000), 2))

    fits = pytest.importorskip("astropy.io.fits")
    with fits.open(out / "real_space_catalog.fits") as hdus:
        header, data = hdus[1].header, hdus[1].data
        assert header["PRODUCT"] == "real-space catalogue" and header["GEOMETRY"] == "lightcone"
        assert header["SIGMA"] == 20.0 and header["NEXTRAP"] == 0
        assert data.columns.names == ["tracRA", "tracDec", "tracRed", "tracX", "tracY", "tracZ", "nValidRec",
                                      "nNeighbours", "nRealizationsAveraged", "status"]
        assert set(np.unique(data["status"])) <= {0, 1, 2, 3} and (data["status"] == 3).sum() > 0
    with fits.open(out / "mps_profile.fits") as hdus:
        profile = hdus[1].data
        assert len(profile) == 4 and (profile["nTracers"] >= 278).all()
        # The mock thins out with redshift, so the separation grows.
        assert profile["MPS"][-1] > profile["MPS"][0]


def test_lightcone_example_figure(tmp_path):
    pytest.importorskip("matplotlib")
    stdout, out = run(tmp_path)
    figure = out / "lightcone_reconstruction.png"
    assert f"figure: {figure}" in stdout
    assert figure.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_lightcone_example_biased_without_rejection(tmp_path):
    stdout, _ = run(tmp_path, options=["--bias", "2", "--no-reject"])
    assert re.search(r"^mock: .*, linear bias 2 ", stdout, re.M)
    assert "pravol: rejected" not in stdout
    # Tracers twice as clustered as the matter: the recovered displacement is
    # about twice the true one across the line of sight (y, the footprint
    # being centred on ra = 180), where an unbiased mock gives about 1.
    slope_y = float(re.search(r"^\s*y(?:\s+\S+){4}\s+(\S+)$", stdout, re.M).group(1))
    assert 1.6 < slope_y < 2.4
    # Without the rejection every tracer near a hole or an edge keeps its displacements.
    groups = {m[0]: (int(m[1]), int(m[2])) for m in
              re.findall(r"^(near holes and edges|interior)\b.*?: (\d+) tracers with a valid displacement, of (\d+);",
                         stdout, re.M)}
    assert set(groups) == {"near holes and edges", "interior"}
    assert all(valid == total > 0 for valid, total in groups.values())


def test_lightcone_example_star_holes(monkeypatch):
    # The map the survey example's --star-holes and --star-hole-nside make.
    monkeypatch.syspath_prepend(str(EXAMPLE.parent))
    import lightcone_reconstruction as example

    plain = example.footprint_map(64).astype(bool)
    for hole_nside in (64, 16):
        holed = example.footprint_map(64, 0.01, hole_nside, seed=5).astype(bool)
        assert np.array_equal(holed, example.footprint_map(64, 0.01, hole_nside, seed=5))  # seeded
        assert not (holed & ~plain).any()
        holes = round(0.01 * example.footprint_map(hole_nside).sum())
        per_hole = (64 // hole_nside) ** 2
        # Each hole is one pixel of hole_nside: per_hole pixels of the map, fewer on the footprint's edge.
        assert 0.8 * holes * per_hole < (plain & ~holed).sum() <= holes * per_hole
