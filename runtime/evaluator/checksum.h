// Checksums and message digests: the 16-bit Internet checksum, CRC-32 and
// Adler-32 computed here, the MD5 and SHA digests taken from the system's
// cryptographic library, and HMAC over those digests.
//
// Every method has a fixed code; the digest methods (codes 2-6) give
// binary results of a fixed size, the three checksums give integers.
// Every call into the cryptographic library is checked: a failure raises
// internal/feature-na rather than answering an undefined digest.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::checksum {

// Method codes. The first seven are the codes the digest sizes are indexed
// by; adler32 and hash have no digest.
enum Method : int {
  kUnknown = -1,
  kTcp = 0,
  kCrc32 = 1,
  kMd5 = 2,
  kSha1 = 3,
  kSha256 = 4,
  kSha384 = 5,
  kSha512 = 6,
  kAdler32 = 7,
  kHash = 8,
};

// The largest digest size in bytes (SHA-512).
inline constexpr size_t kMaxDigestSize = 64;

// The method named by [symbol] (compared case-insensitively), or kUnknown.
Method method_of(uint32_t symbol);
// The method's word text ("md5" ...).
const char* method_name(Method method);
// True for the five digest methods (md5 to sha512).
inline bool is_digest(int method) { return method >= kMd5 && method <= kSha512; }
// 16, 20, 32, 48 or 64 for the digest methods, else 0.
size_t digest_size(int method);

// RFC 1071: the complemented one's complement sum of the data as 16-bit
// big-endian words, an odd last byte taken as the high byte of a last word.
int32_t tcp(const uint8_t* data, size_t length);
// The CRC-32 of ISO 3309 (as zlib and gzip compute it): 0 for no bytes.
uint32_t crc32(const uint8_t* data, size_t length);
// Continues a CRC-32 over more bytes: crc32_update(crc32(a), b) is the
// CRC-32 of a followed by b.
uint32_t crc32_update(uint32_t crc, const uint8_t* data, size_t length);
// RFC 1950's Adler-32: 1 for no bytes.
uint32_t adler32(const uint8_t* data, size_t length);

// Writes the digest of [method] (md5 .. sha512) over the data into [out]
// (room for kMaxDigestSize bytes) and answers its size. Another method
// raises script/invalid-arg with the method code.
size_t digest(const uint8_t* data, size_t length, int method, uint8_t* out);

// RFC 2104 HMAC of the data under [key] with a digest method: the block
// size is 128 bytes for sha384 and sha512, 64 for the others, and a key
// longer than the block is replaced by its digest. Writes the result into
// [out] and answers its size; another method raises script/invalid-arg.
size_t hmac(const uint8_t* data, size_t length, const uint8_t* key, size_t key_length, int method, uint8_t* out);

}  // namespace kiv::checksum
