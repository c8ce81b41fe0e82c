# Set-up, build, check and tests in one command each:
#   make run    install what is missing, configure, build, run the check
#   make test   the same set-up, then the whole test suite through ctest
#   make bench  the same set-up, then the benchmarks with their ratios and
#               the whole program's instruction count against its floor

PRESET ?= default
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Debian packages that the build and the tests need.
PACKAGES := cmake ninja-build g++ make libgtest-dev libbenchmark-dev libpython3-dev valgrind
EXTRA_PACKAGES ?=

CHECK_PROGRAM := build/imaging/vx/testenv/testVxInstancerDeprecatedPrimvars
BENCHMARK := build/foundation/testenv/benchLqFoundation

.PHONY: all deps configure build run test bench clean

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

run: PRESET = default
run: build
	@$(CHECK_PROGRAM)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

bench: PRESET = default
bench: build
	@cmake --build --preset $(PRESET) --target runBenchmarks
	@echo
	@imaging/vx/testenv/measureProgramCost.sh $(CHECK_PROGRAM) build/imaging/vx/testenv/printOk

clean:
	rm -rf build build-asan build-tsan build-clang
