# Quick start on a fresh Debian 12 machine: `make demo`, `make test`.
# Every target installs the missing Debian packages it needs (scripts/install-deps:
# the build group for building, the test oracles for the tests and benchmarks,
# clang for fuzzing) and builds first.

PYTHON ?= /usr/bin/python3
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
PYTEST = PYTHONPATH=$(CURDIR)/python $(PYTHON) -m pytest

.PHONY: all deps deps-test deps-fuzz build test test-cpp test-py demo wheel bench sanitize fuzz clean

all: build

deps:
	@bash scripts/install-deps build
deps-test: deps
	@bash scripts/install-deps test
deps-fuzz: deps
	@bash scripts/install-deps fuzz

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPYTHON_EXECUTABLE=$(PYTHON)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@bash scripts/run-pytest $(PYTHON) python/tests
	@bash scripts/test-wheel $(PYTHON) $(BUILD) $(JOBS)

# A tour of every family; the pictures go to $(BUILD)/demo/.
demo: build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) scripts/demo.py --out $(BUILD)/demo

# The installable wheel, built from the $(BUILD) tree, into dist/.
wheel: build
	ZORVANE_BUILD_DIR=$(CURDIR)/$(BUILD) JOBS=$(JOBS) $(PYTHON) -m pip wheel --no-build-isolation --no-deps \
	  --no-index -w dist .

bench: deps-test build
	PYTHONPATH=$(CURDIR)/python $(PYTHON) bench/run.py

# ASan + UBSan: C++ tests, then the Python tests with the ASan runtime preloaded.
sanitize: deps-test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVRA_SANITIZE=ON \
	  -DPYTHON_EXECUTABLE=$(PYTHON) -DMIVRA_PY_OUTPUT_DIR=$(CURDIR)/$(ASAN_BUILD)/python/zorvane
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	@ASAN_LIB=$$(g++ -print-file-name=libasan.so) UBSAN_LIB=$$(g++ -print-file-name=libubsan.so); \
	  LD_PRELOAD="$$ASAN_LIB $$UBSAN_LIB" ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
	  ZORVANE_PYTHONPATH=$(CURDIR)/$(ASAN_BUILD)/python \
	  bash scripts/run-pytest $(PYTHON) python/tests

# libFuzzer targets of the decoders (clang 14, ASan + UBSan), FUZZ_SECONDS each;
# crashing inputs are kept in fuzz/regressions/ and replayed by `make test`.
FUZZ_SECONDS ?= 60
fuzz: deps-fuzz
	PYTHON=$(PYTHON) JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz dist python/zorvane/zorvane*.so
