#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Corvel needs.
# Idempotent: packages already present are left alone, and apt is not touched at
# all when nothing is missing. Needs root (or sudo) only when something is missing.
set -euo pipefail

# Packages from the release itself.
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  libc++-dev libc++abi-dev  # the portable build as a Mac compiles it (scripts/build.sh libcxx)
  libgtest-dev libgmock-dev libbenchmark-dev
  libgnutls28-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libasio-dev
  libqrencode-dev zlib1g-dev
  xvfb x11-xserver-utils libx11-dev libxext-dev libxtst-dev libxi-dev libxrandr-dev libxfixes-dev libxdamage-dev
  libx264-dev libyuv-dev libavcodec-dev libavutil-dev ffmpeg
  libglib2.0-dev dbus-daemon
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  chromium  # the page's browser tests
  libsdl2-dev libsdl2-ttf-dev libfontconfig-dev fonts-dejavu-core  # corvel-viewer and its text
  xclip  # the viewer's pasted-link test holds the clipboard with it
  libpipewire-0.3-dev libspa-0.2-dev  # the GNOME backend's screen cast streams
  # A headless GNOME session for the GNOME backend's tests, with a painting client and an input recorder.
  mutter pipewire pipewire-bin wireplumber gsettings-desktop-schemas wev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-bad gstreamer1.0-pipewire
  gstreamer1.0-plugins-ugly python3-gi  # bench/gnome.sh: x264enc beside corvel-host, a screen cast held open
  libwayland-dev libxkbcommon-dev wayland-protocols  # the wlroots backend
  sway swaybg foot grim dbus  # its tests: headless sway, a painted background, an input recorder
  wf-recorder  # bench/wlroots.sh: the side-by-side screencopy recorder
  dpkg-dev fakeroot lintian appstream  # the Debian package: dpkg-shlibdeps, and its checks
)
# The page builds with the release's Node (18) and npm; a newer Node already
# on the PATH serves as well. A Node without npm (the release's nodejs alone,
# or a bare node binary) gets the release's npm, which brings the release's
# nodejs along when the Node on the PATH is not that one.
if ! command -v node >/dev/null; then
  PACKAGES+=(nodejs npm)
elif ! command -v npm >/dev/null; then
  PACKAGES+=(npm)
fi
# QUIC comes from bookworm-backports: the release's own ngtcp2 0.12 never closes
# peer-opened unidirectional streams.
BACKPORT_PACKAGES=(libngtcp2-dev libngtcp2-crypto-gnutls-dev
  ngtcp2-client)  # gtlsclient: a peer we did not write, for interoperability tests
BACKPORTS_FILE=/etc/apt/sources.list.d/debian-backports.sources

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      echo "$p"
    fi
  done
}

# The main window's page (apps/desktop/ui): its npm packages when the lock
# file changed since they were installed, and its build when any of its
# sources is newer than the built page.
build_page() {
  local ui
  ui="$(cd "$(dirname "$0")/.." && pwd)/apps/desktop/ui"
  if [ ! -f "$ui/node_modules/.package-lock.json" ] || [ "$ui/package-lock.json" -nt "$ui/node_modules/.package-lock.json" ]; then
    echo "setup: installing the page's npm packages"
    (cd "$ui" && npm ci --no-audit --no-fund)
  fi
  if [ ! -f "$ui/dist/index.html" ] || [ -n "$(find "$ui/src" "$ui/index.html" "$ui/package-lock.json" \
      "$ui/vite.config.ts" "$ui/svelte.config.js" -newer "$ui/dist/index.html" -print -quit)" ]; then
    echo "setup: building the page"
    (cd "$ui" && npm run --silent build)
  else
    echo "setup: the page is up to date"
  fi
}

ngtcp2_ok() {
  pkg-config --atleast-version=1.11.0 libngtcp2 libngtcp2_crypto_gnutls 2>/dev/null
}

need=($(missing "${PACKAGES[@]}"))
need_bp=($(missing "${BACKPORT_PACKAGES[@]}"))
if [ ${#need_bp[@]} -eq 0 ] && ! ngtcp2_ok; then
  need_bp=("${BACKPORT_PACKAGES[@]}")
fi

if [ ${#need[@]} -eq 0 ] && [ ${#need_bp[@]} -eq 0 ]; then
  echo "setup: all packages present"
  build_page
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
if [ ${#need_bp[@]} -gt 0 ] && [ ! -f "$BACKPORTS_FILE" ]; then
  echo "setup: enabling bookworm-backports"
  as_root tee "$BACKPORTS_FILE" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
echo "setup: installing ${need[*]} ${need_bp[*]}"
as_root apt-get update -q
if [ ${#need[@]} -gt 0 ]; then
  as_root apt-get install -y -q --no-install-recommends "${need[@]}"
fi
if [ ${#need_bp[@]} -gt 0 ]; then
  # -t only on this command: it raises the priority of every backports package.
  as_root apt-get install -y -q --no-install-recommends -t bookworm-backports "${need_bp[@]}"
fi
ngtcp2_ok || { echo "setup: ngtcp2 >= 1.11 not found after install" >&2; exit 1; }
build_page
echo "setup: done"
