"""Helpers for the tests of corrupt FITS files: header cards rewritten in
place, and readers run in a fresh interpreter, so that a reader that kills
its process fails one test instead of ending the test run."""

import gzip
import pathlib
import subprocess
import sys

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

READERS = {
    "io.read": "io.read(path, ['x'])",
    "io.read_bias_table": "io.read_bias_table(path)",
    "Mask": "pravol.Mask(path)",
}

SCRIPT = """
import resource, sys
# A reader that trusts the header would take far more than this.
resource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))
import pravol
from pravol import io
path = sys.argv[1]
try:
    {call}
    message = "<no error>"
except pravol.Error as error:
    message = str(error)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
print(message)
"""


def patch_card(path, start, card, last=False):
    """Replaces the first card of the file (the last one when asked) that
    starts with the bytes start by card, padded to 80 bytes."""
    data = bytearray(pathlib.Path(path).read_bytes())
    found = [at for at in range(0, len(data) - 79, 80) if data[at:at + len(start)] == start]
    assert found, start
    at = found[-1] if last else found[0]
    data[at:at + 80] = card.ljust(80)
    pathlib.Path(path).write_bytes(bytes(data))


def gzipped(path):
    """A gzip copy of the file, named <name>.gz."""
    target = pathlib.Path(str(path) + ".gz")
    target.write_bytes(gzip.compress(pathlib.Path(path).read_bytes()))
    return target


def error_in_subprocess(reader, path, limit=4 << 30):
    """(message of the pravol.Error that the reader raises, peak memory of the
    process in MB) under an address space of limit bytes; fails when the
    reader ends the process."""
    done = subprocess.run([sys.executable, "-P", "-c", SCRIPT.format(call=READERS[reader], limit=limit), str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"{reader} ended the process ({done.returncode}): {done.stderr[-2000:]}"
    peak, message = done.stdout.split("\n", 1)
    return message.strip(), int(peak) / 1024
