#!/usr/bin/env python3
"""Checks that no function a line can be in has anything for an unwinder to run.

usage: unwind_frames_test.py SOURCE HEADERS COMPILER:FLAGS...

A thread can be unwound at any instruction of WRITE_LOG (a signal handler's pthread_exit). A
function with an exception table (a destructor to run, a try block, a noexcept that calls
out) then ends the process through std::terminate wherever the instruction is not a call, so
hlog keeps none on a line's path and lets go of what it holds through the C library's own
cleanups instead. This builds SOURCE as a program would (COMPILER with FLAGS, comma-separated)
and lists the functions of hlog's with an exception table, from the FDEs readelf shows and the
symbols nm names. Those that run only outside a line (making the logger, the fork hooks,
reading HLOG_LEVEL) may have one. Exits 77 when readelf or nm is missing.
"""
import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Functions of hlog's that never run while a line is being written.
OUTSIDE_A_LINE = re.compile(r"^hlog::(create|destroy|getLogger|handle_forks)\b|"
                            r"^hlog_detail::threshold::|^hlog_level_to_string")


def functions_with_tables(binary):
    frames = subprocess.run(["readelf", "--debug-dump=frames", binary], capture_output=True,
                            text=True, check=True).stdout
    augmentation = {}
    cie = None
    fdes = []
    for line in frames.splitlines():
        match = re.match(r"^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ CIE", line)
        if match:
            cie = match.group(1)
            augmentation[cie] = ""
            continue
        match = re.match(r'^\s+Augmentation:\s+"(.*)"', line)
        if match and cie is not None:
            augmentation[cie] = match.group(1)
            continue
        match = re.match(r"^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.",
                         line)
        if match:
            cie = None
            fdes.append([match.group(1), int(match.group(2), 16), None])
            continue
        match = re.match(r"^\s+Augmentation data:\s+(.*)$", line)
        if match and fdes and fdes[-1][2] is None:
            fdes[-1][2] = match.group(1).replace(" ", "")
    symbols = []
    names = subprocess.run(["nm", "-C", "--defined-only", binary], capture_output=True,
                           text=True, check=True).stdout
    for line in names.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            symbols.append((int(parts[0], 16), parts[2]))
    symbols.sort()
    starts = [start for start, _ in symbols]
    found = set()
    for fde_cie, start, data in fdes:
        if "L" not in augmentation.get(fde_cie, "") or not data or int(data, 16) == 0:
            continue
        at = bisect.bisect_right(starts, start) - 1
        if at >= 0:
            found.add(symbols[at][1])
    return found


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if shutil.which("readelf") is None or shutil.which("nm") is None:
        print("readelf or nm is not installed")
        return 77
    source, headers = argv[0], argv[1]
    failed = False
    with tempfile.TemporaryDirectory() as scratch:
        for build in argv[2:]:
            compiler, _, flags = build.partition(":")
            binary = os.path.join(scratch, "program")
            command = [compiler, "-std=c++17", "-pthread", "-I" + headers]
            command += [flag for flag in flags.split(",") if flag]
            command += [source, "-o", binary]
            subprocess.run(command, check=True)
            bad = sorted(name for name in functions_with_tables(binary)
                         if name.startswith("hlog") and not OUTSIDE_A_LINE.search(name))
            print(f"{compiler} {flags.replace(',', ' ')}: "
                  f"{'none on a line' if not bad else ', '.join(bad)}")
            failed |= bool(bad)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
