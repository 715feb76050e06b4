#!/usr/bin/env python3
"""Reads hlog-bench's JSON report and prints hlog's cost as ratios of the baselines' cost.

usage: ratios.py RUN.json [COMPILED.json] [--check] [--table]

    RUN.json       the report of  hlog-bench --benchmark_out=RUN.json --benchmark_out_format=json
                   (bench/run.sh makes one with the repetitions bench/README.md describes)
    COMPILED.json  the report of hlog-bench-compiled (hlog compiled once) on the hlog cases:
                   each is also shown as a ratio of the same case header-only
    --check        exit 1 when a ratio misses its target
    --table        also print every case's wall and CPU time as a Markdown table

Wall and CPU are each case's wall_per_line and cpu_per_line (the process's CPU time, every
thread, over the lines of all threads); the loaded cases give the time to finish their work.
Which repetition stands for a case: with one thread, the fastest ("min", a statistic the bench
adds), since a shared machine only ever adds time to a lone thread; with threads contending, the
median, since the schedule itself varies between repetitions. Where a report has neither, the
mean of its runs.
"""
import json
import sys

# (hlog's case, baseline, threads, highest wall ratio, highest CPU ratio); None: no target.
RATIOS = [
    ("hlog", "floor_printf", 1, 0.55, None),
    ("hlog", "floor_snprintf_fwrite", 1, None, None),
    ("hlog", "spdlog_stdout_mt", 1, 0.25, None),
    ("hlog", "spdlog_stdout_mt_no_flush", 1, None, None),
    # The front door costs what WRITE_LOG does, a line written or dropped.
    ("hlog_macro", "hlog", 1, 1.05, None),
    ("hlog_macro_below_threshold", "hlog_below_threshold", 1, 1.00, None),
    # What showing the source adds to a line.
    ("hlog_macro_source", "hlog_macro", 1, None, None),
    ("hlog_ms", "hlog", 1, 1.15, None),
    ("hlog_rfc3339", "hlog", 1, None, None),
]
for _threads in (8, 16):
    RATIOS += [
        ("hlog", "spdlog_stdout_mt", _threads, 0.50, 1.00),
        ("hlog", "floor_printf", _threads, None, None),
        ("hlog", "floor_snprintf_fwrite", _threads, None, None),
        ("hlog", "spdlog_stdout_mt_no_flush", _threads, None, None),
    ]
# A JSON line against the text line whose time is as precise (RFC 3339 to the millisecond, the
# same clock read): at most a quarter more. Against the default line, which reads the clock
# only to the second, and with quotes to escape, as measured.
RATIOS += [
    ("json_line/hlog", "hlog_rfc3339", 1, 1.25, None),
    ("json_line/hlog", "hlog", 1, None, None),
    ("json_line/hlog", "hlog_rfc3339", 8, None, None),
    ("json_line/hlog_quoted", "json_line/hlog_quoted_as_text", 1, None, None),
]
RATIOS += [
    ("long_line/hlog", "long_line/floor_printf", 8, None, None),
    ("long_line/hlog", "long_line/spdlog_stdout_mt", 8, None, None),
]
for _threads in (1, 8):
    RATIOS += [
        ("error_file/hlog", "error_file/spdlog_file_mt", _threads, None, None),
        ("error_file/hlog", "error_file/floor_printf_fflush", _threads, None, None),
    ]

# INFO lines into a regular file: the CPU the process burns a line, threads waiting included.
for _threads in (2, 4, 8):
    RATIOS.append(("info_file/hlog", "info_file/floor_printf", _threads, None, 1.00))

# How long an ERROR line keeps its caller, every thread logging them flat out into a regular
# file: hlog's median and 99.9th percentile call over printf + fflush's, each the median over
# the repetitions. (hlog's case, baseline, threads, highest median ratio, highest p99.9 ratio)
LATENCIES = [("error_latency/hlog", "error_latency/floor_printf_fflush", _threads, 1.00, 1.00)
             for _threads in (8, 64, 256)]

# The mix of formats real programs log, 1 thread: hlog against printf of the same whole line,
# and the mix as a whole (the sum of its lines' costs). (highest single ratio, highest mix ratio)
MIX = ["request", "pair", "user", "columns", "queue", "rate", "peer"]
MIX_TARGETS = (0.75, 0.40)

# The loaded cases: each logger's time over the same work done with no logging, as a ratio of a
# baseline's. (hlog's case, baseline, highest ratio of wall overheads)
NO_LOGGING = "loaded/none"
OVERHEADS = [
    ("loaded/hlog", "loaded/spdlog_stdout_mt", 0.50),
    ("loaded/hlog", "loaded/floor_printf", 1.20),
]

# The sweep of message sizes, 1 thread: hlog against one printf of the same whole line, at each
# size, into a regular file and into /dev/null. (output, its name in the table, highest ratio)
SWEEP_SIZES = [16, 256, 1024, 2048, 4096, 8192, 65536, 1048576]
SWEEP_OUTPUTS = [("file", "into a regular file", 1.20), ("null", "into /dev/null", 2.0)]

# Name parts Google Benchmark adds for the way a case is measured, not for what it is.
MEASURE_PARTS = ("process_time", "real_time", "manual_time")


def split_name(name):
    """("hlog", 8) for "hlog/process_time/real_time/threads:8"; threads is None if unnamed."""
    case, threads = [], None
    for part in name.split("/"):
        if part.startswith("threads:"):
            threads = int(part.split(":")[1])
        elif part not in MEASURE_PARTS and not part.startswith(("iterations:", "repeats:",
                                                                "min_time:")):
            case.append(part)
    return "/".join(case), threads


def measures(run):
    """(wall, CPU, unit) of one run or aggregate."""
    wall = run.get("wall_per_line", run["real_time"])
    cpu = run.get("cpu_per_line", run["cpu_time"])
    unit = "ns" if "wall_per_line" in run else run.get("time_unit", "ns")
    return wall, cpu, unit


def costs(report):
    """{(case, threads): (wall, CPU, unit, statistic)} for every case in the report."""
    aggregates, runs = {}, {}
    for run in report["benchmarks"]:
        key = split_name(run.get("run_name", run["name"]))
        if "aggregate_name" in run:
            aggregates.setdefault(key, {})[run["aggregate_name"]] = measures(run)
        else:
            runs.setdefault(key, []).append(measures(run))
    chosen = {}
    for key in set(aggregates) | set(runs):
        wanted = "min" if key[1] == 1 else "median"
        if wanted in aggregates.get(key, {}):
            chosen[key] = aggregates[key][wanted] + (wanted,)
        elif key in runs:
            got = runs[key]
            chosen[key] = (sum(r[0] for r in got) / len(got), sum(r[1] for r in got) / len(got),
                           got[0][2], "mean")
    return chosen


def verdict(ratio, target):
    if target is None:
        return ""
    return f"<= {target:.2f} " + ("ok" if ratio <= target else "MISSED")


def print_ratios(cost):
    missed = False
    print(f"{'hlog case':<16} {'baseline':<31} {'thr':>3} {'by':<6} "
          f"{'wall':>6} {'target':<12} {'CPU':>6} target")
    for case, baseline, threads, wall_target, cpu_target in RATIOS:
        mine, theirs = cost.get((case, threads)), cost.get((baseline, threads))
        if mine is None or theirs is None:
            continue
        wall, cpu = mine[0] / theirs[0], mine[1] / theirs[1]
        missed |= wall_target is not None and wall > wall_target
        missed |= cpu_target is not None and cpu > cpu_target
        print(f"{case:<16} {baseline:<31} {threads:>3} {mine[3]:<6} "
              f"{wall:6.3f} {verdict(wall, wall_target):<12} {cpu:6.3f} {verdict(cpu, cpu_target)}")
    return missed


def print_mix(cost):
    rows = [(name, cost.get((f"mix/{name}/hlog", 1)), cost.get((f"mix/{name}/floor_printf", 1)),
             cost.get((f"mix/{name}/floor_fwrite", 1))) for name in MIX]
    rows = [row for row in rows if row[1] is not None and row[2] is not None]
    if not rows:
        return False
    single, whole = MIX_TARGETS
    missed = False
    print()
    print(f"{'mix format':<12} {'over printf':>11} {'target':<12} {'CPU':>6} {'over fwrite':>11}")
    for name, mine, printf, fwrite in rows:
        wall, cpu = mine[0] / printf[0], mine[1] / printf[1]
        over_fwrite = f"{mine[0] / fwrite[0]:11.2f}" if fwrite is not None else f"{'':>11}"
        missed |= wall > single
        print(f"{name:<12} {wall:11.3f} {verdict(wall, single):<12} {cpu:6.3f} {over_fwrite}")
    wall = sum(r[1][0] for r in rows) / sum(r[2][0] for r in rows)
    cpu = sum(r[1][1] for r in rows) / sum(r[2][1] for r in rows)
    missed |= wall > whole
    print(f"{'the mix':<12} {wall:11.3f} {verdict(wall, whole):<12} {cpu:6.3f}")
    return missed


def print_overheads(cost):
    loaded = sorted(key for key in cost if key[1] is None and key[0].startswith("loaded/"))
    none = cost.get((NO_LOGGING, None))
    if none is None or not loaded:
        return False
    print()
    print(f"{'loaded case':<24} {'wall':>9} {'CPU':>9} {'wall over none':>15} {'CPU over none':>14}")
    for case, _ in loaded:
        wall, cpu, unit, _stat = cost[(case, None)]
        print(f"{case:<24} {wall:6.1f} {unit} {cpu:6.1f} {unit} {wall - none[0]:12.1f} {unit} "
              f"{cpu - none[1]:11.1f} {unit}")
    missed = False
    print()
    print(f"{'overhead of':<12} {'over that of':<24} {'wall':>6} {'target':<12} {'CPU':>6}")
    for case, baseline, target in OVERHEADS:
        mine, theirs = cost.get((case, None)), cost.get((baseline, None))
        if mine is None or theirs is None:
            continue
        wall = (mine[0] - none[0]) / (theirs[0] - none[0])
        cpu = (mine[1] - none[1]) / (theirs[1] - none[1])
        missed |= wall > target
        print(f"{case:<12} {baseline:<24} {wall:6.3f} {verdict(wall, target):<12} {cpu:6.3f}")
    return missed


def size_name(size):
    if size >= 1 << 20:
        return f"{size >> 20} MiB"
    return f"{size >> 10} KiB" if size >= 1024 else f"{size} B"


def sweep_ratios(cost):
    """[(size, {output: (wall ratio, hlog's wall, printf's wall)})] for the sizes measured."""
    rows = []
    for size in SWEEP_SIZES:
        found = {}
        for output, _title, _target in SWEEP_OUTPUTS:
            mine = cost.get((f"sweep/{output}/{size}/hlog", 1))
            theirs = cost.get((f"sweep/{output}/{size}/floor_printf", 1))
            if mine is not None and theirs is not None:
                found[output] = (mine[0] / theirs[0], mine[0], theirs[0])
        if found:
            rows.append((size, found))
    return rows


def print_sweep(cost, markdown):
    rows = sweep_ratios(cost)
    if not rows:
        return False
    missed = False
    print()
    print(f"{'sweep message':<14}" + "".join(f" {output + ' wall':>10} {'target':<12}"
                                          for output, _title, _target in SWEEP_OUTPUTS))
    for size, found in rows:
        line = f"{size_name(size):<14}"
        for output, _title, target in SWEEP_OUTPUTS:
            if output in found:
                ratio = found[output][0]
                missed |= ratio > target
                line += f" {ratio:10.3f} {verdict(ratio, target):<12}"
            else:
                line += f" {'':>10} {'':<12}"
        print(line)
    if markdown:
        print()
        print("| message | " + " | ".join(title for _o, title, _t in SWEEP_OUTPUTS) + " |")
        print("|---|" + "---|" * len(SWEEP_OUTPUTS))
        for size, found in rows:
            cells = []
            for output, _title, _target in SWEEP_OUTPUTS:
                if output in found:
                    ratio, mine, theirs = found[output]
                    cells.append(f"{ratio:.2f}x ({number(mine, 'ns')} / {number(theirs, 'ns')})")
                else:
                    cells.append("")
            print(f"| {size_name(size)} | " + " | ".join(cells) + " |")
    return missed


def number(value, unit):
    return f"{value:.3g} {unit}" if value < 100 else f"{value:.0f} {unit}"


def print_compiled(cost, compiled):
    """Each hlog case compiled once as a ratio of the same case header-only."""
    keys = sorted((key for key in compiled if key in cost), key=lambda k: (k[1] or 0, k[0]))
    if not keys:
        return
    print()
    print(f"{'compiled once':<28} {'thr':>3} {'by':<6} {'wall':>6} {'CPU':>6}  of header-only")
    for case, threads in keys:
        mine, theirs = compiled[(case, threads)], cost[(case, threads)]
        shown = threads if threads is not None else "all"
        print(f"{case:<28} {shown:>3} {mine[3]:<6} {mine[0] / theirs[0]:6.3f} "
              f"{mine[1] / theirs[1]:6.3f}")


def print_table(cost, compiled=None):
    print()
    print("| case | threads | wall | CPU |")
    print("|---|---|---|---|")
    if compiled:
        cost = dict(cost)
        cost.update({(case + " (compiled once)", threads): value
                     for (case, threads), value in compiled.items()})
    def rank(name):
        return {"none": 0, "floor": 1, "hlog": 2}.get(name.split("_")[0], 3)

    groups = ["", "mix/", "loaded/", "long_line/", "error_file/", "info_file/", "error_latency/",
              "slow_pipe/"]

    def sort_key(key):
        case, threads = key
        group = next((i for i, g in reversed(list(enumerate(groups))) if case.startswith(g)), 0)
        return (group, threads or 0, rank(case.split("/")[-1]), case)

    # The sweep has a table of its own.
    for case, threads in sorted((key for key in cost if not key[0].startswith("sweep/")),
                                key=sort_key):
        wall, cpu, unit, _stat = cost[(case, threads)]
        shown = threads if threads is not None else "one per core"
        print(f"| `{case}` | {shown} | {number(wall, unit)} | {number(cpu, unit)} |")


def print_slow_calls(report):
    """The slow pipe's slowest call and 99.9th percentile, each case's median over repetitions
    (or mean of its runs)."""
    found = {}
    for run in report["benchmarks"]:
        if "slowest_ms" not in run or run.get("aggregate_name") not in (None, "median"):
            continue
        key = split_name(run.get("run_name", run["name"]))
        entry = found.setdefault(key, {"median": None, "runs": []})
        value = (run["slowest_ms"], run["p999_ms"])
        if run.get("aggregate_name") == "median":
            entry["median"] = value
        else:
            entry["runs"].append(value)
    if not found:
        return
    print()
    print(f"{'slow pipe case':<34} {'thr':>3} {'slowest':>10} {'99.9th':>10}")
    for (case, threads), entry in sorted(found.items(), key=lambda item: (item[0][1], item[0][0])):
        runs = entry["runs"]
        slowest, p999 = entry["median"] or (sum(r[0] for r in runs) / len(runs),
                                            sum(r[1] for r in runs) / len(runs))
        print(f"{case:<34} {threads:>3} {slowest:7.1f} ms {p999:7.1f} ms")


def counter_medians(report, names):
    """{(case, threads): (counter values)} for the runs that have the counters `names`: the
    "median" aggregate where the report has one, else the mean of its runs."""
    medians, runs = {}, {}
    for run in report["benchmarks"]:
        if any(name not in run for name in names):
            continue
        key = split_name(run.get("run_name", run["name"]))
        value = tuple(run[name] for name in names)
        if run.get("aggregate_name") == "median":
            medians[key] = value
        elif "aggregate_name" not in run:
            runs.setdefault(key, []).append(value)
    for key, got in runs.items():
        medians.setdefault(key, tuple(sum(v[i] for v in got) / len(got) for i in range(len(names))))
    return medians


def print_latencies(report):
    found = counter_medians(report, ("median_us", "p999_us"))
    rows = [(case, baseline, threads, median_target, tail_target, found.get((case, threads)),
             found.get((baseline, threads)))
            for case, baseline, threads, median_target, tail_target in LATENCIES]
    rows = [row for row in rows if row[5] is not None and row[6] is not None]
    if not rows:
        return False
    missed = False
    print()
    print(f"{'error latency':<20} {'thr':>3} {'median':>18} {'ratio':>6} {'target':<12} "
          f"{'99.9th':>20} {'ratio':>6} target")
    for case, baseline, threads, median_target, tail_target, mine, theirs in rows:
        median, tail = mine[0] / theirs[0], mine[1] / theirs[1]
        missed |= median > median_target or tail > tail_target
        print(f"{case:<20} {threads:>3} {mine[0]:7.1f} / {theirs[0]:7.1f} us {median:6.2f} "
              f"{verdict(median, median_target):<12} {mine[1]:8.1f} / {theirs[1]:8.1f} us "
              f"{tail:6.2f} {verdict(tail, tail_target)}")
    return missed


def main(argv):
    files = [arg for arg in argv if not arg.startswith("--")]
    unknown = [arg for arg in argv if arg.startswith("--") and arg not in ("--check", "--table")]
    if len(files) not in (1, 2) or unknown:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(files[0]) as f:
        report = json.load(f)
    compiled = None
    if len(files) == 2:
        with open(files[1]) as f:
            compiled = costs(json.load(f))
    cost = costs(report)
    missed = print_ratios(cost)
    missed |= print_mix(cost)
    missed |= print_overheads(cost)
    missed |= print_latencies(report)
    print_slow_calls(report)
    missed |= print_sweep(cost, "--table" in argv)
    if compiled is not None:
        print_compiled(cost, compiled)
    if "--table" in argv:
        print_table(cost, compiled)
    return 1 if missed and "--check" in argv else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
