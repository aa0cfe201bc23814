#!/usr/bin/env bash
# Glass-to-glass latency on one machine: on a private Xvfb at 1920x1080,
# bench_capture paints full-screen motion at 60 fps with the steady-clock time
# as the latency pattern at the top-left; corvel-host streams that screen as
# it is (fit off) over loopback; bench_latency plays the device, decodes each
# frame with the viewer's decoder and reads the time back.
#
#   bench/latency.sh [SECONDS] [BUILD_DIR]     (defaults: 20, build/bench)
#
# Prints bench_latency's figures: p50/p90/p99/max of the host part (frame's
# last byte received - painted), decode (decoded - received) and glass to
# glass (decoded - painted), in ms, and the frames whose pattern was
# unreadable. Needs: Xvfb, and corvel-host, corvel-device, bench_capture and
# bench_latency built in BUILD_DIR (bash scripts/build.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${2:-build/bench}
host_bin=$build/apps/host/corvel-host
device_bin=$build/apps/device/corvel-device
painter_bin=$build/bench/bench_capture
client_bin=$build/bench/bench_latency
for b in "$host_bin" "$device_bin" "$painter_bin" "$client_bin"; do
  [ -x "$b" ] || { echo "build $b first (bash scripts/build.sh bench)" >&2; exit 2; }
done

. bench/common.sh
work=$(mktemp -d)
xvfb_pid="" painter_pid="" host_pid=""
# Ends a process we started: TERM, up to 3 s, then KILL.
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  exec 3>&- 4<&- 2>/dev/null || true
  stop "$painter_pid"
  stop "$host_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb 80 89 1920x1080x24

"$painter_bin" --animate --latency-pattern &
painter_pid=$!

start_json_host "$host_bin" Latency
pair_device "$device_bin" Latency

echo "display $DISPLAY 1920x1080, ${seconds} s measured; load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
timeout $((seconds + 30)) "$client_bin" --connect "127.0.0.1:$port" --state "$work/device.json" \
  --duration "$seconds" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

command '{"cmd":"quit_app"}' >/dev/null || true
for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
stop "$host_pid"; host_pid=""
exit "$status"
