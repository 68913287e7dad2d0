#!/usr/bin/env python3
"""Checks that every #include under src/ points down the layer list in
docs/architecture.md: a folder may include itself and the folders listed before it.
Prints each include that breaks the rule and exits 1 if there is one."""
import pathlib
import re
import sys

root = pathlib.Path(__file__).resolve().parent.parent
doc = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
block = re.search(r"<!-- layers: begin -->(.*?)<!-- layers: end -->", doc, re.S)
if not block:
    sys.exit("check_layers: no layer list in docs/architecture.md")

rank = {}
for line in block.group(1).splitlines():
    names = re.findall(r"`([^`]+)`", line.split(" — ")[0])
    if names:
        level = len(set(rank.values()))
        for name in names:
            rank[name.rstrip("/")] = level


def layer_of(path: str):
    """The listed folder (or file) that holds this path: the longest match wins."""
    best = None
    for name in rank:
        if path == name or path.startswith(name + "/"):
            if best is None or len(name) > len(best):
                best = name
    return best


problems = []
src = root / "src"
for file in sorted(src.rglob("*")):
    if file.suffix not in {".cpp", ".hpp", ".in"}:
        continue
    relative = file.relative_to(src).as_posix()
    own = layer_of(relative)
    if own is None:
        problems.append(f"{relative}: its folder is not in the layer list")
        continue
    for target in re.findall(r'^\s*#include "([^"]+)"', file.read_text(encoding="utf-8"), re.M):
        other = layer_of(target)
        if other is None or other == own:
            continue
        if rank[other] >= rank[own]:
            problems.append(f"{relative}: includes {target} ({other}/ is not below {own}/)")

for problem in problems:
    print(problem)
if problems:
    sys.exit(1)
print(f"layers: {sum(1 for _ in src.rglob('*.[ch]pp'))} files follow the layer list")
