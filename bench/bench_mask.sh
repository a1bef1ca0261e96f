#!/usr/bin/env bash
# Builds and runs the mask-crossing benchmark (arguments: [NSIDE ...]
# [--objects N]), then times the reading of an NSIDE 4096 mask file against
# healpy.read_map (bench_mask.py; needs numpy and healpy, and the installed
# package).
set -euo pipefail
here=$(dirname "$0")
python=${PYTHON:-python3}
out=$("$here/build" bench_mask)
"$out/bench_mask" "$@"
"$python" "$here/bench_mask.py"
