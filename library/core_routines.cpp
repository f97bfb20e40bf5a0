// The routines that build tuples, count UTF-8 characters, look at the data
// and call stacks, report tracing and reach the clipboard, and the type and
// typeset predicates. Each reads its arguments at stack::arguments and
// leaves its result in the first argument cell.
#include <cstdint>
#include <string_view>

#include "library/routines.h"
#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/logic.h"
#include "runtime/datatypes/tuple.h"
#include "runtime/datatypes/typeset.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"

namespace kiv::routines {

namespace {

int32_t int_arg(int i) { return static_cast<int32_t>(stack::arguments[i].data2); }

// Raises script/invalid-arg with the first of the [n] integer arguments
// that is negative.
void refuse_negative(int n) {
  for (int i = 0; i < n; ++i)
    if (int_arg(i) < 0) fire(Err::script_invalid_arg, stack::arguments[i]);
}

// The bytes a..d of a 4-byte tuple: each value is or-ed in at its byte's
// place uncut, so a value above 255 spills into the bytes after it.
void build_ipv4() {
  refuse_negative(4);
  uint32_t n = (static_cast<uint32_t>(int_arg(3)) << 24) | (static_cast<uint32_t>(int_arg(2)) << 16) |
               (static_cast<uint32_t>(int_arg(1)) << 8) | static_cast<uint32_t>(int_arg(0));
  uint8_t bytes[4] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                      static_cast<uint8_t>(n >> 24)};
  stack::arguments[0] = tuple::make(4, bytes);
}

}  // namespace

void as_color() {
  refuse_negative(3);
  uint8_t bytes[3] = {static_cast<uint8_t>(int_arg(0) & 255), static_cast<uint8_t>(int_arg(1) & 255),
                      static_cast<uint8_t>(int_arg(2) & 255)};
  stack::arguments[0] = tuple::make(3, bytes);
}

void as_ipv4() { build_ipv4(); }
void as_rgba() { build_ipv4(); }

// Both positions must be of the same binary: another buffer's offset means
// nothing in this one.
void count_chars() {
  const Cell& start = stack::arguments[0];
  const Cell& pos = stack::arguments[1];
  if (series_node(start) != series_node(pos)) fire(Err::script_invalid_arg, pos);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(start));
  int32_t from = series_head(start), to = series_head(pos);
  int32_t size = static_cast<int32_t>(b->length());
  if (from < 0) from = 0;
  if (to > size) to = size;
  int32_t count = 0;
  if (to > from) {
    const uint8_t* base = b->head_ptr();
    count = static_cast<int32_t>(unicode::count_utf8_chars(base + from, base + to));
  }
  stack::arguments[0] = cells::make_integer(count);
}

void pick_stack() {
  int32_t idx = int_arg(0);
  // The count is taken before anything is written: the argument cell is
  // one of the cells counted.
  int32_t cells_now = static_cast<int32_t>(stack::top - stack::bottom);
  stack::arguments[0] = idx > 0 && idx < cells_now ? stack::bottom[idx - 1] : cells::none_value;
}

// Appends each named frame's word and saved arguments base, newest first
// (set-word names among them, see stack::NameRecord); the bottom frame and the frames of evaluated bodies and anonymous calls
// are left out. Appending allocates: frames and the stack cell stay put,
// the block is reached through its stack cell each time.
void collect_calls() {
  Cell* blk = &stack::arguments[0];
  stack::for_each_named_frame_newest([blk](const stack::CallFrame& fr, uint32_t position) {
    if (position == 0) return false;
    Cell name{T_word, 0, fr.name_symbol, word::kUnresolved};
    if (fr.name_context) {
      int32_t index = context::find_word(fr.name_context, fr.name_symbol, true);
      if (index >= 0) name = Cell{T_word, fr.name_context, fr.name_symbol, static_cast<uint32_t>(index)};
    }
    Cell base = cells::make_integer(static_cast<int32_t>(fr.saved_args));
    block::append_copy(blk, name);
    block::append_copy(blk, base);
    return true;
  });
}

void tracing_q() { stack::arguments[0] = cells::make_logic(trace::wanted); }

void set_tracing() {
  trace::switch_tracing(logic::truthy(&stack::arguments[0]));
  stack::arguments[0] = cells::unset_value;
}

// No clipboard service is built yet: both answer the failure value.
void read_clipboard() { stack::arguments[0] = cells::make_logic(false); }
void write_clipboard() { stack::arguments[0] = cells::make_logic(false); }

// ---- Predicates ----------------------------------------------------------------

namespace {

// Type predicates compare the type id only, so a subtype never counts.
inline void answer_type(TypeId t) { stack::arguments[0] = cells::make_logic(type_of(stack::arguments[0]) == t); }

// A typeset predicate reads its word at each call, so redefining the word
// changes the predicate. A word without a value, or holding something that
// is not a typeset, is refused rather than read as one.
void answer_typeset(Cell& word_cache, std::string_view name) {
  if (!word_cache.header) word_cache = word::load(name);
  Cell w = word_cache;
  Cell ts = *word::get(&w);
  if (has_type(ts, T_unset)) fire(Err::script_no_value, w);
  if (!has_type(ts, T_typeset)) fire(Err::script_invalid_type, cells::make_datatype(type_of(ts)));
  stack::arguments[0] = cells::make_logic(typeset::has(ts, type_of(stack::arguments[0])));
}

}  // namespace

#define KIV_TYPE_PREDICATE(ident, type) \
  void ident() { answer_type(type); }
KIV_TYPE_PREDICATE(bitset_q, T_bitset)
KIV_TYPE_PREDICATE(event_q, T_event)
KIV_TYPE_PREDICATE(binary_q, T_binary)
KIV_TYPE_PREDICATE(block_q, T_block)
KIV_TYPE_PREDICATE(char_q, T_char_)
KIV_TYPE_PREDICATE(email_q, T_email)
KIV_TYPE_PREDICATE(file_q, T_file)
KIV_TYPE_PREDICATE(float_q, T_float_)
KIV_TYPE_PREDICATE(get_path_q, T_get_path)
KIV_TYPE_PREDICATE(get_word_q, T_get_word)
KIV_TYPE_PREDICATE(hash_q, T_hash)
KIV_TYPE_PREDICATE(integer_q, T_integer)
KIV_TYPE_PREDICATE(issue_q, T_issue)
KIV_TYPE_PREDICATE(lit_path_q, T_lit_path)
KIV_TYPE_PREDICATE(lit_word_q, T_lit_word)
KIV_TYPE_PREDICATE(logic_q, T_logic)
KIV_TYPE_PREDICATE(map_q, T_map)
KIV_TYPE_PREDICATE(none_q, T_none)
KIV_TYPE_PREDICATE(pair_q, T_pair)
KIV_TYPE_PREDICATE(paren_q, T_paren)
KIV_TYPE_PREDICATE(path_q, T_path)
KIV_TYPE_PREDICATE(percent_q, T_percent)
KIV_TYPE_PREDICATE(refinement_q, T_refinement)
KIV_TYPE_PREDICATE(set_path_q, T_set_path)
KIV_TYPE_PREDICATE(set_word_q, T_set_word)
KIV_TYPE_PREDICATE(string_q, T_string)
KIV_TYPE_PREDICATE(tag_q, T_tag)
KIV_TYPE_PREDICATE(time_q, T_time)
KIV_TYPE_PREDICATE(typeset_q, T_typeset)
KIV_TYPE_PREDICATE(tuple_q, T_tuple)
KIV_TYPE_PREDICATE(unset_q, T_unset)
KIV_TYPE_PREDICATE(url_q, T_url)
KIV_TYPE_PREDICATE(word_q, T_word)
KIV_TYPE_PREDICATE(image_q, T_image)
KIV_TYPE_PREDICATE(date_q, T_date)
KIV_TYPE_PREDICATE(money_q, T_money)
KIV_TYPE_PREDICATE(ref_q, T_ref)
KIV_TYPE_PREDICATE(point2d_q, T_point2d)
KIV_TYPE_PREDICATE(point3d_q, T_point3d)
KIV_TYPE_PREDICATE(handle_q, T_handle)
KIV_TYPE_PREDICATE(error_q, T_error)
KIV_TYPE_PREDICATE(action_q, T_action)
KIV_TYPE_PREDICATE(native_q, T_native)
KIV_TYPE_PREDICATE(datatype_q, T_datatype)
KIV_TYPE_PREDICATE(function_q, T_function)
KIV_TYPE_PREDICATE(object_q, T_object)
KIV_TYPE_PREDICATE(op_q, T_op)
KIV_TYPE_PREDICATE(routine_q, T_routine)
KIV_TYPE_PREDICATE(vector_q, T_vector)
#undef KIV_TYPE_PREDICATE

// The cached word is a global word: its context never moves or goes away.
#define KIV_TYPESET_PREDICATE(ident, name) \
  void ident() {                           \
    static Cell word{};                    \
    answer_typeset(word, name);            \
  }
KIV_TYPESET_PREDICATE(any_list_q, "any-list!")
KIV_TYPESET_PREDICATE(any_block_q, "any-block!")
KIV_TYPESET_PREDICATE(any_function_q, "any-function!")
KIV_TYPESET_PREDICATE(any_object_q, "any-object!")
KIV_TYPESET_PREDICATE(any_path_q, "any-path!")
KIV_TYPESET_PREDICATE(any_string_q, "any-string!")
KIV_TYPESET_PREDICATE(any_word_q, "any-word!")
KIV_TYPESET_PREDICATE(series_q, "series!")
KIV_TYPESET_PREDICATE(number_q, "number!")
KIV_TYPESET_PREDICATE(immediate_q, "immediate!")
KIV_TYPESET_PREDICATE(scalar_q, "scalar!")
KIV_TYPESET_PREDICATE(all_word_q, "all-word!")
KIV_TYPESET_PREDICATE(any_point_q, "any-point!")
KIV_TYPESET_PREDICATE(planar_q, "planar!")
#undef KIV_TYPESET_PREDICATE

}  // namespace kiv::routines
