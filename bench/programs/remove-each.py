# The same work as remove-each.kiv: a list comprehension keeps the odd
# numbers, in place.
import time
for n in (50000, 200000, 800000):
    b = list(range(1, n + 1))
    t = time.perf_counter()
    b[:] = [x for x in b if x % 2 != 0]
    print(n, len(b), "%.6f" % (time.perf_counter() - t))
