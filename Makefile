# Every target runs inside the build root (scripts/env); on the host each one re-enters
# itself there, so a fresh machine needs nothing but this repository.

PYTHON ?= python3.14
# The build root carries one interpreter that the module is built and tested with.
ifneq ($(PYTHON),python3.14)
$(error PYTHON=$(PYTHON) (from the $(origin PYTHON)) is not supported: the module is built and tested with python3.14 only)
endif
RELEASE := build/release
ASAN := build/asan
CMAKE_COMMON := -G Ninja -DPython_EXECUTABLE=/usr/bin/$(PYTHON) -DURING_WERROR=ON
PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider

.PHONY: check test unit free-threaded-check asan-test wheel-check module demo bench bench-quick clean
.PHONY: typecheck testinstalled demo-check bench-ir bench-latency docs timings
.PHONY: include-check import-check

ifndef PALVEK_IN_ROOT

IN_ROOT := check test unit free-threaded-check asan-test wheel-check module bench bench-quick \
           typecheck testinstalled stress stress-short include-check import-check bench-ir \
           bench-latency docs

# ARGS reaches the root as one argument, whatever characters it holds.
$(IN_ROOT): export PALVEK_ARGS = $(value ARGS)
$(IN_ROOT):
	@scripts/env make --no-print-directory $@ ARGS="$$PALVEK_ARGS"

# The directory to read is resolved from where make was started, and bound read-only
# into the root.
demo: export PALVEK_DEMO_DIR = $(value ARGS)
demo: export PALVEK_START_DIR = $(or $(value PWD),$(CURDIR))
demo:
	@scripts/demo

# The demo's argument handling, checked from the host.
demo-check:
	@tests/make/demo_check.sh

# Each target of CONTRIBUTING.md's table, timed from a clean build directory; the
# table's time column is rewritten with what was measured.
timings:
	@scripts/timings $(ARGS)

clean:
	rm -rf build

else

check: include-check import-check test unit free-threaded-check asan-test wheel-check typecheck \
       docs bench-quick stress-short
	@echo "make check: all passed"

# Configuring and building share one lock, so concurrent callers never interleave in
# one build tree.
$(RELEASE)/build.ninja:
	@flock build.lock cmake -S . -B $(RELEASE) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DURING_UNIT_TESTS=ON -DURING_BENCH=ON >/dev/null

$(ASAN)/build.ninja:
	@flock build.lock cmake -S . -B $(ASAN) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DURING_SANITIZE=ON >/dev/null

module: $(RELEASE)/build.ninja
	@flock build.lock cmake --build $(RELEASE) --target _uring _dispatch | grep -v -e '^ninja: no work' -e 'Re-checking globbed' || true
	@test -n "$$(ls $(RELEASE)/_uring*.so $(RELEASE)/palvek_uring/_dispatch*.so 2>/dev/null)"

test: module
	PYTHONPATH=$(RELEASE):. $(PYTEST) tests/python tests/peers

unit: $(RELEASE)/build.ninja
	@flock build.lock cmake --build $(RELEASE) --target unit_tests
	$(RELEASE)/unit_tests --gtest_brief=1

free-threaded-check: $(RELEASE)/build.ninja
	@flock build.lock cmake --build $(RELEASE) --target uring_free_threaded_check
	@echo "free-threaded compile check: passed"

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded; leaks of
# the interpreter itself are not this module's, so leak detection is off.
asan-test: $(ASAN)/build.ninja
	@flock build.lock cmake --build $(ASAN) --target _uring _dispatch
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc PYTHONPATH=$(ASAN):. $(PYTEST) tests/python

# The distribution as a user or a distributor gets it, made without a package index: a
# source distribution, the wheel built from it alone (so that a file it lacks fails
# here), that wheel repaired to a manylinux tag by auditwheel and checked by its
# `auditwheel show`, then installed into a fresh venv and imported from outside the
# tree. The module needs glibc 2.34 (pthread_once and pthread_getname_np moved into
# libc there); the tag is pinned so that a symbol of a later glibc fails the repair
# instead of renaming the wheel that the README names.
MANYLINUX := manylinux_2_34
WHEEL_OUT := build/wheel-out
SDIST_SRC := build/sdist-src
wheel-check:
	@rm -rf $(WHEEL_OUT) $(SDIST_SRC) && mkdir -p $(WHEEL_OUT)/linux $(SDIST_SRC)
	$(PYTHON) -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' \
	  $(WHEEL_OUT) >/dev/null
	tar -xzf $(WHEEL_OUT)/*.tar.gz -C $(SDIST_SRC) --strip-components=1
	cd $(SDIST_SRC) && $(PYTHON) -m pip wheel --no-build-isolation --no-deps -q \
	  -w $(CURDIR)/$(WHEEL_OUT)/linux . >/dev/null
	@echo "auditwheel repair --only-plat --plat $(MANYLINUX)_$$(uname -m) $(WHEEL_OUT)/linux/*.whl"; \
	said=$$(auditwheel repair --only-plat --plat $(MANYLINUX)_$$(uname -m) -w $(WHEEL_OUT) \
	  $(WHEEL_OUT)/linux/*.whl 2>&1) || { printf '%s\n' "$$said" >&2; exit 1; }
	@shown=$$(auditwheel show $(WHEEL_OUT)/*.whl 2>&1 | tr -s '[:space:]' ' '); \
	case $$shown in *'consistent with the following platform tag: "$(MANYLINUX)_'*) ;; \
	  *) printf 'wheel-check: auditwheel show does not find the wheel $(MANYLINUX):\n%s\n' "$$shown" >&2; exit 1 ;; \
	esac
	@ls $(WHEEL_OUT)/*.tar.gz $(WHEEL_OUT)/*.whl
	@rm -rf build/wheel-venv && $(PYTHON) -m venv --without-pip build/wheel-venv
	$(PYTHON) -m pip --python build/wheel-venv/bin/python install -q --no-deps --no-index $(WHEEL_OUT)/*.whl
	cd / && $(CURDIR)/build/wheel-venv/bin/python -I $(CURDIR)/tests/wheel_smoke.py

# In the root, ARGS is one directory (the host side binds the caller's there); empty
# reads the standard library. DEMO_NAME is how the report names it.
demo: export PALVEK_DEMO_DIR = $(value ARGS)
demo: export PALVEK_DEMO_NAME = $(value DEMO_NAME)
demo: module
	@PYTHONPATH=$(RELEASE):. $(PYTHON) examples/read_tree.py \
	  $${PALVEK_DEMO_DIR:+"$$PALVEK_DEMO_DIR"} $${PALVEK_DEMO_NAME:+--name "$$PALVEK_DEMO_NAME"}

# The API reference from the docstrings; a warning (a broken reference) fails the build.
docs: module
	@rm -rf build/docs
	PYTHONPATH=$(RELEASE):. $(PYTHON) -m sphinx -W --keep-going -q -b html docs build/docs
	@echo "make docs: the reference is build/docs/index.html"

# The stub against the module it describes, two usage files against the stub, and the
# driver package's annotations.
typecheck: module
	cd build && MYPYPATH=$(CURDIR) PYTHONPATH=$(CURDIR)/$(RELEASE) $(PYTHON) -m mypy.stubtest _uring
	$(PYTHON) tests/typing/check.py
	$(PYTHON) -m mypy --strict palvek_uring

# The suite of the source distribution against the wheel built from it, installed into a
# fresh venv, run from outside the tree so that nothing from the tree or the build
# directory is imported.
INSTALLED := build/installed
testinstalled: wheel-check
	@rm -rf $(INSTALLED)
	$(PYTHON) -m venv --without-pip --system-site-packages $(INSTALLED)
	$(INSTALLED)/bin/python -m pip install -q --no-index --no-deps $(WHEEL_OUT)/*.whl
	@set -e; venv=$(CURDIR)/$(INSTALLED)/bin/python; tests=$(CURDIR)/$(SDIST_SRC)/tests; \
	run=$$(mktemp -d); trap 'rm -rf "$$run"' EXIT; cd "$$run"; unset PYTHONPATH; \
	"$$venv" -c 'import _uring; print("_uring imported from", _uring.__file__)'; \
	echo "in $$run: $$venv -m pytest $$tests/python"; \
	PALVEK_TEST_INSTALLED=1 "$$venv" -m pytest -q -p no:cacheprovider "$$tests/python"; \
	echo "in $$run: $$venv -m mypy.stubtest _uring"; "$$venv" -m mypy.stubtest _uring; \
	"$$venv" "$$tests/typing/check.py" --python-executable "$$venv"
	@echo "make testinstalled: the installed package passed"

# The folders under src/ include one another in one direction only; the check itself is
# tested on trees that break the order.
include-check:
	@$(PYTHON) scripts/check_includes.py src
	@$(PYTEST) tests/scripts/test_check_includes.py

# The modules of palvek_uring import one another in one direction only.
import-check:
	@$(PYTHON) scripts/check_imports.py palvek_uring
	@$(PYTEST) tests/scripts/test_check_imports.py

bench: module
	@flock build.lock cmake --build $(RELEASE) --target native_limit >/dev/null
	PYTHONPATH=$(RELEASE):. $(PYTHON) bench/run.py --native $(RELEASE)/native_limit $(ARGS)

# The smoke run mounts the latency device once, for tiny cold rows, where it builds.
bench-quick: module
	@flock build.lock cmake --build $(RELEASE) --target native_limit >/dev/null
	@flock build.lock cmake --build $(RELEASE) --target latency_fs >/dev/null 2>&1 || \
	  echo "bench-quick: the latency device does not build here (libfuse3?); its rows are left out"
	PYTHONPATH=$(RELEASE):. $(PYTHON) bench/run.py --quick --native $(RELEASE)/native_limit \
	  $$(test -x $(RELEASE)/latency_fs && echo --latency-device $(RELEASE)/latency_fs)

# The cold rows (W7, W9) on the latency device, a FUSE filesystem answering every data
# read after 100 us and after 1 ms.
LATENCY_US ?= 100,1000
bench-latency: module
	@flock build.lock cmake --build $(RELEASE) --target native_limit latency_fs >/dev/null
	PYTHONPATH=$(RELEASE):. $(PYTHON) bench/run.py --native $(RELEASE)/native_limit \
	  --latency-device $(RELEASE)/latency_fs --latency $(LATENCY_US) $(ARGS)

# Instructions per operation counted by callgrind: a figure that load does not move, for
# seeing what a change to a hot path costs. Runs in under two minutes.
bench-ir: module
	PYTHONPATH=$(RELEASE):. $(PYTHON) bench/instructions.py $(ARGS)

# The stress suite: the boundary fuzzer under ASan+UBSan, threads, forks, signals and
# overflow on the release build, the driver package and the file layer under attack
# (on the release and the sanitized build), reference counts on the debug
# interpreter, and (in `stress` only) a soak of millions of operations.
# `stress-short` is the check's share.
DEBUG := build/debug
SANITIZED := LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 PYTHONMALLOC=malloc
.PHONY: stress stress-short stress-modules

# Python.h of the debug interpreter is the release one here, so Py_DEBUG is set by hand;
# refcount.py refuses a module in which it did not take.
$(DEBUG)/build.ninja:
	@flock build.lock cmake -S . -B $(DEBUG) $(CMAKE_COMMON) -DPython_EXECUTABLE=/usr/bin/$(PYTHON)d \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-DPy_DEBUG >/dev/null

stress-modules: module $(ASAN)/build.ninja $(DEBUG)/build.ninja
	@flock build.lock cmake --build $(ASAN) --target _uring _dispatch | grep -v -e '^ninja: no work' || true
	@flock build.lock cmake --build $(DEBUG) --target _uring _dispatch | grep -v -e '^ninja: no work' || true

stress-short stress: stress-modules
	$(SANITIZED) PYTHONPATH=$(ASAN) URING_STRESS=$(STRESS_SCALE) $(PYTEST) -s tests/stress/test_fuzz.py
	PYTHONPATH=$(RELEASE) URING_STRESS=$(STRESS_SCALE) $(PYTEST) -s tests/stress/test_hostile.py \
	  tests/stress/test_refusal.py
	PYTHONPATH=$(RELEASE):. URING_STRESS=$(STRESS_SCALE) $(PYTEST) -s -rxX tests/stress/test_driver_attacks.py
	$(SANITIZED) PYTHONPATH=$(ASAN):. URING_STRESS=$(STRESS_SCALE) $(PYTEST) -rxX tests/stress/test_driver_attacks.py
	PYTHONPATH=$(RELEASE):. URING_STRESS=$(STRESS_SCALE) $(PYTEST) -s -rxX tests/stress/test_file_attacks.py
	$(SANITIZED) PYTHONPATH=$(ASAN):. URING_STRESS=$(STRESS_SCALE) $(PYTEST) -rxX tests/stress/test_file_attacks.py
	PYTHONPATH=$(DEBUG):tests/stress $(PYTHON)d tests/stress/refcount.py $(REFCOUNT_ARGS)
	PYTHONPATH=$(DEBUG):.:tests/stress $(PYTHON)d tests/stress/refcount_driver.py $(REFCOUNT_ARGS)
	$(if $(filter full,$(STRESS_SCALE)),PYTHONPATH=$(RELEASE):tests/stress $(PYTHON) tests/stress/soak.py)

stress-short: STRESS_SCALE := short
stress-short: REFCOUNT_ARGS := --rounds 3 --iterations 20
stress: STRESS_SCALE := full
stress: REFCOUNT_ARGS := --rounds 5 --iterations 200

endif
