#!/usr/bin/env bash
# Fills a home directory with the sample data the demo service runs with, from a system root that
# holds the stand-ins (cmake --install ... --component standins).
#   bash scripts/sample-data.sh ROOT HOME
set -euo pipefail
root=$1
home=$2
share="$root/usr/share/qiro-keyboard-sailfish"
mkdir -p "$home/Documents" "$home/Downloads"
# The demo content manifest (share/.../content/manifest.json) lists the packs the build made; a
# copy of each in the Downloads folder lets InstallContent install it without a download server.
if [ ! -f "$share/content/manifest.json" ] || [ ! -d "$share/content/demo-packs" ]; then
  echo "sample-data.sh: $share has no demo content packs: install the standins component first" >&2
  exit 1
fi
cp "$share/content/demo-packs/"* "$home/Downloads/"
# The Chinese conversion data (qiro-keyboard-rime's dictionary directory) goes into the content
# root, where the service looks for it as composition/chinese.
if [ -d "$share/composition/chinese" ]; then
  chinese="$home/.local/share/qiro-keyboard-sailfish/content/composition/chinese"
  mkdir -p "$chinese"
  cp -p "$share/composition/chinese/"* "$chinese/"
else
  echo "sample-data.sh: $share/composition/chinese is missing (librime or rime-data not installed" \
       "at build time): Chinese conversion is unavailable" >&2
fi
# The Japanese conversion worker's descriptor (it names anthy's Debian dictionary) goes straight
# into the content root, where the service looks for composition/japanese/mozc.data.
if [ -f "$share/composition/japanese/mozc.data" ]; then
  content="$home/.local/share/qiro-keyboard-sailfish/content"
  mkdir -p "$content/composition/japanese"
  cp "$share/composition/japanese/mozc.data" "$content/composition/japanese/mozc.data"
fi
# The browser-origin probe stand-in answers from this file (siblings/browser-origin/README.md).
# It is created once; later runs keep the developer's edits.
origins="$home/.config/qiro-standins/browser-origin.conf"
if [ ! -f "$origins" ]; then
  mkdir -p "$(dirname "$origins")"
  cat > "$origins" <<'CONF'
# What the browser-origin probe stand-in "sees"; the first matching line wins.
native https://example.org
android org.mozilla.firefox https://example.org
application com.example.app
CONF
fi
