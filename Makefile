# Quick start: `make run` and `make test`. Both install what is missing from
# Debian's packages first.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
BUILD ?= build
ASAN  ?= build-asan
FUZZ  ?= build-fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps build build-asan build-fuzz run vm test test-unit test-asan fuzz bench clean

all: build

deps:
	@tools/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DZEPD_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)

build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEPD_FUZZ=ON >/dev/null
	cmake --build $(FUZZ) -j $(JOBS)

run: build
	tools/run.sh $(BUILD)

# The emulated appliance (qemu guest); VM_ARGS e.g. --product NAME, --usbip.
vm: build
	tools/vm/appliance.sh run --build $(BUILD) $(VM_ARGS)

test-unit: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest -j $(JOBS) --output-on-failure

fuzz: build-fuzz
	tools/fuzz.sh $(FUZZ) $(FUZZ_SECONDS)

# zepd's USB transfers against a plain TCP echo; figures beside targets.
bench: build
	tools/bench/bench.sh $(BUILD)

test: test-unit test-asan fuzz

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)
