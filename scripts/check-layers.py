#!/usr/bin/env python3
"""Checks the include graph between the folders of core/src.

ALLOWED names, for each folder, the folders whose headers it may include
(its own always). Files directly in core/src are the base, which every folder
may use. Exits 1 and names each include that the table does not allow, each
folder the table does not know, and each cycle between folders.
"""
import pathlib
import re
import sys

# Folder -> the folders it may include besides its own and the base.
ALLOWED = {
    "": set(),                   # result, json_text, unicode_text, version, progress
    "platform": set(),           # the only code that knows the operating system
    "async": set(),              # waiting without a thread: AsyncMutex, Notifier, run_blocking
    "http": {"platform", "async"},  # the HTTP framework; knows nothing of the program
    "home": {"platform"},
    "net": {"platform", "home"},  # home: the server client reads the port from the settings
    "site": {"platform", "home", "net"},
    "tunnel": {"platform", "async", "home", "net", "site"},  # the internet link
    "remote": {"platform", "http", "home", "net", "site"},    # API mode's client of another server
    "models": {"platform", "async", "home", "net", "site"},
    "runtime": {"platform", "async", "home", "net"},
    "storage": {"platform", "home"},
    "jobs": {"platform", "async", "home", "models", "runtime", "storage"},
    # wiring and handlers
    "server": {"platform", "async", "http", "home", "net", "site", "tunnel", "remote", "models", "runtime",
               "storage", "jobs"},
    "cli": {"platform", "async", "http", "home", "net", "site", "models", "runtime", "jobs", "server"},
    "desktop": {"platform", "home", "net"},  # the desktop start and the window's server control
    "app": {"platform", "home", "net", "cli", "desktop"},  # the executable's entry and window
}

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
    problems, graph = [], {}
    for here, there, file, header in edges(root):
        graph.setdefault(here, set()).add(there)
        if here not in ALLOWED or there not in ALLOWED:
            unknown = here if here not in ALLOWED else there
            problems.append(f"{file}: folder '{unknown}' has no row in ALLOWED (scripts/check-layers.py)")
        elif there and there not in ALLOWED[here]:
            problems.append(f"{file}: includes {header}, but '{here or 'base'}' may not use '{there}'")
    for cycle in cycles(graph):
        problems.append("cycle between folders: " + " -> ".join(c or "base" for c in cycle))
    for p in problems:
        print(p)
    if not problems:
        print("layers: " + "; ".join(f"{k or 'base'} -> {', '.join(sorted(v)) or '-'}" for k, v in ALLOWED.items()))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
