// The deflate compressor: a byte buffer in, a raw deflate stream (RFC 1951)
// out, into a buffer the caller gives.
//
// One pass over the input: hash chains over a 32 KB window find matches,
// one step of lazy matching chooses between a match and a literal, and
// every 16,384 tokens a block is written in whichever of the stored, fixed
// and dynamic forms costs the fewest bits. The work area comes from the
// page allocator for one call and is returned on every path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::deflate {

// Results of the encoders.
enum Result : int {
  kOk = 0,
  kTooSmall = 1,        // [size] holds the bytes the whole output needs
  kFramingTooSmall = 2, // the output cannot even hold the framing
};

// Compresses [length] bytes of [input] into [output] (room for [size]
// bytes; null with size 0 only measures). On return [size] holds the bytes
// produced, or with kTooSmall the bytes the whole stream needs: bytes past
// the end are counted, never written, so a second call with that size
// gives the same stream.
int compress(uint8_t* output, size_t& size, const uint8_t* input, size_t length);

}  // namespace kiv::deflate
