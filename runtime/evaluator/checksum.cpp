/*
 * Computes the 16-bit Internet checksum, CRC-32 and Adler-32 directly, and MD5/SHA digests and
 * HMAC through OpenSSL's EVP interface. method_of turns a method word into a code. The digest
 * methods index the kDigests size and block table by their code minus kMd5. Hasher wraps one EVP
 * context, and both digest and hmac are built on it. A failed library call raises
 * internal/feature-na.
 */
#include "runtime/evaluator/checksum.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/libraries.h"

namespace kiv::checksum {

namespace {

// The method words, indexed by method code.
constexpr const char* kMethodNames[] = {"tcp", "crc32", "md5", "sha1", "sha256", "sha384", "sha512", "adler32", "hash"};
constexpr int kMethodCount = sizeof kMethodNames / sizeof kMethodNames[0];

// Digest size and HMAC block size per digest method, indexed by code - kMd5.
struct DigestInfo {
  size_t size;
  size_t block;
};
// The entries follow kMd5..kSha512 in order. For example, sha256 (code 4) reads index 2: 32 bytes
// with a 64-byte block.
constexpr DigestInfo kDigests[] = {{16, 64}, {20, 64}, {32, 64}, {48, 128}, {64, 128}};

// Adler-32 reduces its sums once per chunk of this many bytes.
constexpr size_t kAdlerChunk = 3854;
constexpr uint32_t kAdlerModulus = 65521;

// Only the five digest codes map to an algorithm; any other code is fired as script/invalid-arg.
const EVP_MD* algorithm(int method) {
  switch (method) {
    case kMd5: return EVP_md5();
    case kSha1: return EVP_sha1();
    case kSha256: return EVP_sha256();
    case kSha384: return EVP_sha384();
    case kSha512: return EVP_sha512();
    default: fire(Err::script_invalid_arg, cells::make_integer(method));
  }
}

[[noreturn]] void crypto_failed() { fire(Err::internal_feature_na); }

// A digest context, the digest library bound first.
EVP_MD_CTX* new_context() {
  libraries::need(libraries::LibraryGroup::digest);
  return EVP_MD_CTX_new();
}

// One digest computation fed in pieces; every library call is checked.
class Hasher {
 public:
  // The context is owned by the unique_ptr, which frees it with EVP_MD_CTX_free.
  explicit Hasher(int method) : context_(new_context(), EVP_MD_CTX_free), method_(method) {
    const EVP_MD* md = algorithm(method);
    if (!context_ || !md || EVP_DigestInit_ex(context_.get(), md, nullptr) != 1) crypto_failed();
  }
  void add(const uint8_t* data, size_t length) {
    // An empty piece makes no library call.
    if (length && EVP_DigestUpdate(context_.get(), data, length) != 1) crypto_failed();
  }
  size_t finish(uint8_t* out) {
    unsigned int size = 0;
    // The size check keeps callers from trusting digest_size for a result of another length.
    if (EVP_DigestFinal_ex(context_.get(), out, &size) != 1 || size != digest_size(method_)) crypto_failed();
    return size;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
  int method_;
};

const std::array<uint32_t, 256>& crc_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      // Uses the bit-reflected CRC-32 polynomial, giving one table entry per byte value.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

}  // namespace

Method method_of(uint32_t symbol) {
  // Symbols are made on first use. A zero entry means not yet made.
  static uint32_t symbols[kMethodCount] = {};
  uint32_t canon = symbol::resolve(symbol);
  for (int i = 0; i < kMethodCount; ++i) {
    if (!symbols[i]) symbols[i] = symbol::make(kMethodNames[i]);
    // Both sides are compared by their resolved symbol, so any spelling that resolves alike
    // matches.
    if (symbol::resolve(symbols[i]) == canon) return static_cast<Method>(i);
  }
  return kUnknown;
}

const char* method_name(Method method) {
  // kUnknown and any other out-of-range code answer the empty string.
  return method >= 0 && method < kMethodCount ? kMethodNames[method] : "";
}

size_t digest_size(int method) { return is_digest(method) ? kDigests[method - kMd5].size : 0; }

int32_t tcp(const uint8_t* data, size_t length) {
  uint64_t sum = 0;
  size_t i = 0;
  // For example, bytes 01 02 03 add 0x0102, and the odd byte adds 0x0300 below. The sum is 0x0402,
  // and its complement is 0xFBFD.
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i]) << 8 | data[i + 1];
  if (i < length) sum += static_cast<uint32_t>(data[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<int32_t>(~sum & 0xFFFF);
}

uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length) {
  const auto& table = crc_table();
  // The register is inverted on entry and exit. Starting from crc 0 gives the standard all-ones
  // start, and feeding a result back in continues it.
  uint32_t r = ~crc;
  for (size_t i = 0; i < length; ++i) r = table[(r ^ data[i]) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint32_t crc32(const uint8_t* data, size_t length) { return crc32_update(0, data, length); }

uint32_t adler32(const uint8_t* data, size_t length) {
  uint32_t a = 1, b = 0;
  while (length > 0) {
    size_t chunk = length < kAdlerChunk ? length : kAdlerChunk;
    for (size_t i = 0; i < chunk; ++i) {
      a += data[i];
      b += a;
    }
    a %= kAdlerModulus;
    b %= kAdlerModulus;
    data += chunk;
    length -= chunk;
  }
  // Empty input leaves a=1, b=0, so the answer is 1.
  return b << 16 | a;
}

size_t digest(const uint8_t* data, size_t length, int method, uint8_t* out) {
  Hasher h(method);
  h.add(data, length);
  return h.finish(out);
}

size_t hmac(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length, int method, uint8_t* out) {
  if (!is_digest(method)) fire(Err::script_invalid_arg, cells::make_integer(method));
  const DigestInfo& info = kDigests[method - kMd5];
  uint8_t short_key[kMaxDigestSize];
  // A key longer than the block is replaced by its digest, which is at most kMaxDigestSize bytes.
  if (key_length > info.block) {
    key_length = digest(key, key_length, method, short_key);
    key = short_key;
  }
  // The pads are sized for the largest block. The zero fill extends a short key to the block
  // length before the XOR.
  uint8_t inner_pad[128] = {}, outer_pad[128] = {};
  if (key_length) {
    std::memcpy(inner_pad, key, key_length);
    std::memcpy(outer_pad, key, key_length);
  }
  for (size_t i = 0; i < info.block; ++i) {
    inner_pad[i] ^= 0x36;
    outer_pad[i] ^= 0x5C;
  }
  uint8_t inner[kMaxDigestSize];
  Hasher first(method);
  first.add(inner_pad, info.block);
  first.add(data, length);
  // The inner digest, over the ipad block then the data, is fed to the outer hash after the opad
  // block.
  size_t n = first.finish(inner);
  Hasher second(method);
  second.add(outer_pad, info.block);
  second.add(inner, n);
  return second.finish(out);
}

}  // namespace kiv::checksum
