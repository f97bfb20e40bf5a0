#!/usr/bin/env python3
"""Runs random evaluator-heavy Kiv programs in two builds and keeps the ones
whose output differs.

Usage: evaluator_diff.py REFERENCE_BINARY BINARY SECONDS [FINDINGS_DIR]
                         [--gc-stress] [--seed N]

The programs exercise what the evaluator's shortcuts take over: functions
with refinements, locals, typed arguments, return and exit; the control
natives with literal and computed blocks, break and continue; integer and
float operators near the 32-bit limits; paths into objects and blocks, set
and read; set-words and parens; words redefined while a loop runs (a
function turning into one of another arity, an operator's word into a
plain value) and code that shortens its own block. Every statement runs
under `try` and prints its result, or its error's id, where, near and
arguments, so the two builds must print the same text line for line. The
error's stack depth is left out, and of a stack overflow only the id is
printed: they count frames, which are an implementation matter. With
--gc-stress the second build runs every other program under
KIV_GC_STRESS=3. A differing program is written to
FINDINGS_DIR (default fuzz/findings) with both outputs. Prints the totals
at the end; exits 1 when it found anything.
"""
import os
import random
import subprocess
import sys

import fuzz_driver

PRELUDE = r'''Kiv []
show: func [r [any-type!]] [
    case [
        unset? get/any 'r [print "unset"]
        all [error? :r r/id = 'stack-overflow] [print "stack-overflow"]
        error? :r [foreach f [id where near arg1 arg2 arg3] [prin mold/all get/any in r f prin " "] print ""]
        true [print mold/all :r]
    ]
]
o: make object! [x: 1 y: 2.5 s: "ab" b: [1 2 3] inner: make object! [z: 7] twice: func [n] [n * 2]]
watched: make object! [v: 0 on-change*: func [w old new] [changes: changes + 1]]
changes: 0
blk: [10 20 30 40 50]
recs: [[1 "a" 2.5] [2 "b" 3.5] [3 "c" 4.5]]
f1: func [a] [a + 1]
f2: func [a b] [a * b]
f3: func [a b c] [a - b + c]
fr: func [a /k b /m /local t] [t: either k [a + b] [a] if m [t: t * 10] t]
fret: func [a] [if a > 2 [return a * 10] a]
fex: func [a] [if a > 0 [exit] a]
fretq: func [a /local t] [t: a if a > 2 [return t] either a < 0 [return 'neg] [loop 2 [while [true] [return a]]]]
fty: func [a [integer!] b [integer! float!]] [a + b]
flit: func ['w :g] [reduce [w :g]]
frec: func [n] [either n < 2 [n] [(frec n - 1) + (frec n - 2)]]
fthrow: func [a] [throw a]
fbrk: func [a] [loop 3 [if a > 1 [break] a: a + 1] a]
i: 0 j: 1 k: 2.5 n: 3 acc: 0 big: 2147483000 s: "xy"
'''

INTS = ['0', '1', '2', '3', '-1', '7', '10', '2147483647', '-2147483648', '2147483000', '65536', '100']
FLOATS = ['0.0', '1.5', '-2.25', '1e10', '3.0', '0.1']
VARS = ['i', 'j', 'k', 'n', 'acc', 'big']
OPS = ['+', '-', '*', '/', '//', '%', '<', '>', '<=', '>=', '=', '<>', 'and', 'or', 'xor']


class Generator:
    def __init__(self, rng):
        self.r = rng
        self.depth = 0
        self.loops = 0   # enclosing loops, for break and continue
        self.counter = 0

    def pick(self, seq):
        return self.r.choice(seq)

    def fresh(self):
        self.counter += 1
        return 'c%d' % self.counter

    def atom(self):
        r = self.r.random()
        if r < 0.35:
            return self.pick(INTS)
        if r < 0.5:
            return self.pick(FLOATS)
        if r < 0.8:
            return self.pick(VARS)
        if r < 0.85:
            return self.pick(['"abc"', 's', 'none', 'true', '#"x"', '[1 2]'])
        return self.pick(['o/x', 'o/y', 'o/inner/z', 'blk/2', 'blk/:n', 'recs/2/3', 'o/b/2', 'watched/v'])

    def expr(self):
        if self.depth > 3:
            return self.atom()
        self.depth += 1
        try:
            r = self.r.random()
            if r < 0.25:
                return '%s %s %s' % (self.atom(), self.pick(OPS), self.operand())
            if r < 0.45:
                return self.call()
            if r < 0.55:
                return '(%s)' % self.expr()
            if r < 0.7:
                return self.control()
            if r < 0.78:
                return '%s: %s' % (self.pick(VARS + ['o/x', 'blk/3', 'watched/v', 'recs/1/1']), self.expr())
            if r < 0.82:
                return 'catch [%s]' % self.body()
            if r < 0.85:
                return 'fthrow %s' % self.atom()
            return self.atom()
        finally:
            self.depth -= 1

    def operand(self):
        return self.atom() if self.r.random() < 0.7 else '(%s)' % self.expr()

    def call(self):
        r = self.r.random()
        a = self.operand
        choices = [
            lambda: 'f1 %s' % a(),
            lambda: 'f2 %s %s' % (a(), a()),
            lambda: 'f3 %s %s %s' % (a(), a(), a()),
            lambda: 'fr %s' % a(),
            lambda: 'fr/k %s %s' % (a(), a()),
            lambda: 'fr/m/k %s %s' % (a(), a()),
            lambda: 'fr/k/k %s %s %s' % (a(), a(), a()),
            lambda: 'fr/q %s' % a(),
            lambda: 'fret %s' % a(),
            lambda: 'fex %s' % a(),
            lambda: 'fretq %s' % a(),
            lambda: 'fty %s %s' % (a(), a()),
            lambda: 'flit %s %s' % (self.pick(VARS), self.pick(VARS)),
            lambda: 'frec %s' % self.pick(['0', '1', '5', '8', 'n']),
            lambda: 'fbrk %s' % a(),
            lambda: 'o/twice %s' % a(),
            lambda: 'pick blk %s' % a(),
            lambda: 'pick recs/%d %s' % (self.r.randint(1, 3), a()),
            lambda: 'append copy s %s' % a(),
            lambda: 'length? %s' % self.pick(['blk', 's', 'recs', '"abc"']),
            lambda: 'abs %s' % a(),
            lambda: 'negate %s' % a(),
            lambda: 'to integer! %s' % a(),
            lambda: 'do [%s]' % self.body(),
            lambda: 'reduce [%s %s]' % (a(), a()),
            lambda: 'all [%s %s]' % (a(), a()),
            lambda: 'any [%s %s]' % (a(), a()),
            lambda: 'not %s' % a(),
            lambda: 'min %s %s' % (a(), a()),
        ]
        return self.pick(choices)()

    def body(self):
        return ' '.join(self.stmt() for _ in range(self.r.randint(0, 3)))

    def stmt(self):
        r = self.r.random()
        if self.loops and r < 0.08:
            return self.pick(['break', 'continue', 'if %s [break]' % self.atom(), 'if %s [continue]' % self.atom()])
        if r < 0.12:
            return 'acc: acc + 1'
        return self.expr()

    def looped(self, text_fn):
        self.loops += 1
        try:
            return text_fn()
        finally:
            self.loops -= 1

    def control(self):
        c = self.fresh()
        choices = [
            lambda: 'if %s [%s]' % (self.operand(), self.body()),
            lambda: 'unless %s [%s]' % (self.operand(), self.body()),
            lambda: 'either %s [%s] [%s]' % (self.operand(), self.body(), self.body()),
            lambda: 'either %s %s %s' % (self.operand(), self.pick(['[1]', 'blk', '"s"']), self.pick(['[2]', 'recs'])),
            lambda: self.looped(lambda: '%s: 0 while [%s < 4] [%s: %s + 1 %s]' % (c, c, c, c, self.body())),
            lambda: self.looped(lambda: 'loop %s [%s]' % (self.pick(['0', '1', '3', '-1', 'n']), self.body())),
            lambda: self.looped(lambda: 'repeat %s %s [%s]' % (c, self.pick(['0', '3', 'n', '2.5']), self.body())),
            lambda: self.looped(lambda: 'foreach %s %s [%s]' % (c, self.pick(['blk', 'recs', '"abc"', '[1 2.5 x]']),
                                                                  self.body())),
            lambda: self.looped(lambda: 'foreach [%s v2] blk [%s]' % (c, self.body())),
            lambda: 'case [%s [%s] %s [%s]]' % (self.operand(), self.body(), self.operand(), self.body()),
            lambda: 'switch %s [1 [%s] 2.5 [%s]]' % (self.atom(), self.body(), self.body()),
        ]
        return self.pick(choices)()

    def disturbance(self):
        # Words and code changing under the evaluator's feet.
        return self.pick([
            'f1: :f2', 'f1: func [a] [a + 1]', 'f2: :f1', 'f2: func [a b] [a * b]', 'fr: :f3',
            'fr: func [a /k b /m /local t] [t: either k [a + b] [a] if m [t: t * 10] t]',
            'i: "now a string"', 'i: 0', 'n: 2.5', 'n: 3', 'k: none', 'k: 2.5',
            'o/x: "text"', 'o/x: 1', 'o: make o [x: 5]', 'blk: [10 20 30 40 50]', 'blk: "abcde"',
            'code: [acc: acc + 1 acc: acc * 2 acc: acc - 3] clear next code do code',
            'code: [i: i + 1 clear code i: 100] do code',
            'loop 3 [f1: either f1 = :f2 [func [a] [a + 1]] [:f2] acc: acc + 1]',
            'either: :if', 'either: func [c a b] [if c [do a] do b]',
            # Code holding values no source text gives: unset, functions
            # and operators as values, set-words made at run time.
            'code: reduce [to set-word! \'i ()] loop 2 [do code]',
            'code: reduce [to set-word! \'acc :f1 1] loop 2 [do code]',
            'code: reduce [to set-word! \'acc \'acc get \'+ 1] loop 2 [do code]',
            'code: reduce [to set-word! \'n to get-word! \'k] loop 2 [do code]',
            'code: reduce [to set-word! \'acc \'acc \'+ none] loop 2 [do code]',
        ])

    def program(self):
        self.counter = 0
        lines = [PRELUDE]
        body = []
        for _ in range(self.r.randint(10, 40)):
            s = self.disturbance() if self.r.random() < 0.1 else self.stmt()
            body.append(s)
        # The statements run twice, once in a loop, so that what the
        # evaluator remembers from the first round meets the second.
        for s in body:
            lines.append('show try [%s]' % s)
        lines.append('loop 2 [')
        for s in body:
            lines.append('    show try [%s]' % s)
        lines.append(']')
        lines.append('print [changes acc i n]')
        return '\n'.join(lines) + '\n'


def run(binary, path, stress):
    env = dict(os.environ)
    env.setdefault('ASAN_OPTIONS', 'allocator_may_return_null=1:detect_stack_use_after_return=0')
    if stress:
        env['KIV_GC_STRESS'] = '3'
    try:
        p = subprocess.run([binary, path], capture_output=True, timeout=30, env=env, stdin=subprocess.DEVNULL)
        return p.returncode, p.stdout.decode('utf-8', 'replace'), p.stderr.decode('utf-8', 'replace')
    except subprocess.TimeoutExpired:
        return 'hang', '', ''


def main():
    args, gc_stress, seed = fuzz_driver.command_line()
    reference, binary, budget = args[0], args[1], float(args[2])
    findings = fuzz_driver.findings_dir(args, 3)
    gen = Generator(random.Random(seed))
    runs = found = 0
    for path, text in fuzz_driver.programs(gen.program, budget):
        stress = gc_stress and runs % 2 == 1
        expected = run(reference, path, False)
        got = run(binary, path, stress)
        runs += 1
        if expected[:2] != got[:2] or 'Sanitizer' in got[2] or 'runtime error:' in got[2]:
            found += 1
            report = 'reference: status %s\n%s\n---- %s: status %s%s\n%s\n---- stderr\n%s' % (
                expected[0], expected[1], binary, got[0], ' (KIV_GC_STRESS=3)' if stress else '', got[1], got[2])
            fuzz_driver.keep(findings, 'diff-seed%d-run%d' % (seed, runs), text, report)
    print('evaluator differential: seed %d, %d programs, %d differing' % (seed, runs, found))
    sys.exit(1 if found else 0)


main()
