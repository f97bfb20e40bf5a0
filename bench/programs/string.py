def build():
    s = ""
    for _ in range(4000000):
        s += "x"
    return len(s)
print(build())
