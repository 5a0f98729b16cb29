#!/usr/bin/env python3
"""Checks the opcode attribute tables entry by entry against objdump's own opcode tables.

Every opcode of the one-byte, 0F, 0F 38 and 0F 3A maps is encoded without prefix and with
0x66, 0xf3 and 0xf2, every opcode of the VEX maps 1-3 and the EVEX maps 1-3, 5 and 6
with each pp value, and every opcode of the XOP maps 8-10, each with a memory ModRM byte (SIB and 32-bit displacement) and a
register one, for every ModRM reg value. Each case sits in its own 32-byte slot padded with
NOPs, so that a misreading cannot spill into the next case. The decoder's length must
equal objdump's wherever objdump decodes the case; cases objdump calls (bad) are counted
but not compared.

usage: table_sweep.py --insn-lengths TOOL --mode 64|32 [--list]
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

SLOT = 32
ESCAPES = {'one-byte': b'', '0F': b'\x0f', '0F38': b'\x0f\x38', '0F3A': b'\x0f\x3a'}
PREFIXES = {'none': b'', '66': b'\x66', 'F3': b'\xf3', 'F2': b'\xf2'}
# Bytes that are prefixes or escapes themselves, in the one-byte map: other cases cover them.
ONE_BYTE_SKIP = {0x0f, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3} | \
    set(range(0x40, 0x50))


def cases(mode):
    for map_name, escape in ESCAPES.items():
        for prefix_name, prefix in PREFIXES.items():
            for op in range(256):
                if map_name == 'one-byte' and op in ONE_BYTE_SKIP:
                    continue
                if map_name == 'one-byte' and mode == '64' and op in (0x62, 0xc4, 0xc5, 0xd5):
                    continue
                for reg in range(8):
                    for form, tail in (('mem', bytes([0x84 | reg << 3, 0x00, 0x10, 0, 0, 0])),
                                       ('reg', bytes([0xc0 | reg << 3]))):
                        yield ('%s %s %02x /%d %s' % (map_name, prefix_name, op, reg, form),
                               prefix + escape + bytes([op]) + tail)
    # VEX three-byte (W0, vvvv 1111, L0) and EVEX (W0, vvvv 1111, V' 1, L'L 00, no mask).
    for vex_map in (1, 2, 3):
        for pp in range(4):
            for op in range(256):
                for reg in range(8):
                    for form, tail in (('mem', bytes([0x84 | reg << 3, 0x00, 0x10, 0, 0, 0])),
                                       ('reg', bytes([0xc0 | reg << 3]))):
                        yield ('vex map%d pp%d %02x /%d %s' % (vex_map, pp, op, reg, form),
                               bytes([0xc4, 0xe0 | vex_map, 0x78 | pp, op]) + tail)
    for evex_map in (1, 2, 3, 5, 6):
        for pp in range(4):
            for op in range(256):
                for reg in range(8):
                    for form, tail in (('mem', bytes([0x84 | reg << 3, 0x00, 0x10, 0, 0, 0])),
                                       ('reg', bytes([0xc0 | reg << 3]))):
                        yield ('evex map%d pp%d %02x /%d %s' % (evex_map, pp, op, reg, form),
                               bytes([0x62, 0xf0 | evex_map, 0x7c | pp, 0x08, op]) + tail)
    # XOP (W0, vvvv 1111, L0, pp 00).
    for xop_map in (8, 9, 10):
        for op in range(256):
            for reg in range(8):
                for form, tail in (('mem', bytes([0x84 | reg << 3, 0x00, 0x10, 0, 0, 0])),
                                   ('reg', bytes([0xc0 | reg << 3]))):
                    yield ('xop map%d pp0 %02x /%d %s' % (xop_map, op, reg, form),
                           bytes([0x8f, 0xe0 | xop_map, 0x78, op]) + tail)


def known_difference(name, mode):
    """The reason for a difference that the decoder has on purpose, or None."""
    f = name.split()
    if f[0] in ('vex', 'evex', 'xop'):
        table, prefix, op, form = f[0], f[2], int(f[3], 16), f[-1]
    else:
        table, prefix, op, form = f[0], f[1], int(f[2], 16), f[-1]
    if table == 'one-byte' and op == 0x9b:
        return 'FWAIT is an instruction of its own; objdump joins it to the x87 one after it'
    if mode == '64' and prefix == '66' and ((table == 'one-byte' and op in (0xe8, 0xe9)) or
                                            (table == '0F' and 0x80 <= op <= 0x8f)):
        return 'near branches with 0x66 in 64-bit code: objdump takes a 16-bit displacement ' \
            '(AMD), the decoder 32 bits (Intel, operand size 8)'
    if (table == 'vex' and f[1] == 'map1' and f[2] != 'pp0' and f[3] in ('77', 'ae')) or \
            (table == 'evex' and f[1] == 'map2' and f[2] != 'pp1' and f[3] == '4e') or \
            (table == 'evex' and f[1] == 'map3' and f[2] != 'pp1' and f[3] == '42'):
        return 'VEX/EVEX with a pp the instruction does not have: objdump ignores pp, the ' \
            'decoder rejects it'
    return None


LINE = re.compile(r'^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--insn-lengths', required=True)
    parser.add_argument('--mode', choices=['64', '32'], required=True)
    parser.add_argument('--list', action='store_true', help='print every difference')
    args = parser.parse_args()

    names, blob = [], bytearray()
    for name, code in cases(args.mode):
        names.append((name, code))
        blob += code + b'\x90' * (SLOT - len(code))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'sweep.bin')
        with open(path, 'wb') as f:
            f.write(blob)
        machine = 'i386:x86-64' if args.mode == '64' else 'i386'
        out = subprocess.run(['objdump', '-D', '-w', '--insn-width=15', '-b', 'binary', '-m',
                              machine, path], check=True, capture_output=True, text=True).stdout
        theirs = {}
        for line in out.splitlines():
            m = LINE.match(line)
            if m:
                offset = int(m.group(1), 16)
                if offset % SLOT == 0:
                    theirs[offset] = (len(m.group(2).split()), m.group(3).strip())
        offsets = ''.join('%x\n' % (i * SLOT) for i in range(len(names)))
        ours_out = subprocess.run([args.insn_lengths, '--mode', args.mode, path], input=offsets,
                                  check=True, capture_output=True, text=True).stdout
    ours = {}
    for line in ours_out.splitlines():
        offset, length, status = line.split()
        ours[int(offset, 16)] = (int(length), int(status))

    compared = agreed = bad = 0
    known = collections.Counter()
    differences = collections.Counter()
    listing = []
    for i, (name, code) in enumerate(names):
        offset = i * SLOT
        if offset not in theirs:
            continue  # objdump ran past the slot start: counted with the case before
        length, text = theirs[offset]
        if '(bad)' in text:
            bad += 1
            continue
        compared += 1
        our_length, status = ours[offset]
        if status == 0 and our_length == length:
            agreed += 1
            continue
        reason = known_difference(name, args.mode)
        if reason:
            known[reason] += 1
            continue
        group = ' '.join(name.split()[:4]) if name.startswith(('vex', 'evex', 'xop')) else \
            ' '.join(name.split()[:3])
        differences[group] += 1
        listing.append('%s: %s -> decoder %d (%d), objdump %d %s' % (
            name, code.hex(' '), our_length, status, length, text))
    unexplained = sum(differences.values())
    print('mode %s: %d cases, %d compared (%d (bad) in objdump), %d agree, %d differ for '
          'known reasons, %d unexplained' % (args.mode, len(names), compared, bad, agreed,
                                             sum(known.values()), unexplained))
    for reason, count in known.most_common():
        print('  %5d  %s' % (count, reason))
    for group, count in sorted(differences.items()):
        print('  %5d  unexplained: %s' % (count, group))
    if args.list:
        print('\n'.join(listing))
    return 0 if unexplained == 0 else 1


if __name__ == '__main__':
    sys.exit(main())
