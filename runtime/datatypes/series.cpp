/*
 * Supplies the series! actions that concrete series types inherit: navigation, pick and poke,
 * random, the owned field of reflect and modify, and clear, remove, reverse, take, copy and move.
 * Every action addresses its buffer by item index times the unit width, so one path serves blocks,
 * strings, binaries and vectors. A cell's head is data1, and buffer_length gives the item count.
 * Mutating actions call ownership::check before the change and, when that answers true, again
 * after it. They also call rehash_if_hash so hash! indexes follow the new contents. Vector access,
 * hash rebuild and owner binding go through hook tables filled elsewhere: an unset vector hook
 * fires internal_not_done, and the other hooks are skipped.
 */
#include "runtime/datatypes/series.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/core/epoch.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/hash.h"
#include "runtime/core/ownership.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/random.h"
#include "runtime/core/stack.h"

namespace kiv::series {

// These hooks stay null until another unit sets them.
RehashHook rehash_hook = nullptr;
VectorHooks vector_hooks;
OwnerHooks owner_hooks;

// ---- Positions ---------------------------------------------------------------

bool at_tail(const Cell& s) { return series_head(s) >= buffer_length(s); }

// For image! the count is width (low 16 bits of data3) times height (high 16 bits), capped at
// INT32_MAX. For example, data3 0x00030004 gives 4 * 3 = 12 items.
int32_t buffer_length(const Cell& s) {
  // An image's items are its pixels; its buffer is the backend's record.
  if (has_type(s, T_image))
    return static_cast<int32_t>(std::min<int64_t>(int64_t{s.data3 & 0xFFFF} * (s.data3 >> 16), INT32_MAX));
  return static_cast<int32_t>(buffer(s)->length());
}

// A negative head counts from item 0. A head past the tail is pulled back to the tail in [s] as a
// side effect, and the answer is 0. For example, length 5 with head 7 sets data1 to 5 and answers
// 0.
int32_t length_at(Cell* s, bool from_start) {
  int32_t len = buffer_length(*s);
  if (from_start) return len;
  int32_t head = series_head(*s);
  if (head < 0) head = 0;
  if (head >= len) {
    if (series_head(*s) > len) s->data1 = static_cast<uint32_t>(len);
    return 0;
  }
  return len - head;
}

// The head moves only if it does not pass the tail. The answer is true when the new position is at
// or past the tail. For example, with length 3 and head 2, n = 1 moves to 3 and answers true,
// while n = 2 leaves the head and also answers true.
bool advance(Cell* s, int32_t n) {
  int64_t len = buffer_length(*s);
  int64_t moved = int64_t{series_head(*s)} + n;
  if (moved <= len) s->data1 = static_cast<uint32_t>(moved);
  return moved >= len;
}

// Writes the clamped head back into [s] and answers it.
int32_t clamp_head(Cell* s) {
  int32_t len = buffer_length(*s);
  int32_t head = series_head(*s);
  if (head > len) head = len;
  if (head < 0) head = 0;
  s->data1 = static_cast<uint32_t>(head);
  return head;
}

// Reads the series and the integer from the frame. With at, a positive offset counts the head as
// 1, while 0 and negative offsets are used unchanged. The result is clamped to 0..length. For
// example, with head 2, at 3 gives 4, skip 3 gives 5 and at -1 gives 1.
int32_t at_index(bool at) {
  const Cell* s = stack::arg(0);
  const Cell* n = stack::arg(1);
  if (!has_type(*n, T_integer)) fire(Err::script_invalid_arg, *n);
  int64_t head = series_head(*s);
  int64_t by = static_cast<int32_t>(n->data2);
  int64_t index = at && by >= 1 ? head + by - 1 : head + by;
  int64_t len = buffer_length(*s);
  return static_cast<int32_t>(std::clamp<int64_t>(index, 0, len));
}

// An integer is answered as given and may be negative. A position in the same buffer and of the
// same type answers the distance between the heads. Anything else fires.
int32_t part_count(const Cell& s, const Cell& part) {
  if (has_type(part, T_integer)) return static_cast<int32_t>(part.data2);
  if (type_of(part) == type_of(s) && series_node(part) == series_node(s))
    return series_head(part) - series_head(s);
  fire(Err::script_invalid_refine_arg, word::load("part"), part);
}

namespace {

// ---- Items of any width ------------------------------------------------------

inline uint8_t* byte_at(memory::SeriesBuffer* b, int64_t index) { return b->head_ptr() + index * b->unit(); }

// The tail is set in bytes from the buffer's head. A shrink calls epoch::shrunk first, and
// cells_changed runs every time.
inline void set_tail_items(memory::SeriesBuffer* b, int64_t items) {
  uint32_t tail = b->head + static_cast<uint32_t>(items * b->unit());
  if (tail < b->tail) epoch::shrunk();
  b->tail = tail;
  memory::cells_changed(b);
}

void rehash_if_hash(Cell* s) {
  if (has_type(*s, T_hash) && rehash_hook) rehash_hook(s);
}

Cell* none_cell() { return const_cast<Cell*>(&cells::none_value); }

// Raises the error of an action that [type] does not support.
[[noreturn]] void not_supported(int type, int action) {
  // The action table is consulted first; internal_not_done fires if that lookup returns.
  actions::get_action(type, action);
  fire(Err::internal_not_done);
}

// The value of the item at [position] from the buffer's head, as pick
// answers it: block-like items are answered in place, the others as a new
// data-stack cell.
Cell* item_value(Cell* s, int32_t position) {
  // Block-like and map items are answered as pointers into the buffer itself. A binary byte is
  // pushed as integer!, and any other item as char! decoded at the series' unit width.
  int t = type_of(*s);
  if (any_block(t) || t == T_map) return reinterpret_cast<Cell*>(item(*s, position));
  if (t == T_vector) {
    if (!vector_hooks.push_value) fire(Err::internal_not_done);
    return vector_hooks.push_value(s, position);
  }
  uint8_t* p = item(*s, position);
  if (t == T_binary) return stack::push(cells::make_integer(*p));
  return stack::push(Cell{T_char_, 0, string::char_at_pointer(p, unit(*s)), 0});
}

// The 0-based position pick and poke address, or -1 when out of range.
int32_t pick_position(const Cell& s, int32_t index) {
  // Index 1 is the head item and -1 the item before it, so 0 never addresses anything. For
  // example, with head 3, index 2 gives 4 and -1 gives 2.
  if (index == 0) return -1;
  int64_t position = int64_t{series_head(s)} + index - (index > 0 ? 1 : 0);
  if (position < 0 || position >= buffer_length(s)) return -1;
  return static_cast<int32_t>(position);
}

// A new buffer for [count] items with the source's unit and flags, except
// the bookkeeping that belongs to the source alone.
memory::Node buffer_like(memory::Node source, int64_t count) {
  // Sizes above 0x7FFFFFF0 bytes fire internal_no_memory. The flags in kOwn keep the fresh
  // buffer's own values, and all other flags come from the source.
  uint32_t u = memory::buffer_of(source)->unit();
  uint64_t bytes = static_cast<uint64_t>(count) * u;
  if (bytes > 0x7FFFFFF0u) fire(Err::internal_no_memory);
  memory::Node node = memory::alloc_bytes(static_cast<uint32_t>(bytes));
  memory::SeriesBuffer* fresh = memory::buffer_of(node);
  const memory::SeriesBuffer* from = memory::buffer_of(source);
  constexpr uint32_t kOwn = memory::kFlagOwned | memory::kFlagFixed | memory::kFlagBig | memory::kFlagMark |
                            memory::kFlagHeadRoom | memory::kFlagInUse | memory::kFlagAllocated;
  fresh->flags = (from->flags & ~kOwn) | (fresh->flags & kOwn);
  return node;
}

}  // namespace

// A linear scan from the clamped head. A compare_values answer of 0 under [op] is a match; -1
// means none was found.
int32_t find_cell(const Cell& series, Cell* value, int op) {
  int32_t head = std::max(series_head(series), 0);
  for (int32_t i = head; i < buffer_length(series); ++i) {
    Cell* c = reinterpret_cast<Cell*>(item(series, i));
    if (actions::compare_values(value, c, op) == 0) return i;
  }
  return -1;
}

namespace {

// The position of [key] in [s] by the type's find action with /case, or
// -1 when absent.
int32_t find_key(Cell* s, Cell* key) {
  // Calls the type's find with only the case flag set, then restores the stack top. A none result
  // answers -1. Types without find fall back to a strict scan when block-like, and otherwise fire
  // through not_supported.
  int t = type_of(*s);
  if (auto find = datatype::action<A_find>(t)) {
    Cell* saved = stack::top;
    Cell* found = find(s, key, nullptr, false, true, false, false, nullptr, nullptr, false, false, false, false);
    int32_t at = has_type(*found, T_none) ? -1 : series_head(*found);
    stack::top = saved;
    return at;
  }
  if (any_block(t)) return find_cell(*s, key, kStrictEqual);
  not_supported(t, A_find);
}

}  // namespace

// ---- Navigation --------------------------------------------------------------

Cell* at() {
  // Like every navigation action here, changes the head of frame argument 0 in place and answers
  // that cell.
  Cell* s = stack::arg(0);
  s->data1 = static_cast<uint32_t>(at_index(true));
  return s;
}

Cell* skip() {
  Cell* s = stack::arg(0);
  s->data1 = static_cast<uint32_t>(at_index(false));
  return s;
}

Cell* back() {
  Cell* s = stack::arg(0);
  // The head never goes below 0.
  if (series_head(*s) > 0) s->data1 -= 1;
  return s;
}

Cell* next() {
  Cell* s = stack::arg(0);
  // Goes through advance, so a series at its tail stays there.
  advance(s, 1);
  return s;
}

Cell* head() {
  Cell* s = stack::arg(0);
  s->data1 = 0;
  return s;
}

Cell* tail() {
  Cell* s = stack::arg(0);
  s->data1 = static_cast<uint32_t>(buffer_length(*s));
  return s;
}

Cell* head_q() { return stack::set_result(cells::make_logic(series_head(*stack::arg(0)) == 0)); }

Cell* tail_q() { return stack::set_result(cells::make_logic(at_tail(*stack::arg(0)))); }

// The index is 1-based: head 0 answers 1.
Cell* index_q() { return stack::set_result(cells::make_integer(series_head(*stack::arg(0)) + 1)); }

int32_t length_q(Cell* s) { return length_at(s); }

// ---- pick and poke -------------------------------------------------------------

Cell* pick(Cell* s, int32_t index, Cell*) {
  // Block-like series answer block_item's cell, or the shared none cell when the index misses.
  if (any_block(type_of(*s))) {
    const Cell* item = block_item(*s, index);
    return item ? const_cast<Cell*>(item) : none_cell();
  }
  int32_t position = pick_position(*s, index);
  if (position < 0) return none_cell();
  return item_value(s, position);
}

namespace {

// Writes [value] as the item at [position] of a series that is not
// block-like, by the type's storage rules.
void write_item(Cell* s, int32_t position, Cell* value) {
  // A binary takes integers from -128 to 255 or chars from 0 to 255. Negative values store their
  // low byte, so -1 stores 255. A vector needs a value whose type equals the element type in
  // data3. Any other series takes only char!.
  int t = type_of(*s);
  if (t == T_binary) {
    int32_t byte;
    if (has_type(*value, T_integer)) byte = static_cast<int32_t>(value->data2);
    else if (has_type(*value, T_char_)) byte = static_cast<int32_t>(value->data2);
    else fire(Err::script_invalid_arg, *value);
    // Bytes are 0..255; -128..-1 store their two's complement.
    if (byte < -128 || byte > 255 || (has_type(*value, T_char_) && byte < 0)) fire(Err::script_invalid_arg, *value);
    *item(*s, position) = static_cast<uint8_t>(byte);
    return;
  }
  if (t == T_vector) {
    if (type_of(*value) != static_cast<int>(s->data3)) fire(Err::script_invalid_arg, *value);
    if (!vector_hooks.set_value) fire(Err::internal_not_done);
    vector_hooks.set_value(s, position, value);
    return;
  }
  if (!has_type(*value, T_char_)) fire(Err::script_invalid_arg, *value);
  string::write_char(series_node(*s), static_cast<uint32_t>(position), value->data2);
}

}  // namespace

Cell* poke(Cell* s, int32_t index, Cell* value, Cell*) {
  int32_t position = pick_position(*s, index);
  // The error reports the requested index, not the computed position.
  if (position < 0) fire(Err::script_out_of_range, cells::make_integer(index));
  bool notified = ownership::check(s, ownership::Event::poke, value, position, 1);
  int t = type_of(*s);
  if (any_block(t)) {
    // Block-like items are overwritten cell for cell, and the change is reported so hash! indexes
    // are rebuilt. The poked value is the answer.
    copy_cell(*value, *reinterpret_cast<Cell*>(item(*s, position)));
    memory::cells_changed(buffer(*s));
    rehash_if_hash(s);
  } else {
    write_item(s, position, value);
  }
  if (notified) ownership::check(s, ownership::Event::poked, value, position, 1);
  return value;
}

// ---- random --------------------------------------------------------------------

Cell* random(Cell* s, bool seed, bool secure, bool only) {
  // The bytes from the clamped head to the tail are hashed into the seed. The series cell is then
  // overwritten as unset!.
  if (seed) {
    memory::SeriesBuffer* b = buffer(*s);
    int64_t from = std::clamp<int64_t>(series_head(*s), 0, b->length());
    uint32_t bytes = b->used() - static_cast<uint32_t>(from * b->unit());
    random::seed(hash::murmur3(byte_at(b, from), bytes));
    s->header = T_unset;
    return s;
  }
  int32_t n = length_at(s);
  int32_t head = series_head(*s);
  if (only) {
    // Picking changes nothing, so the owner hears of nothing.
    if (n <= 0) return none_cell();
    // An empty or exhausted series answers none. Otherwise random::below's answer is taken as a
    // 1-based offset from the head.
    return item_value(s, head + random::below(secure, n) - 1);
  }
  bool notified = ownership::check(s, ownership::Event::random, nullptr, head, n);
  uint32_t u = unit(*s);
  int32_t p = head;
  // Shuffles in place. Each position swaps with one of the items from it onward, with offset k
  // counted from that position, and k = 0 leaves the item where it is.
  for (int32_t remaining = n; remaining >= 1; --remaining, ++p) {
    int32_t k = random::below(secure, remaining) - 1;
    if (k > 0) {
      uint8_t* a = item(*s, p);
      std::swap_ranges(a, a + u, a + static_cast<size_t>(k) * u);
    }
  }
  memory::cells_changed(buffer(*s));
  rehash_if_hash(s);
  if (notified) ownership::check(s, ownership::Event::randomized, nullptr, head, n);
  return s;
}

// ---- reflect and modify -------------------------------------------------------------

namespace {
bool is_owned_field(uint32_t symbol) { return symbol::resolve(symbol) == symbol::resolve(sym::owned); }
}  // namespace

// Only the owned field is answered: its owner, or none when there is no owner or no hook. Any
// other field fires.
Cell* reflect(Cell* s, int field_symbol) {
  if (!is_owned_field(static_cast<uint32_t>(field_symbol))) fire(Err::internal_not_done);
  const Cell* owner = owner_hooks.owner_of ? owner_hooks.owner_of(series_node(*s)) : nullptr;
  return owner ? const_cast<Cell*>(owner) : none_cell();
}

Cell* modify(Cell* s, Cell* field, Cell* value, bool) {
  // A value that is not a word, or a field other than owned, changes nothing and is answered back.
  if (!word::any_word_type(type_of(*field)) || !is_owned_field(word::symbol_of(*field))) return value;
  // none unbinds the owner. A block with at least two items from its head binds the first item as
  // owner and passes the second along. Anything else is ignored.
  if (has_type(*value, T_none)) {
    if (owner_hooks.unbind) owner_hooks.unbind(s);
  } else if (has_type(*value, T_block) && owner_hooks.bind_owner) {
    int32_t head = std::max(series_head(*value), 0);
    if (buffer_length(*value) - head >= 2) {
      const Cell* owner = reinterpret_cast<Cell*>(item(*value, head));
      owner_hooks.bind_owner(s, owner, owner + 1);
    }
  }
  return value;
}

// ---- clear, remove, reverse ----------------------------------------------------

Cell* clear(Cell* s) {
  // Truncates the buffer at the head. A series at or past its tail is answered untouched with no
  // events.
  int32_t n = length_at(s);
  if (n <= 0) return s;
  int32_t head = series_head(*s);
  bool notified = ownership::check(s, ownership::Event::clear, nullptr, head, n);
  set_tail_items(buffer(*s), head);
  rehash_if_hash(s);
  if (notified) ownership::check(s, ownership::Event::cleared, nullptr, head, n);
  return s;
}

// One item goes by default. A none /part is ignored, and a count of 0 or less leaves the series.
// /key moves the head to the key's position and adds one, so the key goes along with the counted
// items. For example, a key at 4 removes items 4 and 5. A missing key answers none.
Cell* remove(Cell* s, Cell* part, Cell* key) {
  int64_t count = 1;
  if (part && !has_type(*part, T_none)) {
    int32_t n = part_count(*s, *part);
    if (n <= 0) return s;
    count = n;
  }
  if (key) {
    int32_t found = find_key(s, key);
    if (found < 0) return none_cell();
    s->data1 = static_cast<uint32_t>(found);
    count += 1;
  }
  int64_t len = buffer_length(*s);
  int64_t start = std::max(series_head(*s), 0);
  if (start >= len) return s;
  bool notified = ownership::check(s, ownership::Event::remove, nullptr, static_cast<int32_t>(start),
                                   static_cast<int32_t>(count));
  memory::SeriesBuffer* b = buffer(*s);
  // When the removal reaches the tail, the buffer is truncated at the start and the reported count
  // shrinks to what was there.
  if (start + count < len) {
    std::memmove(byte_at(b, start), byte_at(b, start + count), (len - start - count) * b->unit());
    set_tail_items(b, len - count);
  } else {
    set_tail_items(b, start);
    count = len - start;
  }
  rehash_if_hash(s);
  if (notified)
    ownership::check(s, ownership::Event::removed, nullptr, static_cast<int32_t>(start), static_cast<int32_t>(count));
  return s;
}

// The runs are read in order, and each is clamped to the buffer. Kept items between runs slide
// down to [write]. For example, length 10 with runs {2,3} and {7,1} moves items 5-6 to 2-3 and 8-9
// to 4-5, giving tail 6 and answering 4. An empty list or no removal answers 0.
int64_t remove_runs(Cell* s, const Run* runs, size_t n) {
  memory::SeriesBuffer* b = buffer(*s);
  int64_t len = buffer_length(*s);
  uint32_t unit = b->unit();
  int64_t write = -1;  // where the next kept item goes, once a run is cut
  for (size_t i = 0; i < n; ++i) {
    int64_t at = std::clamp<int64_t>(runs[i].at, 0, len);
    int64_t end = std::clamp<int64_t>(runs[i].at + runs[i].count, at, len);
    if (write < 0) write = at;
    int64_t next = i + 1 < n ? std::clamp<int64_t>(runs[i + 1].at, end, len) : len;
    if (write != end && next > end) std::memmove(byte_at(b, write), byte_at(b, end), (next - end) * unit);
    write += next - end;
  }
  if (write < 0) return 0;
  int64_t removed = len - write;
  if (removed == 0) return 0;
  set_tail_items(b, write);
  rehash_if_hash(s);
  return removed;
}

// /part is capped at the items present. /skip sets the record size and must divide the count: 6
// items with skip 2, [ab][cd][ef], become [ef][cd][ab]. A skip equal to the count returns before
// the range checks.
Cell* reverse(Cell* s, Cell* part, Cell* skip) {
  if (at_tail(*s)) return s;
  int32_t head = std::max(series_head(*s), 0);
  int64_t available = buffer_length(*s) - head;
  int64_t count = available;
  if (part) {
    count = part_count(*s, *part);
    if (count < 1) return s;
    // Only the items that exist are reversed, and records are counted over
    // those.
    count = std::min(count, available);
  }
  int64_t record = 1;
  if (skip) {
    if (!has_type(*skip, T_integer)) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
    record = static_cast<int32_t>(skip->data2);
    if (record == count) return s;
    if (record < 1) fire(Err::script_out_of_range, *skip);
    if (record > count || count % record != 0) fire(Err::script_invalid_refine_arg, word::load("skip"), *skip);
  }
  bool notified =
      ownership::check(s, ownership::Event::reverse, nullptr, head, static_cast<int32_t>(count));
  memory::SeriesBuffer* b = buffer(*s);
  size_t record_bytes = static_cast<size_t>(record) * b->unit();
  uint8_t* first = byte_at(b, head);
  uint8_t* last = first + (count / record - 1) * record_bytes;
  for (; first < last; first += record_bytes, last -= record_bytes)
    std::swap_ranges(first, first + record_bytes, last);
  memory::cells_changed(b);
  rehash_if_hash(s);
  if (notified) ownership::check(s, ownership::Event::reversed, nullptr, head, static_cast<int32_t>(count));
  return s;
}

// ---- take and copy --------------------------------------------------------------

Cell* take(Cell* s, Cell* part, bool, bool last) {
  // An empty series is replaced with none and answered. Otherwise the taken items go into a new
  // series of the same type at index 0, and a vector keeps its element type.
  int32_t n = length_at(s);
  if (n == 0) {
    *s = cells::none_value;
    return s;
  }
  int64_t head = std::max(series_head(*s), 0);
  int64_t count = 1;
  // A position part counts the distance from the head, never negative. With /last it counts the
  // items from that position to the tail instead.
  if (part) {
    if (has_type(*part, T_integer)) {
      count = static_cast<int32_t>(part->data2);
    } else if (type_of(*part) == type_of(*s) && series_node(*part) == series_node(*s)) {
      int64_t distance = std::max<int64_t>(series_head(*part) - head, 0);
      count = last ? n - distance : distance;
    } else {
      fire(Err::script_invalid_refine_arg, word::load("part"), *part);
    }
  }
  // A negative count takes items before the head. Under /last only one is taken. The count is
  // capped at the items available, and 0 becomes 1.
  bool before_head = count < 0;
  int64_t available = n;
  if (before_head) {
    available = head;
    count = last ? 1 : -count;
  }
  if (count > available) count = available;
  if (count == 0) count = 1;
  bool notified = ownership::check(s, ownership::Event::take, nullptr, static_cast<int32_t>(head),
                                   static_cast<int32_t>(count));

  // Items before the head are taken only from the front, and only when
  // there are that many.
  bool empty = before_head && (last || count > head);
  Cell* result = stack::push(cells::none_value);
  memory::Node node = buffer_like(series_node(*s), empty ? 0 : count);
  int t = type_of(*s);
  set_series(*result, static_cast<TypeId>(t), node, 0, t == T_vector ? s->data3 : 0);
  if (!empty) {
    memory::SeriesBuffer* from = buffer(*s);
    memory::SeriesBuffer* to = memory::buffer_of(node);
    int64_t len = from->length();
    // /last takes from the tail. A negative count ends at the head, and otherwise items start at
    // the head. For example, head 2, length 6 and part 3 copy items 2-4 and slide item 5 down to
    // 2. Tail copies need no slide.
    int64_t start = last ? len - count : before_head ? head - count : head;
    size_t bytes = static_cast<size_t>(count) * from->unit();
    std::memcpy(to->head_ptr(), byte_at(from, start), bytes);
    to->tail = to->head + static_cast<uint32_t>(bytes);
    if (!last) std::memmove(byte_at(from, start), byte_at(from, start + count), (len - start - count) * from->unit());
    set_tail_items(from, len - count);
    rehash_if_hash(s);
  }
  // A taken hash! gets its own index built.
  if (t == T_hash) rehash_if_hash(result);
  if (notified)
    ownership::check(s, ownership::Event::taken, nullptr, static_cast<int32_t>(head), static_cast<int32_t>(count));
  return result;
}

// Copies into a new buffer typed like [s], keeping the new-line flag and a vector's element type.
Cell* copy(Cell* s, Cell* result, Cell* part, bool, Cell*) {
  int64_t len = buffer_length(*s);
  int64_t head = series_head(*s);
  int64_t start = head;
  int64_t n = std::max<int64_t>(len - head, 0);
  if (part) {
    // A pair gives a range. A positive x is 1-based from the head, a negative x is an offset from
    // it, and the count is y - x. For example, head 0 with 2x5 copies 3 items from index 1.
    if (has_type(*part, T_pair)) {
      int64_t x = static_cast<int32_t>(part->data2);
      int64_t y = static_cast<int32_t>(part->data3);
      start = std::max<int64_t>(x < 0 ? head + x : head + x - 1, 0);
      n = y >= x ? y - x : 0;
    } else {
      n = part_count(*s, *part);
    }
  }
  // A negative count copies the items just before the start. If that reaches past index 0,
  // everything from 0 to the head is copied. For example, head 4 with part -2 copies items 2-3.
  if (n < 0) {
    if (start + n < 0) {
      n = head;
      start = 0;
    } else {
      start += n;
      n = -n;
    }
  }
  if (start > len) {
    start = len;
    n = 0;
  }
  n = std::min(n, len - start);
  if (result != s) result->header = T_unset;
  memory::Node node = buffer_like(series_node(*s), n);
  memory::SeriesBuffer* from = buffer(*s);
  memory::SeriesBuffer* to = memory::buffer_of(node);
  size_t bytes = static_cast<size_t>(n) * from->unit();
  std::memcpy(to->head_ptr(), byte_at(from, start), bytes);
  to->tail = to->head + static_cast<uint32_t>(bytes);
  int t = type_of(*s);
  uint32_t new_line = s->header & kNewLineFlag;
  uint32_t extra = t == T_vector ? s->data3 : 0;
  set_series(*result, static_cast<TypeId>(t), node, 0, extra);
  result->header |= new_line;
  return result;
}

// ---- move -------------------------------------------------------------------------

namespace {

// Opens a gap of [count] items at [at] in the target's buffer (growing it to
// twice the need when full) and answers its buffer.
memory::SeriesBuffer* open_gap(Cell* target, int64_t at, int64_t count) {
  // When capacity is short, the buffer is regrown to twice the needed bytes. The items from [at]
  // then shift up by [count], and the tail grows to match.
  memory::Node node = series_node(*target);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  uint64_t need = uint64_t{b->tail} + static_cast<uint64_t>(count) * b->unit();
  if (need > b->size) {
    if (2 * need > 0x7FFFFFF0u) fire(Err::internal_no_memory);
    b = memory::expand_series_copy(node, static_cast<int64_t>(2 * need));
  }
  int64_t len = b->length();
  std::memmove(byte_at(b, at + count), byte_at(b, at), (len - at) * b->unit());
  set_tail_items(b, len + count);
  return b;
}

void close_gap(Cell* s, int64_t at, int64_t count) {
  memory::SeriesBuffer* b = buffer(*s);
  int64_t len = b->length();
  std::memmove(byte_at(b, at), byte_at(b, at + count), (len - at - count) * b->unit());
  set_tail_items(b, len - count);
}

// Moves [count] items of the same width between two buffers.
void move_between(Cell* origin, Cell* target, int64_t from, int64_t to, int64_t count) {
  // The gap is opened in the target before copying, and the origin's items are cut only after the
  // copy.
  memory::SeriesBuffer* tb = open_gap(target, to, count);
  memory::SeriesBuffer* ob = buffer(*origin);
  std::memcpy(byte_at(tb, to), byte_at(ob, from), static_cast<size_t>(count) * ob->unit());
  close_gap(origin, from, count);
}

}  // namespace

// The target must be a series, and /part must be a positive integer capped at what remains. An
// origin at its tail moves nothing.
Cell* move(Cell* origin, Cell* target, Cell* part) {
  int ot = type_of(*origin);
  int tt = type_of(*target);
  if (!is_series(tt)) fire(Err::script_expect_arg, words::move, cells::make_datatype(tt), word::load("target"));
  if (at_tail(*origin)) return target;
  int64_t o = std::max(series_head(*origin), 0);
  int64_t count = 1;
  if (part) {
    if (!has_type(*part, T_integer)) fire(Err::script_invalid_refine_arg, word::load("part"), *part);
    int32_t n = static_cast<int32_t>(part->data2);
    if (n <= 0) return target;
    count = std::min<int64_t>(n, buffer_length(*origin) - o);
  }

  if (series_node(*origin) != series_node(*target)) {
    // Between buffers, blocks and strings never mix. Unequal widths are allowed only string to
    // string, and those go through string::move_chars. Items land at the target's clamped head.
    bool blocks = any_block(ot) || any_block(tt);
    bool texts = any_string(ot) && any_string(tt);
    if ((any_block(ot) && any_string(tt)) || (any_string(ot) && any_block(tt)))
      fire(Err::script_move_bad, cells::make_datatype(ot), cells::make_datatype(tt));
    if (unit(*origin) != unit(*target) && (blocks || !texts))
      fire(Err::script_move_bad, cells::make_datatype(ot), cells::make_datatype(tt));
    int64_t to = clamp_head(target);
    bool notified = ownership::check(origin, ownership::Event::move, nullptr, static_cast<int32_t>(o),
                                     static_cast<int32_t>(count));
    if (unit(*origin) == unit(*target)) move_between(origin, target, o, to, count);
    else string::move_chars(origin, target, static_cast<uint32_t>(count * unit(*origin)));
    rehash_if_hash(origin);
    rehash_if_hash(target);
    if (notified)
      ownership::check(target, ownership::Event::moved, nullptr, static_cast<int32_t>(to), static_cast<int32_t>(count));
    return target;
  }

  // Within one buffer the target head is clamped, and a target at the origin changes nothing.
  int64_t len = buffer_length(*origin);
  int64_t t = std::clamp<int64_t>(series_head(*target), 0, len);
  if (t == o) return target;
  bool forward = t > o;
  // A forward target with fewer than [count] items from it to the tail moves nothing and answers
  // the origin.
  if (forward && t < len && len - t < count) return origin;
  // A target inside the moved range leaves every item where it is.
  if (forward && t < o + count) return target;
  bool notified =
      ownership::check(origin, ownership::Event::move, nullptr, static_cast<int32_t>(o), static_cast<int32_t>(count));
  memory::SeriesBuffer* b = buffer(*origin);
  uint32_t u = b->unit();
  // The moved items are saved aside first, because the shift below overwrites their bytes.
  std::vector<uint8_t> saved(byte_at(b, o), byte_at(b, o + count));
  int64_t dest;
  if (forward) {
    // The items go after the target item, or at the tail.
    int64_t end = t == len ? len : t + 1;
    std::memmove(byte_at(b, o), byte_at(b, o + count), (end - o - count) * u);
    dest = end - count;
  } else {
    // Moving back, the items from the target up to the origin shift up by [count], and the saved
    // items land at the target.
    std::memmove(byte_at(b, t + count), byte_at(b, t), (o - t) * u);
    dest = t;
  }
  std::memcpy(byte_at(b, dest), saved.data(), saved.size());
  memory::cells_changed(b);
  rehash_if_hash(origin);
  if (notified)
    ownership::check(target, ownership::Event::moved, nullptr, static_cast<int32_t>(forward ? t - count : t),
                     static_cast<int32_t>(count));
  return target;
}

// ---- Registration -------------------------------------------------------------

void init_type() {
  // These are the series! slots that concrete types inherit by their registration ranges.
  datatype::register_type(datatype::Registration(T_series, "series!")
                              .own<A_random>(random)
                              .own<A_reflect>(reflect)
                              .own<A_at>(at)
                              .own<A_back>(back)
                              .own<A_clear>(clear)
                              .own<A_copy>(copy)
                              .own<A_head>(head)
                              .own<A_head_q>(head_q)
                              .own<A_index_q>(index_q)
                              .own<A_length_q>(length_q)
                              .own<A_move>(move)
                              .own<A_next>(next)
                              .own<A_pick>(pick)
                              .own<A_poke>(poke)
                              .own<A_remove>(remove)
                              .own<A_reverse>(reverse)
                              .own<A_skip>(skip)
                              .own<A_tail>(tail)
                              .own<A_tail_q>(tail_q)
                              .own<A_take>(take)
                              .own<A_modify>(modify));
}

}  // namespace kiv::series

namespace kiv {
void init_type_series() { series::init_type(); }
}  // namespace kiv
