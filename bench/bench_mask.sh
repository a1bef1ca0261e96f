#!/usr/bin/env bash
# Builds the mask-crossing benchmark with the core's optimisation and
# floating-point flags and runs it (arguments: [NSIDE ...] [--objects N]),
# then times the reading of an NSIDE 4096 mask file against healpy.read_map
# (bench_mask.py; needs numpy and healpy, and the installed package).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PRAVOL_BENCH_BUILD:-$root/build/bench-mask}
python=${PYTHON:-python3}
mkdir -p "$out"
flags=(-std=c++17 -O3 -DNDEBUG -fopenmp -ffp-contract=off -fno-fast-math
       -I"$root/include" -DPRAVOL_VERSION=\"bench\")
fits_cflags=$(pkg-config --cflags cfitsio)
fits_libs=$(pkg-config --libs cfitsio)
objects=()
for source in "$root"/src/*.cpp "$root"/bench/bench_mask.cpp; do
  object="$out/$(basename "$source" .cpp).o"
  objects+=("$object")
  if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ -n "$(find "$root/include" -newer "$object" -print -quit)" ]; then
    g++ "${flags[@]}" $fits_cflags -c "$source" -o "$object" &
  fi
done
wait
g++ -fopenmp "${objects[@]}" $fits_libs -o "$out/bench_mask"
"$out/bench_mask" "$@"
"$python" "$root/bench/bench_mask.py"
