local b = {}
for i = 1, 3000000 do b[#b + 1] = i end
local sum = 0
for _, x in ipairs(b) do sum = sum + x end
print(string.format("%d", sum))
