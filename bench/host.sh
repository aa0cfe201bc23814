#!/usr/bin/env bash
# The whole host as a user runs it, against ffmpeg, side by side on one private
# Xvfb at 1920x1080: corvel-host streams the real screen, under continuous
# full-screen motion at 60 fps, to corvel-device on loopback; then ffmpeg's
# x11grab + libx264 (ultrafast, zerolatency) encodes the same screen for the
# same time. Rounds alternate the two. Then one session on a still screen.
#
#   bench/host.sh [SECONDS] [ROUNDS] [BUILD_DIR]     (defaults: 15, 3, build/bench)
#
# Prints per round and as medians: frames per second, CPU per frame of the
# whole corvel-host process and of ffmpeg, their ratio, the still screen's
# share of a core, and corvel-host's resident memory idle and after each
# session. Needs: Xvfb, ffmpeg, and corvel-host, corvel-device and
# bench_capture built in BUILD_DIR (bash scripts/build.sh bench).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
[ "$seconds" -ge 6 ] || { echo "runs of at least 6 seconds" >&2; exit 2; }
rounds=${2:-3}
build=${3:-build/bench}
host_bin=$build/apps/host/corvel-host
device_bin=$build/apps/device/corvel-device
animator_bin=$build/bench/bench_capture
for b in "$host_bin" "$device_bin" "$animator_bin"; do
  [ -x "$b" ] || { echo "build $b first (bash scripts/build.sh bench)" >&2; exit 2; }
done

. bench/common.sh
work=$(mktemp -d)
xvfb_pid="" animator_pid="" host_pid=""
cleanup() {
  [ -n "$animator_pid" ] && kill "$animator_pid" 2>/dev/null || true
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb 70 79 1920x1080x24

# CPU seconds of a process so far (user + system), and its resident memory in MB.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
# Minor page faults of a process so far.
faults_of() { awk '{ print $10 }' "/proc/$1/stat"; }
# Context switches of all of a process's threads so far: how often they slept and were woken. Threads that
# end take theirs with them, so a session's are counted between two samples taken while it streams.
wakes_of() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { print n + 0 }'; }
# Each thread's name and CPU ticks so far, one "tid name ticks" line each (the
# x264 threads inherit the encoder thread's name).
threads_of() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(cat "$t/comm" 2>/dev/null)" '{ print tid, name, $14 + $15 }' "$t/stat" 2>/dev/null
  done
}
rss_of() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

start_animator() { "$animator_bin" --animate & animator_pid=$!; sleep 1; }
stop_animator() { kill "$animator_pid" 2>/dev/null || true; wait "$animator_pid" 2>/dev/null || true; animator_pid=""; }

start_json_host "$host_bin" Bench
pair_device "$device_bin" Bench

# One session of SECONDS; prints "fps cpu_ms_per_frame cores rss_after rss_peak faults_per_frame
# switches_per_second", the peak being the highest of the resident sizes sampled every half second while the
# session streams, the switches those of all corvel-host's threads.
session() {
  local c0 c1 f0 f1 w0 w1 summary frames fps sampler peak
  rm -f "$work/peak" "$work/w0" "$work/w1"
  c0=$(cpu_of "$host_pid")
  f0=$(faults_of "$host_pid")
  ( sleep 2; wakes_of "$host_pid" >"$work/w0"; threads_of "$host_pid" >"$work/t0"
    sleep $((seconds - 4)); wakes_of "$host_pid" >"$work/w1"; threads_of "$host_pid" >"$work/t1" ) &
  ( peak=0
    while sleep 0.5; do
      r=$(rss_of "$host_pid") || break
      peak=$(awk -v a="$peak" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
      echo "$peak" >"$work/peak"
    done ) &
  sampler=$!
  summary=$("$device_bin" connect --connect "127.0.0.1:$port" --state "$work/device.json" --duration "$seconds" \
    2>>"$work/device.log" | tail -1)
  c1=$(cpu_of "$host_pid")
  f1=$(faults_of "$host_pid")
  w0=$(cat "$work/w0" 2>/dev/null || echo 0)
  w1=$(cat "$work/w1" 2>/dev/null || echo 0)
  kill "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  peak=$(cat "$work/peak" 2>/dev/null || echo 0)
  frames=$(json_number frames "$summary")
  fps=$(json_number fps "$summary")
  # CPU per frame of each thread name between the two mid-session snapshots.
  awk -v hz="$(getconf CLK_TCK)" -v frames="$(awk -v fps="$fps" -v s="$seconds" 'BEGIN { print fps * (s - 4) }')" '
    NR == FNR { before[$1] = $3; next }
    { cpu[$2] += $3 - ($1 in before ? before[$1] : 0) }
    END { for (n in cpu) if (cpu[n] > 0) printf "%s %.2f ms, ", n, cpu[n] * 1000 / hz / (frames > 0 ? frames : 1) }
  ' "$work/t0" "$work/t1" 2>/dev/null | sed 's/, $//' >"$work/threads"
  sleep 1
  awk -v f="$frames" -v fps="$fps" -v a="$c0" -v b="$c1" -v r="$(rss_of "$host_pid")" -v s="$seconds" -v p="$peak" \
    -v pf="$((f1 - f0))" -v w="$((w1 - w0))" 'BEGIN {
      n = f > 0 ? f : 1
      printf "%.1f %.2f %.3f %s %s %.0f %.0f\n", fps, (b - a) * 1000 / n, (b - a) / s, r, p, pf / n, w / (s - 4) }'
}

# ffmpeg on the same screen for the same time; prints "fps cpu_ms_per_frame".
ffmpeg_run() {
  local log frames cpu
  log=$work/ffmpeg.log
  /usr/bin/time -f "cpu %U %S" ffmpeg -hide_banner -nostdin -f x11grab -framerate 60 -video_size 1920x1080 \
    -i "$DISPLAY" -c:v libx264 -preset ultrafast -tune zerolatency -b:v 16M -g 600 -pix_fmt yuv420p \
    -t "$seconds" -f null - >"$log" 2>&1 || true
  frames=$(tr '\r' '\n' <"$log" | grep -o 'frame= *[0-9]*' | tail -1 | grep -o '[0-9]*$')
  cpu=$(grep '^cpu ' "$log" | awk '{ print $2 + $3 }')
  awk -v f="$frames" -v c="$cpu" -v s="$seconds" 'BEGIN { printf "%.1f %.2f\n", f / s, c * 1000 / (f > 0 ? f : 1) }'
}

idle_rss=$(rss_of "$host_pid")
echo "display $DISPLAY, ${seconds}s per run, $rounds rounds; corvel-host idle: ${idle_rss} MB resident"
start_animator
: >"$work/ours" ; : >"$work/theirs"
for r in $(seq "$rounds"); do
  read -r fps ms cores rss peak pf < <(session)
  echo "$fps $ms $rss $peak" >>"$work/ours"
  read -r ffps fms < <(ffmpeg_run)
  echo "$ffps $fms" >>"$work/theirs"
  awk -v r="$r" -v a="$fps" -v b="$ms" -v m="$rss" -v p="$peak" -v q="$pf" -v c="$ffps" -v d="$fms" 'BEGIN {
    printf "round %d  corvel-host: %.1f fps, %.2f ms CPU per frame, %d page faults per frame, %s MB peak, %s MB after  |  ffmpeg: %.1f fps, %.2f ms  |  ratio %.2f\n",
      r, a, b, q, p, m, c, d, b / d }'
  echo "         corvel-host's CPU per frame by thread: $(cat "$work/threads")"
done
stop_animator

read -r sfps sms score srss speak spf swakes < <(session)
echo "still screen: corvel-host at $(awk -v c="$score" 'BEGIN { printf "%.2f", c * 100 }') % of a core," \
  "$swakes context switches per second, ${srss} MB after"

ours_fps=$(cut -d' ' -f1 "$work/ours" | median)
ours_ms=$(cut -d' ' -f2 "$work/ours" | median)
theirs_fps=$(cut -d' ' -f1 "$work/theirs" | median)
theirs_ms=$(cut -d' ' -f2 "$work/theirs" | median)
echo
echo "medians over $rounds rounds:"
echo "  frames per second:           corvel-host $ours_fps   ffmpeg $theirs_fps"
echo "  CPU per frame (ms):          corvel-host $ours_ms   ffmpeg $theirs_ms   ratio $(awk -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN { printf "%.2f", a / b }')"
echo "  resident memory (MB):        idle $idle_rss, peak while streaming $(cut -d' ' -f4 "$work/ours" | median)," \
  "after each session: $(cut -d' ' -f3 "$work/ours" | tr '\n' ' ')"

command '{"cmd":"quit_app"}' >/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""
