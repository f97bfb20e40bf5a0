#include "runtime/core/hash_value.h"

#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/datatypes/series.h"

namespace kiv::hashing {

namespace {

// How each type hashes; one row per type id.
enum class Method : uint8_t {
  kZero,           // any type not listed: 0
  kMixW1,          // mix32 of the first payload word
  kMixW2,          // mix32 of the second payload word
  kMixW3,          // mix32 of the third payload word
  kWord,           // mix32 of the canonical symbol id in the second word
  kSymbol,         // the lowered UTF-8 name
  kString,         // code points from the head
  kMurmurW2W3,     // 8 bytes from the second word
  kMurmurW1W2,     // 8 bytes from the first word
  kMurmurW1W3,     // 12 bytes from the first word
  kNone,           // 0xFFFFFFFF
  kUnset,          // 0xFFFFFFFE
  kMoney,          // the cell with its header reduced to type and sign
  kBinary,         // bytes from the head
  kTuple,          // the tuple's bytes
};

// Header bit of a negative money! value, and the field of a tuple!'s length.
constexpr uint32_t kMoneySignBit = 1u << 14;
constexpr int kTupleLengthShift = 19;
constexpr uint32_t kTupleLengthMask = 0xF;

struct MethodTable {
  Method m[kTypeCapacity]{};
  bool identity[kTypeCapacity]{};
  constexpr MethodTable() {
    for (TypeId t : {T_integer, T_char_}) m[t] = Method::kMixW2;
    for (TypeId t : {T_word, T_set_word, T_lit_word, T_get_word, T_refinement, T_issue}) m[t] = Method::kWord;
    m[T_symbol] = Method::kSymbol;
    for (TypeId t : {T_string, T_file, T_url, T_tag, T_email, T_ref}) m[t] = Method::kString;
    for (TypeId t : {T_float_, T_percent, T_time, T_pair}) m[t] = Method::kMurmurW2W3;
    m[T_point2d] = Method::kMurmurW1W2;
    m[T_point3d] = Method::kMurmurW1W3;
    m[T_none] = Method::kNone;
    m[T_unset] = Method::kUnset;
    m[T_money] = Method::kMoney;
    m[T_binary] = Method::kBinary;
    m[T_tuple] = Method::kTuple;
    for (TypeId t : {T_op, T_function, T_typeset, T_triple, T_date}) m[t] = Method::kMurmurW1W3;
    for (TypeId t : {T_object, T_error, T_port, T_logic, T_datatype}) m[t] = Method::kMixW1;
    for (TypeId t : {T_native, T_action}) m[t] = Method::kMixW3;
    for (TypeId t : {T_map, T_handle, T_event}) m[t] = Method::kMixW2;
    for (TypeId t : {T_block, T_paren, T_path, T_lit_path, T_set_path, T_get_path, T_hash, T_image})
      m[t] = Method::kMurmurW1W2;
    for (TypeId t : {T_block, T_paren, T_path, T_lit_path, T_set_path, T_get_path, T_hash, T_image, T_event,
                     T_map, T_native, T_action, T_op, T_function, T_port, T_error, T_object})
      identity[t] = true;
  }
};
constexpr MethodTable kMethods;

}  // namespace

namespace detail {

uint32_t finish_folded_bytes(const uint8_t* p, uint32_t count, uint32_t i, uint32_t h) {
  for (; i < count; ++i) {
    uint32_t c = p[i];
    h = mix_scrambled(h, c < 0x80 ? kAsciiBlocks.k[c] : scramble_block(hash::fold_upper(c)));
  }
  return hash::mix32(h ^ (4 * count));
}

}  // namespace detail

uint32_t hash_text(const uint8_t* units, uint32_t count, uint32_t unit) {
  if (unit == 1) return hash_text_bytes(units, count);
  return hash::hash_units(units, count, unit, 0);
}

uint32_t hash_string(const Cell& str, int case_flag) {
  series::Items s = series::items_from_head(str);
  if (case_flag != hash::kCaseSensitive) return hash_text(s.p, s.count, s.unit);
  return hash::hash_units(s.p, s.count, s.unit, case_flag);
}

uint32_t hash_symbol(const Cell& symbol) {
  memory::SeriesBuffer* b = memory::buffer_of(symbol.data3);
  return hash::hash_symbol_name(reinterpret_cast<const char*>(b->head_ptr()), b->used());
}

uint32_t hash_value(const Cell& v, int case_flag) {
  switch (kMethods.m[type_of(v) < kTypeCapacity ? type_of(v) : 0]) {
    case Method::kZero:
      return 0;
    case Method::kMixW1:
      return hash::mix32(v.data1);
    case Method::kMixW2:
      return hash::mix32(v.data2);
    case Method::kMixW3:
      return hash::mix32(v.data3);
    case Method::kWord:
      return hash::mix32(symbol::resolve(v.data2));
    case Method::kSymbol:
      return hash_symbol(v);
    case Method::kString:
      return hash_string(v, case_flag);
    case Method::kMurmurW2W3:
      return hash::hash_words(&v.data2, 2);
    case Method::kMurmurW1W2:
      return hash::hash_words(&v.data1, 2);
    case Method::kMurmurW1W3:
      return hash::hash_words(&v.data1, 3);
    case Method::kNone:
      return hash::kNoneHash;
    case Method::kUnset:
      return hash::kUnsetHash;
    case Method::kMoney: {
      Cell copy = v;
      copy.header = (v.header & kMoneySignBit) | T_money;
      return hash::murmur3(&copy, sizeof copy);
    }
    case Method::kBinary: {
      series::Items s = series::items_from_head(v);
      return hash::murmur3(s.p, size_t{s.count} * s.unit);
    }
    case Method::kTuple: {
      uint32_t n = (v.header >> kTupleLengthShift) & kTupleLengthMask;
      if (n > 12) n = 12;
      return hash::murmur3(&v.data1, n);
    }
  }
  return 0;
}

bool identity_hashed(TypeId type) { return type < kTypeCapacity && kMethods.identity[type]; }

}  // namespace kiv::hashing
