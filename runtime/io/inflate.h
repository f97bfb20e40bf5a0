// The deflate decoder: a raw deflate stream (RFC 1951) in, its bytes out,
// into a buffer the caller gives.
//
// Every failure is a result code. The decoder never reads before or past
// its input and never writes past [size] bytes of output: bytes beyond are
// counted, so a measuring run (null output, size 0) reports the exact size
// the stream decodes to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::inflate {

// Results of the decoders.
enum Result : int {
  kOk = 0,
  kTooSmall = 1,           // [size] holds the bytes needed
  kInvalid = 2,            // malformed or truncated data, or a check that failed
  kStoredPastEnd = 3,      // a stored block longer than the input left
  kBadBlockType = 4,       // block type 3
  kDistanceTooFar = 5,     // a match reaching before the first output byte
};

// Decodes the raw stream in [input] into [output] (room for [size] bytes;
// null with size 0 only measures). On return [size] holds the bytes
// produced, or with kTooSmall the bytes the stream decodes to. Bytes after
// the final block are ignored; a stream that ends before its final block is
// kInvalid.
int decompress(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

}  // namespace kiv::inflate
