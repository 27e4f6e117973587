# The two commands the README promises: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test test-unit test-integration test-gui test-ui bench clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	./$(BUILD)/brenx-kelvane

test: deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-unit test-integration test-gui test-ui: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L '^$(subst test-,,$@)$$'

bench: build
	for b in $(BUILD)/bench/bench_*; do $$b; done

clean:
	rm -rf $(BUILD)
