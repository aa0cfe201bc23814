#!/usr/bin/env bash
# Resident memory of the whole desktop application (corvel and every process
# it starts, WebKit's included) under a private Xvfb and session bus: idle,
# while a device streams the screen, and after the session.
#   bash bench/desktop_memory.sh [BUILD_DIR]     (default build/release)
# Needs a build with the desktop application and corvel-device.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
app=$build/apps/desktop/corvel
device=$build/apps/device/corvel-device
[ -x "$app" ] && [ -x "$device" ] || { echo "build $build first (bash scripts/build.sh release)" >&2; exit 2; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

display=
for n in $(seq 90 99); do
  if [ ! -e /tmp/.X11-unix/X$n ] && [ ! -e /tmp/.X$n-lock ]; then display=:$n; break; fi
done
Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp -noreset >/dev/null 2>&1 & pids+=($!)
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && [ -e "$work/bus" ] && break; sleep 0.1; done

# "RSS PSS" in KiB, summed over a process and all its descendants. RSS counts
# shared libraries once per process; PSS shares them out, so its sum is the
# memory the application really holds.
tree_rss() {
  local rss=0 pss=0 p
  for p in $(descendants "$1"); do
    rss=$((rss + $(awk '/^Rss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)))
    pss=$((pss + $(awk '/^Pss:/ {print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0)))
  done
  echo "RSS $rss PSS $pss"
}
descendants() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}

export DISPLAY=$display NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/none" XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
export CORVEL_BIND=127.0.0.1 CORVEL_PORT=0 CORVEL_ADVERTISE=127.0.0.1 CORVEL_PAGE_DIR=$PWD/tests/desktop_app/page
"$app" >"$work/app.out" 2>"$work/app.err" & app_pid=$!; pids+=($app_pid)
for _ in $(seq 200); do grep -q 'host listening on port' "$work/app.out" && break; sleep 0.1; done
port=$(sed -n 's/.*host listening on port \([0-9]*\),.*/\1/p' "$work/app.out" | head -1)
[ -n "$port" ] || { echo "the application did not start" >&2; cat "$work/app.err" >&2; exit 1; }
sleep 5
idle=$(tree_rss "$app_pid")
link=$(sed -n 's/.*corvel-test link \(corvel:[^ ]*\).*/\1/p' "$work/app.err" | head -1)
[ -n "$link" ] || { echo "no pairing link from the page" >&2; exit 1; }
"$device" pair "$link" --connect "127.0.0.1:$port" --state "$work/device.json" --name Bench --duration 15 \
  >"$work/device.out" 2>"$work/device.err" & device_pid=$!; pids+=($device_pid)
sleep 10
streaming=$(tree_rss "$app_pid")
wait "$device_pid" || true
sleep 3
after=$(tree_rss "$app_pid")
echo "desktop application memory (all its processes), KiB:"
echo "  idle:            $idle"
echo "  streaming 1080p: $streaming"
echo "  after session:   $after"
echo "device summary: $(tail -n 1 "$work/device.out")"
