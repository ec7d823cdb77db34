#!/usr/bin/env bash
# Builds the module for the oldest CPython (3.11 or newer, with its headers) on the machine other than
# the one of .venv, and imports it once, so that the code keeps building where the newest C API is
# missing. The build goes the way a user's does: an isolated `pip wheel .` (pip installs the build
# requirements of pyproject.toml into a fresh environment), with third_party/fetch.py downloading the
# pinned sources inside it into a folder of the compat build's own, so that a fresh clone exercises the
# download there too. The build folder is kept, so later runs are incremental.
set -euo pipefail
cd "$(dirname "$0")/.."
main=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
found=0
for v in 3.11 3.12 3.13 3.14; do
  [ "$v" = "$main" ] && continue
  py=""
  for c in /usr/bin/python$v "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/$v*/bin/python$v; do
    if [ -x "$c" ] && "$c" -c 'import sysconfig, os, sys, venv; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' 2>/dev/null; then
      py=$c; break
    fi
  done
  [ -n "$py" ] || continue
  found=1
  dir=build/compat-$v
  # A venv of that CPython holds the pip that runs the build (the system's may have none).
  if [ ! -x "$dir/venv/bin/python" ] || ! "$dir/venv/bin/python" -m pip --version >/dev/null 2>&1; then
    rm -rf "$dir/venv"
    "$py" -m venv "$dir/venv"
  fi
  rm -rf "$dir/wheel" "$dir/unpacked"
  echo "compat: building the wheel for CPython $v ($py) in an isolated environment"
  .venv/bin/python scripts/build-progress.py "compat $v" \
    "$dir/venv/bin/python" -m pip wheel -v --no-deps -w "$dir/wheel" \
    --config-settings=build-dir="$dir/cmake" --config-settings=cmake.define.LUMETRA_TESTS=OFF \
    --config-settings=cmake.define.LUMETRA_THIRD_PARTY_DIR="$PWD/$dir/third_party" .
  whl=$(ls "$dir"/wheel/lumetra-*.whl)
  "$py" -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$whl" "$dir/unpacked"
  PYTHONPATH="$dir/unpacked" "$py" -c 'import _lumcore; assert len(_lumcore.__all__) == 12'
  echo "compat: the wheel builds in an isolated environment and imports with CPython $v ($py)"
  break
done
[ "$found" = 1 ] || echo "compat: no other CPython 3.11+ with headers on this machine"
