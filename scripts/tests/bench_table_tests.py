#!/usr/bin/env python3
"""scripts/bench-table.py: the results file carries what the logs printed, and each target's
verdict is worked out from them, never copied."""

import importlib.util
import os
import sys
import unittest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("bench_table", os.path.join(HERE, "..", "bench-table.py"))
bench_table = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench_table)

# What scripts/bench.sh prints, cut down, colours and all.
LOG = """\
load average: {load} on 8 cores; pinned to 4-7; {note}
== bench_dispatch
cache latency (4 MiB walk, ns a step) on cores 4,5,6,7: 15.2 {walk} 16.0 15.8
\x1b[0;32mserial_async/ours/process_time/real_time \x1b[m 1 ms
load average (1, 5, 15 min): {load} before, 0.50 0.40 0.30 after

case                                             ours/peer             range    cpu ours    cpu peer   cpu o/p             range pairs
serial_async                                         {serial}x    {serial_lo}x-   {serial_hi}x     234.0ns     426.0ns     0.55x    0.40x-   0.70x     5 (items/s, wall; cpu/item)
serial_async vs draining                             0.90x    0.80x-   1.10x     234.0ns     210.0ns     1.11x    0.90x-   1.20x     5 (items/s, wall; cpu/item)
== bench_thrift_records
log_entry_write                                      1.20x    1.10x-   1.30x      50.0ns      60.0ns     0.83x    0.80x-   0.90x     5 (items/s, wall; cpu/item)
log_entry_write_50000                                1.10x    1.00x-   1.20x      {large}ns      66.0ns     0.90x    0.80x-   0.95x     5 (items/s, wall; cpu/item)
log_entry_read_vs_memcpy                             0.00x    0.00x-   0.00x      50.0ns       1.0ns     0.02x    0.02x-   0.02x     5 (items/s, wall; cpu/item)
== bench_websocket
websocket_echo_1k                                    1.01x    1.00x-   1.16x     21.00us     19.20us     {ws}x    {ws_lo}x-   {ws_hi}x     5 (time, wall; cpu/iter, each side alone; switches/iter 0.91 / 1.00)
== bench_httpserver
resident memory after the runs at 640 connections (largest): ours 12800 KiB, nginx worker 3000 KiB, lighttpd 5000 KiB
wrk_1k.bin@640/ours vs nginx           1.50x  1.40x- 1.60x   1.50x  1.40x- 1.60x   1.50x  1.40x- 1.60x
wrk_1k.bin@640/ours vs lighttpd        0.97x  0.90x- 1.00x   0.97x  0.90x- 1.00x   {server}x  {server_lo}x- {server_hi}x
"""


def log(**kw):
    values = dict(load="0.40 0.30 0.20", note="no background load", serial="1.99", serial_lo="1.20", serial_hi="2.00",
                  large="60.0", walk="33.5", ws="1.08", ws_lo="0.95", ws_hi="1.09", server="0.95", server_lo="0.92",
                  server_hi="1.00")
    values.update(kw)
    return LOG.format(**values)


def conditions(none=None, others=None, shared=None):
    return {
        "none": bench_table.parse("no load", log(**(none or {}))),
        "others": bench_table.parse("busy others", log(note="background load: one busy process on each of cores 0,1,2,3",
                                                       **(others or {}))),
        "shared": bench_table.parse("shared cores", log(note="shared cores: 2 busy processes", **(shared or {}))),
    }


def target(bench, case, kind=None):
    return next(t for t in bench_table.TARGETS if t.bench == bench and t.case == case and (kind is None or t.kind == kind))


class Parse(unittest.TestCase):
    def test_rows_of_every_kind_are_read(self):
        c = bench_table.parse("no load", log())
        self.assertEqual(c.loads, [0.4])
        serial = c.rows["bench_dispatch"]["serial_async"]
        self.assertEqual((serial.ratio, serial.lo, serial.hi, serial.cpu_ours, serial.cpu_peer, serial.cpu_ratio),
                         (1.99, 1.2, 2.0, "234.0ns", "426.0ns", 0.55))
        self.assertIn("serial_async vs draining", c.rows["bench_dispatch"])
        self.assertEqual(c.rows["bench_websocket"]["websocket_echo_1k"].switches, "0.91 / 1.00")
        server = c.rows["bench_httpserver"]["1k.bin@640 vs lighttpd, requests per CPU-second"]
        self.assertEqual((server.ratio, server.lo, server.hi), (0.95, 0.92, 1.0))
        self.assertEqual((serial.cpu_lo, serial.cpu_hi), (0.4, 0.7))
        memory = c.rows["bench_httpserver"]["resident memory at 640 connections vs lighttpd"]
        self.assertAlmostEqual(memory.ratio, 2.56)

    def test_a_log_that_is_not_a_sitting_is_refused(self):
        for text in ("", "== bench_dispatch\nserial_async 1.0x\n", log().split("\n", 1)[1]):
            with self.assertRaises(bench_table.LogError):
                bench_table.parse("no load", text)


class Verdicts(unittest.TestCase):
    def test_each_kind_of_target_is_worked_out_from_the_figures(self):
        cases = [
            # (target, the figures of each condition, the verdict)
            (target("bench_dispatch", "serial_async"), {}, ["met", "met", "met"]),
            (target("bench_dispatch", "serial_async"), {"others": {"serial_lo": "0.45"}}, ["met", "not met", "met"]),
            (target("bench_dispatch", "serial_async"), {"shared": {"serial": "0.95", "serial_lo": "0.90"}},
             ["met", "met", "not met by the median, met by some pairs"]),
            (target("bench_dispatch", "serial_async"), {"none": {"serial": "0.80", "serial_lo": "0.60", "serial_hi": "0.90"},
                                                        "others": {"serial_lo": "0.70"}},
             ["not met", "met by the median, not by every pair", "met"]),
            (target("bench_thrift_records", "log_entry_write_50000", "growth"), {"none": {"large": "66.0"}},
             ["not met", "met", "met"]),
            (target("bench_websocket", "websocket_echo_1k"),
             {"none": {"ws_hi": "1.13"}, "others": {"ws": "1.20", "ws_lo": "1.15", "ws_hi": "1.30"}},
             ["met by the median, not by every pair", "not met"]),
            (target("bench_httpserver", "1k.bin@640 vs lighttpd, requests per CPU-second"),
             {"shared": {"server": "0.85", "server_lo": "0.80", "server_hi": "0.88"}}, ["met", "met", "not met"]),
            (target("bench_httpserver", "resident memory at 640 connections vs lighttpd"), {}, ["met", "met", "met"]),
        ]
        for t, figures, expected in cases:
            with self.subTest(target=t.case, kind=t.kind, figures=figures):
                text = bench_table.verdict(t, conditions(**figures))
                self.assertEqual([part.rsplit(": ", 1)[1] for part in text.split("; ")], expected, text)

    def test_a_missing_row_is_named(self):
        c = conditions()
        del c["others"].rows["bench_dispatch"]["serial_async"]
        self.assertIn("busy others: no row", bench_table.verdict(target("bench_dispatch", "serial_async"), c))

    def test_the_file_names_its_sitting_and_every_row(self):
        text = bench_table.render("abc1234", "2026-12-17 01:00 UTC to 02:00", conditions())
        self.assertIn("on 2026-12-17 01:00 UTC to 02:00, at commit abc1234", text)
        self.assertIn("- busy others: background load: one busy process on each of cores 0,1,2,3", text)
        self.assertIn("| serial_async vs draining | 0.90x (0.80-1.10), 234.0ns / 210.0ns |", text)
        self.assertIn("What each side does: [`bench/dispatch.cpp`](dispatch.cpp).", text)
        self.assertIn("busy loops on a core raise it): no load 15-34; busy others 15-34; shared cores 15-34.", text)
        self.assertIn("What each side does: [`bench/httpserver.sh`](httpserver.sh).", text)
        self.assertIn("| 1k.bin@640 vs nginx, requests per CPU-second | 1.50x (1.40-1.60); requests/s 1.50x", text)
        self.assertIn("| resident memory at 640 connections vs lighttpd | 2.56x, 12.5 / 4.9 MiB |", text)
        # A ratio that rounds to nothing keeps its figures: only a memory row has no range.
        self.assertIn("| log_entry_read_vs_memcpy | 0.00x (0.00-0.00), 50.0ns / 1.0ns |", text)


if __name__ == "__main__":
    unittest.main()
