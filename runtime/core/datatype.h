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
#define KIV_ACTION(ident, name, number, sig) A_##ident = number,
#include "runtime/core/actions.def"
#undef KIV_ACTION
};
inline constexpr int kActionCount = 0
#define KIV_ACTION(ident, name, number, sig) +1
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

// Whether [op] only asks if two values are equal (or not): kEqual,
// kNotEqual, kStrictEqual and kFindEqual, and with [word_kinds] also the
// two equalities that take the word kinds as one.
constexpr bool equality_op(int op, bool word_kinds = false) {
  return op == kEqual || op == kNotEqual || op == kStrictEqual || op == kFindEqual ||
         (word_kinds && (op == kStrictWordEqual || op == kSymbolEqual));
}

// The compare answer of a type whose values are told apart by one number
// each and have no order of their own: under the equality and sort codes
// -1, 0 or 1 as [key1] is below, equal to or above [key2] (a fixed order
// for sorting), under any other code kNotComparable.
inline int32_t compare_by_key(uint32_t key1, uint32_t key2, int op) {
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kSort:
    case kCaseSort:
    case kSame:
    case kFindEqual:
      return key1 < key2 ? -1 : key1 > key2 ? 1 : 0;
    default:
      return kNotComparable;
  }
}

// The signatures of the action implementations. An implementation that
// works "on the frame" reads its operands at stack::arguments and leaves the
// result in the first argument cell. An optional cell argument is null when
// its refinement was not given. "Copied" results are answered as a cell
// that the action entry copies into the result slot.
namespace action_fn {
using Make = Cell* (*)(Cell* proto, Cell* spec, int type);
using Random = Cell* (*)(Cell* value, bool seed, bool secure, bool only);
using Reflect = Cell* (*)(Cell* value, int field_symbol);
using Form = int32_t (*)(Cell* value, Cell* buffer, Cell* part, int32_t limit);
using Mold = int32_t (*)(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                         int32_t indent);
// One path step: selects [element] of [parent], or sets it to [value] when
// [value] is not null. [path] is the whole path (or null), [grand_parent]
// the value before [parent], [previous] the element before this one.
using EvalPath = Cell* (*)(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent,
                           Cell* previous, int index, bool case_sensitive, bool get, bool last, bool owner_check);
using Compare = int32_t (*)(Cell* value1, Cell* value2, int op);
using OnFrame = Cell* (*)();  // operands at the current frame, result in place
using Unary = Cell* (*)(Cell* value);
using Round = Cell* (*)(Cell* value, Cell* scale, bool even, bool down, bool half_down, bool floor, bool ceiling,
                        bool half_ceiling);
using Predicate = bool (*)(Cell* value);
using Insert = Cell* (*)(Cell* series, Cell* value, int32_t part, bool only, int32_t dup, bool append);
using Change = Cell* (*)(Cell* series, Cell* value, int32_t part, bool only, int32_t dup);
using Copy = Cell* (*)(Cell* value, Cell* result, Cell* part, bool deep, Cell* types);
using Find = Cell* (*)(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any,
                       Cell* with, Cell* skip, bool last, bool reverse, bool tail, bool match);
using Select = Cell* (*)(Cell* series, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any,
                         Cell* with, Cell* skip, bool last, bool reverse);
using Length = int32_t (*)(Cell* series);  // -1 answers none
using Move = Cell* (*)(Cell* origin, Cell* target, Cell* part);
using Pick = Cell* (*)(Cell* series, int32_t index, Cell* index_cell);
using Poke = Cell* (*)(Cell* series, int32_t index, Cell* value, Cell* index_cell);
using Put = Cell* (*)(Cell* series, Cell* key, Cell* value, bool case_sensitive);
using Remove = Cell* (*)(Cell* series, Cell* part, Cell* key);
using Reverse = Cell* (*)(Cell* series, Cell* part, Cell* skip);
using Sort = Cell* (*)(Cell* series, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all,
                       bool reverse, bool stable);
using Swap = Cell* (*)(Cell* series1, Cell* series2);
using Take = Cell* (*)(Cell* series, Cell* part, bool deep, bool last);
using Trim = Cell* (*)(Cell* series, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with);
using Modify = Cell* (*)(Cell* target, Cell* field, Cell* value, bool case_sensitive);
using Open = Cell* (*)(Cell* port, bool new_, bool read, bool write, bool seek, Cell* allow);
using Read = Cell* (*)(Cell* source, Cell* part, Cell* seek, bool binary, bool lines, bool info, Cell* as);
using Write = Cell* (*)(Cell* destination, Cell* data, bool binary, bool lines, bool info, bool append, Cell* part,
                        Cell* seek, Cell* allow, Cell* as);
using Rename = Cell* (*)(Cell* from, Cell* to);
}  // namespace action_fn

// The signature of each action's implementations.
template <int A> struct ActionSig;
#define KIV_ACTION(ident, name, number, sig) \
  template <> struct ActionSig<A_##ident> { using type = action_fn::sig; };
#include "runtime/core/actions.def"
#undef KIV_ACTION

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

void init_datatype_type();

}  // namespace datatype
}  // namespace kiv
