#include "runtime/io/inflate.h"

#include <cstring>

#include "runtime/io/deflate_tables.h"

namespace kiv::inflate {

namespace {

using namespace kiv::deflate;

// ---- Decoding tables ------------------------------------------------------------
//
// A table is indexed by the next kRootBits of input (least significant bit
// first, as the codes arrive). An entry holds:
//   bits 0-3   the code length to consume (for a link: its subtable's index bits)
//   bits 4-7   the extra bits that follow a length or distance code
//   bits 8-11  the kind
//   bits 16-31 the value: a literal byte or code-length symbol, the base of a
//              length or distance, or the offset of a subtable.
// Codes longer than the root index go through a subtable indexed by the
// bits after the root. Slots no code reaches hold kBad: an incomplete code
// that is read where it has no symbol fails as invalid data.

enum Kind : uint32_t { kLiteral = 0, kEnd = 1, kLength = 2, kDistance = 3, kLink = 4, kBad = 5 };

constexpr uint32_t entry(Kind kind, uint32_t value, uint32_t extra = 0) {
  return value << 16 | static_cast<uint32_t>(kind) << 8 | extra << 4;
}
inline Kind kind_of(uint32_t e) { return static_cast<Kind>((e >> 8) & 0xF); }
inline int length_of(uint32_t e) { return static_cast<int>(e & 0xF); }
inline int extra_of(uint32_t e) { return static_cast<int>((e >> 4) & 0xF); }
inline uint32_t value_of(uint32_t e) { return e >> 16; }

constexpr int kLiteralRoot = 10;
constexpr int kDistanceRoot = 8;
constexpr int kCodeLengthRoot = kMaxCodeLengthBits;
// Room for the root and, at worst, one full subtable per symbol.
constexpr int kLiteralTableSize = (1 << kLiteralRoot) + kLiteralSymbols * (1 << (kMaxBits - kLiteralRoot));
constexpr int kDistanceTableSize = (1 << kDistanceRoot) + kDistanceSymbols * (1 << (kMaxBits - kDistanceRoot));
constexpr int kCodeLengthTableSize = 1 << kCodeLengthRoot;

// What each symbol of an alphabet decodes to, before its code length.
struct Payloads {
  uint32_t literal[kLiteralSymbols];
  uint32_t distance[kDistanceSymbols];
  uint32_t code_length[kCodeLengthSymbols];
};
constexpr Payloads make_payloads() {
  Payloads p{};
  for (int s = 0; s < 256; ++s) p.literal[s] = entry(kLiteral, static_cast<uint32_t>(s));
  p.literal[256] = entry(kEnd, 0);
  for (int c = 0; c < kLengthCodes; ++c) p.literal[257 + c] = entry(kLength, kLengthBase[c], kLengthExtra[c]);
  for (int s = 257 + kLengthCodes; s < kLiteralSymbols; ++s) p.literal[s] = entry(kBad, 0);
  for (int c = 0; c < kDistanceCodes; ++c) p.distance[c] = entry(kDistance, kDistanceBase[c], kDistanceExtra[c]);
  for (int s = kDistanceCodes; s < kDistanceSymbols; ++s) p.distance[s] = entry(kBad, 0);
  for (int s = 0; s < kCodeLengthSymbols; ++s) p.code_length[s] = entry(kLiteral, static_cast<uint32_t>(s));
  return p;
}
constexpr Payloads kPayloads = make_payloads();

inline uint32_t reverse_bits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) {
    r = r << 1 | (code & 1);
    code >>= 1;
  }
  return r;
}

enum class Build { kOk, kEmpty, kOverSubscribed };

// Fills [table] for the canonical code given by [lengths] of [n] symbols.
Build build_table(uint32_t* table, int root_bits, const uint8_t* lengths, int n, const uint32_t* payload) {
  int per_length[kMaxBits + 1] = {};
  for (int s = 0; s < n; ++s) per_length[lengths[s]]++;
  per_length[0] = 0;
  const uint32_t root_size = 1u << root_bits;
  for (uint32_t k = 0; k < root_size; ++k) table[k] = entry(kBad, 0);
  int left = 1, max_length = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    left = (left << 1) - per_length[len];
    if (left < 0) return Build::kOverSubscribed;
    if (per_length[len]) max_length = len;
  }
  if (max_length == 0) return Build::kEmpty;
  uint32_t next_code[kMaxBits + 1] = {};
  uint32_t code = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    code = (code + static_cast<uint32_t>(per_length[len - 1])) << 1;
    next_code[len] = code;
  }
  const int sub_bits = max_length > root_bits ? max_length - root_bits : 0;
  const uint32_t sub_size = 1u << sub_bits;
  uint32_t next_sub = root_size;
  for (int s = 0; s < n; ++s) {
    int len = lengths[s];
    if (!len) continue;
    uint32_t reversed = reverse_bits(next_code[len]++, len);
    uint32_t e = payload[s] | static_cast<uint32_t>(len);
    if (len <= root_bits) {
      for (uint32_t k = reversed; k < root_size; k += 1u << len) table[k] = e;
      continue;
    }
    uint32_t prefix = reversed & (root_size - 1);
    if (kind_of(table[prefix]) != kLink) {
      table[prefix] = entry(kLink, next_sub) | static_cast<uint32_t>(sub_bits);
      for (uint32_t k = 0; k < sub_size; ++k) table[next_sub + k] = entry(kBad, 0);
      next_sub += sub_size;
    }
    uint32_t* sub = table + value_of(table[prefix]);
    for (uint32_t k = reversed >> root_bits; k < sub_size; k += 1u << (len - root_bits)) sub[k] = e;
  }
  return Build::kOk;
}

struct FixedTables {
  uint32_t literal[kLiteralTableSize];
  uint32_t distance[kDistanceTableSize];
  FixedTables() {
    uint8_t lengths[kLiteralSymbols];
    for (int s = 0; s < kLiteralSymbols; ++s) lengths[s] = fixed_literal_length(s);
    build_table(literal, kLiteralRoot, lengths, kLiteralSymbols, kPayloads.literal);
    for (int s = 0; s < kDistanceSymbols; ++s) lengths[s] = kFixedDistanceLength;
    build_table(distance, kDistanceRoot, lengths, kDistanceSymbols, kPayloads.distance);
  }
};
const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

// ---- The decoder ------------------------------------------------------------------

// Bits are taken least significant first from a 64-bit buffer. The input
// position counts only the bytes whose bits are in the buffer; the bits
// above [bits] may hold copies of the bytes that follow, which a refill
// ORs in again unchanged.
struct Decoder {
  const uint8_t* in;
  const uint8_t* end;
  uint64_t buffer = 0;
  int bits = 0;
  uint8_t* out;
  size_t capacity;
  size_t produced = 0;

  void refill() {
    if (end - in >= 8) {
      uint64_t v;
      std::memcpy(&v, in, 8);
      buffer |= v << bits;
      in += (63 - bits) >> 3;
      bits |= 56;
    } else {
      while (bits <= 56 && in < end) {
        buffer |= static_cast<uint64_t>(*in++) << bits;
        bits += 8;
      }
    }
  }
  // Takes [n] bits (n at most 32) into [value]; false when the input ends first.
  bool take(int n, uint32_t& value) {
    if (bits < n) {
      refill();
      if (bits < n) return false;
    }
    value = static_cast<uint32_t>(buffer & ((uint64_t{1} << n) - 1));
    buffer >>= n;
    bits -= n;
    return true;
  }
  // Decodes one symbol's entry; kBad for a code with no symbol or input that
  // ends inside the code.
  uint32_t decode(const uint32_t* table, int root_bits) {
    if (bits < kMaxBits) refill();
    uint32_t e = table[buffer & ((1u << root_bits) - 1)];
    if (kind_of(e) == kLink)
      e = table[value_of(e) + ((buffer >> root_bits) & ((1u << length_of(e)) - 1))];
    int n = length_of(e);
    if (n > bits || kind_of(e) == kBad) return entry(kBad, 0);
    buffer >>= n;
    bits -= n;
    return e;
  }

  int stored_block();
  int dynamic_tables(uint32_t* literal, uint32_t* distance);
  int codes(const uint32_t* literal, const uint32_t* distance);
  int run();
};

int Decoder::stored_block() {
  buffer >>= bits & 7;
  bits &= ~7;
  // The whole bytes still buffered go back to the input.
  in -= bits >> 3;
  buffer = 0;
  bits = 0;
  if (end - in < 4) return kInvalid;
  uint32_t length = in[0] | static_cast<uint32_t>(in[1]) << 8;
  uint32_t complement = in[2] | static_cast<uint32_t>(in[3]) << 8;
  in += 4;
  if (complement != (~length & 0xFFFF)) return kInvalid;
  if (length > static_cast<size_t>(end - in)) return kStoredPastEnd;
  if (produced < capacity) {
    size_t room = capacity - produced;
    std::memcpy(out + produced, in, length < room ? length : room);
  }
  produced += length;
  in += length;
  return kOk;
}

int Decoder::dynamic_tables(uint32_t* literal, uint32_t* distance) {
  uint32_t header;
  if (!take(14, header)) return kInvalid;
  int literal_n = static_cast<int>(header & 0x1F) + 257;
  int distance_n = static_cast<int>((header >> 5) & 0x1F) + 1;
  int code_length_n = static_cast<int>(header >> 10) + 4;
  uint8_t code_length_lengths[kCodeLengthSymbols] = {};
  for (int k = 0; k < code_length_n; ++k) {
    uint32_t v;
    if (!take(3, v)) return kInvalid;
    code_length_lengths[kCodeLengthOrder[k]] = static_cast<uint8_t>(v);
  }
  uint32_t code_length_table[kCodeLengthTableSize];
  if (build_table(code_length_table, kCodeLengthRoot, code_length_lengths, kCodeLengthSymbols,
                  kPayloads.code_length) == Build::kOverSubscribed)
    return kInvalid;

  uint8_t lengths[kLiteralSymbols + kDistanceSymbols];
  const int total = literal_n + distance_n;
  int i = 0;
  while (i < total) {
    uint32_t e = decode(code_length_table, kCodeLengthRoot);
    if (kind_of(e) == kBad) return kInvalid;
    uint32_t symbol = value_of(e);
    if (symbol < 16) {
      lengths[i++] = static_cast<uint8_t>(symbol);
      continue;
    }
    uint8_t fill = 0;
    uint32_t repeat;
    if (symbol == 16) {
      if (i == 0) return kInvalid;
      fill = lengths[i - 1];
      if (!take(2, repeat)) return kInvalid;
      repeat += 3;
    } else if (symbol == 17) {
      if (!take(3, repeat)) return kInvalid;
      repeat += 3;
    } else {
      if (!take(7, repeat)) return kInvalid;
      repeat += 11;
    }
    if (i + static_cast<int>(repeat) > total) return kInvalid;
    std::memset(lengths + i, fill, repeat);
    i += static_cast<int>(repeat);
  }
  if (build_table(literal, kLiteralRoot, lengths, literal_n, kPayloads.literal) != Build::kOk) return kInvalid;
  // An empty distance code is allowed: a block of literals needs none.
  if (build_table(distance, kDistanceRoot, lengths + literal_n, distance_n, kPayloads.distance) ==
      Build::kOverSubscribed)
    return kInvalid;
  return kOk;
}

int Decoder::codes(const uint32_t* literal, const uint32_t* distance) {
  for (;;) {
    // Enough for a length code and its extra bits; the distance refills
    // on its own.
    if (bits < 32) refill();
    uint32_t e = literal[buffer & ((1u << kLiteralRoot) - 1)];
    if (kind_of(e) == kLiteral) {
      // The common case first: a literal whose code fits the root.
      int n = length_of(e);
      if (n > bits) return kInvalid;
      buffer >>= n;
      bits -= n;
      if (produced < capacity) out[produced] = static_cast<uint8_t>(value_of(e));
      ++produced;
      continue;
    }
    if (kind_of(e) == kLink)
      e = literal[value_of(e) + ((buffer >> kLiteralRoot) & ((1u << length_of(e)) - 1))];
    int n = length_of(e);
    if (n > bits) return kInvalid;
    buffer >>= n;
    bits -= n;
    Kind kind = kind_of(e);
    if (kind == kLiteral) {
      if (produced < capacity) out[produced] = static_cast<uint8_t>(value_of(e));
      ++produced;
      continue;
    }
    if (kind == kEnd) return kOk;
    if (kind != kLength) return kInvalid;
    uint32_t length = value_of(e);
    if (int x = extra_of(e)) {
      if (x > bits) return kInvalid;
      length += static_cast<uint32_t>(buffer & ((1u << x) - 1));
      buffer >>= x;
      bits -= x;
    }
    e = decode(distance, kDistanceRoot);
    if (kind_of(e) != kDistance) return kInvalid;
    uint32_t dist = value_of(e);
    if (int x = extra_of(e)) {
      if (bits < x) refill();
      if (x > bits) return kInvalid;
      dist += static_cast<uint32_t>(buffer & ((1u << x) - 1));
      buffer >>= x;
      bits -= x;
    }
    if (dist > produced) return kDistanceTooFar;
    if (produced + length + 8 <= capacity) {
      uint8_t* to = out + produced;
      const uint8_t* from = to - dist;
      if (dist >= 8) {
        // Eight bytes at a time; a source chunk never overlaps its
        // destination, and the few bytes written past the match are
        // inside the output and get overwritten later.
        for (uint32_t k = 0; k < length; k += 8) std::memcpy(to + k, from + k, 8);
      } else if (dist == 1) {
        std::memset(to, *from, length);
      } else {
        for (uint32_t k = 0; k < length; ++k) to[k] = from[k];
      }
      produced += length;
    } else {
      // Near or past the end: a byte is copied only while it fits, and its
      // source, being before it, was stored.
      for (uint32_t k = 0; k < length; ++k, ++produced)
        if (produced < capacity) out[produced] = out[produced - dist];
    }
  }
}

int Decoder::run() {
  // Tables of the current dynamic block.
  uint32_t literal[kLiteralTableSize];
  uint32_t distance[kDistanceTableSize];
  for (;;) {
    uint32_t header;
    if (!take(3, header)) return kInvalid;  // ended before the final block
    bool final = header & 1;
    int result;
    switch (header >> 1) {
      case 0:
        result = stored_block();
        break;
      case 1: {
        const FixedTables& fixed = fixed_tables();
        result = codes(fixed.literal, fixed.distance);
        break;
      }
      case 2:
        result = dynamic_tables(literal, distance);
        if (result == kOk) result = codes(literal, distance);
        break;
      default:
        return kBadBlockType;
    }
    if (result != kOk) return result;
    if (final) return kOk;
  }
}

}  // namespace

int decompress(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  Decoder d{input, input + length, 0, 0, output, output ? size : 0, 0};
  int result = d.run();
  if (result != kOk) {
    size = d.produced < d.capacity ? d.produced : d.capacity;
    return result;
  }
  size = d.produced;
  return d.produced > d.capacity ? kTooSmall : kOk;
}

}  // namespace kiv::inflate
