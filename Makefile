# The one test command is `make test`.
PRESET ?= default
WERROR ?= OFF

.PHONY: deps configure build test asan bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET) -DHALVERN_WERROR=$(WERROR)

build: configure
	cmake --build --preset $(PRESET)

test: build
	ctest --preset $(PRESET)

asan:
	$(MAKE) test PRESET=asan

bench: deps
	cmake --preset bench -DHALVERN_WERROR=$(WERROR)
	cmake --build --preset bench
	./scripts/run-bench.sh build/bench

clean:
	rm -rf build
