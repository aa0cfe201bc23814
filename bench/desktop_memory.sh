#!/usr/bin/env bash
# Resident memory of the whole desktop application (corvel and every process
# it starts, WebKit's included) under a private Xvfb and session bus, beside a
# stand-in tray host (bench_tray_host): idle with the window never shown, with
# the window shown, 70 s after hiding it (the web view is let go of after
# 60 s, its memory handed back 3 s later), while a device streams the screen and after the session, with each
# process's share; and the time from the host's pair request to the approval
# dialog on screen when the web view had been let go of.
#   bash bench/desktop_memory.sh [--page built|scripted] [BUILD_DIR]
# BUILD_DIR defaults to build/release (bash scripts/build.sh release). The
# page is the built one (apps/desktop/ui/dist, what users see; the default)
# with a small script beside it that makes a link and approves the device, or
# the test's scripted page.
# Needs a build with the desktop application and corvel-device.
set -euo pipefail
cd "$(dirname "$0")/.."
page=built
if [ "${1:-}" = --page ]; then page=$2; shift 2; fi
build=${1:-build/release}
app=$build/apps/desktop/corvel
device=$build/apps/device/corvel-device
tray_host=$build/bench/bench_tray_host
[ -x "$app" ] && [ -x "$device" ] && [ -x "$tray_host" ] ||
  { echo "build $build first (bash scripts/build.sh release)" >&2; exit 2; }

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
# One line per process: name, PID, PSS and its anonymous, file and shared
# memory parts (smaps_rollup), in KiB.
by_process() {
  local p
  for p in $(descendants "$1"); do
    awk -v name="$(cat /proc/$p/comm 2>/dev/null)" -v pid="$p" '
      /^Pss:/ {pss=$2} /^Pss_Anon:/ {anon=$2} /^Pss_File:/ {file=$2} /^Pss_Shmem:/ {shmem=$2}
      END {printf "    %-16s %7d  PSS %7d = anon %7d + file %7d + shmem %6d\n", name, pid, pss, anon, file, shmem}' \
      /proc/$p/smaps_rollup 2>/dev/null || true
  done
}
descendants() {
  echo "$1"
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do descendants "$c"; done
}

export DISPLAY=$display NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/none" XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config
case "$page" in
  scripted) page_dir=$PWD/tests/desktop_app/page ;;
  built)
    [ -f apps/desktop/ui/dist/index.html ] || { echo "build the page first (apps/desktop/ui: npm run build)" >&2; exit 2; }
    page_dir=$work/page
    cp -r apps/desktop/ui/dist "$page_dir"
    # Says a pairing link on the console, says when the approval dialog is
    # on screen (two frames after it is in the document) and approves the
    # request, as a person would press the buttons; the page itself runs as
    # it always does.
    cat >"$page_dir/bench.js" <<'JS'
window.addEventListener("load", async () => {
  window.corvel.listen("host-event", (event) => {
    if (event.type !== "pairRequest") return;
    const shown = () => {
      console.log("corvel-test dialog " + Date.now());
      window.corvel.invoke("respond_to_pairing", { requestId: event.requestId, approved: true });
    };
    const wait = () => {
      if (document.querySelector("[role=dialog]")) requestAnimationFrame(() => requestAnimationFrame(shown));
      else requestAnimationFrame(wait);
    };
    wait();
  });
  console.log("corvel-test link " + (await window.corvel.invoke("create_pairing_link", {})));
});
JS
    sed -i 's|</head>|<script defer src="bench.js"></script></head>|' "$page_dir/index.html"
    ;;
  *) echo "unknown page: $page (built, scripted)" >&2; exit 2 ;;
esac
export CORVEL_BIND=127.0.0.1 CORVEL_PORT=0 CORVEL_ADVERTISE=127.0.0.1 CORVEL_PAGE_DIR=$page_dir
# Not the first start (that one shows the window): a settings file as an
# earlier run leaves it.
mkdir -p "$XDG_DATA_HOME/app.corvel.host"
echo '{}' >"$XDG_DATA_HOME/app.corvel.host/settings.json"
mkfifo "$work/tray.in"
"$tray_host" <"$work/tray.in" >"$work/tray.out" 2>&1 & pids+=($!)
exec 3>"$work/tray.in"
for _ in $(seq 100); do grep -q ready "$work/tray.out" && break; sleep 0.1; done
"$app" >"$work/app.out" 2>"$work/app.err" & app_pid=$!; pids+=($app_pid)
for _ in $(seq 200); do grep -q 'host listening on port' "$work/app.out" && break; sleep 0.1; done
port=$(sed -n 's/.*host listening on port \([0-9]*\),.*/\1/p' "$work/app.out" | head -1)
[ -n "$port" ] || { echo "the application did not start" >&2; cat "$work/app.err" >&2; exit 1; }
for _ in $(seq 100); do grep -q '^item ' "$work/tray.out" && break; sleep 0.1; done
sleep 5
never_shown=$(tree_rss "$app_pid")
never_shown_parts=$(by_process "$app_pid")

# A click on the tray icon: the window and its page come up.
echo activate >&3
for _ in $(seq 200); do grep -q 'corvel-test link' "$work/app.err" && break; sleep 0.1; done
link=$(sed -n 's/.*corvel-test link \(corvel:[^ ]*\).*/\1/p' "$work/app.err" | head -1)
[ -n "$link" ] || { echo "no pairing link from the page" >&2; exit 1; }
sleep 3
shown=$(tree_rss "$app_pid")
shown_parts=$(by_process "$app_pid")

# Another click hides it; 70 s later its web view has been let go of.
echo activate >&3
sleep 70
grep -q 'its page is let go of' "$work/app.out" || echo "warning: the web view was not let go of" >&2
hidden=$(tree_rss "$app_pid")
hidden_parts=$(by_process "$app_pid")

"$device" pair "$link" --connect "127.0.0.1:$port" --state "$work/device.json" --name Bench --duration 15 \
  >"$work/device.out" 2>"$work/device.err" & device_pid=$!; pids+=($device_pid)
sleep 10
streaming=$(tree_rss "$app_pid")
wait "$device_pid" || true
sleep 3
after=$(tree_rss "$app_pid")
after_parts=$(by_process "$app_pid")

# From the host's pair request (the application's log line) to the dialog on
# screen (the page's console line), in ms.
request_at=$(sed -n 's/^\([0-9T:.-]*Z\) .*pair request [0-9]* from .*/\1/p' "$work/app.out" | head -1)
dialog_at=$(sed -n 's/.*corvel-test dialog \([0-9]*\).*/\1/p' "$work/app.err" | head -1)
to_dialog="?"
if [ -n "$request_at" ] && [ -n "$dialog_at" ]; then
  to_dialog=$((dialog_at - $(date -u -d "$request_at" +%s%3N)))
fi
echo "desktop application memory (all its processes, $page page, $build), KiB:"
echo "  idle, window never shown: $never_shown"
echo "  window shown:             $shown"
echo "  70 s after hiding:        $hidden"
echo "  streaming 1080p:          $streaming"
echo "  after session:            $after"
echo "pair request to approval dialog on screen (web view let go of): $to_dialog ms"
echo "device summary: $(tail -n 1 "$work/device.out")"
echo "by process, idle with the window never shown:"
echo "$never_shown_parts"
echo "by process, window shown:"
echo "$shown_parts"
echo "by process, 70 s after hiding:"
echo "$hidden_parts"
echo "by process, after the session:"
echo "$after_parts"
exec 3>&-
