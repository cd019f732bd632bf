# The commands the README names. `make test` and `make demo` are each the one command a new
# user types on a fresh Debian 12 machine: they install what is missing, build, then run.
SHELL := /bin/bash
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
AREA ?=
# One compile job per core, but no more than the memory holds: a merged source of the node
# takes up to 2 GB to compile, and a machine with many cores and little memory would swap.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 2000000)}' /proc/meminfo); \
  [ "$$m" -lt 1 ] && m=1; [ "$$m" -lt "$$n" ] && n=$$m; echo $$n)
# DEBUG_INFO=full: variables and types for a debugger (default: line tables only). BUILD_DEBUG_INFO
# is the optimised tree's: DEBUG_INFO's, but none in a CI run (CI set, as .ci/run sets it) that
# asks for no more than line tables, as it builds the tree once and debugs nothing there; the
# sanitizer tree keeps DEBUG_INFO's, at least line tables, as its reports name file and line.
DEBUG_INFO ?= lines
BUILD_DEBUG_INFO ?= $(if $(and $(CI),$(filter lines,$(DEBUG_INFO))),none,$(DEBUG_INFO))
PYTHON := /usr/bin/python3

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_NOHASHDIR := 1

# Debian 12 packages the build, the tests and the demo need.
DEB_PACKAGES := g++ cmake ninja-build pkg-config ccache \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-container1.81-dev \
  libtbb-dev libsodium-dev libssl-dev libb2-dev libxxhash-dev libisal-dev libhiredis-dev \
  libcurl4-openssl-dev libutf8proc-dev libfmt-dev python3-dev \
  python3-pytest python3-pytest-asyncio libgtest-dev libgmock-dev libbenchmark-dev \
  python3-venv python3-setuptools python3-wheel python3-build \
  redis-server redis-tools python3-redis b3sum python3-dissononce python3-cryptography clang-16 libclang-rt-16-dev \
  mold iproute2 nftables python3-grpcio libsqlite3-dev python3-zmq libzmq3-dev \
  python3-trustme python3-ecdsa python3-pycryptodome python3-xxhash python3-icu iperf3 curl strace

.PHONY: deps configure build build-nounity check-includes test unit demo bench scale lossy lossy-figures asan asan-build asan-tests fuzz fuzz-smoke install clean

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@# Node and npm run the real MCP client and server the tool adapter's tests talk to. A node
	@# install that brings its own npm is kept; otherwise Debian's nodejs and npm.
	@if ! command -v npm > /dev/null; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq nodejs npm; \
	fi
	@# The MCP test peers, pinned by tests/support/package-lock.json.
	@if [ ! -f tests/support/node_modules/.package-lock.json ] || \
	    ! cmp -s tests/support/package-lock.json tests/support/node_modules/.vyx-lock; then \
	  (cd tests/support && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error > /dev/null) && \
	  cp tests/support/package-lock.json tests/support/node_modules/.vyx-lock; \
	fi

# The optimised tree cuts the mesh node's sources into batches of some 3,000 lines for the
# edit-compile loop (a touched source recompiles its batch only). A CI run (CI set, as .ci/run
# sets it) builds a fresh tree once and edits nothing, so there the node compiles as one batch,
# as in the sanitizer tree, which spends less processor time on it; SPLIT_LINES=ON|OFF chooses.
SPLIT_LINES ?= $(if $(CI),OFF,ON)
# Whole-component batches (the node's, up to 4 GB each to compile) compiled at once: one per
# 8 GB of free memory, at least one.
WHOLE_JOBS ?= $(shell awk '/MemAvailable/ {n = int($$2 / 8000000); print (n < 1 ? 1 : n)}' /proc/meminfo)
# `make build` leaves out what no test or demo runs: the unit test programs (`make unit` builds
# them) and the benchmarks (`make bench` builds them).
configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVYX_UNIT_IN_ALL=OFF -DVYX_BENCH_IN_ALL=OFF \
	  -DVYX_UNITY_SPLIT_LINES=$(SPLIT_LINES) -DVYX_WHOLE_BATCH_JOBS=$(WHOLE_JOBS) \
	  -DVYX_FULL_DEBUG_INFO=$(if $(filter full,$(BUILD_DEBUG_INFO)),ON,OFF) \
	  -DVYX_NO_DEBUG_INFO=$(if $(filter none,$(BUILD_DEBUG_INFO)),ON,OFF) > /dev/null

build: configure
	@start=$$(date +%s); cmake --build $(BUILD) -j $(JOBS); rc=$$?; \
	echo "build wall time: $$(( $$(date +%s) - start )) s"; exit $$rc

# Every source compiled on its own, without unity batches and without the precompiled header:
# shows a file that compiles only thanks to what an earlier file of its batch, or the
# precompiled header, included or declared.
build-nounity:
	@cmake -S . -B build-nounity -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVYX_UNITY=OFF \
	  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON > /dev/null
	@start=$$(date +%s); cmake --build build-nounity -j $(JOBS) -- -k 0; rc=$$?; \
	echo "build-nounity wall time: $$(( $$(date +%s) - start )) s"; exit $$rc

# Each component includes only the components its CMakeLists.txt declares.
check-includes: configure
	$(PYTHON) cmake/check_includes.py $(BUILD)/components.txt .

# The programs that the tests selected by the ctest arguments $(2) run, in build tree $(1).
test_programs = $$(cd $(1) && ctest --show-only=json-v1 $(2) | $(PYTHON) -c \
  'import json, sys; p = dict(l.split() for l in open("test_programs.txt") if l.strip()); print(" ".join(sorted({p[t["name"]] for t in json.load(sys.stdin)["tests"] if t["name"] in p $(3)})))')
# The same for the tests among those that are labelled slow or carry a COST (tests/CMakeLists.txt:
# the entries that run longest under the sanitizers).
long_programs = $(call test_programs,$(1),$(2),and any(q["name"] == "COST" or (q["name"] == "LABELS" and "slow" in q["value"]) for q in t.get("properties") or []))

# Everything once: the Python, C, interop and build checks against the optimised build, then the
# C++ unit tests and the C programs under the sanitizers (`make unit` runs the unit tests
# optimised), then a smoke run of the fuzz targets. The optimised tree's tests mostly wait (on
# sockets, on other processes: some 30 s of processor time in 80 s), so the sanitizer tree is
# built meanwhile, its output shown once they end. The benchmark programs, which no test runs,
# are compiled (so that none rots) from the start at the idle scheduling class: they take only
# what the rest leaves of the processors, mostly while the sanitizer tests wait. TEST_BENCHES=0
# leaves them out; a narrowed run (AREA) does too, and so does a machine of fewer than four
# processors, where the rest leaves them none and they added some 100 s at the end.
TEST_BENCHES ?= $(if $(AREA),0,$(shell [ $$(nproc) -ge 4 ] && echo 1 || echo 0))
# The tests mostly wait (on sockets, timers, other processes): their durations are the same on
# two processors as on fifteen, so they run eight at a time (one per GB of free memory at most),
# or one per job where there are more processors.
TEST_JOBS ?= $(shell j=$(JOBS); m=$$(awk '/MemAvailable/ {print int($$2 / 1000000)}' /proc/meminfo); \
  t=8; [ "$$m" -lt $$t ] && t=$$m; [ $$j -lt $$t ] && j=$$t; echo $$j)
IDLE = $(shell command -v chrt > /dev/null && echo chrt --idle 0 || echo nice -n 19)
test: deps build
	@mkdir -p $(ASAN_BUILD); benches=; \
	if [ "$(TEST_BENCHES)" = 1 ]; then \
	  $(IDLE) cmake --build $(BUILD) -j $(JOBS) --target vyx_benches > $(BUILD)/benches.log 2>&1 & benches=$$!; fi; \
	$(MAKE) --no-print-directory asan-build ASAN_ALLOW_NONE=1 ASAN_EARLY=1 > $(ASAN_BUILD)/build.log 2>&1 & asan=$$!; \
	(cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -LE '^unit$$' $(if $(AREA),-L $(AREA),)); rc=$$?; \
	wait $$asan; asan_rc=$$?; \
	echo "== sanitizer tree build (beside the tests above)"; cat $(ASAN_BUILD)/build.log; \
	ok=0; [ $$rc = 0 ] && [ $$asan_rc = 0 ] && ok=1; \
	if [ $$ok = 1 ]; then \
	  $(MAKE) --no-print-directory asan-tests ASAN_ALLOW_NONE=1 ASAN_EARLY=1 && $(MAKE) --no-print-directory fuzz-smoke || ok=0; fi; \
	if [ -n "$$benches" ]; then \
	  start=$$(date +%s); wait $$benches; bench_rc=$$?; \
	  echo "== benchmark programs (compiled beside the tests, not run; waited $$(( $$(date +%s) - start )) s for them)"; \
	  tail -n 30 $(BUILD)/benches.log; [ $$bench_rc = 0 ] || ok=0; fi; \
	[ $$ok = 1 ]

# The C++ unit tests, optimised (only the programs of AREA's tests when AREA is given).
unit: deps configure
	@targets="$(call test_programs,$(BUILD),-L '^unit$$' $(if $(AREA),-L $(AREA),))"; \
	if [ -z "$$targets" ]; then echo "unit: no unit test has the label $(AREA)"; exit 1; fi; \
	cmake --build $(BUILD) -j $(JOBS) --target $$targets vyx_redis_fixture
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L '^unit$$' $(if $(AREA),-L $(AREA),)

demo: deps build
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) examples/quickstart.py
	PYTHONPATH=$(BUILD)/python:python $(PYTHON) examples/mesh_quickstart.py

# The mesh at 32, 64, 128 and 200 nodes, each node in a network namespace of its own (needs
# root): discovery convergence and forgetting, steady announcement traffic, calls to random
# providers, idle cost; the figures land in $(BUILD)/scale/ and the summary compares the sizes.
SCALE_SIZES ?= 32 64 128 200
scale: build
	@mkdir -p $(BUILD)/scale
	@set -e; for n in $(SCALE_SIZES); do \
	  echo "== scale $$n nodes"; \
	  PYTHONPATH=$(BUILD)/python:python $(PYTHON) tests/scale/run.py --nodes $$n --out $(BUILD)/scale/$$n.json; \
	done
	@$(PYTHON) tests/scale/summary.py $(addprefix $(BUILD)/scale/,$(addsuffix .json,$(SCALE_SIZES)))

# The lossy tier (tests/python/lossy/): every scenario between node processes over every impaired
# link (the impairing relay; veth pairs and bridges in network namespaces with nftables drops,
# which need root). What fails today is reported as xfail with its reason. `make test` runs its
# short form, the scenarios through the relay that pass.
LOSSY_PY = PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/python PYTHONDONTWRITEBYTECODE=1 \
  VYX_IMPAIR_RELAY=$(CURDIR)/$(BUILD)/tests/lossy/vyx_impair_relay
lossy: build
	$(LOSSY_PY) VYX_LOSSY_TIER=full $(PYTHON) -m pytest -p no:cacheprovider -rfExXs tests/python/lossy

# The figures of docs/real-networks.md: vyx beside curl, ZeroMQ and grpcio over the same
# impaired veth links, three runs each (needs root).
lossy-figures: build
	$(LOSSY_PY) $(PYTHON) bench/lossy_figures.py --json $(BUILD)/lossy-figures.json
	$(PYTHON) bench/lossy_curves.py $(BUILD)/lossy-figures.json $(BUILD)/lossy-curves.svg
	@echo "curves: $(BUILD)/lossy-curves.svg"

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target vyx_benches
	@set -e; for b in $(BUILD)/bench/bench_*; do \
	  area=$${b##*/bench_}; \
	  case "$$area" in "$(AREA)"|*_"$(AREA)") ;; *) [ -z "$(AREA)" ] || continue ;; esac; \
	  echo "== bench $$area"; $$b; \
	done

# The C++ unit tests and the C programs under AddressSanitizer and UndefinedBehaviorSanitizer,
# built with clang, which compiles them about twice as fast as g++ does with the sanitizers.
# Only the programs of the tests that run (those of AREA when given) are built, in unity batches
# larger than the optimised tree's (32 sources; 48 tests, so each test program is one batch; the
# mesh node in one batch rather than cut by lines): a cold sanitizer build (CI's) takes a quarter
# less processor time in batches of 32 and 16 than in the optimised tree's, and a tenth less
# again with the node and its tests in one batch each; a touched file recompiles with more
# neighbours (`make unit` is the quicker loop for a test being written).
ASAN_BUILD ?= build-asan
# The sanitizer tree's two whole batches (the node and its tests) compiled at once.
ASAN_WHOLE_JOBS ?= $(WHOLE_JOBS)
ASAN_CC ?= clang-16
ASAN_CXX ?= clang++-16
ASAN_LABELS := -L '^(unit|c)$$' $(if $(AREA),-L $(AREA),)
# The fuzz targets build in the sanitizer tree too (with clang): they link the library it builds,
# whose decoders carry coverage for them (tests/fuzz/coverage.txt). A narrowed run (AREA) leaves
# them out.
ASAN_FUZZ := $(if $(findstring clang,$(ASAN_CXX)),ON,OFF)
ASAN_BUILD_LABELS := $(if $(ASAN_ONLY_FUZZ),-L '^fuzz$$',$(if $(and $(filter ON,$(ASAN_FUZZ)),$(if $(AREA),,1)),-L '^(unit|c|fuzz)$$',$(ASAN_LABELS)))
# Sets `targets` to the programs of the sanitizer tree's tests (those it builds, with `build`
# as the second argument); none ends the recipe, as an error unless ASAN_ALLOW_NONE is set.
asan_targets = targets="$(call test_programs,$(ASAN_BUILD),$(if $(1),$(ASAN_BUILD_LABELS),$(ASAN_LABELS)))"; \
  if [ -z "$$targets" ]; then \
  [ -n "$(ASAN_ALLOW_NONE)" ] && exit 0; echo "asan: no unit or C test has the label $(AREA)"; exit 1; fi
asan: deps
	@$(MAKE) --no-print-directory asan-build ASAN_EARLY=1
	@$(MAKE) --no-print-directory asan-tests ASAN_EARLY=1

# With ASAN_EARLY (as `make test` and `make asan` run them), the tests run beside the build: each
# starts once its program is linked (cmake/tests_as_built.py, ASAN_TEST_JOBS at a time, the
# costliest first), and the build runs at a lower priority than they do. The programs of the slow
# tests (each a minute or more of waiting) and of the tests that run longest under the sanitizers
# (those with a COST) are built first; the rest of the tree follows, and the tests of its
# programs start as each is linked, so that few are left once the build ends (and the processors
# left idle by one last long compile run tests instead). asan-tests waits for them and shows
# their output ($(ASAN_BUILD)/early.log).
asan-build:
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVYX_SANITIZE=ON -DVYX_UNIT_ONLY=ON \
	  -DCMAKE_C_COMPILER=$(ASAN_CC) -DCMAKE_CXX_COMPILER=$(ASAN_CXX) -DVYX_UNITY_BATCH=32 -DVYX_UNITY_TEST_BATCH=48 -DVYX_UNITY_SPLIT_LINES=OFF \
	  -DVYX_WHOLE_BATCH_JOBS=$(ASAN_WHOLE_JOBS) \
	  -DVYX_FUZZ=$(ASAN_FUZZ) \
	  -DVYX_FULL_DEBUG_INFO=$(if $(filter full,$(DEBUG_INFO)),ON,OFF) > /dev/null
	@$(call asan_targets,build); \
	start=$$(date +%s); nice=; done=$(ASAN_BUILD)/build.done; \
	rm -f $(ASAN_BUILD)/early.rc $(ASAN_BUILD)/early.log $(ASAN_BUILD)/early.lock $$done; \
	if [ -n "$(ASAN_EARLY)" ]; then \
	  (flock 9; $(ASAN_RUN) $(PYTHON) cmake/tests_as_built.py $(ASAN_BUILD) $(ASAN_TEST_JOBS) $$done $(ASAN_LABELS) \
	    > $(ASAN_BUILD)/early.log 2>&1; echo $$? > $(ASAN_BUILD)/early.rc) 9> $(ASAN_BUILD)/early.lock & \
	  nice="nice -n 10"; \
	  early="$(call long_programs,$(ASAN_BUILD),$(ASAN_LABELS))"; \
	  if [ -n "$$early" ]; then \
	    $$nice cmake --build $(ASAN_BUILD) -j $(JOBS) --target $$early vyx_redis_fixture || { rc=$$?; \
	      echo $$rc > $$done; flock $(ASAN_BUILD)/early.lock true; exit $$rc; }; \
	    echo "asan: the long tests' programs are built, $$(( $$(date +%s) - start )) s in"; fi; fi; \
	$$nice cmake --build $(ASAN_BUILD) -j $(JOBS) --target $$targets vyx_redis_fixture || { rc=$$?; \
	  [ -z "$$nice" ] || { echo $$rc > $$done; flock $(ASAN_BUILD)/early.lock true; }; exit $$rc; }; \
	echo 0 > $$done; \
	echo "asan build wall time: $$(( $$(date +%s) - start )) s"

# The sanitizer tests run one more at a time than there are jobs: most of them wait (on sockets,
# timers, other nodes), so with one per processor the processors are idle a quarter of the time.
# Not more: under the sanitizers they spend several times the processor time they do optimised,
# and eight at a time on two processors starved the timing of some (senders that spin waiting
# for one another, a child killed at random points that had not yet reached them).
ASAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
ASAN_RUN = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1
asan-tests:
	@$(asan_targets); \
	cd $(ASAN_BUILD) && if [ -n "$(ASAN_EARLY)" ] && [ -e early.lock ]; then \
	  start=$$(date +%s); flock early.lock true; \
	  echo "== the sanitizer tests, each started once its program was built (waited $$(( $$(date +%s) - start )) s after the build)"; \
	  cat early.log; [ "$$(cat early.rc 2>/dev/null)" = 0 ]; \
	else $(ASAN_RUN) ctest --output-on-failure -j $(ASAN_TEST_JOBS) $(ASAN_LABELS); fi

# The libFuzzer targets (tests/fuzz/), built in the sanitizer tree (they need clang), each run
# for FUZZ_SECONDS on its corpus in $(ASAN_BUILD)/fuzz-corpus/, FUZZ_JOBS at a time (each is one
# thread). `make test` ends with a smoke run of FUZZ_SECONDS_SMOKE, all at once: on a small
# machine they share it, and the run still takes only that long.
FUZZ_SECONDS ?= 30
FUZZ_JOBS ?= $(JOBS)
FUZZ_SECONDS_SMOKE ?= 10
fuzz_run = cd $(ASAN_BUILD) && VYX_FUZZ_SECONDS=$(1) ctest --output-on-failure -j $(2) -L '^fuzz$$'
fuzz: deps
	@if [ "$(ASAN_FUZZ)" != ON ]; then echo "fuzz: the fuzz targets need clang (ASAN_CXX=$(ASAN_CXX))"; exit 1; fi
	@$(MAKE) --no-print-directory asan-build ASAN_ONLY_FUZZ=1
	@$(call fuzz_run,$(FUZZ_SECONDS),$(FUZZ_JOBS))

fuzz-smoke:
	@if [ "$(ASAN_FUZZ)" != ON ] || [ -n "$(AREA)" ]; then echo "fuzz-smoke: no fuzz targets in this run"; \
	else $(call fuzz_run,$(FUZZ_SECONDS_SMOKE),64); fi

# The C interface under PREFIX (libvyx.so, vyx.h, vyx.pc, the CMake package), and the Python
# package into the interpreter PIP names (a virtual environment's, say): no package index is used.
PREFIX ?= /usr/local
PIP ?=
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)
	@if [ -n "$(PIP)" ]; then \
	  VYX_CMAKE_BUILD_DIR=$(CURDIR)/$(BUILD) $(PIP) install --no-build-isolation --no-index --no-deps .; fi

clean:
	rm -rf $(BUILD) build-asan build-nounity build-py
