# Set-up, build, check and tests in one command each:
#   make run    install what is missing, configure, build the check program
#               and what it links, run it
#   make test   the same set-up, then build everything and run the whole
#               test suite through ctest
#   make bench  the same set-up, then the benchmarks with their ratios and
#               the whole program's instruction count against its floor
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
# preset that needs more. The matrix legs build GoogleTest from the sources
# in package googletest. gcc-multilib would conflict with the cross
# compilers: the -m32 leg takes the 32-bit libraries alone.
PACKAGES := cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libpython3-dev valgrind
PACKAGES_clang := clang
PACKAGES_libcxx := clang libc++-dev libc++abi-dev googletest
PACKAGES_m32 := lib32stdc++-12-dev lib32gcc-12-dev libc6-dev-i386 googletest
PACKAGES_aarch64 := g++-aarch64-linux-gnu qemu-user googletest
PACKAGES_mingw := g++-mingw-w64-x86-64-posix wine64 googletest
PACKAGES += $(PACKAGES_$(PRESET))
EXTRA_PACKAGES ?=

CHECK_TARGET := testVxInstancerDeprecatedPrimvars
CHECK_PROGRAM := $(BUILD_DIR)/imaging/vx/testenv/$(CHECK_TARGET)
FLOOR_PROGRAM := $(BUILD_DIR)/imaging/vx/testenv/printOk
BENCHMARK := $(BUILD_DIR)/foundation/testenv/benchLqFoundation

.PHONY: all deps configure build run test bench matrix clean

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
	@cmake --build --preset $(PRESET) -j $(JOBS) --target benchLqFoundation $(CHECK_TARGET) printOk
	@$(BENCHMARK)
	@echo
	@imaging/vx/testenv/measureProgramCost.sh $(CHECK_PROGRAM) $(FLOOR_PROGRAM)

# Each leg installs its own packages (make deps PRESET=<leg>).
matrix:
	@JOBS=$(JOBS) .ci/matrix $(LEGS)

clean:
	rm -rf build build-asan build-tsan build-clang build-matrix
