class Inner:
    def __init__(self):
        self.x = 0
class Obj:
    def __init__(self):
        self.inner = Inner()
        self.items = [0, 0, 0]
        self.total = 0
    def add(self, n):
        self.total = self.total + n
blk = []
for i in range(1, 101):
    blk.append(i)
obj = Obj()
def bump(o, k):
    i = k % 100
    o.inner.x = o.inner.x + blk[i]
    o.items[1] = k
for k in range(1, 1000001):
    bump(obj, k)
    obj.add(1)
print(obj.inner.x, obj.items[1], obj.total)
