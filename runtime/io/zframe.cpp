/*
 * Wraps raw deflate data in zlib or gzip framing and unwraps it again. Each encoder writes its
 * fixed header into the caller's buffer, lets framed compress the input directly behind it, and
 * appends the checksum trailer only once the stream's size is known. Each decoder validates the
 * header, hands the bytes between header and trailer to decompress, and compares a checksum of the
 * produced bytes with the stored one. Sizes follow the in/out [size] convention, so a too-small
 * result reports the total a retry needs.
 */
#include "runtime/io/zframe.h"

#include <initializer_list>

#include "runtime/evaluator/checksum.h"
#include "runtime/io/deflate.h"
#include "runtime/io/inflate.h"

namespace kiv {

namespace {

constexpr size_t kZlibHeader = 2;
// Two header bytes plus the four-byte Adler-32 trailer.
constexpr size_t kZlibFraming = 6;
constexpr size_t kGzipHeader = 10;
constexpr size_t kGzipTrailer = 8;
// 18 bytes: a gzip member's header without optional fields, plus its trailer.
constexpr size_t kGzipFraming = kGzipHeader + kGzipTrailer;

// gzip header flags.
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
// FLG bits 5 to 7; a member setting any of them is refused as invalid.
constexpr uint8_t kReservedFlags = 0xE0;

// zlib stores its Adler-32 most significant byte first; gzip stores CRC-32 and size least
// significant byte first.
void put_big_endian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
void put_little_endian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t big_endian(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t little_endian(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Compresses behind a header of [header] bytes already written, leaving
// [trailer] bytes after the stream; [stream] receives the stream's size.
int framed(uint8_t* output, size_t& size, const uint8_t* input, size_t length, size_t header, size_t trailer,
           size_t& stream) {
  // The compressor gets all the room after the header, none reserved for the trailer; the check
  // below catches a stream that leaves too little, e.g. size 100, header 2, stream 96: whole 102 >
  // 100 gives kTooSmall.
  stream = size - header;
  int result = deflate::compress(output + header, stream, input, length);
  size_t whole = header + stream + trailer;
  bool fits = result == deflate::kOk && whole <= size;
  // [size] becomes the full framed length even on failure, so a retry with that much room also
  // fits the trailer.
  size = whole;
  return fits ? deflate::kOk : deflate::kTooSmall;
}

}  // namespace

namespace deflate {

int zlib_encode(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  if (!output || size < kZlibFraming) {
    size = length + kZlibFraming;
    return kFramingTooSmall;
  }
  // CMF 78h is method 8 with a 32 KB window; FLG 01h makes 7801h = 30721 = 31 × 991, passing the
  // decoder's divisibility check.
  output[0] = 0x78;
  output[1] = 0x01;
  size_t stream;
  int result = framed(output, size, input, length, kZlibHeader, 4, stream);
  // The Adler-32 covers the uncompressed input and is written only when stream and trailer both
  // fit.
  if (result == kOk) put_big_endian(output + kZlibHeader + stream, checksum::adler32(input, length));
  return result;
}

int gzip_encode(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  if (!output || size < kGzipFraming) {
    size = length + kGzipFraming;
    return kFramingTooSmall;
  }
  // ID1 ID2 CM FLG, MTIME 0, XFL 4, OS 4.
  static constexpr uint8_t kHeader[kGzipHeader] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 4, 4};
  for (size_t k = 0; k < kGzipHeader; ++k) output[k] = kHeader[k];
  size_t stream;
  int result = framed(output, size, input, length, kGzipHeader, kGzipTrailer, stream);
  if (result == kOk) {
    uint8_t* trailer = output + kGzipHeader + stream;
    // CRC-32, then ISIZE; the cast keeps an input length of 4 GB or more modulo 2^32.
    put_little_endian(trailer, checksum::crc32(input, length));
    put_little_endian(trailer + 4, static_cast<uint32_t>(length));
  }
  return result;
}

}  // namespace deflate

namespace inflate {

int zlib_decode(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  if (length < kZlibFraming) return kInvalid;
  uint32_t cmf = input[0], flg = input[1];
  // FCHECK must make CMF·256+FLG divisible by 31, CM must be 8, CINFO at most 7, and FDICT (20h)
  // clear, so a preset dictionary is refused.
  if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20)) return kInvalid;
  // The raw stream lies between the two header bytes and the four trailer bytes: length − 6 bytes.
  int result = decompress(output, size, input + kZlibHeader, length - kZlibFraming);
  if (result != kOk) return result;
  // Only reached with kOk, so the checksum always covers the complete output.
  if (checksum::adler32(output, size) != big_endian(input + length - 4)) return kInvalid;
  return kOk;
}

int gzip_decode(uint8_t* output, size_t& size, const uint8_t* input, size_t length) {
  if (length < kGzipFraming) return kInvalid;
  uint8_t flags = input[3];
  if (input[0] != 0x1F || input[1] != 0x8B || input[2] != 8 || (flags & kReservedFlags)) return kInvalid;
  const size_t header_limit = length - kGzipTrailer;  // the header must end by here
  size_t position = kGzipHeader;
  if (flags & kFlagExtra) {
    // XLEN is little-endian at bytes 10–11, readable since length is at least 18; e.g. XLEN 6 puts
    // the next field at 18.
    size_t extra = input[10] | static_cast<size_t>(input[11]) << 8;
    position = 12 + extra;
    if (position > header_limit) return kInvalid;
  }
  // FNAME, then FCOMMENT, each zero-terminated and ending before the trailer.
  for (uint8_t field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    while (position < header_limit && input[position] != 0) ++position;
    if (position >= header_limit) return kInvalid;
    ++position;  // the terminating zero
  }
  if (flags & kFlagHeaderCrc) {
    if (position + 2 > header_limit) return kInvalid;
    uint32_t stored = input[position] | static_cast<uint32_t>(input[position + 1]) << 8;
    // FHCRC holds the low 16 bits of the CRC-32 of every header byte before it.
    if (stored != (checksum::crc32(input, position) & 0xFFFF)) return kInvalid;
    position += 2;
  }
  uint32_t crc = little_endian(input + length - 8);
  uint32_t stored_size = little_endian(input + length - 4);
  int result = decompress(output, size, input + position, header_limit - position);
  // With kTooSmall, [size] is the size needed, so the ISIZE comparison still runs; the CRC is
  // checked only when the output holds all the data.
  if (result != kOk && result != kTooSmall) return result;
  if (static_cast<uint32_t>(size) != stored_size) return kInvalid;
  if (result == kOk && checksum::crc32(output, size) != crc) return kInvalid;
  return result;
}

}  // namespace inflate

}  // namespace kiv
