local t = {}
local words = {"alpha", "beta", "gamma", "delta"}
local i = 0
for _ = 1, 1000000 do t[#t + 1] = words[i % 4 + 1]; i = i + 1 end
print(#table.concat(t))
