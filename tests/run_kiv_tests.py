#!/usr/bin/env python3
"""Runs the Kiv script tests.

Usage: run_kiv_tests.py KIV_BINARY TEST_DIR

Every TEST_DIR/**/*.kiv is run with KIV_BINARY. Its `; expect: TEXT`
comments list, in order, the lines it must print on standard output;
`; expect error: TEXT` the lines of an error report on standard error
(the script then must end with the error status). A script without any
expectation must simply end with status 0.
"""
import os
import subprocess
import sys


def expectations(path):
    out, err = [], []
    for line in open(path, encoding='utf-8'):
        s = line.strip()
        if s.startswith('; expect error:'):
            err.append(s[len('; expect error:'):].strip())
        elif s.startswith('; expect:'):
            out.append(s[len('; expect:'):].lstrip(' ') if len(s) > len('; expect:') else '')
    return out, err


def run(binary, path):
    want_out, want_err = expectations(path)
    try:
        p = subprocess.run([binary, path], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return 'timed out'
    got_out = p.stdout.decode('utf-8', 'replace').splitlines()
    got_err = p.stderr.decode('utf-8', 'replace').splitlines()
    problems = []
    if got_out != want_out:
        problems.append('stdout:\n  expected: %r\n  got:      %r' % (want_out, got_out))
    if want_err:
        if got_err[:len(want_err)] != want_err:
            problems.append('stderr:\n  expected: %r\n  got:      %r' % (want_err, got_err))
        if p.returncode != 254:
            problems.append('exit status %d, expected 254 (-2)' % p.returncode)
    elif p.returncode != 0:
        problems.append('exit status %d\n  stderr: %r' % (p.returncode, got_err))
    return '\n'.join(problems)


def main():
    binary, root = os.path.abspath(sys.argv[1]), sys.argv[2]
    tests = []
    for d, _, files in os.walk(root):
        tests += [os.path.join(d, f) for f in files if f.endswith('.kiv')]
    passed = failed = 0
    for t in sorted(tests):
        problem = run(binary, t)
        name = os.path.relpath(t, root)
        if problem:
            failed += 1
            print('FAIL %s\n%s' % (name, problem))
        else:
            passed += 1
    print('%d passed, %d failed' % (passed, failed))
    sys.exit(1 if failed else 0)


main()
