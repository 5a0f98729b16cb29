#!/usr/bin/env python3
"""insn_lengths fails with one line on standard error and exit code 1 when it cannot write its
output or an input line is longer than 255 characters, and answers no offset twice.

usage: insn_lengths_errors.py --insn-lengths TOOL write-error|long-line
"""
import argparse
import subprocess
import sys


def run(tool, offsets, stdout):
    return subprocess.run([tool, '--mode', '64', tool], input=offsets.encode(), stdout=stdout,
                          stderr=subprocess.PIPE)


def expect(result, stderr_text, stdout_lines):
    errors = result.stderr.decode().splitlines()
    faults = []
    if result.returncode != 1:
        faults.append('exit code %d, not 1' % result.returncode)
    if len(errors) != 1 or stderr_text not in errors[0]:
        faults.append('standard error %r, not one line with %r' % (errors, stderr_text))
    if stdout_lines is not None:
        got = result.stdout.decode().splitlines()
        if got != stdout_lines:
            faults.append('output %r, not %r' % (got, stdout_lines))
    for fault in faults:
        print('FAIL: ' + fault)
    return 1 if faults else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--insn-lengths', required=True)
    parser.add_argument('case', choices=['write-error', 'long-line'])
    args = parser.parse_args()
    tool = args.insn_lengths

    if args.case == 'write-error':
        with open('/dev/full', 'wb') as full:
            result = run(tool, '0\n1\n', full)
        return expect(result, 'cannot write the output', None)

    # 256 characters: the offset 0 written with leading zeros, one character too long. Its
    # first 255 characters alone would be a valid offset.
    first = run(tool, '0\n', subprocess.PIPE).stdout.decode().splitlines()
    long_line = '0' * 256
    result = run(tool, '0\n' + long_line + '\n4\n', subprocess.PIPE)
    status = expect(result, 'line 2: longer than 255 characters', first)
    # 255 characters are still one offset.
    edge = run(tool, '0' * 255 + '\n', subprocess.PIPE)
    if edge.returncode != 0 or len(edge.stdout.decode().splitlines()) != 1:
        print('FAIL: a line of 255 characters: exit code %d, output %r'
              % (edge.returncode, edge.stdout.decode()))
        status = 1
    return status


if __name__ == '__main__':
    sys.exit(main())
