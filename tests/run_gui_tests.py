#!/usr/bin/env python3
"""Runs the GUI script tests, each under a display of its own.

Usage: run_gui_tests.py KIV_BINARY TEST_FILE_OR_DIR...
       run_gui_tests.py --inside KIV_BINARY TEST_FILE   (under xvfb-run)

Every test file is a Kiv script run by KIV_BINARY inside `xvfb-run -a`,
its output checked against its `; expect:` comments as the script tests
are. Its `; drive: COMMAND` lines, joined in order, make one shell
script run beside the program once it has started (xdotool moves,
clicks, types; `xdotool search --sync` waits for a window). `; wm:
openbox` starts openbox first (maximising, minimising and closing from
the frame need a window manager); `; display: none` runs the script
with no display at all. The program must end by itself within the time
limit.
"""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

HERE = os.path.dirname(os.path.abspath(__file__))
LIMIT = 15


def directives(path):
    out, drive, wm, display = [], [], None, True
    for line in open(path, encoding='utf-8', errors='replace'):
        s = line.strip()
        if s.startswith('; expect:'):
            out.append(s[len('; expect:'):].lstrip(' ') if len(s) > len('; expect:') else '')
        elif s.startswith('; drive:'):
            drive.append(s[len('; drive:'):].strip())
        elif s.startswith('; wm:'):
            wm = s[len('; wm:'):].strip()
        elif s == '; display: none':
            display = False
    return out, drive, wm, display


def environment():
    env = dict(os.environ)
    supp = os.path.join(HERE, 'gui', 'lsan.supp')
    env['LSAN_OPTIONS'] = ':'.join(filter(None, [env.get('LSAN_OPTIONS'), 'suppressions=' + supp,
                                                 'print_suppressions=0']))
    # GTK's accessibility bridge is a D-Bus client nothing here talks to.
    env['NO_AT_BRIDGE'] = '1'
    env['GTK_A11Y'] = 'none'
    return env


def inside(binary, path):
    """Runs one test under the display xvfb-run gave; prints problems."""
    want, drive, wm, _ = directives(path)
    env = environment()
    wm_proc = None
    if wm == 'openbox':
        wm_proc = subprocess.Popen(['openbox', '--sm-disable'], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        # Wait until the window manager has taken the root window.
        for _ in range(100):
            r = subprocess.run(['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], capture_output=True, env=env)
            if b'window id' in r.stdout:
                break
            time.sleep(0.05)
    kiv = subprocess.Popen([binary, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, env=env)
    problems = []
    driver = None
    if drive:
        driver = subprocess.Popen(['sh', '-c', '\n'.join(drive)], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
    try:
        got_out, got_err = kiv.communicate(timeout=LIMIT)
    except subprocess.TimeoutExpired:
        kiv.kill()
        got_out, got_err = kiv.communicate()
        problems.append('timed out')
    if driver:
        try:
            driver.wait(timeout=5)
        except subprocess.TimeoutExpired:
            driver.kill()
            driver.wait()
    if wm_proc:
        wm_proc.terminate()
        wm_proc.wait()
    got = got_out.decode('utf-8', 'replace').splitlines()
    if got != want:
        problems.append('stdout:\n  expected: %r\n  got:      %r' % (want, got))
    if kiv.returncode != 0 and 'timed out' not in problems:
        problems.append('exit status %d\n  stderr: %r' % (kiv.returncode, got_err.decode('utf-8', 'replace')))
    if problems:
        print('\n'.join(problems))
        return 1
    return 0


def main():
    args = sys.argv[1:]
    if args[0] == '--inside':
        sys.exit(inside(os.path.abspath(args[1]), args[2]))
    binary = os.path.abspath(args[0])
    tests = []
    for a in args[1:]:
        if os.path.isdir(a):
            tests += sorted(os.path.join(a, f) for f in os.listdir(a) if f.endswith('.kiv'))
        else:
            tests.append(a)
    failed = 0
    for t in tests:
        _, _, _, display = directives(t)
        if display:
            cmd = ['xvfb-run', '-a', '-s', '-screen 0 1024x768x24', sys.executable, os.path.abspath(__file__),
                   '--inside', binary, t]
            env = environment()
        else:
            cmd = [sys.executable, os.path.abspath(__file__), '--inside', binary, t]
            env = environment()
            env.pop('DISPLAY', None)
            env.pop('WAYLAND_DISPLAY', None)
        p = subprocess.run(cmd, capture_output=True, env=env, stdin=subprocess.DEVNULL)
        name = os.path.basename(t)
        if p.returncode:
            failed += 1
            print('FAIL %s\n%s%s' % (name, p.stdout.decode('utf-8', 'replace'), p.stderr.decode('utf-8', 'replace')))
        else:
            print('ok   %s' % name)
    print('%d passed, %d failed' % (len(tests) - failed, failed))
    sys.exit(1 if failed else 0)


main()
