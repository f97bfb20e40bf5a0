local m = {alpha = 1, beta = 2, gamma = 3, delta = 4, epsilon = 5}
local keys = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta"}
local sum, i = 0, 0
for _ = 1, 1500000 do
  local v = m[keys[i % 6 + 1]]
  if v then sum = sum + v end
  i = i + 1
end
print(sum)
