#!/usr/bin/env bash
# Installs what Corvel needs, builds it and starts the host. Arguments are
# passed to corvel-host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
exec build/release/apps/host/corvel-host "$@"
