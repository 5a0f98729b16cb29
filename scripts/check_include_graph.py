#!/usr/bin/env python3
"""Holds every folder of image and tool code to the folder dependencies its CMakeLists
declares (boot_subsystem / boot_module DEPENDS), and forbids include cycles between folders.

usage: check_include_graph.py SOURCE_DIR FOLDER_DEPENDENCIES_FILE
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".cpp", ".S", ".c"}


def owner(path, folders):
    """The most specific declared folder holding path, or None."""
    best = None
    for folder in folders:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def find_cycle(graph):
    state = {}

    def visit(node, trail):
        state[node] = "open"
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail + [node, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found[found.index(found[-1]):]
    return None


def main():
    root = pathlib.Path(sys.argv[1])
    declared = {}
    for line in pathlib.Path(sys.argv[2]).read_text().splitlines():
        folder, _, deps = line.partition(":")
        declared[folder.strip()] = set(deps.split())

    actual = {folder: {} for folder in declared}
    for folder in declared:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root).as_posix()
            if owner(relative, declared) != folder:
                continue
            for included in INCLUDE.findall(path.read_text(errors="replace")):
                target = owner(included, declared)
                if target is not None and target != folder:
                    actual[folder].setdefault(target, relative)

    failures = []
    for folder, deps in sorted(declared.items()):
        for target, where in sorted(actual[folder].items()):
            if target not in deps:
                failures.append(f"{folder}: {where} includes from {target}/, which its CMakeLists "
                                f"does not declare (add {target} to DEPENDS, or move the declaration)")
        for dep in sorted(deps - set(actual[folder])):
            failures.append(f"{folder}: declares DEPENDS {dep} but includes nothing from it")
    cycle = find_cycle({folder: set(targets) for folder, targets in actual.items()})
    if cycle:
        failures.append("include cycle between folders: " + " -> ".join(cycle))

    for failure in failures:
        print("include graph:", failure, file=sys.stderr)
    print(f"include graph: {len(declared)} folders checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
