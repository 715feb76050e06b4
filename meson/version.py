#!/usr/bin/env python3
# Prints hlog's version as headers/hlog.hpp states it, for meson.build's project(): the header
# alone sets the version, as it does for CMake. Meson runs this with its own Python.
import pathlib
import re
import sys

header = pathlib.Path(__file__).resolve().parent.parent / "headers" / "hlog.hpp"
text = header.read_text(encoding="utf-8")
parts = []
for part in ("MAJOR", "MINOR", "PATCH"):
    found = re.search(r"^#define HLOG_VERSION_%s ([0-9]+)$" % part, text, re.MULTILINE)
    if found is None:
        sys.exit("headers/hlog.hpp does not define HLOG_VERSION_%s as a number" % part)
    parts.append(found.group(1))
print(".".join(parts))
