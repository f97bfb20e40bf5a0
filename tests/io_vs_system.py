#!/usr/bin/env python3
"""Checks the file service and the host services against the system.

Usage: io_vs_system.py KIV_BINARY [CHECK...]

Each check runs Kiv scripts in a temporary folder of its own and compares
what they print with what the system says: directory listings with
`ls -A` (as sets, names that are not valid UTF-8 included), query with
stat, size? and reads of a sparse 5 GiB file, checksums with hashlib and
zlib, reads from a pipe, os-info with uname and /etc/os-release, list-env
under `env -i`, the command line with quoted arguments, and browse through
a stub xdg-open that records its arguments. CHECK names the checks to run
(listings, query, sparse, checksums, pipes, os_info, environment,
command_line, browse); all by default. Prints `N checked, N failed`; the
exit status is 1 on any failure.
"""
import datetime as dt
import hashlib
import os
import platform
import shlex
import subprocess
import sys
import tempfile
import zlib

KIV = None
failures = []
checked = 0


def run(folder, source, args=(), env=None, stdin=None):
    """Runs a script in [folder]; answers its standard output as bytes."""
    path = os.path.join(folder, 'script.kiv')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('Kiv []\n' + source)
    p = subprocess.run([KIV, path, *args], cwd=folder, capture_output=True, timeout=60, env=env, input=stdin)
    if p.returncode != 0:
        raise AssertionError('status %d: %s' % (p.returncode, p.stderr.decode('utf-8', 'replace')))
    return p.stdout


def lines(out):
    # Names that were not valid UTF-8 come back as U+DC80-U+DCFF, which
    # the console writes in their 3-byte form.
    return out.decode('utf-8', 'surrogatepass').splitlines()


def check(name, got, want):
    global checked
    checked += 1
    if got != want:
        failures.append('%s:\n  expected: %r\n  got:      %r' % (name, want, got))


def listings():
    with tempfile.TemporaryDirectory() as top:
        d = os.path.join(top, 'list')
        os.mkdir(d)
        for n in [b'plain.txt', b'with space.txt', 'ünïcödé €.txt'.encode(), b'.dot', b'bad\xff\xfe.bin',
                  b'mixed\xc3.txt']:
            with open(os.path.join(d.encode(), n), 'wb') as f:
                f.write(b'x' * len(n))
        for n in [b'sub', b'.hiddendir', 'dîr'.encode()]:
            os.mkdir(os.path.join(d.encode(), n))
        os.symlink('plain.txt', os.path.join(d, 'link.txt'))
        ls = subprocess.run(['ls', '-A', '-p', '-1', d], capture_output=True, check=True).stdout
        want = set(ls.decode('utf-8', 'surrogateescape').splitlines())
        # Each entry once per line, then its size: a listed name must lead
        # back to its file.
        out = lines(run(top, 'foreach f read %list/ [print f print any [size? append copy %list/ f "dir"]]'))
        got = set(out[0::2])
        check('listing against ls -A', got, want)
        for name, size in zip(out[0::2], out[1::2]):
            expect = 'dir' if name.endswith('/') else str(len(os.fsencode(name.replace('link.txt', 'plain.txt'))))
            check('size? of listed %r' % name, size, expect)
        # A listed name that is not valid UTF-8 can be renamed and deleted.
        out = lines(run(top, '''set-current-dir %list/
            foreach f read %./ [if find f "bad" [print rename f %renamed.bin print delete %renamed.bin]]'''))
        check('rename and delete of a name that is not UTF-8', out, ['true', 'true'])
        check('the file is gone', os.path.exists(os.path.join(d.encode(), b'bad\xff\xfe.bin')), False)


def query():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'q.txt')
        open(path, 'w').close()
        stamp = dt.datetime(2021, 3, 4, 5, 6, 7, tzinfo=dt.timezone.utc).timestamp()
        os.utime(path, ns=(int(stamp) * 10**9 + 891234567,) * 2)
        fresh = os.path.join(d, 'fresh.txt')
        open(fresh, 'w').close()
        out = lines(run(d, '''foreach f [%q.txt %fresh.txt] [
            t: query f
            print [t/year t/month t/day t/hour t/minute to integer! t/second * 1000 + 0.5 t/zone]
        ]'''))
        want = []
        for p in (path, fresh):
            ns = os.stat(p).st_mtime_ns
            t = dt.datetime.fromtimestamp(ns // 10**9, dt.timezone.utc)
            millis = t.second * 1000 + ns % 10**9 // 10**6
            want.append('%d %d %d %d %d %d 0:00:00' % (t.year, t.month, t.day, t.hour, t.minute, millis))
        check('query against stat', out, want)


def sparse():
    # Sizes and offsets were 32-bit: a 5 GiB file was sized and read wrapped.
    with tempfile.TemporaryDirectory() as d:
        size = 5 * 2**30
        with open(os.path.join(d, 'big.bin'), 'wb') as f:
            f.truncate(size)
            f.seek(size - 3)
            f.write(b'END')
        out = lines(run(d, '''
            print size? %big.bin
            e: try [read/binary %big.bin]
            print [e/id mold e/arg1]
            print mold read/binary/seek %big.bin 5368709117.0
            print mold read/binary/seek/part %big.bin 4294967296.0 4
        '''))
        check('a sparse 5 GiB file', out, ['5368709120.0', 'size-limit %big.bin', '#{454E44}', '#{00000000}'])


def checksums():
    with tempfile.TemporaryDirectory() as d:
        data = bytes((i * 7919 + i // 13) % 256 for i in range(200000)) + 'tëxt\n'.encode()
        with open(os.path.join(d, 'data.bin'), 'wb') as f:
            f.write(data)
        out = lines(run(d, '''foreach m [md5 sha1 sha256 sha384 sha512] [print mold/flat checksum %data.bin m]
            print checksum %data.bin 'crc32
            print checksum %data.bin 'adler32'''))
        want = ['#{%s}' % hashlib.new(m, data).hexdigest().upper() for m in ['md5', 'sha1', 'sha256', 'sha384', 'sha512']]
        signed = lambda v: v - 2**32 if v >= 2**31 else v
        want += [str(signed(zlib.crc32(data))), str(signed(zlib.adler32(data)))]
        check('checksum of a file against hashlib', out, want)
        # A missing file cannot be read.
        out = lines(run(d, "e: try [checksum %missing.bin 'md5] print e/id"))
        check('checksum of a missing file', out, ['cannot-open'])


def pipes():
    with tempfile.TemporaryDirectory() as d:
        text = b'one\r\ntwo\nthree'
        for source, want in [('print mold read %/dev/stdin', ['"one^/two^/three"']),
                             ('print mold read/lines %/dev/stdin', ['["one" "two" "three"]']),
                             ('print mold read/binary/seek/part %/dev/stdin 5 3', ['#{74776F}']),
                             ('print mold read/seek %/dev/stdin 99', ['""'])]:
            check('a pipe: ' + source, lines(run(d, source, stdin=text)), want)


def os_info():
    with tempfile.TemporaryDirectory() as d:
        out = lines(run(d, 'o: os-info print o/name print o/arch print o/version print o/build print type? o/arch'))
        name = 'Linux'
        if os.path.exists('/etc/os-release'):
            for line in open('/etc/os-release', encoding='utf-8'):
                if line.startswith('PRETTY_NAME='):
                    name = shlex.split(line[len('PRETTY_NAME='):])[0] or 'Linux'
        machine = platform.machine()
        arch = {'x86_64': 'x86-64', 'aarch64': 'ARM64', 'ia64': 'IA-64'}.get(machine)
        if arch is None:
            arch = 'x86-32' if machine in ('i386', 'i486', 'i586', 'i686') else 'ARM' if machine.startswith('arm') else 'Unknown'
        numbers = []
        digits = ''
        for c in platform.release() + ' ':
            if c.isdigit():
                digits += c
            elif digits:
                numbers.append(int(digits))
                digits = ''
        numbers = (numbers + [0, 0, 0, 0])[:4]
        version = '.'.join(str(min(n, 255)) for n in numbers[:3])
        check('os-info against uname and os-release', out, [name, arch, version, str(numbers[3]), 'word'])


def environment():
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'script.kiv')
        with open(path, 'w') as f:
            f.write('Kiv []\nforeach [k v] body-of list-env [print mold reduce [k v]]\nprint length? list-env\n')
        env = ['env', '-i', 'PLAIN=1', 'EQUALS=a=b==c', 'EMPTY=', 'SPACE=x y', 'ÜTF=ä']
        out = subprocess.run([*env, KIV, path], capture_output=True, check=True, cwd=d).stdout
        check('list-env under env -i', lines(out),
              ['["PLAIN" "1"]', '["EQUALS" "a=b==c"]', '["EMPTY" ""]', '["SPACE" "x y"]', '["ÜTF" "ä"]', '5'])


def command_line():
    with tempfile.TemporaryDirectory() as d:
        args = ['a b', 'say "hi"', '', 'back\\slash"', 'semi;colon', '$(touch pwned)']
        # The console takes the script out of both forms of the arguments.
        out = lines(run(d, 'foreach a system/options/args [print mold a] print system/script/args', args))
        want = ['"a b"', '{say "hi"}', '""', '{back\\slash"}', '"semi;colon"', '"$(touch pwned)"']
        want.append(r'"a b" "say \"hi\"" "" "back\slash\"" semi;colon "$(touch pwned)"')
        check('the command line with quoted arguments', out, want)
        check('no argument ran as a command', os.path.exists(os.path.join(d, 'pwned')), False)


def browse():
    with tempfile.TemporaryDirectory() as d:
        stub = os.path.join(d, 'stub')
        os.mkdir(stub)
        record = os.path.join(d, 'record.txt')
        with open(os.path.join(stub, 'xdg-open'), 'w') as f:
            f.write('#!/bin/sh\n{ printf "%%s|" "$#"; printf "%%s|" "$@"; echo; } >> "%s"\n' % record)
        os.chmod(os.path.join(stub, 'xdg-open'), 0o755)
        env = dict(os.environ, PATH=stub + os.pathsep + os.environ.get('PATH', ''))
        url = 'http://example.com/a b?q=1;touch pwned&r=$(touch pwned2)`touch pwned3`'
        out = lines(run(d, '''
            wait-for: func [n] [loop 200 [if all [exists? %record.txt n = length? read/lines %record.txt] [break] wait 0.01]]
            print type? browse to url! "URL"
            wait-for 1
            print type? browse %"some dir/doc.txt"
            wait-for 2
            print type? browse %-x.txt
            wait-for 3
        '''.replace('URL', url.replace('"', '^"')), env=env))
        check('browse gives unset', out, ['unset', 'unset', 'unset'])
        got = open(record).read().splitlines() if os.path.exists(record) else []
        check('browse hands xdg-open one argument', got,
              ['1|%s|' % url, '1|some dir/doc.txt|', '1|./-x.txt|'])
        for p in ('pwned', 'pwned2', 'pwned3'):
            check('no shell ran ' + p, os.path.exists(os.path.join(d, p)), False)
        # Without an opener nothing is reported.
        out = lines(run(d, 'print type? browse http://example.com/', env=dict(os.environ, PATH=d)))
        check('browse without xdg-open', out, ['unset'])


def main():
    global KIV
    KIV = os.path.abspath(sys.argv[1])
    tests = (listings, query, sparse, checksums, pipes, os_info, environment, command_line, browse)
    chosen = sys.argv[2:]
    for test in tests:
        if chosen and test.__name__ not in chosen:
            continue
        try:
            test()
        except Exception as e:  # a script that failed to run
            failures.append('%s: %s' % (test.__name__, e))
    for f in failures:
        print('FAIL ' + f)
    print('%d checked, %d failed' % (checked, len(failures)))
    sys.exit(1 if failures else 0)


main()
