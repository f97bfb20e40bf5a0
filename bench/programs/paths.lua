local blk = {}
for i = 1, 100 do blk[#blk + 1] = i end
local obj = {inner = {x = 0}, items = {0, 0, 0}, total = 0}
function obj.add(self, n) self.total = self.total + n end
local function bump(o, k)
  local i = k % 100 + 1
  o.inner.x = o.inner.x + blk[i]
  o.items[2] = k
end
for k = 1, 1000000 do
  bump(obj, k)
  obj:add(1)
end
print(obj.inner.x, obj.items[2], obj.total)
