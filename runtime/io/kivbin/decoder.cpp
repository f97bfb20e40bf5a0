// The Kivbin decoder's entry points and the value builders shared by the
// compact and the plain readers: series, contexts, objects, functions,
// natives, errors, and the walk along reference paths.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/lz.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/unicode.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/date.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/money.h"
#include "runtime/datatypes/native.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/vector.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/decoder_internal.h"
#include "runtime/io/kivbin/kivbin.h"
#include "runtime/platform/platform.h"

namespace kiv::kivbin {

// Chooses how decoding failures surface: true raises script errors that callers can catch, while
// false (set only by boot_load for its duration) writes a message and exits the process. It also
// decides the class id that object_owner stores.
bool codec_mode = true;

namespace detail {

namespace {

// The deepest nesting of records a Nesting guard accepts before the input is rejected as invalid.
constexpr int kMaxDepth = 10000;

// Cells of a block node read straight from its buffer; the pointer is not held across an append,
// which may reallocate the buffer.
inline Cell* cells_of(Node block) { return reinterpret_cast<Cell*>(memory::buffer_of(block)->data()); }

// Canonical id of a symbol name, the form compared against resolve(symbol_of(...)) results.
uint32_t canonical(const char* name) { return symbol::resolve(symbol::make(name)); }

}  // namespace

// Raises script/kb-invalid-record with the record's 1-based offset from d.base, so a record at the
// first header byte reports 1. Because decode copies the header before an expansion, offsets in
// compressed payloads count the same way.
void invalid(const Decoder& d, const uint8_t* at) {
  fire(Err::script_kb_invalid_record, cells::make_integer(static_cast<int32_t>(at - d.base) + 1));
}

void no_codec(int type) {
  reset();
  fire(Err::access_no_codec, cells::make_datatype(type));
}

// Counts one more level of nesting and rejects the input when it passes kMaxDepth or when a
// local's address lies below stack::native_floor. The depth is restored before raising, so a
// rejected level is not left counted.
Nesting::Nesting(Decoder& d, const uint8_t* at) : d_(d) {
  char here;
  if (++d.depth > kMaxDepth || reinterpret_cast<uintptr_t>(&here) < stack::native_floor) {
    --d.depth;
    invalid(d, at);
  }
}

// Interns the name of a symbol-table entry on first use and caches its id in symbol_ids, where
// zero means not yet resolved. Entry index has a 4-byte little-endian offset into the names area,
// so bytes 10 00 00 00 point 16 bytes in; the name must end with a NUL inside the area, be
// non-empty and be valid UTF-8.
uint32_t symbol_at(Decoder& d, uint32_t index, const uint8_t* at) {
  if (index >= d.symbol_count) invalid(d, at);
  if (d.symbol_ids[index]) return d.symbol_ids[index];
  const uint8_t* o = d.offsets + 4 * static_cast<size_t>(index);
  uint32_t offset = o[0] | (o[1] << 8) | (o[2] << 16) | (static_cast<uint32_t>(o[3]) << 24);
  if (offset >= d.names_size) invalid(d, at);
  const char* name = reinterpret_cast<const char*>(d.names + offset);
  // The search is bounded by the bytes left in the names area, so an unterminated last name is
  // caught rather than read past.
  const void* zero = std::memchr(name, 0, d.names_size - offset);
  if (!zero) invalid(d, at);
  size_t length = static_cast<const char*>(zero) - name;
  if (length == 0) invalid(d, at);
  // Names become symbols as they stand: they must be well-formed UTF-8.
  const uint8_t* u = reinterpret_cast<const uint8_t*>(name);
  const uint8_t* u_end = u + length;
  while (u < u_end) {
    int32_t code_point;
    u = unicode::decode_utf8_char(u, u_end, code_point);
    if (code_point < 0) invalid(d, at);
  }
  uint32_t id = symbol::intern(name, length, false);
  d.symbol_ids[index] = id;
  return id;
}

// Number of cells in a block node, taken from its byte tail.
uint32_t cell_count(Node block) { return memory::buffer_of(block)->tail / sizeof(Cell); }

// Copies value onto the end of block and answers the index it landed at, which later records use
// to refer back to it.
uint32_t append(Node block, const Cell& value) {
  Cell b = block_of(block);
  uint32_t index = cell_count(block);
  block::append_copy(&b, value);
  return index;
}

// No bounds check; callers compare the index with cell_count first.
Cell* cell_at(Node block, uint32_t index) { return cells_of(block) + index; }

// Sets the tail only; the cells beyond it are no longer part of the block.
void truncate(Node block, uint32_t length) { memory::buffer_of(block)->tail = length * sizeof(Cell); }

// ---- Reference paths -----------------------------------------------------------------

Cell* context_value(Node ctx, uint32_t index) {
  // Null for a context whose values live on the stack, or for an index past either its words or
  // its stored values; callers turn null into an invalid record.
  if (context::cell_of(ctx)->header & context::kValuesOnStack) return nullptr;
  if (index >= context::word_count(ctx) || index >= cell_count(context::values_node(ctx))) return nullptr;
  return cell_at(context::values_node(ctx), index);
}

// bytes[0] indexes the currency list and may equal its length; each of the other 11 bytes holds
// two decimal digits, one per nibble, so a nibble of 10 to 15 is rejected.
Cell make_money(Decoder& d, bool negative, const uint8_t bytes[12], const uint8_t* at) {
  for (int i = 1; i < 12; ++i)
    if ((bytes[i] >> 4) > 9 || (bytes[i] & 15) > 9) invalid(d, at);
  if (bytes[0] > static_cast<uint32_t>(block::length(*money::currency_list()))) invalid(d, at);
  Cell c;
  money::init_cell_packed(&c, negative, bytes[0], bytes + 1);
  return c;
}

// Month must be 1 to 12 and day at least 1 and at most days_in_month for that year and month, so
// day 31 in month 4 fails whenever that month has 30 days.
void check_date(Decoder& d, uint32_t packed, const uint8_t* at) {
  int month = date::month_of(packed);
  int day = date::day_of(packed);
  if (month < 1 || month > 12 || day < 1 || day > date::days_in_month(date::year_of(packed), month)) invalid(d, at);
}

// Types a reference record may point at: series, hashes, maps, bitsets, vectors, images and every
// callable.
bool referable(TypeId t) {
  return type_class::any_block(t) || t == T_hash || type_class::any_string(t) || t == T_binary || t == T_vector ||
         t == T_image || t == T_map || t == T_bitset || t == T_function || t == T_action || t == T_native ||
         t == T_op || t == T_routine;
}

namespace {

bool is_word(TypeId t) { return t == T_word || t == T_set_word || t == T_get_word || t == T_lit_word; }

// The type a callable acts as (an op! as what it wraps).
TypeId acting_type(const Cell& c) { return has_type(c, T_op) ? op::wrapped_type(c) : type_of(c); }

}  // namespace

// Follows d.path from the root block; each step is an index whose meaning depends on the current
// value: a position in a block, hash or map, a field of an object, one of six error argument
// slots, a bound word's field or function part, a function's spec (0) or body (1), or a cell of a
// native's or action's spec. Any other type, or an index out of range, is an invalid record.
Cell walk(Decoder& d, const uint8_t* at) {
  Cell cur = block_of(d.root);
  bool spec_step = false;  // the previous step entered a function's spec
  for (size_t k = 0; k < d.path.size(); ++k) {
    uint32_t i = d.path[k];
    TypeId t = type_of(cur);
    spec_step = false;
    if (type_class::any_block(t) || t == T_hash || t == T_map) {
      if (i >= cell_count(series_node(cur))) invalid(d, at);
      cur = *cell_at(series_node(cur), i);
    } else if (t == T_object) {
      Cell* v = context_value(object::context_of(cur), i);
      if (!v) invalid(d, at);
      cur = *v;
    } else if (t == T_error) {
      // Step 0 to 5 selects the error field kArg1 + i.
      if (i > 5) invalid(d, at);
      cur = *error::field(cur, static_cast<error::Field>(error::kArg1 + i));
    } else if (is_word(t) || t == T_refinement) {
      Node ctx = word::context_of(cur);
      // Unbound words and words of the global context give no path to follow.
      if (ctx == memory::kNullNode || ctx == context::global()) invalid(d, at);
      Cell owner = *context::owner_of(ctx);
      if (has_type(owner, T_object)) {
        Cell* v = context_value(ctx, i);
        if (!v) invalid(d, at);
        cur = *v;
      } else if (has_type(owner, T_function)) {
        if (i == 0) {
          cur = block_of(owner.data2);
          spec_step = true;
        } else if (i == 1) {
          cur = *function_body(owner);
          if (!has_type(cur, T_block)) invalid(d, at);
        } else {
          invalid(d, at);
        }
      } else {
        invalid(d, at);
      }
    } else if (acting_type(cur) == T_function) {
      if (i == 0) {
        cur = block_of(cur.data2);
        spec_step = true;
      } else if (i == 1) {
        cur = *function_body(cur);
        if (!has_type(cur, T_block)) invalid(d, at);
      } else {
        invalid(d, at);
      }
    } else if (acting_type(cur) == T_native || acting_type(cur) == T_action) {
      Node spec = cur.data2;
      if (i >= cell_count(spec)) invalid(d, at);
      cur = *cell_at(spec, i);
    } else {
      invalid(d, at);
    }
  }
  (void)spec_step;
  return cur;
}

// Builds a cell of type showing target's data at head, without target's newline flag. A block type
// accepts any block or hash, or a callable, which stands for its spec; a string type accepts any
// string and retypes it; any other type must match target exactly.
Cell reference_as(Decoder& d, const Cell& target, TypeId type, int32_t head, const uint8_t* at) {
  TypeId t = type_of(target);
  if (!referable(t)) invalid(d, at);
  Cell c = target;
  c.header &= ~kNewLineFlag;
  bool block_like = type_class::any_block(type);
  if (block_like) {
    // A callable designated by a block record stands for its spec block.
    TypeId acting = acting_type(target);
    if (acting == T_native || acting == T_action || acting == T_function || acting == T_routine) {
      c = block_of(target.data2);
    } else if (!type_class::any_block(t) && t != T_hash) {
      invalid(d, at);
    }
    // Assigning the bare type clears every other header bit, and data3 is reset for the block
    // view.
    c.header = type;
    c.data3 = 0;
  } else if (type_class::any_string(type)) {
    if (!type_class::any_string(t)) invalid(d, at);
    c.header = type;
  } else if (type != t) {
    invalid(d, at);
  }
  // map! and bitset! keep data1 from target; every other type takes head there.
  if (type != T_map && type != T_bitset) c.data1 = static_cast<uint32_t>(head);
  return c;
}

// The context a value carries: an object's or function's own, the one an op over a function holds
// in data1, or a word's binding unless it is unbound or global; anything else is invalid.
Node context_carried(Decoder& d, const Cell& target, const uint8_t* at) {
  TypeId t = type_of(target);
  if (t == T_object || t == T_function) return object::context_of(target);
  if (t == T_op && op::wrapped_type(target) == T_function) return target.data1;
  if (is_word(t)) {
    Node ctx = word::context_of(target);
    if (ctx == memory::kNullNode || ctx == context::global()) invalid(d, at);
    return ctx;
  }
  invalid(d, at);
}

// ---- Series ------------------------------------------------------------------------------

uint32_t make_string(Decoder& d, Node target, TypeId type, int32_t head, uint32_t unit, const uint8_t* bytes,
                     uint32_t count, const uint8_t* at) {
  // Four-byte units are code points and must not exceed 0x10FFFF; narrower units are copied
  // unchecked. The series gets one unit more room than count, and its tail covers exactly count
  // units.
  if (unit == 4) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t c;
      std::memcpy(&c, bytes + 4 * static_cast<size_t>(i), 4);
      if (c > 0x10FFFF) invalid(d, at);
    }
  }
  Node node = memory::alloc_series(count + 1, unit, 0);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  std::memcpy(b->data(), bytes, static_cast<size_t>(count) * unit);
  b->tail = count * unit;
  Cell c;
  set_series(c, type, node, head, 0);
  return append(target, c);
}

// Allowed element sizes: char! and integer! 1, 2 or 4 bytes, float! 4 or 8, percent! 8; any other
// pair, such as integer! at 8, is invalid. The new vector sits on the data stack until append has
// copied it.
uint32_t make_vector(Decoder& d, Node target, int32_t head, uint32_t elem_type, uint32_t size,
                     const uint8_t* bytes, uint32_t count, const uint8_t* at) {
  bool ok = false;
  switch (elem_type) {
    case T_char_:
    case T_integer:
      ok = size == 1 || size == 2 || size == 4;
      break;
    case T_float_:
      ok = size == 4 || size == 8;
      break;
    case T_percent:
      ok = size == 8;
      break;
    default:
      break;
  }
  if (!ok) invalid(d, at);
  Cell* v = stack::push(cells::none_value);
  vector::init_cell(v, static_cast<int32_t>(count), static_cast<int>(elem_type), size);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*v));
  std::memcpy(b->data(), bytes, static_cast<size_t>(count) * size);
  b->tail = count * size;
  v->data1 = static_cast<uint32_t>(head);
  uint32_t index = append(target, *v);
  stack::pop(1);
  return index;
}

// The bytes are taken as the bitset's bits, and a complemented set carries kFlagComplement on its
// buffer.
uint32_t make_bitset(Node target, const uint8_t* bytes, uint32_t count, bool complemented) {
  Node node = memory::alloc_bytes(count);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  std::memcpy(b->data(), bytes, count);
  b->tail = count;
  if (complemented) b->flags |= memory::kFlagComplement;
  return append(target, Cell{T_bitset, 0, node, 0});
}

// Both sides are capped at 65535 and need 4 bytes per pixel within the rest of the input: 100 by
// 50 needs 20000 bytes. The 64-bit product keeps 65535 by 65535 by 4 from wrapping.
uint32_t make_image(Decoder& d, Node target, int32_t head, uint32_t width, uint32_t height,
                    const uint8_t* pixels, const uint8_t* at) {
  if (width > 65535 || height > 65535) invalid(d, at);
  uint64_t bytes = 4ull * width * height;
  if (bytes > static_cast<uint64_t>(d.end - pixels)) invalid(d, at);
  if (!image_hooks.read) no_codec(T_image);
  Cell* img = stack::push(cells::none_value);
  image_hooks.read(img, width, height, pixels, head);
  uint32_t index = append(target, *img);
  stack::pop(1);
  return index;
}

// Turns the block already stored at index into a hash!, keeping only its newline flag, and
// rebuilds its hashing through series::rehash_hook.
void finish_hash(Node target, uint32_t index) {
  Cell* h = stack::push(*cell_at(target, index));
  h->header = (h->header & kNewLineFlag) | T_hash;
  h->data3 = 0;
  series::rehash_hook(h);
  *cell_at(target, index) = *h;
  stack::pop(1);
}

// The block at index must hold key and value pairs, so an odd count such as 5 is invalid, and
// every key must be of a type maps accept; the map built from it keeps the block's newline flag.
void finish_map(Decoder& d, Node target, uint32_t index, const uint8_t* at) {
  Cell block = *cell_at(target, index);
  Node node = series_node(block);
  uint32_t n = cell_count(node);
  if (n % 2) invalid(d, at);
  for (uint32_t i = 0; i < n; i += 2)
    if (!map::valid_key_type(type_of(*cell_at(node, i)))) invalid(d, at);
  Cell* source = stack::push(block_of(node));
  Cell* m = stack::push(cells::none_value);
  map::init_cell(m, source, 0);
  m->header = (m->header & ~kNewLineFlag) | (block.header & kNewLineFlag);
  *cell_at(target, index) = *m;
  stack::pop(2);
}

// ---- Contexts ------------------------------------------------------------------------------

Node make_context(Decoder& d, const ContextHead& head, context::Kind want, const uint8_t* at) {
  uint32_t kind = head.flags & 3;
  bool on_stack = (head.flags & 4) != 0;
  // An object keeps its values; a function's live on the stack.
  if (kind != want || on_stack != (want == context::kFunction)) invalid(d, at);
  return context::make(head.count, on_stack, (head.flags & 8) != 0, memory::kNullNode, want);
}

// Each word must get slot i from the context, so words have to arrive in slot order.
void add_context_word(Decoder& d, Node ctx, uint32_t i, uint32_t symbol, const uint8_t* at) {
  if (context::add_word_slot(ctx, symbol) != static_cast<int32_t>(i)) invalid(d, at);
}

// Empties the values so the reader can append them one by one; close_values then requires exactly
// count of them.
Node open_values(Node ctx) {
  Node values = context::values_node(ctx);
  truncate(values, 0);
  return values;
}

void close_values(Decoder& d, Node ctx, uint32_t count, const uint8_t* at) {
  if (cell_count(context::values_node(ctx)) != count) invalid(d, at);
}

// In codec mode the owner's class field is 0xFFFFFFFF rather than the recorded class_id.
Cell object_owner(Decoder& d, Node ctx, uint32_t class_id) {
  Cell owner{T_object, ctx, d.codec ? 0xFFFFFFFFu : class_id, 0};
  *context::owner_of(ctx) = owner;
  return owner;
}

// Each entry packs a handler's field index in its upper 16 bits, sign-kept by the shift, and a
// count in the lower 16: 0x00030002 gives index 3 and count 2. An index other than kNoHandler must
// fall in the context and name on-change* or on-deep-change* respectively.
void attach_events(Decoder& d, Node ctx, uint32_t entry1, uint32_t entry2, const uint8_t* at) {
  static const uint32_t names[2] = {canonical("on-change*"), canonical("on-deep-change*")};
  uint32_t entries[2] = {entry1, entry2};
  int32_t index[2];
  int32_t count[2];
  uint32_t n = context::word_count(ctx);
  for (int k = 0; k < 2; ++k) {
    index[k] = static_cast<int32_t>(entries[k]) >> 16;
    count[k] = static_cast<int32_t>(entries[k] & 0xFFFF);
    if (index[k] == object::kNoHandler) continue;
    // A handler index must name the handler's own field.
    if (index[k] < 0 || static_cast<uint32_t>(index[k]) >= n ||
        symbol::resolve(word::symbol_of(*context::word_at(ctx, index[k]))) != names[k])
      invalid(d, at);
  }
  Node events = object::make_events_record(0, 0, index[0], count[0], index[1], count[1]);
  context::owner_of(ctx)->data3 = events;
}

Cell function_owner(Node ctx, uint32_t spec_length, uint32_t body_length) {
  // The function cell refers to each part as soon as it exists, so that
  // the context's owner cell keeps them all reachable.
  Cell fn{T_function, ctx, 0, 0};
  *context::owner_of(ctx) = fn;
  // Spec and body get room for at least one cell even when their recorded length is 0.
  Node spec = memory::alloc_cells(spec_length ? spec_length : 1);
  context::owner_of(ctx)->data2 = spec;
  Node info = memory::alloc_unset_cells(function::kInfoCells);
  // The info block's tail covers all kInfoCells cells, so each counts as present though unset.
  memory::buffer_of(info)->tail = function::kInfoCells * sizeof(Cell);
  context::owner_of(ctx)->data3 = info;
  Node body = memory::alloc_cells(body_length ? body_length : 1);
  cell_at(info, function::kBody)[0] = block_of(body);
  return *context::owner_of(ctx);
}

// The body cell kept in the function's info block at kBody.
Cell* function_body(const Cell& fn) { return cell_at(fn.data3, function::kBody); }

// Each word, get-word, lit-word or refinement in the spec must match the context's next word by
// canonical symbol, and their count must equal the context's; spec [a /b c] needs words a, b, c in
// that order. A spec that function::validate_spec rejects also becomes an invalid record.
void check_function(Decoder& d, const Cell& fn, const uint8_t* at) {
  Node ctx = fn.data1;
  Node spec = fn.data2;
  uint32_t n = cell_count(spec);
  uint32_t words = context::word_count(ctx);
  uint32_t k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Cell c = *cell_at(spec, i);
    TypeId t = type_of(c);
    if (t != T_word && t != T_get_word && t != T_lit_word && t != T_refinement) continue;
    if (k >= words || symbol::resolve(word::symbol_of(*context::word_at(ctx, k))) != symbol::resolve(c.data2))
      invalid(d, at);
    ++k;
  }
  if (k != words) invalid(d, at);
  try {
    Cell s = block_of(spec);
    function::validate_spec(s);
  } catch (const KivError&) {
    invalid(d, at);
  }
}

// Accepts -1 or an index of an existing word of ctx.
void check_word_index(Decoder& d, Node ctx, int32_t index, const uint8_t* at) {
  if (index < -1 || (index >= 0 && static_cast<uint32_t>(index) >= context::word_count(ctx))) invalid(d, at);
}

// Literals count from literal_base, the root's length when this decode began, so they reach only
// values this decode appended; the sum is taken in 64 bits so it cannot wrap. The value found must
// be an object.
Node literal_context(Decoder& d, uint32_t literal, const uint8_t* at) {
  uint64_t i = static_cast<uint64_t>(d.literal_base) + literal;
  if (i >= cell_count(d.root)) invalid(d, at);
  Cell c = *cell_at(d.root, static_cast<uint32_t>(i));
  if (!has_type(c, T_object)) invalid(d, at);
  return object::context_of(c);
}

// ---- Errors and callables ----------------------------------------------------------------

uint32_t make_error(Decoder& d, Node target, uint32_t code, const uint8_t* at) {
  for (int i = 0; i < static_cast<int>(Err::count); ++i) {
    Err id = static_cast<Err>(i);
    if (static_cast<uint32_t>(error_info(id).code) != code) continue;
    Cell* e = error::create(id, nullptr, 0);
    uint32_t index = append(target, *e);
    stack::pop(1);
    return index;
  }
  invalid(d, at);
}

// Action numbers run from 0 to 62 and need an entry; native numbers run from 1 to native_count.
bool callable_number_ok(TypeId type, uint32_t number) {
  if (type == T_action) return number <= 62 && native::action_has_entry(static_cast<int>(number));
  return number >= 1 && number <= static_cast<uint32_t>(interp::native_count());
}

// Rebuilds a native or action from its spec: the spec, with head reset to 0, gives a function
// context, and the info block holds that context's cell and none. The result carries number in
// data1, the spec node in data2 and the info node in data3.
Cell make_callable(Decoder& d, TypeId type, uint32_t number, const Cell& spec, const uint8_t* at) {
  if (!has_type(spec, T_block)) invalid(d, at);
  Cell* keep = stack::push(spec);
  keep->data1 = 0;
  Node ctx = context::make_from_spec(keep, true, false, context::kFunction);
  stack::push(Cell{T_object, ctx, 0, 0});
  Node info = memory::alloc_cells(2);
  Cell* cells = cells_of(info);
  cells[0] = *context::cell_of(ctx);
  cells[1] = cells::none_value;
  memory::buffer_of(info)->tail = 2 * sizeof(Cell);
  Cell value{type, number, series_node(*keep), info};
  stack::pop(2);
  return value;
}

void make_op(Decoder& d, Node target, uint32_t index, bool newline, const uint8_t* at) {
  Cell c = *cell_at(target, index);
  TypeId t = type_of(c);
  if (t != T_function && t != T_native && t != T_action) invalid(d, at);
  if (!op::check_spec(c.data2)) invalid(d, at);
  // The wrapped type goes into the header at kWrappedShift, and the newline flag comes from the
  // record rather than the wrapped cell.
  c.header = T_op | (static_cast<uint32_t>(t) << op::kWrappedShift) | (newline ? kNewLineFlag : 0);
  *cell_at(target, index) = c;
}

}  // namespace detail

// ---- Entry points -------------------------------------------------------------------------

namespace {

using detail::Decoder;

// Reports a boot-time failure on standard error as "Error: ..." and ends the process with status
// 1.
[[noreturn]] void boot_failure(const char* message) {
  std::string line = std::string("Error: ") + message + "\n";
  platform::write_stderr(line.data(), line.size());
  platform::exit_process(1);
}

// Frees the expanded payload on every exit from decode, including when decoding raises.
struct LzBuffer {
  uint8_t* p = nullptr;
  ~LzBuffer() { lz::free_buffer(p); }
};

}  // namespace

// Appends the decoded values to target's block after checking the header size and the 6-byte
// magic; byte 7 holds the format flags. In codec mode a bad header or corrupt compression raises
// script/invalid-data with input, otherwise the process exits.
void decode(const uint8_t* data, size_t length, Cell* target, const Cell& input) {
  Cell in = input;
  if (length < kHeaderSize || std::memcmp(data, kMagic, 6) != 0) {
    if (codec_mode) fire(Err::script_invalid_data, in);
    boot_failure("Not a Kivbin file!");
  }
  Decoder d;
  d.codec = codec_mode;
  d.input = in;
  d.root = series_node(*target);
  d.literal_base = detail::cell_count(d.root);
  uint8_t flags = data[7];
  // Decoding allocates and may move any buffer: the reader works on its
  // own copy of the bytes.
  std::vector<uint8_t> copy;
  LzBuffer expanded;
  const uint8_t* body;
  if (flags & kCompressed) {
    uint32_t size = 0;
    expanded.p = lz::decompress(data + kHeaderSize, length - kHeaderSize, &size);
    if (!expanded.p) {
      if (codec_mode) fire(Err::script_invalid_data, in);
      boot_failure("Kivbin compressed data corrupted!");
    }
    // Offsets in the expansion count as if it followed the header.
    copy.resize(kHeaderSize + size);
    std::memcpy(copy.data(), data, kHeaderSize);
    std::memcpy(copy.data() + kHeaderSize, expanded.p, size);
  } else {
    copy.assign(data, data + length);
  }
  d.base = copy.data();
  d.end = copy.data() + copy.size();
  body = d.base + kHeaderSize;
  // The flags choose whether a symbol table is present and which reader, compact or plain, walks
  // the body.
  d.table = (flags & kSymbolTable) != 0;
  if (flags & kCompactBody) detail::read_compact_body(d, body, d.root);
  else detail::read_plain_body(d, body, d.root);
}

Cell* decode_value(const Cell& binary) {
  Cell in = binary;
  // A binary of 10 bytes or fewer is rejected before decoding.
  if (!has_type(in, T_binary) || binary::byte_length(in) <= 10) fire(Err::script_invalid_data, in);
  std::vector<uint8_t> bytes = binary::bytes_of(in);
  Cell* result = block::push_new(1);
  codec_mode = true;
  decode(bytes.data(), bytes.size(), result, in);
  // A payload of exactly one value answers that value; any other count answers the block, so two
  // values give a block of 2.
  if (block::length(*result) == 1) *result = *block::cell_at(*result, 0);
  return result;
}

// The collector stays off while the boot payload decodes and is restored afterwards; any error is
// reported by its name and, when its first argument is an integer such as the record offset, by
// that number, before the process exits.
void boot_load(const uint8_t* payload, size_t length, Cell* target) {
  codec_mode = false;
  bool was_active = collector::active;
  collector::active = false;
  try {
    decode(payload, length, target, cells::none_value);
  } catch (const KivError& e) {
    std::string text = std::string("Kivbin boot payload: ") + error_info(e.id).name;
    if (e.argc > 0 && has_type(e.args[0], T_integer))
      text += " at " + std::to_string(static_cast<int32_t>(e.args[0].data2));
    boot_failure(text.c_str());
  }
  collector::active = was_active;
  codec_mode = true;
}

}  // namespace kiv::kivbin
