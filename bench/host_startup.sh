#!/usr/bin/env bash
# Start-up of the desktop host under Xvfb: time from exec to the page's first paint, and
# the resident memory of the core process and of the web view's processes once idle.
#   bench/host_startup.sh [app executable] [runs]
# The executable defaults to the GTK-host application of the build folder ($TOLK_BUILD_DIR
# or build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLK_BUILD_DIR:-build}
app=${1:-$build_dir/src/app/tolk}
runs=${2:-3}
idle_s=3
[ -x "$app" ] || { echo "no application at $app: build it first (ninja -C $build_dir tolk)"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed: run scripts/setup"; exit 1; }

work=$(mktemp -d)
xvfb_pid= app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

paints=()
for run in $(seq "$runs"); do
  rm -rf "$work/data" "$work/home"
  mkdir -p "$work/data" "$work/home"
  start_ms=$(date +%s%3N)
  (exec env DISPLAY="$display" HOME="$work/home" XDG_RUNTIME_DIR="$work" TOLK_TEST=1 TOLK_APP_DIR="$work/data" \
     TOLK_E2E=1 "$app") >"$work/app.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do
    grep -q "\[e2e\] done" "$work/app.log" && break
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/app.log"; exit 1; }
    sleep 0.05
  done
  paint_ms=$(sed -n 's/.*\[e2e\] first paint \([0-9]*\).*/\1/p' "$work/app.log" | head -n1)
  [ -n "$paint_ms" ] || { echo "run $run: no first paint reported"; cat "$work/app.log"; exit 1; }
  paints+=($((paint_ms - start_ms)))
  echo "run $run: exec to first paint $((paint_ms - start_ms)) ms"

  if [ "$run" = "$runs" ]; then
    sleep "$idle_s"
    core=$(rss_kib "$app_pid")
    web_total=0
    echo "resident memory after ${idle_s} s idle:"
    printf '  %-22s %s\n' "core ($(basename "$app"))" "$(mib "$core")"
    while read -r pid comm; do
      kib=$(rss_kib "$pid")
      web_total=$((web_total + kib))
      printf '  %-22s %s\n' "$comm" "$(mib "$kib")"
    done < <(ps --ppid "$app_pid" -o pid=,comm= | grep -i webkit || true)
    printf '  %-22s %s\n' "web view total" "$(mib "$web_total")"
    printf '  %-22s %s\n' "all" "$(mib $((core + web_total)))"
  fi
  kill "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  app_pid=
done
sorted=($(printf '%s\n' "${paints[@]}" | sort -n))
echo "exec to first paint: median ${sorted[$(((${#sorted[@]} - 1) / 2))]} ms over $runs runs"
