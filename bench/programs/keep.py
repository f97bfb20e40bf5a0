# Make N small objects and N small lists, keeping every one alive.
import sys


class Item:
    def __init__(self, id, name):
        self.id = id
        self.name = name


n = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
kept = []
for i in range(1, n + 1):
    kept.append(Item(i, "item"))
    kept.append([i, i + 1])
print(len(kept))
