values = [0.1 * i for i in range(1, 1000001)]
text = " ".join(repr(v) for v in values)
back = [float(t) for t in text.split()]
print(len(back))
