#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for the
# given number of seconds (default 60), starting from its seed corpus in
# fuzz/corpus/<target>. Fails on any crash, leak, sanitizer report or time-out.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
dir=build/fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$dir"
for target in "$dir"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  work=$(mktemp -d)
  seeds=fuzz/corpus/$name
  echo "fuzz: $name for ${seconds}s"
  corpora=("$work")
  [ -d "$seeds" ] && corpora+=("$seeds")
  status=0
  "$target" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -max_len=70000 \
    -print_final_stats=1 -artifact_prefix="$dir/$name-" "${corpora[@]}" >"$work.log" 2>&1 || status=$?
  tail -n 12 "$work.log"
  rm -f "$work.log"
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "fuzz: $name failed with status $status" >&2
    exit 1
  fi
done
