#!/usr/bin/env bash
# Configures and builds one flavour of the tree into build/<flavour>.
#   release  optimised, for running Corvel
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors
#   tsan     ThreadSanitizer, warnings as errors
#   dev      optimised with debug info, warnings as errors
# Extra arguments go to the build tool (target names, -j…).
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-dev}
shift || true
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=OFF -DCORVEL_BUILD_BENCH=OFF) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=address -DCORVEL_WERROR=ON -DCORVEL_BUILD_BENCH=OFF) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_SANITIZE=thread -DCORVEL_WERROR=ON -DCORVEL_BUILD_BENCH=OFF) ;;
  dev)     opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEL_WERROR=ON) ;;
  bench)   opts=(-DCMAKE_BUILD_TYPE=Release -DCORVEL_BUILD_TESTS=OFF -DCORVEL_BUILD_BENCH=ON) ;;
  *) echo "unknown flavour: $flavour (release, asan, tsan, dev, bench)" >&2; exit 2 ;;
esac
dir=build/$flavour
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}"
fi
cmake --build "$dir" "$@"
