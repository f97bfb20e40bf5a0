def f(x):
    if x > 0:
        return x
    return 0
n = 0
for _ in range(5000000):
    n = n + f(1)
print(n)
