#!/usr/bin/env bash
# Builds and runs the box-reconstruction benchmark; arguments go to the
# benchmark (bench_reconstruct.cpp: [--full] [N:R:T ...]). The comparison with
# scipy's cKDTree and with a second build is bench_reconstruct.py.
set -euo pipefail
out=$("$(dirname "$0")/build" bench_reconstruct)
exec "$out/bench_reconstruct" "$@"
