#!/usr/bin/env python3
"""benchrows.py BENCH_TXT: one "ID<TAB>VALUE" line per scenario row of scripts/bench's table,
with the per-request wall time (median wall / requests) added. Rows it cannot read are left out."""
import re
import sys

ROW = re.compile(
    r"^(?P<name>[A-Za-z][A-Za-z0-9 ]*?)\s+(?P<n>\d+)\s+(?P<runs>\d+)\s+"
    r"(?P<wall>[\d.]+) \[(?P<wallr>[\d.]+-[\d.]+)\]\s+"
    r"(?P<cpu>[\d.]+) \[(?P<cpur>[\d.]+-[\d.]+)\]\s+"
    r"(?P<peak>[\d.]+)\s+(?P<ips>\d+)\s+(?P<req>\d+)\s+(?P<conn>\S+)\s+"
    r"(?P<rest>.*)$")

for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = ROW.match(line.rstrip("\n"))
    if not m:
        continue
    g = m.groupdict()
    ratios = g["rest"].split()
    name = g["name"].strip().replace(" ", "_")
    req = int(g["req"])
    per_req = f"{float(g['wall']) / req:.2f} ms" if req else "-"
    ratio_txt = ""
    if len(ratios) >= 3:
        ratio_txt = f"; CPU/QXmlStream {ratios[0]}, CPU/safe {ratios[1]}, CPU/QDom {ratios[2]}"
    print(f"{name}.N{g['n']}\twall {g['wall']} ms [{g['wallr']}], CPU {g['cpu']} ms [{g['cpur']}], "
          f"peak+ {g['peak']} MB, {g['ips']} items/s, {req} req (wall/req {per_req}), conn {g['conn']}{ratio_txt}")
