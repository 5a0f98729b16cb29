#!/usr/bin/python3
"""The real-mode setup's deepest stack, from the compiler's own figures, against the room
the setup keeps for it.

Usage: check_realmode_stack.py LAYOUT_HEADER OBJECT...

Each C++ object comes with the call graph gcc writes beside it (-fcallgraph-info=su): every
function's frame and every call it makes. The deepest path from the assembly entry's calls
must fit in SETUP_STACK_SIZE, the room the setup leaves between its stack top and its heap's
end: a deeper stack writes into the heap (the VESA mode list) while the setup still uses it.
A call through the port table (its source line names rm_port_table) is charged the deepest
routine the table's own object stores in it; any other call through a pointer the deepest
function whose address any object takes.
"""

import functools
import pathlib
import re
import struct
import subprocess
import sys

# The C++ functions the assembly entry calls.
ENTRIES = ["setup_main_flow", "setup_no_signature"]

# The BIOS's own use below its INT: its return frame and whatever its handler pushes on
# the caller's stack. Under GRUB's linux16 on SeaBIOS the whole setup stack, BIOS
# included, stayed within 492 bytes of its top (the realmode-stack-depth boot scenario).
BIOS_RESERVE = 256

# Assembly routines C++ calls, with their deepest use of the stack below the call.
ASSEMBLY_FRAMES = {
    # Return address, EFLAGS, FS, GS and PUSHAL are below the caller at the INT; the 44-byte
    # register image is popped before it and pushed again after it.
    "bios_call": 4 + 4 + 2 + 2 + 32 + BIOS_RESERVE,
    # Leaves real mode; the 32-bit entry uses the block's scratch word, not this stack.
    "pm_far_jump": 4,
}

# Recursion the code bounds itself, with the most frames of the function on one path.
BOUNDED_RECURSION = {
    "_Z10rm_putchari": 2,  # a line feed sends its carriage return through itself
}

NODE = re.compile(r'node: \{ title: "([^"]+)" label: "((?:[^"\\]|\\.)*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)" label: "([^"]*)"')
SIZE = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)$")
INDIRECT = "__indirect_call"
PORT_CALL = "port table call"
PORT_TABLE_DEFAULTS = "_Z26rm_port_table_set_defaultsv"

R_386_32 = 1
R_386_16 = 20
SHT_SYMTAB = 2
SHT_REL = 9
SHF_ALLOC = 2
STT_FUNC = 2
STT_SECTION = 3


@functools.cache
def source_lines(source):
    return pathlib.Path(source).read_text().splitlines()


def through_port_table(site):
    """Whether the call at "source:line:column" goes through rm_port_table."""
    source, line, _ = site.rsplit(":", 2)
    return "rm_port_table." in source_lines(source)[int(line) - 1]


def fail(message):
    print("check_realmode_stack: " + message, file=sys.stderr)
    sys.exit(1)


def object_functions(path):
    """The functions an object defines, and those whose address its code or data takes
    (absolute relocations in loaded sections); local ones without the prefix gcc's graph
    gives them."""
    data = path.read_bytes()
    if data[:5] != b"\x7fELF\x01":
        fail(f"{path}: not a 32-bit ELF object")
    shoff, = struct.unpack_from("<I", data, 32)
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    symtab = next(s for s in sections if s[1] == SHT_SYMTAB)
    strtab = sections[symtab[6]]

    def string(offset):
        start = strtab[4] + offset
        return data[start:data.index(b"\0", start)].decode()

    symbols = []
    for i in range(symtab[5] // 16):
        name, value, _, info, _, shndx = struct.unpack_from("<IIIBBH", data, symtab[4] + i * 16)
        symbols.append((string(name), value, info & 0xf, shndx))
    functions = {(s[3], s[1]): s[0] for s in symbols if s[2] == STT_FUNC}

    taken = set()
    for rel in sections:
        if rel[1] != SHT_REL or not sections[rel[7]][2] & SHF_ALLOC:
            continue
        target = sections[rel[7]]
        for i in range(rel[5] // 8):
            offset, info = struct.unpack_from("<II", data, rel[4] + i * 8)
            kind = info & 0xff
            if kind not in (R_386_32, R_386_16):
                continue
            name, value, sym_type, shndx = symbols[info >> 8]
            if sym_type == STT_SECTION:
                # REL: the addend is the stored field, an offset into that section.
                fmt = "<I" if kind == R_386_32 else "<H"
                addend, = struct.unpack_from(fmt, data, target[4] + offset)
                name = functions.get((shndx, addend))
            if name:
                taken.add(name)
    return {s[0] for s in symbols if s[2] == STT_FUNC and s[3] != 0}, taken


def read_graph(objects):
    frames, calls, taken, port_routines = {}, {}, set(), set()
    for obj in objects:
        obj = pathlib.Path(obj)
        defined, stored = object_functions(obj)
        taken |= stored
        if PORT_TABLE_DEFAULTS in defined:
            port_routines |= stored
        if not obj.name.endswith(".cpp.o"):
            continue
        graph = obj.with_suffix(".ci")
        if not graph.exists():
            fail(f"{graph}: missing; the object is not built with -fcallgraph-info=su")
        for line in graph.read_text().splitlines():
            node = NODE.match(line)
            if node:
                size = SIZE.search(node.group(2))
                if size:
                    if size.group(2) not in ("static", "dynamic,bounded"):
                        fail(f"{node.group(1)}: a frame without a bound ({size.group(2)})")
                    frames[node.group(1)] = int(size.group(1))
                continue
            edge = EDGE.match(line)
            if edge:
                target = edge.group(2)
                if target == INDIRECT and through_port_table(edge.group(3)):
                    target = PORT_CALL
                calls.setdefault(edge.group(1), []).append(target)
    if not port_routines:
        fail(f"no object stores the routines of the port table ({PORT_TABLE_DEFAULTS})")
    return frames, calls, taken, port_routines


def graph_name(frames, name):
    """gcc names a file's local function "source:name" in its graph."""
    if name in frames:
        return name
    local = [n for n in frames if n.endswith(":" + name)]
    return local[0] if len(local) == 1 else name


def main():
    if len(sys.argv) < 3:
        fail("usage: check_realmode_stack.py LAYOUT_HEADER OBJECT...")
    layout = pathlib.Path(sys.argv[1]).read_text()
    room = re.search(r"#define SETUP_STACK_SIZE (0x[0-9a-fA-F]+|\d+)", layout)
    if not room:
        fail(f"{sys.argv[1]}: no SETUP_STACK_SIZE")
    room = int(room.group(1), 0)

    frames, calls, taken, port_routines = read_graph(sys.argv[2:])
    known = set(frames) | set(ASSEMBLY_FRAMES)
    targets = {
        INDIRECT: sorted({graph_name(frames, n) for n in taken} & known),
        PORT_CALL: sorted({graph_name(frames, n) for n in port_routines} & known),
    }

    def frame(name):
        if name in frames:
            return frames[name]
        if name in ASSEMBLY_FRAMES:
            return ASSEMBLY_FRAMES[name]
        fail(f"{name}: called, but no stack figure for it")

    def deepest(name, on_path):
        """(bytes, path) of the deepest chain of frames from a call of `name`."""
        if name in targets:
            best = (0, [])
            # A target already on the path is not charged again: through a pointer the
            # check cannot tell a real recursion from a call of another kind.
            for target in (t for t in targets[name] if t not in on_path):
                best = max(best, deepest(target, on_path), key=lambda d: d[0])
            return best
        if on_path.count(name) >= BOUNDED_RECURSION.get(name, 1):
            if name not in BOUNDED_RECURSION:
                fail("recursion without a bound: " + " -> ".join(on_path + [name]))
            return (0, [])
        own = frame(name)
        below = (0, [])
        for callee in calls.get(name, []):
            below = max(below, deepest(callee, on_path + [name]), key=lambda d: d[0])
        return (own + below[0], [(name, own)] + below[1])

    worst = (0, [])
    for entry in ENTRIES:
        worst = max(worst, deepest(entry, []), key=lambda d: d[0])
    names = [name.split(":")[-1] for name, _ in worst[1]]
    names = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    path = "\n".join(f"  {size:5}  {name}" for (_, size), name in zip(worst[1], names))
    verdict = "fits" if worst[0] <= room else "exceeds"
    print(f"deepest setup stack {worst[0]} bytes {verdict} the {room} above the heap's end "
          f"(BIOS calls keep {BIOS_RESERVE} for the BIOS):\n{path}")
    sys.exit(0 if worst[0] <= room else 1)


if __name__ == "__main__":
    main()
