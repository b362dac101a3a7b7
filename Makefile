# The one test command is `make test`.
PRESET ?= default
# WERROR=ON or OFF sets the build's warnings-as-errors; left out, the build
# folder keeps what it was configured with (a fresh one: off), so which
# target ran last never changes the flags and `make run` after
# `make test WERROR=ON` reuses that build.
WERROR ?=
werror_flag = $(if $(WERROR),-DHALVERN_WERROR=$(WERROR))
# The tests and `make run` drive the program through its test switches,
# which only a development build honours; a build configured without a
# channel is a release build.
CHANNEL ?= dev

.PHONY: deps configure configured build test asan bench fuzz clean run run-free run-built

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) $(werror_flag) -DHALVERN_BUILD_CHANNEL=$(CHANNEL)

# A build folder configured already for this preset, channel and
# warnings-as-errors setting is left as it is (its build runs CMake again
# by itself when a CMakeLists.txt changed); any other is configured.
cache = build/$(PRESET)/CMakeCache.txt
configured: deps
	@if [ -f build/$(PRESET)/build.ninja ] && grep -qx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $(cache) && \
	    grep -qx 'HALVERN_BUILD_CHANNEL:STRING=$(CHANNEL)' $(cache) && \
	    { [ -z "$(WERROR)" ] || grep -qx 'HALVERN_WERROR:BOOL=$(WERROR)' $(cache); }; then \
	  echo "build/$(PRESET) is configured already (channel $(CHANNEL)): not configured again"; \
	else \
	  $(MAKE) --no-print-directory configure; \
	fi

build: configure
	cmake --build --preset $(PRESET)

# The tests leave HOME as they found it: the run fails on any write there.
# TEST_LOG names a file for ctest's own record of the run (`--output-log`).
TEST_LOG ?=
test: build
	$(ends_with_make) ./scripts/home-untouched.sh ctest --preset $(PRESET) $(if $(TEST_LOG),--output-log '$(TEST_LOG)')

asan:
	$(MAKE) test PRESET=asan

bench: deps
	cmake --preset bench $(werror_flag) -DHALVERN_BUILD_CHANNEL=$(CHANNEL)
	cmake --build --preset bench
	./scripts/run-bench.sh build/bench

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS on
# its seed corpus (new inputs go to build/fuzz/corpus/<target>).
FUZZ_SECONDS ?= 60
fuzz:
	./scripts/install-deps.sh --fuzz
	cmake --preset fuzz
	cmake --build --preset fuzz
	./scripts/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

# The agent and the stand-in backend on loopback with the viewer page
# (scripts/run.sh; HEADLESS=1 for the headless shell).
HEADLESS ?= 0
# A second `make run` on the same data folder stops before it builds.
run-free:
	@./scripts/run.sh not-running
run-built: run-free configured
	cmake --build --preset $(PRESET) --target halvern_app halvern-devbackend halvern_e2e_scene
# At a terminal the run is a job of its own in the terminal's foreground
# (bash -m): Ctrl-C reaches the run alone, which ends in order and exits 0,
# and make ends with its status. Interrupted itself, make would stop with
# an error of its own whatever the run's end.
run_job = $(if $(shell [ -t 0 ] && echo terminal),bash -mc ,)
# The run and the tests end when make is ended, however it is: by SIGTERM,
# or by SIGINT or SIGHUP sent to make alone (which make hands on to no
# one), or by its death (scripts/ends-with-make.py, which takes the
# recipe's shell's place as make's child). Each ends all it started.
ends_with_make = exec ./scripts/ends-with-make.py
# (run-built is a target of its own so that a test of the run's ends runs
# this recipe alone: make -o run-built run.)
run: run-built
	HEADLESS=$(HEADLESS) BUILD_DIR=build/$(PRESET) $(ends_with_make) $(run_job)./scripts/run.sh

clean:
	rm -rf build
