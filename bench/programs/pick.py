b = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3]
i = 0
total = 0
while i < 3000000:
    total = total + b[i % 10]
    i = i + 1
print(total)
