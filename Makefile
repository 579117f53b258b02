# pytorvane developer commands. Every target does its own set-up:
# it creates the virtual environment, installs the dependencies and
# (re)builds the native core as needed, so it works on a fresh machine.
#
#   make         build the core and put this checkout's package and SDK
#                stand-in (platform/sdk) on .venv's path, so that
#                .venv/bin/python runs a script of your own from any folder
#   make demo    build, then run examples/demo.py
#   make demo-torch  build, then run examples/mixed_torch_model.py (torch backend)
#   make test    build, then run the test suite
#   make bench   build, install the peers of benchmarks/requirements.txt, then
#                run every script in benchmarks/ (extra arguments through
#                BENCH_ARGS, e.g. make bench BENCH_ARGS=--quick); a script
#                that cannot run here is reported as skipped, one that fails
#                is reported and the pass goes on (then fails)
#   make asan    build with AddressSanitizer + UBSan into build-asan/, run the tests
#
# From another checkout (git worktree) reuse an existing environment with
#   make test VENV=../main/.venv
# The commands then run this checkout's package and SDK stand-in (they come
# first on PYTHONPATH); the environment's own path keeps naming the checkout
# that holds it. A script of your own runs against this checkout with
#   PYTHONPATH=$PWD:$PWD/platform/sdk ../main/.venv/bin/python my_script.py
#
# Wheel users: `pip install .` builds the package; the SDK stand-in is a
# distribution of its own: `pip install ./platform/sdk`.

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

# The commands run this checkout's package and SDK stand-in, also in an
# environment borrowed from another checkout.
RUN_ENV := PYTHONPATH=$(CURDIR):$(CURDIR)/platform/sdk$${PYTHONPATH:+:$$PYTHONPATH}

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

# The environment's path names the checkout that holds it (the usual .venv),
# or this checkout for an environment outside any checkout: a .pth file adds
# its package and SDK stand-in, with no copy and no second build of the core,
# and a dist-info gives the distribution's name and version, so that
# importlib.metadata answers as for the wheel (tools/dev_checkout.py).
# Rewritten when the named checkout or its pyproject.toml changes.
VENV_HOME := $(patsubst %/,%,$(dir $(abspath $(VENV))))
DEV_CHECKOUT := $(if $(wildcard $(VENV_HOME)/pytorvane/__init__.py),$(VENV_HOME),$(CURDIR))
DEV_PATH_STAMP := $(VENV)/.tv-dev-checkout-stamp
ifneq ($(file <$(DEV_PATH_STAMP)),$(DEV_CHECKOUT))
.PHONY: $(DEV_PATH_STAMP)
endif
$(DEV_PATH_STAMP): $(DEPS_STAMP) $(DEV_CHECKOUT)/pyproject.toml
	$(PY) tools/dev_checkout.py $(DEV_CHECKOUT)
	echo $(DEV_CHECKOUT) > $@

# --- native core (CMake + Ninja, incremental) ---------------------------------

$(BUILD)/build.ninja: $(DEPS_STAMP)
	$(CMAKE) -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release

# The SDK stand-in's native engine is compiled in place when the stand-in is
# installed (editable); an edit of its source later rebuilds it here, so a
# checkout never runs a stale engine.
SDK_ENGINE_STAMP := $(BUILD)/.sdk-engine-stamp
$(SDK_ENGINE_STAMP): platform/sdk/_belmora_sim/_engine.c $(DEPS_STAMP)
	mkdir -p $(BUILD)
	cd platform/sdk && $(PY) setup.py -q build_ext --inplace
	touch $@

# Builds $(BUILD)/_core*.so and copies it into pytorvane/.
# The lock lets several shells share one build tree.
build: $(BUILD)/build.ninja $(DEV_PATH_STAMP) $(SDK_ENGINE_STAMP)
	flock $(BUILD)/.build.lock $(CMAKE) --build $(BUILD)


# --- commands ----------------------------------------------------------------

demo: build
	$(RUN_ENV) $(PY) examples/demo.py

demo-torch: build
	$(RUN_ENV) $(PY) examples/mixed_torch_model.py

# The tests run over every core (pytest-xdist); TEST_ARGS adds pytest arguments.
TEST_ARGS ?=

test: build
	$(RUN_ENV) $(PY) -m pytest -q -n auto tests $(TEST_ARGS)

# Every script of benchmarks/ (run.py and bench_*.py), one after the other
# (benchmarks/_run_all.py). Each runs every library in a process of its own,
# at 1 thread and at the core count, with the libraries' default thread
# settings (benchmarks/_harness.py). A script that cannot run here is reported
# as skipped; one that fails is reported, the pass goes on and then fails.
BENCH_ARGS ?=

bench: build $(BENCH_STAMP)
	$(RUN_ENV) $(PY) benchmarks/_run_all.py $(BENCH_ARGS)

# The sanitized module is staged in $(ASAN_BUILD)/stage/pytorvane, beside a
# copy of the Python package, so the source tree keeps its release build.
# Python itself is not instrumented, so the ASan runtime is preloaded.
asan: $(DEPS_STAMP) $(SDK_ENGINE_STAMP)
	$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DTV_SANITIZE=ON -DTV_DEV_OUTPUT_DIR=
	$(CMAKE) --build $(ASAN_BUILD)
	rm -rf $(ASAN_BUILD)/stage && mkdir -p $(ASAN_BUILD)/stage
	cp -r pytorvane $(ASAN_BUILD)/stage/
	rm -f $(ASAN_BUILD)/stage/pytorvane/_core*.so
	cp $(ASAN_BUILD)/_core*.so $(ASAN_BUILD)/stage/pytorvane/
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		PYTHONPATH=$(CURDIR)/platform/sdk $(PY) -m pytest -q -p no:cacheprovider -o pythonpath=$(abspath $(ASAN_BUILD))/stage tests

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) pytorvane/_core*.so
