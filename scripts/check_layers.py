#!/usr/bin/env python3
"""Fails when a source file includes a header from a higher layer.

Layers run bottom to top; a folder may include its own headers and those of any lower layer.
Folders of one layer may include each other only where ALLOWED_SIDEWAYS says so, so that the
graph stays free of cycles. Run from anywhere: python3 scripts/check_layers.py [repo-root]
"""
import os
import re
import sys

LAYERS = [
    ["util"],
    ["platform"],
    ["compression", "chunker"],
    ["config"],
    ["transport", "protocol", "api"],
    ["engine"],
    ["catalog"],
    ["modules"],
    ["backup", "restore"],
    ["app"],
    ["schedule", "web"],
    ["cli"],
]
ALLOWED_SIDEWAYS = {("chunker", "compression"), ("protocol", "transport"), ("api", "transport"),
                    ("web", "schedule")}
RANK = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def check(root):
    faults = []
    for base, tool_rank in (("src", None), ("tools", len(LAYERS)), ("fuzz", len(LAYERS))):
        top = os.path.join(root, base)
        for dirpath, _, files in os.walk(top):
            rel = os.path.relpath(dirpath, top)
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                if tool_rank is None:
                    folder = rel.split(os.sep)[0]
                    if folder == ".":  # main.cpp
                        folder, rank = "main", len(LAYERS)
                    elif folder not in RANK:
                        faults.append(f"{path}: folder '{folder}' has no layer")
                        continue
                    else:
                        rank = RANK[folder]
                else:
                    folder, rank = base, tool_rank
                with open(path, encoding="utf-8", errors="replace") as f:
                    for lineno, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or m.group(1) not in RANK:
                            continue
                        dep = m.group(1)
                        if dep == folder or RANK[dep] < rank or (folder, dep) in ALLOWED_SIDEWAYS:
                            continue
                        faults.append(f"{path}:{lineno}: {folder} (layer {rank}) includes {dep}/ (layer {RANK[dep]})")
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    faults = check(os.path.abspath(root))
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the layer order", file=sys.stderr)
        return 1
    print("layer order respected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
