#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test the project: the Debian packages (as root, with
# apt-get) and a .venv holding the Python build and test tools. Quiet and quick when all is there.
set -euo pipefail
cd "$(dirname "$0")/.."

debs=(g++ cmake ninja-build ccache pkg-config make
      libsimdjson-dev libpcre2-dev libcurl4-openssl-dev libicu-dev libgtest-dev
      python3-dev python3-venv ca-certificates openssl)
# `make fuzz` also needs clang and its libFuzzer runtime.
if [ "${LUMETRA_FUZZ_DEPS:-0}" = 1 ]; then debs+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The newest CPython on the machine (3.11 at least), also one that pyenv keeps but does not put on PATH.
find_python() {
  local c v cands=()
  for v in 3.15 3.14 3.13 3.12 3.11; do
    cands+=("python$v")
    if command -v pyenv >/dev/null 2>&1; then
      for c in "$(pyenv root)"/versions/"$v"*/bin/python"$v"; do [ -x "$c" ] && cands+=("$c"); done
    fi
  done
  cands+=(python3)
  for c in "${cands[@]}"; do
    if "$c" -c 'import sys, venv; assert sys.version_info >= (3, 11)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"; return 0
    fi
  done
  return 1
}

py=$(find_python) || { echo "setup: no CPython 3.11 or newer found" >&2; exit 1; }
if [ -x .venv/bin/python ] && ! .venv/bin/python -c 'import sys' >/dev/null 2>&1; then rm -rf .venv; fi
if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv with $py"
  "$py" -m venv .venv
fi
want=$(cat scripts/requirements-dev.txt)
if ! .venv/bin/python - "$want" <<'PY' >/dev/null 2>&1
import sys
from importlib.metadata import version
from packaging.requirements import Requirement
for line in sys.argv[1].splitlines():
    line = line.split("#")[0].strip()
    if line:
        r = Requirement(line)
        assert r.specifier.contains(version(r.name), prereleases=True), r
PY
then
  echo "setup: installing Python tools into .venv"
  # Without pip's notes about index folders of the machine's pip configuration that do not exist.
  { .venv/bin/python -m pip install -q --upgrade pip
    .venv/bin/python -m pip install -q -r scripts/requirements-dev.txt; } 2>&1 \
    | { grep -v "^WARNING: Location 'file://" || true; }
fi
