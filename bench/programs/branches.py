i = 0
a = 0
b = 0
while i < 3000000:
    if i < 1500000:
        a = a + 1
    else:
        b = b + 1
    if i > 2000000:
        a = a - 1
    if not i > 100:
        b = b + 2
    i = i + 1
print(a, b)
