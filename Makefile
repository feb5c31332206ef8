# Every target runs inside the build root (scripts/env); on the host each one re-enters
# itself there, so a fresh machine needs nothing but this repository.

PYTHON ?= python3.14
RELEASE := build/release
ASAN := build/asan
CMAKE_COMMON := -G Ninja -DPython_EXECUTABLE=/usr/bin/$(PYTHON) -DURING_WERROR=ON
PYTEST := $(PYTHON) -m pytest -q -p no:cacheprovider

.PHONY: check test unit free-threaded-check asan-test wheel-check module demo bench bench-quick typecheck clean

ifndef PALVEK_IN_ROOT

check test unit free-threaded-check asan-test wheel-check module demo bench bench-quick typecheck:
	@scripts/env make --no-print-directory $@ ARGS='$(ARGS)'

clean:
	rm -rf build

else

check: test unit free-threaded-check asan-test wheel-check bench-quick typecheck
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
	@flock build.lock cmake --build $(RELEASE) --target _uring | grep -v -e '^ninja: no work' -e 'Re-checking globbed' || true
	@test -n "$$(ls $(RELEASE)/_uring*.so 2>/dev/null)"

test: module
	PYTHONPATH=$(RELEASE):. $(PYTEST) tests/python

unit: $(RELEASE)/build.ninja
	@flock build.lock cmake --build $(RELEASE) --target unit_tests
	$(RELEASE)/unit_tests --gtest_brief=1

free-threaded-check: $(RELEASE)/build.ninja
	@flock build.lock cmake --build $(RELEASE) --target uring_free_threaded_check
	@echo "free-threaded compile check: passed"

# The interpreter is not instrumented, so the sanitizer runtimes are preloaded; leaks of
# the interpreter itself are not this module's, so leak detection is off.
asan-test: $(ASAN)/build.ninja
	@flock build.lock cmake --build $(ASAN) --target _uring
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	PYTHONMALLOC=malloc PYTHONPATH=$(ASAN):. $(PYTEST) tests/python

# The package builds as a user would build it, without a package index.
wheel-check:
	@rm -rf build/wheel-out
	$(PYTHON) -m pip wheel --no-build-isolation --no-deps -q -w build/wheel-out . >/dev/null
	@ls build/wheel-out/*.whl
	@rm -rf build/wheel-venv && $(PYTHON) -m venv --without-pip build/wheel-venv
	$(PYTHON) -m pip --python build/wheel-venv/bin/python install -q --no-deps --no-index build/wheel-out/*.whl
	cd / && $(CURDIR)/build/wheel-venv/bin/python -I $(CURDIR)/tests/wheel_smoke.py

# The package's annotations, against the module's stub.
typecheck:
	MYPYPATH=stubs $(PYTHON) -m mypy --strict palvek_uring

demo: module
	PYTHONPATH=$(RELEASE):. $(PYTHON) examples/read_tree.py $(ARGS)

bench: module
	@flock build.lock cmake --build $(RELEASE) --target native_limit >/dev/null
	PYTHONPATH=$(RELEASE):.:examples $(PYTHON) bench/run.py --native $(RELEASE)/native_limit $(ARGS)

bench-quick: module
	@flock build.lock cmake --build $(RELEASE) --target native_limit >/dev/null
	PYTHONPATH=$(RELEASE):.:examples $(PYTHON) bench/run.py --quick --native $(RELEASE)/native_limit

endif
