#!/usr/bin/env bash
# Runs fuzz_readers.py over one reader with coverage of the compiled module:
# builds _pravol with clang and -fsanitize=fuzzer-no-link into fuzz/build
# (Debian: apt-get install clang libomp-dev), a shared libFuzzer to preload
# (atheris then uses it and the module's coverage counters), writes the seed
# corpus once, and fuzzes. By hand only, never in CI; after tools/run-tests
# (whose venv has healpy and astropy, which write the seeds):
#
#   build/venv/bin/python -m pip install atheris
#   nice fuzz/run.sh fits 600        # reader (ascii, fits, bias, mask), seconds
#   nice fuzz/run.sh ascii 600 -max_len=4096
#
# The corpus grows in fuzz/build/corpus/<reader>; crash-*, timeout-* and oom-*
# inputs go to fuzz/build/artifacts. Further arguments go to libFuzzer (an
# ASCII input is otherwise no longer than the largest seed). Remove
# fuzz/build/package after a change to the sources, to rebuild the module.
set -euo pipefail
reader=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PRAVOL_VENV:-$root/build/venv}/bin/python
build=$root/fuzz/build

if [ ! -f "$build/package/pravol/__init__.py" ]; then
  "${python%/python}/cmake" -S "$root" -B "$build/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
    -DPython_EXECUTABLE="$python" >/dev/null
  "${python%/python}/cmake" --build "$build/cmake" -j 4 --target _pravol
  mkdir -p "$build/package/pravol"
  cp "$build"/cmake/_pravol*.so "$build/package/pravol/"
  cp "$root/pravol/__init__.py" "$build/package/pravol/"
fi
if [ ! -f "$build/libfuzzer.so" ]; then
  runtime=$(dirname "$(clang --print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)")
  [ -f "$runtime/libclang_rt.fuzzer_no_main-x86_64.a" ] ||
    runtime=$(ls -d /usr/lib/llvm-*/lib/clang/*/lib/linux | tail -1)
  clang++ -shared -fPIC -o "$build/libfuzzer.so" -Wl,--whole-archive \
    "$runtime/libclang_rt.fuzzer_no_main-x86_64.a" -Wl,--no-whole-archive -lpthread
fi
if [ ! -d "$build/corpus" ]; then
  PYTHONPATH=$build/package LD_PRELOAD=$build/libfuzzer.so "$python" "$root/fuzz/fuzz_readers.py" seed "$build/corpus"
fi
mkdir -p "$build/artifacts"
PYTHONPATH=$build/package LD_PRELOAD=$build/libfuzzer.so "$python" "$root/fuzz/fuzz_readers.py" "$reader" \
  "$build/corpus/$reader" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -artifact_prefix="$build/artifacts/$reader-" -print_final_stats=1 "$@"
