#!/usr/bin/env python3
"""Runs random Kiv programs and keeps the ones that crash or hang.

Usage: program_fuzz.py KIV_BINARY SECONDS [FINDINGS_DIR] [--gc-stress] [--seed N]

Each program is built from literals of every datatype, calls of the global
functions with as many arguments as their specs take, nested blocks,
parens, functions used as callbacks and try/catch handlers. Every
statement runs under `try`, so script errors are expected; what counts is
how the process ends: a signal, a sanitizer report, an exit status other
than 0 or the error status, or no end within the time limit. Such a
program is written to FINDINGS_DIR (default fuzz/findings) with its
output. Run it with the sanitizer build; --gc-stress adds KIV_GC_STRESS=3
to every other run. Prints the totals at the end; exits 1 when it found
anything.
"""
import os
import random
import subprocess
import sys
import tempfile

import fuzz_driver

# Words that would reach out of the process or end it, or wait.
EXCLUDED = {
    'quit', 'quit-return', 'halt', 'q', 'wait', 'call', 'write', 'delete', 'rename', 'make-dir', 'change-dir', 'cd',
    'browse', 'read', 'load', 'save', 'do', 'forever', 'set-current-dir', 'write-stdout', 'set-env',
    'open', 'close', 'create', 'update', 'query', 'modify', 'recycle', 'ls', 'dir', 'list-dir',
    'what-dir', 'input', 'ask', 'request-file', 'request-dir', 'view', 'unview', 'show', 'launch',
    'do-events', 'script?', 'exists?', 'dir?', 'size?', 'modified?', 'to-local-file', 'clean-path',
    'protect', 'unprotect', 'trace', 'stack-size?', 'frame-index?', 'routine', 'set', 'unset',
    'system', 'words-of', 'body-of', 'spec-of', 'values-of', 'print', 'prin', 'probe', '??', 'help',
    'source', 'about', 'bind', 'context', 'use', 'throw', 'catch', 'loop', 'repeat', 'until', 'while',
}

LIST_ARITIES = r'''Kiv []
foreach w words-of system/words [
	if any-function? get/any w [
		n: 0
		foreach s spec-of get w [if refinement? s [break] if any [word? s lit-word? s get-word? s] [n: n + 1]]
		print [w n]
	]
]
'''


def functions(binary):
    with tempfile.NamedTemporaryFile('w', suffix='.kiv', delete=False) as f:
        f.write(LIST_ARITIES)
    try:
        out = subprocess.run([binary, f.name], capture_output=True, timeout=120).stdout.decode()
    finally:
        os.unlink(f.name)
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] not in EXCLUDED and parts[1].isdigit():
            found.append((parts[0], int(parts[1])))
    return found


class Generator:
    def __init__(self, rng, funcs):
        self.rng = rng
        self.funcs = funcs

    def literal(self):
        r = self.rng
        choices = [
            lambda: str(r.choice([0, 1, -1, 2147483647, -2147483648, r.randint(-1000, 1000)])),
            lambda: r.choice(['0.0', '-0.0', '1.5', '1e308', '-1e-308', '3.14159']),
            lambda: '"%s"' % r.choice(['', 'abc', 'a^/b', 'ÄÖÜ', 'x' * r.randint(0, 40), '^@']),
            lambda: r.choice(['none', 'true', 'false', '#[a 1 b 2]', '#[]']),
            lambda: r.choice(['#"a"', '#"^@"', '#"€"']),
            lambda: r.choice(['$1.50', '-USD$3', '$0']),
            lambda: r.choice(['1x2', '-3x0', '1.2.3', '255.255.255.0', '1-Jan-2000', '10:20:30', '50%']),
            lambda: r.choice(['#{}', '#{00FF10}', '%file.txt', 'http://a.b/c', '<tag>', 'a@b.c', '#issue']),
            lambda: r.choice(["'word", 'integer!', 'block!', 'any-type!', '/ref', 'a/b/c', "'a/b"]),
            lambda: self.block(),
            lambda: '(%s)' % self.expression(),
            lambda: 'func [x y] [%s]' % self.expression(),
            lambda: 'make object! [a: %s b: %s]' % (self.literal(), self.literal()),
            lambda: r.choice(['b', 'o', 's', 'n', 'f', 'm']),
        ]
        if self.depth > 4:
            choices = choices[:9] + choices[13:]
        self.depth += 1
        try:
            return r.choice(choices)()
        finally:
            self.depth -= 1

    def block(self):
        items = [self.literal() for _ in range(self.rng.randint(0, 5))]
        return '[%s]' % ' '.join(items)

    def call(self):
        name, arity = self.rng.choice(self.funcs)
        args = [self.argument() for _ in range(arity)]
        return ' '.join([name] + args)

    def argument(self):
        return self.call() if self.depth < 3 and self.rng.random() < 0.3 else self.literal()

    def expression(self):
        self.depth += 1
        try:
            r = self.rng.random()
            if r < 0.6:
                return self.call()
            if r < 0.8:
                return '%s: %s' % (self.rng.choice(['b', 's', 'n', 'f', 'm']), self.argument())
            if r < 0.9:
                return 'catch [%s]' % self.expression()
            return self.literal()
        finally:
            self.depth -= 1

    def program(self):
        self.depth = 0
        lines = ['Kiv []',
                 'b: [1 2 3] s: "text" n: 5 f: func [x] [x] m: #[k 1]',
                 'o: make object! [a: 1 on-change*: func [w o n] [if n = 7 [throw 0]]]']
        for _ in range(self.rng.randint(5, 40)):
            lines.append('try [%s]' % self.expression())
        return '\n'.join(lines) + '\n'


def main():
    args, gc_stress, seed = fuzz_driver.command_line()
    binary, budget = args[0], float(args[1])
    findings = fuzz_driver.findings_dir(args, 2)
    rng = random.Random(seed)
    gen = Generator(rng, functions(binary))
    env = dict(os.environ)
    env.setdefault('ASAN_OPTIONS', 'allocator_may_return_null=1:detect_stack_use_after_return=0')
    runs = found = 0
    for path, text in fuzz_driver.programs(gen.program, budget):
        run_env = dict(env)
        if gc_stress and runs % 2:
            run_env['KIV_GC_STRESS'] = '3'
        try:
            p = subprocess.run([binary, path], capture_output=True, timeout=20, env=run_env,
                               stdin=subprocess.DEVNULL)
            err = p.stderr.decode('utf-8', 'replace')
            bad = p.returncode not in (0, 254) or 'Sanitizer' in err or 'runtime error:' in err
            why = 'status %d' % p.returncode
        except subprocess.TimeoutExpired as e:
            bad, why, err = True, 'hang', (e.stderr or b'').decode('utf-8', 'replace')
        runs += 1
        if bad:
            found += 1
            stress = ' (KIV_GC_STRESS=3)' if 'KIV_GC_STRESS' in run_env else ''
            fuzz_driver.keep(findings, 'seed%d-run%d' % (seed, runs), text, '%s%s\n%s' % (why, stress, err))
    print('program fuzzer: seed %d, %d programs, %d findings' % (seed, runs, found))
    sys.exit(1 if found else 0)


main()
