// Bytes as text in base 2, 16, 58 and 64, and back.
//
// Encoders write into a caller's byte buffer, which must hold
// encoded_room() bytes, and answer the address just past the last
// character written. Decoders read text of any character width (units of
// 1, 2 or 4 bytes) and skip what each base allows between digits: blanks,
// and comments from ";" to the end of the line. Invalid text is not an
// error here: the decoders answer failure and the caller decides.
//
// Alphabets: base 2 "0" and "1", 8 per byte, most significant bit first;
// base 16 "0"-"9" "A"-"F" (either case when decoding), high nibble first;
// base 58 "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz",
// one "1" per leading zero byte; base 64 the standard alphabet of RFC 4648
// with "=" padding.
//
// Decoding is strict where data would otherwise be lost: a character
// above U+007F fails in every base, an odd number of hexadecimal digits
// fails, and base-64 text without padding decodes its last two or three
// characters into one or two bytes (a single left-over character fails).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/memory.h"

namespace kiv::base_codecs {

// True for the bases there is a codec for: 2, 16, 58 and 64.
bool supported(int base);

// The bytes an encoder of [base] may write for [count] bytes of input, or
// -1 when that exceeds a 32-bit signed size.
int64_t encoded_room(int base, uint32_t count);

uint8_t* encode_2(uint8_t* out, const uint8_t* bytes, uint32_t count);
uint8_t* encode_16(uint8_t* out, const uint8_t* bytes, uint32_t count);
uint8_t* encode_58(uint8_t* out, const uint8_t* bytes, uint32_t count);
uint8_t* encode_64(uint8_t* out, const uint8_t* bytes, uint32_t count);
// The encoder of a supported [base].
uint8_t* encode(int base, uint8_t* out, const uint8_t* bytes, uint32_t count);

// Decodes [count] characters of [unit] bytes each at [text] into [out]
// (replacing its contents); false when the text is not valid in the base.
bool decode_2(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out);
bool decode_16(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out);
bool decode_58(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out);
bool decode_64(const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out);
bool decode(int base, const uint8_t* text, uint32_t count, uint32_t unit, std::vector<uint8_t>& out);

// The same into a new byte series (unit 1, its tail after the bytes),
// answering its node, or kNullNode when the text is not valid. [text] is
// read before anything is allocated, so it may point into a series
// buffer. May collect.
memory::Node decode_to_series(int base, const uint8_t* text, uint32_t count, uint32_t unit);

}  // namespace kiv::base_codecs
