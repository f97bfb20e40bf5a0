#!/usr/bin/env bash
# Start-up on an empty script: the library from the compiled boot payload,
# the library lexed from its text (KIV_BOOT_SRC), and /usr/bin/python3 -c
# pass. The three run in turn, 40 rounds, so that the load of a busy
# machine falls on each alike; prints the mean CPU time (user + system) of
# each and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=${1:-build/kiv}
script=$(mktemp /tmp/kiv_startup_XXXXXX.kiv)
printf 'Kiv []\n' > "$script"
trap 'rm -f "$script"' EXIT

python3 - "$KIV" "$script" "$PWD/library" <<'PY'
import os, resource, subprocess, sys
kiv, script, library = sys.argv[1:4]
plain_env = {k: v for k, v in os.environ.items() if k != "KIV_BOOT_SRC"}
runs = {
    "payload": ([kiv, script], plain_env),
    "text": ([kiv, script], dict(plain_env, KIV_BOOT_SRC=library)),
    "python": (["/usr/bin/python3", "-c", "pass"], plain_env),
}
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
total = {name: 0.0 for name in runs}
rounds = 40
for i in range(rounds + 1):
    for name, (cmd, env) in runs.items():
        t = cpu()
        subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, check=True)
        if i:  # the first round only warms the caches
            total[name] += cpu() - t
ms = {name: total[name] / rounds * 1000 for name in runs}
print("start-up CPU (ms): payload %.2f, KIV_BOOT_SRC %.2f, python3 -c pass %.2f" % (ms["payload"], ms["text"], ms["python"]))
print("ratio payload/text %.2f, payload/python %.2f" % (ms["payload"] / ms["text"], ms["payload"] / ms["python"]))
PY
