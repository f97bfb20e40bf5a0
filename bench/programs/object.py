class Obj:
    def __init__(self):
        self.x = 0
        self.y = 0
obj = Obj()
for _ in range(3000000):
    obj.x = obj.x + 1
print(obj.x)
