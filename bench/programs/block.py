b = []
for i in range(1, 3000001):
    b.append(i)
total = 0
for x in b:
    total = total + x
print(total)
