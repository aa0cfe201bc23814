#!/usr/bin/env bash
# Configures and builds one flavour of the tree into build/<flavour>.
#   release  optimised, for running Corvel
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, warnings as errors
#   tsan     ThreadSanitizer, warnings as errors
#   dev      optimised with debug info, warnings as errors
#   libcxx   the code the macOS build compiles (CORVEL_PORTABLE_ONLY), with
#            clang and libc++ as on a Mac, warnings as errors; compiles every
#            object file and links nothing (see docs/macos.md for why)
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
  libcxx)  opts=(-DCMAKE_BUILD_TYPE=Debug -DCORVEL_WERROR=ON -DCORVEL_BUILD_BENCH=OFF -DCORVEL_PORTABLE_ONLY=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++) ;;
  *) echo "unknown flavour: $flavour (release, asan, tsan, dev, bench, libcxx)" >&2; exit 2 ;;
esac
dir=build/$flavour
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}"
fi
if [ "$flavour" = libcxx ]; then
  # GoogleTest, spdlog and fmt come compiled against libstdc++, so nothing
  # links against libc++ here: the object files of every target are built.
  mapfile -t objects < <(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p')
  [ ${#objects[@]} -gt 0 ] || { echo "build.sh: no object files in $dir" >&2; exit 1; }
  ninja -C "$dir" "$@" "${objects[@]}"
else
  cmake --build "$dir" "$@"
fi
