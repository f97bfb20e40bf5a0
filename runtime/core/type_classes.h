// Type classes: the named sets of type ids that share a cell layout or a
// role (any-block, any-string, the words, the callables ...). Each class is
// one 64-bit set with a bit per type id, written once here, so every unit
// asks the same question the same way. The predicates take an int so that
// a TypeId, a raw id read from a header or an action's type argument all
// pass unchanged; an id outside 0..63 belongs to no class.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "runtime/core/cell.h"

namespace kiv::type_class {

static_assert(kTypeCapacity <= 64, "a type class holds one bit per type id");

// The set holding exactly [types].
constexpr uint64_t set_of(std::initializer_list<TypeId> types) {
  uint64_t set = 0;
  for (TypeId t : types) set |= uint64_t{1} << t;
  return set;
}

// Whether type id [type] is a member of [set].
constexpr bool in(uint64_t set, int type) { return type >= 0 && type < 64 && ((set >> type) & 1) != 0; }

// The block-like types that are not paths.
inline constexpr uint64_t kAnyList = set_of({T_block, T_paren, T_hash});
inline constexpr uint64_t kAnyPath = set_of({T_path, T_lit_path, T_set_path, T_get_path});
// The types sharing block!'s cell layout and code.
inline constexpr uint64_t kAnyBlock = kAnyList | kAnyPath;
// The types sharing string!'s cell layout and code.
inline constexpr uint64_t kAnyString = set_of({T_string, T_file, T_url, T_tag, T_email, T_ref});
// Every value that holds a series buffer.
inline constexpr uint64_t kAnySeries = kAnyBlock | kAnyString | set_of({T_binary, T_vector, T_image});
// The four word kinds a set or a loop may assign.
inline constexpr uint64_t kPlainWord = set_of({T_word, T_set_word, T_get_word, T_lit_word});
inline constexpr uint64_t kAnyWord = kPlainWord | set_of({T_refinement});
// The words and issue!, which shares their cell layout.
inline constexpr uint64_t kWordOrIssue = kAnyWord | set_of({T_issue});
inline constexpr uint64_t kAnyFunction = set_of({T_native, T_action, T_op, T_function, T_routine});
inline constexpr uint64_t kAnyFloat = set_of({T_float_, T_percent});
inline constexpr uint64_t kAnyNumber = kAnyFloat | set_of({T_integer});

constexpr bool any_list(int type) { return in(kAnyList, type); }
constexpr bool any_path(int type) { return in(kAnyPath, type); }
constexpr bool any_block(int type) { return in(kAnyBlock, type); }
constexpr bool any_string(int type) { return in(kAnyString, type); }
constexpr bool any_series(int type) { return in(kAnySeries, type); }
constexpr bool plain_word(int type) { return in(kPlainWord, type); }
constexpr bool any_word(int type) { return in(kAnyWord, type); }
constexpr bool any_word_or_issue(int type) { return in(kWordOrIssue, type); }
constexpr bool any_function(int type) { return in(kAnyFunction, type); }
constexpr bool any_float(int type) { return in(kAnyFloat, type); }
constexpr bool any_number(int type) { return in(kAnyNumber, type); }

}  // namespace kiv::type_class
