#!/usr/bin/env python3
"""Checks that a library bound on first use which the host cannot open is
an error of the script, not the end of the program.

Usage: missing_libraries.py KIV_BINARY

The program runs with LD_LIBRARY_PATH naming a folder of empty files
called like the libraries (libgtk-3.so.0, libcurl.so.4 ...): the dynamic
loader finds them first and refuses them. Start-up and everything that
needs none of them still work; each way into a group raises
access/cannot-open naming the library; the window routines answer as
they do without a display. Prints the failures and `N passed, N failed`;
the exit status is 1 on any failure.
"""
import os
import subprocess
import sys
import tempfile

LIBRARIES = ['libgtk-3.so.0', 'libcurl.so.4', 'libcrypto.so.3', 'libpng16.so.16', 'libjpeg.so.62',
             'libgif.so.7', 'libtiff.so.6']

PRELUDE = '''Kiv []
p: system/view/platform
img: make image! [2x2 255.0.0]
report: func [code /local e] [
    e: try code
    either error? e [print [e/type e/id mold e/arg1]] [print ["no error:" mold/flat/part :e 40]]
]
'''

# (what is checked, Kiv code, the lines it prints)
CASES = [
    ('start-up and plain work', 'print [1 + 2 checksum "abc" \'crc32 length? save/as #{} img \'bmp]',
     ['3 891568578 70']),
    ('a digest', 'report [checksum "abc" \'md5]', ['access cannot-open "libcrypto.so.3"']),
    ('an HTTP request', 'report [read http://127.0.0.1:9/]', ['access cannot-open "libcurl.so.4"']),
    ('each image format, both ways',
     '''foreach [format bytes] [png #{89504E470D0A1A0A} jpeg #{FFD8FF} gif #{474946383961} tiff #{49492A00}] [
            report [save/as #{} img format]
            report [load/as bytes format]
        ]''',
     ['access cannot-open "libpng16.so.16"'] * 2 + ['access cannot-open "libjpeg.so.62"'] * 2 +
     ['access cannot-open "libgif.so.7"'] * 2 + ['access cannot-open "libtiff.so.6"'] * 2),
    ('a failure stays', 'report [checksum "a" \'sha1] report [checksum "b" \'sha256]',
     ['access cannot-open "libcrypto.so.3"'] * 2),
    ('drawing and text metrics',
     '''report [p/draw-image img [pen blue line 0x0 1x1]]
        report [p/text-box-metrics make face! [type: 'rich-text text: "ab"] 0 1]''',
     ['access cannot-open "libgtk-3.so.0"'] * 2),
    ('the window routines',
     '''report [p/make-view make face! [type: 'window size: 10x10] p/make-null-handle]
        print [p/do-event-loop true send-event-os make event! [type: 'down] false]''',
     ['access cannot-open "libgtk-3.so.0"', 'none false']),
]


def main():
    kiv = sys.argv[1]
    passed = failed = 0
    with tempfile.TemporaryDirectory() as folder:
        for name in LIBRARIES:
            open(os.path.join(folder, name), 'wb').close()
        env = dict(os.environ, LD_LIBRARY_PATH=folder)
        env.pop('DISPLAY', None)
        for title, code, expected in CASES:
            script = os.path.join(folder, 'case.kiv')
            with open(script, 'w', encoding='utf-8') as f:
                f.write(PRELUDE + code + '\n')
            run = subprocess.run([kiv, script], env=env, capture_output=True, text=True, timeout=60)
            lines = run.stdout.splitlines()
            if run.returncode == 0 and lines == expected:
                passed += 1
            else:
                failed += 1
                print(f'FAIL {title}: status {run.returncode}\n  expected {expected}\n  got      {lines}\n'
                      f'  stderr   {run.stderr.strip()[:400]}')
    print(f'{passed} passed, {failed} failed')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
