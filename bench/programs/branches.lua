local i, a, b = 0, 0, 0
while i < 3000000 do
  if i < 1500000 then a = a + 1 else b = b + 1 end
  if i > 2000000 then a = a - 1 end
  if not (i > 100) then b = b + 2 end
  i = i + 1
end
print(a, b)
