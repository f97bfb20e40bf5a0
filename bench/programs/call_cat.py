import os
import subprocess

p = subprocess.run(['cat', os.environ['KIV_BENCH_FILE']], capture_output=True, text=True, encoding='utf-8')
print(len(p.stdout))
