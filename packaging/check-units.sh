#!/usr/bin/env bash
# Checks the daemons' systemd units: systemd's own verification (keys, values,
# the programs they start) and the limits a daemon on the board runs with.
#
# Usage: check-units.sh UNIT_DIR BIN_DIR [--skip-without-systemd]
#   UNIT_DIR holds sensorhub.service and ctrlweb.service, BIN_DIR the two programs
#   (of any architecture: they are only looked at, never run). Without systemd the
#   check fails, or with the option reports itself skipped (status 77): the host
#   test suite runs it where systemd is installed; make board installs it.
set -euo pipefail
units=$1 bin=$2
fail() { echo "check-units: $*" >&2; exit 1; }
if ! command -v systemd-analyze >/dev/null; then
	[[ ${3:-} == --skip-without-systemd ]] && { echo "check-units: skipped, no systemd-analyze"; exit 77; }
	fail "systemd-analyze is missing (Debian package systemd)"
fi

# A root of their own with the programs where the units expect them, and the
# system's units that theirs refer to (targets).
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/lib/systemd" "$root/usr/bin"
cp -a /usr/lib/systemd/system "$root/usr/lib/systemd/"
for d in sensorhub ctrlweb; do
	cp "$units/$d.service" "$root/usr/lib/systemd/system/"
	cp "$bin/$d" "$root/usr/bin/"
done
# systemd-analyze reports an unknown key or a bad value and still succeeds:
# any output is a failure.
out=$(systemd-analyze verify --root="$root" sensorhub.service ctrlweb.service 2>&1) || fail "$out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"

# README, "The board", says what each of these protects.
for d in sensorhub ctrlweb; do
	for key in 'MemoryMax=[0-9]' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=.*/tmp' \
		'DevicePolicy=closed' 'DeviceAllow='; do
		grep -q "^$key" "$units/$d.service" || fail "$d.service lacks ${key%%=*}"
	done
	grep -q '^PrivateTmp=yes' "$units/$d.service" &&
		fail "$d.service: a private /tmp would hide the control socket from the other daemon"
done
echo "check-units: sensorhub.service, ctrlweb.service verified"
