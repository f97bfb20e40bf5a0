def build():
    s = ""
    for _ in range(300000):
        s += "hello, world"
    return len(s)
print(build())
