#!/usr/bin/env python3
"""Fails when the quoted includes of src/ form a circle between modules.

A module is a header with its source (files/work_file.hpp and .cpp are one),
so a .cpp including the header of a module whose .cpp includes this one's
header counts as a circle too. Prints each circle found as a chain of modules.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(path, root):
    return os.path.splitext(os.path.relpath(path, root))[0].replace(os.sep, "/")


def include_graph(root):
    graph = {}
    for folder, _, files in os.walk(root):
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            mod = module_of(path, root)
            edges = graph.setdefault(mod, set())
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = os.path.normpath(os.path.join(root, m.group(1)))
                    if not os.path.exists(target):
                        # relative to the including file's folder
                        target = os.path.normpath(os.path.join(folder, m.group(1)))
                    if not os.path.exists(target) or not target.startswith(os.path.abspath(root) + os.sep):
                        continue  # outside src/ (build-written or system files)
                    dep = module_of(target, root)
                    if dep != mod:
                        edges.add(dep)
    return graph


def cycles(graph):
    """One circle per strongly connected component of more than one module."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                found.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src"))
    found = cycles(include_graph(root))
    for comp in found:
        print("include circle: " + " <-> ".join(comp))
    if not found:
        print("no include circle in " + root)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
