# The two commands the README promises: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

UI_TESTS := tests/ui
UI_DEPS := $(UI_TESTS)/node_modules/.package-lock.json

.PHONY: all deps ui-deps configure build run test test-unit test-integration test-gui test-ui bench clean

all: build

deps:
	bash scripts/install-deps.sh

# The browser tests' packages, installed from the lock file when it changed.
$(UI_DEPS): $(UI_TESTS)/package.json $(UI_TESTS)/package-lock.json
	cd $(UI_TESTS) && npm ci --no-audit --no-fund

ui-deps: $(UI_DEPS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	./$(BUILD)/brenx-kelvane

test: deps build ui-deps
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-ui: ui-deps

test-unit test-integration test-gui test-ui: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -L '^$(subst test-,,$@)$$'

bench: build
	for b in $(BUILD)/bench/bench_*; do $$b; done

clean:
	rm -rf $(BUILD)
