#!/usr/bin/env python3
"""Runs the Kiv script tests.

Usage: run_kiv_tests.py [--jobs N] KIV_BINARY TEST_DIR

Every TEST_DIR/**/*.kiv is run with KIV_BINARY. Its `; expect: TEXT`
comments list, in order, the lines it must print on standard output;
`; expect error: TEXT` the lines of an error report on standard error
(the script then must end with the error status); `; expect status: N`
the exit status it must end with; `; stdout to: PATH` sends its standard
output to that file (such as /dev/full) instead of a pipe; `; console
input` runs the read-eval-print loop instead, with the lines after the
header line as its input, less these comments (the banner and prompts
are part of the output). A script
without any expectation must simply end with status 0.
"""
import concurrent.futures
import os
import subprocess
import sys

# Text is drawn and measured with the test fonts only; the sanitizer
# build's leak check passes over the lasting caches of the font and text
# libraries.
HERE = os.path.dirname(os.path.abspath(__file__))
os.environ.setdefault('FONTCONFIG_FILE', os.path.join(HERE, 'fonts', 'fonts.conf'))
os.environ.setdefault('LSAN_OPTIONS', 'suppressions=' + os.path.join(HERE, 'lsan.supp'))


def expectations(path):
    out, err, status, stdout_to = [], [], None, None
    for line in open(path, encoding='utf-8', errors='replace'):
        s = line.strip()
        if s == '; console input':
            stdout_to = 'console'
        elif s.startswith('; stdout to:'):
            stdout_to = s[len('; stdout to:'):].strip()
        elif s.startswith('; expect status:'):
            status = int(s[len('; expect status:'):])
        elif s.startswith('; expect error:'):
            err.append(s[len('; expect error:'):].strip())
        elif s.startswith('; expect:'):
            out.append(s[len('; expect:'):].lstrip(' ') if len(s) > len('; expect:') else '')
    return out, err, status, stdout_to


def run(binary, path):
    want_out, want_err, want_status, stdout_to = expectations(path)
    try:
        if stdout_to == 'console':
            with open(path, 'rb') as f:
                lines = f.read().split(b'\n')[1:]
            text = b'\n'.join(l for l in lines if not l.strip().startswith((b'; expect', b'; console')))
            p = subprocess.run([binary], capture_output=True, timeout=60, input=text)
        elif stdout_to:
            with open(stdout_to, 'wb') as sink:
                p = subprocess.run([binary, path], stdout=sink, stderr=subprocess.PIPE, timeout=60,
                                   stdin=subprocess.DEVNULL)
        else:
            p = subprocess.run([binary, path], capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return 'timed out'
    got_out = (p.stdout or b'').decode('utf-8', 'replace').splitlines()
    got_err = p.stderr.decode('utf-8', 'replace').splitlines()
    problems = []
    if got_out != want_out:
        problems.append('stdout:\n  expected: %r\n  got:      %r' % (want_out, got_out))
    if want_status is not None:
        if got_err[:len(want_err)] != want_err:
            problems.append('stderr:\n  expected: %r\n  got:      %r' % (want_err, got_err))
        if p.returncode != want_status:
            problems.append('exit status %d, expected %d\n  stderr: %r' % (p.returncode, want_status, got_err))
    elif want_err:
        if got_err[:len(want_err)] != want_err:
            problems.append('stderr:\n  expected: %r\n  got:      %r' % (want_err, got_err))
        if p.returncode != 254:
            problems.append('exit status %d, expected 254 (-2)' % p.returncode)
    elif p.returncode != 0:
        problems.append('exit status %d\n  stderr: %r' % (p.returncode, got_err))
    return '\n'.join(problems)


def main():
    args = sys.argv[1:]
    jobs = 1
    if args[0] == '--jobs':
        jobs, args = int(args[1]), args[2:]
    binary, root = os.path.abspath(args[0]), args[1]
    tests = []
    for d, _, files in os.walk(root):
        tests += [os.path.join(d, f) for f in files if f.endswith('.kiv')]
    tests.sort()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        problems = list(pool.map(lambda t: run(binary, t), tests))
    passed = failed = 0
    for t, problem in zip(tests, problems):
        name = os.path.relpath(t, root)
        if problem:
            failed += 1
            print('FAIL %s\n%s' % (name, problem))
        else:
            passed += 1
    print('%d passed, %d failed' % (passed, failed))
    sys.exit(1 if failed else 0)


main()
