#!/usr/bin/env python3
"""Writes the demo content manifest: the template's items with downloadBytes and sha256 taken from
the pack files and installedBytes from what the pack installs (the file itself for a raw pack, the
total size of the regular files in TREES/<id> for an archive).
  write_manifest.py TEMPLATE PACKS TREES OUTPUT [OPTIONAL_ID...]
Packs named as OPTIONAL_ID are left out of the manifest when their file was not built; every other
pack must be there."""
import hashlib
import json
import os
import sys


def fail(message):
    sys.exit(f"write_manifest.py: {message}")


def tree_bytes(tree):
    total = 0
    for directory, _, files in os.walk(tree):
        for name in files:
            path = os.path.join(directory, name)
            if not os.path.islink(path):
                total += os.path.getsize(path)
    return total


def main():
    if len(sys.argv) < 5:
        fail("usage: write_manifest.py TEMPLATE PACKS TREES OUTPUT [OPTIONAL_ID...]")
    template, packs, trees, output = sys.argv[1:5]
    optional = set(sys.argv[5:])
    with open(template, encoding="utf-8") as f:
        manifest = json.load(f)
    items = manifest.get("items") or []
    if not items:
        fail(f"{template} lists no packs")
    items = [item for item in items
             if item["id"] not in optional or os.path.exists(os.path.join(packs, item["archive"]))]
    for item in items:
        pack = os.path.join(packs, item["archive"])
        if not os.path.exists(pack):
            fail(f"pack {item['id']}: {pack} is missing")
        with open(pack, "rb") as f:
            item["sha256"] = hashlib.sha256(f.read()).hexdigest()
        item["downloadBytes"] = os.path.getsize(pack)
        if item.get("rawFile"):
            item["installedBytes"] = item["downloadBytes"]
        else:
            installed = tree_bytes(os.path.join(trees, item["id"]))
            if installed == 0:
                fail(f"pack {item['id']}: no files in {os.path.join(trees, item['id'])}")
            item["installedBytes"] = installed
    manifest["items"] = items
    with open(output + ".partial", "w", encoding="utf-8") as f:
        json.dump(manifest, f, indent=2, ensure_ascii=False)
        f.write("\n")
    os.replace(output + ".partial", output)


main()
