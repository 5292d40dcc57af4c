#!/usr/bin/env bash
# Runs every libFuzzer entry point of BUILD_DIR for SECONDS each, one after the other
# (the machine's two cores are shared), starting from the committed corpus.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# New inputs go to BUILD_DIR/fuzz-corpus/<target>, crashers to BUILD_DIR/fuzz-artifacts/
# and each run's output to BUILD_DIR/fuzz-logs/<target>.log. To keep a crasher as a
# regression case, fix the fault and copy the file to fuzz/corpus/<target>/crash-<what>.
# Exits 1 when any target found something.
set -uo pipefail

src=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	targets=(stream_reader lidarframe sercmd_scan sensor_msg config ctrlapi scancolour encoder scanapi live pagepath)
fi

mkdir -p "$build/fuzz-corpus" "$build/fuzz-artifacts" "$build/fuzz-logs"
# The files the config and API targets write, on a memory file system where there is one.
scratch=$(mktemp -d /dev/shm/qor-fuzz-run.XXXXXX 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export QOR_FUZZ_SCRATCH=$scratch
failed=()
printf '%-14s %8s %12s %10s %8s %8s  %s\n' target seconds execs exec/s cov corpus result
for t in "${targets[@]}"; do
	bin="$build/fuzz/fuzz_$t"
	if [ ! -x "$bin" ]; then
		echo "missing $bin (build the fuzzers target first)" >&2
		exit 2
	fi
	work="$build/fuzz-corpus/$t"
	log="$build/fuzz-logs/$t.log"
	mkdir -p "$work"
	opts=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
	      -close_fd_mask=1 -artifact_prefix="$build/fuzz-artifacts/$t-")
	[ -f "$src/dict/$t.dict" ] && opts+=(-dict="$src/dict/$t.dict")
	start=$(date +%s)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		"$bin" "${opts[@]}" "$work" "$src/corpus/$t" >"$log" 2>&1
	rc=$?
	took=$(( $(date +%s) - start ))
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
	rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
	cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
	corpus=$(find "$work" -type f | wc -l)
	result=ok
	if [ $rc -ne 0 ]; then
		result="FOUND (exit $rc), see $log"
		failed+=("$t")
	fi
	printf '%-14s %8s %12s %10s %8s %8s  %s\n' "$t" "$took" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corpus" "$result"
done
if [ ${#failed[@]} -ne 0 ]; then
	echo "findings in: ${failed[*]} (inputs in $build/fuzz-artifacts/)"
	exit 1
fi
