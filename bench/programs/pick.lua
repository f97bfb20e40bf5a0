local b = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}
local i, sum = 0, 0
while i < 3000000 do sum = sum + b[i % 10 + 1]; i = i + 1 end
print(string.format("%d", sum))
