#!/usr/bin/env bash
# Builds the box-reconstruction benchmark with the core's optimisation and
# floating-point flags, then runs it; arguments go to the benchmark
# (bench_reconstruct.cpp: [--full] [N:R:T ...]).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PRAVOL_BENCH_BUILD:-$root/build/bench}
mkdir -p "$out"
flags=(-std=c++17 -O3 -DNDEBUG -fopenmp -ffp-contract=off -fno-fast-math
       -I"$root/include" -DPRAVOL_VERSION=\"bench\")
fits_cflags=$(pkg-config --cflags cfitsio)
fits_libs=$(pkg-config --libs cfitsio)
objects=()
for source in "$root"/src/*.cpp "$root"/bench/bench_reconstruct.cpp; do
  object="$out/$(basename "$source" .cpp).o"
  objects+=("$object")
  if [ ! -e "$object" ] || [ "$source" -nt "$object" ] || [ -n "$(find "$root/include" -newer "$object" -print -quit)" ]; then
    g++ "${flags[@]}" $fits_cflags -c "$source" -o "$object" &
  fi
done
wait
g++ -fopenmp "${objects[@]}" $fits_libs -o "$out/bench_reconstruct"
exec "$out/bench_reconstruct" "$@"
