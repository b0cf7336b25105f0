# The two entry points: `make run` and `make test`. Everything else is CMake.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

.PHONY: run test deps build build-debug clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-debug: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

run: build
	@scripts/run-launcher build/default

test: build-debug
	ctest --preset debug -j $(JOBS) --repeat until-pass:3

clean:
	rm -rf build
