"""What the program fuzzers share: their command line, the timed loop over
generated programs and the findings they keep."""
import os
import sys
import tempfile
import time


def command_line():
    """Answers the positional arguments, whether --gc-stress was given and
    the seed (--seed N, else the time)."""
    argv = sys.argv[1:]
    seed = int(time.time())
    if '--seed' in argv:
        i = argv.index('--seed')
        seed = int(argv[i + 1])
        del argv[i:i + 2]
    return [a for a in argv if not a.startswith('--')], '--gc-stress' in argv, seed


def findings_dir(args, index):
    """The findings folder given at [index] of the arguments, else fuzz/findings."""
    if len(args) > index:
        return args[index]
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), 'findings')


def programs(generate, budget):
    """Yields the path and text of each program [generate] makes, written to
    a temporary file, until [budget] seconds have passed."""
    deadline = time.time() + budget
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, 'program.kiv')
        while time.time() < deadline:
            text = generate()
            with open(path, 'w') as f:
                f.write(text)
            yield path, text


def keep(findings, name, text, report):
    """Keeps a finding: the program as NAME.kiv, what was seen as NAME.txt."""
    os.makedirs(findings, exist_ok=True)
    path = os.path.join(findings, name)
    with open(path + '.kiv', 'w') as f:
        f.write(text)
    with open(path + '.txt', 'w') as f:
        f.write(report)
    print('found: %s' % path)
