"""Differential fuzzing of the neighbour grids: random catalogues of awkward
shapes (copies at one or several places, integer lattices, clusters, thin
planes and lines, tiny and huge scales and offsets, stray rows far out, in
the tracers or in supplied randoms) through reconstruct_box (drawn and
supplied randoms), reconstruct_lightcone (Cartesian positions given or taken
from the sky rows), neighbour_average and real_space_box, each case in a
child process of a reference build and of the build under test. Run by hand,
like bench/, never in CI:

    build/venv/bin/python fuzz/fuzz_grids.py --reference OTHER/venv/bin/python --minutes 20 --workers 4

The driver runs under the build under test (it writes the sky rows of the
lightcone cases with its to_sky). A case fails when
  - the reference succeeds at the default cell edge and the build under test
    gives other bytes, or fails (with mps given, only where no distances
    tie, since mps is a setting and the cell edge follows it);
  - the build under test crashes (a signal), runs past --timeout seconds, or
    raises anything but pravol.Error or MemoryError;
  - on a catalogue without distance ties, a cell_size other than the default
    gives other bytes;
  - a call's peak memory (VmHWM, reset before each call) exceeds --max-mb, or
    the reference's by more than half plus 64 MB.
Each child runs under prlimit --as (3 GB). With --sanitized FOLDER, the build
under test is the package in FOLDER, built with -fsanitize=address,undefined,
and any report of the sanitizers fails the case; such a package is built by

    flags="-O1 -g -fsanitize=address,undefined -fno-omit-frame-pointer"
    build/venv/bin/cmake -S . -B build/asan-py -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined \
      -DPython_EXECUTABLE=$PWD/build/venv/bin/python
    build/venv/bin/cmake --build build/asan-py --target _pravol
    mkdir -p build/asan-py/package/pravol && cp build/asan-py/_pravol*.so pravol/__init__.py build/asan-py/package/pravol/

Failing cases are kept in
--out/case-<seed>.npz with a line of their own in --out/failures.jsonl;
`fuzz_grids.py replay CASE.npz PYTHON` runs one again and prints its calls.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import traceback

import numpy as np

CELL_SIZES = (1e-3, 0.3, 1.0, 4.0, 20.0, 1e3)
Z_RANGE = (0.05, 2.0)


# ---------------------------------------------------------------------------
# Catalogues


def draw_count(rng):
    """N from 2 to 3000, biased to small counts and to the engine's minimum."""
    u = rng.random()
    if u < 0.25:
        return int(rng.integers(110, 121))
    if u < 0.35:
        return int(rng.integers(274, 284))
    if u < 0.5:
        return int(rng.integers(2, 114))
    return int(np.exp(rng.uniform(np.log(114), np.log(3000))))


def shape(rng, kind, n):
    """n rows of the given kind at unit scale, and whether they are tie-free."""
    if kind == "uniform":
        return rng.uniform(0, 1, (n, 3)), True
    if kind == "clusters":
        k = int(rng.integers(1, 6))
        centres = rng.uniform(0, 1, (k, 3))
        sigma = 10.0 ** rng.uniform(-4, -1)
        return centres[rng.integers(0, k, n)] + rng.normal(0, sigma, (n, 3)), True
    if kind == "plane":
        rows = rng.uniform(0, 1, (n, 3))
        rows[:, int(rng.integers(3))] = rng.choice([0.0, 0.5, 1e-9 * rng.random()])
        return rows, True
    if kind == "slab":
        rows = rng.uniform(0, 1, (n, 3))
        rows[:, int(rng.integers(3))] *= 10.0 ** rng.uniform(-12, -4)
        return rows, True
    if kind == "line":
        t = rng.uniform(0, 1, n)
        direction = rng.choice([np.array([1.0, 0, 0]), np.array([1.0, 1.0, 1.0]), rng.normal(size=3)])
        return t[:, None] * direction[None, :], True
    if kind == "one_place":
        return np.tile(rng.uniform(0, 1, 3), (n, 1)), False
    if kind == "few_places":
        k = int(rng.integers(2, 9))
        places = rng.uniform(0, 1, (k, 3))
        return places[rng.integers(0, k, n)], False
    if kind == "copies_in_uniform":
        rows = rng.uniform(0, 1, (n, 3))
        m = int(rng.integers(1, max(2, n)))
        rows[:m] = rows[0]
        return rng.permutation(rows), False
    if kind == "lattice":
        side = max(2, int(np.ceil(n ** (1 / 3))) + int(rng.integers(0, 3)))
        g = np.arange(side, dtype=float)
        grid = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
        return grid[rng.permutation(len(grid))[:n]] / side, False
    if kind == "lattice_2d":
        side = max(2, int(np.ceil(np.sqrt(n))))
        g = np.arange(side, dtype=float)
        grid = np.stack(np.meshgrid(g, g, [0.0], indexing="ij"), -1).reshape(-1, 3)
        return grid[rng.permutation(len(grid))[:n]] / side, False
    raise ValueError(kind)


KINDS = ("uniform", "clusters", "plane", "slab", "line", "one_place", "few_places", "copies_in_uniform", "lattice",
         "lattice_2d")


def catalogue(seed):
    """A case: its arrays and its description."""
    rng = np.random.default_rng(seed)
    kind = KINDS[int(rng.integers(len(KINDS)))]
    n = draw_count(rng)
    rows, tie_free = shape(rng, kind, n)
    scale_kind = rng.choice(["normal", "normal", "normal", "tiny", "huge", "offset"])
    if scale_kind == "normal":
        scale, offset = 10.0 ** rng.uniform(-1, 3.5), 0.0
    elif scale_kind == "tiny":
        scale, offset = 10.0 ** rng.uniform(-305, -290), 0.0
        tie_free = False
    elif scale_kind == "huge":
        scale, offset = 10.0 ** rng.uniform(15, 300), 0.0
        tie_free = False
    else:
        scale, offset = 10.0 ** rng.uniform(0, 3), 10.0 ** rng.uniform(6, 17)
        tie_free = False
    tracers = rows * scale + offset
    n_real = int(rng.choice([1, 1, 2, 3]))
    # Randoms like the tracers' box, perhaps too few, perhaps of the same shape.
    lo, hi = tracers.min(axis=0), tracers.max(axis=0)
    n_randoms = n_real * n + int(rng.integers(0, 2 * n + 1))
    if rng.random() < 0.05:
        n_randoms = max(1, n_real * n - 1)
    if rng.random() < 0.3:
        randoms = shape(rng, kind, n_randoms)[0] * scale + offset
    else:
        randoms = lo + (hi - lo) * rng.uniform(0, 1, (n_randoms, 3))
    strays = ""
    for which in ("tracers", "randoms"):
        if rng.random() < 0.2:
            k = int(rng.integers(1, 4))
            far = 10.0 ** rng.uniform(3, 300 if rng.random() < 0.3 else 9) * max(1.0, abs(offset) + scale)
            out = hi + far * rng.choice([-1.0, 1.0], (k, 3)) * rng.uniform(0.5, 1, (k, 3))
            arr = tracers if which == "tracers" else randoms
            arr[rng.integers(0, len(arr), k)] = np.where(np.isfinite(out), out, 1e300)
            if far * (abs(offset) + scale) > 1e8 or far > 1e8:
                tie_free = False
            strays += f" {k} {which} strays at {far:.1e}"
    if rng.random() < 0.02:
        tracers[int(rng.integers(n))] = rng.choice([np.nan, np.inf])
        strays += " a non-finite tracer"
    description = f"{kind} N={n} R={n_real} scale={scale:.3g} offset={offset:.3g}{strays}"
    arrays = dict(tracers=tracers, randoms=randoms)
    recipe = dict(seed=int(seed), kind=kind, n=n, n_realizations=n_real, tie_free=bool(tie_free),
                description=description, run_seed=int(rng.integers(1, 2**31)),
                threads=int(rng.choice([1, 1, 2, 3])), typical=float(scale * n ** (-1 / 3) if n else scale))
    # Neighbour average and real space: values, counts, displacements, sigma.
    arrays["values"] = rng.normal(0, 1, n)
    arrays["counts"] = rng.integers(0, n_real + 1, n).astype(np.int64)
    arrays["displacement"] = rng.normal(0, recipe["typical"] + 1e-300, (n_real, n, 3))
    arrays["valid"] = rng.random((n_real, n)) < 0.9
    recipe["sigma"] = float(recipe["typical"] * 10.0 ** rng.uniform(-2, 1.5)) if rng.random() < 0.9 else 0.0
    recipe["weighted"] = bool(rng.random() < 0.3)
    # Flat catalogues, and those whose volume overflows, need mps given.
    recipe["mps"] = float(recipe["typical"] * 10.0 ** rng.uniform(-1.5, 1)) if rng.random() < 0.6 else None
    recipe["cell_sizes"] = [float(c) for c in rng.choice(CELL_SIZES, 3, replace=False) if c != 4.0]
    recipe["lightcone"] = bool(n >= 250 and rng.random() < 0.7)
    return arrays, recipe


def add_sky(arrays, recipe):
    """Sky rows for the lightcone calls: the catalogue moved out to the
    redshift range, or, where it cannot be, a uniform catalogue of the same
    count whose sky rows go with the catalogue's Cartesian positions."""
    import pravol
    rng = np.random.default_rng(recipe["seed"] + 1)
    table = pravol.DistanceTable.flat(0.31, 0.68)
    d_lo, d_hi = table.distance_at(list(Z_RANGE))
    sky = {}
    for name in ("tracers", "randoms"):
        rows = arrays[name]
        centred = rows - np.nanmedian(rows, axis=0)
        with np.errstate(all="ignore"):
            extent = np.nanmax(np.abs(centred))
        ok = np.isfinite(extent) and 1e-3 < extent < 1e4
        if ok and recipe["kind"] != "one_place":
            moved = centred * (0.3 * d_lo / extent) + np.array([(d_lo + d_hi) / 2, 0, 0])
        else:
            moved = rng.uniform(-1, 1, (len(rows), 3)) * 0.3 * d_lo + np.array([(d_lo + d_hi) / 2, 0, 0])
        moved[~np.isfinite(moved).all(axis=1)] = [(d_lo + d_hi) / 2, 0, 0]
        sky[name] = pravol.to_sky(moved, table, angle_unit="deg")
        arrays["cartesian_" + name] = moved
    arrays["tracers_sky"], arrays["randoms_sky"] = sky["tracers"], sky["randoms"]


def calls(recipe, under_test):
    """The calls of a case: name, function, keyword arguments, compared with
    the reference."""
    base = dict(n_realizations=recipe["n_realizations"], seed=recipe["run_seed"], verbosity="silent")
    out = [("box_drawn", "box", dict(base, supplied=False)), ("box_supplied", "box", dict(base, supplied=True))]
    if recipe["mps"] is not None:
        out.append(("box_mps", "box", dict(base, supplied=True, mps=recipe["mps"])))
        out.append(("box_mps_drawn", "box", dict(base, supplied=False, mps=recipe["mps"])))
    if recipe["lightcone"]:
        out.append(("cone_sky", "cone", dict(base, cartesian=None)))
        out.append(("cone_given", "cone", dict(base, cartesian="moved")))
        out.append(("cone_raw", "cone", dict(base, cartesian="raw")))
    out.append(("average", "average", {}))
    out.append(("real_space_box", "real_space_box", {}))
    if under_test and recipe["tie_free"]:
        for c in recipe["cell_sizes"]:
            out.append((f"box_drawn@{c:g}", "box", dict(base, supplied=False, cell_size=c)))
            out.append((f"box_supplied@{c:g}", "box", dict(base, supplied=True, cell_size=c)))
            if recipe["mps"] is not None:
                out.append((f"box_mps@{c:g}", "box", dict(base, supplied=True, mps=recipe["mps"], cell_size=c)))
                out.append((f"box_mps_drawn@{c:g}", "box", dict(base, supplied=False, mps=recipe["mps"], cell_size=c)))
            if recipe["lightcone"]:
                out.append((f"cone_given@{c:g}", "cone", dict(base, cartesian="moved", cell_size=c)))
    return out


# ---------------------------------------------------------------------------
# Child


def digest(*arrays):
    m = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(np.asarray(a))
        m.update(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes())
    return m.hexdigest()[:24]


def peak_kb():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def run_call(pravol, arrays, recipe, what, kw):
    kw = dict(kw)
    if what == "box":
        randoms = arrays["randoms"] if kw.pop("supplied") else None
        r = pravol.reconstruct_box(arrays["tracers"], randoms, **kw)
        return digest(r.displacement, r.matched_random, r.valid)
    if what == "cone":
        cartesian = kw.pop("cartesian")
        if cartesian == "moved":
            kw.update(tracers=arrays["cartesian_tracers"], randoms=arrays["cartesian_randoms"])
        elif cartesian == "raw":
            kw.update(tracers=arrays["tracers"], randoms=arrays["randoms"])
        table = pravol.DistanceTable.flat(0.31, 0.68)
        r = pravol.reconstruct_lightcone(arrays["tracers_sky"], arrays["randoms_sky"], sky_area_deg2=5000.0, n_bins=1,
                                         distances=table, angle_unit="deg", **kw)
        return digest(r.displacement, r.matched_random, r.valid)
    if what == "average":
        a = pravol.neighbour_average(arrays["tracers"], arrays["values"], arrays["counts"], sigma=recipe["sigma"],
                                     weight_by_realizations=recipe["weighted"])
        return digest(a.average, a.n_neighbours, a.n_realizations_averaged)
    if what == "real_space_box":
        t = arrays["tracers"]
        d = arrays["displacement"]
        with np.errstate(all="ignore"):
            result = pravol.Result.from_arrays(d, t + d, arrays["valid"], t)
        table = pravol.DistanceTable.flat(0.31, 0.68)
        c = pravol.real_space_box(result, axis=recipe["seed"] % 3, redshift=0.5, distances=table, bias=2.0,
                                  sigma=recipe["sigma"], weight_by_realizations=recipe["weighted"], verbosity="silent")
        return digest(c.cartesian, c.shift, c.status, c.n_neighbours)
    raise ValueError(what)


def child(case, log, under_test):
    os.chdir(tempfile.gettempdir())
    import pravol
    data = np.load(case, allow_pickle=False)
    recipe = json.loads(str(data["recipe"]))
    arrays = {k: data[k] for k in data.files if k != "recipe"}
    with open(log, "a") as out:
        for name, what, kw in calls(recipe, under_test):
            out.write(json.dumps({"start": name}) + "\n")
            out.flush()
            reset_peak()
            began = time.perf_counter()
            try:
                entry = {"status": "ok", "hash": run_call(pravol, arrays, recipe, what, kw)}
            except (pravol.Error, MemoryError) as e:
                entry = {"status": "refused", "type": type(e).__name__, "message": str(e)[:300]}
            except Exception as e:  # noqa: BLE001 - anything else is a finding
                entry = {"status": "other", "type": type(e).__name__, "message": str(e)[:300],
                         "trace": traceback.format_exc()[-800:]}
            entry.update(call=name, seconds=round(time.perf_counter() - began, 3), peak_mb=peak_kb() / 1024)
            out.write(json.dumps(entry) + "\n")
            out.flush()


# ---------------------------------------------------------------------------
# Driver


def run_child(python, case, under_test, timeout, threads, sanitized=None):
    log = case.with_suffix(".new.jsonl" if under_test else ".ref.jsonl")
    log.unlink(missing_ok=True)
    command = [python, os.path.abspath(__file__), "child", str(case), str(log)]
    if under_test:
        command.append("--under-test")
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if sanitized and under_test:
        # The sanitizer's shadow memory takes far more address space than any limit would allow.
        # The interpreter does not link the C++ runtime, whose throw the sanitizer must find preloaded.
        runtime = [subprocess.run(["g++", f"-print-file-name={name}"], capture_output=True, text=True).stdout.strip()
                   for name in ("libasan.so", "libstdc++.so")]
        env.update(PYTHONPATH=sanitized, LD_PRELOAD=" ".join(runtime), ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                   UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1")
        timeout *= 4
    else:
        command = ["prlimit", "--as=3000000000"] + command
    began = time.perf_counter()
    try:
        done = subprocess.run(command, env=env, capture_output=True, timeout=timeout, cwd=tempfile.gettempdir())
        code, stderr = done.returncode, done.stderr.decode(errors="replace")[-1500:]
    except subprocess.TimeoutExpired:
        code, stderr = "timeout", ""
    entries, running = {}, None
    if log.exists():
        for line in log.read_text().splitlines():
            item = json.loads(line)
            if "start" in item:
                running = item["start"]
            else:
                entries[item["call"]] = item
                running = None
    return dict(code=code, stderr=stderr, entries=entries, running=running, seconds=time.perf_counter() - began)


def judge(recipe, ref, new, max_mb, sanitized=False):
    faults = []
    if new["code"] != 0:
        faults.append(f"build under test: exit {new['code']} during {new['running']}: {new['stderr'][-600:]}")
    for name, entry in new["entries"].items():
        if entry["status"] == "other":
            faults.append(f"{name}: raised {entry['type']}: {entry['message']}")
        if not sanitized and entry["peak_mb"] > max_mb:
            faults.append(f"{name}: peak {entry['peak_mb']:.0f} MB")
        base = ref["entries"].get(name)
        if base is None:
            continue
        if base["status"] == "ok":
            comparable = recipe["tie_free"] or not name.startswith("box_mps")
            if comparable and entry["status"] != "ok":
                faults.append(f"{name}: the reference succeeds, this build {entry['type']}: {entry['message']}")
            elif comparable and entry["hash"] != base["hash"]:
                faults.append(f"{name}: other bytes than the reference")
        if not sanitized and entry["peak_mb"] > 1.5 * base["peak_mb"] + 64:
            faults.append(f"{name}: peak {entry['peak_mb']:.0f} MB against the reference's {base['peak_mb']:.0f} MB")
    if recipe["tie_free"]:
        for name, entry in new["entries"].items():
            if "@" not in name:
                continue
            default = new["entries"].get(name.split("@")[0])
            if default is None or entry["status"] != default["status"] or entry.get("hash") != default.get("hash"):
                what = entry.get("message", "other bytes") if entry["status"] != "ok" else "other bytes"
                faults.append(f"{name}: differs from the default cell ({what})")
    return faults


def one_case(seed, args, folder):
    arrays, recipe = catalogue(seed)
    if recipe["lightcone"]:
        add_sky(arrays, recipe)
    case = folder / f"case-{seed}.npz"
    np.savez(case, recipe=json.dumps(recipe), **arrays)
    ref = run_child(args.reference, case, False, args.timeout, recipe["threads"])
    new = run_child(sys.executable, case, True, args.timeout, recipe["threads"], args.sanitized)
    faults = judge(recipe, ref, new, args.max_mb, bool(args.sanitized))
    if not faults:
        case.unlink()
    for log in folder.glob(f"case-{seed}.*.jsonl"):
        if not faults:
            log.unlink()
    return recipe, ref, new, faults


def replay(case, python):
    data = np.load(case)
    recipe = json.loads(str(data["recipe"]))
    print(recipe["description"])
    log = pathlib.Path(tempfile.mkdtemp()) / "log.jsonl"
    subprocess.run([python, os.path.abspath(__file__), "child", str(case), str(log), "--under-test"],
                   env=dict(os.environ, OMP_NUM_THREADS=str(recipe["threads"])))
    if log.exists():
        print(log.read_text())


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        child(sys.argv[2], sys.argv[3], "--under-test" in sys.argv)
        return
    if len(sys.argv) > 1 and sys.argv[1] == "replay":
        replay(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else sys.executable)
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--reference", required=True, help="python of the reference build")
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--cases", type=int, default=10**9)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1, help="seed of the first case; case k has seed + k")
    parser.add_argument("--timeout", type=float, default=180.0)
    parser.add_argument("--max-mb", type=float, default=400.0)
    parser.add_argument("--out", default="fuzz/build/grids")
    parser.add_argument("--sanitized", help="folder holding a pravol package built with -fsanitize=address,undefined "
                        "(the module and __init__.py), run as the build under test, without memory checks")
    args = parser.parse_args()
    folder = pathlib.Path(args.out).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    stop = time.time() + 60 * args.minutes
    counts, failures, calls_run = {}, 0, {}
    slowest, largest = (0.0, ""), (0.0, "")
    began = time.time()
    with concurrent.futures.ThreadPoolExecutor(args.workers) as pool, open(folder / "failures.jsonl", "a") as log:
        pending = set()
        k = 0
        while True:
            while len(pending) < args.workers and k < args.cases and time.time() < stop:
                pending.add(pool.submit(one_case, args.seed + k, args, folder))
                k += 1
            if not pending:
                break
            done, pending = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                recipe, ref, new, faults = future.result()
                counts[recipe["kind"]] = counts.get(recipe["kind"], 0) + 1
                for name, entry in new["entries"].items():
                    key = name.split("@")[0] + ("@cell" if "@" in name else "") + ":" + entry["status"]
                    calls_run[key] = calls_run.get(key, 0) + 1
                    where = f"{name} of case {recipe['seed']} ({recipe['description']})"
                    slowest = max(slowest, (entry["seconds"], where))
                    largest = max(largest, (entry["peak_mb"], where))
                if faults:
                    failures += 1
                    print(f"FAIL case {recipe['seed']} ({recipe['description']}):", *faults, sep="\n    ", flush=True)
                    log.write(json.dumps(dict(seed=recipe["seed"], description=recipe["description"], faults=faults,
                                              reference=ref["entries"], new=new["entries"])) + "\n")
                    log.flush()
    print(f"{sum(counts.values())} cases in {time.time() - began:.0f} s, {failures} failing")
    print("cases by kind:", json.dumps(counts, sort_keys=True))
    print("calls of the build under test:", json.dumps(calls_run, sort_keys=True))
    print(f"slowest call {slowest[0]:.2f} s: {slowest[1]}; largest peak {largest[0]:.0f} MB: {largest[1]}")


if __name__ == "__main__":
    main()
