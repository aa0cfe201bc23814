#!/usr/bin/env bash
# Installs what Corvel needs, builds it and starts it: the desktop application
# when a graphical session is there (DISPLAY set), else the host without a
# desktop session. Arguments are passed to the program started.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
if [ -n "${DISPLAY:-}" ]; then
  echo "run: starting the desktop application (corvel) on display $DISPLAY"
  exec build/release/apps/desktop/corvel "$@"
fi
echo "run: no graphical session (DISPLAY unset): starting the host without a desktop session (corvel-host)"
exec build/release/apps/host/corvel-host "$@"
