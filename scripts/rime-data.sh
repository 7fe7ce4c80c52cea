#!/usr/bin/env bash
# Assembles the Chinese conversion data (the dictionary directory of qiro-keyboard-rime) from
# Debian's rime-data packages: the shared configuration (default, key bindings, punctuation,
# symbols, the Pinyin spelling rules), the essay language model, and the schemas and dictionaries of Luna Pinyin (traditional
# and simplified), the double-Pinyin layouts on the Luna Pinyin dictionary, and stroke input.
# Nothing prebuilt is copied: the worker's "prepare" mode compiles what a configuration needs.
#   bash scripts/rime-data.sh DESTINATION [SOURCE]     SOURCE defaults to /usr/share/rime-data
set -euo pipefail
destination=$1
source=${2:-/usr/share/rime-data}
files=(
  default.yaml key_bindings.yaml punctuation.yaml symbols.yaml pinyin.yaml essay.txt
  luna_pinyin.dict.yaml luna_pinyin.schema.yaml luna_pinyin_simp.schema.yaml
  stroke.dict.yaml stroke.schema.yaml
)
for f in "$source"/double_pinyin*.schema.yaml; do
  [ -e "$f" ] && files+=("$(basename "$f")")
done
for f in "${files[@]}"; do
  if [ ! -f "$source/$f" ]; then
    echo "rime-data.sh: $source/$f is missing (Debian packages rime-prelude, rime-essay," \
         "rime-data-luna-pinyin, rime-data-stroke, rime-data-double-pinyin)" >&2
    exit 1
  fi
done
mkdir -p "$destination"
for f in "${files[@]}"; do
  cp -p "$source/$f" "$destination/$f"
done
