#!/usr/bin/env python3
"""Reads hlog-bench's JSON report and prints hlog's cost as ratios of the baselines' cost.

    hlog-bench --benchmark_repetitions=10 --benchmark_out=run.json --benchmark_out_format=json
    python3 bench/ratios.py run.json [--check]

With --check it exits 1 when a ratio misses its target. Each cost is the median real time of its case's repetitions (the mean where there are none).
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
    medians, means = {}, {}
    for run in report["benchmarks"]:
        name = run.get("run_name", run["name"])
        if run.get("aggregate_name") == "median":
            medians[name] = run["real_time"]
        elif run.get("run_type", "iteration") == "iteration":
            means.setdefault(name, []).append(run["real_time"])
    return {**{k: sum(v) / len(v) for k, v in means.items()}, **medians}


def main():
    with open(sys.argv[1]) as f:
        cost = costs(json.load(f))
    failed = False
    print(f"{'hlog case':<28} {'baseline':<48} {'ratio':>6}  target")
    for case, baseline, target in TARGETS:
        if case not in cost or baseline not in cost:
            continue
        ratio = cost[case] / cost[baseline]
        verdict = "" if target is None else f"<= {target:.2f} " + ("ok" if ratio <= target else "MISSED")
        failed |= target is not None and ratio > target
        print(f"{case:<28} {baseline:<48} {ratio:6.2f}  {verdict}")
    return 1 if failed and "--check" in sys.argv[2:] else 0


if __name__ == "__main__":
    sys.exit(main())
