#!/usr/bin/env python3
"""Records of an hlog log, as a collector should read them, for the collector tests.

  collector_records.py reference LOG
      Splits LOG into records the way every collector set-up is told to (a record starts at a
      line that begins with "[dddd-"), and takes each apart by position, not by any expression:
      the time runs from column 1 to the first "]:[", which it never holds, the level is the ten
      columns after that, and the message runs from after the "]--[" that follows them to the
      record's closing "]"; or, for a line that shows where it was written, "]:[" + file + ":" +
      line + "]--[" follows the level, up to the first "]--[", and the message after it. A CR before the record's last line end goes, as the collector
      expressions drop it; any other byte stays. Prints one JSON object a record.
  collector_records.py check REFERENCE EXPECTED ESCAPED
      The reference must hold exactly the records the corpus asked for (EXPECTED, from
      collector_corpus expected). The argument that tries to forge a record shows either escaped
      (one record, its newline written \\n) or, where ESCAPED is "no", also as the record it
      forged.
  collector_records.py compare EXPECTED GOT
      GOT, one JSON object a record from a collector, must equal EXPECTED field by field.
"""
import json
import re
import sys

START = re.compile(rb"\[\d{4}-")
# Every shape of the time HLOG_TIME chooses.
TIME = re.compile(r"\d{4}-\d\d-\d\d( \d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?|T\d\d:\d\d:\d\d\.\d{3}"
                  r"(Z|[+-]\d\d:\d\d))\Z")


def fields(raw):
    """The time, level, message and any source of a record, by position; None where it has not
    the form."""
    end = raw.find(b"]:[")
    if end < 0 or not raw.endswith(b"]"):
        return None
    record = {"time": raw[1:end].decode(), "level": raw[end + 3:end + 13].decode().rstrip(" ")}
    after = end + 13
    if raw[after:after + 4] == b"]--[":
        head = after + 4
    elif raw[after:after + 3] == b"]:[" and raw.find(b"]--[", after + 3) > 0:
        close = raw.find(b"]--[", after + 3)
        record["file"], _, record["line"] = raw[after + 3:close].decode("utf-8").rpartition(":")
        head = close + 4
    else:
        return None
    record["message"] = raw[head:-1].decode("utf-8")
    return record


def fail(text):
    print(text, file=sys.stderr)
    sys.exit(1)


def reference(path):
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        fail(f"{path} does not end in a line end")
    records = []
    for line in data[:-1].split(b"\n"):
        if START.match(line) or not records:
            records.append(line)
        else:
            records[-1] += b"\n" + line
    for raw in records:
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        record = fields(raw)
        if record is None:
            # A collector's expression leaves such a record whole, as it came.
            record = {"unparsed": raw.decode("utf-8")}
        print(json.dumps(record, ensure_ascii=False))


def load(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def show(record):
    text = json.dumps(record, ensure_ascii=False)
    return text if len(text) < 200 else text[:120] + f"... ({len(text)} characters)"


def check(reference_path, expected_path, escaped):
    got = load(reference_path)
    want = []
    for record in load(expected_path):
        if not record.pop("forge", False):
            want.append(record)
            continue
        head, _, forged = record["message"].partition("\n")
        index = len(want)
        at = got[index] if index < len(got) else {}
        if at.get("message") == head + "\\n" + forged:
            want.append({"level": record["level"], "message": at["message"]})
        elif escaped == "no" and at.get("unparsed", "").endswith("]--[" + head):
            # Unescaped, the text after the newline is a line of its own, and a record to any
            # collector; the record it cut off no longer ends in "]".
            want.append(at)
            want.append(fields((forged + "]").encode()) or {"unparsed": forged})
        else:
            fail("the argument that forges a record is not escaped into one line: " + show(at))
    if len(got) != len(want):
        fail(f"{len(got)} records, not {len(want)}:\n" + "\n".join(map(show, got)))
    for g, w in zip(got, want):
        if "unparsed" in w:
            continue
        if "time" not in w and not TIME.match(g.get("time", "")):
            fail(f"time is {g.get('time')!r}: {show(g)}")
        if (g.get("level"), g.get("message"), g.get("time")) != (w["level"], w["message"], w.get("time", g.get("time"))):
            fail(f"read\n  {show(g)}\nnot\n  {show(w)}")
        if (g.get("file"), g.get("line")) != (w.get("file"), w.get("line")):
            fail(f"read the source of\n  {show(g)}\nnot as\n  {show(w)}")
    print(f"ok: {len(got)} records, as the corpus wrote them")


def compare(expected_path, got_path):
    want, got = load(expected_path), load(got_path)
    for index, (g, w) in enumerate(zip(got, want)):
        extra = {k: v for k, v in g.items() if k not in w}
        g = {k: v for k, v in g.items() if k in w}
        if g != w:
            fail(f"record {index + 1} read as\n  {show(g)}\nnot\n  {show(w)}")
        # A collector that turns the time into a moment of its own (syslog-ng's ISODATE, to the
        # second) must have been told the zone the corpus ran in, UTC, or read the time's own.
        if "ISODATE" in extra and "time" in g and extra["ISODATE"] != g["time"][:10] + "T" + g["time"][11:19] + "+00:00":
            fail(f"record {index + 1}: the time {g['time']} became {extra['ISODATE']}")
    if len(got) != len(want):
        fail(f"{len(got)} records read, not {len(want)}; the first missing or extra one:\n  "
             + show((got if len(got) > len(want) else want)[min(len(got), len(want))]))
    print(f"ok: {len(got)} records read as hlog wrote them")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"reference": reference, "check": check, "compare": compare}[command](*args)
