#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own.

The layers, bottom to top; a folder may include its own headers and those of any layer
below it. Widgets belong to the windows and the program entry alone.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "shell", "link", "devproto", "store", "config", "export",
          "acquisition", "events", "net", "web", "app", "ui/models", "ui/windows", "program"]
WIDGET_LAYERS = {"ui/windows", "program"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+(?:/[a-z_]+)?)/[^"]+"', re.M)
WIDGETS = re.compile(r'^\s*#\s*include\s+<(QtWidgets/\w+|Q(?:Widget|Dialog|MainWindow|Application|MessageBox|MdiArea|PushButton|Label))>', re.M)


def layer_of(rel):
    parts = rel.split("/")
    two = "/".join(parts[:2])
    return two if two in LAYERS else parts[0]


def check(src):
    faults = []
    rank = {name: i for i, name in enumerate(LAYERS)}
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".in") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        own = layer_of(rel)
        if own not in rank:
            faults.append(f"{rel}: folder '{own}' is in no layer")
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE.finditer(text):
            target = m.group(1)
            target = target if target in rank else target.split("/")[0]
            if target in rank and rank[target] > rank[own]:
                faults.append(f"{rel}: includes {m.group(0).strip()} from '{target}', above '{own}'")
        if own not in WIDGET_LAYERS:
            for m in WIDGETS.finditer(text):
                faults.append(f"{rel}: uses widgets ({m.group(1)}) below the windows")
    return faults


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = check(src)
    for f in faults:
        print(f)
    print(f"{len(LAYERS)} layers checked: {len(faults)} upward includes")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
