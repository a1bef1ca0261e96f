# Sourced by the tools: installs the Debian packages named in PRAVOL_DEBIAN
# when run as root, finds CPython 3.13 or later and makes the virtual
# environment $venv (build/venv unless PRAVOL_VENV names another) with the
# build requirements of the package.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  need=()
  for p in build-essential pkg-config libcfitsio-dev zlib1g-dev ${PRAVOL_DEBIAN:-}; do
    dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
  fi
fi

python=""
for cand in python3.13 python3.14 python3.15 python3 \
            "$HOME"/.pyenv/versions/3.1[3-9]*/bin/python3; do
  if command -v "$cand" >/dev/null 2>&1 &&
     "$cand" -c 'import sys; sys.exit(sys.version_info < (3, 13))' 2>/dev/null; then
    python=$(command -v "$cand"); break
  fi
done
[ -n "$python" ] || { echo "CPython 3.13 or later is required" >&2; exit 1; }

venv=${PRAVOL_VENV:-$root/build/venv}
[ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q numpy "nanobind>=2.8" "scikit-build-core>=0.10" cmake ninja
