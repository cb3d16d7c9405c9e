# Quick start: `make run` builds and runs the suite; `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
CMAKE ?= cmake
CTEST ?= ctest
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all configure build run test bench example install clean

all: build

$(BUILD_DIR)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD_DIR)/CMakeCache.txt

build: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS)

run: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS) --target mission_suite
	./$(BUILD_DIR)/mission_suite

test: build
	cd $(BUILD_DIR) && $(CTEST) --output-on-failure --no-tests=error --parallel $(JOBS)

# Benchmarks: their own Release build dir, then the ratio table (bench/report).
BENCH_DIR ?= build-bench

bench:
	$(CMAKE) -S . -B $(BENCH_DIR) -DCMAKE_BUILD_TYPE=Release -DMISSION_ADAPTERS_BUILD_BENCHMARKS=ON $(CMAKE_ARGS)
	$(CMAKE) --build $(BENCH_DIR) --parallel $(JOBS) --target mission_bench
	./bench/report ./$(BENCH_DIR)/bench/mission_bench

# The simulated robot: a timeline of a few seconds, exit status 0.
example: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS) --target simulated_robot
	./$(BUILD_DIR)/examples/simulated_robot

# Headers, CMake package and pkg-config file (and the built tools) under PREFIX.
PREFIX ?= /usr/local
install: build
	$(CMAKE) --install $(BUILD_DIR) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD_DIR)
