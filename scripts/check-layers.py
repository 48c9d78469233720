#!/usr/bin/env python3
"""Checks the include graph between the folders of core/src.

Each folder may include its own headers and those of folders below it in
LAYERS, never those above: so the graph has no cycle and the layout shows
the dependency order. Files directly in core/src are the base. Exits 1 and
names each include that breaks the order, or each cycle between folders.
"""
import pathlib
import re
import sys

# Bottom first.
LAYERS = [
    "",          # result, json_text, unicode_text, version, progress
    "platform",  # the only code that knows the operating system
    "http",      # the HTTP framework; knows nothing of the program
    "home",
    "net",
    "site",
    "tunnel",    # the internet link
    "remote",    # API mode's client of another server
    "models",
    "runtime",
    "storage",
    "jobs",
    "server",    # wiring and handlers
    "desktop",   # the desktop start and the window's server control
    "cli",
    "app",       # the executable's entry and the window's program
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(relative: str) -> str:
    parts = relative.split("/")
    return parts[0] if len(parts) > 1 else ""


def edges(root: pathlib.Path):
    """(from folder, to folder, file, header) for every include between folders."""
    src = root / "core" / "src"
    files = [(p, folder_of(p.relative_to(src).as_posix())) for p in src.rglob("*") if p.suffix in (".hpp", ".cpp")]
    files += [(p, "app") for p in (root / "app" / "src").rglob("*") if p.suffix in (".hpp", ".cpp")]
    for path, here in files:
        for header in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if not (src / header).exists():
                continue  # generated, or a system header written with quotes
            there = folder_of(header)
            if there != here:
                yield here, there, path.relative_to(root).as_posix(), header


def cycles(graph):
    """Each cycle between folders, once, as a list of folders."""
    found, seen = [], set()

    def walk(node, path):
        for nxt in sorted(graph.get(node, ())):
            if nxt in path:
                cycle = path[path.index(nxt):]
                key = frozenset(cycle)
                if key not in seen:
                    seen.add(key)
                    found.append(cycle + [nxt])
            elif nxt not in done:
                walk(nxt, path + [nxt])
        done.add(node)

    done = set()
    for start in sorted(graph):
        if start not in done:
            walk(start, [start])
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems, graph = [], {}
    for here, there, file, header in edges(root):
        graph.setdefault(here, set()).add(there)
        if here not in rank or there not in rank:
            unknown = here if here not in rank else there
            problems.append(f"{file}: folder '{unknown}' has no place in LAYERS (scripts/check-layers.py)")
        elif rank[there] > rank[here]:
            problems.append(f"{file}: includes {header}, but '{there or 'base'}' is above '{here or 'base'}'")
    for cycle in cycles(graph):
        problems.append("cycle between folders: " + " -> ".join(c or "base" for c in cycle))
    for p in problems:
        print(p)
    if not problems:
        print("layers: " + " < ".join(name or "base" for name in LAYERS))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
