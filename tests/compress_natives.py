#!/usr/bin/env python3
"""Checks the natives compress and decompress against Python's zlib and
gzip modules and the gzip command.

Usage: compress_natives.py KIV_BINARY

Over a small corpus (empty, one byte, one byte repeated, random bytes for
stored blocks, inputs around the 16,384-token block boundary, text and an
executable of this machine), one Kiv script prints what compress gives
for each method; Python decodes each stream (zlib with wbits 15 and -15,
gzip.decompress, and `gzip -t` / `gzip -dc` on a file). A second script
decodes, with decompress, the streams that Python and the gzip command
made at several levels and strategies, and prints whether each gives the
data back. Prints the failures and `N passed, N failed`; the exit status
is 1 on any failure.
"""
import gzip
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import zlib


def corpus():
    rng = random.Random(19)
    samples = [
        ('empty', b''),
        ('one byte', b'A'),
        ('one byte 300 times', b'x' * 300),
        ('random 70,000 bytes', rng.randbytes(70000)),
        ('random 16,384 bytes', rng.randbytes(16384)),
        ('random 16,385 bytes', rng.randbytes(16385)),
        ('text then a repeat', b'the quick brown fox ' * 900 + rng.randbytes(2000)),
    ]
    for name, path in (('text', '/usr/share/common-licenses/GPL-3'), ('executable', '/bin/ls')):
        if os.path.exists(path):
            with open(path, 'rb') as f:
                samples.append((name, f.read(40000)))
    return samples


def run_kiv(kiv, text, workdir):
    path = os.path.join(workdir, 'script.kiv')
    with open(path, 'w', encoding='utf-8') as f:
        f.write('Kiv []\n' + text)
    done = subprocess.run([kiv, path], capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode('utf-8', 'replace')[-2000:] + done.stderr.decode('utf-8', 'replace'))
    return done.stdout.decode('utf-8', 'replace')


def binary_literal(data):
    return '#{' + data.hex() + '}'


def our_streams(kiv, samples, workdir):
    """The output of compress for each sample and method, by (index, method)."""
    lines = []
    for i, (_, data) in enumerate(samples):
        lines.append('d: ' + binary_literal(data))
        for method in ('deflate', 'zlib', 'gzip'):
            lines.append('print "== %d %s"' % (i, method))
            lines.append("print compress d '%s" % method)
    out = run_kiv(kiv, '\n'.join(lines) + '\n', workdir)
    streams = {}
    for m in re.finditer(r'== (\d+) (\w+)\n#\{([0-9A-F\s]*)\}', out):
        streams[(int(m.group(1)), m.group(2))] = bytes.fromhex(re.sub(r'\s', '', m.group(3)))
    return streams


def gzip_command(stream, workdir):
    """`gzip -t` and `gzip -dc` on a file holding the stream."""
    path = os.path.join(workdir, 'stream.gz')
    with open(path, 'wb') as f:
        f.write(stream)
    tested = subprocess.run(['gzip', '-t', path], capture_output=True).returncode == 0
    done = subprocess.run(['gzip', '-dc', path], capture_output=True)
    return tested, done.stdout if done.returncode == 0 else None


def decoders(method, stream, workdir):
    """Each external decoder's reading of one of our streams, by name."""
    try_ = lambda f: (lambda: f(stream))
    if method == 'deflate':
        return {'zlib -15': try_(lambda s: zlib.decompress(s, -15))}
    if method == 'zlib':
        return {'zlib 15': try_(lambda s: zlib.decompress(s, 15))}
    found = {'gzip module': try_(gzip.decompress)}
    if shutil.which('gzip'):
        def command(_):
            tested, data = gzip_command(stream, workdir)
            return data if tested else None
        found['gzip command'] = try_(command)
    return found


def their_streams(data, workdir):
    """Streams of zlib at several levels and strategies, and of gzip."""
    out = []
    for level in (0, 1, 6, 9):
        out.append(('zlib level %d' % level, 'zlib', zlib.compress(data, level)))
    for name, strategy in (('fixed', zlib.Z_FIXED), ('huffman only', zlib.Z_HUFFMAN_ONLY), ('rle', zlib.Z_RLE)):
        c = zlib.compressobj(6, zlib.DEFLATED, -15, 8, strategy)
        out.append(('raw ' + name, 'deflate', c.compress(data) + c.flush()))
    out.append(('gzip module', 'gzip', gzip.compress(data, mtime=0)))
    if shutil.which('gzip'):
        # Compressing a named file stores its name: the header's FNAME field.
        path = os.path.join(workdir, 'sample.bin')
        with open(path, 'wb') as f:
            f.write(data)
        made = subprocess.run(['gzip', '-c', '-N', path], capture_output=True)
        if made.returncode == 0:
            out.append(('gzip command', 'gzip', made.stdout))
    return out


def main():
    kiv = sys.argv[1]
    samples = corpus()
    failures = []
    passed = 0
    with tempfile.TemporaryDirectory() as workdir:
        streams = our_streams(kiv, samples, workdir)
        for i, (name, data) in enumerate(samples):
            for method in ('deflate', 'zlib', 'gzip'):
                stream = streams.get((i, method))
                if stream is None:
                    failures.append('%s: compress %s printed no stream' % (name, method))
                    continue
                for decoder, decode in decoders(method, stream, workdir).items():
                    try:
                        back = decode()
                    except Exception as e:  # a decoder that refuses the stream
                        back = None
                        failures.append('%s: %s refused our %s stream: %s' % (name, decoder, method, e))
                        continue
                    if back == data:
                        passed += 1
                    else:
                        failures.append('%s: %s decoded our %s stream wrongly' % (name, decoder, method))

        lines, labels = [], []
        for name, data in samples:
            lines.append('d: ' + binary_literal(data))
            for label, method, stream in their_streams(data, workdir):
                labels.append('%s: %s' % (name, label))
                lines.append("print equal? d decompress %s '%s" % (binary_literal(stream), method))
        out = run_kiv(kiv, '\n'.join(lines) + '\n', workdir).split()
        for k, label in enumerate(labels):
            if k < len(out) and out[k] == 'true':
                passed += 1
            else:
                failures.append('%s: decompress gave %s' % (label, out[k] if k < len(out) else 'nothing'))

    for f in failures[:20]:
        print(f)
    print('%d passed, %d failed' % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
