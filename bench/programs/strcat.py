def build():
    s = []
    words = ["alpha", "beta", "gamma", "delta"]
    i = 0
    for _ in range(1000000):
        s.append(words[i % 4])
        i = i + 1
    return len("".join(s))
print(build())
