def f(a, b, scale=False, k=None):
    s = a + b
    t = s * k if scale else s
    return t - a
n = 0
for _ in range(1000000):
    n = n + f(1, 2)
    n = n + f(1, 2, True, 3)
print(n)
