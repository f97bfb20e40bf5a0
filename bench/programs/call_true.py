import subprocess

for _ in range(1000):
    subprocess.run(['true'])
