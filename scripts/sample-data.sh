#!/usr/bin/env bash
# Fills a system root and a home directory with the sample data the demo service runs with.
#   bash scripts/sample-data.sh ROOT HOME
set -euo pipefail
root=$1
home=$2
mkdir -p "$root/usr/share/qiro-keyboard-sailfish" "$home/Documents" "$home/Downloads"
