# The two entry points: `make run` and `make test`. Everything else is CMake.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# What the last debug build cost, printed at the end of `make test`.
BUILD_TIME := build/debug/build-time.txt

.PHONY: run test deps build build-debug clean install

deps:
	@scripts/install-deps

# Only what `make run` starts and `make install` installs, and the release tool.
build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS) --target velmora-launcher velmora-devhub velmora-icons velmora-release

build-debug: deps
	cmake --preset debug
	/usr/bin/time -f "build CPU time: %U s user + %S s system, %e s wall ($(JOBS) jobs)" -o $(BUILD_TIME) \
	  cmake --build --preset debug -j $(JOBS)

# Ctrl+C is how `make run` ends: run-launcher then ends the launcher and exits
# with 130, which is no error here (make, interrupted too, ends quietly).
run: build
	@scripts/run-launcher build/default || [[ $$? == 130 ]]

test: build-debug
	@status=0; ctest --preset debug -j $(JOBS) || status=$$?; cat $(BUILD_TIME); \
	  df -h --output=target,avail . "$${TMPDIR:-/tmp}" /dev/shm 2>/dev/null || true; exit $$status

# The launcher per user under ~/.local (or `make install PREFIX=DIR`).
PREFIX ?= $(HOME)/.local
install: build
	cmake --install build/default --strip --prefix "$(PREFIX)"

clean:
	rm -rf build
