#!/usr/bin/env python3
"""The help pages, source and about, typed at the console.

Usage: run_help_tests.py KIV_BINARY

The cases are typed one after another after a line of definitions, and
what the console prints for each is compared exactly, at the console width given (COLUMNS;
standard output is a pipe, so the console takes its size from there).
The definitions use names of their own so that searches and listings
stay the same whatever the library holds.
"""
import os
import re
import subprocess
import sys

KIV = os.path.abspath(sys.argv[1])
failures = []
checked = 0

FIXTURE = ' '.join([
    'zzq-n: 5',
    'zzq-s: "a^/b"',
    'zzq-blk: [1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20]',
    'zzq-f: func [[trace] "Adds   two^/ numbers" a [integer! float!] "First" \'b [block!] :c'
    ' /with "Use extra." x [string!] "The x" y /quiet return: [integer!] "The sum" /local t u] [a]',
    'zzq-bare: func [] []',
    'zzq-bad: func [a "one" "two"] [a]',
    'zzq-op: make op! func [a b] [a + b]',
    'zzq-o: object [n: 1 name: "x" inner: object [deep: [1 2]] f: :zzq-bare]',
    'zzq-m: make map! [k 1 "long-key" [a b]]',
    'zzq-img: make image! 2x3',
    'zzq-cash: $1.50',
    'zzq-doc: func ["Finds the qqmarker in a text" t] [t]',
    '()',
]) + '\n'


def run(line, columns=80):
    env = dict(os.environ, COLUMNS=str(columns), LINES='24')
    p = subprocess.run([KIV, '--cli'], input=(FIXTURE + line + '\n').encode('utf-8'),
                       capture_output=True, timeout=60, env=env)
    out = p.stdout.decode('utf-8', 'replace')
    # What follows the prompt after the fixture's line.
    start = out.index('>> ', out.index('>> ') + 3) + 3
    return out[start:], p.returncode


MARK = '@@@'


def run_all(lines, columns):
    """What each of [lines] prints, typed in one session after the fixture."""
    env = dict(os.environ, COLUMNS=str(columns), LINES='24')
    text = FIXTURE + ''.join('%s\nprin "%s"\n' % (line, MARK) for line in lines)
    p = subprocess.run([KIV, '--cli'], input=text.encode('utf-8'), capture_output=True, timeout=60, env=env)
    out = p.stdout.decode('utf-8', 'replace')
    start = out.index('>> ', out.index('>> ') + 3) + 3
    return out[start:].split(MARK + '>> ')[:len(lines)], p.returncode


def check(name, got, want):
    global checked
    checked += 1
    if got != want:
        failures.append('FAIL %s\n  expected: %r\n  got:      %r' % (name, want, got))


USAGE = ('\n\tUse HELP or ? to view built-in docs for functions, values \n'
         '\tfor contexts, or all values of a given datatype:\n\n'
         '\t\thelp append\n\t\t? system\n\t\t? function!\n\n'
         '\tTo search for values by name, use a word:\n\n\t\t? pri\n\t\t? to-\n\n'
         '\tTo also search in function specs, use a string:\n\n\t\t? "pri"\n\t\t? "issue!"\n\n'
         '\tTo buffer and return output, rather than printing results, \n\tuse help-string:\n\n'
         '\t\thelp-string append\n\n\tOther useful functions:\n\n'
         '\t\t??     - Display a word and the value it references\n'
         '\t\tprobe  - Print a molded value\n'
         '\t\tsource - Show a function\'s source code\n'
         '\t\twhat   - Show a list of known functions or words\n'
         '\t\tabout  - Display version number and build date\n'
         '\t\tquit   - Leave the Kiv console\n\t')

ZZQ_F_PAGE = '\n'.join([
    'USAGE:', "     ZZQ-F a 'b :c", '',
    'ATTRIBUTES:', '     [trace]', '',
    'DESCRIPTION: ', '     Adds two numbers. ', '     ZZQ-F is a function! value.', '',
    'ARGUMENTS:',
    '     a            [integer! float!] "First."',
    "     'b           [block!] ",
    '     :c            ', '',
    'REFINEMENTS:',
    '     /with        => Use extra.',
    '        x            [string!] "The x."',
    '        y             ',
    '     /quiet       => ', '',
    'RETURNS:', '     The sum.', '     [integer!]', ''])

OBJECT_ROWS = ('     n      integer!      1\n     name   string!       "x"\n'
               '     inner  object!       [deep]\n     f      function!     []\n')
MAP_ROWS = '     k         integer!      1\n     long-key  block!        length: 2  [a b]\n'

# name, typed line, console width, what follows the prompt (a page is
# printed with a line break of its own after the buffer's last line).
CASES = [
    ('usage', 'help', 80, USAGE + '\n\n>> '),
    ('help-string without a word returns the usage in the buffer itself',
     'x: (help-string) print [x == append copy help-ctx/HELP-USAGE newline  same? x help-ctx/output-buffer]',
     80, 'true true\n>> '),
    # Function pages: a function with every part of a spec, natives, an
    # action, ops, a function without a description, a malformed spec.
    ('function page', '? zzq-f', 80, ZZQ_F_PAGE + '\n>> '),
    ('native page', '? loop', 80,
     'USAGE:\n     LOOP count body\n\nDESCRIPTION: \n     LOOP is a native! value.\n\n'
     'ARGUMENTS:\n     count        [integer! float!] \n     body         [block!] \n\n>> '),
    ('native with refinements only', '? now', 80,
     'USAGE:\n     NOW \n\nDESCRIPTION: \n     NOW is a native! value.\n\nREFINEMENTS:\n'
     + ''.join('     %-12s => \n' % r for r in
               ['/year', '/month', '/day', '/time', '/zone', '/date', '/weekday', '/yearday', '/precise', '/utc'])
     + '\n>> '),
    ('action page', '? negate', 80,
     'USAGE:\n     NEGATE number\n\nDESCRIPTION: \n     NEGATE is an action! value.\n\n'
     'ARGUMENTS:\n     number        \n\n>> '),
    ('op page', '? +', 80,
     'USAGE:\n     value1 + value2\n\nDESCRIPTION: \n     + is an op! value.\n\n'
     'ARGUMENTS:\n     value1        \n     value2        \n\n>> '),
    ('op made from a function', '? zzq-op', 80,
     'USAGE:\n     a zzq-op b\n\nDESCRIPTION: \n     ZZQ-OP is an op! value.\n\n'
     'ARGUMENTS:\n     a             \n     b             \n\n>> '),
    ('function without a description', '? zzq-bare', 80,
     'USAGE:\n     ZZQ-BARE \n\nDESCRIPTION: \n     ZZQ-BARE is a function! value.\n\n>> '),
    ('malformed spec', '? zzq-bad', 80,
     'Func spec couldn\'t be parsed, may be malformed.\nfunc [a "one" "two"][a]\n\n>> '),
    ('function value', '? :zzq-bare', 80, 'func [][]\n\n>> '),
    ('function page into the buffer', 'length? help-string zzq-f', 80, '== %d\n>> ' % len(ZZQ_F_PAGE)),
    # Plain values and the words that hold them.
    ('integer value', '? 42', 80, '42 is an integer! value.\n\n>> '),
    ('word holding an integer', '? zzq-n', 80, 'ZZQ-N is an integer! value: 5\n\n>> '),
    ('word holding a string', '? zzq-s', 80, 'ZZQ-S is a string! value: "a^/b"\n\n>> '),
    ('path to a value', '? zzq-o/n', 80, 'ZZQ-O/N is an integer! value: 1\n\n>> '),
    ('lit-word value', "? 'zzq-n", 80, "'zzq-n is a lit-word! value.\n\n>> "),
    ('block value', '? (next zzq-blk)', 40,
     '[2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20] is a block! value.\n\n>> '),
    ('word holding a block, cut at the width', '? zzq-blk', 80,
     'ZZQ-BLK is a block! value.  length: 20  [1 2 3 4 5 6 7 8 9 10 11 12 13 14 15...\n\n>> '),
    ('word holding a block, narrow console', '? zzq-blk', 40, 'ZZQ-BLK is a block! value.  length: ...\n\n>> '),
    # help-string of an image opened a window and blocked; it gives the size line.
    ('image', '? zzq-img', 80, 'size: 2x3\n\n>> '),
    ('image into the buffer', 'help-string zzq-img', 80, '== "size: 2x3^/"\n>> '),
    # Objects by word, path and value; maps by word and value.
    ('object by word', '? zzq-o', 80,
     'ZZQ-O is an object! with the following words and values:\n' + OBJECT_ROWS + '\n>> '),
    ('object by path', '? zzq-o/inner', 80,
     'ZZQ-O/INNER is an object! with the following words and values:\n'
     '     deep  block!        length: 2  [1 2]\n\n>> '),
    ('object by value', '? (zzq-o)', 80, OBJECT_ROWS + '\n>> '),
    ('map by word', '? zzq-m', 80, 'ZZQ-M is a map! with the following words and values:\n' + MAP_ROWS + '\n>> '),
    ('map by value', '? (zzq-m)', 80, MAP_ROWS + '\n>> '),
    ('page functions given what they do not list', 'clear help-ctx/output-buffer '
     'help-ctx/show-function-help quote zzq-n '
     'help-ctx/show-object-help quote zzq-n help-ctx/show-map-help quote zzq-o print help-ctx/output-buffer', 80,
     'show-function-help only works on words that refer to functions.\n'
     'show-object-help only works on words that refer to objects.\n'
     'show-map-help only works on words that refer to maps.\n\n>> '),
    # Datatypes: the global words holding one, or none.
    ('datatype listing', '? money!', 80, '    zzq-cash         $1.50\n\n>> '),
    ('datatype without values', '? vector!', 80, 'No vector values were found in the global context.\n\n>> '),
    # Searches: a word without a value searches names, a string specs too.
    ('search names', '? zzq', 80,
     '     zzq-bad         function!     [a "one" "two"]\n'
     '     zzq-bare        function!     []\n'
     '     zzq-blk         block!        length: 20  [1 2 3 4 5 6 7 8 9 10 11 12 1...\n'
     '     zzq-cash        money!        $1.50\n'
     '     zzq-doc         function!     Finds the qqmarker in a text.\n'
     '     zzq-f           function!     [[trace] "Adds   two^/ numbers" a [intege...\n'
     '     zzq-img         image!        size: 2x3\n'
     '     zzq-m           map!          [k "long-key"]\n'
     '     zzq-n           integer!      5\n'
     '     zzq-o           object!       [n name inner f]\n'
     '     zzq-op          op!           [a b]\n'
     '     zzq-s           string!       "a^/b"\n\n>> '),
    ('search specs', '? "qqmarker"', 80, '     zzq-doc         function!     Finds the qqmarker in a text.\n\n>> '),
    ('a word searches names only', '? qqmarker', 80, 'No matching values were found in the global context.\n\n>> '),
    ('search without a match', '? "nomatchqq"', 80, 'No matching values were found in the global context.\n\n>> '),
    ('what/with without a match', 'what/with "nomatchqq"', 80,
     'No matching values were found in the global context.\n\n>> '),
    ('what/buffer returns the buffer', 'same? help-ctx/output-buffer what/with/buffer "zzq-n"', 80, '== true\n>> '),
    # source of each kind of value.
    ('source of a function', 'source zzq-f', 80,
     'zzq-f: func [[trace] "Adds   two^/ numbers" a [integer! float!] "First" \'b [block!] :c /with "Use extra." '
     'x [string!] "The x" y /quiet return: [integer!] "The sum" /local t u][a]\n>> '),
    ('source of an op', 'source zzq-op', 80, 'zzq-op: make op! func [a b][a + b]\n>> '),
    ('source of a routine', 'source write-clipboard', 80,
     '; WRITE-CLIPBOARD is a routine! value; its body is Kiv/System code.\n'
     'write-clipboard: routine ["Write content to the system clipboard" data [any-type!] '
     '"string!, block! of files!, an image! or none!" return: [logic!] "indicates success"] none\n>> '),
    ('source of a native', 'source loop', 80, 'LOOP is a native! value, so source is not available.\n>> '),
    ('source of an integer', 'source zzq-n', 80, 'ZZQ-N is an integer! value, so source is not available.\n>> '),
    ('source of a word without a value', 'source nomatchqq', 80,
     'NOMATCHQQ is an unset! value, so source is not available.\n>> '),
    # about, in a build without a source-control record (the last case
    # of its session: it takes the record away).
    ('about/debug without a record', 'system/build/git: none about/debug', 80,
     'Looks like this Kiv binary has been built from source.\nPlease download latest build from our website:\n'
     'https://kiv.example/download/\nand try your code on it before submitting an issue.\n>> '),
]

# One session per console width.
for width in sorted(set(c[2] for c in CASES)):
    cases = [c for c in CASES if c[2] == width]
    outputs, status = run_all([c[1] for c in cases], width)
    check('status at width %d' % width, status, 0)
    outputs += [''] * (len(cases) - len(outputs))
    for (name, line, _, want), got in zip(cases, outputs):
        check(name, got, want)

# what alone lists the functions only, sorted by name.
got, _ = run('what')
check('what lists functions', [r.split()[0] for r in got.split('\n') if r.startswith('     zzq')],
      ['zzq-bad', 'zzq-bare', 'zzq-doc', 'zzq-f', 'zzq-op'])

# The help object: its rows are cut at the width; the buffer's own row
# keeps its value column empty.
got, _ = run('? help-ctx', 40)
rows = got.split('\n')
check('help-ctx header', rows[0], 'HELP-CTX is an object! with the following words and values:')
check('help-ctx buffer row', [r for r in rows if 'output-buffer' in r], ['     output-buffer       string!       '])
check('help-ctx rows fit', max(len(r) for r in rows[1:]), 39)

got, _ = run('system/build/git: none about print system/build/date')
line, date = got.split('\n')[:2]
check('about without a record', line, 'Kiv 0.1.0 for Linux built ' + date)

# about with the build's record: the commit's date and the first eight
# characters of the molded commit, after two spaces.
got, status = run('about print [system/build/git/date mold system/build/git/commit]')
line, fields = got.split('\n')[:2]
date, commit = fields.split(' ')
check('about', line, 'Kiv 0.1.0 for Linux built %s  commit %s' % (date, commit[:8]))
got, _ = run('about/cc')
check('about/cc prints the same line', got.split('\n')[0], line)

got, _ = run('about/debug')
lines = got.split('\n')
check('about/debug', (len(lines), lines[0], lines[3]),
      (5, '-----------KIV & PLATFORM VERSION----------- ', '-' * 44))
check('about/debug KIV line', re.fullmatch(
    r'KIV: \[ branch: "[^"]*" tag: (none|#\S+) ahead: \d+ date: \S+ commit: #[0-9a-f]{40} \] ', lines[1]) is not None,
    True)
check('about/debug PLATFORM line', re.fullmatch(
    r'PLATFORM: \[ name: "[^"]*" OS: \'Linux arch: \'x86-64 version: \S+ build: \d+ \] ', lines[2]) is not None, True)

for f in failures:
    print(f)
print('%d checked, %d failed' % (checked, len(failures)))
sys.exit(1 if failures else 0)
