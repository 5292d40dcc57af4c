# The station's commands: make deps | build | test | sanitize | tsan | demo | bench
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ pkg-config git \
	libnng-dev libzstd-dev libcjson-dev libcivetweb-dev libstb-dev libmd-dev \
	libgtest-dev libgmock-dev libbenchmark-dev

.PHONY: deps build test sanitize tsan demo bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $$missing; \
	else echo "deps: all installed"; fi

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

test: build
	cd build && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer; any finding fails.
sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The station on its simulator, driven as an operator would; results in demo-out/.
demo: build
	sim/demo.sh

bench:
	@echo "make bench: not available yet"; exit 1

clean:
	rm -rf build build-asan build-tsan
