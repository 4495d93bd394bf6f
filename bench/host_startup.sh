#!/usr/bin/env bash
# Start-up of the desktop host under Xvfb, measured against a floor: the smallest WebKitGTK
# program there is (one window, one web view, one word of HTML), built here from a few
# lines of C against the same libraries and run in the same run, under the same Xvfb, with
# the same environment. For each, per run: the time from exec to the page's first paint,
# and, once idle, the summed proportional memory (PSS) of its process tree (the program and
# every process below it: the web view's content and network processes). Each run times
# the application and the floor one after the other (alternating which goes first) and
# prints both figures as ratios to the floor, which carry over between machines better than
# absolute times; at the end, the min / median / max of the per-run ratios.
# Without a GPU render node the application asks WebKit to paint with the processor rather
# than through software GL, while the floor keeps WebKit's defaults; so each run also times
# the floor painting the way the application chooses to (like for like), and reports the
# application's ratios to that floor as well.
#   bench/host_startup.sh [app executable] [runs]
# The executable defaults to the GTK-host application of the build folder ($TOLK_BUILD_DIR
# or build).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TOLK_BUILD_DIR:-build}
app=${1:-$build_dir/src/app/tolk}
runs=${2:-5}
idle_s=3
[ -x "$app" ] || { echo "no application at $app: build it first (ninja -C $build_dir tolk)"; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed: run scripts/setup"; exit 1; }

work=$(mktemp -d)
xvfb_pid= run_pid=
cleanup() {
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The floor: a window, a web view and one word; it prints its first paint the way the
# application's start page does (the page's own paint timing, as milliseconds since the
# epoch) and then stays open.
cat >"$work/floor.c" <<'C'
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char *paint_script =
    "return await new Promise(done => { const look = () => {"
    " const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');"
    " if (p) done(String(Math.round(performance.timeOrigin + p.startTime))); else setTimeout(look, 10); };"
    " look(); });";

static void painted(GObject *view, GAsyncResult *result, gpointer unused) {
  JSCValue *value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  if (!value) return;
  char *text = jsc_value_to_string(value);
  printf("[floor] first paint %s\n", text);
  fflush(stdout);
  g_free(text);
  g_object_unref(value);
}

static void load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
  if (event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_call_async_javascript_function(view, paint_script, -1, NULL, NULL, NULL, NULL, painted, NULL);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GtkWidget *view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "Hello", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
C
cc -O2 -o "$work/floor" "$work/floor.c" $(pkg-config --cflags --libs webkit2gtk-4.1) ||
  { echo "could not build the floor program (libwebkit2gtk-4.1-dev)"; exit 1; }

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$work/display")"

# The process and every process below it.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(ps --ppid "$pid" -o pid= 2>/dev/null); do tree_pids "$child"; done
}
# Summed PSS of a process tree, in KiB.
tree_pss_kib() {
  local total=0 pid kib
  for pid in $(tree_pids "$1"); do
    kib=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# Every backend answers nowhere but on a closed loopback port: the timed start must neither
# look a name up nor reach past this machine (the sync loop polls the backend at once).
nowhere=http://127.0.0.1:9

# Starts one program, waits for the paint line, records the exec-to-paint time in
# $work/<name>.paints and, after idling, the tree's PSS in $work/<name>.pss.
measure() {  # name, pattern of the paint line, program and arguments
  local name=$1 pattern=$2
  shift 2
  # A fresh home and data folder every time: nothing carries over from the run before.
  local dir
  dir=$(mktemp -d "$work/$name-XXXX")
  mkdir -p "$dir/data" "$dir/home"
  local start_ms
  start_ms=$(date +%s%3N)
  (exec env -u DBUS_SESSION_BUS_ADDRESS DISPLAY="$display" HOME="$dir/home" XDG_RUNTIME_DIR="$dir" \
     XDG_DATA_HOME="$dir/home/.local/share" XDG_CACHE_HOME="$dir/home/.cache" TOLK_TEST=1 \
     TOLK_APP_DIR="$dir/data" TOLK_E2E=1 TOLK_CONSUMER_URL="$nowhere" TOLK_API_URL="$nowhere" \
     TOLK_RELEASE_URL="$nowhere" TOLK_SITE_URL="$nowhere" "$@") >"$work/$name.log" 2>&1 &
  run_pid=$!
  local paint_ms=
  for _ in $(seq 1200); do
    paint_ms=$(sed -n "s/.*$pattern \([0-9]*\).*/\1/p" "$work/$name.log" | head -n1)
    [ -n "$paint_ms" ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$paint_ms" ] || { echo "$name: no first paint reported"; cat "$work/$name.log"; exit 1; }
  ((paint_ms >= start_ms)) || { echo "$name: a first paint before the start"; cat "$work/$name.log"; exit 1; }
  echo $((paint_ms - start_ms)) >>"$work/$name.paints"
  sleep "$idle_s"
  tree_pss_kib "$run_pid" >>"$work/$name.pss"
  # The whole tree ends before the next program starts.
  local pids
  pids=$(tree_pids "$run_pid")
  kill $pids 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 $pids 2>/dev/null || break
    sleep 0.05
  done
  run_pid=
}

# min / median / max of the numbers given.
spread() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s / %s / %s", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# The painting the application chooses: the processor when the machine has no GPU render
# node or GL is forced to software, WebKit's defaults otherwise; a choice already made in
# the environment holds for both programs alike.
painting=(env)
if [ -z "${WEBKIT_SKIA_ENABLE_CPU_RENDERING:-}" ]; then
  if { [ -n "${LIBGL_ALWAYS_SOFTWARE:-}" ] && [ "$LIBGL_ALWAYS_SOFTWARE" != 0 ]; } ||
    ! compgen -G '/dev/dri/renderD*' >/dev/null; then
    painting=(env WEBKIT_SKIA_ENABLE_CPU_RENDERING=1)
  fi
fi
painting_name=$([ "${#painting[@]}" -gt 1 ] && echo "painting with the processor" || echo "WebKit's default painting")

paint_ratios=() pss_ratios=() like_paint_ratios=() like_pss_ratios=()
for run in $(seq "$runs"); do
  # Rotate which goes first, so none always meets a warm cache.
  case $((run % 3)) in
    1) order=(floor app like) ;;
    2) order=(app like floor) ;;
    0) order=(like floor app) ;;
  esac
  for name in "${order[@]}"; do
    case $name in
      floor) measure floor "\[floor\] first paint" "$work/floor" ;;
      like) measure like "\[floor\] first paint" "${painting[@]}" "$work/floor" ;;
      app) measure app "\[e2e\] first paint" "$app" ;;
    esac
  done
  app_paint=$(tail -n1 "$work/app.paints") floor_paint=$(tail -n1 "$work/floor.paints")
  app_pss=$(tail -n1 "$work/app.pss") floor_pss=$(tail -n1 "$work/floor.pss")
  like_paint=$(tail -n1 "$work/like.paints") like_pss=$(tail -n1 "$work/like.pss")
  paint_ratios+=("$(ratio "$app_paint" "$floor_paint")")
  pss_ratios+=("$(ratio "$app_pss" "$floor_pss")")
  like_paint_ratios+=("$(ratio "$app_paint" "$like_paint")")
  like_pss_ratios+=("$(ratio "$app_pss" "$like_pss")")
  echo "run $run: exec to first paint: app $app_paint ms, floor $floor_paint ms (${paint_ratios[-1]});" \
    "PSS after ${idle_s} s idle: app $(mib "$app_pss"), floor $(mib "$floor_pss") (${pss_ratios[-1]})"
  echo "run $run, like for like ($painting_name): exec to first paint: floor $like_paint ms" \
    "(${like_paint_ratios[-1]}); PSS after ${idle_s} s idle: floor $(mib "$like_pss") (${like_pss_ratios[-1]})"
done

echo "exec to first paint (median of $runs): app $(median $(cat "$work/app.paints")) ms," \
  "floor $(median $(cat "$work/floor.paints")) ms"
echo "PSS of the process tree after ${idle_s} s idle (median of $runs): app $(mib "$(median $(cat "$work/app.pss"))")," \
  "floor $(mib "$(median $(cat "$work/floor.pss"))")"
echo "first-paint ratio (app / floor, run by run, min / median / max of $runs): $(spread "${paint_ratios[@]}")"
echo "PSS ratio (app / floor, run by run, min / median / max of $runs): $(spread "${pss_ratios[@]}")"
echo "like for like, the floor $painting_name (median of $runs): first paint $(median $(cat "$work/like.paints")) ms," \
  "PSS $(mib "$(median $(cat "$work/like.pss"))")"
echo "first-paint ratio like for like (app / floor $painting_name, min / median / max of $runs):" \
  "$(spread "${like_paint_ratios[@]}")"
echo "PSS ratio like for like (app / floor $painting_name, min / median / max of $runs):" \
  "$(spread "${like_pss_ratios[@]}")"
