// The runtime's own LZ77 compression format, used for compressed Kivbin
// bodies and the stored frame-map table.
//
// A payload is an 8-byte header (C: bytes that follow, U: total
// uncompressed size; both 32-bit little-endian) and chunks, each a 32-bit
// length n (1 to 1 MiB) followed by a bit stream of items that produces
// exactly n bytes, padded with zero bits to a whole byte. Bits are taken
// from each byte least significant first. An item is a literal (flag 0, 8
// bits) or a match (flag 1, a length code, a distance code) copying L + 3
// bytes from D + 1 bytes back; a match never reaches into an earlier chunk.
//
// The decoder trusts nothing in the payload: every read is checked against
// the given input size and every write against the output buffer, and a
// corrupt or truncated payload yields null.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::lz {

inline constexpr uint32_t kHeaderSize = 8;
inline constexpr uint32_t kMaxChunk = 1048576;    // uncompressed bytes per chunk
inline constexpr uint32_t kMinMatch = 3;
inline constexpr uint32_t kMaxMatch = 566;        // L + 3 with L at most 563
inline constexpr uint32_t kWindow = 262144;       // D + 1 at most
inline constexpr int32_t kMinCompressInput = 128;  // shorter inputs are refused

// Expands the payload of [payload_size] bytes into a new heap buffer of
// U + 8 bytes and answers it, storing the bytes produced through [out_size]
// when it is given. Answers null, with nothing allocated, when the payload
// is corrupt or truncated. Release the buffer with free_buffer.
uint8_t* decompress(const uint8_t* payload, size_t payload_size, uint32_t* out_size);

// Releases a buffer made by decompress; null is ignored.
void free_buffer(uint8_t* buffer);

// Writes the payload for [length] bytes of [source] at [destination], which
// must hold at least [length] bytes, and answers its total size (C + 8).
// Answers -1 for inputs shorter than 128 bytes and when the payload would
// be larger than the input.
int32_t compress(const uint8_t* source, int32_t length, uint8_t* destination);

}  // namespace kiv::lz
