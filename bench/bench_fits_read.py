"""Peak memory and time of a FITS read of two columns, a 'D' and a 'K', of
2e7 rows: pravol.io.read against fitsio.read of the same file, each in fresh
processes, in turns. Prints the figures; the file goes to a temporary folder.
fitsio is not a dependency of the package or its tests: install it in the
environment for this measurement only (pip install fitsio).

    python bench/bench_fits_read.py [rows] [runs]"""

import json
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

from pravol import io

# Each child imports what it needs before it measures, so that the peak
# before the read is the interpreter's with its modules.
READ = """
import json, sys, time
import numpy as np
reader, path = sys.argv[1:]
if reader == "pravol":
    from pravol import io
    read = lambda: io.read(path, ["x"], integer_columns=["id"])
else:
    import fitsio
    read = lambda: fitsio.read(path, columns=["x", "id"], ext=1)
def peak():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
before = peak()
start = time.perf_counter()
table = read()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "before": before, "peak": peak()}))
"""


def main():
    rows = int(float(sys.argv[1])) if len(sys.argv) > 1 else 20_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder, "table.fits")
        rng = np.random.default_rng(3)
        io.write(path, [io.Column("x", rng.random(rows)), io.Column("id", np.arange(rows), type="K")])
        size = path.stat().st_size / 2**20
        print(f"FITS read of a 'D' and a 'K' column of {rows} rows ({size:.0f} MiB, output "
              f"{rows * 16 / 2**20:.0f} MiB), {runs} fresh processes each, in turns")
        figures = {"pravol": [], "fitsio": []}
        for _ in range(runs):
            for reader in figures:
                done = subprocess.run([sys.executable, "-P", "-c", READ, reader, str(path)], capture_output=True, text=True)
                if done.returncode != 0:
                    sys.exit(f"{reader} failed: {done.stderr}")
                figures[reader].append(json.loads(done.stdout))
        for reader, runs_of in figures.items():
            peaks = [f["peak"] for f in runs_of]
            print(f"  {reader:7s} peak {max(peaks):6.0f} MiB (before the read {runs_of[0]['before']:4.0f} MiB), "
                  f"time best {min(f['seconds'] for f in runs_of):5.2f} s, "
                  f"median {np.median([f['seconds'] for f in runs_of]):5.2f} s")
        ours, theirs = (max(f["peak"] for f in figures[r]) for r in ("pravol", "fitsio"))
        print(f"  pravol's peak against 1.15 x fitsio's + 50 MiB: {ours:.0f} against {1.15 * theirs + 50:.0f} MiB")


if __name__ == "__main__":
    main()
