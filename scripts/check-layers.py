#!/usr/bin/env python3
"""Fails when a source file includes by a path that climbs out of its folder.

The build keeps the folders' layers (cmake/Layers.cmake): each folder's library sees, as include
path, only its own folder and those below it, and links only their libraries. A quoted include
is looked up beside the including file first, though, so `#include "../editor/X.h"` would reach
any folder whatever the include path says; this check closes that gap.
"""
import pathlib
import re
import sys

FOLDERS = ["base", "dsp", "engine", "plugin", "family", "editor", "host", "app", "entry"]

include = re.compile(r'^\s*#\s*include\s*[<"]([^>"]*)[>"]')
root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
faults = []
for folder in FOLDERS:
    for path in sorted((root / folder).glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if m and ".." in pathlib.PurePosixPath(m.group(1)).parts:
                faults.append(f"{path.relative_to(root)}:{number}: includes '{m.group(1)}' by a path out of its folder; "
                              "name it from the source root instead")

for fault in faults:
    print(fault)
if faults:
    print(f"layers: {len(faults)} include(s) climb out of their folder", file=sys.stderr)
    sys.exit(1)
print("layers: no include climbs out of its folder")
