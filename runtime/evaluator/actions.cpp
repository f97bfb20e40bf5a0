#include "runtime/evaluator/actions.h"

#include "runtime/core/cells.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"

#include <string_view>
#include "runtime/core/error.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/evaluator/action_specs.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/interpreter.h"

namespace kiv::actions {

namespace {

// The word naming an action's first argument, for error reports.
Cell first_argument_word(int action) {
  for (const ActionSpec& a : kActionSpecs)
    if (a.number == action) {
      std::string_view spec(a.spec);
      return word::load(spec.substr(0, spec.find(' ')));
    }
  return word::load("value");
}

}  // namespace

void* get_action(int type, int action) {
  void* fn = datatype::action_slot(type, action);
  if (!fn) {
    // "<function> does not allow <type> for its <argument> argument"
    uint32_t name = stack::function_name();
    Cell name_word = word::make_global(name ? name : symbol::make(datatype::action_name(action)));
    fire(Err::script_expect_arg, name_word, cells::make_datatype(type), first_argument_word(action));
  }
  return fn;
}

int32_t compare_values(Cell* value1, Cell* value2, int op) {
  auto fn = reinterpret_cast<action_fn::Compare>(get_action(type_of(*value1), A_compare));
  return fn(value1, value2, op);
}

bool compare(Cell* value1, Cell* value2, int op) {
  int32_t r = compare_values(value1, value2, op);
  switch (op) {
    case kEqual:
    case kStrictEqual:
    case kSame:
    case kStrictWordEqual:
    case kSymbolEqual:
    case kFindEqual:
      return r == 0;
    case kNotEqual:
      return r != 0;
    default:
      break;
  }
  if (r == kNotComparable) fire(Err::script_invalid_compare, *value1, *value2);
  switch (op) {
    case kLesser: return r < 0;
    case kLesserOrEqual: return r <= 0;
    case kGreater: return r > 0;
    case kGreaterOrEqual: return r >= 0;
    default: return r < 0;
  }
}

int32_t form(Cell* value, Cell* buffer, Cell* part, int32_t limit) {
  auto fn = reinterpret_cast<action_fn::Form>(get_action(type_of(*value), A_form));
  return fn(value, buffer, part, limit);
}

int32_t mold(Cell* value, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
             int32_t indent) {
  auto fn = reinterpret_cast<action_fn::Mold>(get_action(type_of(*value), A_mold));
  return fn(value, buffer, only, all, flat, part, limit, indent);
}

Cell* form_new(Cell* value, int32_t part) {
  Cell* buffer = string::push_new(16);
  if (part != kNoPart && part <= 0) return buffer;
  int32_t limit = part > 0 ? part : kNoLimit;
  Cell part_cell = cells::make_integer(part);
  form(value, buffer, part > 0 ? &part_cell : nullptr, limit);
  if (part > 0) string::truncate(*buffer, static_cast<uint32_t>(part));
  return buffer;
}

Cell* mold_new(Cell* value, bool only, bool all, bool flat, int32_t part) {
  Cell* buffer = string::push_new(16);
  if (part != kNoPart && part <= 0) return buffer;
  int32_t limit = part > 0 ? part : kNoLimit;
  Cell part_cell = cells::make_integer(part);
  mold(value, buffer, only, all, flat, part > 0 ? &part_cell : nullptr, limit, 0);
  if (part > 0) string::truncate(*buffer, static_cast<uint32_t>(part));
  return buffer;
}

namespace {

Cell* make_or_to(Cell* proto, Cell* spec, int action) {
  int type = has_type(*proto, T_datatype) ? datatype::denoted(*proto) : type_of(*proto);
  auto fn = reinterpret_cast<action_fn::Make>(get_action(type, action));
  Cell* answer = fn(proto, spec, type);
  if (answer != proto) *proto = *answer;
  return proto;
}

}  // namespace

Cell* make(Cell* proto, Cell* spec) { return make_or_to(proto, spec, A_make); }
Cell* to(Cell* proto, Cell* spec) { return make_or_to(proto, spec, A_to); }

Cell* on_frame(int action) {
  auto fn = reinterpret_cast<action_fn::OnFrame>(get_action(type_of(*stack::arg(0)), action));
  return fn();
}

}  // namespace kiv::actions

// ---- The action entry points -------------------------------------------------

namespace kiv::interp {

namespace {

using namespace kiv::actions;

// The refinement! named in errors about a refinement's argument.
Cell refinement_word(std::string_view name) {
  Cell w = word::load(name);
  w.header = (w.header & ~kTypeMask) | T_refinement;
  return w;
}

// The argument cell of a refinement, or null when it was not given.
inline Cell* opt(const int32_t* refs, int r) { return refs[r] < 0 ? nullptr : stack::arguments + refs[r]; }
inline bool flag(const int32_t* refs, int r) { return refs[r] >= 0; }
// Whether either of two refinements was used: unused ones are negative,
// so both are unused when the sign survives their and.
inline bool flag_either(const int32_t* refs, int r1, int r2) { return (refs[r1] & refs[r2]) >= 0; }

template <int A>
typename ActionSig<A>::type impl_of(const Cell* value) {
  return reinterpret_cast<typename ActionSig<A>::type>(get_action(type_of(*value), A));
}

// The count of a /part argument given to append, insert and change: an
// integer, or a series on the same buffer as [base] (its index moved back
// to its tail when past it). Any integer is a count, negative ones too.
int32_t part_count(Cell* part, Cell* base) {
  if (has_type(*part, T_integer)) return static_cast<int32_t>(part->data2);
  if (type_of(*part) != type_of(*base) || series_node(*part) != series_node(*base))
    fire(Err::script_invalid_refine_arg, refinement_word("part"), *part);
  int32_t length = series::buffer_length(*part);
  int32_t at = series_head(*part) > length ? length : series_head(*part);
  return at - series_head(*base);
}

// A negative /part count takes the items before [series]'s index: the index
// moves back by the count (not below the head) and the count becomes the
// distance moved. Answers false when nothing is left to take.
bool take_back(Cell* series, int32_t* count) {
  if (*count >= 0) return *count != 0;
  int32_t at = series_head(*series);
  int32_t back = -*count < at ? -*count : at;
  if (back <= 0) return false;
  series->data1 = static_cast<uint32_t>(at - back);
  *count = back;
  return true;
}

// Moves an index past the tail of [series] back to its tail.
void clip_to_tail(Cell* series) {
  int32_t length = series::buffer_length(*series);
  if (series_head(*series) > length) series->data1 = static_cast<uint32_t>(length);
}

// The /dup count: an integer, or a number truncated toward zero.
int32_t dup_count(const Cell& count) {
  switch (type_of(count)) {
    case T_integer:
      return static_cast<int32_t>(count.data2);
    case T_float_:
    case T_percent: {
      double d = cell_float(count);
      if (!(d > -2147483648.0 && d < 2147483648.0)) fire(Err::script_invalid_arg, count);
      return static_cast<int32_t>(d);
    }
    default:
      fire(Err::script_invalid_arg, count);
  }
}

int32_t pick_index(const Cell* index) {
  switch (type_of(*index)) {
    case T_integer:
    case T_char_:
      return static_cast<int32_t>(index->data2);
    case T_logic:
      return index->data1 ? 1 : 2;
    default:
      return 0;
  }
}

inline void set_copied(Cell* answer) { *stack::arguments = *answer; }
// An implementation that works in place answers its first argument; one
// that answers another cell (random/only's item, remove/key's none,
// modify's value) gives that as the result.
inline void set_answer(Cell* answer) {
  if (answer && answer != stack::arguments) *stack::arguments = *answer;
}

// append and insert share one entry and so their refinements.
static_assert(refinement_check::same_position(action_refs::append::kPart, action_refs::insert::kPart));
static_assert(refinement_check::same_position(action_refs::append::kOnly, action_refs::insert::kOnly));
static_assert(refinement_check::same_position(action_refs::append::kDup, action_refs::insert::kDup));

// The actions that call_action does not take itself, with their arguments
// marshalled from the frame.
[[gnu::noinline]] void call_any_action(int action, const int32_t* refs) {
  Cell* a = stack::arguments;
  switch (action) {
    case A_make:
    case A_to: {
      Cell* r = action == A_make ? actions::make(a, a + 1) : actions::to(a, a + 1);
      (void)r;
      break;
    }
    case A_random:
      set_answer(impl_of<A_random>(a)(a, flag(refs, action_refs::random::kSeed), flag(refs, action_refs::random::kSecure),
                                      flag(refs, action_refs::random::kOnly)));
      break;
    case A_reflect:
      set_copied(impl_of<A_reflect>(a)(a, static_cast<int>(a[1].data2)));
      break;
    case A_form: {
      Cell* part = opt(refs, action_refs::form::kPart);
      Cell* s = actions::form_new(a, part ? static_cast<int32_t>(part->data2) : kNoPart);
      *a = *s;
      break;
    }
    case A_mold: {
      Cell* part = opt(refs, action_refs::mold::kPart);
      Cell value = *a;
      stack::top = a + 1;
      Cell* s = actions::mold_new(&value, flag(refs, action_refs::mold::kOnly), flag(refs, action_refs::mold::kAll),
                                  flag(refs, action_refs::mold::kFlat), part ? static_cast<int32_t>(part->data2) : kNoPart);
      *a = *s;
      break;
    }
    case A_round:
      set_copied(impl_of<A_round>(a)(a, opt(refs, action_refs::round::kTo), flag(refs, action_refs::round::kEven),
                                     flag(refs, action_refs::round::kDown), flag(refs, action_refs::round::kHalfDown),
                                     flag(refs, action_refs::round::kFloor), flag(refs, action_refs::round::kCeiling),
                                     flag(refs, action_refs::round::kHalfCeiling)));
      break;
    case A_append:
    case A_insert: {
      int32_t count = -1;
      if (Cell* part = opt(refs, action_refs::insert::kPart)) {
        int t = type_of(a[1]);
        if (!type_class::any_series(t) && t != T_map) fire(Err::script_invalid_part, *part);
        clip_to_tail(a + 1);
        count = part_count(part, a + 1);
        if (!take_back(a + 1, &count)) break;
      }
      int32_t dup = 1;
      if (Cell* d = opt(refs, action_refs::insert::kDup)) {
        dup = dup_count(*d);
        if (dup <= 0) break;
      }
      auto f = reinterpret_cast<action_fn::Insert>(get_action(type_of(*a), action));
      f(a, a + 1, count, flag(refs, action_refs::insert::kOnly), dup, action == A_append);
      break;
    }
    case A_change: {
      int32_t count = -1;
      if (Cell* part = opt(refs, action_refs::change::kPart)) {
        bool fixed = has_type(a[0], T_port) || has_type(a[0], T_image);
        if (!fixed) clip_to_tail(a);
        if (fixed && !has_type(*part, T_integer)) fire(Err::script_invalid_refine_arg, refinement_word("part"), *part);
        count = part_count(part, a);
        if (count < 0) {
          if (fixed) count = 0;
          else if (!take_back(a, &count)) count = 0;
        }
      }
      int32_t dup = 1;
      if (Cell* d = opt(refs, action_refs::change::kDup)) {
        dup = dup_count(*d);
        if (dup <= 0) break;
      }
      impl_of<A_change>(a)(a, a + 1, count, flag(refs, action_refs::change::kOnly), dup);
      break;
    }
    case A_copy: {
      if (Cell* kind = opt(refs, 2); kind && !has_type(*kind, T_datatype) && !has_type(*kind, T_typeset)) {
        uint32_t name = stack::function_name();
        fire(Err::script_expect_arg, word::make_global(name ? name : symbol::make("copy")),
             cells::make_datatype(type_of(*kind)), word::load("kind"));
      }
      Cell* result = stack::push(cells::unset_value);
      set_copied(impl_of<A_copy>(a)(a, result, opt(refs, action_refs::copy::kPart),
                                    flag(refs, action_refs::copy::kDeep), opt(refs, action_refs::copy::kTypes)));
      break;
    }
    case A_find:
      set_copied(impl_of<A_find>(a)(a, a + 1, opt(refs, action_refs::find::kPart), flag(refs, action_refs::find::kOnly),
                                    flag(refs, action_refs::find::kCase), flag(refs, action_refs::find::kSame),
                                    flag(refs, action_refs::find::kAny), opt(refs, action_refs::find::kWith),
                                    opt(refs, action_refs::find::kSkip), flag(refs, action_refs::find::kLast),
                                    flag(refs, action_refs::find::kReverse), flag(refs, action_refs::find::kTail),
                                    flag(refs, action_refs::find::kMatch)));
      break;
    case A_move:
      set_copied(impl_of<A_move>(a)(a, a + 1, opt(refs, action_refs::move::kPart)));
      break;
    case A_poke: {
      Cell value = a[2];
      impl_of<A_poke>(a)(a, pick_index(a + 1), a + 2, a + 1);
      *a = value;
      break;
    }
    case A_put:
      set_copied(impl_of<A_put>(a)(a, a + 1, a + 2, flag(refs, action_refs::put::kCase)));
      break;
    case A_remove:
      set_answer(impl_of<A_remove>(a)(a, opt(refs, action_refs::remove::kPart), opt(refs, action_refs::remove::kKey)));
      break;
    case A_reverse:
      set_answer(impl_of<A_reverse>(a)(a, opt(refs, action_refs::reverse::kPart), opt(refs, action_refs::reverse::kSkip)));
      break;
    case A_sort:
      set_copied(impl_of<A_sort>(a)(a, flag(refs, action_refs::sort::kCase), opt(refs, action_refs::sort::kSkip),
                                    opt(refs, action_refs::sort::kCompare), opt(refs, action_refs::sort::kPart),
                                    flag(refs, action_refs::sort::kAll), flag(refs, action_refs::sort::kReverse),
                                    flag(refs, action_refs::sort::kStable)));
      break;
    case A_swap:
      set_answer(impl_of<A_swap>(a)(a, a + 1));
      break;
    case A_take:
      set_copied(impl_of<A_take>(a)(a, opt(refs, action_refs::take::kPart), flag(refs, action_refs::take::kDeep),
                                    flag(refs, action_refs::take::kLast)));
      break;
    case A_trim:
      set_answer(impl_of<A_trim>(a)(a, flag(refs, action_refs::trim::kHead), flag(refs, action_refs::trim::kTail),
                                    flag(refs, action_refs::trim::kAuto), flag(refs, action_refs::trim::kLines),
                                    flag(refs, action_refs::trim::kAll), opt(refs, action_refs::trim::kWith)));
      break;
    case A_modify:
      set_answer(impl_of<A_modify>(a)(a, a + 1, a + 2, flag(refs, action_refs::modify::kCase)));
      break;
    case A_open:
      set_copied(impl_of<A_open>(a)(a, flag(refs, action_refs::open::kNew), flag(refs, action_refs::open::kRead),
                                    flag(refs, action_refs::open::kWrite), flag(refs, action_refs::open::kSeek),
                                    opt(refs, action_refs::open::kAllow)));
      break;
    case A_read:
      set_copied(impl_of<A_read>(a)(a, opt(refs, action_refs::read::kPart), opt(refs, action_refs::read::kSeek),
                                    flag(refs, action_refs::read::kBinary), flag(refs, action_refs::read::kLines),
                                    flag(refs, action_refs::read::kInfo), opt(refs, action_refs::read::kAs)));
      break;
    case A_write:
      set_copied(impl_of<A_write>(a)(a, a + 1, flag(refs, action_refs::write::kBinary),
                                     flag(refs, action_refs::write::kLines), flag(refs, action_refs::write::kInfo),
                                     flag(refs, action_refs::write::kAppend), opt(refs, action_refs::write::kPart),
                                     opt(refs, action_refs::write::kSeek), opt(refs, action_refs::write::kAllow),
                                     opt(refs, action_refs::write::kAs)));
      break;
    case A_rename:
      set_copied(impl_of<A_rename>(a)(a, a + 1));
      break;
    default: {
      // The path actions and compare, never called as words.
      auto f = reinterpret_cast<action_fn::OnFrame>(get_action(type_of(*a), action));
      f();
      break;
    }
  }
  stack::top = stack::arguments + 1;
}

// select of anything but a map! (select_in_map below) reads nine
// refinements: kept out of call_action's frame.
[[gnu::noinline]] void select_action(Cell* a, const int32_t* refs) {
  set_copied(impl_of<A_select>(a)(a, a + 1, opt(refs, action_refs::select::kPart),
                                  flag(refs, action_refs::select::kOnly), flag(refs, action_refs::select::kCase),
                                  flag(refs, action_refs::select::kSame), flag(refs, action_refs::select::kAny),
                                  opt(refs, action_refs::select::kWith), opt(refs, action_refs::select::kSkip),
                                  flag(refs, action_refs::select::kLast),
                                  flag(refs, action_refs::select::kReverse)));
  stack::top = stack::arguments + 1;
}

// append to text, one value with no /part or /dup, by string::append
// itself. Out of line, as every way out of call_action that calls
// anything: call_action then saves no registers.
[[gnu::noinline]] void append_to_text(const int32_t* refs) {
  string::append(stack::arguments, stack::arguments + 1, -1, flag(refs, action_refs::append::kOnly), 1, true);
  stack::top = stack::arguments + 1;
}

// append to text of anything but a char!: the short way of
// text_room_at_tail, else string::append.
[[gnu::noinline]] void append_text(const int32_t* refs) {
  Cell* a = stack::arguments;
  uint8_t* to;
  const uint8_t* from;
  uint32_t n = string::text_room_at_tail(a, a[1], &to, &from);
  if (!n) return append_to_text(refs);
  // The frame is closed first: the copy is the last act.
  stack::top = a + 1;
  string::detail::copy_text(to, from, n);
}

// append or insert of one value without /part or /dup that no short way
// took: text by string::append's own short way first.
[[gnu::noinline]] void insert_one(int action, const int32_t* refs) {
  Cell* a = stack::arguments;
  auto insert = reinterpret_cast<action_fn::Insert>(get_action(type_of(*a), action));
  if (insert == string::append) {
    if (!has_type(a[1], T_char_)) return append_text(refs);
    if (!string::append_char_in_place(a, a[1], true)) return append_to_text(refs);
  } else {
    insert(a, a + 1, -1, flag(refs, action_refs::insert::kOnly), 1, action == A_append);
  }
  stack::top = stack::arguments + 1;
}

// append of a block-like value's items to a block!: the short way of
// append_items_in_place, else block::append.
[[gnu::noinline]] void append_items(const int32_t* refs) {
  Cell* a = stack::arguments;
  if (!block::append_items_in_place(a, a[1])) return insert_one(A_append, refs);
  stack::top = a + 1;
}

// pick by anything but a block!'s integer index.
[[gnu::noinline]] void pick_any() {
  Cell* a = stack::arguments;
  auto pick = impl_of<A_pick>(a);
  // A block's pick by an integer, series::pick's first case, inline.
  if (pick == series::pick && type_class::any_block(type_of(*a)) && has_type(a[1], T_integer)) {
    const Cell* item = series::block_item(*a, static_cast<int32_t>(a[1].data2));
    *a = item ? *item : cells::none_value;
  } else {
    set_copied(pick(a, pick_index(a + 1), a + 1));
  }
  stack::top = stack::arguments + 1;
}

// A map!'s select, which reads two of select's refinements: its look-up
// called directly, as its select action would call it, without passing
// the others.
[[gnu::noinline]] void select_in_map(const int32_t* refs) {
  Cell* a = stack::arguments;
  map::select_in_place(a, a + 1, flag(refs, action_refs::select::kCase), flag(refs, action_refs::select::kSame));
  stack::top = a + 1;
}

// How an action's implementations take their operands, where no
// refinement is marshalled: from the frame themselves (the arithmetic and
// navigation actions), or the first argument alone, answering a value, a
// logic or a length. kMarshalled: call_any_action's own cases.
enum class Operands : uint8_t { kMarshalled, kOnFrame, kUnary, kPredicate, kLength };
constexpr Operands operands_of(std::string_view sig) {
  return sig == "OnFrame"     ? Operands::kOnFrame
         : sig == "Unary"     ? Operands::kUnary
         : sig == "Predicate" ? Operands::kPredicate
         : sig == "Length"    ? Operands::kLength
                              : Operands::kMarshalled;
}
constexpr Operands kOperands[kActionCount + 1] = {
    Operands::kMarshalled,
#define KIV_ACTION(ident, name, number, sig) operands_of(#sig),
#include "runtime/core/actions.def"
#undef KIV_ACTION
};

// The actions without refinements to marshal: out of line, so that
// call_action saves no registers for them.
[[gnu::noinline]] void call_unmarshalled(int action, Operands kind) {
  Cell* a = stack::arguments;
  void* f = get_action(type_of(*a), action);
  // Tested in turn: a jump table costs more than these few compares.
  if (kind == Operands::kLength) {
    int32_t n = reinterpret_cast<action_fn::Length>(f)(a);
    *a = n < 0 ? cells::none_value : cells::make_integer(n);
  } else if (kind == Operands::kOnFrame) {
    reinterpret_cast<action_fn::OnFrame>(f)();
  } else if (kind == Operands::kUnary) {
    set_copied(reinterpret_cast<action_fn::Unary>(f)(a));
  } else {
    bool r = reinterpret_cast<action_fn::Predicate>(f)(a);
    *a = cells::make_logic(r);
  }
  stack::top = stack::arguments + 1;
}

}  // namespace

// The calls that loops make most, pick, select and append or insert of one
// value, go straight to the type's code, and the actions with nothing to
// marshal nearly so: the general marshalling keeps a large frame for every
// action, which costs more than these actions do.
void call_action(int action, const int32_t* refs) {
  Cell* a = stack::arguments;
  switch (action) {
    case A_pick:
      // A block!'s pick by an integer, the commonest, told apart first: its
      // implementation is read from the fixed place of block!'s own.
      if (has_type(*a, T_block) && has_type(a[1], T_integer) &&
          datatype::action_slot(T_block, A_pick) == reinterpret_cast<void*>(series::pick)) {
        const Cell* item = series::block_item(*a, static_cast<int32_t>(a[1].data2));
        *a = item ? *item : cells::none_value;
        break;
      }
      return pick_any();
    case A_append: {
      if (flag_either(refs, action_refs::append::kPart, action_refs::append::kDup))
        return call_any_action(action, refs);
      // A string!'s and a block!'s append told apart first, as pick's block!.
      TypeId t = type_of(*a);
      if (t == T_string && datatype::action_slot(T_string, A_append) == reinterpret_cast<void*>(string::append)) {
        if (!has_type(a[1], T_char_)) return append_text(refs);
        if (string::append_char_in_place(a, a[1], true)) break;
        return append_to_text(refs);
      }
      if (t == T_block && datatype::action_slot(T_block, A_append) == reinterpret_cast<void*>(block::append)) {
        if (!flag(refs, action_refs::append::kOnly) && type_class::any_block(type_of(a[1])))
          return append_items(refs);
        if (block::append_cell_in_place(a, a[1])) break;
      }
      return insert_one(action, refs);
    }
    case A_insert:
      if (flag_either(refs, action_refs::insert::kPart, action_refs::insert::kDup))
        return call_any_action(action, refs);
      return insert_one(action, refs);
    case A_select:
      if (has_type(*a, T_map)) return select_in_map(refs);
      return select_action(a, refs);
    default:
      if (Operands kind = kOperands[action]; kind != Operands::kMarshalled) return call_unmarshalled(action, kind);
      return call_any_action(action, refs);
  }
  // The short ways above change nothing but the frame's first cell and
  // the series they write to: the frame stays where it was.
  stack::top = a + 1;
}

}  // namespace kiv::interp
