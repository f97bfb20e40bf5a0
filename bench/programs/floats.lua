local t = {}
for i = 1, 1000000 do t[i] = string.format("%.17g", 0.1 * i) end
local s = table.concat(t, " ")
local n = 0
for w in s:gmatch("%S+") do n = n + (tonumber(w) and 1 or 0) end
print(n)
