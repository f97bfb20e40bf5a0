#!/usr/bin/env python3
"""Pipes lines into the console and compares what it prints.

Usage: run_console_tests.py KIV_BINARY

Each case gives the command-line arguments, the lines fed to standard
input, the console width (COLUMNS; standard output is a pipe, so the
console takes its size from there) and the exact standard output, standard
error and exit status expected.
"""
import os
import re
import subprocess
import sys
import tempfile

KIV = os.path.abspath(sys.argv[1])
failures = []
checked = 0


def run(args, stdin, columns=80, cwd=None):
    env = dict(os.environ, COLUMNS=str(columns), LINES='24')
    p = subprocess.run([KIV, *args], input=stdin.encode('utf-8'), capture_output=True,
                       timeout=60, env=env, cwd=cwd)
    return p.stdout.decode('utf-8', 'replace'), p.stderr.decode('utf-8', 'replace'), p.returncode


def check(name, got, want):
    global checked
    checked += 1
    if got != want:
        failures.append('FAIL %s\n  expected: %r\n  got:      %r' % (name, want, got))


# The banner names the version: "--== Kiv", the version, "==--", each
# line ending in a space, then an empty line.
BANNER = run([], '')[0][:-len('>> ')]
check('banner', re.fullmatch(r'--== Kiv [0-9.]+ ==-- \nType HELP for starting information\. \n\n', BANNER) is not None, True)

# The prompt: input lines, width, and what follows the banner. The end of
# the input answers "quit", which ends the process with status 0 after the
# last prompt.
PROMPT_CASES = [
    ('sum', '1 + 2\n', 80, '>> == 3\n>> '),
    ('unset result prints nothing', 'print "hi"\n', 80, '>> hi\n>> '),
    ('empty line shows the prompt again', '\n\n', 80, '>> >> >> '),
    ('block across lines', '[1 2\n3]\n', 80, '>> [    == [1 2\n3]\n>> '),
    ('braced string continues', '{a\nb}\n', 80, '>> {    == "a^/b"\n>> '),
    ('paren inside a path continues', 'a: [b 2] a/(\nquote b)\n', 80, '>> (    == 2\n>> '),
    ('unfinished tag continues', '<a\nb>\n', 80, '>> <    == <a\nb>\n>> '),
    ('unfinished binary continues', '#{12\n34}\n', 80, '>> {    == #{1234}\n>> '),
    ('raw string at the head continues', '%{ab\n}%\n', 80, '>> {    == "ab^/"\n>> '),
    # Each pending line is scanned once, from where the last scan stopped:
    # the result must equal a scan of the whole text.
    ('nested opens carried over lines', '[(\n1\n[2\n]\n)]\n', 80, '>> (    (    [    (    == [(\n    1\n    [2]\n)]\n>> '),
    ('string across lines inside a block', '[{a\n]b\n}]\n', 80, '>> {    {    == ["a^/]b^/"]\n>> '),
    ('close after a carried open', '[\n1]]\n', 80, '>> [    *** Syntax Error: (line 2) missing [ at ]\n*** Where: transcode\n'
     '*** Near : res: transcode source\n*** Stack: launch unless run forever eval-command either either do-command '
     'code try try either load case res transcode\n>> '),
    # What only looks like an open delimiter does not wait for more.
    ('bracket inside a string', '"[" \n', 80, '>> == "["\n>> '),
    ('bracket inside braces', '{[}\n', 80, '>> == "["\n>> '),
    ('bracket in a comment', '1 ; [\n', 80, '>> == 1\n>> '),
    ('bracket after an escaped quote', '"^"["\n', 80, '>> == {"[}\n>> '),
    ('brackets in a tag and a char literal', '<a]> #"]"\n', 80, '>> == #"]"\n>> '),
    ('escape drops pending input', '[1\n\x1b\n2\n', 80, '>> [    (escape)\n>> == 2\n>> '),
    ('escape at the plain prompt', '\x1b\n', 80, '>> (escape)\n>> '),
    ('halt', 'loop 3 [print 1 halt]\n', 80, '>> 1\n(halted)\n>> '),
    ('float is formed', '0.1 + 0.2\n', 80, '>> == 0.3\n>> '),
    ('result cut to the width', 'append/dup "" "x" 100\n', 40,
     '>> == {' + 'x' * 32 + '...\n>> '),
    ('short result not cut', 'append/dup "" "x" 10\n', 40, '>> == "xxxxxxxxxx"\n>> '),
    ('prompt function', 'system/console/prompt: does ["my> "]\n1\n', 80,
     '>> == func [][\"my> \"]\nmy> == 1\nmy> '),
    ('prompt integer is formed', 'system/console/prompt: 5\n1\n', 80, '>> == 5\n5== 1\n5'),
    ('result integer gives none', 'system/console/result: 7\n1\n', 80, '>> none 7\n>> none 1\n>> '),
    ('result string', 'system/console/result: "=>"\n1\n', 80, '>> => "=>"\n>> => 1\n>> '),
    # A long prompt on a narrow console no longer cuts at position 0 or less.
    ('long prompt on a narrow console', 'system/console/prompt: "a-very-long-prompt> "\n"abcdefghijklmnopq"\n', 10,
     '>> == ...\na-very-long-prompt> == ...\na-very-long-prompt> '),
    ('result too deep to mold in full', 'b: copy [] loop 2000 [b: reduce [b]] b\n1\n', 20,
     '>> == [[[[[[[[[[[[[...\n>> == 1\n>> '),
    ('history keeps new non-empty lines, newest first', '1\n1\n\n2\nsystem/console/history\n', 80,
     '>> == 1\n>> == 1\n>> >> == 2\n>> == ["system/console/history" "2" "1"]\n>> '),
]

for name, lines, width, want in PROMPT_CASES:
    out, err, status = run([], lines, width)
    check('prompt: ' + name, (out, status), (BANNER + want, 0))

# Errors: the report's first line, and the lines around it.
ERROR_CASES = [
    # name, input, lines expected after the banner (split on line feeds)
    ('evaluation error with an empty line after it', '1 / 0\n2\n',
     ['>> *** Math Error: attempt to divide by zero', '*** Where: /', '*** Near : 1 / 0'], ['', '>> == 2', '>> ']),
    ('block closed by a paren fails at once', '[1)\n2\n',
     ['>> *** Syntax Error: (line 1) missing ] at [1)'], ['>> == 2', '>> ']),
    ('a closing bracket with nothing open', ']\n2\n',
     ['>> *** Syntax Error: (line 1) missing [ at ]'], ['>> == 2', '>> ']),
    ('failing prompt is reported once and reset', 'system/console/prompt: does [1 / 0]\n1\n',
     ['>> == func [][1 / 0]', '*** Math Error: attempt to divide by zero', '*** Where: system/console/prompt'],
     ['>> == 1', '>> ']),
    ('failing result prefix falls back for one result', 'system/console/result: does [1 / 0]\n',
     ['>> *** Math Error: attempt to divide by zero', '*** Where: system/console/result'],
     ['== func [][1 / 0]', '>> ']),
    # An error while molding is an evaluation error: the loop goes on.
    ('value too deep to mold', 'b: copy [] loop 20000 [b: reduce [b]] length? mold b\n2\n',
     ['>> *** Internal Error: block or paren series is too deep to process'], ['', '>> == 2', '>> ']),
    ('ls with a bad argument', 'ls 3\n',
     ['>> *** Script Error: list-dir does not allow integer! for its dir argument'], ['', '>> ']),
]

for name, lines, head, tail in ERROR_CASES:
    out, err, status = run([], lines)
    got = out[len(BANNER):].split('\n') if out.startswith(BANNER) else out.split('\n')
    check('error: ' + name, (got[:len(head)], got[-len(tail):], status), (head, tail, 0))

# Input still open at the end is reported, and the status says so.
out, err, status = run([], '[1 2\n')
check('pending input at the end', (out, status),
      (BANNER + '>> [    \n*** Syntax Error: (line 2) missing ] at [1 2\n'
       '*** Where: transcode\n*** Near : res: transcode source\n'
       '*** Stack: launch unless run forever eval-command ask if if do-command code try try either load case res transcode\n', 1))

# Scripts: files written in a folder of their own.
with tempfile.TemporaryDirectory() as d:
    def script(name, data):
        path = os.path.join(d, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    ok = script('ok.kiv', b'#!/usr/bin/env Kiv/kiv\nKiv [Title: "ok"]\nprint mold system/options/args\n'
                          b'print mold system/script/args\nprint what-dir\n')
    quiet = script('quiet.kiv', b'Kiv [] x: 1\n')
    failing = script('fail.kiv', b'Kiv [] print "before" 1 / 0\n')
    nohdr = script('nohdr.kiv', b'print 1\n')
    system_code = script('sys.kiv', b'Kiv/System []\nprint 1\n')
    broken = script('broken.kiv', b'Kiv [] [1\n')
    # A preprocessor stop in the script's own code ended the run with an
    # uncaught throw; it stops the script like a halt.
    directive = script('directive.kiv', b'Kiv [] print "a" #if\n')
    latin1 = script('latin1.kiv', b'Kiv [] print "caf\xe9"\n')
    catch_named = script('--catch', b'Kiv [] print "named --catch"\n')
    asking = script('ask.kiv', b'Kiv [] h: copy [] a: ask/history "q? " h b: input c: ask/hide "" '
                               b'print mold reduce [a b c h] print ask "more? "\n')
    os.mkdir(os.path.join(d, 'sub'))
    d_slash = os.path.join(d, '')

    SCRIPT_CASES = [
        # name, args, stdin, stdout, stderr first line, status
        ('arguments after the script', [ok, 'a b', '--catch'], '',
         '["a b" "--catch"]\n{"a b" --catch}\n%s\n' % d_slash, '', 0),
        ('options before the script are taken out', ['--CATCH', '--cli', ok, 'x'], '',
         '["x"]\n"x"\n%s\n>> ' % d_slash, '', 0),
        ('a silent script ends the program', [quiet], '1\n', '', '', 0),
        ('--catch keeps the prompt, without the banner', ['--catch', quiet], '1 + 1\n', '>> == 2\n>> ', '', 0),
        ('"--catch" after "--" names the script', ['--', '--catch'], '', 'named --catch\n', '', 0),
        ('a failing script', [failing], '', 'before\n', '*** Math Error: attempt to divide by zero', 254),
        ('a failing script with --catch', ['--catch', failing], '',
         'before\n*** Math Error: attempt to divide by zero\n*** Where: /\n*** Near : 1 / 0\n'
         '*** Stack: launch either case if set try-do set try try catch /\n>> ', '', 0),
        # ask prints its question and answers the line; /history and a
        # hidden line; at the end of the input it answers "quit".
        ('ask and input', [asking], 'x\ny\nsecret\n', 'q? ["x" "y" "secret" ["x"]]\nmore? quit\n', '', 0),
        ('a preprocessor stop in the script', [directive], '',
         '*** Preprocessor Error: Syntax error\n*** Where: #if\n(halted)\n', '', 0),
        ('no header', [nohdr], '', '', '*** Error: Kiv header not found!', 1),
        ('system code', [system_code], '', '',
         '*** Error: contains Kiv/System code which requires compilation!', 1),
        ('a load error', [broken], '', '', '*** Syntax Error: (line 2) missing ] at [1', 254),
        ('not UTF-8', [latin1], '', '', '*** Access Error: invalid UTF-8 encoding: #{E9220A}', 1),
        ('a folder is not a script', [os.path.join(d, 'sub')], '', '',
         '*** Access Error: cannot open: %' + os.path.join(d, 'sub'), 1),
        ('a missing script', [os.path.join(d, 'none.kiv')], '', '',
         '*** Access Error: cannot open: %' + os.path.join(d, 'none.kiv'), 1),
    ]
    for name, args, stdin, want_out, want_err, want_status in SCRIPT_CASES:
        out, err, status = run(args, stdin, cwd=d)
        check('script: ' + name, (out, err.split('\n')[0], status), (want_out, want_err, want_status))

# Shell words in a fixture folder. The listing keeps the folder's order, so
# rows are compared as the cells they hold.
with tempfile.TemporaryDirectory() as d:
    names = ['a.txt', 'b.kiv', 'c', 'a-name-of-exactly18', 'averyveryverylongname.kiv']
    for n in names:
        open(os.path.join(d, n), 'w').close()
    os.mkdir(os.path.join(d, 'sub'))

    def rows(out, command):
        text = out[len(BANNER) + len('>> '):]
        text = text[:text.index('>> ')]
        return [[cell for cell in line.split('\t')[1:]] for line in text.split('\n')[:-1]]

    out, _, _ = run([], 'ls\n', 80, cwd=d)
    got = rows(out, 'ls')
    cells = sorted(c for r in got for c in r)
    want_cells = sorted(n.ljust(18) + ' ' if len(n) < 18 else n[:14] + '...  '
                        for n in names + ['sub/'])
    check('ls on 80 columns: three per row, width 18', ([len(r) for r in got], cells), ([3, 3], want_cells))

    out, _, _ = run([], 'll\n', 80, cwd=d)
    got = rows(out, 'll')
    check('ll: one per row, width 66', ([len(r) for r in got], sorted(c for r in got for c in r)),
          ([1] * 6, sorted(n.ljust(66) + ' ' for n in names + ['sub/'])))

    out, _, _ = run([], 'ls\n', 40, cwd=d)
    got = rows(out, 'ls')
    check('ls on 40 columns: one per row, long names cut',
          ([len(r) for r in got], sorted(c for r in got for c in r)),
          ([1] * 6, sorted(n.ljust(20) + ' ' if len(n) < 20 else n[:16] + '...  ' for n in names + ['sub/'])))

    out, _, status = run([], 'cd sub\npwd\nwhat-dir\n', 80, cwd=d)
    sub = os.path.join(d, 'sub', '')
    check('cd with a word, then pwd', (out, status),
          (BANNER + '>> == %%%s\n>> %%%s\n>> == %%%s\n>> ' % (sub, sub, sub), 0))

for f in failures:
    print(f)
print('%d checked, %d failed' % (checked, len(failures)))
sys.exit(1 if failures else 0)
