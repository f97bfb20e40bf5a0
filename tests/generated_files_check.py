#!/usr/bin/env python3
"""Re-runs each generator of tools/gen/ whose output is committed and
compares the result with the committed file, so that a table edited by
hand (or a generator changed without its output) is caught.

Usage: generated_files_check.py REPOSITORY
Exits 77 (skipped) when the Unicode data files are not installed.
"""
import os
import subprocess
import sys

UCD = '/usr/share/unicode'


def main():
    root = os.path.abspath(sys.argv[1])
    gen = os.path.join(root, 'tools', 'gen')
    checks = [
        (['gen_error_catalog.py', os.path.join(root, 'runtime/core/error_catalog.txt')], 'runtime/core/error_catalog.def'),
        (['gen_lexer_tables.py'], 'runtime/lexer/lexer_tables.inc'),
        (['gen_unicode_tables.py', UCD], 'runtime/core/unicode_tables.inc'),
    ]
    failed = []
    skipped = False
    for command, committed in checks:
        if command[0] == 'gen_unicode_tables.py' and not os.path.isdir(UCD):
            print(f'skipped {committed}: {UCD} is missing (Debian package unicode-data)')
            skipped = True
            continue
        made = subprocess.run([sys.executable, os.path.join(gen, command[0])] + command[1:], cwd=root,
                              capture_output=True, check=True).stdout
        with open(os.path.join(root, committed), 'rb') as f:
            if f.read() != made:
                failed.append(committed)
                print(f'{committed} differs from what tools/gen/{command[0]} makes')
    if failed:
        return 1
    return 77 if skipped else 0


if __name__ == '__main__':
    sys.exit(main())
