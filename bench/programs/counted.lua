local s = 0
for _ = 1, 1000 do
  for k = 1, 3000 do s = s + 1 end
end
local t = 0
for i = 1, 2000000 do t = t + 1 end
print(s, t)
