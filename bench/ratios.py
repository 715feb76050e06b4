#!/usr/bin/env python3
"""Reads hlog-bench's JSON report and prints hlog's cost as ratios of the baselines' cost.

    hlog-bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \\
        --benchmark_report_aggregates_only=true --benchmark_out=run.json --benchmark_out_format=json
    python3 bench/ratios.py run.json [--check]

With --check it exits 1 when a ratio misses its target.

Which repetition stands for a case: with one thread, the fastest ("min", a statistic the bench
adds), since a shared machine only ever adds time to a lone thread. With threads contending for
one stream the schedule itself varies from repetition to repetition, and a lucky one (a thread
keeping the lock for a long streak) is no measure of the case, so the median. Where a report
has neither, the mean of its runs.
"""
import json
import sys

# (hlog's case, baseline, highest ratio we accept)
TARGETS = [
    ("hlog/real_time/threads:1", "floor_printf/real_time/threads:1", 1.10),
    ("hlog/real_time/threads:1", "spdlog_stdout_mt/real_time/threads:1", 0.25),
    ("hlog/real_time/threads:8", "spdlog_stdout_mt/real_time/threads:8", 0.50),
    ("hlog/real_time/threads:8", "floor_printf/real_time/threads:8", None),
    ("hlog/real_time/threads:1", "spdlog_stdout_mt_no_flush/real_time/threads:1", None),
    ("hlog/real_time/threads:8", "spdlog_stdout_mt_no_flush/real_time/threads:8", None),
]


def costs(report):
    """The time that stands for each case, and which statistic gave it."""
    aggregates = {}
    runs = {}
    for run in report["benchmarks"]:
        name = run.get("run_name", run["name"])
        if "aggregate_name" in run:
            aggregates.setdefault(name, {})[run["aggregate_name"]] = run["real_time"]
        else:
            runs.setdefault(name, []).append(run["real_time"])
    chosen = {}
    for name in set(aggregates) | set(runs):
        wanted = "min" if name.endswith("threads:1") else "median"
        if wanted in aggregates.get(name, {}):
            chosen[name] = (aggregates[name][wanted], wanted)
        elif name in runs:
            chosen[name] = (sum(runs[name]) / len(runs[name]), "mean")
    return chosen


def main():
    with open(sys.argv[1]) as f:
        cost = costs(json.load(f))
    failed = False
    print(f"{'hlog case':<26} {'baseline':<46} {'by':<6} {'ratio':>5}  target")
    for case, baseline, target in TARGETS:
        if case not in cost or baseline not in cost:
            continue
        ratio = cost[case][0] / cost[baseline][0]
        verdict = "" if target is None else f"<= {target:.2f} " + ("ok" if ratio <= target else "MISSED")
        failed |= target is not None and ratio > target
        print(f"{case:<26} {baseline:<46} {cost[case][1]:<6} {ratio:5.2f}  {verdict}")
    return 1 if failed and "--check" in sys.argv[2:] else 0


if __name__ == "__main__":
    sys.exit(main())
