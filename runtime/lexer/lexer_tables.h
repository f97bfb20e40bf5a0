// The lexer's automaton tables: the class and flag bits of every byte, the
// transition table over 65 working states and 40 classes, and the tables
// indexed by state or class. The data is generated (lexer_tables.inc, from
// tools/gen/gen_lexer_tables.py); this header names its parts.
//
// A final state (66..101) ends a token; its token type is the state minus
// 65. State 65 is never used.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::lexer {

// Byte classes (the low 8 bits of a class word).
enum ByteClass : uint8_t {
  C_blank = 0, C_lf, C_digit, C_zero, C_lbracket, C_rbracket, C_lparen, C_rparen, C_lbrace, C_rbrace,
  C_quote, C_hash, C_apostrophe, C_colon, C_x, C_T, C_h, C_e, C_E, C_hex, C_HEX, C_slash, C_backslash,
  C_less, C_greater, C_equal, C_percent, C_comma, C_semicolon, C_at, C_dot, C_dollar, C_plus, C_minus,
  C_caret, C_ctrl, C_cont, C_other, C_bad, C_end,
  kClassCount
};

// Flag bits of a class word, OR-ed over the bytes of a token (the byte
// that ends it included).
inline constexpr uint32_t kClassMask = 0xFF;
inline constexpr uint32_t F_braced_line = 0x00020000;  // never set by a byte: a braced string after a line break
inline constexpr uint32_t F_percent = 0x00040000;
inline constexpr uint32_t F_greater = 0x00080000;
inline constexpr uint32_t F_less = 0x00100000;
inline constexpr uint32_t F_sign = 0x00200000;
inline constexpr uint32_t F_nul = 0x00400000;
inline constexpr uint32_t F_hash = 0x00800000;
inline constexpr uint32_t F_exponent = 0x01000000;
inline constexpr uint32_t F_apostrophe = 0x02000000;
inline constexpr uint32_t F_colon = 0x04000000;
inline constexpr uint32_t F_comma = 0x08000000;
inline constexpr uint32_t F_dot = 0x10000000;
inline constexpr uint32_t F_caret = 0x20000000;
inline constexpr uint32_t F_utf8_wide = 0x40000000;  // a 2- or 3-byte UTF-8 sequence
inline constexpr uint32_t F_utf8_4 = 0x80000000;     // a 4-byte UTF-8 sequence

inline constexpr int kWorkingStates = 65;
inline constexpr int kFinalBase = 65;  // final state = kFinalBase + token type
inline constexpr int kStateCount = 102;

// The start states of a token (the scan's mode).
inline constexpr int kModeDefault = 0;
inline constexpr int kModeBraced = 4;
inline constexpr int kModePoint = 35;
inline constexpr int kModePath = 59;

// Token types: final state minus 65.
enum Token : uint8_t {
  K_end = 1, K_error, K_block_open, K_block_close, K_paren_open, K_paren_close, K_brace_open, K_brace_close,
  K_map_open, K_path_slash, K_construct, K_comment, K_comma, K_string, K_word, K_issue, K_integer,
  K_refinement, K_char, K_file, K_binary, K_percent, K_float, K_special_float, K_tuple, K_date, K_pair,
  K_point, K_time, K_money, K_tag, K_url, K_email, K_hex_integer, K_raw_string, K_ref,
  kTokenCount = 36
};

#include "runtime/lexer/lexer_tables.inc"

inline uint8_t class_of(uint8_t byte) { return static_cast<uint8_t>(kByteClass[byte] & kClassMask); }
inline int next_state(int state, int byte_class) { return kTransition[state][byte_class]; }

}  // namespace kiv::lexer
