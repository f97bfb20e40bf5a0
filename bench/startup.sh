#!/usr/bin/env bash
# Start-up on an empty script: the library from the compiled boot payload,
# the library lexed from its text (KIV_BOOT_SRC), and /usr/bin/python3 -c
# pass. Prints the mean CPU time (user + system) of 20 runs each, which a
# busy machine disturbs less than wall time, and the ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
KIV=${1:-build/kiv}
RUNS=20
script=$(mktemp /tmp/kiv_startup_XXXXXX.kiv)
printf 'Kiv []\n' > "$script"
trap 'rm -f "$script"' EXIT

mean() {  # mean CPU time of RUNS runs of a command, in milliseconds
  python3 - "$RUNS" "$@" <<'PY'
import os, resource, subprocess, sys
runs, cmd = int(sys.argv[1]), sys.argv[2:]
env = dict(os.environ)
if cmd[0].startswith("KIV_BOOT_SRC="):
    key, value = cmd[0].split("=", 1)
    env[key] = value
    cmd = cmd[1:]
subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, check=True)
def cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime
t = cpu()
for _ in range(runs):
    subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, check=True)
print("%.2f" % ((cpu() - t) / runs * 1000))
PY
}

payload=$(mean "$KIV" "$script")
text=$(mean "KIV_BOOT_SRC=library" "$KIV" "$script")
python=$(mean /usr/bin/python3 -c pass)
printf "start-up CPU (ms): payload %s, KIV_BOOT_SRC %s, python3 -c pass %s\n" "$payload" "$text" "$python"
python3 -c "print('ratio payload/text %.2f, payload/python %.2f' % ($payload / $text, $payload / $python))"
