#!/usr/bin/env bash
# corvel-host on a private headless GNOME session against GStreamer, side by
# side: Mutter (one 1920x1080 virtual monitor) shows a full-screen window
# moving at 60 fps; corvel-host --backend gnome streams that screen to
# corvel-device on loopback; then GStreamer's pipewiresrc ! videoconvert !
# x264enc (ultrafast, zerolatency) encodes a screen cast of the same monitor
# for the same time. Rounds alternate the two.
#
#   bench/gnome.sh [SECONDS] [ROUNDS] [BUILD_DIR]     (defaults: 15, 3, build/bench)
#
# Prints per round and as medians: frames per second of each, CPU per frame
# of the whole corvel-host process and of gst-launch, their ratio, Mutter's
# own CPU during each (it renders and reads every frame back in software on
# a GPU-less machine), and resident memory. Needs: mutter, pipewire,
# wireplumber, gst-launch-1.0 with the pipewire, x264 and wayland elements,
# python3-gi (it holds the side-by-side screen cast open), and corvel-host
# and corvel-device built in BUILD_DIR (bash scripts/build.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
[ "$seconds" -ge 6 ] || { echo "runs of at least 6 seconds" >&2; exit 2; }
rounds=${2:-3}
build=${3:-build/bench}
host_bin=$build/apps/host/corvel-host
device_bin=$build/apps/device/corvel-device
for b in "$host_bin" "$device_bin"; do
  [ -x "$b" ] || { echo "build $b first (bash scripts/build.sh bench)" >&2; exit 2; }
done

. bench/common.sh
work=$(mktemp -d)
host_pid="" session_pids=() painter_pid="" mutter_pid="" cast_pid=""
cleanup() {
  local p
  for p in "$host_pid" "$cast_pid" "$painter_pid"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${session_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The session: its own runtime folder and bus, PipeWire, WirePlumber, Mutter.
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-daemon --session --nofork --print-address=3 3>"$work/bus-address" >/dev/null 2>&1 &
session_pids+=($!)
for _ in $(seq 100); do [ -s "$work/bus-address" ] && break; sleep 0.05; done
DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/bus-address")
export DBUS_SESSION_BUS_ADDRESS
pipewire >"$work/pipewire.log" 2>&1 &
session_pids+=($!)
wireplumber >"$work/wireplumber.log" 2>&1 &
session_pids+=($!)
mutter --headless --wayland --no-x11 --wayland-display=wayland-bench --virtual-monitor 1920x1080 \
  >"$work/mutter.log" 2>&1 &
mutter_pid=$!
session_pids+=("$mutter_pid")
mutter_ready() {
  [ -e "$XDG_RUNTIME_DIR/wayland-bench" ] &&
    gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.gnome.Mutter.RemoteDesktop 2>/dev/null | grep -q true
}
for _ in $(seq 200); do mutter_ready && break; sleep 0.05; done
mutter_ready || { echo "Mutter did not start" >&2; cat "$work/mutter.log" >&2; exit 1; }
export WAYLAND_DISPLAY=wayland-bench
gst-launch-1.0 -q videotestsrc pattern=ball is-live=true ! video/x-raw,width=1920,height=1080,framerate=60/1 ! \
  waylandsink fullscreen=true >"$work/painter.log" 2>&1 &
painter_pid=$!
sleep 2

# CPU seconds of a process so far (user + system), and its resident memory in MB.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
rss_of() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_json_host "$host_bin" Bench --backend gnome
pair_device "$device_bin" Bench

# One session of SECONDS; prints "fps cpu_ms_per_frame mutter_cores rss_after".
session() {
  local c0 c1 m0 m1 summary frames fps
  c0=$(cpu_of "$host_pid")
  m0=$(cpu_of "$mutter_pid")
  summary=$("$device_bin" connect --connect "127.0.0.1:$port" --state "$work/device.json" --duration "$seconds" \
    2>>"$work/device.log" | tail -1)
  c1=$(cpu_of "$host_pid")
  m1=$(cpu_of "$mutter_pid")
  frames=$(json_number frames "$summary")
  fps=$(json_number fps "$summary")
  sleep 1
  awk -v f="$frames" -v fps="$fps" -v a="$c0" -v b="$c1" -v m="$m0" -v n="$m1" -v r="$(rss_of "$host_pid")" \
    -v s="$seconds" 'BEGIN { printf "%.1f %.2f %.2f %s\n", fps, (b - a) * 1000 / (f > 0 ? f : 1), (n - m) / s, r }'
}

# A screen cast of the primary monitor held open on a bus connection of its
# own (Mutter ends it with the connection); prints the PipeWire node.
cat >"$work/cast.py" <<'EOF'
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
def call(name, path, iface, method, params, reply):
    return bus.call_sync(name, path, iface, method, params, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()
state = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
             "GetCurrentState", None, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})")
connector = state[1][0][0][0]
cast = "org.gnome.Mutter.ScreenCast"
session = call(cast, "/org/gnome/Mutter/ScreenCast", cast, "CreateSession", GLib.Variant("(a{sv})", ({},)), "(o)")[0]
stream = call(cast, session, cast + ".Session", "RecordMonitor",
              GLib.Variant("(sa{sv})", (connector, {"cursor-mode": GLib.Variant("u", 1)})), "(o)")[0]
def added(connection, sender, path, interface, signal, parameters):
    print(parameters.unpack()[0], flush=True)
bus.signal_subscribe(None, cast + ".Stream", "PipeWireStreamAdded", stream, None, Gio.DBusSignalFlags.NONE, added)
call(cast, session, cast + ".Session", "Start", None, None)
GLib.MainLoop().run()
EOF

# GStreamer on the same monitor for the same time; prints "fps cpu_ms_per_frame peak_rss_mb mutter_cores".
gstreamer_run() {
  local node="" m0 m1 frames cpu rss
  /usr/bin/python3 "$work/cast.py" >"$work/node" 2>"$work/cast.log" &
  cast_pid=$!
  for _ in $(seq 100); do node=$(head -1 "$work/node" 2>/dev/null || true); [ -n "$node" ] && break; sleep 0.05; done
  [ -n "$node" ] || { echo "no screen cast for GStreamer" >&2; cat "$work/cast.log" >&2; exit 1; }
  m0=$(cpu_of "$mutter_pid")
  /usr/bin/time -f "cpu %U %S %M" timeout -s INT "$seconds" gst-launch-1.0 -v -e pipewiresrc path="$node" ! \
    videoconvert ! x264enc speed-preset=ultrafast tune=zerolatency ! fakesink silent=false \
    >"$work/gst.log" 2>&1 || true
  m1=$(cpu_of "$mutter_pid")
  kill "$cast_pid" 2>/dev/null || true
  wait "$cast_pid" 2>/dev/null || true
  cast_pid=""
  frames=$(grep -c 'fakesink0.*chain' "$work/gst.log" || true)
  read -r cpu rss < <(grep '^cpu ' "$work/gst.log" | awk '{ print $2 + $3, $4 / 1024 }')
  awk -v f="$frames" -v c="$cpu" -v r="$rss" -v s="$seconds" -v m="$m0" -v n="$m1" 'BEGIN {
    printf "%.1f %.2f %.1f %.2f\n", f / s, c * 1000 / (f > 0 ? f : 1), r, (n - m) / s }'
}

idle_rss=$(rss_of "$host_pid")
echo "headless Mutter 1920x1080, ${seconds}s per run, $rounds rounds; corvel-host idle: ${idle_rss} MB resident"
: >"$work/ours"
: >"$work/theirs"
for r in $(seq "$rounds"); do
  read -r fps ms mc rss < <(session)
  echo "$fps $ms $mc $rss" >>"$work/ours"
  read -r gfps gms grss gmc < <(gstreamer_run)
  echo "$gfps $gms $gmc $grss" >>"$work/theirs"
  awk -v r="$r" -v a="$fps" -v b="$ms" -v c="$mc" -v m="$rss" -v d="$gfps" -v e="$gms" -v f="$gmc" -v g="$grss" 'BEGIN {
    printf "round %d  corvel-host: %.1f fps, %.2f ms CPU per frame, Mutter %.2f cores, %s MB after  |  gstreamer: %.1f fps, %.2f ms, Mutter %.2f cores, %s MB peak  |  ratio %.2f, frames %.0f %%\n",
      r, a, b, c, m, d, e, f, g, b / e, a * 100 / d }'
done

col() { cut -d' ' -f"$1" "$work/$2" | median; }
echo
echo "medians over $rounds rounds:"
echo "  frames per second:      corvel-host $(col 1 ours)   gstreamer $(col 1 theirs)" \
  "  ($(awk -v a="$(col 1 ours)" -v b="$(col 1 theirs)" 'BEGIN { printf "%.0f", a * 100 / b }') %)"
echo "  CPU per frame (ms):     corvel-host $(col 2 ours)   gstreamer $(col 2 theirs)" \
  "  ratio $(awk -v a="$(col 2 ours)" -v b="$(col 2 theirs)" 'BEGIN { printf "%.2f", a / b }')"
echo "  Mutter's CPU (cores):   with corvel-host $(col 3 ours)   with gstreamer $(col 3 theirs)"
echo "  resident memory (MB):   corvel-host idle $idle_rss, after each session: $(cut -d' ' -f4 "$work/ours" | tr '\n' ' ')," \
  "gst-launch peak $(col 4 theirs)"

command '{"cmd":"quit_app"}' >/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
