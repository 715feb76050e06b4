#!/usr/bin/env python3
"""Checks hlog's JSON lines as a collector reads them, for the JSON line tests.

  json_lines.py check LOG EXPECTED [--time ms|us|utc] [--zone NAME] [--journal]
                [--after EPOCH] [--before EPOCH]
      Every line of LOG must be one JSON object and nothing else: UTF-8 with no raw control
      byte (C0, DEL, C1) before its line end, the keys "time", "level" and "msg" in that order
      (with "file" and "line", a number, between "level" and "msg" for a line that shows its
      source),
      the time in RFC 3339 (to the ms, to the us, or in UTC with "Z"), with the offset the zone
      NAME has at that moment, inside [EPOCH, EPOCH] when given, and the level, source and
      message each record was asked for (EXPECTED, from json_corpus expected): the message decoded to its
      exact text, each bad UTF-8 byte as U+FFFD. The records of the corpus's threads may come
      in any mix, each thread's in its order. With --journal, each line starts with its level's
      priority mark, "<N>", before the object.
  json_lines.py reference LOG
      Prints each record of LOG as Python's json reads it: {"time", "level", "msg", "epoch"},
      and "file" and "line" where the record has them,
      epoch the time as microseconds since 1970, for comparing with what a collector read.
  json_lines.py compare-jq LOG JQ
      JQ, what `jq -c '[.time, .level, .file, .line, .msg]'` printed for LOG, must hold the same values as
      Python's json reads.
  json_lines.py compare-go EXPECTED GO
      GO, the messages of EXPECTED as Go's encoding/json writes them (json_go_strings.go), must
      decode to the same text as the rule here: the bad bytes are Go's.
  json_lines.py compare REFERENCE GOT [--keys K,K...] [--cut-at-nul]
      GOT, one JSON object a record from a collector, must hold each record of REFERENCE's
      keys (default time, level, file, line, msg, epoch; a key a record lacks must be absent
      from both) with the same values; with --cut-at-nul, a message
      only up to its first NUL, for a collector that ends a value there.
"""
import argparse
import datetime
import json
import re
import sys
import zoneinfo

SHAPES = {
    "ms": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d",
    "us": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}[+-]\d\d:\d\d",
    "utc": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",
}
PRIORITY = {"DEBUG": "7", "INFO": "6", "WARNING": "4", "ERROR": "3", "CRITICAL": "2", "UNKNOWN": "3"}
CONTROL = re.compile(rb"[\x00-\x1f\x7f]|\xc2[\x80-\x9f]")
# The keys of a record, in order: without the source, and with it.
KEYS = [["time", "level", "msg"], ["time", "level", "file", "line", "msg"]]
THREAD = re.compile(r"thread (\d+) record (\d+) ")


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def show(value):
    text = json.dumps(value, ensure_ascii=False)
    return text if len(text) < 240 else text[:160] + f"... ({len(text)} characters)"


def go_text(raw):
    """The text of raw bytes with each byte that begins no well-formed sequence as U+FFFD, as
    Go's utf8.DecodeRune reads them (Python's strict decoder refuses the same overlong forms,
    surrogates and values past U+10FFFF)."""
    out, at = [], 0
    while at < len(raw):
        lead = raw[at]
        size = 1 if lead < 0x80 else 2 if 0xC2 <= lead <= 0xDF else 3 if 0xE0 <= lead <= 0xEF \
            else 4 if 0xF0 <= lead <= 0xF4 else 0
        try:
            if size == 0:
                raise UnicodeDecodeError("utf-8", raw, at, at + 1, "begins nothing")
            out.append(raw[at:at + size].decode("utf-8"))
            at += size
        except UnicodeDecodeError:
            out.append("\ufffd")
            at += 1
    return "".join(out)


def lines_of(path, journal=False):
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        fail(f"{path} does not end in a line end")
    for number, raw in enumerate(data[:-1].split(b"\n"), 1):
        mark = None
        if journal:
            if not re.match(rb"<\d>", raw):
                fail(f"line {number} has no priority mark: {raw[:80]!r}")
            mark, raw = raw[1:2].decode(), raw[3:]
        bad = CONTROL.search(raw)
        if bad:
            fail(f"line {number} holds the raw control byte {bad.group()!r} at {bad.start()}")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as e:
            fail(f"line {number} is not UTF-8: {e}")
        try:
            pairs = json.loads(text, object_pairs_hook=lambda p: p)
        except ValueError as e:
            fail(f"line {number} is not one JSON object ({e}): {text[:160]!r}")
        yield number, mark, pairs


def epoch_of(time_text):
    moment = datetime.datetime.fromisoformat(time_text.replace("Z", "+00:00"))
    return (moment - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // \
        datetime.timedelta(microseconds=1)


def check(log, expected, *options):
    parser = argparse.ArgumentParser(prog="json_lines.py check")
    parser.add_argument("--time", choices=SHAPES, default="ms")
    parser.add_argument("--zone")
    parser.add_argument("--journal", action="store_true")
    parser.add_argument("--after", type=float, default=float("-inf"))
    parser.add_argument("--before", type=float, default=float("inf"))
    args = parser.parse_args(options)
    journal, after, before = args.journal, args.after, args.before
    shape = re.compile(SHAPES[args.time] + r"\Z")
    zone = zoneinfo.ZoneInfo(args.zone) if args.zone else None
    with open(expected, encoding="utf-8") as f:
        want = [json.loads(line) for line in f]
    ordered = [w for w in want if "thread" not in w]
    threads = {}
    for w in want:
        if "thread" in w:
            threads.setdefault(w["thread"], []).append(w)
    got_ordered, got_threads, count = [], {}, 0
    for number, mark, pairs in lines_of(log, journal):
        count += 1
        if not isinstance(pairs, list) or [k for k, _ in pairs] not in KEYS:
            fail(f"line {number}: the keys are not time, level, [file, line,] msg in that order: "
                 f"{show(pairs)}")
        record = dict(pairs)
        if not all(isinstance(v, int if k == "line" else str) and not isinstance(v, bool)
                   for k, v in record.items()):
            fail(f"line {number}: a value is not a string, or the line not a number: {show(record)}")
        if not shape.match(record["time"]):
            fail(f"line {number}: the time {record['time']!r} is not of the shape asked for")
        seconds = epoch_of(record["time"]) / 1e6
        if not after - 1 <= seconds <= before + 1:
            fail(f"line {number}: the time {record['time']} is not the time of the run")
        if zone is not None and not record["time"].endswith("Z"):
            offset = datetime.datetime.fromtimestamp(seconds, zone).utcoffset()
            if datetime.datetime.fromisoformat(record["time"]).utcoffset() != offset:
                fail(f"line {number}: the time {record['time']} does not have its zone's offset")
        if mark is not None and mark != PRIORITY.get(record["level"]):
            fail(f"line {number}: priority <{mark}> for the level {record['level']}")
        thread = THREAD.match(record["msg"])
        if thread and len(got_ordered) >= len(ordered):
            got_threads.setdefault(int(thread.group(1)), []).append(record)
        else:
            got_ordered.append(record)
    if len(got_ordered) != len(ordered):
        fail(f"{len(got_ordered)} records before the threads', not {len(ordered)}")
    for index, (g, w) in enumerate(zip(got_ordered, ordered)):
        text = go_text(bytes.fromhex(w["hex"]))
        if (g["level"], g.get("file"), g.get("line"), g["msg"]) != \
                (w["level"], w.get("file"), w.get("line"), text):
            fail(f"record {index + 1} read as\n  "
                 f"{show([g['level'], g.get('file'), g.get('line'), g['msg']])}\nnot\n  "
                 f"{show([w['level'], w.get('file'), w.get('line'), text])}")
    for thread, records in threads.items():
        got = got_threads.get(thread, [])
        if len(got) != len(records):
            fail(f"thread {thread}: {len(got)} records, not {len(records)}")
        for g, w in zip(got, records):
            if (g["level"], g["msg"]) != (w["level"], go_text(bytes.fromhex(w["hex"]))) or \
                    "file" in g:
                fail(f"thread {thread}, record {w['index']}: read as {show(g)}")
    print(f"ok: {count} JSON lines, each one object with the record as it was asked for")


def reference(log):
    for _, _, pairs in lines_of(log):
        record = dict(pairs)
        record["epoch"] = epoch_of(record["time"])
        print(json.dumps(record, ensure_ascii=False))


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def compare_jq(log, jq_path):
    mine = [[dict(p)["time"], dict(p)["level"], dict(p).get("file"), dict(p).get("line"),
             dict(p)["msg"]] for _, _, p in lines_of(log)]
    theirs = load(jq_path)
    if len(mine) != len(theirs):
        fail(f"jq read {len(theirs)} records, not {len(mine)}")
    for index, (m, t) in enumerate(zip(mine, theirs)):
        if m != t:
            fail(f"record {index + 1}: jq read {show(t)}, not {show(m)}")
    print(f"ok: jq reads the {len(mine)} records as Python's json does")


def compare_go(expected, go_path):
    want = [w for w in load(expected) if "thread" not in w]
    theirs = load(go_path)
    if len(want) != len(theirs):
        fail(f"Go wrote {len(theirs)} strings, not {len(want)}")
    for w, t in zip(want, theirs):
        if go_text(bytes.fromhex(w["hex"])) != t:
            fail(f"Go's encoding/json reads {show(t)}, the rule here {show(go_text(bytes.fromhex(w['hex'])))}")
    print(f"ok: each bad byte of the {len(want)} messages is U+FFFD as Go's encoding/json writes it")


def compare(reference_path, got_path, *options):
    parser = argparse.ArgumentParser(prog="json_lines.py compare")
    parser.add_argument("--keys", default="time,level,file,line,msg,epoch")
    parser.add_argument("--cut-at-nul", action="store_true")
    args = parser.parse_args(options)
    keys = args.keys.split(",")
    want, got = load(reference_path), load(got_path)
    for index, (g, w) in enumerate(zip(got, want)):
        if args.cut_at_nul:
            w["msg"] = w["msg"].partition("\0")[0]
        for key in keys:
            if g.get(key) != w.get(key):
                fail(f"record {index + 1}: {key} read as\n  {show(g.get(key))}\nnot\n  "
                     f"{show(w.get(key))}\nthe record: {show(g)}")
    if len(got) != len(want):
        fail(f"{len(got)} records read, not {len(want)}")
    print(f"ok: {len(got)} records read as hlog wrote them ({', '.join(keys)})")


if __name__ == "__main__":
    command, *rest = sys.argv[1:]
    {"check": check, "reference": reference, "compare-jq": compare_jq, "compare-go": compare_go,
     "compare": compare}[command](*rest)
