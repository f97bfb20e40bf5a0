#!/usr/bin/env python3
"""The developer tools at the console: trace, debug and profile.

Usage: run_tools_tests.py KIV_BINARY

Lines are piped into the console and its output after the banner is
compared exactly, except where a value depends on the machine: the
stack positions that end each raw trace line become "FxF", the stack
line of an error report becomes "*** Stack: ...", and the durations of a
profile report become "T".
"""
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

KIV = os.path.abspath(sys.argv[1])
failures = []
checked = 0


def run(stdin, columns=80, cwd=None):
    env = dict(os.environ, COLUMNS=str(columns), LINES='24')
    p = subprocess.run([KIV], input=stdin.encode('utf-8'), capture_output=True, timeout=60, env=env, cwd=cwd)
    out = p.stdout.decode('utf-8', 'replace')
    banner = out.find('>> ')
    return out[banner:] if banner >= 0 else out, p.returncode


def tolerant(text):
    text = re.sub(r' -?\d+x-?\d+$', ' FxF', text, flags=re.M)
    text = re.sub(r'^\*\*\* Stack: .*$', '*** Stack: ...', text, flags=re.M)
    text = re.sub(r'\| \d+:\d\d:\d\d(\.\d+)? *$', '| T', text, flags=re.M)
    text = re.sub(r'\| 0 *$', '| T', text, flags=re.M)
    return text


# Each case runs in a process of its own, three at a time.
pool = ThreadPoolExecutor(max_workers=3)
pending = []


def check(name, stdin, want, columns=80, cwd=None):
    pending.append((name, want, pool.submit(run, stdin, columns, cwd)))


def collect():
    global checked
    for name, want, future in pending:
        checked += 1
        out, status = future.result()
        got = tolerant(out)
        if (got, status) != (want, 0):
            failures.append('FAIL %s\n  expected: %r\n  got:      %r' % (name, want, got))
    pending.clear()


def line(text, width=80):
    """A trace line: the text padded with spaces to the width minus one."""
    return text.ljust(width - 1) + '\n'


def main(expr, value, level=2, width=80):
    """A main line of the guided trace."""
    left = min(60, (width - 7) // 2)
    return line((' ' * level + expr[:left - level]).ljust(left) + ' => ' + value, width)


def path(names, level=2, width=80):
    """A path line: backquotes with the call path at the level's column."""
    text = '  ' + '`' * (width - 3)
    return text[:level] + names + text[level + len(names):] + '\n'


F = 'f: func [x] [x * 2]\n'
F_DEF = '>> == func [x][x * 2]\n'

# ---- trace ------------------------------------------------------------------

TRACE_CASES = [
    ('guided: one line per expression, the result after "=>"',
     F + 'trace [a: f 1 + 2 print a]\n',
     F_DEF + '>> ' + main('a: f 1 + 2', '6') + '6\n' + main('print a', 'unset') + '>> '),
    # Blocks nested in the traced code are traced; each level indents by
    # two, and a path line names the call when it changes.
    ('guided: nested block, path lines',
     'trace [if true [1 + 2] 3]\n',
     '>> ' + path('IF true [1 + 2]', 4) + main('1 + 2', '3', 4) + path('') + main('if true [1 + 2]', '3')
     + main('3', '3') + '== 3\n>> '),
    # Without /deep a called function's body is left out; with it, its
    # lines come under the function's name.
    ('/deep traces into functions',
     F + 'trace/deep [f f 1]\n',
     F_DEF + '>> ' + path('F f 1', 4) + main('x * 2', '2', 4) + main('x * 2', '4', 4) + path('')
     + main('f f 1', '4') + '== 4\n>> '),
    # Every sub-expression; a word shows its value, constants do not.
    ('/all: sub-expressions, words and a paren',
     F + 'trace/all [a: f 1 + 2 print (a) none]\n',
     F_DEF + '>> ' + main('1 + 2', '3') + main('f 3', '6') + main('a', '6', 4) + '6\n' + main('print 6', 'unset')
     + '== none\n>> '),
    ('a trace inside a traced run traces nothing and gives unset',
     'trace [trace [1 + 2] 3 + 4]\n',
     '>> ' + main('trace [1 + 2]', 'unset') + main('3 + 4', '7') + '== 7\n>> '),
    ('trace off and trace on inside a run',
     'trace [a: 1 + 1 trace off b: 2 * 3 trace on c: a + b]\n',
     '>> ' + main('a: 1 + 1', '2') + main('trace off', 'unset') + main('c: a + b', '8') + '== 8\n>> '),
    ('trace on outside a run leaves tracing off',
     'trace on\ntracing?\n', '>> >> == false\n>> '),
    ('an error is shown, then reported',
     'trace [1 + 2 1 / 0]\n',
     '>> ' + main('1 + 2', '3') + path('/') + main('1 / 0', "make error! [code: 400 type: 'mat...]")
     + '*** Math Error: attempt to divide by zero\n*** Where: /\n*** Near : 1 / 0\n*** Stack: ...\n\n>> '),
    ('long values are cut at the middle and the right',
     'trace [append "abcdefghijklmnopqrstuvwxyz" "abcdefghijklmnopqrstuvwxyz"]\n',
     '>> ' + main('append "abcdefghijklmnopqrstuvwxyz" "abcdefghijklmnopqrstuvwxyz"',
                  '{abcdefghijklmnopqrstuvwxyzabcdef...}')
     + '== {abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz}\n>> '),
    ('fixed-width wins over the console width',
     'system/tools/tracers/inspector/fixed-width: 40\ntrace [append "abc" (1 + 2)]\n',
     '>> == 40\n>> ' + main('append "abc" (1 + 2)', '"abc3"', 2, 40) + '== "abc3"\n>> '),
    ('a narrow console',
     'trace [append "abc" (1 + 2)]\n',
     '>> ' + main('append "abc" (1 + 2)', '"abc3"', 2, 50) + '== "abc3"\n>> ', 50),
    ('raw: one line per event',
     'trace/raw [x: 1 + 2]\n',
     '>> INIT -1 none none FxF\nENTER 0 none none FxF\nFETCH 0 none x: FxF\nFETCH 1 none 1 FxF\n'
     'PUSH 1 none 1 FxF\nFETCH 2 none + FxF\nOPEN 3 none + FxF\nFETCH 3 none 2 FxF\nPUSH 3 none 2 FxF\n'
     'CALL 4 + make action! [[value1 value2]] FxF\nRETURN 4 + 3 FxF\nSET 4 x: 3 FxF\nEXPR 4 none 3 FxF\n'
     'EXIT 4 none 3 FxF\nEND -1 none none FxF\n== 3\n>> '),
]

for case in TRACE_CASES:
    name, stdin, want = case[:3]
    check('trace: ' + name, stdin, want, *case[3:])

with tempfile.TemporaryDirectory() as d:
    with open(os.path.join(d, 'six.kiv'), 'w') as f:
        f.write('Kiv [Title: "six"]\n2 * 3\n')
    check('trace: raw trace of a script file', 'trace/raw %six.kiv\n',
          '>> INIT -1 none none FxF\nENTER 0 none none FxF\nFETCH 0 none 2 FxF\nPUSH 0 none 2 FxF\n'
          'FETCH 1 none * FxF\nOPEN 2 none * FxF\nFETCH 2 none 3 FxF\nPUSH 2 none 3 FxF\n'
          'CALL 3 * make action! [[value1 value2]] FxF\nRETURN 3 * 6 FxF\nEXPR 3 none 6 FxF\n'
          'EXIT 3 none 6 FxF\nEND -1 none none FxF\n== 6\n>> ', 80, d)
    collect()

# ---- debug --------------------------------------------------------------------

STACK_A = '\nStack: a:\n\n'
STACK_AF = '\nStack: a:\nStack: f\n\n'
USAGE = ''.join('\t%s\n' % u for u in [
    "`help` or `?`: print a list of debugger's commands.",
    '`next` or `n` or just ENTER: evaluate next value.',
    '`continue` or `c`: exit debugging console but continue evaluation.',
    '`quit` or `q`: exit debugger and stop evaluation.',
    '`stack` or `s`: display the current calls and expression stack.',
    '`parents` or `p`: display the parents call stack.',
    '`:word`: outputs the value of `word`. If it is a `function!`, outputs the local context.',
    '`:a/b/c`: outputs the value of `a/b/c` path.',
    '`watch <word1> <word2>...`: watch one or more words. `w` can be used as shortcut for `watch`.',
    '`-watch <word1> <word2>...`: stop watching one or more words. `-w` can be used as shortcut for `-watch`.',
    '`+stack`  or `+s`: outputs expression stack on each new event.',
    '`-stack`  or `-s`: do not output expression stack on each new event.',
    '`+locals` or `+l`: output local context for each entry in the callstack.',
    '`-locals` or `-l`: do not output local context for each entry in the callstack.',
    '`+indent` or `+i`: indent the output of the expression stack.',
    '`-indent` or `-i`: do not indent the output of the expression stack.']) + '\t\n'
SYNTAX = ('*** Syntax Error: (line 1) missing ] at [\n*** Where: transcode\n*** Near : res: transcode source\n'
          '*** Stack: ...\n')

DEBUG_CASES = [
    # Enter steps; s shows the stack; +w/-w keep y watched; -s stops the
    # stack listing; an unknown command, a line that does not load and
    # help prompt again; c runs to the end. The options are back after the
    # run, and the lines typed at the prompt are gone from the history.
    ('step, watch, switch, help, continue',
     F + 'debug [a: f 3]\n\ns\n+w a b\n-w b\n\n-s\n:a\nzzz\n[\n?\nc\n'
     'system/tools/options/debug/show-stack?\nsystem/console/history\n',
     F_DEF + '>> -----> EVAL a:\nInput: a: f 3\n' + STACK_A
     + 'debug> -----> EVAL f\nInput: f 3\n' + STACK_A
     + 'debug> ' + STACK_A + 'debug> debug> debug> -----> OPEN f\nInput: 3\nWatch: a: unset\n' + STACK_AF
     + 'debug> debug> == unset\ndebug> Unknown command!\ndebug> ' + SYNTAX + 'debug> ' + USAGE
     + 'debug> >> == true\n'
     '>> == ["system/console/history" "system/tools/options/debug/show-stack?" "debug [a: f 3]" '
     '"f: func [x] [x * 2]"]\n>> ', 120),
    # /later stays silent until @stop; p lists the calls, +l with their
    # locals, +i indents the stack; :word of a function shows its locals;
    # q ends the run.
    ('@stop, parents, locals, indent, quit',
     'f: func [x /local y] [y: x @stop x + 1]\ng: func [] [f 5]\n'
     'debug/later [g]\n+p\n+l\n+i\n\n:f\nq\nsystem/tools/options/debug/show-parents?\n',
     '>> == func [x /local y][y: x @stop x + 1]\n>> == func [][f 5]\n'
     '>> -----> EVAL @stop\nInput: @stop x + 1\n\nStack: g\nStack: f\nStack: 5\n\n'
     'debug> debug> debug> debug> -----> PUSH @stop\nInput: @stop x + 1\nCall: g\nCall: f\n'
     '  > x         : 5\n  > local     : false\n  > y         : 5\n\n'
     'Stack: g\nStack:   f\nStack:     5\nStack:     @stop\n\n'
     'debug> == func [x /local y][y: x @stop x + 1]\n  > x         : 5\n  > local     : false\n  > y         : 5\n'
     'debug> (halted)\n>> == true\n>> '),
    # A line at the prompt that did not load ended the debugged run and left
    # the options and the history changed; it is reported and read again.
    ('a line that does not load',
     'debug [a: 1]\n-s\n[\nc\nsystem/tools/options/debug/show-stack?\nsystem/console/history\n',
     '>> -----> EVAL a:\nInput: a: 1\n' + STACK_A + 'debug> debug> ' + SYNTAX + 'debug> >> == true\n'
     '>> == ["system/console/history" "system/tools/options/debug/show-stack?" "debug [a: 1]"]\n>> ', 120),
    # @go silences the debugger again; an error stops it once.
    ('@go, then an error',
     'debug [@go a: 1 b: a / 0]\n\n',
     ">> -----> ERROR make error! [code: 400 type: 'math id: 'zero-divide arg1: none arg\n"
     '\nStack: b:\nStack: 1\nStack: /\nStack: 0\n\n'
     'debug> *** Math Error: attempt to divide by zero\n*** Where: /\n*** Near : b: a / 0\n*** Stack: ...\n\n>> '),
]

for name, stdin, want, *rest in DEBUG_CASES:
    check('debug: ' + name, stdin, want, *rest)

# ---- profile ------------------------------------------------------------------


def report(*rows):
    return ''.join('%s %s | %s | T\n' % (('#%d' % (i + 1)).ljust(4), name.ljust(16), str(n).ljust(10))
                   for i, (name, n) in enumerate(rows))


G = 'g: func [] [loop 3 [f 1] loop 1 []]\n'
G_DEF = '>> == func [][loop 3 [f 1] loop 1 []]\n'
ONLY_FUNCTIONS = 'system/tools/options/profile/types: make typeset! [function!]\n'
TYPES_DEF = '>> == make typeset! [function!]\n'

PROFILE_CASES = [
    ('by count, highest first', F + G + 'profile [g g f 1 2 * 3]\n',
     F_DEF + G_DEF + '>> == 6\n\n' + report(('*', 8), ('f', 7), ('loop', 4), ('g', 2)) + '>> '),
    ('unset result: no "==" line', F + G + ONLY_FUNCTIONS + 'profile [g f 1 print "x"]\n',
     F_DEF + G_DEF + TYPES_DEF + '>> x\n' + report(('f', 4), ('g', 1)) + '>> '),
    ('by name, ascending', F + G + 'profile/by [g] \'name\n',
     F_DEF + G_DEF + '>> ' + report(('*', 3), ('f', 3), ('g', 1), ('loop', 2)) + '>> '),
    # slow includes quick's time: it comes first.
    ('by time, longest first', ONLY_FUNCTIONS + 'quick: func [] [1]\nslow: func [] [loop 200 [quick]]\n'
     'profile/by [slow] \'time\n',
     TYPES_DEF + '>> == func [][1]\n>> == func [][loop 200 [quick]]\n>> == 1\n\n'
     + report(('slow', 1), ('quick', 200)) + '>> '),
    # Every call of an anonymous function is numbered; the count goes on
    # in the next run. Words sort before tags.
    ('anonymous functions', ONLY_FUNCTIONS + 'a: func [] [1]\nprofile/by [a do reduce [func [] [2]] a do reduce [:a]] \'name\n'
     'profile/by [do reduce [func [] [3]]] \'name\n',
     TYPES_DEF + '>> == func [][1]\n>> == 1\n\n' + report(('a', 2), ('<anon1>', 1), ('<anon2>', 1))
     + '>> == 3\n\n' + report(('<anon3>', 1)) + '>> '),
    # An unknown sort word sorted by nothing; it is refused.
    ('an unknown sort word', 'profile/by [1] \'size\n',
     '>> *** Script Error: invalid argument: size\n*** Where: do\n*** Near : do make error! [type: err-type id: err-i\n'
     '*** Stack: ...\n\n>> '),
]

for name, stdin, want in PROFILE_CASES:
    check('profile: ' + name, stdin, want)

collect()
for f in failures:
    print(f)
print('%d checked, %d failed' % (checked, len(failures)))
sys.exit(1 if failures else 0)
