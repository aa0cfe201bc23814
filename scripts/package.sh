#!/usr/bin/env bash
# Builds the release flavour's Debian package (build/release/corvel_*.deb)
# and checks it: its control fields and dependencies, the files it holds,
# lintian with no errors, its AppStream metainfo, and its programs run from
# the unpacked files.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-$(nproc)}

bash scripts/build.sh release -j "$jobs"
rm -f build/release/corvel_*.deb
(cd build/release && cpack -G DEB >/dev/null)
deb=$(ls build/release/corvel_*.deb)
echo "package: $deb"

fail() { echo "package: $*" >&2; exit 1; }

info=$(dpkg-deb --info "$deb")
echo "$info"
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libsdl2-2.0-0 libwebkit2gtk-4.1-0 libngtcp2-16 fonts-dejavu-core; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for file in usr/bin/corvel usr/bin/corvel-host usr/bin/corvel-viewer usr/bin/corvel-device \
    usr/share/applications/app.corvel.host.desktop usr/share/applications/app.corvel.viewer.desktop \
    usr/share/metainfo/app.corvel.host.metainfo.xml usr/share/metainfo/app.corvel.viewer.metainfo.xml \
    usr/share/icons/hicolor/256x256/apps/app.corvel.host.png \
    usr/share/icons/hicolor/256x256/apps/app.corvel.viewer.png \
    usr/share/doc/corvel/copyright usr/share/doc/corvel/changelog.gz; do
  grep -qx "./$file" <<<"$contents" || fail "missing $file"
done

# Lintian's errors fail the step; its warnings (no manual pages) are shown.
lintian_log=$(mktemp)
trap 'rm -f "$lintian_log"; rm -rf "${root:-}"' EXIT
lintian --tag-display-limit 0 "$deb" 2>&1 | grep -v 'running with root privileges' | tee "$lintian_log" || true
if grep -q '^E:' "$lintian_log"; then fail "lintian reports errors"; fi

# The unpacked files: metainfo and desktop entries as installed, and the
# programs answering --help from there.
root=$(mktemp -d)
dpkg-deb -x "$deb" "$root"
appstreamcli validate --no-net "$root"/usr/share/metainfo/*.metainfo.xml
grep -qx 'StartupWMClass=Corvel' "$root/usr/share/applications/app.corvel.host.desktop" ||
  fail "corvel's entry names no window class"
grep -qx 'StartupWMClass=corvel-viewer' "$root/usr/share/applications/app.corvel.viewer.desktop" ||
  fail "the viewer's entry names no window class"
for program in corvel corvel-host corvel-viewer corvel-device; do
  "$root/usr/bin/$program" --help >/dev/null || fail "$program --help failed"
done
echo "package: checked"
