#!/usr/bin/env bash
# Syntax-checks every Objective-C++ file (.mm under libs/ and apps/) on Linux:
# clang with ARC and blocks, the project's warnings as errors and libc++,
# against the hand-written declarations in tests/apple-sdk/. It takes the
# warnings, definitions and include folders from the libc++ build's compile
# commands (run `scripts/build.sh libcxx` first), so the .mm files see what a
# Mac build gives them. docs/macos.md says what this shows and what it cannot.
set -euo pipefail
cd "$(dirname "$0")/.."
commands=build/libcxx/compile_commands.json
[ -f "$commands" ] || { echo "check_objc: $commands missing; run scripts/build.sh libcxx first" >&2; exit 2; }

# The flags of corvel_host's own sources (warnings, definitions, includes),
# without the output, the source and the C++-only ones.
mapfile -t flags < <(python3 - "$commands" <<'PY'
import json, shlex, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].endswith("libs/corvel-host/src/service/host.cpp"):
        args = shlex.split(entry["command"])[1:]
        skip = False
        for a in args:
            if skip:
                skip = False
                continue
            if a in ("-o", "-c", "-MF", "-MT"):
                skip = True
                continue
            if a == "-MD" or a.endswith(".cpp"):
                continue
            print(a)
        break
PY
)
[ ${#flags[@]} -gt 0 ] || { echo "check_objc: no compile command for corvel_host in $commands" >&2; exit 2; }

objc=(-x objective-c++ -fobjc-arc -fblocks -fobjc-runtime=macosx-13.0 -fsyntax-only
      -Wno-old-style-cast  # bridging casts between Objective-C and CoreFoundation, as in cmake/Warnings.cmake
      -isystem tests/apple-sdk -Ilibs/corvel-host/src -Ilibs/corvel-host/include -Ilibs/corvel-app/include
      -Iapps/desktop -Iapps/host)
mapfile -t files < <(git ls-files -- 'libs/*.mm' 'apps/*.mm')
status=0
for f in "${files[@]}"; do
  clang++ "${flags[@]}" "${objc[@]}" "$f" || { echo "check_objc: $f" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "check_objc: ${#files[@]} Objective-C++ files pass"
exit "$status"
