local function f(a, b, scale, k)
  local s = a + b
  local t
  if scale then t = s * k else t = s end
  return t - a
end
local n = 0
for i = 1, 1000000 do n = n + f(1, 2); n = n + f(1, 2, true, 3) end
print(n)
