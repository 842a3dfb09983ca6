#!/usr/bin/env python3
"""Writes the fuzz seeds: small valid inputs of every kind the targets read."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(kind, name, data):
    folder = os.path.join(here, "seeds", kind)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


header = b'<?xml version="1.0" encoding="UTF-8"?>'


def blob(text):
    return struct.pack("<II", 0x21324356, len(text)) + text + b"\0"


write("state", "fresh.bin", blob(header + b" <LILTSTATE/>"))
write("state", "dark.bin", blob(header + b' <LILTSTATE darkMode="1"/>'))
write("state", "light-extra.bin", blob(header + b' <LILTSTATE darkMode="0" future="a &amp; b"/>'))
write("state", "lower-case.bin", blob(b'<liltstate darkMode="1"/>'))


def archive(version, favoured=(), bleed=True):
    data = struct.pack("<i", version) + struct.pack("<5f", 1.0, 14.0, -6.0, 10.0, 700.0)
    if version >= 2:
        data += bytes([1 if bleed else 0])
    if version >= 3:
        data += struct.pack("<i", len(favoured)) + b"".join(f.encode() + b"\0" for f in favoured)
    return data


for v in range(1, 7):
    write("archive", "v%d.bin" % v, archive(v, ("Anna", "Host [1234abcd]") if v >= 3 else ()))

write("session", "two-tracks.json",
      b'{"tracks": [{"name": "Host", "regions": [{"file": "a.wav", "start": 0, "offset": 0.01, "duration": 0.05, "name": "take"}]},'
      b' {"regions": [{"file": "a.wav", "start": 1.5}]}]}')
write("session", "missing-file.json", b'{"tracks": [{"regions": [{"file": "gone.wav"}]}]}')
