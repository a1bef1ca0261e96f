"""Two writers of one file at once, left to chance: versions of 200,000 and
100,000 rows written together, trial after trial, by two processes and by two
threads of one process, in place (in a folder that takes no new file) and
staged, as .txt, .fits and .fits.gz. Prints, for each, how often the file
ended as each version, as neither (a mix), how many writes were refused and
after how many trials something was left beside the file. Runs the test
driver output_harness of a build with -DPRAVOL_BUILD_TESTS=ON (build/cpp, or
the path in PRAVOL_OUTPUT_HARNESS).

    python bench/bench_writers_at_once.py [trials] [rows of the shorter version]"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from folders import locked_folder  # noqa: E402

HARNESS = os.environ.get("PRAVOL_OUTPUT_HARNESS", str(ROOT / "build" / "cpp" / "output_harness"))


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    rows = sys.argv[2] if len(sys.argv) > 2 else "100000"
    if not pathlib.Path(HARNESS).is_file():
        sys.exit(f"{HARNESS} is not built: configure with -DPRAVOL_BUILD_TESTS=ON")
    print(f"two writers of one file at once, {trials} trials each, versions of {2 * int(rows)} and {rows} rows")
    base = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    try:
        base.chmod(0o755)
        for suffix in (".txt", ".fits", ".fits.gz"):
            references = base / ("references" + suffix)
            references.mkdir()
            for version in ("1", "2"):
                subprocess.run([HARNESS, "write", str(references / (version + suffix)), version, "--rows", rows],
                               check=True, capture_output=True)
            for where in ("in place", "staged"):
                folder = base / (where + suffix)
                folder.mkdir()
                path = folder / ("t" + suffix)
                shutil.copy(references / ("1" + suffix), path)
                command = locked_folder(folder) if where == "in place" else []
                for mode in ("processes", "threads"):
                    done = subprocess.run([*command, HARNESS, "race", str(path), mode, str(trials),
                                           str(references / ("1" + suffix)), str(references / ("2" + suffix)),
                                           "--rows", rows],
                                          capture_output=True, text=True)
                    print(f"  {suffix:8s} {where:8s} {mode:9s} {done.stdout.strip()} {done.stderr.strip()}")
                folder.chmod(0o755)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
