def f(x):
    return x if x > 0 else 0
n = 0
for _ in range(5000000):
    n = n + f(1)
print(n)
