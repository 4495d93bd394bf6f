#!/usr/bin/env bash
# End to end: starts the application in a real window under Xvfb and checks that the start
# page loads, that one command round trip and one event work, that malformed calls are
# answered with errors and the app keeps answering, that no content-security
# violation is reported, that a second start hands its deep link to the running one, and
# that the application ends cleanly on SIGTERM. Saves a screenshot as a test artefact.
#   host_window_e2e.sh <app executable> <xwd_to_png tool> <artefact folder>
#
# Every wait is for a condition (a line in the log, a file, a process gone), and ends early
# when what it waits on has died. Its limit is one that only a hang reaches: a machine busy
# with other work makes the run slower, never failed.
set -uo pipefail
app=$1 xwd_to_png=$2 artefacts=$3
hang_limit_s=300

work=$(mktemp -d)
mkdir -p "$work/home" "$work/data" "$work/fb" "$artefacts"
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- application output ---"
  cat "$work/app.log" 2>/dev/null
  cp "$work/app.log" "$artefacts/host_window_e2e.log" 2>/dev/null
  exit 1
}

# Our own X server, with its screen kept in a file for the screenshot.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -fbdir "$work/fb" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
deadline=$((SECONDS + hang_limit_s))
until [ -s "$work/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null || ((SECONDS >= deadline)); do sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
display=":$(head -n1 "$work/display")"

# The backends answer nowhere but on the loopback: this run needs none of them, and must send
# nothing off the machine.
nowhere=http://127.0.0.1:9
run_app() {  # call in a subshell: it becomes the application
  exec env -u DBUS_SESSION_BUS_ADDRESS DISPLAY="$display" HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work" TOLK_TEST=1 TOLK_APP_DIR="$work/data" TOLK_E2E=1 \
    TOLK_CONSUMER_URL="$nowhere" TOLK_API_URL="$nowhere" TOLK_RELEASE_URL="$nowhere" TOLK_SITE_URL="$nowhere" \
    "$app" "$@"
}

(run_app) >"$work/app.log" 2>&1 &
app_pid=$!

wait_for_line() {  # pattern, seconds
  local deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    grep -q -- "$1" "$work/app.log" && return 0
    grep -q -- "\[e2e\] failed" "$work/app.log" && return 1
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

wait_for_line "\[e2e\] done" "$hang_limit_s" || fail "the page did not finish its check"
grep -q "\[e2e\] invoke ok 1.55.0" "$work/app.log" || fail "no command round trip"
grep -q '\[e2e\] event ok {"n":1}' "$work/app.log" || fail "no event received"
grep -q "\[e2e\] frame ok" "$work/app.log" || fail "a staged document did not load in its frame"
# Malformed, wrongly typed and unknown calls each get an error answer, and the app goes on.
grep -q "\[e2e\] malformed ok 400,400,400,200,400,400,403,403,404,400" "$work/app.log" ||
  fail "malformed calls were not answered with errors"
grep -q "\[e2e\] navigation stayed" "$work/app.log" || fail "a script took the window off the app origin"
grep -q "\[e2e\] font ok" "$work/app.log" || fail "the embedded font did not load"
# The page logs from its own process and the host from the application's: the host's line
# may land after the page's last one.
wait_for_line "\[host\] refused navigation to http://127.0.0.1:65000/" "$hang_limit_s" ||
  fail "the navigation was not refused by the host"
if grep -E "\[e2e\] csp violation|Refused to" "$work/app.log"; then fail "a content-security violation was reported"; fi

"$xwd_to_png" "$work/fb/Xvfb_screen0" "$artefacts/host_window_e2e.png" >"$work/shot.txt" || fail "no screenshot"
painted=$(sed -n 's/^painted=//p' "$work/shot.txt")
awk -v p="$painted" 'BEGIN { exit !(p > 0.3) }' || fail "the window did not show (painted share $painted)"

# A second start hands its link over and ends at once.
(run_app "tolk://fix?intent=e2e") >"$work/second.log" 2>&1 || fail "the second start failed: $(cat "$work/second.log")"
wait_for_line '\[e2e\] deep link \["tolk://fix?intent=e2e"\]' "$hang_limit_s" || fail "the deep link did not arrive"

kill -TERM "$app_pid"
deadline=$((SECONDS + hang_limit_s))
while kill -0 "$app_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the application did not end on SIGTERM"
wait "$app_pid"
status=$?
app_pid=
[ "$status" = 0 ] || fail "the application ended with status $status"
# The instance socket lives in the runtime folder ($work here) and goes with the application.
compgen -G "$work/tolk-*.sock" >/dev/null && fail "the instance socket was left behind"

cp "$work/app.log" "$artefacts/host_window_e2e.log"
echo "PASS: screenshot in $artefacts/host_window_e2e.png"
