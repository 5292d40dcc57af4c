#!/usr/bin/env bash
# `make demo` builds what the demo runs and nothing more: every program and the
# device shim that sim/demo.sh starts come out of the targets it lists, and no
# test is among what those targets build (the whole suite took most of a
# newcomer's first ten minutes).
#
# Usage: demo_targets_test.sh SOURCE_DIR BUILD_DIR (a Ninja build directory)
set -euo pipefail
src=$1 build=$2
fail() { echo "demo_targets_test: $*" >&2; exit 1; }

read -r -a targets < <("$src/sim/demo.sh" --targets)
((${#targets[@]} > 0)) || fail "demo.sh --targets printed nothing"

# Every command those targets need, whether built already or not.
cmds=$(ninja -C "$build" -t commands "${targets[@]}") || fail "ninja does not know: ${targets[*]}"
for out in bin/stationsim bin/sensorhub bin/ctrlweb lib/libdevsim.so; do
	grep -q -- "-o $out " <<<"$cmds" || fail "the demo's targets do not build $out"
done
if grep -E -- '-o (tests|bench|fuzz)/' <<<"$cmds" | head -3 | grep -q .; then
	fail "the demo's targets build tests: $(grep -E -o -- '-o (tests|bench|fuzz)/[^ ]+' <<<"$cmds" | head -3 | tr '\n' ' ')"
fi

# The Makefile builds exactly those targets for the demo.
recipe=$(make -C "$src" -n demo JOBS=1 2>/dev/null | grep -- 'cmake --build') || fail "make demo builds nothing"
grep -q -- '--target $(sim/demo.sh --targets)' <<<"$recipe" || fail "make demo builds more than the demo: $recipe"
echo "demo_targets_test: ${targets[*]}"
