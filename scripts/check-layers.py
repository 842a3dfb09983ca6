#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it.

The folders stack in one direction, each using only those below it (README.md, Layout):

    base               plain records, settings, numbers, clock, log sink
    dsp                pure analysis and DSP
    engine             controller, scheduler, jobs, pieces, archive, readers, renderer parts
    plugin             processor, state blob, automatic set-up, defaults and log files
    family             the maker's shared window kit
    editor             the window
    host               the session host
    app, entry         the parlo command; the plug-in's entry points

Folders on one level do not include each other either.
"""
import pathlib
import re
import sys

LEVELS = {
    "base": 0,
    "dsp": 1,
    "engine": 2,
    "plugin": 3,
    "family": 4,
    "editor": 5,
    "host": 6,
    "app": 7, "entry": 7,
}

include = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/')
root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
faults = []
for folder, level in LEVELS.items():
    for path in sorted((root / folder).glob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            m = include.match(line)
            if not m or m.group(1) == folder:
                continue
            other = m.group(1)
            if other not in LEVELS:
                faults.append(f"{path.relative_to(root)}:{number}: includes '{other}/', which is not a source folder")
            elif LEVELS[other] >= level:
                faults.append(f"{path.relative_to(root)}:{number}: '{folder}/' includes '{other}/', which is not below it")

for fault in faults:
    print(fault)
if faults:
    print(f"layers: {len(faults)} include(s) point up or sideways", file=sys.stderr)
    sys.exit(1)
print("layers: every include points down")
