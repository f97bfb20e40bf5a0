// The set operation natives: union, intersect, unique, difference and
// exclude check their operands and hand the work to the operand type's own
// set operation by its code; complement? reads a bitset's flag.
#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/string_modify.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"

namespace kiv::natives {

TypeHooks type_hooks;

namespace {

inline bool block_set(TypeId t) { return t == T_block || t == T_hash; }

// The operands of a two-set operation must be alike: any two of block! and
// hash!, otherwise the same datatype (a typeset also takes a datatype!,
// as a typeset of one type).
void check_operands(const Cell& set1, const Cell& set2) {
  TypeId t1 = type_of(set1);
  TypeId t2 = type_of(set2);
  bool alike = block_set(t1) ? block_set(t2) : t1 == t2 || (t1 == T_typeset && t2 == T_datatype);
  if (!alike) fire(Err::script_expect_val, cells::make_datatype(t1), cells::make_datatype(t2));
}

// The shared body: refinements are /case and /skip size.
using SetRefs = native_refs::union_;
static_assert(refinement_check::same_position(native_refs::intersect::kCase, SetRefs::kCase));
static_assert(refinement_check::same_position(native_refs::intersect::kSkip, SetRefs::kSkip));
static_assert(refinement_check::same_position(native_refs::unique::kCase, SetRefs::kCase));
static_assert(refinement_check::same_position(native_refs::unique::kSkip, SetRefs::kSkip));
static_assert(refinement_check::same_position(native_refs::difference::kCase, SetRefs::kCase));
static_assert(refinement_check::same_position(native_refs::difference::kSkip, SetRefs::kSkip));
static_assert(refinement_check::same_position(native_refs::exclude::kCase, SetRefs::kCase));
static_assert(refinement_check::same_position(native_refs::exclude::kSkip, SetRefs::kSkip));

void set_operation(const int32_t* refinements, int code) {
  Cell* set1 = stack::arg(0);
  bool unique = code == string::kSetUnique;
  if (!unique) check_operands(*set1, *stack::arg(1));
  bool case_sensitive = refinements[SetRefs::kCase] >= 0;
  Cell* skip = refinements[SetRefs::kSkip] >= 0 ? stack::arg(refinements[SetRefs::kSkip]) : nullptr;
  const char* argument = unique ? "set" : "set1";
  switch (type_of(*set1)) {
    case T_block:
    case T_hash:
      block::set_operation(case_sensitive, skip, code);
      break;
    case T_string:
      string::set_operation(case_sensitive, skip, code);
      break;
    case T_bitset:
      if (unique) refuse_argument(*set1, argument);
      if (!type_hooks.bitset_operation) fire(Err::internal_not_done);
      type_hooks.bitset_operation(code);
      break;
    case T_typeset:
      if (unique) refuse_argument(*set1, argument);
      typeset::bitwise(code);
      break;
    case T_date:
      if (code != string::kSetDifference) refuse_argument(*set1, argument);
      if (!type_hooks.date_difference) fire(Err::internal_not_done);
      type_hooks.date_difference();
      break;
    default:
      refuse_argument(*set1, argument);
  }
}

}  // namespace

void union_(const int32_t* refinements) { set_operation(refinements, string::kSetUnion); }
void intersect(const int32_t* refinements) { set_operation(refinements, string::kSetIntersect); }
void unique(const int32_t* refinements) { set_operation(refinements, string::kSetUnique); }
void difference(const int32_t* refinements) { set_operation(refinements, string::kSetDifference); }
void exclude(const int32_t* refinements) { set_operation(refinements, string::kSetExclude); }

void complement_q(const int32_t*) {
  const Cell& bits = *stack::arg(0);
  if (!has_type(bits, T_bitset)) refuse_argument(bits, "bits");
  bool complemented = (memory::buffer_of(series_node(bits))->flags & memory::kFlagComplement) != 0;
  *stack::arguments = cells::make_logic(complemented);
}

}  // namespace kiv::natives
