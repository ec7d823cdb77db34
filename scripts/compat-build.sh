#!/usr/bin/env bash
# Builds the module for the oldest CPython (3.11 or newer, with its headers) on the machine other than
# the one of .venv, and imports it once, so that the code keeps building where the newest C API is
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."
main=$(.venv/bin/python -c 'import sys; print("%d.%d" % sys.version_info[:2])')
found=0
for v in 3.11 3.12 3.13 3.14; do
  [ "$v" = "$main" ] && continue
  py=""
  for c in /usr/bin/python$v "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/$v*/bin/python$v; do
    if [ -x "$c" ] && "$c" -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")))' 2>/dev/null; then
      py=$c; break
    fi
  done
  [ -n "$py" ] || continue
  found=1
  dir=build/compat-$v
  cmake -S . -B "$dir" -G Ninja -DPython_EXECUTABLE="$py" -DLUMETRA_TESTS=OFF >/dev/null
  cmake --build "$dir" --target _lumcore >/dev/null
  PYTHONPATH="$dir" "$py" -c 'import _lumcore; assert len(_lumcore.__all__) == 12'
  echo "compat: the module builds and imports with CPython $v ($py)"
  break
done
[ "$found" = 1 ] || echo "compat: no other CPython 3.11+ with headers on this machine"
