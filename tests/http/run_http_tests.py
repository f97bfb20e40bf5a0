#!/usr/bin/env python3
"""Runs the HTTP request tests against local servers only.

Usage: run_http_tests.py KIV_BINARY

Starts an HTTP server and an HTTPS server with a self-signed certificate
made here by openssl, both on 127.0.0.1, and finds a port nobody listens
on. Each tests/http/*.kiv then runs with their URLs in KIV_TEST_HTTP,
KIV_TEST_HTTPS and KIV_TEST_CLOSED; its output is checked against its
`; expect:` comments, and what the server received against the checks
below. The servers stop at the end.
"""
import os
import socket
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import server  # noqa: E402

DEFAULT_HEADERS = [
    ('Content-Type', 'application/x-www-form-urlencoded'),
    ('Accept-Charset', 'UTF-8'),
    ('User-Agent', 'Mozilla/5.0 (Windows NT 6.1; Win64; x64)'),
]


def header(request, name):
    values = [v for k, v in request['headers'] if k.lower() == name.lower()]
    return values[0] if len(values) == 1 else values or None


def check_read(requests):
    problems = []
    first = requests[0]
    if (first['method'], first['path'], first['body']) != ('GET', '/text', b''):
        problems.append('first request: %r' % first)
    for name, value in DEFAULT_HEADERS:
        if header(first, name) != value:
            problems.append('default header %s: %r' % (name, header(first, name)))
    paths = [r['path'] for r in requests]
    if paths[3:5] != ['/redirect', '/text']:
        problems.append('redirect not followed: %r' % paths)
    # The loop stops after at most 10 redirects.
    loops = paths.count('/loop')
    if not 1 <= loops <= 11:
        problems.append('%d requests for the redirect loop' % loops)
    return problems


def check_write(requests):
    want = [
        ('POST', 'héllo'.encode('utf-8'), {}),
        ('POST', b'\x00\xff', {}),
        ('POST', b'a b 3', {'X-Word': 'w', 'X-Set': 's', 'X-Text': '42', 'X-Lit': 'none'}),
        ('PUT', b'put body', {}),
        ('DELETE', b'', {}),
        ('PATCH', b'p', {'Content-Type': 'text/plain'}),
        ('HEAD', b'', {}),
        ('GET', b'', {}),
    ]
    problems = []
    if len(requests) != len(want):
        return ['%d requests arrived, expected %d: %r' % (len(requests), len(want), requests)]
    for i, (r, (method, body, headers)) in enumerate(zip(requests, want)):
        if (r['method'], r['body']) != (method, body):
            problems.append('request %d: %s %r, expected %s %r' % (i + 1, r['method'], r['body'], method, body))
        for name, value in headers.items():
            if header(r, name) != value:
                problems.append('request %d header %s: %r' % (i + 1, name, header(r, name)))
        # Given headers replace the defaults.
        if headers and header(r, 'Accept-Charset') is not None:
            problems.append('request %d has default headers beside its own' % (i + 1))
    if header(requests[0], 'Accept-Charset') != 'UTF-8':
        problems.append('a POST without headers lacks the defaults')
    return problems


CHECKS = {'read.kiv': check_read, 'write.kiv': check_write}


def expectations(path):
    out = []
    for line in open(path, encoding='utf-8'):
        s = line.strip()
        if s.startswith('; expect:'):
            out.append(s[len('; expect:'):].lstrip(' '))
    return out


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        cert, key = os.path.join(tmp, 'cert.pem'), os.path.join(tmp, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                        '-nodes', '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1'],
                       check=True, capture_output=True)
        plain = server.Server()
        secure = server.Server(cert, key)
        # Straight to the local servers, whatever proxy the host names.
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith('_proxy')}
        env.update(KIV_TEST_HTTP=plain.url, KIV_TEST_HTTPS=secure.url,
                   KIV_TEST_CLOSED='http://127.0.0.1:%d' % free_port(), no_proxy='*', NO_PROXY='*')
        failed = 0
        try:
            for name in sorted(f for f in os.listdir(HERE) if f.endswith('.kiv')):
                path = os.path.join(HERE, name)
                del plain.requests[:]
                p = subprocess.run([binary, path], capture_output=True, timeout=60, env=env,
                                   stdin=subprocess.DEVNULL)
                got = p.stdout.decode('utf-8', 'replace').splitlines()
                problems = []
                if p.returncode != 0:
                    problems.append('exit status %d: %s' % (p.returncode, p.stderr.decode('utf-8', 'replace')))
                want = expectations(path)
                if got != want:
                    problems.append('stdout:\n  expected: %r\n  got:      %r' % (want, got))
                if name in CHECKS:
                    problems += CHECKS[name](list(plain.requests))
                if problems:
                    failed += 1
                    print('FAIL %s\n%s' % (name, '\n'.join(problems)))
                else:
                    print('ok   %s' % name)
        finally:
            plain.stop()
            secure.stop()
    sys.exit(1 if failed else 0)


main()
