rs = []
for i in range(1, 500001):
    rs.append([i, i % 7, "name"])
total = 0
for r in rs:
    total = total + r[1]
print(total)
