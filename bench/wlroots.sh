#!/usr/bin/env bash
# The host with its wlroots backend against wf-recorder, side by side on one
# private headless sway at 1920x1080@60Hz under continuous full-screen motion
# (a full-screen foot terminal scrolling random text as fast as it draws):
# corvel-host --backend wlroots streams the output to corvel-device on
# loopback; then wf-recorder (screencopy + libx264 ultrafast, zerolatency)
# records the same output for the same time. Rounds alternate the two.
#
#   bench/wlroots.sh [SECONDS] [ROUNDS] [BUILD_DIR]     (defaults: 10, 3, build/bench)
#
# Prints per round and as medians: frames per second, CPU per frame of the
# whole corvel-host process and of wf-recorder, their ratio, and sway's own
# CPU per frame during each. sway refuses to run as root: started as root, the
# script runs itself again as the user "corvel-test" (made when missing).
# Needs: sway, wf-recorder, foot, and corvel-host
# and corvel-device built in BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ]; then
  id corvel-test >/dev/null 2>&1 || useradd -m corvel-test
  runtime=$(mktemp -d /tmp/corvel-bench-runtime.XXXXXX)
  chown corvel-test: "$runtime"
  chmod 700 "$runtime"
  status=0
  runuser -u corvel-test -- env XDG_RUNTIME_DIR="$runtime" HOME="$(getent passwd corvel-test | cut -d: -f6)" \
    bash "$0" "$@" || status=$?
  rm -rf "$runtime"
  exit "$status"
fi
seconds=${1:-10}
[ "$seconds" -ge 6 ] || { echo "runs of at least 6 seconds" >&2; exit 2; }
rounds=${2:-3}
build=${3:-build/bench}
host_bin=$build/apps/host/corvel-host
device_bin=$build/apps/device/corvel-device
for b in "$host_bin" "$device_bin"; do
  [ -x "$b" ] || { echo "build $b first (bash scripts/build.sh bench)" >&2; exit 2; }
done
for p in sway wf-recorder foot; do
  command -v "$p" >/dev/null || { echo "needs $p (bash scripts/setup.sh)" >&2; exit 2; }
done

. bench/common.sh
work=$(mktemp -d)
sway_pid="" painter_pid="" host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$painter_pid" ] && kill "$painter_pid" 2>/dev/null || true
  # sway runs in a process group of its own (setsid), ended by its ID.
  [ -n "$sway_pid" ] && kill -- -"$sway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# A headless sway of our own, its sockets in our runtime folder.
printf 'output HEADLESS-1 mode 1920x1080@60Hz position 0 0\ndefault_border none\n' >"$work/sway.conf"
rm -f "$XDG_RUNTIME_DIR"/wayland-*
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  setsid dbus-run-session -- sway -c "$work/sway.conf" >"$work/sway.log" 2>&1 &
sway_pid=$!
for _ in $(seq 200); do
  SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock 2>/dev/null | head -1) || true
  [ -n "$SWAYSOCK" ] && [ -e "$XDG_RUNTIME_DIR/wayland-1" ] && break
  sleep 0.05
done
[ -n "$SWAYSOCK" ] || { echo "sway did not start" >&2; cat "$work/sway.log" >&2; exit 1; }
export SWAYSOCK WAYLAND_DISPLAY=wayland-1
# sway's own process: the one whose IPC socket this is.
sway_proc=$(basename "$SWAYSOCK" | cut -d. -f3)

foot --fullscreen sh -c 'while :; do head -c 30000 /dev/urandom | base64; done' >"$work/painter.log" 2>&1 &
painter_pid=$!
sleep 2

export CORVEL_BACKEND=wlroots
start_json_host "$host_bin" Bench
pair_device "$device_bin" Bench

# One session of SECONDS; prints "fps cpu_ms_per_frame sway_ms_per_frame".
session() {
  local c0 c1 s0 s1 summary frames fps
  c0=$(cpu_of "$host_pid")
  s0=$(cpu_of "$sway_proc")
  summary=$("$device_bin" connect --connect "127.0.0.1:$port" --state "$work/device.json" --duration "$seconds" \
    2>>"$work/device.log" | tail -1)
  c1=$(cpu_of "$host_pid")
  s1=$(cpu_of "$sway_proc")
  frames=$(json_number frames "$summary")
  fps=$(json_number fps "$summary")
  sleep 1
  awk -v f="$frames" -v fps="$fps" -v a="$c0" -v b="$c1" -v c="$s0" -v d="$s1" 'BEGIN {
      n = f > 0 ? f : 1
      printf "%.1f %.2f %.2f\n", fps, (b - a) * 1000 / n, (d - c) * 1000 / n }'
}

# wf-recorder on the same output for the same time; prints "fps cpu_ms_per_frame sway_ms_per_frame".
recorder_run() {
  local s0 s1 frames cpu
  rm -f "$work/recorded.mkv"
  s0=$(cpu_of "$sway_proc")
  /usr/bin/time -o "$work/recorder.time" -f "cpu %U %S" timeout -s INT -k 3 "$seconds" \
    wf-recorder -o HEADLESS-1 -c libx264 -p preset=ultrafast -p tune=zerolatency -f "$work/recorded.mkv" \
    </dev/null >"$work/recorder.log" 2>&1 || true
  s1=$(cpu_of "$sway_proc")
  frames=$(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 \
    "$work/recorded.mkv" 2>/dev/null || echo 0)
  cpu=$(grep '^cpu ' "$work/recorder.time" | awk '{ print $2 + $3 }')
  sleep 1
  awk -v f="$frames" -v c="$cpu" -v s="$seconds" -v a="$s0" -v b="$s1" 'BEGIN {
    n = f > 0 ? f : 1
    printf "%.1f %.2f %.2f\n", f / s, c * 1000 / n, (b - a) * 1000 / n }'
}

echo "headless sway 1920x1080@60Hz, full-screen motion, ${seconds}s per run, $rounds rounds"
: >"$work/ours"
: >"$work/theirs"
for r in $(seq "$rounds"); do
  read -r fps ms sms < <(session)
  echo "$fps $ms $sms" >>"$work/ours"
  read -r wfps wms wsms < <(recorder_run)
  echo "$wfps $wms $wsms" >>"$work/theirs"
  awk -v r="$r" -v a="$fps" -v b="$ms" -v s="$sms" -v c="$wfps" -v d="$wms" -v t="$wsms" 'BEGIN {
    printf "round %d  corvel-host: %.1f fps, %.2f ms CPU per frame (sway %.2f ms)  |  wf-recorder: %.1f fps, %.2f ms (sway %.2f ms)  |  ratio %.2f\n",
      r, a, b, s, c, d, t, b / d }'
done

col() { cut -d' ' -f"$1" "$work/$2" | median; }
echo
echo "medians over $rounds rounds:"
echo "  frames per second:           corvel-host $(col 1 ours)   wf-recorder $(col 1 theirs)"
echo "  CPU per frame (ms):          corvel-host $(col 2 ours)   wf-recorder $(col 2 theirs)   ratio" \
  "$(awk -v a="$(col 2 ours)" -v b="$(col 2 theirs)" 'BEGIN { printf "%.2f", a / b }')"
echo "  sway's CPU per frame (ms):   with corvel-host $(col 3 ours)   with wf-recorder $(col 3 theirs)"

command '{"cmd":"quit_app"}' >/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
