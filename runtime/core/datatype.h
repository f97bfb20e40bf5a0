// The datatype registry: the names of the types and the type-action table.
//
// Every action call looks up slot [type][action - 1]: one array index. A
// type registers once, parents before children; an inherited slot copies
// the parent's slot at that moment, so a slot the parent leaves empty stays
// empty in the child.
#pragma once

#include <array>
#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv {

// Action numbers, from the one action table.
enum Action : uint8_t {
#define KIV_ACTION(ident, name, number) A_##ident = number,
#include "runtime/core/actions.def"
#undef KIV_ACTION
};
inline constexpr int kActionCount = 0
#define KIV_ACTION(ident, name, number) +1
#include "runtime/core/actions.def"
#undef KIV_ACTION
    ;
static_assert(kActionCount == 62, "the action table lists 62 actions");
static_assert(A_write == 62, "action numbers are dense from 1");

// Comparison operation codes passed to every compare implementation.
enum CompareOp : int {
  kEqual = 0,
  kNotEqual = 1,
  kStrictEqual = 2,
  kLesser = 3,
  kLesserOrEqual = 4,
  kGreater = 5,
  kGreaterOrEqual = 6,
  kSort = 7,
  kCaseSort = 8,
  kSame = 9,
  kStrictWordEqual = 10,  // strict equality, word! and lit-word! as one type
  kSymbolEqual = 11,      // equality by canonical symbol, word kinds as one
  kFindEqual = 12,        // equality used by find and select
};
inline constexpr int kNotComparable = -2;

// The signatures of the action implementations that types share. An
// implementation that works "on the current frame" reads its operands at
// stack::arguments and leaves the result in the first argument cell.
namespace action_fn {
using Make = Cell* (*)(Cell* proto, Cell* spec, int type);
using Random = Cell* (*)(Cell* value, bool seed, bool secure, bool only);
using Reflect = Cell* (*)(Cell* value, int field);
using Form = int32_t (*)(Cell* value, Cell* buffer, Cell* part, int32_t limit);
using Mold = int32_t (*)(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                         int32_t indent);
using Compare = int32_t (*)(Cell* value1, Cell* value2, int op);
using OnFrame = Cell* (*)();  // operands at the current frame
using Round = Cell* (*)(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
                        bool half_ceiling);
using Length = int32_t (*)(Cell* value);
}  // namespace action_fn

template <int A> struct ActionSig { using type = action_fn::OnFrame; };
template <> struct ActionSig<A_make> { using type = action_fn::Make; };
template <> struct ActionSig<A_to> { using type = action_fn::Make; };
template <> struct ActionSig<A_random> { using type = action_fn::Random; };
template <> struct ActionSig<A_reflect> { using type = action_fn::Reflect; };
template <> struct ActionSig<A_form> { using type = action_fn::Form; };
template <> struct ActionSig<A_mold> { using type = action_fn::Mold; };
template <> struct ActionSig<A_compare> { using type = action_fn::Compare; };
template <> struct ActionSig<A_round> { using type = action_fn::Round; };
template <> struct ActionSig<A_length_q> { using type = action_fn::Length; };

namespace datatype {

inline constexpr int kRowSize = 64;  // slots per row; actions use 0..61

struct TypeName {
  const char* name;  // with the final "!"
  uint32_t length;   // without the final "!"
  Cell word;         // the global name word, header 0 until made
};

extern TypeName type_names[kTypeCapacity];
extern void* type_actions[kTypeCapacity][kRowSize];
extern int highest_type;

// The implementation of [action] for type [t], or null when unsupported.
inline void* action_slot(int t, int action) { return type_actions[t][action - 1]; }
template <int A>
inline typename ActionSig<A>::type action(int t) {
  return reinterpret_cast<typename ActionSig<A>::type>(type_actions[t][A - 1]);
}

const char* action_name(int action);
TypeId parent_of(TypeId t);
const char* type_name(int t);

// A datatype's registration: its own slots, and which slots it inherits.
class Registration {
 public:
  Registration(TypeId id, const char* name);
  template <int A>
  Registration& own(typename ActionSig<A>::type fn) {
    slots_[A - 1] = reinterpret_cast<void*>(fn);
    return *this;
  }
  // Inherits each listed action from the parent type.
  Registration& inherit(std::initializer_list<int> actions);
  // Inherits every action numbered from..to (inclusive).
  Registration& inherit_range(int from, int to);
  TypeId id() const { return id_; }
  const char* name() const { return name_; }
  void* slot(int i) const { return slots_[i]; }

 private:
  TypeId id_;
  const char* name_;
  std::array<void*, kActionCount> slots_{};
};

inline void* const kInherit = reinterpret_cast<void*>(-1);

// Registers one datatype: copies inherited slots from the parent and
// stores its own. The parent comes from the datatype table.
void register_type(const Registration& r);

// Installs the routine that makes a global word from a name; until then
// names are registered without words.
using WordMaker = Cell (*)(const char* name);
void set_word_maker(WordMaker maker);
// Makes the name word of every type registered so far.
void make_words();

// Registers every datatype known to this build, in the fixed order.
void init_all();

// datatype! constructors and actions.
Cell* push(int type);
Cell* init_cell(Cell* cell, int type);
Cell* add_to_block(Cell* block, int type);
inline int denoted(const Cell& c) { return static_cast<int>(c.data1); }

void init();

}  // namespace datatype
}  // namespace kiv
