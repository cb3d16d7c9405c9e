# Quick start: `make run` builds and runs the suite; `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
CMAKE ?= cmake
CTEST ?= ctest
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all configure build run test bench example install clean fleet fleet-view

all: build

$(BUILD_DIR)/CMakeCache.txt:
	$(CMAKE) -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS)

configure: $(BUILD_DIR)/CMakeCache.txt

build: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS)

run: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS) --target mission_suite
	./$(BUILD_DIR)/mission_suite

# The tests never pass with some of them missing: the Debian packages they need
# (listed by the configure step) are installed when run as root with apt-get, and
# otherwise make stops with the command that installs them.
MISSING_PACKAGES = $(BUILD_DIR)/missing-test-packages.txt

test: configure
	$(CMAKE) -S . -B $(BUILD_DIR) $(CMAKE_ARGS) >/dev/null
	@missing="$$(cat $(MISSING_PACKAGES) 2>/dev/null)"; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    echo "make test: installing $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null || exit 1; \
	    $(CMAKE) -S . -B $(BUILD_DIR) $(CMAKE_ARGS) >/dev/null || exit 1; \
	    missing="$$(cat $(MISSING_PACKAGES))"; \
	    if [ -n "$$missing" ]; then echo "make test: still missing after the install: $$missing" >&2; exit 1; fi; \
	  else \
	    echo "make test: the tests need packages that are not installed: $$missing" >&2; \
	    echo "install them with: sudo apt-get install $$missing" >&2; \
	    exit 1; \
	  fi; \
	fi
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS)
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

# The fleet on one machine (docs/fleet.md): FLEET_N vehicles (default N = 1, 100 and
# 1,000; FLEET_N=1,100,1000,10000 adds 10,000, a few minutes more) on the fleet host,
# on one Mosquitto (up to 5,000), on two bridged ones, sharded by serial over
# independent ones (one per 2,500 vehicles, at least two) and on three Aedes nodes
# over Redis (tests/cluster, its npm packages installed from its lock file; up to
# N = 2,000), each beside the floor (a bare libmosquitto echo on the same brokers),
# and the idle cost.
# Tables on stdout and in $(BUILD_DIR)/fleet.md (a missed target flagged there),
# figures in $(BUILD_DIR)/fleet.dat, the plot drawn by gnuplot into
# $(BUILD_DIR)/fleet.svg. UPDATE_DOCS=1 writes the figures and the plot to docs/
# instead. Long (minutes); not part of CI.
FLEET_N ?= 1,100,1000
FLEET_ARGS ?=
UPDATE_DOCS ?=
FLEET_OUT = $(if $(filter 1 yes true,$(UPDATE_DOCS)),docs,$(BUILD_DIR))
FLEET_CLUSTER = tests/cluster

fleet: configure
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS) --target mission-fleet
	if [ -f $(FLEET_CLUSTER)/package-lock.json ] && [ ! -f $(FLEET_CLUSTER)/node_modules/.package-lock.json ]; then \
	  cd $(FLEET_CLUSTER) && npm ci --no-audit --no-fund; fi
	rm -f $(FLEET_OUT)/fleet.dat
	./$(BUILD_DIR)/tools/mission-fleet --vehicles $(FLEET_N) --data $(FLEET_OUT)/fleet.dat $(FLEET_ARGS) >$(BUILD_DIR)/fleet.md; \
	  status=$$?; cat $(BUILD_DIR)/fleet.md; \
	  gnuplot -e "data='$(FLEET_OUT)/fleet.dat'; out='$(FLEET_OUT)/fleet.svg'" docs/fleet.gp || exit 1; \
	  exit $$status

# The fleet view (docs/fleet-view.md): Mosquitto on loopback serving the page over its
# websockets listener, N simulated vehicles and a master control that keeps them busy.
# Prints the page's URL; Ctrl-C stops everything it started and keeps the logs.
N ?= 20
FLEET_VIEW = tools/fleet-view

$(FLEET_VIEW)/node_modules/.package-lock.json: $(FLEET_VIEW)/package-lock.json
	cd $(FLEET_VIEW) && npm ci --no-audit --no-fund

# Each session's logs stay in a new folder under FLEET_VIEW_LOGS, named at start and exit,
# rotated by size so that together they take at most FLEET_VIEW_LOG_MB (printed at start).
FLEET_VIEW_LOGS ?= $(BUILD_DIR)/fleet-view-logs
FLEET_VIEW_LOG_MB ?= 100
# The vehicles' versions, given in turn: PROTOCOLS=2.0,2.1,3.0 makes a mixed fleet.
PROTOCOLS ?= 2.0

fleet-view: configure $(FLEET_VIEW)/node_modules/.package-lock.json
	$(CMAKE) --build $(BUILD_DIR) --parallel $(JOBS) --target mission-agent
	MISSION_AGENT=$(abspath $(BUILD_DIR))/tools/mission-agent node $(FLEET_VIEW)/fleet.js --vehicles $(N) --logs $(FLEET_VIEW_LOGS) --log-limit-mb $(FLEET_VIEW_LOG_MB) --protocols $(PROTOCOLS)
