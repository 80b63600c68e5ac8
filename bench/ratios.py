#!/usr/bin/env python3
"""Runs library_bench and prints each hot path's time as a ratio to its floor.

usage: ratios.py LIBRARY_BENCH [extra benchmark flags]

Times are medians of repeated runs in one process, so the ratios hold on any
machine even where the absolute times do not.
"""

import json
import subprocess
import sys

# (measured, floor, target, how the target reads)
RATIOS = [
    ("BM_TeeOrdinaryLine", "BM_MarkerFind_Floor", 1.15,
     "enabled tee of an ordinary line / bare marker search"),
    ("BM_TeeDisabled", "BM_TeeOrdinaryLine", 0.15,
     "disabled tee / enabled tee of an ordinary line"),
    ("BM_TeeMetricLine", "BM_TeeMetricLine_HandFloor", 1.30,
     "tee of a metric line / the same work written by hand"),
    ("BM_TeeMetricLine", "BM_BoostSplit_Floor", None,
     "tee of a metric line / the bare boost::split it makes"),
    ("BM_BoostSplit_IsAnyOf", "BM_BoostSplit_Floor", None,
     "boost::split with is_any_of(\" \") / with is_from_range"),
    ("BM_ParseLine", "BM_ParseLine_Regex", 0.10,
     "parse_line / std::regex parse (at least 10x faster)"),
    ("BM_ParseLine", "BM_ParseLine_Istringstream", None,
     "parse_line / std::istringstream parse"),
    ("BM_RegistryWriteExisting/1000", "BM_MapFindAndAdd_Floor/1000", 1.10,
     "write to an existing name, 1 000 names / bare std::map"),
    ("BM_RegistryWriteExisting/1000000", "BM_MapFindAndAdd_Floor/1000000",
     1.10, "write to an existing name, 1 000 000 names / bare std::map"),
    ("BM_ExportMetrics/1000", "BM_CopyNamesIntoReservedVector_Floor/1000",
     1.30, "export, 1 000 metrics / copy into a reserved vector"),
    ("BM_ExportMetrics/100000", "BM_CopyNamesIntoReservedVector_Floor/100000",
     1.30, "export, 100 000 metrics / copy into a reserved vector"),
]


def main():
    command = [sys.argv[1], "--benchmark_format=json",
               "--benchmark_repetitions=9",
               "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", *sys.argv[2:]]
    report = json.loads(subprocess.run(command, check=True,
                                       capture_output=True).stdout)
    median = {b["run_name"]: b["cpu_time"] for b in report["benchmarks"]
              if b.get("aggregate_name") == "median"}
    print("%-62s %7s %8s" % ("ratio", "measured", "target"))
    missed = 0
    for measured, floor, target, text in RATIOS:
        ratio = median[measured] / median[floor]
        verdict = ""
        if target is not None:
            ok = ratio <= target
            missed += not ok
            verdict = "%6.2f %s" % (target, "ok" if ok else "MISSED")
        print("%-62s %7.2f   %s" % (text, ratio, verdict))
    growth_ours = (median["BM_RegistryWriteExisting/1000000"] /
                   median["BM_RegistryWriteExisting/1000"])
    growth_map = (median["BM_MapFindAndAdd_Floor/1000000"] /
                  median["BM_MapFindAndAdd_Floor/1000"])
    ok = growth_ours <= growth_map * 1.1
    missed += not ok
    print("%-62s %7.2f   %6.2f %s" % (
        "write cost growth 1 000 -> 1 000 000 names / the map's growth",
        growth_ours / growth_map, 1.0, "ok" if ok else "MISSED"))
    print("\n%s, %d CPUs; medians of 9 interleaved runs" % (
        report["context"].get("host_name", "?"),
        report["context"].get("num_cpus", 0)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
