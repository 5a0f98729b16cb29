#!/usr/bin/env python3
"""Compares the decoder's instruction lengths with objdump's at every instruction start
objdump finds in the executable sections of real binaries.

usage: differential.py --insn-lengths TOOL --mode 64|32 [--min-agreement PERCENT]
                       [--min-xop COUNT] FILE...

Prints the agreement and every class of difference with a count and examples; fails when
the agreement is below the minimum.
"""
import argparse
import collections
import re
import subprocess
import sys

LINE = re.compile(r'^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t?(.*)$')


def sections(path):
    """(name, address, file offset, size) of the sections objdump disassembles with -d."""
    out = subprocess.run(['readelf', '-SW', path], check=True, capture_output=True,
                         text=True).stdout
    result = []
    for line in out.splitlines():
        m = re.match(r'^\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)'
                     r'\s+\S+\s+(\S*)', line)
        if m and m.group(2) == 'PROGBITS' and 'X' in m.group(6):
            result.append((m.group(1), int(m.group(3), 16), int(m.group(4), 16),
                           int(m.group(5), 16)))
    return result


def objdump_starts(path, section):
    """[(file offset, length, text)] for every instruction objdump prints in section."""
    name, address, offset, _ = section
    out = subprocess.run(['objdump', '-d', '-w', '--insn-width=15', '-j', name, path],
                         check=True, capture_output=True, text=True).stdout
    starts = []
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        length = len(m.group(2).split())
        starts.append((int(m.group(1), 16) - address + offset, length, m.group(3).strip()))
    return starts


def decoder_lengths(tool, mode, path, offsets):
    data = ''.join('%x\n' % o for o in offsets)
    out = subprocess.run([tool, '--mode', mode, path], input=data, check=True,
                         capture_output=True, text=True).stdout
    result = {}
    for line in out.splitlines():
        offset, length, status = line.split()
        result[int(offset, 16)] = (int(length), int(status))
    return result


LEGACY_PREFIXES = {0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65, 0x66, 0x67, 0xf0, 0xf2, 0xf3}


def is_xop(code):
    """True when code begins, after legacy prefixes, with an XOP prefix: 0x8f and a map
    field of 8 or more."""
    i = 0
    while i < len(code) and code[i] in LEGACY_PREFIXES:
        i += 1
    return i + 1 < len(code) and code[i] == 0x8f and code[i + 1] & 0x1f >= 8


def classify(code, text, ours, theirs, status):
    """A short name for a class of difference."""
    if code[:1] == b'\x9b' and status == 0 and ours == 1:
        return 'FWAIT, an instruction of its own, which objdump joins to the x87 one after it'
    if text.startswith('(bad)') or ' (bad)' in text:
        return '(bad) in objdump'
    mnemonic = text.split()[0] if text else '?'
    if status == -22:
        return 'decoder rejects: ' + mnemonic
    if status == -61:
        return 'decoder runs out of bytes: ' + mnemonic
    return 'length %d, objdump %d: %s' % (ours, theirs, mnemonic)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--insn-lengths', required=True)
    parser.add_argument('--mode', choices=['64', '32'], required=True)
    parser.add_argument('--min-agreement', type=float, default=99.9)
    parser.add_argument('--min-xop', type=int, default=0,
                        help='fail unless objdump decodes at least this many XOP instructions')
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()

    total = agreed = vex = evex = xop = 0
    size = 0
    classes = collections.Counter()
    examples = collections.defaultdict(list)
    for path in args.files:
        with open(path, 'rb') as f:
            raw = f.read()
        for section in sections(path):
            size += section[3]
            starts = objdump_starts(path, section)
            ours = decoder_lengths(args.insn_lengths, args.mode, path, [s[0] for s in starts])
            for offset, length, text in starts:
                total += 1
                b = raw[offset:offset + length]
                if args.mode == '64' or (len(b) > 1 and b[1] >= 0xc0):
                    vex += any(b[i] in (0xc4, 0xc5) for i in range(min(len(b), 5))) and \
                        re.match(r'^(\{\S+\} )?v', text) is not None
                    evex += any(b[i] == 0x62 for i in range(min(len(b), 5))) and \
                        re.match(r'^(\{\S+\} )?v', text) is not None
                xop += is_xop(b) and '(bad)' not in text
                our_length, status = ours[offset]
                if status == 0 and our_length == length:
                    agreed += 1
                    continue
                name = classify(b, text, our_length, length, status)
                classes[name] += 1
                if len(examples[name]) < 3:
                    examples[name].append('%s+%#x: %s  (%s)' % (path, offset, b.hex(' '), text))

    percent = 100.0 * agreed / total if total else 0.0
    print('mode %s: %d files, %.2f MB of code, %d instruction starts (%d VEX-like, %d EVEX-like, '
          '%d XOP-like)' % (args.mode, len(args.files), size / 1e6, total, vex, evex, xop))
    print('agreement: %d of %d = %.4f%%; %d differ' % (agreed, total, percent, total - agreed))
    for name, count in classes.most_common():
        print('  %6d  %s' % (count, name))
        for e in examples[name]:
            print('            ' + e)
    if percent < args.min_agreement:
        print('FAIL: agreement below %.3f%%' % args.min_agreement)
        return 1
    if xop < args.min_xop:
        print('FAIL: %d XOP instructions, fewer than %d' % (xop, args.min_xop))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
