# What the whole-set-up benchmarks share, sourced by bench/host.sh and
# bench/latency.sh: a private Xvfb, corvel-host answering JSON lines on a pair
# of FIFOs, one command at a time, and one corvel-device paired through it.
# The caller sets `work` (a private folder) and ends what these start: the
# pids are in `xvfb_pid` and `host_pid`.

# Starts Xvfb with SCREEN (WxHxD) on the first free display from FIRST to
# LAST and exports DISPLAY; exits when none is free.
start_xvfb() {
  local first=$1 last=$2 screen=$3 n
  xvfb_pid=""
  for n in $(seq "$first" "$last"); do
    [ -e /tmp/.X11-unix/X$n ] || [ -e /tmp/.X$n-lock ] && continue
    Xvfb :$n -screen 0 "$screen" -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 100); do [ -e /tmp/.X11-unix/X$n ] && break; sleep 0.05; done
    if [ -e /tmp/.X11-unix/X$n ]; then export DISPLAY=:$n; return 0; fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  echo "no free display in :$first-:$last" >&2
  exit 1
}

# The number after "KEY": in a compact JSON line.
json_number() { grep -o "\"$1\":[0-9.]*" <<<"$2" | head -1 | cut -d: -f2; }

# Starts corvel-host BIN as NAME (with any further ARGS) on 127.0.0.1, any
# port, with commands on descriptor 3 and answers and events on descriptor 4;
# sets `host_pid` and `port`, and turns fitting the screen off (the screen is
# streamed as it is).
start_json_host() {
  local bin=$1 name=$2 listening
  mkfifo "$work/in" "$work/out"
  "$bin" --json --data-dir "$work/data" --bind 127.0.0.1:0 --advertise 127.0.0.1 --name "$name" "${@:3}" \
    <"$work/in" >"$work/out" 2>"$work/host.log" &
  host_pid=$!
  exec 3>"$work/in" 4<"$work/out"
  read -r -t 10 listening <&4 || { echo "corvel-host did not start" >&2; cat "$work/host.log" >&2; exit 1; }
  port=${listening##*:}
  port=${port%\"\}}
  command '{"cmd":"set_fit_to_iphone","enabled":false}' >/dev/null
}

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

# Pairs corvel-device BIN as NAME, approving its request, and keeps its
# state in $work/device.json; exits when pairing fails.
pair_device() {
  local bin=$1 name=$2 link request="" line pid
  link=$(command '{"cmd":"create_pairing_link"}' | sed -n 's/^{"ok":"\(.*\)"}$/\1/p')
  [ -n "$link" ] || { echo "no pairing link" >&2; exit 1; }
  timeout 60 "$bin" pair "$link" --connect "127.0.0.1:$port" --state "$work/device.json" --name "$name" \
    --duration 1 >"$work/pair.json" 2>"$work/pair.log" &
  pid=$!
  for _ in $(seq 100); do
    read -r -t 10 line <&4 || break
    case $line in *'"type":"pairRequest"'*) request=$(json_number requestId "$line"); break ;; esac
  done
  [ -n "$request" ] || { echo "no pair request" >&2; kill "$pid" 2>/dev/null; exit 1; }
  command "{\"cmd\":\"respond_to_pairing\",\"requestId\":$request,\"approved\":true}" >/dev/null
  wait "$pid" || { echo "pairing failed" >&2; cat "$work/pair.log" >&2; exit 1; }
}
