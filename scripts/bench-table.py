#!/usr/bin/env python3
"""Turns the logs of one benchmark sitting into the results file the README points to.

Usage: scripts/bench-table.py COMMIT NONE.log OTHERS.log SHARED.log > bench/RESULTS.md

Each log is what `scripts/bench.sh` printed in one condition (no load, busy others, shared
cores). Every figure in the output comes from those logs; the targets below are checked
against them, so that no verdict is written by hand.
"""

import os
import re
import sys
from dataclasses import dataclass, field

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
ANSI = re.compile(r"\x1b\[[0-9;]*m")
# One line of the ratio table bench/harness/RatioMain.cpp prints.
RATIO_ROW = re.compile(
    r"^(?P<label>\S.*?)\s+(?P<ratio>\d+\.\d+)x\s+(?P<lo>\d+\.\d+)x-\s*(?P<hi>\d+\.\d+)x\s+"
    r"(?P<cpu_ours>\S+)\s+(?P<cpu_peer>\S+)\s+(?P<cpu_ratio>-|\d+\.\d+x)\s+"
    r"(?P<cpu_range>-|\d+\.\d+x-\s*\d+\.\d+x)\s+(?P<pairs>\d+) \((?P<info>[^)]*)\)$")
# bench/httpserver.sh's paired rows: requests/s, throughput and requests per CPU-second.
SERVER_ROW = re.compile(
    r"^wrk_(?P<case>\S+)/ours vs (?P<peer>\w+)\s+"
    r"(?P<rps>\d+\.\d+)x\s+(?P<rps_lo>\d+\.\d+)x-\s*(?P<rps_hi>\d+\.\d+)x\s+"
    r"(?P<bps>\d+\.\d+)x\s+(?P<bps_lo>\d+\.\d+)x-\s*(?P<bps_hi>\d+\.\d+)x\s+"
    r"(?P<cpu>\d+\.\d+)x\s+(?P<cpu_lo>\d+\.\d+)x-\s*(?P<cpu_hi>\d+\.\d+)x$")
SERVER_MEMORY = re.compile(
    r"^resident memory after the runs at (?P<conns>\d+) connections \(largest\): ours (?P<ours>\d+) KiB, "
    r"nginx worker (?P<nginx>\d+) KiB, lighttpd (?P<lighttpd>\d+) KiB$")
SITTING_HEAD = re.compile(r"^load average: (?P<load>[\d. ]+) on (?P<cores>\d+) cores; pinned to (?P<pin>.*?); (?P<note>.*)$")
CACHE_LATENCY = re.compile(r"^cache latency \(4 MiB walk, ns a step\) (?:on cores \S+|unpinned): (?P<figures>[\d. ]+)$")
BENCH_LOAD = re.compile(r"^load average \(1, 5, 15 min\): (?P<before>[\d. ]+) before, (?P<after>[\d. ]+) after$")
DURATION = re.compile(r"^(?P<value>\d+(?:\.\d+)?)(?P<unit>ns|us|ms|s)$")
UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


@dataclass
class Row:
    ratio: float
    lo: float
    hi: float
    cpu_ours: str = ""
    cpu_peer: str = ""
    cpu_ratio: float | None = None
    cpu_lo: float | None = None
    cpu_hi: float | None = None
    switches: str = ""
    extra: str = ""
    kind: str = "ratio"  # "memory": one figure, no range


@dataclass
class Condition:
    title: str
    head: str = ""
    loads: list = field(default_factory=list)
    # benchmark -> case -> Row
    rows: dict = field(default_factory=dict)
    # benchmark -> the 4 MiB walk's ns a step on each of its cores just before it ran
    latency: dict = field(default_factory=dict)


class LogError(Exception):
    pass


def seconds(text):
    m = DURATION.match(text)
    return float(m["value"]) * UNIT_SECONDS[m["unit"]] if m else None


def parse(title, text):
    cond = Condition(title)
    bench = None
    for raw in text.splitlines():
        line = ANSI.sub("", raw).rstrip()
        if m := SITTING_HEAD.match(line):
            cond.head = line
            continue
        if line.startswith("== bench_"):
            bench = line[3:].strip()
            cond.rows.setdefault(bench, {})
            continue
        if bench is None:
            continue
        if m := CACHE_LATENCY.match(line):
            cond.latency[bench] = [float(x) for x in m["figures"].split()]
            continue
        if m := BENCH_LOAD.match(line):
            cond.loads.append(float(m["before"].split()[0]))
            continue
        if m := RATIO_ROW.match(line):
            info = m["info"]
            switches = ""
            if "; switches" in info:
                switches = info.split("; switches", 1)[1].split(" ", 1)[1].strip()
            cpu_ratio = None if m["cpu_ratio"] == "-" else float(m["cpu_ratio"][:-1])
            cpu_lo = cpu_hi = None
            if m["cpu_range"] != "-":
                cpu_lo, cpu_hi = (float(x) for x in re.findall(r"\d+\.\d+", m["cpu_range"]))
            cond.rows[bench][m["label"]] = Row(float(m["ratio"]), float(m["lo"]), float(m["hi"]), m["cpu_ours"],
                                               m["cpu_peer"], cpu_ratio, cpu_lo, cpu_hi, switches)
            continue
        if m := SERVER_ROW.match(line):
            # The server is compared per CPU-second: what a request costs, which load moves least.
            cond.rows[bench][f"{m['case']} vs {m['peer']}, requests per CPU-second"] = Row(
                float(m["cpu"]), float(m["cpu_lo"]), float(m["cpu_hi"]),
                extra=f"requests/s {m['rps']}x ({m['rps_lo']}-{m['rps_hi']})")
            continue
        if m := SERVER_MEMORY.match(line):
            ours, peer = int(m["ours"]), int(m["lighttpd"])
            cond.rows[bench][f"resident memory at {m['conns']} connections vs lighttpd"] = Row(
                ours / peer if peer else 0.0, 0.0, 0.0, extra=f"{ours / 1024:.1f} / {peer / 1024:.1f} MiB",
                kind="memory")
    if not cond.head:
        raise LogError(f"{title}: no 'load average: ...' line from scripts/bench.sh")
    if not any(cond.rows.values()):
        raise LogError(f"{title}: no benchmark rows")
    return cond


def cell(row):
    if row is None:
        return ""
    if row.kind == "memory":
        return f"{row.ratio:.2f}x, {row.extra}"
    text = f"{row.ratio:.2f}x ({row.lo:.2f}-{row.hi:.2f})"
    if row.cpu_ours:
        text += f", {row.cpu_ours} / {row.cpu_peer}"
    if row.switches:
        text += f", {row.switches} switches"
    if row.extra:
        text += f"; {row.extra}"
    return text


# What the project holds each row to. Kinds: "ratio" (median >= limit), "pairs" (median >= limit
# and no pair below half of it), "cpu" (cpu ours/peer median <= limit), "memory" (ours/peer <=
# limit), "growth" (our CPU per item on the case over that on `base` <= limit). Where the pairs'
# range lies on both sides of the limit, the verdict says so: the median alone then decides
# little.
@dataclass
class Target:
    bench: str
    case: str
    kind: str
    limit: float
    text: str
    conditions: tuple = ("none", "others", "shared")
    base: str = ""


TARGETS = [
    Target("bench_dispatch", "serial_async", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "serial_async vs draining", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "serial_async_spaced", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "serial_async_spaced vs draining", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "serial_async_one_at_a_time", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "serial_async_one_at_a_time vs draining", "pairs", 1.0, ">= 1.0x, no pair < 0.5x"),
    Target("bench_dispatch", "global_async", "ratio", 1.0, ">= 1.0x"),
    Target("bench_dispatch", "global_async vs draining", "ratio", 1.0, ">= 1.0x"),
    Target("bench_dispatch", "global_async vs two_workers", "ratio", 1.0, ">= 1.0x"),
    Target("bench_urlloading", "SequentialGetsOffThread", "ratio", 0.7, ">= 0.7x with shared cores", ("shared",)),
    Target("bench_httpclient", "json_gets_off_thread", "ratio", 0.7, ">= 0.7x with shared cores", ("shared",)),
    Target("bench_websocket", "websocket_echo_1k", "cpu", 1.1, "CPU <= 1.1x without load of its own",
           ("none", "others")),
    Target("bench_thrift_records", "log_entry_write", "ratio", 1.0, ">= 1.0x (5,000 events)"),
    Target("bench_thrift_records", "log_entry_write_50000", "ratio", 1.0, ">= 1.0x"),
    Target("bench_thrift_records", "log_entry_write_50000", "growth", 1.3,
           "CPU per event within 1.3x of 5,000's", base="log_entry_write"),
    Target("bench_analytics_cache", "cache_archive_cold_80000/80000", "growth", 1.5,
           "CPU per event within 1.5x of 5,000's", base="cache_archive_cold_5000/5000"),
    Target("bench_values", "mask_secret_names_1MiB_vs_64KiB", "ratio", 0.85, "about 1x per byte (>= 0.85x)"),
    Target("bench_imagekit_cache", "kv_file_get", "ratio", 0.5, ">= 0.5x"),
    Target("bench_httpserver", "1k.bin@64 vs lighttpd, requests per CPU-second", "ratio", 0.9, ">= 0.9x"),
    Target("bench_httpserver", "1k.bin@640 vs lighttpd, requests per CPU-second", "ratio", 0.9, ">= 0.9x"),
    Target("bench_httpserver", "resident memory at 640 connections vs lighttpd", "memory", 3.0, "within 3x"),
]


def verdict(target, conds):
    parts = []
    for key, cond in conds.items():
        if key not in target.conditions:
            continue
        row = cond.rows.get(target.bench, {}).get(target.case)
        if row is None:
            parts.append(f"{cond.title}: no row")
            continue
        # Whether every pair meets the limit, and whether some pair does.
        every = some = None
        if target.kind in ("ratio", "pairs"):
            ok, shown = row.ratio >= target.limit, f"{row.ratio:.2f}x ({row.lo:.2f}-{row.hi:.2f})"
            every, some = row.lo >= target.limit, row.hi >= target.limit
            if target.kind == "pairs" and row.lo < target.limit / 2:
                ok = some = False
                shown += f", a pair below {target.limit / 2:.2f}x"
        elif target.kind == "cpu":
            ok = row.cpu_ratio is not None and row.cpu_ratio <= target.limit
            shown = f"CPU {row.cpu_ratio:.2f}x" if row.cpu_ratio is not None else "no CPU figure"
            if row.cpu_ratio is not None and row.cpu_lo is not None:
                shown += f" ({row.cpu_lo:.2f}-{row.cpu_hi:.2f})"
                every, some = row.cpu_hi <= target.limit, row.cpu_lo <= target.limit
        elif target.kind == "memory":
            ok, shown = row.ratio <= target.limit, f"{row.ratio:.2f}x"
        elif target.kind == "growth":
            base = cond.rows.get(target.bench, {}).get(target.base)
            a, b = seconds(row.cpu_ours), seconds(base.cpu_ours) if base else None
            if a is None or not b:
                parts.append(f"{cond.title}: no CPU figure")
                continue
            ok, shown = a / b <= target.limit, f"{a / b:.2f}x"
        else:
            raise ValueError(target.kind)
        if ok and every is False:
            said = "met by the median, not by every pair"
        elif not ok and some:
            said = "not met by the median, met by some pairs"
        else:
            said = "met" if ok else "not met"
        parts.append(f"{cond.title} {shown}: {said}")
    return "; ".join(parts)


def render(commit, date, conds):
    out = []
    first = next(iter(conds.values()))
    m = SITTING_HEAD.match(first.head)
    cores, pin = m["cores"], m["pin"]
    model = ""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            model = next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "")
    except OSError:
        pass
    out.append("# Benchmark results")
    out.append("")
    out.append(f"Written by `scripts/bench.sh --sitting` on {date}, at commit {commit}, on a machine of {cores} cores"
               + (f" ({model})" if model else "") + f", the benchmarks pinned to cores {pin}. Do not edit: run the"
               " sitting again.")
    out.append("")
    out.append("Each cell is ours/peer, the median of five paired, interleaved repetitions with their range (above 1:"
               " ours is faster; for the server, requests per CPU-second), then the CPU time per operation of ours /"
               " the peer's and, where threads hand work over, the context switches per operation of each. A server"
               " memory cell is ours/lighttpd's resident memory, the largest seen right after a round; our server's"
               " program keeps one malloc arena and hands back what a burst freed, settings left to the process that"
               " holds the server ([`bench/httpserver_serve.cpp`](httpserver_serve.cpp)).")
    out.append("")
    out.append("Conditions:")
    for cond in conds.values():
        m = SITTING_HEAD.match(cond.head)
        loads = f"; load average before each benchmark {min(cond.loads):.1f}-{max(cond.loads):.1f}" if cond.loads else ""
        out.append(f"- {cond.title}: {m['note']}; load average at the start {m['load'].split()[0]}{loads}.")
    out.append("")
    out.append("## Targets")
    out.append("")
    out.append("| benchmark | case | target | result |")
    out.append("| --- | --- | --- | --- |")
    for t in TARGETS:
        out.append(f"| {t.bench[6:]} | {t.case} | {t.text} | {verdict(t, conds)} |")
    benches = []
    for cond in conds.values():
        for b in cond.rows:
            if b not in benches:
                benches.append(b)
    for b in sorted(benches):
        cases = []
        for cond in conds.values():
            for c in cond.rows.get(b, {}):
                if c not in cases:
                    cases.append(c)
        if not cases:
            continue
        out.append("")
        out.append(f"## {b[6:]}")
        out.append("")
        source = next((n for n in (f"{b[6:]}.sh", f"{b[6:]}.cpp") if os.path.exists(os.path.join(BENCH_DIR, n))), None)
        if source:
            out.append(f"What each side does: [`bench/{source}`]({source}).")
            out.append("")
        walks = [(cond.title, cond.latency[b]) for cond in conds.values() if cond.latency.get(b)]
        if walks:
            out.append("The cores' speed just before it ran (a 4 MiB random walk's ns a step, the lowest and highest of"
                       " its cores; higher is slower, and busy loops on a core raise it): " + "; ".join(
                           f"{title} {min(w):.0f}-{max(w):.0f}" for title, w in walks) + ".")
            out.append("")
        out.append("| case | " + " | ".join(c.title for c in conds.values()) + " |")
        out.append("| --- |" + " --- |" * len(conds))
        for c in cases:
            out.append(f"| {c} | " + " | ".join(cell(cond.rows.get(b, {}).get(c)) for cond in conds.values()) + " |")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) != 5 or argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0 if len(argv) > 1 and argv[1] in ("-h", "--help") else 2
    commit = argv[1]
    conds = {}
    for key, title, path in zip(("none", "others", "shared"), ("no load", "busy others", "shared cores"), argv[2:]):
        with open(path, encoding="utf-8", errors="replace") as f:
            conds[key] = parse(title, f.read())
    date = os.environ.get("BENCH_DATE", "")
    sys.stdout.write(render(commit, date, conds))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except LogError as e:
        print(f"bench-table.py: {e}", file=sys.stderr)
        sys.exit(1)
