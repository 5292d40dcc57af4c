# The station's commands: make deps | build | test | sanitize | tsan | demo | station | soak | bench | fuzz | board
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian packages the build and the tests need.
PACKAGES := cmake ninja-build g++ pkg-config git \
	libnng-dev libzstd-dev libcjson-dev libcivetweb-dev libstb-dev libmd-dev \
	libgtest-dev libgmock-dev libbenchmark-dev libturbojpeg0-dev \
	assimp-utils \
	libjs-three chromium chromium-driver python3-selenium
# Only make fuzz needs these: clang and its libFuzzer runtime.
FUZZ_PACKAGES := clang libclang-rt-14-dev
# Seconds of fuzzing per entry point in make fuzz.
FUZZ_SECONDS ?= 30

# The board (32-bit ARM, Debian armhf): the cross compiler, the libraries for armhf
# beside the host's (dpkg multiarch) and the emulator that runs the tests.
# systemd: its systemd-analyze checks the package's units.
BOARD_PACKAGES := g++-arm-linux-gnueabihf qemu-user systemd \
	libnng-dev:armhf libzstd-dev:armhf libcjson-dev:armhf libcivetweb-dev:armhf libstb-dev:armhf \
	libmd-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libturbojpeg0-dev:armhf
# Tests of kernel calls the user-mode emulator does not pass on: SO_TIMESTAMPING
# (the lidar link), TIOCEXCL on a pseudo-terminal, and the error of an unknown ioctl
# (ENOSYS instead of the kernel's ENOTTY). They run in every host build.
BOARD_EMULATOR_SKIP := ^(SercmdLink\.LineSettingsForEveryRate|LinkStep\.Table|LinkStep\.EverySocketCarriesTheLidarOptions|LinkPoll\..*|EncoderConfig\.FetchFailuresNameTheCall|CamcapOpen\.FailuresReportTheCallAndErrno)$$

.PHONY: deps build test sanitize tsan demo station soak bench fuzz board clean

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

# The same tests under ThreadSanitizer. TSAN_TESTS passes ctest options, to run fewer
# (e.g. -LE programs: the unit tests alone).
TSAN_TESTS ?=
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOR_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) $(TSAN_TESTS)

# The station on its simulator, driven as an operator would; results in demo-out/.
# Builds only what the demo runs (the programs, the device shim and the renderer,
# listed by demo.sh itself), not the test suite: a newcomer sees the station soon.
demo: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target $$(sim/demo.sh --targets)
	sim/demo.sh

# The simulated station left running for a browser until Ctrl-C (the page's address is printed).
station: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target $$(sim/demo.sh --targets)
	sim/demo.sh --station

# The soak run: the whole simulated station for SOAK_MINUTES under a random operator loop
# with faults, sensorhub restarts and a full store (README, "The soak run"). It prints its
# seed first; SOAK_SEED=N replays a run's choices. The report and the programs' logs land
# in soak-out/. Not part of make test, which runs a two-minute version (label e2e).
SOAK_MINUTES ?= 30
SOAK_SEED ?=
soak: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target soak
	rm -rf soak-out && mkdir -p soak-out
	set -o pipefail; build/tests/soak/soak --minutes $(SOAK_MINUTES) $(if $(SOAK_SEED),--seed $(SOAK_SEED)) \
	  --out soak-out | tee soak-out/soak.txt

# The hot paths, measured in a Release build (the table goes to standard output). The
# machine is shared, so each benchmark runs three times and the table gives the mean,
# median and spread; BENCH_ARGS takes other Google Benchmark options instead (e.g.
# BENCH_ARGS=--benchmark_filter=Calc).
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_display_aggregates_only=true
# Then hubload, the whole-process benchmark: sensorhub under the device shim against the
# simulator, idle and at 1x to 4x the lidar's 330 segments a second (HUBLOAD_ARGS, e.g.
# --seconds 30 or --hub <another sensorhub>). It uses the station's fixed ports, so it
# waits for the machine's port lock like the tests that start programs.
HUBLOAD_ARGS ?=
PORTS_LOCK ?= flock /tmp/qor-ports.lock
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j $(JOBS) --target benches
	for b in hub_bench stream_bench sercmd_bench scanprod_bench recorder_bench liverelay_bench; do \
	  build-bench/bench/$$b --benchmark_counters_tabular=true $(BENCH_ARGS) || exit 1; \
	done
	$(PORTS_LOCK) build-bench/bench/hubload $(HUBLOAD_ARGS)

# Every fuzz entry point under libFuzzer with ASan and UBSan, FUZZ_SECONDS each, from the
# committed corpus (fuzz/corpus/); new inputs and any crashers land in build-fuzz/.
# Clang warns that size checks which only bite on the 32-bit board are always false here.
FUZZ_CXXFLAGS := -fsanitize=fuzzer-no-link -Wno-error=tautological-constant-out-of-range-compare
fuzz: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
	  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS="$(FUZZ_CXXFLAGS)" \
	  -DQOR_SANITIZE=address,undefined -DQOR_FUZZ_LIBFUZZER=ON
	cmake --build build-fuzz -j $(JOBS) --target fuzzers
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The board build: cross-compiled into build-armhf/, its unit tests run under the
# emulator (long, size_t and time_t are 32 bits there), and the Debian package for the
# board checked and left in build-armhf/. Tests that start programs stay host-only:
# the emulator cannot start a program of the board from inside another.
board: deps
	@dpkg --print-foreign-architectures | grep -qx armhf || dpkg --add-architecture armhf
	@$(MAKE) --no-print-directory deps PACKAGES="$(BOARD_PACKAGES)"
	cmake -S . -B build-armhf -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=packaging/armhf-toolchain.cmake
	cmake --build build-armhf -j $(JOBS)
	cd build-armhf && ctest --output-on-failure -j $(JOBS) -LE programs -E '$(BOARD_EMULATOR_SKIP)'
	rm -f build-armhf/*.deb
	cd build-armhf && cpack -G DEB
	packaging/check-deb.sh build-armhf/qor-station_*_armhf.deb

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-armhf
