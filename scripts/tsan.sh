#!/usr/bin/env bash
# Builds the module with everything it bundles under ThreadSanitizer (build/tsan, kept between runs)
# and runs each driver of tests/tsan/ with it in front of the project's Python. Fails when a report
# has a frame of the module: the interpreter itself is not instrumented, and its own reports are noise.
set -euo pipefail
cd "$(dirname "$0")/.."
flags="-fsanitize=thread -fno-omit-frame-pointer"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_TESTS=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
  -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
.venv/bin/python scripts/build-progress.py tsan cmake --build build/tsan --target _lumcore
runtime=$(gcc -print-file-name=libtsan.so)
logs=build/tsan/reports
rm -rf "$logs" && mkdir -p "$logs"
# Without address randomisation (setarch -R): kernels that randomise mappings over more bits than
# this compiler's ThreadSanitizer knows end it at start ("unexpected memory mapping").
for driver in tests/tsan/*.py; do
  echo "tsan: $driver"
  LD_PRELOAD="$runtime" PYTHONPATH=build/tsan TSAN_OPTIONS="log_path=$logs/$(basename "$driver" .py) halt_on_error=0 history_size=4 exitcode=0" \
    timeout 600 setarch "$(uname -m)" -R .venv/bin/python "$driver"
done
found=$(grep -l "_lumcore" "$logs"/* 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "tsan: reports with a frame of the module:" $found >&2
  exit 1
fi
echo "tsan: no report with a frame of the module"
