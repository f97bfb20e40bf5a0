// The scanners and loaders of text tokens: strings with their escapes,
// raw strings, words of every kind, issues, refinements, chars, files,
// urls, emails, refs, tags and binaries in bases 2, 16 and 64.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/lexer/lexer_state.h"

namespace kiv::lexer {

namespace {

// The code points of the Unicode-space set: never part of a word, and
// skipped before a token like blanks.
constexpr uint32_t kUnicodeSpaces[] = {0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
                                       0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0x180E, 0x200B};

// Answers the value of one hexadecimal digit in either case, or -1 for any other byte, so callers
// test validity and value in one call.
inline int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Character names of the ^(name) escape.
struct CharName {
  const char* name;
  uint32_t code;
};
// Each name is matched case-insensitively by name_is, so "^(TAB)" and "^(tab)" both give 9; the
// names here must therefore be written in lower case.
constexpr CharName kCharNames[] = {{"null", 0}, {"back", 8}, {"tab", 9},   {"line", 10},
                                   {"page", 12}, {"esc", 27}, {"del", 127}};

// Compares the n bytes at [p] with a lower-case name, folding only ASCII capitals; a length
// mismatch answers false before any byte is read.
bool name_is(const uint8_t* p, size_t n, const char* name) {
  if (std::strlen(name) != n) return false;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = p[i];
    if (c >= 'A' && c <= 'Z') c += 32;
    if (c != static_cast<uint8_t>(name[i])) return false;
  }
  return true;
}

// Writes a new string-family value of [type] into [out], keeping its
// new-line marker.
void write_string(Cell* out, int type, const uint32_t* cps, size_t n, uint32_t unit) {
  // Room is made for n units of [unit] bytes each, and every code point is stored at that width,
  // so one code point needing 4 bytes makes all of them 4 bytes wide.
  memory::Node node = memory::alloc_codepoints(static_cast<uint32_t>(n), unit);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint8_t* d = b->head_ptr();
  for (size_t i = 0; i < n; ++i) unicode::store_unit(d + i * unit, unit, cps[i]);
  b->tail = b->head + static_cast<uint32_t>(n) * unit;
  // set_series rewrites the header, so the new-line marker that push_value put there is read first
  // and OR-ed back afterwards; without this the value would lose the line break before it.
  uint32_t line_flag = out->header & kNewLineFlag;
  set_series(*out, static_cast<TypeId>(type), node, 0, 0);
  out->header |= line_flag;
}

// The ASCII form of write_string: the bytes are copied as 1-byte units without decoding.
void write_bytes_string(Cell* out, int type, const uint8_t* bytes, size_t n) {
  memory::Node node = memory::alloc_codepoints(static_cast<uint32_t>(n), 1);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (n) std::memcpy(b->head_ptr(), bytes, n);
  b->tail = b->head + static_cast<uint32_t>(n);
  uint32_t line_flag = out->header & kNewLineFlag;
  set_series(*out, static_cast<TypeId>(type), node, 0, 0);
  out->header |= line_flag;
}

// %XX sequences as bytes; a "%" without two hexadecimal digits stays.
std::string percent_decode(const uint8_t* p, const uint8_t* end) {
  std::string out;
  out.reserve(static_cast<size_t>(end - p));
  while (p < end) {
    // A "%" becomes one byte only with two hex digits after it: "a%2Fb" gives "a/b", while "%zz"
    // or a "%2" at the end is copied as it stands.
    if (*p == '%' && end - p >= 3 && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0) {
      out += static_cast<char>(hex_value(p[1]) << 4 | hex_value(p[2]));
      p += 3;
    } else {
      out += static_cast<char>(*p++);
    }
  }
  return out;
}

// ORs the class words of the bytes, giving the caret and UTF-8 width flags the scanner collects
// over a token; load_text needs them again after percent-decoding changed the bytes.
uint32_t width_flags(const uint8_t* p, const uint8_t* end) {
  uint32_t f = 0;
  for (; p < end; ++p) f |= kByteClass[*p];
  return f;
}

// Decoded code points of the body being loaded (reused; loaders never
// nest).
std::vector<uint32_t> g_code_points;

}  // namespace

// A linear search; answers true only for a code point listed in the set.
bool is_unicode_space(uint32_t cp) {
  for (uint32_t u : kUnicodeSpaces)
    if (u == cp) return true;
  return false;
}

// Only lead bytes C2..F4 start a sequence, so C0, C1 and F5..FF fail at once; after a failure the
// answer is the byte that broke the sequence, or [end] when it is cut short, so nothing past [end]
// is read.
const uint8_t* decode_utf8(const uint8_t* p, const uint8_t* end, int32_t& cp) {
  uint8_t c = *p;
  if (c < 0x80) {
    cp = c;
    return p + 1;
  }
  int n;
  uint32_t v, least;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, v = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, v = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, v = c & 0x07, least = 0x10000;
  } else {
    cp = -1;
    return p + 1;
  }
  if (end - p - 1 < n) {
    cp = -1;
    return end;
  }
  for (int i = 1; i <= n; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      cp = -1;
      return p + i;
    }
    v = v << 6 | (p[i] & 0x3F);
  }
  // [least] rejects overlong forms. Worked: E2 82 AC gives v = 2, then 0x82, then 0x20AC, which
  // passes every test, so cp is 0x20AC and the answer is p + 3.
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    cp = -1;
  } else {
    cp = static_cast<int32_t>(v);
  }
  return p + n + 1;
}

const uint8_t* decode_escape(const uint8_t* p, const uint8_t* end, int32_t& cp) {
  // cp starts at -1, so every path that does not set it reports an invalid escape.
  cp = -1;
  if (p >= end) return p;
  uint8_t c = *p;
  if (c == '(') {
    const uint8_t* q = p + 1;
    // The "(" form runs to the first ")"; with none before [end] the answer is [end] and cp stays
    // -1.
    const auto* close = static_cast<const uint8_t*>(std::memchr(q, ')', static_cast<size_t>(end - q)));
    if (!close) return end;
    size_t n = static_cast<size_t>(close - q);
    // Up to six hex digits form a code point, as "^(20AC)" gives 0x20AC; longer or non-hex text is
    // looked up among the character names instead, as "^(tab)" gives 9.
    bool hex = n <= 6;
    uint32_t v = 0;
    for (size_t i = 0; hex && i < n; ++i) {
      int h = hex_value(q[i]);
      if (h < 0) hex = false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    if (hex) {
      // A code point of the text: nothing past U+10FFFF, no surrogate.
      if (v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) cp = static_cast<int32_t>(v);
    } else {
      for (const CharName& name : kCharNames) {
        if (name_is(q, n, name.name)) cp = static_cast<int32_t>(name.code);
      }
    }
    return close + 1;
  }
  switch (c) {
    case '"': cp = '"'; return p + 1;
    case '-': cp = 9; return p + 1;
    case '/': cp = 10; return p + 1;
    case '^': cp = '^'; return p + 1;
    case '{': cp = '{'; return p + 1;
    case '}': cp = '}'; return p + 1;
    case '~': cp = 127; return p + 1;
    case '@': cp = 0; return p + 1;
    default: break;
  }
  // A lower-case letter gives its control code: "^a" is 1 and "^z" is 26.
  if (c >= 'a' && c <= 'z') {
    cp = c - 'a' + 1;
    return p + 1;
  }
  // Capitals and these four signs give their byte value minus 64: "^A" is 1 and "^[" is 27.
  if ((c >= 'A' && c <= 'Z') || c == '[' || c == '\\' || c == ']' || c == '_') {
    cp = c - 64;
    return p + 1;
  }
  // Any other character stands for itself (a UTF-8 sequence is read whole).
  return decode_utf8(p, end, cp);
}

void load_text(State& s, const uint8_t* at, const uint8_t* start, const uint8_t* end, uint32_t flags, int type,
               int error, bool escapes, bool percent, Cell* out) {
  std::string decoded;
  // Percent-decoding comes first, because the decoded bytes may hold carets or wide UTF-8 that the
  // token's flags do not show; the flags are then recomputed over the new bytes.
  if (percent && std::memchr(start, '%', static_cast<size_t>(end - start))) {
    decoded = percent_decode(start, end);
    // The body now points into the local copy, which lives until the function returns, past its
    // last use.
    start = reinterpret_cast<const uint8_t*>(decoded.data());
    end = start + decoded.size();
    flags = width_flags(start, end);
  }
  bool esc = escapes && (flags & F_caret);
  // The unit starts from the flags (4 for any 4-byte sequence, 2 for any 2- or 3-byte one, else 1)
  // and only grows below.
  uint32_t unit = (flags & F_utf8_4) ? 4 : (flags & F_utf8_wide) ? 2 : 1;
  if (!esc && unit == 1) {
    // No lead byte: the text must be ASCII, copied as it is.
    for (const uint8_t* p = start; p < end; ++p)
      if (*p >= 0x80) throw_error(s, at, end, error);
    if (out) write_bytes_string(out, type, start, static_cast<size_t>(end - start));
    return;
  }
  std::vector<uint32_t>& cps = g_code_points;
  cps.clear();
  // Each step takes one escape or one UTF-8 sequence; an invalid one raises the error at [at] over
  // the whole body.
  for (const uint8_t* p = start; p < end;) {
    int32_t cp;
    if (esc && *p == '^') {
      const uint8_t* q = decode_escape(p + 1, end, cp);
      if (cp >= 0 && p[1] == '(') {
        // A hexadecimal escape widens the text by its digit count.
        size_t digits = 0;
        for (const uint8_t* r = p + 2; r < q - 1 && hex_value(*r) >= 0; ++r) ++digits;
        // The widening applies only when everything inside the parentheses is hex: for "^(0041)" q
        // - p is 7, so 4 digits, and the unit becomes 2 though 0x41 fits one byte; "^(tab)" counts
        // 0 digits against 3 and changes nothing.
        if (digits == static_cast<size_t>(q - p) - 3) {
          if (digits > 4) {
            unit = 4;
          } else if (digits > 2 && unit == 1) {
            unit = 2;
          }
        }
      }
      p = q;
    } else {
      p = decode_utf8(p, end, cp);
    }
    if (cp < 0) throw_error(s, at, end, error);
    cps.push_back(static_cast<uint32_t>(cp));
    // A code point needing a wider unit than seen so far raises the unit, so the value is written
    // at the width of its widest code point.
    if (unicode::unit_for(static_cast<uint32_t>(cp)) > unit) unit = unicode::unit_for(static_cast<uint32_t>(cp));
  }
  if (out) write_string(out, type, cps.data(), cps.size(), unit);
}

// ---- Strings ----------------------------------------------------------

void token_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool) {
  // Checks only: the body lies between the opening quote at [start] and the closing quote at
  // [end], and scanning resumes after that quote.
  load_text(s, start, start + 1, end, flags, T_string, error_type(s, T_string), true, false, nullptr);
  s.pos = end + 1;
}

void load_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  int error = error_type(s, T_string);
  // A value is pushed only when loading; otherwise the same check as token_string runs.
  load_text(s, start, start + 1, end, flags, error, error, true, false, load ? push_value(s) : nullptr);
  s.pos = end + 1;
}

// A raw string opens with n "%" signs and "{" and closes with "}" and as many signs; its escapes
// are never decoded.
void load_raw_string(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  int n = 0;
  while (start + n < end && start[n] == '%') ++n;
  const uint8_t* q = end;
  int m = 0;
  while (q > start + n && q[-1] == '%') --q, ++m;
  const uint8_t* close = q - 1;  // the "}" before the closing signs
  const uint8_t* after = end;
  // More closing signs than opening ones is an error over the token.
  if (m > n) throw_error(s, start, end, T_string);
  if (m < n) {
    // The first "}" was followed by fewer signs: the body goes on to the
    // next "}" followed by as many signs as opened it.
    close = nullptr;
    // A "}" with fewer than n bytes after it is skipped; reaching the input end without a match is
    // an error over the rest of the input.
    for (const uint8_t* r = end; r < s.input_end; ++r) {
      if (*r != '}' || s.input_end - r - 1 < n) continue;
      int k = 0;
      while (k < n && r[1 + k] == '%') ++k;
      if (k == n) {
        close = r;
        after = r + 1 + n;
        break;
      }
    }
    if (!close) throw_error(s, start, s.input_end, T_string);
    // The body ran past the token the scanner measured, so its line breaks are counted here to
    // keep line numbers right.
    for (const uint8_t* r = end; r < after; ++r) s.line += *r == '\n';
  }
  const uint8_t* body = start + n + 1;
  // A checking scan with a callback reports open and close events, the close spanning to after the
  // closing signs.
  if (!load && s.has_callback) {
    if (wants(s, E_open)) fire_callback(s, E_open, T_string, nullptr, start, body);
    if (wants(s, E_close)) fire_callback(s, E_close, T_string, nullptr, start, after);
  }
  // Both positions move past the closing signs, which may lie beyond the token's own end.
  s.pos = after;
  s.token_end = after;
  // Flags are recomputed over the body alone, which may reach past the token the scanner flagged.
  uint32_t flags = width_flags(body, close);
  load_text(s, start, body, close, flags, T_string, T_string, false, false, load ? push_value(s) : nullptr);
}

// ---- Words ------------------------------------------------------------

namespace {

// Whether the byte at [p] ends a path element that a ":" follows.
bool path_end_at(const State& s, const uint8_t* p) {
  // The input end counts as an element end, as do blanks, line breaks, brackets, braces, quotes,
  // ";", "/" and control bytes.
  if (p >= s.input_end) return true;
  switch (class_of(*p)) {
    case C_blank: case C_lf: case C_lbracket: case C_rbracket: case C_lparen: case C_rparen: case C_lbrace:
    case C_rbrace: case C_quote: case C_semicolon: case C_slash: case C_ctrl: case C_end:
      return true;
    default:
      return false;
  }
}

// The word kind of a word token from its colons and quote.
int word_kind(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags) {
  // Without a colon only a leading apostrophe matters: "'a" is a lit-word and "a" a word.
  if (!(flags & F_colon)) return *start == '\'' ? T_lit_word : T_word;
  bool first = *start == ':';
  bool last = end > start && end[-1] == ':';
  // ":a" is a get-word and "a:" a set-word, but a lone ":" is not, and "'a:" is an error of
  // lit-word type.
  if (first && !last) return T_get_word;
  if (!first && last && end - start > 1) {
    if (*start == '\'') throw_error(s, start, end, T_lit_word);
    return T_set_word;
  }
  // In path mode a token stopped at a ":" that ends its element stays a plain or lit word; any
  // other colon placement, such as ":a:", is an error of word type.
  if (!first && !last && s.mode == kModePath && end < s.input_end && *end == ':' && path_end_at(s, end + 1))
    return *start == '\'' ? T_lit_word : T_word;
  throw_error(s, start, end, T_word);
}

}  // namespace

// Only bytes at or above 0x80 are decoded, so ill-formed UTF-8 is rejected before the name is
// interned.
void push_word(State& s, const uint8_t* start, const uint8_t* end, int kind) {
  for (const uint8_t* p = start; p < end;) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int32_t cp;
    p = decode_utf8(p, end, cp);
    if (cp < 0) throw_error(s, start, end, kind);
  }
  uint32_t sym = symbol::intern(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start), false);
  Cell* c = push_value(s);
  uint32_t line_flag = c->header & kNewLineFlag;
  word::init_cell(c, sym, static_cast<TypeId>(kind));
  // An issue is given kUnresolved in data3 in place of a binding.
  if (kind == T_issue) c->data3 = word::kUnresolved;
  c->header |= line_flag;
}

void token_word(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool) {
  if (flags & (F_utf8_wide | F_utf8_4)) {
    // A word never holds a Unicode space: the token ends at the first.
    for (const uint8_t* p = start; p < end;) {
      if (*p < 0x80) {
        ++p;
        continue;
      }
      int32_t cp;
      const uint8_t* q = decode_utf8(p, end, cp);
      // A space shortens the token: "ab" followed by U+00A0 ends before the space's first byte,
      // and scanning resumes there.
      if (cp >= 0 && is_unicode_space(static_cast<uint32_t>(cp))) {
        end = p;
        break;
      }
      p = q;
    }
  }
  // The kind is kept in token_datatype so that load_word need not work it out again.
  s.token_datatype = word_kind(s, start, end, flags);
  s.token_end = end;
  s.pos = end;
}

void token_issue(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool) {
  // At least "#" and one more byte; error_hint then makes load_word treat the token as an issue.
  if (end - start < 2 || *start != '#') throw_error(s, start, end, T_issue);
  s.error_hint = T_issue;
  s.pos = end;
}

void load_word(State& s, const uint8_t* start, const uint8_t*, uint32_t flags, bool load) {
  // The end comes from token_end, which token_word may have moved back before a Unicode space, not
  // from the token's own end.
  const uint8_t* end = s.token_end;
  int kind;
  // error_hint, set by token_issue and load_refinement, decides the kind first; then
  // token_datatype when it holds a word kind; else the kind is worked out again.
  if (s.error_hint > 0) {
    kind = s.error_hint;
  } else if (s.token_datatype >= T_word && s.token_datatype <= T_get_word) {
    kind = s.token_datatype;
  } else {
    kind = word_kind(s, start, end, flags);
  }
  const uint8_t* from = start;
  const uint8_t* to = end;
  // Sigils are stripped from the interned name: "#", "/", ":" or "'" at the front, ":" at the
  // back; a refinement or issue with nothing left is an error.
  switch (kind) {
    case T_refinement:
    case T_issue:
      ++from;
      if (to - from < 1) throw_error(s, start, end, kind);
      break;
    case T_get_word:
    case T_lit_word:
      ++from;
      break;
    case T_set_word:
      --to;
      break;
    default:
      break;
  }
  s.token_datatype = kind;
  if (load) push_word(s, from, to, kind);
  s.pos = end;
}

void load_refinement(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  ptrdiff_t n = end - start;
  int kind;
  // A lone "/" is a word; two bytes may be "'x", ":x", "x:" or a refinement; longer tokens must
  // start with "/".
  if (n == 1) {
    kind = T_word;
  } else if (n == 2) {
    kind = *start == '\'' ? T_lit_word : *start == ':' ? T_get_word : end[-1] == ':' ? T_set_word : T_refinement;
  } else {
    if (*start != '/') throw_error(s, start, end, T_refinement);
    kind = T_refinement;
  }
  // Passing the kind through error_hint makes load_word take it as it is.
  s.error_hint = kind;
  s.token_end = end;
  load_word(s, start, end, flags, load);
}

// ---- Chars ------------------------------------------------------------

void load_char(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  // The token must be "#" and a quote plus at least one byte, and the byte at [end] must be the
  // closing quote.
  if (end - start < 3 || start[0] != '#' || start[1] != '"' || end >= s.input_end || *end != '"')
    throw_error(s, start, end, T_char_);
  const uint8_t* p = start + 2;
  int32_t cp;
  // A "^" with a byte after it is an escape, else one UTF-8 sequence; either must end exactly at
  // the quote, so in "#\"^-\"" the escape gives 9 and q equals [end].
  const uint8_t* q = (*p == '^' && p + 1 < end) ? decode_escape(p + 1, end, cp) : decode_utf8(p, end, cp);
  // The error range then takes in the closing quote.
  if (cp < 0 || cp > 0x10FFFF || q != end) throw_error(s, start, end + 1, T_char_);
  s.pos = end + 1;
  if (load) {
    Cell* c = push_value(s);
    // The header becomes char! with only the new-line marker kept.
    c->header = (c->header & kNewLineFlag) | T_char_;
    c->data2 = static_cast<uint32_t>(cp);
  }
}

// ---- Files, urls, emails, refs and tags ------------------------------

void load_file(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // A quote after the sign makes a quoted file, with escapes decoded and the closing quote
  // skipped; a bare file is percent-decoded only when loading.
  if (end - start >= 2 && start[1] == '"') {
    if (end >= s.input_end || *end != '"') throw_error(s, start, end, T_file);
    load_text(s, start, start + 2, end, flags, T_file, T_file, true, false, load ? push_value(s) : nullptr);
    s.pos = end + 1;
    return;
  }
  load_text(s, start, start + 1, end, flags, T_file, T_file, false, load, load ? push_value(s) : nullptr);
  s.pos = end;
}

void load_url(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // A url token starting with ":" or "'" is reported as a get-word or lit-word error.
  if (*start == ':') throw_error(s, start, end, T_get_word);
  if (*start == '\'') throw_error(s, start, end, T_lit_word);
  // Percent-decoding runs only when loading and the token holds a "%".
  load_text(s, start, start, end, flags, T_url, T_url, false, load && (flags & F_percent),
            load ? push_value(s) : nullptr);
  s.pos = end;
}

void load_email(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // The whole token, from its first byte, is the text.
  load_text(s, start, start, end, flags, T_email, T_email, false, false, load ? push_value(s) : nullptr);
  s.pos = end;
}

void load_ref(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // The first byte is dropped from the text.
  load_text(s, start, start + 1, end, flags, T_ref, T_ref, false, false, load ? push_value(s) : nullptr);
  s.pos = end;
}

void load_tag(State& s, const uint8_t* start, const uint8_t* end, uint32_t flags, bool load) {
  // [end] must be the ">" that closes the tag; the body lies between "<" and it.
  if (*start != '<' || end >= s.input_end || *end != '>') throw_error(s, start, end, T_tag);
  load_text(s, start, start + 1, end, flags, T_tag, T_tag, false, false, load ? push_value(s) : nullptr);
  s.pos = end + 1;
}

// ---- Binaries ---------------------------------------------------------

namespace {

// Answers the line break's position, or [end]; callers step back one so that the loop's increment
// lands on the break, which is then skipped as a blank.
const uint8_t* skip_comment(const uint8_t* p, const uint8_t* end) {
  while (p < end && *p != '\n') ++p;
  return p;
}

// Each decoder answers null on success, else the failing byte.
const uint8_t* decode_base16(const uint8_t* p, const uint8_t* end, std::string& out) {
  // Pairs of digits make bytes; blanks and ";" comments may fall anywhere, even within a pair.
  int high = -1;
  const uint8_t* first = p;
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == ';') {
      p = skip_comment(p, end) - 1;
      continue;
    }
    int h = hex_value(c);
    if (h < 0) return p;
    if (high < 0) {
      high = h;
      first = p;
    } else {
      out += static_cast<char>(high << 4 | h);
      high = -1;
    }
  }
  // An unpaired digit is reported at its own position: "#{ABC}" fails at "C".
  return high < 0 ? nullptr : first;
}

int base64_value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Blanks, backspace, form feed and apostrophes are ignored between base-64 characters.
bool base64_skipped(uint8_t c) {
  return c == 8 || c == '\t' || c == '\n' || c == 12 || c == '\r' || c == ' ' || c == '\'';
}

const uint8_t* decode_base64(const uint8_t* p, const uint8_t* end, std::string& out) {
  // [bits] gathers 6 bits per character; [pending] counts the characters since the last full group
  // of four.
  uint32_t bits = 0;
  int pending = 0;
  bool padded = false;
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (base64_skipped(c)) continue;
    if (c == ';') {
      p = skip_comment(p, end) - 1;
      continue;
    }
    if (padded) return p;  // only blanks and comments follow the padding
    if (c == '=') {
      // Three characters hold 18 bits, giving two bytes (bits >> 10 and bits >> 2) with one "=";
      // two hold 12 bits, giving one byte and needing a second "=" after any blanks; elsewhere "="
      // is an error.
      if (pending == 3) {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>(bits >> 2);
      } else if (pending == 2) {
        out += static_cast<char>(bits >> 4);
        const uint8_t* q = p + 1;
        while (q < end && base64_skipped(*q)) ++q;
        if (q >= end || *q != '=') return p;
        p = q;
      } else {
        return p;
      }
      pending = 0;
      bits = 0;
      padded = true;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) return p;
    bits = bits << 6 | static_cast<uint32_t>(v);
    // Four characters give 24 bits and three bytes: "TWFu" yields "Man".
    if (++pending == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      pending = 0;
      bits = 0;
    }
  }
  // Characters left over without padding fail at [end].
  return pending == 0 ? nullptr : end;
}

// Eight digits, most significant first, make one byte; an incomplete last byte fails at [end].
const uint8_t* decode_base2(const uint8_t* p, const uint8_t* end, std::string& out) {
  uint32_t byte = 0;
  int count = 0;
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (c == '\r' || c == '\n' || c == '\t' || c == ' ') continue;
    if (c == ';') {
      p = skip_comment(p, end) - 1;
      continue;
    }
    if (c != '0' && c != '1') return p;
    byte = byte << 1 | static_cast<uint32_t>(c - '0');
    if (++count == 8) {
      out += static_cast<char>(byte);
      byte = 0;
      count = 0;
    }
  }
  return count == 0 ? nullptr : end;
}

}  // namespace

void load_binary(State& s, const uint8_t* start, const uint8_t* end, uint32_t, bool load) {
  int base = 16;
  const uint8_t* p = start;
  // Without a leading number the base is 16; otherwise its decimal digits give the base, and the
  // loop stops past 1000 so a long digit run cannot overflow.
  if (*p != '#') {
    base = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      base = base * 10 + (*p - '0');
      if (base > 1000) break;
    }
  }
  // Only bases 2, 16 and 64 followed by "#{" pass.
  if (p >= end || *p != '#' || p + 1 >= end || p[1] != '{' || (base != 2 && base != 16 && base != 64))
    throw_error(s, start, end, T_binary);
  // The body runs from after "#{" to [end], and scanning resumes one byte past [end].
  const uint8_t* body = p + 2;
  std::string bytes;
  const uint8_t* bad = base == 16 ? decode_base16(body, end, bytes)
                       : base == 64 ? decode_base64(body, end, bytes)
                                    : decode_base2(body, end, bytes);
  // A decoding error is reported from the failing byte to [end].
  if (bad) throw_error(s, bad, end, T_binary);
  s.pos = end + 1;
  // A checking scan stops once the body is validated.
  if (!load) return;
  Cell* out = push_value(s);
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes.size()));
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (!bytes.empty()) std::memcpy(b->head_ptr(), bytes.data(), bytes.size());
  b->tail = b->head + static_cast<uint32_t>(bytes.size());
  // The new-line marker is kept across set_series, as in write_string.
  uint32_t line_flag = out->header & kNewLineFlag;
  set_series(*out, T_binary, node, 0, 0);
  out->header |= line_flag;
}

}  // namespace kiv::lexer
