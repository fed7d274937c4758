# The project's front door: `make demo` and `make test` (see README.md).
# Both install what they need first (Debian packages, source packages, cached Windows libraries).

JOBS ?= $(shell nproc)
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: demo test deps windows-deps build-linux build-asan build-tsan build-windows \
        test-linux test-asan test-tsan test-windows fuzz test-fuzz clean

# Only what the demo runs: the launcher and kwpack, not the tests and benchmarks.
demo: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux --target kestrelwind kwpack
	scripts/demo

test: deps
	$(MAKE) test-linux
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) test-windows
	$(MAKE) test-fuzz
	@echo "make test: all suites passed"

deps:
	scripts/install-deps
	scripts/fetch-sources >/dev/null

windows-deps: deps
	scripts/build-windows-deps

build-linux: deps
	cmake --preset linux >/dev/null
	cmake --build --preset linux

build-asan: deps
	cmake --preset linux-asan >/dev/null
	cmake --build --preset linux-asan

build-tsan: deps
	cmake --preset linux-tsan >/dev/null
	cmake --build --preset linux-tsan

build-windows: windows-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows

test-linux: build-linux
	ctest --preset linux

test-asan: build-asan
	ctest --preset linux-asan

test-tsan: build-tsan
	ctest --preset linux-tsan

test-windows: build-windows
	scripts/run-wine-tests build/windows
	tests/e2e/wine_gui_smoke.sh build/windows
	tests/e2e/wine_dll_search.sh build/windows
	tests/e2e/dpi_scale.sh wine build/windows
	tests/e2e/fit_screen.sh wine build/windows
	tests/e2e/news_glyphs.sh wine build/windows
	tests/e2e/single_instance.sh wine build/windows
	tests/e2e/diagnostics_log.sh wine build/windows
	tests/e2e/kwpack_check.sh wine build/windows
	tests/e2e/keyboard.sh wine build/windows
	tests/e2e/wine_console.sh build/windows
	tests/e2e/delta_update.sh wine build/windows
	tests/e2e/mirrors.sh wine build/windows

# libFuzzer targets of tests/fuzz (clang, linux-fuzz preset): a short pass for `make test`, a
# longer one by hand.
test-fuzz: deps
	scripts/run-fuzz 20

fuzz: deps
	scripts/run-fuzz 300

clean:
	rm -rf build
