#include "runtime/core/sort.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/core/error.h"

namespace kiv::sort {

namespace {

// The array being sorted and the comparison to use. Elements are swapped in
// 32-bit words unless the width is not a multiple of 4 (byte mode).
struct Sorter {
  size_t width;
  int32_t op;
  int32_t flags;
  Comparator comparator;
  bool byte_mode;

  int32_t compare(const void* a, const void* b) const { return comparator(a, b, op, flags); }

  // Exchanges two blocks of [bytes] bytes unit by unit from the lowest
  // address upward. When b starts inside a, this moves b's elements to the
  // front in order, which the quicksort relies on.
  void swap_blocks(uint8_t* a, uint8_t* b, size_t bytes) const {
    if (byte_mode) {
      for (size_t i = 0; i < bytes; ++i) std::swap(a[i], b[i]);
      return;
    }
    for (size_t i = 0; i < bytes; i += 4) {
      uint32_t x, y;
      std::memcpy(&x, a + i, 4);
      std::memcpy(&y, b + i, 4);
      std::memcpy(a + i, &y, 4);
      std::memcpy(b + i, &x, 4);
    }
  }

  void swap(uint8_t* a, uint8_t* b) const { swap_blocks(a, b, width); }

  void reverse(uint8_t* base, size_t count) const {
    if (count < 2) return;
    uint8_t* lo = base;
    uint8_t* hi = base + (count - 1) * width;
    while (lo < hi) {
      swap(lo, hi);
      lo += width;
      hi -= width;
    }
  }

  // Sorts [from, to) by moving each element left by adjacent swaps while its
  // left neighbour sorts after it, never past [floor]; the elements from
  // [floor] up to [from] must already be in order.
  void insertion_sort(uint8_t* base, size_t floor, size_t from, size_t to) const {
    for (size_t x = std::max(from, floor + 1); x < to; ++x) {
      for (size_t y = x; y > floor; --y) {
        uint8_t* right = base + y * width;
        uint8_t* left = right - width;
        if (compare(left, right) <= 0) break;
        swap(left, right);
      }
    }
  }
};

Sorter make_sorter(size_t width, int32_t op, int32_t flags, Comparator compare) {
  return Sorter{width, op, flags, compare, width % 4 != 0};
}

// ---------------------------------------------------------------------------
// Stable sort

// Answers the end of the natural run at [start]: non-descending, or strictly
// descending and then reversed (a strictly descending run has no equal
// elements, so reversing it keeps the sort stable).
size_t count_run(const Sorter& s, uint8_t* base, size_t start, size_t end) {
  if (end - start < 2) return end;
  size_t w = s.width;
  size_t i = start + 2;
  if (s.compare(base + start * w, base + (start + 1) * w) <= 0) {
    while (i < end && s.compare(base + (i - 1) * w, base + i * w) <= 0) ++i;
  } else {
    while (i < end && s.compare(base + (i - 1) * w, base + i * w) > 0) ++i;
    s.reverse(base + start * w, i - start);
  }
  return i;
}

// Finds the run at [start] and extends it by insertion to kMinRun elements
// or to the end of the array.
size_t next_run(const Sorter& s, uint8_t* base, size_t start, size_t n) {
  size_t end = count_run(s, base, start, n);
  if (end - start < kMinRun) {
    size_t extended = std::min(start + kMinRun, n);
    s.insertion_sort(base, start, end, extended);
    end = extended;
  }
  return end;
}

// The Powersort node power of the boundary between the runs [l, m) and
// [m, r) of an array of n elements: one more than the number of leading
// binary digits that the two run midpoints, as fractions of n, share.
unsigned node_power(size_t l, size_t m, size_t r, size_t n) {
  uint64_t a = static_cast<uint64_t>(l) + m;
  uint64_t b = static_cast<uint64_t>(m) + r;
  unsigned power = 0;
  for (;;) {
    bool x = a >= n;
    bool y = b >= n;
    if (x != y) break;
    ++power;
    if (x) {
      a -= n;
      b -= n;
    }
    a *= 2;
    b *= 2;
  }
  return power + 1;
}

// Merges the sorted runs [low, mid) and [mid, high) through [scratch], which
// receives the shorter run. If the comparator throws, the scratch elements
// not yet placed are copied into the gap left for them, so the range still
// holds each of its elements exactly once.
void merge(const Sorter& s, uint8_t* base, uint8_t* scratch, size_t low, size_t mid, size_t high) {
  size_t w = s.width;
  auto at = [&](size_t i) { return base + i * w; };
  auto sc = [&](size_t i) { return scratch + i * w; };
  size_t left = mid - low;
  size_t right = high - mid;
  if (left > right) {
    // Merge from the back; the left element goes up only when it sorts
    // strictly after the scratch one, so equal elements keep their order.
    std::memcpy(scratch, at(mid), right * w);
    size_t li = mid;     // the remaining left elements are [low, li)
    size_t si = right;   // the remaining scratch elements are [0, si)
    size_t dest = high;  // the merged tail is [dest, high); dest == li + si
    try {
      while (li > low && si > 0) {
        --dest;
        if (s.compare(at(li - 1), sc(si - 1)) > 0) {
          --li;
          std::memcpy(at(dest), at(li), w);
        } else {
          --si;
          std::memcpy(at(dest), sc(si), w);
        }
      }
    } catch (...) {
      std::memcpy(at(li), scratch, si * w);
      throw;
    }
    std::memcpy(at(li), scratch, si * w);
  } else {
    // Merge from the front; the scratch (left) element goes first on ties.
    std::memcpy(scratch, at(low), left * w);
    size_t si = 0;      // the remaining scratch elements are [si, left)
    size_t ri = mid;    // the remaining right elements are [ri, high)
    size_t out = low;   // the merged head is [low, out); ri - out == left - si
    try {
      while (si < left && ri < high) {
        if (s.compare(sc(si), at(ri)) <= 0) {
          std::memcpy(at(out), sc(si), w);
          ++si;
        } else {
          std::memcpy(at(out), at(ri), w);
          ++ri;
        }
        ++out;
      }
    } catch (...) {
      std::memcpy(at(out), sc(si), (left - si) * w);
      throw;
    }
    std::memcpy(at(out), sc(si), (left - si) * w);
  }
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// ---------------------------------------------------------------------------
// Quicksort

// Swaps [count] elements one by one from [from] to [to] (to < from), lowest
// first, so that an overlapping source still arrives in order.
void move_down(const Sorter& s, uint8_t* base, size_t to, size_t from, size_t count) {
  for (size_t x = 0; x < count; ++x) s.swap(base + (to + x) * s.width, base + (from + x) * s.width);
}

// The nearly-sorted pass: grows the sorted prefix [0, p) (in order for
// direction d) by in-order stretches found at intervals of 10 elements,
// moving each accepted stretch next to the prefix.
void gather_stretches(const Sorter& s, uint8_t* base, size_t n, int d, size_t& p) {
  size_t w = s.width;
  auto at = [&](size_t i) { return base + i * w; };
  auto in_order = [&](size_t i, size_t j) { return d * s.compare(at(i), at(j)) <= 0; };
  // The prefix's last element; -1 (as ptrdiff_t) while the prefix is empty.
  auto last = static_cast<ptrdiff_t>(p) - 1;
  for (auto look = static_cast<size_t>(last + 10); look < n;) {
    size_t q = look + 1;
    while (q < n && in_order(q - 1, q)) ++q;
    size_t floor = last < 0 ? 0 : static_cast<size_t>(last);
    size_t r = look;
    while (r > floor && in_order(r - 1, r)) --r;
    size_t stretch = q - r;
    look = q - 1 + 10;
    if (stretch < 4) continue;

    // Leave out the last j prefix elements and the first j stretch elements
    // while they would be out of order across the joint.
    size_t j = 0;
    if (p > 0) {
      size_t t = std::min(stretch / 2, p / 4);
      while (j < t && !in_order(static_cast<size_t>(last) - j, r + j)) ++j;
      if (j == t) continue;
    }
    size_t kept_end = static_cast<size_t>(last + 1) - j;  // one past the kept prefix
    size_t start = r + j;
    if (start <= kept_end) {
      p = q;
    } else {
      move_down(s, base, kept_end, start, q - start);
      p = kept_end + (q - start);
    }
    last = static_cast<ptrdiff_t>(p) - 1;
  }
}

// Sorts [base, base + n elements). k > 0: the first k elements are sorted;
// k < 0: the last -k are; |k| <= 2: no sorted sample is known. Recurses into
// the smaller part of each round and loops on the larger one.
void quicksort_core(const Sorter& s, uint8_t* base, ptrdiff_t k, size_t n) {
  size_t w = s.width;
  for (;;) {
    auto at = [&](size_t i) { return base + i * w; };
    if (n < kInsertionCutoff) {
      s.insertion_sort(base, 0, 1, n);
      return;
    }

    // Choose the partitioned range [0, m) and the pivot a[L], with the L
    // elements before it sorted and <= it and the R elements at m - R .. m - 1
    // sorted and >= it.
    size_t sample = static_cast<size_t>(k < 0 ? -k : k);
    size_t m, L, R;
    if (sample <= 2) {
      m = n < 512 ? n : 63;
      s.swap(at(1), at(m / 2));
      if (s.compare(at(0), at(1)) > 0) s.swap(at(0), at(1));
      if (s.compare(at(1), at(m - 1)) > 0) {
        s.swap(at(1), at(m - 1));
        if (s.compare(at(0), at(1)) > 0) s.swap(at(0), at(1));
      }
      L = 1;
      R = 1;
    } else {
      // Partition everything once the sample is large enough; otherwise
      // grow the sorted sample sixteen-fold first.
      m = sample > n / 256 ? n : 16 * sample - 1;
      if (k < 0 && m < n) {
        s.swap_blocks(at(0), at(n - sample), sample * w);
        k = static_cast<ptrdiff_t>(sample);
      }
      if (k < 0) {
        L = (sample + 1) / 2;
        R = sample / 2;
        s.swap_blocks(at(0), at(n - sample), L * w);
        --L;
      } else {
        if (m < n) {
          size_t step = n / m;
          for (size_t j = 0; sample + j < m; ++j) s.swap(at(sample + j), at(sample + j * step));
        }
        R = sample / 2;
        // Highest first, so that the upper sample arrives in order even when
        // its new place overlaps its old one.
        for (size_t x = R; x-- > 0;) s.swap(at(sample - R + x), at(m - R + x));
        L = (sample - 1) / 2;
      }
    }

    // Three-way partition of [L + 1, m - R): [L + 1, e) equal to the pivot,
    // [e, i) less, (j, m - R) greater.
    const uint8_t* pivot = at(L);
    auto i = static_cast<ptrdiff_t>(L) + 1;
    ptrdiff_t e = i;
    auto j = static_cast<ptrdiff_t>(m - R) - 1;
    for (;;) {
      int32_t c = 0;
      while (i <= j && (c = s.compare(at(i), pivot)) < 0) ++i;
      if (i >= j) break;
      if (c == 0) {
        if (i != e) s.swap(at(i), at(e));
        ++e;
        ++i;
        continue;
      }
      int32_t cj = 0;
      while (i <= j && (cj = s.compare(at(j), pivot)) > 0) --j;
      if (i >= j) break;
      s.swap(at(i), at(j));
      if (cj == 0) {
        if (i != e) s.swap(at(i), at(e));
        ++e;
      }
      ++i;
      --j;
      if (i > j) break;
    }

    // Bring the less-than zone in front of the pivot and its equals.
    auto equal = static_cast<size_t>(e) - L;
    auto less = static_cast<size_t>(i - e);
    size_t moved = std::min(equal, less);
    s.swap_blocks(at(L), at(static_cast<size_t>(i) - moved), moved * w);

    size_t right_start = static_cast<size_t>(i);
    size_t right_len = m - right_start;
    size_t left_len = right_start - equal;

    if (m < n) {
      if (R < right_len) quicksort_core(s, at(right_start), -static_cast<ptrdiff_t>(R), right_len);
      if (L < left_len) quicksort_core(s, base, static_cast<ptrdiff_t>(L), left_len);
      k = static_cast<ptrdiff_t>(m);  // the first m elements are now sorted
      continue;
    }
    // Both parts hold their pivot-side samples sorted. Recurse into the
    // smaller part and loop on the larger one, so that the depth stays
    // logarithmic whatever the comparator answers.
    bool right_open = R < right_len;
    bool left_open = L < left_len;
    if (right_open && left_open) {
      if (right_len <= left_len) {
        quicksort_core(s, at(right_start), -static_cast<ptrdiff_t>(R), right_len);
        right_open = false;
      } else {
        quicksort_core(s, base, static_cast<ptrdiff_t>(L), left_len);
        left_open = false;
      }
    }
    if (left_open) {
      k = static_cast<ptrdiff_t>(L);
      n = left_len;
    } else if (right_open) {
      base = at(right_start);
      k = -static_cast<ptrdiff_t>(R);
      n = right_len;
    } else {
      return;
    }
  }
}

}  // namespace

void stable_sort(void* array, size_t n, size_t width, int32_t op, int32_t flags, Comparator compare) {
  if (n <= 1 || width == 0) return;
  uint64_t scratch_size;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n / 2), static_cast<uint64_t>(width), &scratch_size) ||
      scratch_size > UINT32_MAX)
    fire(Err::script_too_long);
  std::unique_ptr<uint8_t, FreeDeleter> scratch(static_cast<uint8_t*>(std::malloc(scratch_size)));
  if (!scratch) fire(Err::internal_no_memory);

  Sorter s = make_sorter(width, op, flags, compare);
  auto* base = static_cast<uint8_t*>(array);

  // Pending runs, bottom to top, by start and node power; entry 0 is a
  // sentinel of power 0 that is never merged. Powers on the stack increase
  // and never exceed 66 for any n below 2^64, so the stack cannot fill; the
  // capacity check only guards that bound.
  struct Pending {
    size_t start;
    unsigned power;
  };
  constexpr int kStackCapacity = 72;
  Pending stack[kStackCapacity] = {};
  int top = 0;

  size_t start1 = 0;
  size_t end1 = next_run(s, base, 0, n);
  while (end1 < n) {
    size_t start2 = end1;
    size_t end2 = next_run(s, base, start2, n);
    unsigned power = node_power(start1, start2, end2, n);
    while (stack[top].power > power || top == kStackCapacity - 1) {
      merge(s, base, scratch.get(), stack[top].start, start1, end1);
      start1 = stack[top].start;
      --top;
    }
    stack[++top] = Pending{start1, power};
    start1 = start2;
    end1 = end2;
  }
  for (; top > 0; --top) {
    merge(s, base, scratch.get(), stack[top].start, start1, n);
    start1 = stack[top].start;
  }
}

void quicksort(void* array, size_t n, size_t width, int32_t op, int32_t flags, Comparator compare) {
  if (n <= 1 || width == 0) return;
  Sorter s = make_sorter(width, op, flags, compare);
  auto* base = static_cast<uint8_t*>(array);
  auto at = [&](size_t i) { return base + i * width; };

  // The presorted prefix [0, p): equal pairs are skipped, the first unequal
  // pair sets the direction d, and a pair against d ends it.
  int d = 0;
  size_t p = n;
  for (size_t i = 1; i < n; ++i) {
    int32_t c = s.compare(at(i - 1), at(i));
    if (c == 0) continue;
    int dir = c < 0 ? 1 : -1;
    if (d == 0) {
      d = dir;
    } else if (dir != d) {
      p = i;
      break;
    }
  }

  // Sample one pair in 97 after the prefix to tell a nearly sorted array.
  int64_t score = static_cast<int64_t>(d) * static_cast<int64_t>(p);
  for (size_t i = p + 1; i < n; i += 97) {
    int32_t c = s.compare(at(i - 1), at(i));
    if (c < 0) ++score;
    else if (c > 0) --score;
  }
  if (static_cast<uint64_t>(score < 0 ? -score : score) > n / 512) {
    if (d * score < 0) {
      // The sample disagrees with the prefix: start over the other way.
      p = 0;
      d = -d;
    }
    gather_stretches(s, base, n, d, p);
  }

  if (d == -1) s.reverse(base, p);
  if (p < n) quicksort_core(s, base, static_cast<ptrdiff_t>(p), n);
}

}  // namespace kiv::sort
