local function f(x) if x > 0 then return x else return 0 end end
local n = 0
for i = 1, 5000000 do n = n + f(1) end
print(n)
