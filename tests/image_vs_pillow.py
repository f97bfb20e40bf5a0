#!/usr/bin/env python3
"""Checks Kiv's image codecs against Pillow.

Usage: image_vs_pillow.py KIV_BINARY

Image files of every format and many kinds (grey, palette, 16-bit,
interlaced, progressive, CMYK, RLE, bit fields, top-down rows ...) are
made in a temporary folder, by Pillow or by the small writers below for
the kinds Pillow does not write. Kiv decodes each one, and its pixels must
be those Pillow reads from the same file. Then Kiv encodes a known image
in every format, and Pillow must read back the same pixels (JPEG within a
small error).
"""
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    from PIL import Image
except ImportError:
    # The distribution's interpreter carries Pillow when another python3
    # comes first on the path.
    if os.path.exists('/usr/bin/python3') and os.path.realpath(sys.executable) != os.path.realpath('/usr/bin/python3'):
        os.execv('/usr/bin/python3', ['/usr/bin/python3'] + sys.argv)
    raise

W, H = 13, 7


def source_rgba(alpha=True, colours=None):
    """A W x H test picture: smooth gradients with a few sharp pixels."""
    im = Image.new('RGBA', (W, H))
    for y in range(H):
        for x in range(W):
            r, g, b = (x * 19) % 256, (y * 37) % 256, (x * y * 11 + 40) % 256
            if colours:
                r, g, b = colours[(x + y * W) % len(colours)]
            a = 255 if not alpha else (0, 64, 200, 255)[(x + 2 * y) % 4]
            im.putpixel((x, y), (r, g, b, a))
    return im


def pillow_pixels(data):
    im = Image.open(io.BytesIO(data))
    im.seek(0)
    return list(im.convert('RGBA').getdata())


# ---- Writers for the kinds Pillow does not write ---------------------------

def png_chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xFFFFFFFF)


def png_file(width, height, colour_type, depth, rows, interlace=False):
    """rows: the unfiltered bytes of each row (already packed)."""
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour_type]
    bpp = channels * depth  # bits per pixel

    def packed(sub_rows):
        return b''.join(b'\x00' + r for r in sub_rows)

    if not interlace:
        raw = packed(rows)
    else:
        # Adam7: each pass takes every pixel of its grid, rows re-packed.
        passes = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]
        raw = b''
        for x0, y0, dx, dy in passes:
            xs = list(range(x0, width, dx))
            if not xs:
                continue
            sub = []
            for y in range(y0, height, dy):
                assert bpp % 8 == 0
                n = bpp // 8
                sub.append(b''.join(rows[y][x * n:(x + 1) * n] for x in xs))
            raw += packed(sub)
    ihdr = struct.pack('>IIBBBBB', width, height, depth, colour_type, 0, 0, 1 if interlace else 0)
    return b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', ihdr) + png_chunk(b'IDAT', zlib.compress(raw)) + png_chunk(b'IEND', b'')


def bmp_file(header, bits, compression, palette, pixel_data, height_sign=1, masks=None, core=False):
    """A BMP with the given info header size, palette entries (b, g, r) and pixel bytes."""
    if core:
        dib = struct.pack('<IHHHH', 12, W, H, 1, bits)
        pal = b''.join(struct.pack('BBB', *p) for p in palette)
    else:
        dib = struct.pack('<IiiHHIIiiII', header, W, H * height_sign, 1, bits, compression, len(pixel_data), 2835, 2835,
                          len(palette), 0)
        if masks:
            dib += b''.join(struct.pack('<I', m) for m in masks)
        dib += b'\x00' * (header - len(dib)) if header > len(dib) else b''
        pal = b''.join(struct.pack('BBBB', *p, 0) for p in palette)
    offset = 14 + len(dib) + len(pal)
    return b'BM' + struct.pack('<IHHI', offset + len(pixel_data), 0, 0, offset) + dib + pal + pixel_data


def padded(row):
    return row + b'\x00' * (-len(row) % 4)


def indexed_rows(count):
    """Palette indexes of every row, top row first."""
    return [[(x * 3 + y * 5) % count for x in range(W)] for y in range(H)]


def rle8(rows):
    out = b''
    for row in reversed(rows):  # bottom-up
        # An encoded run for the first four pixels, the rest in absolute mode.
        out += bytes([4, row[0]])
        rest = row[4:]
        out += bytes([0, len(rest)]) + bytes(rest) + (b'\x00' if len(rest) % 2 else b'')
        out += b'\x00\x00'
    return out + b'\x00\x01'


def rle4(rows):
    out = b''
    for row in reversed(rows):
        out += bytes([3, row[0] << 4 | row[1]])  # pixels 0..2 from the pair
        rest = row[3:]
        nib = rest + [0] * (len(rest) % 2)
        data = bytes(nib[i] << 4 | nib[i + 1] for i in range(0, len(nib), 2))
        out += bytes([0, len(rest)]) + data + (b'\x00' if len(data) % 2 else b'')
        out += b'\x00\x00'
    return out + b'\x00\x01'


def rle8_with_skips(rows):
    """RLE8 with a delta jump in the bottom row and an early end: the
    skipped pixels and the rows never written keep index 0."""
    bottom = rows[-1]
    out = bytes([2, bottom[0]]) + b'\x00\x02\x03\x00' + bytes([1, bottom[5]]) + b'\x00\x00'
    for row in list(reversed(rows))[1:-2]:
        out += bytes([0, len(row)]) + bytes(row) + (b'\x00' if len(row) % 2 else b'') + b'\x00\x00'
    return out + b'\x00\x01'


def fixtures():
    """(name, bytes, tolerance[, expected pixels]) of every file to decode;
    without expected pixels, those Pillow reads are expected."""
    out = []
    src = source_rgba()
    opaque = source_rgba(alpha=False)

    def save(im, fmt, **kw):
        b = io.BytesIO()
        im.save(b, fmt, **kw)
        return b.getvalue()

    # PNG: every colour type Pillow writes, then 16-bit and interlaced by hand.
    out.append(('png-rgba', save(src, 'PNG'), 0))
    out.append(('png-rgb', save(opaque.convert('RGB'), 'PNG'), 0))
    out.append(('png-grey', save(opaque.convert('L'), 'PNG'), 0))
    out.append(('png-grey-alpha', save(src.convert('LA'), 'PNG'), 0))
    out.append(('png-palette', save(opaque.convert('P', palette=Image.ADAPTIVE, colors=16), 'PNG'), 0))
    p = opaque.convert('P', palette=Image.ADAPTIVE, colors=16)
    out.append(('png-palette-trns', save(p, 'PNG', transparency=3), 0))
    out.append(('png-1bit', save(opaque.convert('1'), 'PNG'), 0))
    rgba_rows = [bytes(c for px in [src.getpixel((x, y)) for x in range(W)] for c in px) for y in range(H)]
    out.append(('png-interlaced-rgba', png_file(W, H, 6, 8, rgba_rows, interlace=True), 0))
    rgb16 = [b''.join(struct.pack('>HHH', min(px[0] * 257 + x, 65535), px[1] * 257, min(px[2] * 257 + y, 65535))
                      for x, px in enumerate(opaque.getpixel((x, y)) for x in range(W))) for y in range(H)]
    out.append(('png-rgb16', png_file(W, H, 2, 16, rgb16), 0))
    out.append(('png-rgb16-interlaced', png_file(W, H, 2, 16, rgb16, interlace=True), 0))
    grey16 = [b''.join(struct.pack('>H', (x * 5000 + y * 300) % 65536) for x in range(W)) for y in range(H)]
    out.append(('png-grey16', png_file(W, H, 0, 16, grey16), 0))

    # JPEG: colour, grey, progressive, CMYK (with the Adobe marker Pillow writes).
    out.append(('jpeg-rgb', save(opaque.convert('RGB'), 'JPEG', quality=90), 3))
    out.append(('jpeg-grey', save(opaque.convert('L'), 'JPEG', quality=90), 3))
    out.append(('jpeg-progressive', save(opaque.convert('RGB'), 'JPEG', quality=90, progressive=True), 3))
    out.append(('jpeg-cmyk', save(opaque.convert('CMYK'), 'JPEG', quality=95), 3))

    # BMP: what Pillow writes, then palettes, RLE, bit fields, top-down and
    # the core header by hand.
    out.append(('bmp-rgb', save(opaque.convert('RGB'), 'BMP'), 0))
    out.append(('bmp-8bit', save(opaque.convert('P', palette=Image.ADAPTIVE, colors=200), 'BMP'), 0))
    out.append(('bmp-1bit', save(opaque.convert('1'), 'BMP'), 0))
    pal16 = [(i * 16, 255 - i * 16, (i * 77) % 256) for i in range(16)]
    rows16 = indexed_rows(16)
    raw4 = b''.join(padded(bytes(r[i] << 4 | (r[i + 1] if i + 1 < W else 0) for i in range(0, W, 2)))
                    for r in reversed(rows16))
    out.append(('bmp-4bit', bmp_file(40, 4, 0, pal16, raw4), 0))
    out.append(('bmp-rle4', bmp_file(40, 4, 2, pal16, rle4(rows16)), 0))
    pal200 = [((i * 7) % 256, (i * 13) % 256, (i * 29) % 256) for i in range(200)]
    rows200 = indexed_rows(200)
    out.append(('bmp-rle8', bmp_file(40, 8, 1, pal200, rle8(rows200)), 0))
    # The Pillow at hand misreads delta escapes: these pixels are worked out here.
    skips = [[0] * W for _ in range(H)]
    skips[H - 1][0] = skips[H - 1][1] = rows200[H - 1][0]
    skips[H - 1][5] = rows200[H - 1][5]
    for y in range(2, H - 1):
        skips[y] = rows200[y]
    expected = [tuple(reversed(pal200[i])) + (255,) for row in skips for i in row]
    out.append(('bmp-rle8-skips', bmp_file(40, 8, 1, pal200, rle8_with_skips(rows200)), 0, expected))
    raw8 = b''.join(padded(bytes(r)) for r in reversed(rows200))
    out.append(('bmp-core-8bit', bmp_file(12, 8, 0, pal200, raw8, core=True), 0))
    rgb_rows = [[opaque.getpixel((x, y)) for x in range(W)] for y in range(H)]
    raw24_top = b''.join(padded(b''.join(bytes((p[2], p[1], p[0])) for p in r)) for r in rgb_rows)
    out.append(('bmp-top-down', bmp_file(40, 24, 0, [], raw24_top, height_sign=-1), 0))
    raw565 = b''.join(padded(b''.join(struct.pack('<H', (p[0] >> 3) << 11 | (p[1] >> 2) << 5 | p[2] >> 3) for p in r))
                      for r in reversed(rgb_rows))
    out.append(('bmp-565', bmp_file(40, 16, 3, [], raw565, masks=[0xF800, 0x7E0, 0x1F]), 0))
    raw555 = b''.join(padded(b''.join(struct.pack('<H', (p[0] >> 3) << 10 | (p[1] >> 3) << 5 | p[2] >> 3) for p in r))
                      for r in reversed(rgb_rows))
    out.append(('bmp-555', bmp_file(40, 16, 0, [], raw555), 0))
    rgba_px = [[src.getpixel((x, y)) for x in range(W)] for y in range(H)]
    raw32 = b''.join(b''.join(bytes((p[2], p[1], p[0], p[3])) for p in r) for r in reversed(rgba_px))
    out.append(('bmp-v5-bitfields-alpha', bmp_file(124, 32, 3, [], raw32, masks=[0xFF0000, 0xFF00, 0xFF, 0xFF000000]), 0))

    # GIF: Pillow writes interlaced files; one with a transparent index.
    pg = opaque.convert('P', palette=Image.ADAPTIVE, colors=64)
    out.append(('gif-palette', save(pg, 'GIF'), 0))
    out.append(('gif-transparent', save(pg, 'GIF', transparency=5), 0))
    out.append(('gif-not-interlaced', save(pg, 'GIF', interlace=False), 0))

    # TIFF: the common photometric kinds and compressions.
    out.append(('tiff-rgb', save(opaque.convert('RGB'), 'TIFF'), 0))
    out.append(('tiff-rgba-lzw', save(src, 'TIFF', compression='tiff_lzw'), 0))
    out.append(('tiff-grey-deflate', save(opaque.convert('L'), 'TIFF', compression='tiff_adobe_deflate'), 0))
    out.append(('tiff-palette', save(opaque.convert('P', palette=Image.ADAPTIVE, colors=32), 'TIFF'), 0))
    out.append(('tiff-cmyk', save(opaque.convert('CMYK'), 'TIFF'), 1))
    out.append(('tiff-grey16', save(Image.frombytes('I;16', (W, H), b''.join(grey16)[::-1]), 'TIFF'), 1))
    out.append(('tiff-1bit-packbits', save(opaque.convert('1'), 'TIFF', compression='packbits'), 0))
    return out


def run_kiv(kiv, script_text, folder):
    path = os.path.join(folder, 'check.kiv')
    with open(path, 'w') as f:
        f.write('Kiv []\n' + script_text)
    p = subprocess.run([kiv, path], capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    if p.returncode != 0:
        raise SystemExit('kiv failed: %s\n%s' % (p.returncode, p.stderr.decode(errors='replace')))
    return p.stdout.decode()


def hex_values(output):
    """The bytes of every #{...} printed, in order."""
    return [bytes.fromhex(re.sub(r'\s', '', m)) for m in re.findall(r'#\{([0-9A-Fa-f\s]*)\}', output)]


def argb_to_rgba(data):
    return [(data[i + 2], data[i + 1], data[i], data[i + 3]) for i in range(0, len(data), 4)]


def differs(got, want, tolerance, alpha_only_when_clear=True):
    """A description of the first difference beyond [tolerance], or None."""
    if len(got) != len(want):
        return 'pixel count %d, expected %d' % (len(got), len(want))
    for i, (g, w) in enumerate(zip(got, want)):
        if alpha_only_when_clear and w[3] == 0 and g[3] == 0:
            continue  # colour of fully transparent pixels is not kept by every format
        if any(abs(a - b) > tolerance for a, b in zip(g, w)):
            return 'pixel %d is %r, expected %r' % (i, g, w)
    return None


def main():
    kiv = sys.argv[1]
    failed = passed = 0
    with tempfile.TemporaryDirectory() as folder:
        # Decoding.
        cases = fixtures()
        lines = []
        for name, data, *_ in cases:
            path = os.path.join(folder, name)
            with open(path, 'wb') as f:
                f.write(data)
            codec = name.split('-')[0]
            lines.append('img: system/codecs/%s/decode %%%s print [img/size] print mold/flat img/argb' % (codec, path))
        out = run_kiv(kiv, '\n'.join(lines) + '\n', folder)
        values = hex_values(out)
        sizes = re.findall(r'^(\d+)x(\d+)$', out, re.M)
        for (name, data, tolerance, *given), got, size in zip(cases, values, sizes):
            want = given[0] if given else pillow_pixels(data)
            im = Image.open(io.BytesIO(data))
            if im.mode in ('I', 'I;16', 'I;16B'):
                # Pillow reads 16-bit grey as integers that its RGBA
                # conversion clips; the 8-bit value is the high byte.
                want = [(v >> 8, v >> 8, v >> 8, 255) for v in im.getdata()]
            problem = None
            if (int(size[0]), int(size[1])) != im.size:
                problem = 'size %sx%s, expected %dx%d' % (size[0], size[1], im.size[0], im.size[1])
            else:
                problem = differs(argb_to_rgba(got), want, tolerance)
            if problem:
                failed += 1
                print('FAIL decode %s: %s' % (name, problem))
            else:
                passed += 1
        if len(values) != len(cases):
            failed += 1
            print('FAIL decode: %d results for %d files' % (len(values), len(cases)))

        # Encoding: a known picture in every format, read back by Pillow.
        pictures = {
            'alpha': source_rgba(),
            'opaque': source_rgba(alpha=False),
            'binary-alpha': source_rgba(colours=[(10, 20, 30), (200, 100, 0), (0, 0, 255), (255, 255, 255)]),
        }
        many = Image.new('RGBA', (40, 10))
        for y in range(10):
            for x in range(40):
                many.putpixel((x, y), (x * 6, y * 25, (x * y) % 256, 255))
        script = []
        order = []
        for key, im in list(pictures.items()) + [('many', many)]:
            rgb = bytes(c for px in im.getdata() for c in px[:3]).hex().upper()
            alpha = bytes(255 - px[3] for px in im.getdata()).hex().upper()
            if key == 'binary-alpha':
                # Fully clear or fully opaque pixels only: a GIF keeps them exactly.
                alpha = bytes(255 if px[3] < 128 else 0 for px in im.getdata()).hex().upper()
            script.append('img: make image! [%dx%d #{%s} #{%s}]' % (im.size[0], im.size[1], rgb, alpha))
            for codec in ['png', 'jpeg', 'bmp', 'gif', 'tiff']:
                script.append('print mold/flat system/codecs/%s/encode img none' % codec)
                order.append((key, codec, im))
        out = run_kiv(kiv, '\n'.join(script) + '\n', folder)
        for (key, codec, im), data in zip(order, hex_values(out)):
            want = list(im.getdata())
            if key == 'binary-alpha':
                want = [(r, g, b, 0 if a < 128 else 255) for r, g, b, a in want]
            try:
                got = pillow_pixels(data)
            except Exception as e:  # Pillow refused the file
                failed += 1
                print('FAIL encode %s %s: Pillow cannot read it: %s' % (key, codec, e))
                continue
            if codec == 'jpeg':
                # No alpha; compare colour within a JPEG's error.
                got = [(r, g, b, 255) for r, g, b, _ in got]
                want = [(r, g, b, 255) for r, g, b, _ in want]
                error = sum(abs(a - b) for g, w in zip(got, want) for a, b in zip(g, w)) / (3 * len(want))
                problem = None if error < 12 else 'mean error %.1f' % error
            elif codec == 'gif' and key in ('alpha', 'many'):
                # Partial alpha or too many colours: the palette is reduced.
                problem = None if len(got) == len(want) else 'pixel count'
                if key == 'many' and not problem:
                    problem = differs(got, want, 26)
            else:
                problem = differs(got, want, 0)
            if problem:
                failed += 1
                print('FAIL encode %s %s: %s' % (key, codec, problem))
            else:
                passed += 1
    print('%d passed, %d failed' % (passed, failed))
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
