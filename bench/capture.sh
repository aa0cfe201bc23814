#!/usr/bin/env bash
# Our capture + encode pipeline against ffmpeg's x11grab + libx264, side by
# side on one private Xvfb at 1920x1080 with continuous full-screen motion,
# then our pipeline on a still screen.
#   bench/capture.sh [SECONDS] [BUILD_DIR]      (defaults: 20, build/bench)
# Needs: Xvfb, ffmpeg, /usr/bin/time, and bench_capture built in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
bench=${2:-build/bench}/bench/bench_capture
[ -x "$bench" ] || { echo "build $bench first" >&2; exit 2; }

xvfb_pid=""
animator_pid=""
cleanup() {
  [ -n "$animator_pid" ] && kill "$animator_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

for n in 80 81 82 83 84 85 86 87 88 89; do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
  if [ -e /tmp/.X11-unix/X$n ]; then export DISPLAY=:$n; break; fi
  kill "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done
[ -n "$xvfb_pid" ] || { echo "no free display in :80-:89" >&2; exit 1; }

"$bench" --animate &
animator_pid=$!
sleep 1

# CPU seconds of a process so far (user + system), from /proc.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }

echo "display $DISPLAY, ${seconds}s per run"
a0=$(cpu_of "$animator_pid")
ours=$("$bench" --live "$seconds")
a1=$(cpu_of "$animator_pid")
echo "ours (ultrafast + CABAC + 8x8dct, High):  $ours  animator_cores=$(awk -v a="$a0" -v b="$a1" -v s="$seconds" 'BEGIN { printf "%.3f", (b - a) / s }')"

run_ffmpeg() {
  local label=$1; shift
  local log
  log=$(mktemp)
  /usr/bin/time -f "cpu %U %S" ffmpeg -hide_banner -nostdin -f x11grab -framerate 60 -video_size 1920x1080 -i "$DISPLAY" \
    -c:v libx264 -preset ultrafast -tune zerolatency "$@" -b:v 16M -maxrate 16M -bufsize 533k -g 600 -bf 0 \
    -pix_fmt yuv420p -t "$seconds" -f null - >"$log" 2>&1 || true
  local frames cpu
  frames=$(tr '\r' '\n' <"$log" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*$')
  cpu=$(grep '^cpu ' "$log" | awk '{ print $2 + $3 }')
  rm -f "$log"
  awk -v f="$frames" -v c="$cpu" -v s="$seconds" -v l="$label" \
    'BEGIN { printf "%s  frames=%d fps=%.1f cpu_s=%.2f cores=%.3f cpu_ms_per_frame=%.2f\n", l, f, f / s, c, c / s, c * 1000 / f }'
}
run_ffmpeg "ffmpeg x11grab ultrafast (Baseline):       "
run_ffmpeg "ffmpeg x11grab ultrafast + cabac/8x8dct:   " -x264-params cabac=1:8x8dct=1

kill "$animator_pid"; wait "$animator_pid" 2>/dev/null || true; animator_pid=""
sleep 1
echo "ours, still screen:                        $("$bench" --live "$seconds")"
