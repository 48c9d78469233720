"""How the worker's modules depend on each other: one way only, and the model packages only when used."""

import ast
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[1] / "brindlecast_worker"
MODULES = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem != "__init__")
# Imported only inside the functions that use them: the worker starts, and its drawing processes
# (which import the drawing modules) start, without loading them.
LAZY = ("torch", "diffusers", "transformers", "accelerate", "sam2")


def tree(name):
    return ast.parse((PACKAGE / f"{name}.py").read_text(encoding="utf-8"))


def imported_modules(node):
    """The package's modules that an import statement names."""
    if isinstance(node, ast.ImportFrom):
        if node.level == 1 and node.module is None:
            return [a.name for a in node.names if a.name in MODULES]
        if node.level == 1:
            return [node.module.split(".")[0]]
        if (node.module or "").startswith("brindlecast_worker."):
            return [node.module.split(".")[1]]
        if node.module == "brindlecast_worker":
            return [a.name for a in node.names if a.name in MODULES]
    if isinstance(node, ast.Import):
        return [a.name.split(".")[1] for a in node.names if a.name.startswith("brindlecast_worker.")]
    return []


def graph():
    return {name: sorted({m for node in ast.walk(tree(name)) for m in imported_modules(node)}) for name in MODULES}


def cycle(edges):
    """One cycle of the graph as the list of its modules, or None."""
    state = {}

    def visit(name, path):
        state[name] = "open"
        for other in edges.get(name, []):
            if state.get(other) == "open":
                return path[path.index(other):] + [other]
            if other not in state:
                found = visit(other, path + [other])
                if found:
                    return found
        state[name] = "done"
        return None

    for name in edges:
        if name not in state:
            found = visit(name, [name])
            if found:
                return found
    return None


@pytest.mark.parametrize("edges, want", [
    ({"a": ["b"], "b": ["c"], "c": []}, None),
    ({"a": ["b"], "b": ["a"]}, ["a", "b", "a"]),
    ({"a": ["b", "c"], "b": ["c"], "c": ["d"], "d": ["b"]}, ["b", "c", "d", "b"]),
    ({"a": ["a"]}, ["a", "a"]),
])
def test_the_cycle_finder(edges, want):
    assert cycle(edges) == want


def test_no_module_of_the_worker_imports_itself_back():
    edges = graph()
    assert "server" in edges and "motion" in edges["scene"]  # the graph is read at all
    assert cycle(edges) is None, " -> ".join(cycle(edges))


@pytest.mark.parametrize("name", MODULES)
def test_the_model_packages_are_imported_where_they_are_used(name):
    top = [node for node in tree(name).body if isinstance(node, (ast.Import, ast.ImportFrom))]
    names = [a.name for node in top if isinstance(node, ast.Import) for a in node.names]
    names += [node.module for node in top if isinstance(node, ast.ImportFrom) and node.module]
    assert not [n for n in names if n.split(".")[0] in LAZY]
