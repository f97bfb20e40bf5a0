#include "runtime/io/deflate.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/io/deflate_tables.h"

namespace kiv::deflate {

namespace {

constexpr uint32_t kWindowSize = 32768;
constexpr uint32_t kWindowMask = kWindowSize - 1;
constexpr uint32_t kMaxDistance = 32767;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
constexpr uint32_t kTokenLimit = 16384;
constexpr uint32_t kStoredLimit = 65535;
// A three-byte match farther back than this costs more than its literals.
constexpr uint32_t kFarMatch = 4096;
// A match this long or longer at the previous position is taken without
// looking for a longer one at the current position.
constexpr uint32_t kLazyLimit = 15;
constexpr int kLongChain = 128;
constexpr int kShortChain = 32;
// With a match this long already, the chain walk is shortened.
constexpr uint32_t kGoodLength = 8;
// A match this long ends the chain walk.
constexpr uint32_t kNiceLength = 128;
constexpr int kMinHashBits = 8;
constexpr int kMaxHashBits = 15;
constexpr int kLiteralCodes = 286;  // literal/length symbols a block may send
constexpr uint32_t kEndOfBlock = 256;

// ---- Code number tables ---------------------------------------------------

struct CodeNumbers {
  uint8_t length[256];    // by length - 3
  uint8_t distance[512];  // by distance - 1 below 256, else 256 + ((distance - 1) >> 7)
};

constexpr CodeNumbers make_code_numbers() {
  CodeNumbers t{};
  for (int code = 0; code < kLengthCodes - 1; ++code)
    for (int k = 0; k < (1 << kLengthExtra[code]); ++k) t.length[kLengthBase[code] - 3 + k] = static_cast<uint8_t>(code);
  t.length[255] = kLengthCodes - 1;  // 258 has a code of its own
  for (int code = 0; code < kDistanceCodes; ++code)
    for (int k = 0; k < (1 << kDistanceExtra[code]); ++k) {
      int d = kDistanceBase[code] - 1 + k;
      if (d < 256) t.distance[d] = static_cast<uint8_t>(code);
      else t.distance[256 + (d >> 7)] = static_cast<uint8_t>(code);
    }
  return t;
}
constexpr CodeNumbers kCodeNumbers = make_code_numbers();

constexpr uint8_t reverse_byte(uint8_t b) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}
struct ByteReversal {
  uint8_t table[256];
};
constexpr ByteReversal make_byte_reversal() {
  ByteReversal t{};
  for (int i = 0; i < 256; ++i) t.table[i] = reverse_byte(static_cast<uint8_t>(i));
  return t;
}
constexpr ByteReversal kReversed = make_byte_reversal();

// ---- Bit writer -------------------------------------------------------------

// Bits go out least significant first. Bytes past the output's end are
// counted but not written, so the final position is the size the whole
// stream needs.
struct BitWriter {
  uint8_t* out;
  size_t end;
  size_t position = 0;
  uint64_t bits = 0;
  int count = 0;

  void put_byte(uint8_t b) {
    if (position < end) out[position] = b;
    ++position;
  }
  // Adds [n] bits of [value] (n at most 32, value below 2^n).
  void put(uint32_t value, int n) {
    bits |= static_cast<uint64_t>(value) << count;
    count += n;
    if (count >= 32) {
      if (position + 4 <= end) {
        uint8_t* p = out + position;
        p[0] = static_cast<uint8_t>(bits);
        p[1] = static_cast<uint8_t>(bits >> 8);
        p[2] = static_cast<uint8_t>(bits >> 16);
        p[3] = static_cast<uint8_t>(bits >> 24);
        position += 4;
      } else {
        for (int k = 0; k < 4; ++k) put_byte(static_cast<uint8_t>(bits >> (8 * k)));
      }
      bits >>= 32;
      count -= 32;
    }
  }
  // Sends every whole byte waiting in the buffer.
  void flush_bytes() {
    while (count >= 8) {
      put_byte(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  // Zero bits up to the next byte boundary, then every byte out.
  void align() {
    if (count & 7) put(0, 8 - (count & 7));
    flush_bytes();
  }
};

// ---- Work area --------------------------------------------------------------

struct Work {
  uint32_t head[kWindowSize];  // 1-based positions by hash, 0 = none
  uint32_t link[kWindowSize];  // previous position with the same hash, by position mod window
  uint32_t tokens[kTokenLimit];
  uint32_t literal_count[kLiteralSymbols];
  uint32_t distance_count[kDistanceSymbols];
  uint32_t code_length_count[kCodeLengthSymbols];
  uint8_t literal_length[kLiteralSymbols];
  uint8_t distance_length[kDistanceSymbols];
  uint8_t code_length_length[kCodeLengthSymbols];
  uint16_t literal_code[kLiteralSymbols];
  uint16_t distance_code[kDistanceSymbols];
  uint16_t code_length_code[kCodeLengthSymbols];
  uint32_t scratch[kLiteralSymbols * 2];
};

// The work area taken from the page allocator for one call, given back
// however the call ends.
class WorkArea {
 public:
  WorkArea() : work_(static_cast<Work*>(memory::allocate_virtual(sizeof(Work)))) {}
  ~WorkArea() { memory::free_virtual(work_); }
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  Work* operator->() const { return work_; }
  Work& operator*() const { return *work_; }

 private:
  Work* work_;
};

inline uint32_t length_code(uint32_t length_less_3) { return kCodeNumbers.length[length_less_3]; }
inline uint32_t distance_code(uint32_t distance_less_1) {
  return distance_less_1 < 256 ? kCodeNumbers.distance[distance_less_1]
                               : kCodeNumbers.distance[256 + (distance_less_1 >> 7)];
}

inline uint16_t reverse_bits16(uint32_t code, int length) {
  uint32_t r = static_cast<uint32_t>(kReversed.table[code & 0xFF]) << 8 | kReversed.table[(code >> 8) & 0xFF];
  return static_cast<uint16_t>(r >> (16 - length));
}

// ---- Code lengths and codes ---------------------------------------------------

// Minimum-redundancy code lengths for [n] symbols with the given counts,
// none longer than [max_length]. Moffat and Katajainen's in-place
// algorithm turns the ascending weights into depths; the depths become
// counts per length, the lengths over the maximum are folded back while
// the code space is over-full, and the lengths are handed to the symbols
// from the most frequent down.
void build_code_lengths(const uint32_t* counts, uint8_t* lengths, int n, int max_length, uint32_t* scratch) {
  std::memset(lengths, 0, static_cast<size_t>(n));
  uint32_t* symbols = scratch;
  uint32_t* a = scratch + n;
  int used = 0;
  // Insertion by count: a symbol goes after those with an equal count.
  for (int s = 0; s < n; ++s) {
    if (!counts[s]) continue;
    int k = used++;
    while (k > 0 && counts[symbols[k - 1]] > counts[s]) {
      symbols[k] = symbols[k - 1];
      --k;
    }
    symbols[k] = static_cast<uint32_t>(s);
  }
  if (used < 2) {
    lengths[0] = lengths[1] = 1;
    if (used == 1 && symbols[0] >= 2) {
      lengths[1] = 0;
      lengths[symbols[0]] = 1;
    }
    return;
  }
  for (int k = 0; k < used; ++k) a[k] = counts[symbols[k]];

  // Pairing, left to right: each internal node keeps its parent's index.
  a[0] += a[1];
  int root = 0, leaf = 2;
  for (int next = 1; next < used - 1; ++next) {
    if (leaf >= used || a[root] < a[leaf]) {
      a[next] = a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] = a[leaf++];
    }
    if (leaf >= used || (root < next && a[root] < a[leaf])) {
      a[next] += a[root];
      a[root++] = static_cast<uint32_t>(next);
    } else {
      a[next] += a[leaf++];
    }
  }
  // Depths of the internal nodes, right to left.
  a[used - 2] = 0;
  for (int next = used - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
  // Depths of the leaves.
  int available = 1, taken = 0, depth = 0, next = used - 1;
  root = used - 2;
  while (available > 0) {
    while (root >= 0 && a[root] == static_cast<uint32_t>(depth)) {
      ++taken;
      --root;
    }
    while (available > taken) {
      a[next--] = static_cast<uint32_t>(depth);
      --available;
    }
    available = 2 * taken;
    ++depth;
    taken = 0;
  }

  uint32_t per_length[kMaxBits + 1] = {};
  for (int k = 0; k < used; ++k) per_length[std::min<uint32_t>(a[k], static_cast<uint32_t>(max_length))]++;
  uint64_t kraft = 0;
  for (int len = 1; len <= max_length; ++len) kraft += static_cast<uint64_t>(per_length[len]) << (max_length - len);
  for (; kraft > (uint64_t{1} << max_length); --kraft) {
    per_length[max_length]--;
    int j = max_length - 1;
    while (per_length[j] == 0) --j;
    per_length[j]--;
    per_length[j + 1] += 2;
  }
  int k = used - 1;
  for (int len = 1; len <= max_length; ++len)
    for (uint32_t c = per_length[len]; c > 0; --c) lengths[symbols[k--]] = static_cast<uint8_t>(len);
}

// Canonical codes for the lengths, stored bit-reversed for the writer.
void build_codes(const uint8_t* lengths, uint16_t* codes, int n) {
  uint32_t per_length[kMaxBits + 1] = {};
  for (int s = 0; s < n; ++s) per_length[lengths[s]]++;
  per_length[0] = 0;
  uint32_t next[kMaxBits + 1] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code = (code + per_length[len - 1]) << 1;
    next[len] = code;
  }
  for (int s = 0; s < n; ++s) codes[s] = lengths[s] ? reverse_bits16(next[lengths[s]]++, lengths[s]) : 0;
}

struct FixedCodes {
  uint8_t literal_length[kLiteralSymbols];
  uint16_t literal_code[kLiteralSymbols];
  uint8_t distance_length[kDistanceSymbols];
  uint16_t distance_code[kDistanceSymbols];
  FixedCodes() {
    for (int s = 0; s < kLiteralSymbols; ++s) literal_length[s] = fixed_literal_length(s);
    for (int s = 0; s < kDistanceSymbols; ++s) distance_length[s] = kFixedDistanceLength;
    build_codes(literal_length, literal_code, kLiteralSymbols);
    build_codes(distance_length, distance_code, kDistanceSymbols);
  }
};
const FixedCodes& fixed_codes() {
  static const FixedCodes codes;
  return codes;
}

// ---- Run coding of code lengths ------------------------------------------------

// Runs of equal lengths in one list become the code-length symbols 16
// (repeat the previous length), 17 and 18 (runs of zeros). Without a
// writer the symbols are only counted.
void encode_code_lengths(Work& w, const uint8_t* lengths, int n, BitWriter* out) {
  auto send = [&](uint32_t symbol) {
    if (out) out->put(w.code_length_code[symbol], w.code_length_length[symbol]);
    else w.code_length_count[symbol]++;
  };
  int previous = -1;
  int next = lengths[0];
  int count = 0;
  int max_count = next == 0 ? 138 : 7;
  int min_count = next == 0 ? 3 : 4;
  for (int i = 0; i < n; ++i) {
    int current = next;
    next = i + 1 < n ? lengths[i + 1] : -1;
    if (++count < max_count && current == next) continue;
    if (count < min_count) {
      for (; count > 0; --count) send(static_cast<uint32_t>(current));
    } else if (current != 0) {
      if (current != previous) {
        send(static_cast<uint32_t>(current));
        --count;
      }
      send(16);
      if (out) out->put(static_cast<uint32_t>(count - 3), 2);
    } else if (count <= 10) {
      send(17);
      if (out) out->put(static_cast<uint32_t>(count - 3), 3);
    } else {
      send(18);
      if (out) out->put(static_cast<uint32_t>(count - 11), 7);
    }
    count = 0;
    previous = current;
    if (next == 0) {
      max_count = 138;
      min_count = 3;
    } else if (current == next) {
      max_count = 6;
      min_count = 3;
    } else {
      max_count = 7;
      min_count = 4;
    }
  }
}

// ---- Blocks ---------------------------------------------------------------------

void write_tokens(BitWriter& out, const uint32_t* tokens, uint32_t count, const uint16_t* literal_code,
                  const uint8_t* literal_length, const uint16_t* distance_code_of, const uint8_t* distance_length) {
  for (uint32_t t = 0; t < count; ++t) {
    uint32_t token = tokens[t];
    if (token < 256) {
      out.put(literal_code[token], literal_length[token]);
      continue;
    }
    uint32_t length = token & 0xFF;
    uint32_t distance = token >> 8;
    uint32_t lc = length_code(length);
    uint32_t symbol = 257 + lc;
    uint32_t bits = literal_code[symbol];
    int n = literal_length[symbol];
    bits |= (length - (kLengthBase[lc] - 3u)) << n;
    n += kLengthExtra[lc];
    out.put(bits, n);
    uint32_t dc = distance_code(distance - 1);
    bits = distance_code_of[dc];
    n = distance_length[dc];
    bits |= (distance - kDistanceBase[dc]) << n;
    n += kDistanceExtra[dc];
    out.put(bits, n);
  }
  out.put(literal_code[kEndOfBlock], literal_length[kEndOfBlock]);
}

void write_stored(BitWriter& out, bool final, const uint8_t* bytes, size_t length) {
  size_t offset = 0;
  do {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kStoredLimit, length - offset));
    bool last = offset + piece >= length;
    out.put(final && last ? 1 : 0, 3);
    out.align();
    out.put(piece | (~piece & 0xFFFF) << 16, 32);
    out.flush_bytes();
    if (out.position < out.end) {
      size_t room = std::min<size_t>(piece, out.end - out.position);
      std::memcpy(out.out + out.position, bytes + offset, room);
    }
    out.position += piece;
    offset += piece;
  } while (offset < length);
}

// Writes the tokens of one block, covering [length] input bytes from
// [bytes], in the cheapest of the three block forms, then clears the
// symbol counts.
void write_block(Work& w, BitWriter& out, uint32_t token_count, const uint8_t* bytes, size_t length, bool final) {
  w.literal_count[kEndOfBlock]++;
  build_code_lengths(w.literal_count, w.literal_length, kLiteralCodes, kMaxBits, w.scratch);
  build_code_lengths(w.distance_count, w.distance_length, kDistanceCodes, kMaxBits, w.scratch);
  int literal_n = kLiteralCodes;
  while (literal_n > 257 && w.literal_length[literal_n - 1] == 0) --literal_n;
  int distance_n = kDistanceCodes;
  while (distance_n > 1 && w.distance_length[distance_n - 1] == 0) --distance_n;

  std::memset(w.code_length_count, 0, sizeof w.code_length_count);
  encode_code_lengths(w, w.literal_length, literal_n, nullptr);
  encode_code_lengths(w, w.distance_length, distance_n, nullptr);
  build_code_lengths(w.code_length_count, w.code_length_length, kCodeLengthSymbols, kMaxCodeLengthBits, w.scratch);
  int code_length_n = kCodeLengthSymbols;
  while (code_length_n > 4 && w.code_length_length[kCodeLengthOrder[code_length_n - 1]] == 0) --code_length_n;

  const FixedCodes& fixed = fixed_codes();
  uint64_t dynamic_cost = 17 + 3 * static_cast<uint64_t>(code_length_n);
  uint64_t fixed_cost = 3;
  for (int s = 0; s < kLiteralCodes; ++s) {
    uint64_t c = w.literal_count[s];
    if (!c) continue;
    uint32_t extra = s > 256 ? kLengthExtra[s - 257] : 0;
    dynamic_cost += c * (w.literal_length[s] + extra);
    fixed_cost += c * (fixed.literal_length[s] + extra);
  }
  for (int s = 0; s < kDistanceCodes; ++s) {
    uint64_t c = w.distance_count[s];
    if (!c) continue;
    dynamic_cost += c * (w.distance_length[s] + kDistanceExtra[s]);
    fixed_cost += c * (kFixedDistanceLength + kDistanceExtra[s]);
  }
  for (int s = 0; s < kCodeLengthSymbols; ++s)
    dynamic_cost += static_cast<uint64_t>(w.code_length_count[s]) * w.code_length_length[s];
  dynamic_cost += 2 * w.code_length_count[16] + 3 * w.code_length_count[17] + 7 * w.code_length_count[18];
  uint64_t waiting = static_cast<uint64_t>(out.count & 7);
  uint64_t pieces = length == 0 ? 1 : (length + kStoredLimit - 1) / kStoredLimit;
  uint64_t stored_cost = ((waiting + 10) & ~uint64_t{7}) - waiting + 32 + 40 * (pieces - 1) + 8 * uint64_t{length};

  if (stored_cost <= dynamic_cost && stored_cost <= fixed_cost) {
    write_stored(out, final, bytes, length);
  } else if (dynamic_cost < fixed_cost) {
    out.put((final ? 1 : 0) | 2 << 1, 3);
    out.put(static_cast<uint32_t>(literal_n - 257) | static_cast<uint32_t>(distance_n - 1) << 5 |
                static_cast<uint32_t>(code_length_n - 4) << 10,
            14);
    for (int k = 0; k < code_length_n; ++k) out.put(w.code_length_length[kCodeLengthOrder[k]], 3);
    build_codes(w.literal_length, w.literal_code, kLiteralCodes);
    build_codes(w.distance_length, w.distance_code, kDistanceCodes);
    build_codes(w.code_length_length, w.code_length_code, kCodeLengthSymbols);
    encode_code_lengths(w, w.literal_length, literal_n, &out);
    encode_code_lengths(w, w.distance_length, distance_n, &out);
    write_tokens(out, w.tokens, token_count, w.literal_code, w.literal_length, w.distance_code, w.distance_length);
  } else {
    out.put((final ? 1 : 0) | 1 << 1, 3);
    write_tokens(out, w.tokens, token_count, fixed.literal_code, fixed.literal_length, fixed.distance_code,
                 fixed.distance_length);
  }
  std::memset(w.literal_count, 0, sizeof w.literal_count);
  std::memset(w.distance_count, 0, sizeof w.distance_count);
  std::memset(w.code_length_count, 0, sizeof w.code_length_count);
}

// ---- Match finding --------------------------------------------------------------

// The number of equal bytes at [a] and [b], at most [limit].
inline uint32_t equal_run(const uint8_t* a, const uint8_t* b, uint32_t limit) {
  uint32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + n, 8);
    std::memcpy(&y, b + n, 8);
    if (uint64_t diff = x ^ y) return n + static_cast<uint32_t>(__builtin_ctzll(diff) >> 3);
    n += 8;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

// The longest match for 1-based [position] along the hash chain from
// [candidate], longer than [best] and at most [max_length]; [distance]
// receives the distance of a longer match when one is found.
uint32_t longest_match(const Work& w, const uint8_t* input, uint32_t position, uint32_t candidate, uint32_t best,
                       uint32_t max_length, uint32_t& distance) {
  if (best >= max_length) return best;
  int chain = best >= kGoodLength ? kShortChain : kLongChain;
  uint32_t nice = std::min(kNiceLength, max_length);
  const uint8_t* here = input + position - 1;
  while (candidate >= 1 && position - candidate <= kMaxDistance && chain-- > 0) {
    const uint8_t* there = input + candidate - 1;
    if (there[best] == here[best] && there[best - 1] == here[best - 1] && there[0] == here[0] &&
        there[1] == here[1]) {
      // The third byte is equal by the hash.
      uint32_t length = 3 + equal_run(here + 3, there + 3, max_length - 3);
      if (length > best) {
        best = length;
        distance = position - candidate;
        if (length >= nice) break;
      }
    }
    candidate = w.link[candidate & kWindowMask];
  }
  return best;
}

}  // namespace

int compress(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  WorkArea area;
  Work& w = *area;
  BitWriter out{output, output ? size : 0};

  int hash_bits = kMinHashBits;
  while (hash_bits < kMaxHashBits && (size_t{1} << hash_bits) < length) ++hash_bits;
  const uint32_t hash_mask = (1u << hash_bits) - 1;
  // Chain links are always written before they are read; the heads and
  // the counts start empty.
  std::memset(w.head, 0, sizeof(uint32_t) << hash_bits);
  std::memset(w.literal_count, 0, sizeof w.literal_count);
  std::memset(w.distance_count, 0, sizeof w.distance_count);
  const uint32_t n = static_cast<uint32_t>(length);
  auto byte = [input](uint32_t position) -> uint32_t { return input[position - 1]; };

  uint32_t hash = n > 2 ? (byte(1) << 5 ^ byte(2)) : 0;
  uint32_t token_count = 0;
  size_t block_start = 0;  // 0-based first byte of the current block
  size_t covered = 0;      // 0-based byte after the last token's bytes
  uint32_t previous_length = 2, previous_distance = 0;
  bool pending = false;
  uint32_t skip = 0;

  for (uint32_t i = 1; i <= n; ++i) {
    uint32_t candidate = 0;
    if (n >= 2 && i <= n - 2) {
      hash = ((hash << 5) ^ byte(i + 2)) & hash_mask;
      candidate = w.head[hash];
      w.head[hash] = i;
      w.link[i & kWindowMask] = candidate;
    }
    if (skip) {
      --skip;
      continue;
    }
    uint32_t current_length = 2, current_distance = 0;
    if (candidate >= 1 && i - candidate <= kMaxDistance && previous_length <= kLazyLimit) {
      uint32_t max_length = std::min(kMaxMatch, n - i + 1);
      uint32_t distance = 0;
      uint32_t found = longest_match(w, input, i, candidate, previous_length, max_length, distance);
      if (found > previous_length) {
        current_length = found;
        current_distance = distance;
        if (found == kMinMatch && distance > kFarMatch) current_length = 2;
      } else {
        current_length = found;
      }
    }
    if (previous_length >= kMinMatch && previous_length >= current_length) {
      w.tokens[token_count++] = previous_distance << 8 | (previous_length - kMinMatch);
      w.literal_count[257 + length_code(previous_length - kMinMatch)]++;
      w.distance_count[distance_code(previous_distance - 1)]++;
      covered = i - 2 + previous_length;
      skip = previous_length - 2;
      pending = false;
      previous_length = 2;
    } else {
      if (pending) {
        uint32_t b = byte(i - 1);
        w.tokens[token_count++] = b;
        w.literal_count[b]++;
        covered = i - 1;
      }
      pending = true;
      previous_length = current_length;
      previous_distance = current_distance;
    }
    if (token_count == kTokenLimit) {
      write_block(w, out, token_count, input + block_start, covered - block_start, false);
      block_start = covered;
      token_count = 0;
    }
  }
  if (pending) {
    uint32_t b = byte(n);
    w.tokens[token_count++] = b;
    w.literal_count[b]++;
  }
  write_block(w, out, token_count, input + block_start, length - block_start, true);
  out.align();
  bool fits = out.position <= out.end;
  size = out.position;
  return fits ? kOk : kTooSmall;
}

}  // namespace kiv::deflate
