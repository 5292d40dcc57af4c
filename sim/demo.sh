#!/usr/bin/env bash
# The whole station on the simulator, driven as an operator drives it: boot to
# READY, set the scan through the API, scan, wait for the station to list the
# recorded scan, download its coloured scan.ply, preview and last camera frame
# through the API as a user would, and stop everything in order. Everything
# lands in demo-out/.
#
# With --station it stops after the scan settings instead and leaves the
# station running for a browser (the operator's page on port 4000) until
# Ctrl-C or SIGTERM; its files then land in station-out/.
#
# Environment: QOR_BUILD_DIR (default build/), DEMO_OUT (default demo-out/).
# `demo.sh --targets` prints the CMake targets the demo runs and exits, so
# that `make demo` builds those and nothing else.
set -uo pipefail
export LC_ALL=C

# The programs the demo starts (from build/bin) and the device shim.
PROGRAMS=(stationsim sensorhub ctrlweb)
if [[ ${1:-} == --targets ]]; then
	echo "${PROGRAMS[*]} devsim"
	exit 0
fi

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${QOR_BUILD_DIR:-$ROOT/build}
STATION=0
case ${1-} in
--station) STATION=1 ;;
"") ;;
*)
	echo "usage: sim/demo.sh [--station | --targets]" >&2
	exit 2
	;;
esac
if ((STATION)); then
	OUT=${DEMO_OUT:-$ROOT/station-out}
else
	OUT=${DEMO_OUT:-$ROOT/demo-out}
fi
BIN=$BUILD/bin

# The operator's settings for the demo: half a turn would cover the room's
# geometry (the lidar's plane reaches both sides of the axis), but the camera
# looks along the head, so the whole turn is scanned to colour it all.
SCAN_START=-180
SCAN_STOP=180
SCAN_SPEED=20
ZERO_SPEED=60

API_PORT=4000
STREAM_PORTS=(4001 4002 4003 4010)

T0=$SECONDS
PIDS=()
NAMES=()

say() { printf 'demo: %s\n' "$*"; }

die() {
	printf 'demo: error: %s\n' "$*" >&2
	exit 1
}

elapsed() { echo $((SECONDS - T0)); }

# Stops every process this script started that still runs: SIGTERM, then
# SIGKILL for whatever is left after a few seconds.
cleanup() {
	local i pid left=()
	for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
		pid=${PIDS[i]}
		if [[ -z $pid ]] || ! kill -0 "$pid" 2>/dev/null; then
			continue
		fi
		kill -TERM "$pid" 2>/dev/null
		left+=("$pid")
	done
	((${#left[@]})) || return 0
	for _ in $(seq 50); do
		local alive=0
		for pid in "${left[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
		((alive)) || break
		sleep 0.1
	done
	for pid in "${left[@]}"; do
		kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
	done
}
trap cleanup EXIT
trap 'echo; die "interrupted"' INT TERM

# start NAME LOG CWD CMD...: runs CMD in the background with its output in LOG.
start() {
	local name=$1 log=$2 cwd=$3
	shift 3
	(cd "$cwd" && exec "$@") >"$log" 2>&1 &
	PIDS+=($!)
	NAMES+=("$name")
}

pid_of() {
	local i
	for i in "${!NAMES[@]}"; do [[ ${NAMES[i]} == "$1" ]] && echo "${PIDS[i]}"; done
}

# stop NAME: SIGTERM, then the exit status (or a failure after 10 s).
stop() {
	local pid i rc
	pid=$(pid_of "$1")
	[[ -n $pid ]] || return 0
	kill -TERM "$pid" 2>/dev/null
	for _ in $(seq 100); do
		kill -0 "$pid" 2>/dev/null || break
		sleep 0.1
	done
	if kill -0 "$pid" 2>/dev/null; then
		kill -KILL "$pid" 2>/dev/null
		wait "$pid" 2>/dev/null
		rc=timeout
	else
		wait "$pid"
		rc=$?
	fi
	for i in "${!NAMES[@]}"; do [[ ${NAMES[i]} == "$1" ]] && PIDS[i]=; done
	STOPPED+=("$1: $rc")
	[[ $rc == 0 ]]
}

# wait_line NAME LOG TEXT SECONDS: waits for TEXT in LOG while NAME runs.
wait_line() {
	local name=$1 log=$2 text=$3 limit=$4 pid
	pid=$(pid_of "$name")
	for _ in $(seq $((limit * 10))); do
		grep -qF -- "$text" "$log" 2>/dev/null && return 0
		if ! kill -0 "$pid" 2>/dev/null; then
			tail -n 5 "$log" >&2
			die "$name ended before printing \"$text\"; see $log"
		fi
		sleep 0.1
	done
	tail -n 5 "$log" >&2
	die "timed out after $limit s waiting for $name to print \"$text\"; see $log"
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# http METHOD PATH [BODY]: one request to the API; sets HTTP_STATUS and HTTP_BODY.
# Plain bash, so that the demo needs no HTTP client installed.
# shellcheck disable=SC2016 # the inner script expands its own arguments
http() {
	local reply
	reply=$(timeout 5 bash -c '
		exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
		printf "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s" \
			"$2" "$3" "${#4}" "$4" >&3
		cat <&3' _ "$API_PORT" "$1" "$2" "${3-}" 2>/dev/null) || return 1
	HTTP_STATUS=$(sed -n '1s/^HTTP\/1\.[01] \([0-9]*\).*/\1/p' <<<"$reply")
	HTTP_BODY=${reply#*$'\r\n\r\n'}
	[[ -n $HTTP_STATUS ]]
}

# json_str KEY TEXT / json_val KEY TEXT: the first value of KEY in a compact
# JSON text (the API's objects are flat enough for this).
json_str() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" <<<"$2" | head -n 1; }
json_val() { sed -n "s/.*\"$1\":\([^,}]*\).*/\1/p" <<<"$2" | head -n 1; }
json_obj() { sed -n "s/.*\"$1\":{\([^}]*\)}.*/\1/p" <<<"$2" | head -n 1; }

# download PATH FILE: one GET to the API with the body, binary or not, stored in
# FILE; fails unless the answer is 200 with a body of its Content-Length.
# shellcheck disable=SC2016 # the inner script expands its own arguments
download() {
	local raw=$2.http head_end len line
	timeout 60 bash -c '
		exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
		printf "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" "$2" >&3
		cat <&3' _ "$API_PORT" "$1" >"$raw" 2>/dev/null || return 1
	head -n 1 "$raw" | grep -q '^HTTP/1\.[01] 200 ' || { rm -f "$raw"; return 1; }
	# The header's lines up to the empty one, counted in bytes (LC_ALL=C).
	head_end=0 len=''
	while IFS= read -r line; do
		head_end=$((head_end + ${#line} + 1))
		[[ $line == $'\r' ]] && break
		[[ ${line,,} =~ ^content-length:\ *([0-9]+) ]] && len=${BASH_REMATCH[1]}
	done < <(head -c 4096 "$raw")
	[[ -n $len ]] || { rm -f "$raw"; return 1; }
	tail -c +$((head_end + 1)) "$raw" >"$2"
	rm -f "$raw"
	[[ $(stat -c %s "$2") == "$len" ]]
}

STATE=''
SCAN_MSG=''
SHOWN=''
# Reads /api/device_status into STATUS, STATE and SCAN_MSG.
poll_status() {
	http GET /api/device_status || return 1
	[[ $HTTP_STATUS == 200 ]] || return 1
	STATUS=$HTTP_BODY
	local scan
	scan=$(json_obj scan "$STATUS")
	STATE=$(json_str state "$scan")
	SCAN_MSG=$(json_str msg "$scan")
	[[ -n $STATE ]]
}

# wait_state WANT SECONDS [UNTIL_LEFT]: polls the status, printing every
# state passed, until the state is WANT (or, with UNTIL_LEFT, until it is no
# longer WANT).
wait_state() {
	local want=$1 limit=$2 leave=${3-} last=''
	local deadline=$((SECONDS + limit))
	while ((SECONDS < deadline)); do
		if poll_status; then
			if [[ "$STATE/$SCAN_MSG" != "$SHOWN" ]]; then
				printf '  %4ss  %-6s %s\n' "$(elapsed)" "$STATE" "$SCAN_MSG"
				SHOWN="$STATE/$SCAN_MSG"
			fi
			last=$STATE
			if [[ -n $leave ]]; then
				[[ $STATE != "$want" ]] && return 0
			elif [[ $STATE == "$want" ]]; then
				return 0
			fi
		fi
		sleep 0.2
	done
	die "timed out after $limit s waiting for state ${leave:+other than }$want (last: ${last:-no answer from the API}); see $OUT/ctrlweb.log"
}

command_ok() {
	local what=$1 code
	code=$(json_val code "$HTTP_BODY")
	[[ $HTTP_STATUS == 200 && $code == 0 ]] || die "$what refused: HTTP $HTTP_STATUS $HTTP_BODY"
}

# --- checks before anything starts -------------------------------------------

for prog in "${PROGRAMS[@]}"; do
	[[ -x $BIN/$prog ]] || die "$BIN/$prog is missing; run 'make demo' or 'make build' first"
done
[[ -e $BUILD/lib/libdevsim.so ]] || die "$BUILD/lib/libdevsim.so is missing; run 'make demo' or 'make build' first"
port_busy "$API_PORT" && die "something already listens on port $API_PORT (another ctrlweb?); stop it first"
for p in "${STREAM_PORTS[@]}"; do
	port_busy "$p" && die "something already listens on port $p (another sensorhub?); stop it first"
done

case $OUT in
/ | "$ROOT" | "$HOME" | "") die "DEMO_OUT=$OUT would be emptied; choose a directory of its own" ;;
esac
rm -rf "$OUT"
mkdir -p "$OUT" || die "cannot create $OUT"
STOPPED=()

# --- the station -------------------------------------------------------------

say "starting the simulated station in $OUT/sim"
start stationsim "$OUT/stationsim.log" "$OUT" "$BIN/stationsim" --dir "$OUT/sim" --lidar-port 0 \
	--devsim-lib "$BUILD/lib/libdevsim.so"
wait_line stationsim "$OUT/stationsim.log" "stationsim ready" 15

say "starting sensorhub (under the device shim) and ctrlweb"
# The shim and its feeds apply to sensorhub alone.
# shellcheck disable=SC2016 # the inner script expands its own arguments
start sensorhub "$OUT/sensorhub.log" "$OUT" bash -c '. "$1" && exec "$2"' _ "$OUT/sim/env.sh" "$BIN/sensorhub"
wait_line sensorhub "$OUT/sensorhub.log" "Enter main loop" 15
start ctrlweb "$OUT/ctrlweb.log" "$OUT" env QOR_CONFIG_FILE="$OUT/sim/config.json" "$BIN/ctrlweb"
wait_line ctrlweb "$OUT/ctrlweb.log" "Main loop enter" 15

say "waiting for READY"
wait_state READY 90

say "setting the scan through the API: $SCAN_START to $SCAN_STOP degrees at $SCAN_SPEED deg/s"
http POST /api/update_control \
	"{\"control\":{\"scan_speed\":$SCAN_SPEED,\"zero_speed\":$ZERO_SPEED,\"scan_start_angle\":$SCAN_START,\"scan_stop_angle\":$SCAN_STOP}}" ||
	die "no answer from the API on port $API_PORT"
command_ok "update_control"
# A new start angle sends the head there first.
sleep 0.3
wait_state READY 60

if ((STATION)); then
	say "the station runs: open http://127.0.0.1:$API_PORT/ui/ in a browser on this machine; Ctrl-C stops it"
	# shellcheck disable=SC2317 # run by the trap
	stop_station() {
		echo
		say "stopping ctrlweb, sensorhub and the simulator"
		stop ctrlweb
		stop sensorhub
		stop stationsim
		say "stopped: ${STOPPED[*]}"
		exit 0
	}
	trap stop_station INT TERM
	# Waiting on a short sleep lets the trap run at once.
	while kill -0 "$(pid_of ctrlweb)" 2>/dev/null; do
		sleep 1 &
		wait $!
	done
	die "ctrlweb ended on its own; see $OUT/ctrlweb.log"
fi

# The operator's page follows the scan in a headless browser, for two screenshots.
PAGESHOT=0
if [[ -x /usr/bin/chromium && -x /usr/bin/chromedriver ]]; then
	say "opening the operator's page in a headless browser"
	start pageshot "$OUT/pageshot.log" "$OUT" /usr/bin/python3 "$ROOT/sim/pageshot.py" "$OUT" \
		$(((SCAN_STOP - SCAN_START) / SCAN_SPEED + 90))
	wait_line pageshot "$OUT/pageshot.log" "pageshot: page open" 60
	PAGESHOT=1
else
	say "warning: no chromium and chromium-driver (make deps installs them); no page screenshots"
fi

say "SCAN_START"
http POST /api/control_scan '{"cmd":"SCAN_START"}' || die "no answer from the API on port $API_PORT"
command_ok "SCAN_START"
scan_t0=$(date +%s.%N)
wait_state SCAN $(((SCAN_STOP - SCAN_START) / SCAN_SPEED + 30)) leave
scan_t1=$(date +%s.%N)

say "waiting for the station to list the scan"
SCAN_ID=''
for _ in $(seq 300); do
	if http GET /api/scans && [[ $HTTP_STATUS == 200 ]]; then
		LIST=$HTTP_BODY
		rec=$(json_obj recorder "$LIST")
		SCAN_ID=$(json_str id "$LIST")
		[[ -n $SCAN_ID && $(json_val recording "$rec") == false && -z $(json_str scan "$rec") ]] && break
		SCAN_ID=''
	fi
	sleep 0.2
done
listed_t=$(date +%s.%N)
[[ -n $SCAN_ID ]] || die "no scan listed within 60 s (recorder: $(json_str msg "${rec:-}")); see $OUT/ctrlweb.log"
wait_state READY 60

if ((PAGESHOT)); then
	say "waiting for the page's screenshots"
	wait_line pageshot "$OUT/pageshot.log" "pageshot: page-end.png" 60
	# It closes its browser itself; a signal now could leave the browser behind.
	for _ in $(seq 100); do
		kill -0 "$(pid_of pageshot)" 2>/dev/null || break
		sleep 0.1
	done
	stop pageshot || die "the page's screenshots failed; see $OUT/pageshot.log"
fi

say "downloading scan $SCAN_ID through the API"
http GET "/api/scans/$SCAN_ID/meta.json" && [[ $HTTP_STATUS == 200 ]] || die "meta.json of $SCAN_ID not served"
META=$(tr -d ' \t\n' <<<"$HTTP_BODY")
printf '%s\n' "$HTTP_BODY" >"$OUT/meta.json"
download "/api/scans/$SCAN_ID/scan.ply" "$OUT/scan.ply" || die "scan.ply of $SCAN_ID not served whole"
download "/api/scans/$SCAN_ID/preview.png" "$OUT/preview.png" || die "preview.png of $SCAN_ID not served whole"
frames=$(json_val frames "$META")
if [[ ${frames:-0} -gt 0 ]]; then
	download "/api/scans/$SCAN_ID/frames/$(printf %06d "$frames").jpg" "$OUT/camera.jpg" ||
		die "the last camera frame of $SCAN_ID not served whole"
else
	say "warning: the scan holds no camera frame; camera.jpg not written"
fi
poll_status || die "no answer from the API on port $API_PORT"
LAST_STATUS=$STATUS
printf '%s\n' "$LAST_STATUS" >"$OUT/device_status.json"

say "stopping ctrlweb, sensorhub and the simulator"
stop ctrlweb || die "ctrlweb did not stop cleanly; see $OUT/ctrlweb.log"
stop sensorhub || die "sensorhub did not stop cleanly; see $OUT/sensorhub.log"
stop stationsim || die "stationsim did not stop cleanly; see $OUT/stationsim.log"

# --- results -----------------------------------------------------------------

points=$(json_val points "$META")
coloured=$(json_val coloured "$META")
[[ ${points:-0} -gt 0 ]] || die "the scan recorded no points; see $OUT/ctrlweb.log and $OUT/sensorhub.log"

online() {
	local o
	o=$(json_obj "$1" "$LAST_STATUS")
	[[ $(json_val online "$o") == true ]] && echo "$1 online" || echo "$1 OFFLINE ($(json_str msg "$o"))"
}
scan_obj=$(json_obj scan "$LAST_STATUS")
rel() { echo "${1#"$ROOT"/}"; }

echo
echo "== demo summary =="
printf '  scan:        %s, %s to %s degrees at %s deg/s, %.1f s in SCAN, listed %.1f s after it\n' "$SCAN_ID" \
	"$SCAN_START" "$SCAN_STOP" "$SCAN_SPEED" "$(awk -v a="$scan_t0" -v b="$scan_t1" 'BEGIN { print b - a }')" \
	"$(awk -v a="$scan_t1" -v b="$listed_t" 'BEGIN { print b - a }')"
printf '  points:      %s, %s coloured from %s camera frames (%s%%)\n' "$points" "$coloured" "${frames:-0}" \
	"$(awk -v c="$coloured" -v p="$points" 'BEGIN { printf "%.1f", 100 * c / p }')"
printf '  files:       %s/{scan.ply,preview.png,meta.json,device_status.json%s%s}\n' "$(rel "$OUT")" \
	"$([[ -e $OUT/camera.jpg ]] && echo ,camera.jpg)" "$([[ -e $OUT/page-end.png ]] && echo ,page-scan.png,page-end.png)"
printf '  logs:        %s/{stationsim,sensorhub,ctrlweb}.log\n' "$(rel "$OUT")"
printf '  last status: %s "%s"; %s, %s, %s, control %s (angle %s)\n' "$(json_str state "$scan_obj")" \
	"$(json_str msg "$scan_obj")" "$(online encoder)" "$(online lidar)" "$(online camera)" \
	"$([[ $(json_val online "$(json_obj control "$LAST_STATUS")") == true ]] && echo online || echo OFFLINE)" \
	"$(json_val angle_degs "$(json_obj control "$LAST_STATUS")")"
stopped=$(IFS=,; echo "${STOPPED[*]}")
printf '  stopped:     %s\n' "${stopped//,/, }"
printf '  total time:  %s s\n' "$(elapsed)"
