m = {"alpha": 1, "beta": 2, "gamma": 3, "delta": 4, "epsilon": 5}
keys = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta"]
total = 0
i = 0
for _ in range(1500000):
    v = m.get(keys[i % 6])
    if v:
        total = total + v
    i = i + 1
print(total)
