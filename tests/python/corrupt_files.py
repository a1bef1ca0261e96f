"""Helpers for the tests of corrupt FITS files: header cards rewritten in
place, gzip members built by hand, and readers run in a fresh interpreter
under an address-space limit, so that a reader that kills its process, or
takes memory out of proportion, fails one test instead of ending the test
run."""

import functools
import gzip
import json
import os
import pathlib
import struct
import subprocess
import sys
import zlib

DATA = pathlib.Path(__file__).resolve().parents[1] / "data"

READERS = {
    "io.read": "io.read(path, ['x'])",
    "io.read_bias_table": "io.read_bias_table(path)",
    "Mask": "pravol.Mask(path)",
}

# The children's address space is what they have mapped once pravol and
# numpy are imported, plus room: numpy's BLAS maps memory for every CPU as
# it loads, so that a fixed limit would leave less room on a larger
# machine. Their BLAS and the engine run on few threads for the same reason.
LIMITED = """
import resource
import pravol
from pravol import io
with open("/proc/self/status") as status:
    mapped = next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) << 10
resource.setrlimit(resource.RLIMIT_AS, (mapped + {room}, mapped + {room}))
"""
CHILD_ENV = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="2")

SCRIPT = LIMITED + """
import sys
# A reader that trusts the header would take far more than the room.
path = sys.argv[1]
try:
    {call}
    message = "<no error>"
except pravol.Error as error:
    message = str(error)
except MemoryError:
    message = "<MemoryError>"
# The peak of this program's own memory, in kB: ru_maxrss keeps the peak of
# the process before exec, a copy of the parent's.
with open("/proc/self/status") as status:
    print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")))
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


def error_in_subprocess(reader, path, room=4 << 30):
    """(message of the pravol.Error that the reader raises, peak memory of the
    process in MB) with room bytes of address space beyond the imports;
    fails when the reader ends the process."""
    done = subprocess.run([sys.executable, "-P", "-c", SCRIPT.format(call=READERS[reader], room=room), str(path)],
                          capture_output=True, text=True, timeout=120, env=CHILD_ENV)
    assert done.returncode == 0, f"{reader} ended the process ({done.returncode}): {done.stderr[-2000:]}"
    peak, message = done.stdout.split("\n", 1)
    return message.strip(), int(peak) / 1024


ZEROS = 1 << 30


@functools.cache
def deflated_zeros():
    """1 GiB of zero bytes as the last blocks of a raw deflate stream (about
    1 MB), made once: deflate after a full flush refers to nothing before."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = bytes(1 << 24)
    return b"".join(packer.compress(block) for _ in range(ZEROS // len(block))) + packer.flush()


def gzip_bomb(data, level=9):
    """One gzip member holding data, deflated at level (0 stores its bytes as
    they are), and then 1 GiB of zero bytes, which gzip.decompress takes as
    such."""
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    head = packer.compress(data) + packer.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(data)
    block = bytes(1 << 24)
    for _ in range(ZEROS // len(block)):
        crc = zlib.crc32(block, crc)
    trailer = struct.pack("<II", crc, (len(data) + ZEROS) & 0xFFFFFFFF)
    return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + head + deflated_zeros() + trailer


MEASURED = LIMITED + """
import hashlib, json, sys
path = sys.argv[1]
outcome = {{}}
try:
    outcome["result"] = {call}
except (pravol.Error, MemoryError) as error:
    outcome["error"] = type(error).__name__ + ": " + str(error)
# The peak of this program's own memory: ru_maxrss keeps the peak of the
# process before exec, a copy of the parent's.
with open("/proc/self/status") as status:
    outcome["peak_mb"] = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
print(json.dumps(outcome))
"""

# What a measured read returns: the SHA-256 of the column x read as float64,
# or the observed area of a mask.
MEASURED_CALLS = {
    "table": "hashlib.sha256(io.read(path, ['x']).values.tobytes()).hexdigest()",
    "Mask": "pravol.Mask(path).sky_area_deg2",
}


def read_in_subprocess(reader, path, room, timeout=300):
    """{"result": ..., or "error": "<type>: <message>", "peak_mb": peak RSS in MB}
    of a read of path in a child with room bytes of address space beyond
    the imports."""
    done = subprocess.run([sys.executable, "-P", "-c", MEASURED.format(call=MEASURED_CALLS[reader], room=room),
                           str(path)], capture_output=True, text=True, timeout=timeout, env=CHILD_ENV)
    assert done.returncode == 0, f"{reader} ended the process ({done.returncode}): {done.stderr[-2000:]}"
    return json.loads(done.stdout)
