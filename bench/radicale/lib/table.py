#!/usr/bin/env python3
"""table.py DIR [DIR2]: a Markdown table of DIR/figures.tsv; with DIR2, the two side by side
(columns named after the folders, e.g. before / main), ids in the order of the first."""
import os
import sys


def load(d):
    rows, order = {}, []
    last_cmd = ""
    with open(os.path.join(d, "figures.tsv"), encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            fid, value, cmd = parts[0], parts[1], parts[2]
            if not cmd.startswith("same"):
                last_cmd = cmd
            else:
                rest = cmd[4:].strip(" ;")
                cmd = last_cmd + (" — " + rest if rest else "")
            rows[fid] = (value, cmd)
            order.append(fid)
    return rows, order


def cell(s):
    return s.replace("|", "\\|")


dirs = sys.argv[1:]
data = [load(d) for d in dirs]
names = [os.path.basename(os.path.normpath(d)) for d in dirs]
ids = list(data[0][1])
for _, order in data[1:]:
    ids += [i for i in order if i not in ids]
ids.sort(key=lambda i: i[:1])  # stable: figure 1 rows, then 2, then 3
print("| figure | " + " | ".join(names) + " | command |")
print("|---|" + "---|" * len(names) + "---|")
for fid in ids:
    values = [cell(rows.get(fid, ("–", ""))[0]) for rows, _ in data]
    cmd = next((rows[fid][1] for rows, _ in data if fid in rows), "")
    print(f"| {fid} | " + " | ".join(values) + f" | `{cell(cmd)}` |")
