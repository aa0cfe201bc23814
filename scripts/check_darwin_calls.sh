#!/usr/bin/env bash
# Flags calls to POSIX and Linux functions that Darwin does not have, in the
# files the macOS build compiles: libs/, apps/ and tests/ outside the
# Linux-only folders and files. A call inside an `#if defined(__linux__)`
# (or `#ifdef __linux__`) block, up to its #else, #elif or #endif, is allowed;
# comments are not read. Prints each call as file:line: text and exits 1 when
# there is one. Run from anywhere; it checks the repository it lives in.
set -euo pipefail
cd "$(dirname "$0")/.."

calls='pipe2|accept4|memfd_create|eventfd|epoll_[a-z0-9_]+|timerfd_[a-z]+|signalfd|inotify_[a-z0-9_]+|prctl|dup3'
calls+='|recvmmsg|sendmmsg|getrandom|clock_nanosleep|unshare|ppoll|posix_fallocate|fallocate|sched_setaffinity'
calls+='|pthread_setaffinity_np|syncfs|copy_file_range|close_range|gettid'

# What only Linux compiles: the Linux platform layer and its tests, the GTK
# shell, the test programs that need X11, D-Bus or mount namespaces, and the
# test helpers only they use.
mapfile -t files < <(git ls-files -- 'libs/*' 'apps/*' 'tests/*' | grep -E '\.(c|cc|cpp|h|hpp|mm|m)$' | grep -v -E \
  -e '(^|/)[^/]*linux[^/]*(/|$)' -e '/(x11|gnome|wlroots)/' -e '^apps/desktop/gtk/' \
  -e '^tests/(end_to_end|viewer/window|desktop_app|robustness_host)/' \
  -e '^tests/support/(xvfb|fake_dbus)\.hpp$')

status=0
for f in "${files[@]}"; do
  awk -v calls="$calls" -v file="$f" '
    # A stack of conditional blocks; linux[i] says whether block i is Linux-only
    # at this point (the #if branch of a __linux__ test).
    function in_linux(   i) { for (i = 1; i <= depth; ++i) if (linux[i]) return 1; return 0 }
    {
      line = $0
      if (match(line, /^[ \t]*#[ \t]*(if|ifdef|ifndef)/)) {
        ++depth
        linux[depth] = (line ~ /^[ \t]*#[ \t]*ifdef[ \t]+__linux__/ ||
                        (line ~ /^[ \t]*#[ \t]*if[ \t]/ && line ~ /__linux__/ && line !~ /!/ && line !~ /\|\|/))
        next
      }
      if (line ~ /^[ \t]*#[ \t]*(else|elif)/) { if (depth > 0) linux[depth] = 0; next }
      if (line ~ /^[ \t]*#[ \t]*endif/) { if (depth > 0) --depth; next }
      sub(/\/\/.*/, "", line)
      if (in_linux()) next
      if (match(line, "(^|[^A-Za-z0-9_])(" calls ")[ \t]*\\(")) {
        printf "%s:%d: %s\n", file, NR, $0
        found = 1
      }
    }
    END { exit found ? 1 : 0 }' "$f" || status=1
done
if [ "$status" -ne 0 ]; then
  echo "check_darwin_calls: the calls above do not exist on macOS; use core::open_pipe or another" \
       "portable helper, or keep the call in a Linux-only file or an #if defined(__linux__) block" >&2
fi
exit "$status"
