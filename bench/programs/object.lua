local obj = {x = 0, y = 0}
for i = 1, 3000000 do obj.x = obj.x + 1 end
print(obj.x)
