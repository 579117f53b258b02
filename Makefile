# pytorvane developer commands. Every target does its own set-up:
# it creates the virtual environment, installs the dependencies and
# (re)builds the native core as needed, so it works on a fresh machine.
#
#   make demo    build, then run examples/demo.py
#   make demo-torch  build, then run examples/mixed_torch_model.py (torch backend)
#   make test    build, then run the test suite
#   make bench   build, install the peers of benchmarks/requirements.txt, then
#                run every script in benchmarks/ (extra arguments through
#                BENCH_ARGS, e.g. make bench BENCH_ARGS=--quick)
#   make asan    build with AddressSanitizer + UBSan into build-asan/, run the tests
#
# From another checkout (git worktree) reuse an existing environment with
#   make test VENV=/work/main/.venv

PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
ASAN_BUILD ?= build-asan

PY    := $(abspath $(VENV))/bin/python
CMAKE := $(abspath $(VENV))/bin/cmake
DEPS_STAMP := $(VENV)/.tv-deps-stamp
BENCH_STAMP := $(VENV)/.tv-bench-stamp

# cmake, ninja and python from the virtual environment come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

CMAKE_ARGS := -G Ninja -DPython_EXECUTABLE=$(PY)

.PHONY: all deps build demo demo-torch test bench asan clean

all: build

# --- environment -------------------------------------------------------------

$(PY):
	$(PYTHON) -m venv $(VENV)

# Reinstalls only when requirements-dev.txt changes (content, not just mtime).
$(DEPS_STAMP): requirements-dev.txt | $(PY)
	cmp -s $< $@ || $(PY) -m pip install -r $<
	cp $< $@

deps: $(DEPS_STAMP)

# The benchmarks' peers, only for `make bench`.
$(BENCH_STAMP): benchmarks/requirements.txt $(DEPS_STAMP)
	cmp -s $< $@ || $(PY) -m pip install -r $<
	cp $< $@

# --- native core (CMake + Ninja, incremental) ---------------------------------

$(BUILD)/build.ninja: $(DEPS_STAMP)
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

# Builds $(BUILD)/_core*.so and copies it into pytorvane/.
# The lock lets several shells share one build tree.
build: $(BUILD)/build.ninja
	flock $(BUILD)/.build.lock $(CMAKE) --build $(BUILD)

# The SDK stand-in's native engine is compiled in place when the stand-in is
# installed (editable); an edit of its source later rebuilds it here, so a
# checkout never runs a stale engine.
SDK_ENGINE_STAMP := $(BUILD)/.sdk-engine-stamp
$(SDK_ENGINE_STAMP): platform/sdk/_belmora_sim/_engine.c $(DEPS_STAMP)
	mkdir -p $(BUILD)
	cd platform/sdk && $(PY) setup.py -q build_ext --inplace
	touch $@

# --- commands ----------------------------------------------------------------

demo: build
	PYTHONPATH=$(CURDIR) $(PY) examples/demo.py

demo-torch: build
	PYTHONPATH=$(CURDIR) $(PY) examples/mixed_torch_model.py

# The tests run over every core (pytest-xdist); TEST_ARGS adds pytest arguments.
TEST_ARGS ?=

test: build $(SDK_ENGINE_STAMP)
	$(PY) -m pytest -q -n auto tests $(TEST_ARGS)

# Each script runs every library in a process of its own, at 1 thread and at
# the core count, with the libraries' default thread settings (benchmarks/_harness.py).
BENCH_SCRIPTS := run.py bench_tensor_ops.py bench_layers.py bench_nn.py bench_statevec.py bench_tensor_api.py \
	bench_optim.py bench_mixed.py bench_qng.py bench_sdk_standin.py bench_adjoint.py
BENCH_ARGS ?=

bench: build $(SDK_ENGINE_STAMP) $(BENCH_STAMP)
	@set -e; for s in $(BENCH_SCRIPTS); do \
		echo "== benchmarks/$$s"; \
		PYTHONPATH=$(CURDIR) $(PY) benchmarks/$$s $(BENCH_ARGS); \
	done

# The sanitized module is staged in $(ASAN_BUILD)/stage/pytorvane, beside a
# copy of the Python package, so the source tree keeps its release build.
# Python itself is not instrumented, so the ASan runtime is preloaded.
asan: $(DEPS_STAMP)
	$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTV_SANITIZE=ON -DTV_DEV_OUTPUT_DIR=
	$(CMAKE) --build $(ASAN_BUILD)
	rm -rf $(ASAN_BUILD)/stage && mkdir -p $(ASAN_BUILD)/stage
	cp -r pytorvane $(ASAN_BUILD)/stage/
	rm -f $(ASAN_BUILD)/stage/pytorvane/_core*.so
	cp $(ASAN_BUILD)/_core*.so $(ASAN_BUILD)/stage/pytorvane/
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(PY) -m pytest -q -p no:cacheprovider -o pythonpath=$(abspath $(ASAN_BUILD))/stage tests

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) pytorvane/_core*.so
