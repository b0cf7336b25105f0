# The two entry points: `make run` and `make test`. Everything else is CMake.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# What the last debug build cost, printed at the end of `make test`.
BUILD_TIME := build/debug/build-time.txt

.PHONY: run test deps build build-debug clean install uninstall

deps:
	@scripts/install-deps

# A build folder is configured when it is missing (or a configure did not end)
# or older than the presets; after that the build reconfigures itself when a
# CMake file changes. A configure of one's own (`cmake --preset default -D…`)
# is kept. The touch: CMake may leave an unchanged build.ninja as it was.
build/%/build.ninja: CMakePresets.json | deps
	cmake --preset $*
	touch $@

# Only what `make run` starts and `make install` installs, and the release tool.
build: deps build/default/build.ninja
	cmake --build --preset default -j $(JOBS) --target velmora-launcher velmora-devhub velmora-icons velmora-release

build-debug: deps build/debug/build.ninja
	/usr/bin/time -f "build CPU time: %U s user + %S s system, %e s wall ($(JOBS) jobs)" -o $(BUILD_TIME) \
	  cmake --build --preset debug -j $(JOBS)

# Ctrl+C is how `make run` ends: run-launcher then ends the launcher and exits
# with 130 (143 after a SIGTERM, 129 after a hang-up), which is no error here
# (make, interrupted too, ends quietly).
run: build
	@scripts/run-launcher build/default || [[ $$? =~ ^(130|143|129)$$ ]]

test: build-debug
	@status=0; ctest --preset debug -j $(JOBS) || status=$$?; cat $(BUILD_TIME); \
	  df -h --output=target,avail . "$${TMPDIR:-/tmp}" /dev/shm 2>/dev/null || true; exit $$status

# The launcher per user under ~/.local (or `make install PREFIX=DIR`).
PREFIX ?= $(HOME)/.local
install: build
	cmake --install build/default --strip --prefix "$(PREFIX)"

# Removes what the last `make install` to the same PREFIX put there (CMake's
# list of it, build/default/install_manifest.txt) and the folders left empty;
# the user's settings and data stay.
uninstall:
	@scripts/uninstall "$(PREFIX)" build/default/install_manifest.txt

clean:
	rm -rf build
