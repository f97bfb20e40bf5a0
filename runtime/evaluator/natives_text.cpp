// The text natives: console output (print, prin), URL escapes (enhex,
// dehex), base-N text (enbase, debase), letter case (uppercase,
// lowercase), the new-line markers of blocks (new-line, new-line?) and
// local file paths (to-local-file).
#include <cmath>
#include <string>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/datatypes/base_codecs.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/url.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/stack.h"
#include "runtime/core/console_out.h"

namespace kiv::natives {

bool last_lf = false;

namespace {


// ---- print and prin -------------------------------------------------------------

// The block that printed blocks are reduced into. Each print appends its
// values at the tail and cuts them off again afterwards, so a print nested
// in a printed expression shares it safely and printing a block makes no
// new block.
Cell g_print_block{T_unset, 0, 0, 0};

Cell* print_block() {
  if (!has_type(g_print_block, T_block)) {
    collector::add_root_cell(&g_print_block);
    block::init_cell(&g_print_block, 32);
  }
  return &g_print_block;
}

// Evaluates the expressions of [code] and appends each result at the print
// block's tail; answers false when an exit left the evaluation.
bool reduce_into_print_block(const Cell* code) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*code));
  Cell* head = reinterpret_cast<Cell*>(b->head_ptr());
  Cell* end = reinterpret_cast<Cell*>(b->tail_ptr());
  int32_t index = series_head(*code);
  Cell* pos = head + (index < 0 ? 0 : index);
  while (pos < end) {
    pos = interp::eval_next(code, pos, end, true);
    if (!pos) return false;
    // The result stays on the data stack while the print block grows.
    block::append_copy(print_block(), stack::top[-1]);
    stack::pop(1);
  }
  return true;
}

void print_value(bool new_line) {
  Cell* value = stack::arg(0);
  Cell* text;
  if (has_type(*value, T_block)) {
    Cell* work = print_block();
    int32_t start = block::length(*work) + series_head(*work);
    // Whatever way the reduction ends, the print block loses what it
    // received.
    struct CutBack {
      int32_t at;
      ~CutBack() { block::truncate_at(g_print_block, at); }
    } cut{start};
    if (!reduce_into_print_block(value)) return;
    Cell* printed = stack::push(*work);
    printed->data1 = static_cast<uint32_t>(start);
    text = actions::form_new(printed);
  } else if (has_type(*value, T_string)) {
    text = stack::push(*value);
    string::clamp_head(text);
  } else {
    text = actions::form_new(value);
  }
  console_out::call_value_hooks(text, new_line ? 1 : 0);
  last_lf = new_line;
  *stack::arguments = cells::unset_value;
}

// ---- Letter case -------------------------------------------------------------------

// The characters that /part covers: a count, or the distance to a position
// in the same series, never beyond the tail.
int32_t part_count(const Cell& value, const Cell& limit, int32_t head, int32_t available) {
  double n;
  switch (type_of(limit)) {
    case T_integer:
      n = integer::get(limit);
      break;
    case T_float_:
    case T_percent:
      n = cell_float(limit);
      if (std::isnan(n)) n = 0;
      break;
    default:
      if (type_of(limit) != type_of(value) || series_node(limit) != series_node(value))
        fire(Err::script_invalid_refine_arg, refs::part, limit);
      n = static_cast<double>(series_head(limit)) - head;
      break;
  }
  if (n < 0) return 0;
  return n > available ? available : static_cast<int32_t>(n);
}

// Maps a char! in place, or the characters of a string from its head (or
// over /part), widening the buffer when a mapped character needs it.
using CaseRefs = native_refs::uppercase;
static_assert(refinement_check::same_position(native_refs::lowercase::kPart, CaseRefs::kPart));

void change_case(const int32_t* refinements, bool upper) {
  Cell* value = stack::arg(0);
  if (has_type(*value, T_char_)) {
    value->data2 = unicode::fold(value->data2, upper);
    return;
  }
  if (!string::any_string(type_of(*value))) refuse_argument(*value, "string");
  int32_t head = string::clamp_head(value);
  int32_t count = static_cast<int32_t>(string::length(*value));
  if (used(refinements, CaseRefs::kPart))
    count = part_count(*value, *stack::arg(refinements[CaseRefs::kPart]), head, count);
  memory::Node node = series_node(*value);
  for (int32_t i = 0; i < count; ++i) {
    uint32_t index = static_cast<uint32_t>(head + i);
    uint32_t cp = string::char_at_index(*value, index);
    uint32_t mapped = unicode::fold(cp, upper);
    if (mapped != cp) string::write_char(node, index, mapped);
  }
  // The ownership events have no word of their own for a change of case;
  // the owner hears of it as a completed change of the range.
  ownership::check(value, ownership::Event::changed, nullptr, head, count);
}

// ---- Base-N text --------------------------------------------------------------------

// enbase and debase: /base base-value.
using BaseRefs = native_refs::enbase;
static_assert(refinement_check::same_position(native_refs::debase::kBase, BaseRefs::kBase));

int base_of(const int32_t* refinements) {
  if (!used(refinements, BaseRefs::kBase)) return 64;
  const Cell& given = *stack::arg(refinements[BaseRefs::kBase]);
  int base = has_type(given, T_integer) ? integer::get(given) : 0;
  if (!base_codecs::supported(base)) fire(Err::script_invalid_arg, given);
  return base;
}

}  // namespace

int32_t print_block_used() { return has_type(g_print_block, T_block) ? block::length(g_print_block) : 0; }

void print(const int32_t*) { print_value(true); }
void prin(const int32_t*) { print_value(false); }

void dehex(const int32_t*) {
  Cell* value = stack::arg(0);
  if (!string::any_string(type_of(*value))) refuse_argument(*value, "value");
  Cell* target = string::push_new(string::length(*value));
  url::percent_decode(value, target);
  *stack::arguments = *target;
}

void enhex(const int32_t*) {
  Cell* value = stack::arg(0);
  if (!string::any_string(type_of(*value))) refuse_argument(*value, "value");
  uint8_t table = has_type(*value, T_string) ? url::kStrictTable : url::kUrlTable;
  Cell* target = string::push_new(string::length(*value));
  url::percent_encode(value, target, table);
  *stack::arguments = *target;
}

void debase(const int32_t* refinements) {
  Cell* value = stack::arg(0);
  if (!string::any_string(type_of(*value))) refuse_argument(*value, "value");
  int base = base_of(refinements);
  string::clamp_head(value);
  uint32_t unit = memory::buffer_of(series_node(*value))->unit();
  memory::Node bytes = base_codecs::decode_to_series(base, string::head_pointer(value), string::length(*value), unit);
  if (bytes == memory::kNullNode) {
    *stack::arguments = cells::none_value;
    return;
  }
  Cell result{};
  set_series(result, T_binary, bytes, 0);
  *stack::arguments = result;
}

void enbase(const int32_t* refinements) {
  Cell* value = stack::arg(0);
  int base = base_of(refinements);
  std::string bytes;
  if (has_type(*value, T_binary)) {
    bytes.assign(reinterpret_cast<const char*>(binary::head_pointer(*value)), binary::byte_length(*value));
  } else if (string::any_string(type_of(*value))) {
    bytes = string::to_utf8(*value);
  } else {
    refuse_argument(*value, "value");
  }
  if (bytes.size() > UINT32_MAX) fire(Err::script_too_long);
  auto count = static_cast<uint32_t>(bytes.size());
  int64_t room = base_codecs::encoded_room(base, count);
  if (room < 0) fire(Err::script_too_long);
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(room));
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint8_t* end = base_codecs::encode(base, b->data(), reinterpret_cast<const uint8_t*>(bytes.data()), count);
  b->tail = static_cast<uint32_t>(end - b->data());
  Cell result{};
  set_series(result, T_string, node, 0);
  *stack::arguments = result;
}

void uppercase(const int32_t* refinements) { change_case(refinements, true); }
void lowercase(const int32_t* refinements) { change_case(refinements, false); }

void new_line(const int32_t* refinements) {
  using R = native_refs::new_line;
  Cell* position = stack::arg(0);
  bool marker = !(has_type(*stack::arg(1), T_none) || (has_type(*stack::arg(1), T_logic) && stack::arg(1)->data1 == 0));
  int32_t step = 1;
  if (used(refinements, R::kSkip)) {
    const Cell& size = *stack::arg(refinements[R::kSkip]);
    step = integer::get(size);
    if (step <= 0) fire(Err::script_out_of_range, size);
  }
  int32_t head = series_head(*position);
  int32_t count = block::length(*position);
  if (head < 0 || count <= 0) return;
  Cell* cells = block::cell_at(*position, head);
  // The marker is a bit of the cells' headers: a change of the cells.
  memory::cells_changed(series_node(*position));
  if (!used(refinements, R::kAll) && !used(refinements, R::kSkip)) {
    set_new_line(cells[0], marker);
    return;
  }
  for (int32_t k = 0; k < count; ++k) {
    bool starts_record = step == 1 || k % step == 0;
    set_new_line(cells[k], starts_record == marker);
  }
}

void new_line_q(const int32_t*) {
  const Cell& position = *stack::arg(0);
  int32_t head = series_head(position);
  bool marked = head >= 0 && block::length(position) > 0 && new_line_before(*block::cell_at(position, head));
  *stack::arguments = cells::make_logic(marked);
}

void to_local_file(const int32_t* refinements) {
  using R = native_refs::to_local_file;
  Cell* path = stack::arg(0);
  if (!string::any_string(type_of(*path))) refuse_argument(*path, "path");
  Cell* target = string::push_new(string::length(*path));
  file::to_local_path(path, target, used(refinements, R::kFull));
  *stack::arguments = *target;
}

}  // namespace kiv::natives
