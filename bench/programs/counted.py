s = 0
for _ in range(1000):
    for k in range(1, 3001):
        s = s + 1
t = 0
for i in range(1, 2000001):
    t = t + 1
print(s, t)
