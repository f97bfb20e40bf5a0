local rs = {}
for i = 1, 500000 do rs[#rs + 1] = {i, i % 7, "name"} end
local sum = 0
for _, r in ipairs(rs) do sum = sum + r[2] end
print(sum)
