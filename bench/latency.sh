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

work=$(mktemp -d)
xvfb_pid="" painter_pid="" host_pid="" device_pid=""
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
  stop "$device_pid"
  stop "$painter_pid"
  stop "$host_pid"
  stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT

for n in 80 81 82 83 84 85 86 87 88 89; do
  [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
  Xvfb :$n -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
  if [ -e /tmp/.X11-unix/X$n ]; then export DISPLAY=:$n; break; fi
  stop "$xvfb_pid"; xvfb_pid=""
done
[ -n "$xvfb_pid" ] || { echo "no free display in :80-:89" >&2; exit 1; }

"$painter_bin" --animate --latency-pattern &
painter_pid=$!

json_number() { grep -o "\"$1\":[0-9.]*" <<<"$2" | head -1 | cut -d: -f2; }

# corvel-host with JSON lines on a pair of FIFOs.
mkfifo "$work/in" "$work/out"
"$host_bin" --json --data-dir "$work/data" --bind 127.0.0.1:0 --advertise 127.0.0.1 --name Latency \
  <"$work/in" >"$work/out" 2>"$work/host.log" &
host_pid=$!
exec 3>"$work/in" 4<"$work/out"
read -r -t 10 listening <&4 || { echo "corvel-host did not start" >&2; cat "$work/host.log" >&2; exit 1; }
port=${listening##*:}; port=${port%\"\}}
# Sends one command and prints its answer; events on the way go to events.log.
command() {
  echo "$1" >&3
  local line
  while read -r -t 30 line <&4; do
    case $line in
      '{"ok"'* | '{"error"'*) echo "$line"; return 0 ;;
      *) echo "$line" >>"$work/events.log" ;;
    esac
  done
  echo "no answer to $1" >&2
  return 1
}
# The screen as it is, so the pattern keeps its pixels.
command '{"cmd":"set_fit_to_iphone","enabled":false}' >/dev/null

# Pair one device, approving its request.
link=$(command '{"cmd":"create_pairing_link"}' | sed -n 's/^{"ok":"\(.*\)"}$/\1/p')
[ -n "$link" ] || { echo "no pairing link" >&2; exit 1; }
timeout 60 "$device_bin" pair "$link" --connect "127.0.0.1:$port" --state "$work/device.json" --name Latency \
  --duration 1 >"$work/pair.json" 2>"$work/pair.log" &
device_pid=$!
request=""
for _ in $(seq 100); do
  read -r -t 10 line <&4 || break
  case $line in *'"type":"pairRequest"'*) request=$(json_number requestId "$line"); break ;; esac
done
[ -n "$request" ] || { echo "no pair request" >&2; exit 1; }
command "{\"cmd\":\"respond_to_pairing\",\"requestId\":$request,\"approved\":true}" >/dev/null
wait "$device_pid" || { echo "pairing failed" >&2; cat "$work/pair.log" >&2; exit 1; }
device_pid=""

echo "display $DISPLAY 1920x1080, ${seconds} s measured; load average $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
timeout $((seconds + 30)) "$client_bin" --connect "127.0.0.1:$port" --state "$work/device.json" \
  --duration "$seconds" || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

command '{"cmd":"quit_app"}' >/dev/null || true
for _ in $(seq 50); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
stop "$host_pid"; host_pid=""
exit "$status"
