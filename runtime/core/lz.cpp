#include "runtime/core/lz.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kiv::lz {

namespace {

// The most output a payload of C bytes after its header can describe: the
// densest item, a 566-byte match with a 3-bit distance, costs 22 bits, so
// no code yields more than 26 bytes per bit. A header whose U lies beyond
// this is corrupt, and refusing it keeps a forged U from sizing the output.
constexpr uint64_t kMaxBytesPerCodeByte = 26 * 8;

// Encoder hash structures: the 3-byte heads keep the latest position per
// hash, the 4-byte heads start chains linked through positions modulo the
// window.
constexpr uint32_t kHash3Bits = 19;
constexpr uint32_t kHash4Bits = 20;
constexpr uint32_t kHash3Size = 1u << kHash3Bits;
constexpr uint32_t kHash4Size = 1u << kHash4Bits;
constexpr int kMaxChainCandidates = 256;
constexpr uint32_t kFarShortMatch = 65536;  // 3-byte matches farther back are not worth it
constexpr int32_t kEmpty = -1;

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads fields of up to 17 bits, least significant bit first, loading one
// input byte at a time only when the field needs it, so that after a chunk
// the position is just past the last byte that held any of its bits. A
// read past [end] sets [overrun] and answers 0.
struct BitReader {
  const uint8_t* data;
  size_t pos;
  size_t end;
  uint32_t acc = 0;
  int bits = 0;
  bool overrun = false;

  uint32_t get(int count) {
    while (bits < count) {
      if (pos >= end) {
        overrun = true;
        return 0;
      }
      acc |= static_cast<uint32_t>(data[pos++]) << bits;
      bits += 8;
    }
    uint32_t v = acc & ((1u << count) - 1);
    acc >>= count;
    bits -= count;
    return v;
  }
};

// Decodes the length code into L (0 to 563).
uint32_t read_length(BitReader& in) {
  if (in.get(1)) return in.get(2);
  if (in.get(1)) return 4 + in.get(2);
  if (in.get(1)) return 8 + in.get(2);
  if (in.get(1)) return 12 + in.get(3);
  if (in.get(1)) return 20 + in.get(5);
  return 52 + in.get(9);
}

// Decodes the distance code into D (0 to 262,143).
uint32_t read_distance(BitReader& in) {
  uint32_t e = in.get(4);
  if (e == 0) return in.get(3);
  int k = static_cast<int>(e) + 2;
  return (1u << k) + in.get(k);
}

// Decodes one chunk of n bytes into [out]; false when the code is corrupt
// or runs past the input.
bool decode_chunk(BitReader& in, uint8_t* out, uint32_t n) {
  uint32_t produced = 0;
  while (produced < n) {
    if (in.get(1) == 0) {
      uint32_t byte = in.get(8);
      if (in.overrun) return false;
      out[produced++] = static_cast<uint8_t>(byte);
      continue;
    }
    uint32_t length = read_length(in) + kMinMatch;
    uint32_t distance = read_distance(in) + 1;
    if (in.overrun) return false;
    if (distance > produced || length > n - produced) return false;
    // Byte by byte: an overlapping source repeats the last [distance] bytes.
    for (uint32_t i = 0; i < length; ++i, ++produced) out[produced] = out[produced - distance];
  }
  return true;
}

// Appends bit fields to a bounded output. When a byte does not fit, the
// overflow flag is set and nothing more is written.
struct BitWriter {
  uint8_t* out;
  size_t capacity;
  size_t written;
  uint32_t acc = 0;
  int bits = 0;
  bool overflow = false;

  uint8_t* reserve(size_t n) {
    if (overflow || n > capacity - written) {
      overflow = true;
      return nullptr;
    }
    uint8_t* p = out + written;
    written += n;
    return p;
  }

  void put(int count, uint32_t value) {
    acc |= (value & ((1u << count) - 1)) << bits;
    bits += count;
    while (bits >= 8) {
      uint8_t* p = reserve(1);
      if (!p) return;
      *p = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }

  void start_chunk() {
    acc = 0;
    bits = 0;
  }

  // Seven zero bits push out the last partial byte; what is left is padding.
  void end_chunk() { put(7, 0); }
};

void write_length(BitWriter& w, uint32_t l) {
  struct Band {
    uint32_t base;
    int zeros;       // prefix zero bits before the closing 1 (5 means no closing bit)
    int extra_bits;
  };
  static constexpr Band kBands[] = {{0, 0, 2}, {4, 1, 2}, {8, 2, 2}, {12, 3, 3}, {20, 4, 5}, {52, 5, 9}};
  const Band* band = &kBands[0];
  for (const Band& b : kBands)
    if (l >= b.base) band = &b;
  if (band->zeros) w.put(band->zeros, 0);
  if (band->zeros < 5) w.put(1, 1);
  w.put(band->extra_bits, l - band->base);
}

void write_distance(BitWriter& w, uint32_t d) {
  if (d < 8) {
    w.put(4, 0);
    w.put(3, d);
    return;
  }
  int k = std::bit_width(d) - 1;  // 3 to 17
  w.put(4, static_cast<uint32_t>(k - 2));
  w.put(k, d - (1u << k));
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeDeleter>;

template <typename T>
HeapArray<T> heap_array(size_t count) {
  return HeapArray<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// The encoder's per-call work tables.
struct Encoder {
  HeapArray<int32_t> heads;  // kHash3Size 3-byte heads, then kHash4Size 4-byte heads
  HeapArray<int32_t> chain;  // previous position with the same 4-byte hash
  HeapArray<uint8_t> chunk;  // the chunk, followed by kMaxMatch zero bytes
  uint32_t n = 0;

  int32_t* heads3() { return heads.get(); }
  int32_t* heads4() { return heads.get() + kHash3Size; }

  uint32_t hash3(uint32_t p) const {
    const uint8_t* b = chunk.get() + p;
    return ((static_cast<uint32_t>(b[0]) << 14) + (static_cast<uint32_t>(b[1]) << 7) + b[2]) &
           (kHash3Size - 1);
  }
  uint32_t hash4(uint32_t p) const {
    const uint8_t* b = chunk.get() + p;
    return ((static_cast<uint32_t>(b[0]) << 15) + (static_cast<uint32_t>(b[1]) << 10) +
            (static_cast<uint32_t>(b[2]) << 5) + b[3]) &
           (kHash4Size - 1);
  }

  void insert(uint32_t p) {
    heads3()[hash3(p)] = static_cast<int32_t>(p);
    uint32_t h = hash4(p);
    chain[p % kWindow] = heads4()[h];
    heads4()[h] = static_cast<int32_t>(p);
  }

  uint32_t match_length(uint32_t candidate, uint32_t p, uint32_t max_length) const {
    const uint8_t* a = chunk.get() + candidate;
    const uint8_t* b = chunk.get() + p;
    uint32_t len = 0;
    while (len < max_length && a[len] == b[len]) ++len;
    return len;
  }

  // Finds the best match at p: the latest 3-byte candidate first, then up to
  // 256 4-byte chain candidates, where a farther candidate must be longer by
  // one byte for each factor of 8 its distance exceeds the best one's.
  void find_match(uint32_t p, uint32_t max_length, uint32_t& best_length, uint32_t& best_distance) {
    best_length = 0;
    best_distance = kWindow;
    int32_t c = heads3()[hash3(p)];
    if (c != kEmpty && p - static_cast<uint32_t>(c) <= kWindow) {
      uint32_t len = match_length(static_cast<uint32_t>(c), p, max_length);
      if (len >= kMinMatch) {
        best_length = len;
        best_distance = p - static_cast<uint32_t>(c);
      }
    }
    if (best_length == max_length) return;
    c = heads4()[hash4(p)];
    for (int tried = 0; c != kEmpty && tried < kMaxChainCandidates; ++tried) {
      uint32_t distance = p - static_cast<uint32_t>(c);
      if (distance > kWindow) break;  // the chain only gets older
      uint32_t len = match_length(static_cast<uint32_t>(c), p, max_length);
      uint32_t penalty = 0;
      for (uint32_t x = distance / 16; x > best_distance; x /= 8) ++penalty;
      if (len > best_length + penalty) {
        best_length = len;
        best_distance = distance;
        if (len == max_length) break;
      }
      c = chain[static_cast<uint32_t>(c) % kWindow];
    }
  }

  // Codes the chunk loaded into [chunk] as items.
  void encode_chunk(BitWriter& w) {
    std::fill(heads.get(), heads.get() + kHash3Size + kHash4Size, kEmpty);
    w.start_chunk();
    uint32_t p = 0;
    while (p < n && !w.overflow) {
      uint32_t max_length = std::min(kMaxMatch, n - p);
      uint32_t length = 0, distance = 0;
      if (max_length >= kMinMatch) find_match(p, max_length, length, distance);
      if (length == kMinMatch && distance > kFarShortMatch) length = 0;
      if (length >= kMinMatch) {
        w.put(1, 1);
        write_length(w, length - kMinMatch);
        write_distance(w, distance - 1);
        for (uint32_t i = 0; i < length; ++i) insert(p + i);
        p += length;
      } else {
        w.put(1, 0);
        w.put(8, chunk[p]);
        insert(p);
        ++p;
      }
    }
    w.end_chunk();
  }
};

}  // namespace

uint8_t* decompress(const uint8_t* payload, size_t payload_size, uint32_t* out_size) {
  if (!payload || payload_size < kHeaderSize) return nullptr;
  uint32_t code_size = load_le32(payload);
  uint32_t total = load_le32(payload + 4);
  if (code_size > payload_size - kHeaderSize) return nullptr;  // truncated
  if (total > kMaxBytesPerCodeByte * code_size) return nullptr;
  uint64_t capacity = static_cast<uint64_t>(total) + kHeaderSize;
  auto* out = static_cast<uint8_t*>(std::malloc(capacity));
  if (!out) return nullptr;

  size_t end = kHeaderSize + static_cast<size_t>(code_size);
  size_t pos = kHeaderSize;
  uint64_t written = 0;
  bool ok = true;
  while (ok && pos < end) {
    ok = false;
    if (end - pos < 4) break;
    uint32_t n = load_le32(payload + pos);
    pos += 4;
    if (n < 1 || n > kMaxChunk || n > capacity - written) break;
    BitReader in{payload, pos, end};
    if (!decode_chunk(in, out + written, n)) break;
    written += n;
    pos = in.pos;
    ok = true;
  }
  if (!ok) {
    std::free(out);
    return nullptr;
  }
  if (out_size) *out_size = static_cast<uint32_t>(written);
  return out;
}

void free_buffer(uint8_t* buffer) { std::free(buffer); }

int32_t compress(const uint8_t* source, int32_t length, uint8_t* destination) {
  if (!source || !destination || length < kMinCompressInput) return -1;
  Encoder enc;
  enc.heads = heap_array<int32_t>(kHash3Size + kHash4Size);
  enc.chain = heap_array<int32_t>(kWindow);
  enc.chunk = heap_array<uint8_t>(kMaxChunk + kMaxMatch);
  if (!enc.heads || !enc.chain || !enc.chunk) return -1;

  // The payload may take at most as many bytes as the input.
  BitWriter w{destination, static_cast<size_t>(length), kHeaderSize};
  auto input_size = static_cast<uint32_t>(length);
  for (uint32_t start = 0; start < input_size && !w.overflow; start += kMaxChunk) {
    enc.n = std::min(kMaxChunk, input_size - start);
    uint8_t* header = w.reserve(4);
    if (!header) break;
    store_le32(header, enc.n);
    std::memcpy(enc.chunk.get(), source + start, enc.n);
    std::memset(enc.chunk.get() + enc.n, 0, kMaxMatch);
    enc.encode_chunk(w);
  }
  if (w.overflow) return -1;
  store_le32(destination, static_cast<uint32_t>(w.written - kHeaderSize));
  store_le32(destination + 4, input_size);
  return static_cast<int32_t>(w.written);
}

}  // namespace kiv::lz
