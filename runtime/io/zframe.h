// The zlib (RFC 1950) and gzip (RFC 1952) framings around raw deflate
// data, over caller buffers with the size conventions of deflate.h and
// inflate.h: [size] holds the output's room on entry and the bytes
// produced (or, with result 1, the bytes needed) on return.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::deflate {

// Writes 78h 01h, the raw stream and the big-endian Adler-32 of the input.
// Results: 0; 1 with [size] the bytes needed; 2 when the output cannot
// hold the 6 framing bytes ([size] becomes the input length + 6).
int zlib_encode(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

// Writes one gzip member: a 10-byte header without optional fields, the
// raw stream, the CRC-32 and the input length modulo 2^32, little-endian.
// Every input is compressed, gzip data included. Results as zlib_encode,
// with 18 framing bytes.
int gzip_encode(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

}  // namespace kiv::deflate

namespace kiv::inflate {

// Reads a zlib stream: the header is checked (method 8, window at most
// 32 KB, no preset dictionary, check bits), the raw stream decoded, and the
// Adler-32 of the output compared with the trailer. Results of inflate.h.
int zlib_decode(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

// Reads one gzip member: the header with its optional fields (its end must
// leave room for the 8-byte trailer), the raw stream, then the CRC-32 and
// the size in the trailer. The size needed always comes from decoding;
// a trailer size that differs from the decoded size is invalid data, so the
// trailer never sizes an output on its own. Results of inflate.h.
int gzip_decode(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

}  // namespace kiv::inflate
