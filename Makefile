# The README's two commands: `make run` and `make test`. Each installs what is missing first.
SHELL   := /bin/bash
.SHELLFLAGS := -eo pipefail -c
PY      := .venv/bin/python
BUILD   := build/py
JOBS    ?= $(shell nproc)
# One build folder for both: it is always configured with the C++ tests, but `make run` (through `build`)
# builds only the module's target, and the test targets build everything, so switching between them
# neither reconfigures nor rebuilds what is already built.
CMAKE_DEFS := -C build-dir=$(BUILD) -C cmake.define.LUMETRA_TESTS=ON
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: setup build build-tests run test test-cpp test-py test-compat sanitize tsan fuzz fuzz-command fuzz-print fuzz-filter fuzz-score fuzz-mining bench-readers bench-stream bench-command bench-mining clean

setup:
	@bash scripts/setup.sh

# Incremental: the CMake build folder is kept between runs; only the install into .venv is redone.
# pip's verbose output goes through scripts/build-progress.py, which shows the build's step count (one
# line rewritten on a terminal, a line per tenth of the steps in a log) and the whole output on failure.
# $(1): extra settings for scikit-build-core.
define install_module
	@mkdir -p build && flock build/.lock $(PY) scripts/build-progress.py build \
	  $(PY) -m pip install -v --no-build-isolation --no-deps $(CMAKE_DEFS) $(1) .
	@$(PY) -c "import _lumcore" || { echo "build: the module did not install" >&2; exit 1; }
endef

# The module alone.
build: setup
	$(call install_module,-C build.targets=_lumcore)

# The module and the C++ test programs.
build-tests: setup
	$(call install_module,)

run: build
	@$(PY) -m lumetra.demo examples

test-cpp: build-tests
	@cd $(BUILD) && ctest --output-on-failure --progress -j $(JOBS)

test-py: build-tests
	@$(PY) -m pytest -q

# The module also builds for the older CPython versions on the machine, as an isolated `pip wheel .`.
test-compat: build-tests
	@bash scripts/compat-build.sh

test: test-cpp test-compat test-py tsan

# The C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build folder of their own.
sanitize: setup
	@cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMETRA_MODULE=OFF -DLUMETRA_TESTS=ON \
	  -DLUMETRA_SANITIZE=ON -DPython_EXECUTABLE=$(abspath $(PY)) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The module under ThreadSanitizer, driven by the scripts of tests/tsan/ (build/tsan; the first build
# takes some minutes); the last step of `make test`.
tsan: setup
	@bash scripts/tsan.sh

# Streaming parse against plain Python readers (bench-only dependencies from bench/requirements.txt).
bench-stream: build
	@$(PY) -m pip install -q -r bench/requirements.txt 2>&1 | { grep -v "^WARNING: Location" || true; }
	@$(PY) bench/stream.py $(BENCH_ARGS)

# command_prefixes against a Python walk over the tree-sitter wheels (installed for the benchmark only).
bench-command: build
	@$(PY) -m pip install -q -r bench/requirements.txt 2>&1 | { grep -v "^WARNING: Location 'file://" || true; }
	@$(PY) bench/command_prefixes.py

# mine_signals with every detector against reading the same transcripts alone, and the time per event of
# generated transcripts from 1,000 to 40,000 events.
bench-mining: build
	@$(PY) bench/mining.py $(BENCH_ARGS)

# The line-reader fuzz target (clang, libFuzzer, ASan+UBSan) for FUZZ_SECONDS; its corpus grows in
# build/fuzz/corpus and starts from the seeds under tests/fuzz.
FUZZ_SECONDS ?= 60
FUZZ_SAN := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
fuzz-build:
	@LUMETRA_FUZZ_DEPS=1 bash scripts/setup.sh
	@cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMETRA_MODULE=OFF -DLUMETRA_FUZZ=ON \
	  -DCMAKE_C_FLAGS="$(FUZZ_SAN)" -DCMAKE_CXX_FLAGS="$(FUZZ_SAN)" >/dev/null
	@cmake --build build/fuzz --target fuzz_line_reader fuzz_command_walk fuzz_print_envelope fuzz_stream_filter \
	  fuzz_score_spec fuzz_mining -j $(JOBS)

fuzz: fuzz-build
	@mkdir -p build/fuzz/corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_line_reader -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/line_reader.dict -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ \
	  build/fuzz/corpus tests/fuzz/line_reader_seeds

# The command walk: same build, its own corpus.
fuzz-command: fuzz-build
	@mkdir -p build/fuzz/command-corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_command_walk -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -max_len=4096 -timeout=30 -artifact_prefix=build/fuzz/ build/fuzz/command-corpus

# The score specification reader, with the bucket scorers over what it reads: same build, its own
# corpus, starting from the seeds under tests/fuzz.
fuzz-score: fuzz-build
	@mkdir -p build/fuzz/score-corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_score_spec -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/score_spec.dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ \
	  build/fuzz/score-corpus tests/fuzz/score_spec_seeds

# The mining specification reader and the engine: same build, its own corpus.
fuzz-mining: fuzz-build
	@mkdir -p build/fuzz/mining-corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_mining -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -dict=tests/fuzz/mining.dict -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build/fuzz/mining- \
	  build/fuzz/mining-corpus tests/fuzz/mining_seeds

# The print-mode envelope reader: same build, its own corpus, from the seeds under tests/fuzz.
fuzz-print: fuzz-build
	@mkdir -p build/fuzz/print-corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_print_envelope -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -max_len=8192 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ \
	  build/fuzz/print-corpus tests/fuzz/print_envelope_seeds

# The stream filter specification (and one transcript line after a NUL byte): same build, its own corpus.
fuzz-filter: fuzz-build
	@mkdir -p build/fuzz/filter-corpus
	@ASAN_OPTIONS=detect_leaks=1 build/fuzz/fuzz_stream_filter -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	  -max_len=4096 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=build/fuzz/ \
	  build/fuzz/filter-corpus tests/fuzz/stream_filter_seeds

# Reading the real transcripts into records against a plain DOM parse of the same lines.
bench-readers: setup
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMETRA_MODULE=OFF -DLUMETRA_BENCH=ON >/dev/null
	@cmake --build build/bench --target bench_readers -j $(JOBS)
	@build/bench/bench_readers

clean:
	rm -rf build
