#!/usr/bin/env python3
"""Checks clean-path, split-path and path-thru against Python.

Usage: paths_vs_python.py KIV_BINARY [CASES [SEED]]

Generates CASES absolute paths of short segments, "." , ".." and empty
segments (a fixed seed by default, so a failure repeats), and URLs.
One Kiv script prints, one per line, each path cleaned, its split, and the
thru-cache file of each URL; every line is compared with posixpath.normpath
and posixpath.split (where clean-path's result may keep a trailing slash,
which normpath drops) and with hashlib.md5 of the URL. Prints the first mismatches and
`N checked, N failed`; the exit status is 1 on any mismatch.
"""
import hashlib
import posixpath
import random
import subprocess
import sys
import tempfile

SEGMENTS = ['a', 'b', 'cd', 'e.f', '..', '.', '', '...', 'g..', '.h']


def make_path(rng):
    parts = [rng.choice(['a', 'x', '..', '.', 'y.z'])]
    parts += [rng.choice(SEGMENTS) for _ in range(rng.randint(0, 6))]
    path = '/' + '/'.join(parts)
    if rng.random() < 0.3:
        path += '/'
    return path


def keeps_slash(path):
    """clean-path ends a result with a slash when, reading the segments
    from the end, an empty one comes before the last one that stays."""
    pending = 0
    for seg in reversed(path.split('/')[1:]):
        if seg == '':
            return True
        if seg == '..':
            pending += 1
        elif seg == '.':
            continue
        elif pending:
            pending -= 1
        else:
            return False
    return False


def want_clean(path):
    norm = posixpath.normpath(path)
    if keeps_slash(path) and norm != '/':
        norm += '/'
    return norm


def want_split(clean):
    """split-path of a cleaned path: the directory keeps its slash."""
    if clean == '/':
        return ['/', 'none']
    body = clean.rstrip('/')
    head, tail = posixpath.split(body)
    if not head.endswith('/'):
        head += '/'
    if clean.endswith('/') or tail in ('.', '..'):
        tail += '/'
    return [head, tail]


def main():
    binary = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 2026)
    paths = [make_path(rng) for _ in range(cases)]
    urls = ['http://h%d.example/p/%d?q=%d' % (i, rng.randint(0, 99999), i) for i in range(cases // 10)]
    with tempfile.TemporaryDirectory() as cache:
        lines = ['Kiv []', 'system/options/cache: %s' % ('%' + cache + '/')]
        for p in paths:
            lines.append('c: clean-path to file! {%s} print c' % p)
            lines.append('s: split-path c print [to string! s/1 either s/2 [to string! s/2] ["none"]]')
        for u in urls:
            lines.append('print path-thru %s' % u)
        with tempfile.NamedTemporaryFile('w', suffix='.kiv', delete=False) as f:
            f.write('\n'.join(lines) + '\n')
            script = f.name
        p = subprocess.run([binary, script], capture_output=True, timeout=60)
        got = p.stdout.decode('utf-8', 'replace').splitlines()
        want = []
        for path in paths:
            clean = want_clean(path)
            want.append(clean)
            want.append(' '.join(want_split(clean)))
        for u in urls:
            digest = hashlib.md5(u.encode()).hexdigest().upper()
            want.append('%s/cache/%s/%s' % (cache, digest[:2], digest))
    checked = failed = 0
    for i, w in enumerate(want):
        g = got[i] if i < len(got) else '<missing>'
        checked += 1
        if g != w:
            failed += 1
            if failed <= 10:
                what = paths[i // 2] if i < 2 * len(paths) else urls[i - 2 * len(paths)]
                print('MISMATCH %r: got %r, want %r' % (what, g, w))
    if p.returncode != 0:
        failed += 1
        print('exit status %d: %s' % (p.returncode, p.stderr.decode('utf-8', 'replace')))
    print('%d checked, %d failed' % (checked, failed))
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
