# Set-up, build, check and tests in one command each:
#   make run    install what is missing, configure, build the check program
#               and what it links, run it
#   make test   the same set-up, then build everything and run the whole
#               test suite through ctest
#   make bench  the same set-up, then the benchmarks with their ratios (the
#               tables and chart of docs/performance.md rewritten) and the
#               whole program's instruction count against its floor
#   make fuzz   the libFuzzer targets (fuzz preset, clang), each fuzzed for
#               FUZZ_SECONDS (300) at once; make fuzz-coverage then reports
#               the line coverage of their corpus per source file
#   make lint   clang-format in check mode over the sources, and clang-tidy
#               (.clang-tidy) over the preset's compile_commands.json
#   make docs   the API reference: doxygen (docs/Doxyfile) over the installed
#               headers into build/docs/html; any warning fails it
#   make abi    the libraries' binary interface against the one recorded
#               for their SONAME (abi/, libabigail), and the check's own test
#   make abi-dump  record it anew (REV=<git revision>: of that revision)
#   make package the Debian packages (CPack), checked with lintian, installed
#               with dpkg into a throwaway root and used from there
#   make matrix every leg of the build matrix (clang++ on libstdc++ and on
#               libc++, -m32, aarch64, Windows), one result line each;
#               LEGS="clang m32" runs those only (see .ci/matrix)
# Each works on the build of one preset of CMakePresets.json: PRESET=asan,
# tsan or clang picks another than the default, and so does the name of a
# matrix leg (make test PRESET=m32).

PRESET ?= default
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
LEGS ?=

# The preset's build folder, as CMakePresets.json names it: the matrix's
# own presets build under build-matrix/.
MATRIX_PRESETS := libcxx m32 aarch64 mingw
BUILD_DIR := $(if $(filter default,$(PRESET)),build,$(if $(filter $(MATRIX_PRESETS),$(PRESET)),build-matrix/$(PRESET),build-$(PRESET)))

# Debian packages that the build and the tests need, and those of each
# preset that needs more. Every test of the suite needs its package here:
# clang for the tests that compile the headers with both g++ and clang++
# (the format checks, the lifetime check), which are otherwise left out;
# python3 for the escaping and JSON Lines checks, and unicode-data for the
# Unicode database that the escaping's table is checked against (its
# generator reads it too); Abseil and oneTBB for the benchmarks' interning
# peers (the default build compiles them); {fmt} for the consumer test that
# formats tokens with it (the libraries never use it). The clang leg's ABI guard test
# also links a program on libc++, and the clang legs' programs with ThinLTO
# through lld. The matrix legs build GoogleTest from the sources in package
# googletest. gcc-multilib would conflict with the cross compilers: the -m32
# leg takes the 32-bit libraries alone. The fuzz preset needs clang's sanitizer and libFuzzer
# runtimes, and llvm-cov for its coverage report. The Python bindings build
# on pybind11 and are tested with pytest, their stubs with mypy.
PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libboost-dev \
    libabsl-dev libtbb-dev libfmt-dev \
    libpython3-dev python3 unicode-data valgrind clang pybind11-dev python3-pytest python3-mypy
PACKAGES_clang := clang libc++-dev libc++abi-dev lld
PACKAGES_libcxx := clang libc++-dev libc++abi-dev lld googletest
PACKAGES_m32 := lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386 googletest
PACKAGES_aarch64 := g++-aarch64-linux-gnu qemu-user googletest
PACKAGES_mingw := g++-mingw-w64-x86-64-posix wine64 googletest
PACKAGES_fuzz := clang libclang-rt-14-dev llvm
PACKAGES += $(PACKAGES_$(PRESET))
EXTRA_PACKAGES ?=
# The benchmarks' chart is drawn with matplotlib.
BENCH_PACKAGES := python3-matplotlib

CHECK_TARGET := testVxInstancerDeprecatedPrimvars
CHECK_PROGRAM := $(BUILD_DIR)/imaging/vx/testenv/$(CHECK_TARGET)
FLOOR_PROGRAM := $(BUILD_DIR)/imaging/vx/testenv/printOk

.PHONY: all deps configure build run test bench lint docs abi abi-dump package matrix fuzz \
    fuzz-coverage clean

all: build

# Installs missing packages when run as root; otherwise names the one
# command that installs them and stops.
deps:
	@missing=""; \
	for p in $(PACKAGES) $(EXTRA_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' "$$p" 2>/dev/null | grep -q 'ok installed' \
	        || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "Installing:$$missing"; \
	        apt-get update -qq && \
	        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing \
	            >/dev/null || exit 1; \
	    else \
	        echo "Missing packages. Install them with:"; \
	        echo "  sudo apt-get install -y$$missing"; \
	        exit 1; \
	    fi; \
	fi

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

run: configure
	@cmake --build --preset $(PRESET) -j $(JOBS) --target $(CHECK_TARGET)
	@$(CHECK_PROGRAM)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench: configure
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(BENCH_PACKAGES)"
	@cmake --build --preset $(PRESET) -j $(JOBS) --target benchLqFoundation $(CHECK_TARGET) printOk
	@cmake --build --preset $(PRESET) --target runBenchmarks
	@echo
	@imaging/vx/testenv/measureProgramCost.sh $(CHECK_PROGRAM) $(FLOOR_PROGRAM)
	@echo
	@cmake --build --preset $(PRESET) --target runPythonBenchmarks

# Lint: every C++ file of the tree as .clang-format lays it out, and every
# translation unit of the tree in the preset's build clean under
# .clang-tidy; then lint's own test, in a folder whose name has regex
# metacharacters (see .ci/lint).
LINT_PACKAGES := clang-format clang-tidy

lint: configure
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(LINT_PACKAGES)"
	@JOBS=$(JOBS) .ci/lint $(BUILD_DIR)
	@JOBS=$(JOBS) .ci/lint selftest

# The API reference needs no build: doxygen reads the headers (see .ci/docs).
DOCS_PACKAGES := doxygen

docs:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(DOCS_PACKAGES)"
	@.ci/docs

# The ABI check builds the libraries in build-abi with debug information
# and compares them with abi/<soname>.abi (see .ci/abi).
ABI_PACKAGES := abigail-tools
REV ?=

abi:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(ABI_PACKAGES)"
	@JOBS=$(JOBS) .ci/abi check
	@JOBS=$(JOBS) .ci/abi selftest

abi-dump:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(ABI_PACKAGES)"
	@JOBS=$(JOBS) .ci/abi dump $(REV)

# The Debian packages, in build-package (see .ci/package): dpkg-shlibdeps
# comes with dpkg-dev.
PACKAGE_PACKAGES := dpkg-dev lintian

package:
	@$(MAKE) --no-print-directory deps EXTRA_PACKAGES="$(PACKAGE_PACKAGES)"
	@JOBS=$(JOBS) .ci/package

# Each leg installs its own packages (make deps PRESET=<leg>).
matrix:
	@JOBS=$(JOBS) .ci/matrix $(LEGS)

# Fuzzing, in the fuzz preset's build whatever PRESET says.
FUZZ_SECONDS ?= 300
FUZZ_TARGETS := fuzzLqToken fuzzLqTokenCollisions fuzzLqDiagnostics fuzzLqErrorMark
# fuzzLqTokenCollisions holds the library's code itself: coverage.sh reads
# the shared library's.
FUZZ_COVERAGE_TARGETS := fuzzLqToken fuzzLqDiagnostics fuzzLqErrorMark

fuzz:
	@$(MAKE) --no-print-directory configure PRESET=fuzz
	@cmake --build --preset fuzz -j $(JOBS)
	@ctest --preset fuzz
	@foundation/testenv/fuzzing/runFuzzers.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

fuzz-coverage:
	@$(MAKE) --no-print-directory configure PRESET=fuzz
	@foundation/testenv/fuzzing/coverage.sh build-fuzz $(FUZZ_COVERAGE_TARGETS)

clean:
	rm -rf build build-asan build-tsan build-clang build-matrix build-fuzz build-fuzz-coverage \
	    build-abi build-package build-lint
