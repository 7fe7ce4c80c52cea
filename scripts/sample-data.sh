#!/usr/bin/env bash
# Fills a system root and a home directory with the sample data the demo service runs with.
#   bash scripts/sample-data.sh ROOT HOME
set -euo pipefail
root=$1
home=$2
top=$(cd "$(dirname "$0")/.." && pwd)
share="$root/usr/share/qiro-keyboard-sailfish"
mkdir -p "$share/content" "$home/Documents" "$home/Downloads"
# The demo content manifest (its packs point at a loopback server).
cp "$top/data/manifest.json" "$share/content/manifest.json"
