/*
 * Implements block! as a series cell whose buffer holds whole Cells, with the head index in data1
 * counted from the buffer's first cell. It provides reading, in-place editing, construction,
 * cloning, make and to, form and mold, comparison, path evaluation and type registration, and
 * paren! reuses most of it. Any allocation can move a buffer, so a value that may live in one is
 * copied into a local Cell or a stack slot before anything allocates. Temporaries go on the stack,
 * and each routine that pushes pops again, except clone, whose caller pops the result.
 */
#include "runtime/datatypes/block.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/epoch.h"
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::block {

// The cell that add_block and add_block_fixed fill when given no parent; each such call overwrites
// the block held here.
Cell root{T_unset, 0, 0, 0};
// Conversions to block for vector! and typeset!; through_hook fires internal_not_done when the
// needed one is not set.
Hooks hooks;

namespace {

// Bytes per element; the buffer's used bytes divided by this give the element count.
constexpr uint32_t kCell = sizeof(Cell);

inline memory::SeriesBuffer* buffer(const Cell& b) { return memory::buffer_of(series_node(b)); }
inline Cell* first_cell(memory::SeriesBuffer* buf) { return reinterpret_cast<Cell*>(buf->head_ptr()); }
// Counts every cell from the buffer's start, ignoring the block's head.
inline int32_t cell_count(const Cell& b) { return static_cast<int32_t>(buffer(b)->used() / kCell); }
Cell* none_cell() { return const_cast<Cell*>(&cells::none_value); }

// Only hash! values are rehashed, and only when a rehash hook is installed; plain blocks pass
// through unchanged.
void rehash_if_hash(Cell* b) {
  if (has_type(*b, T_hash) && series::rehash_hook) series::rehash_hook(b);
}

}  // namespace

// ---- Reading ---------------------------------------------------------------------

int32_t length(const Cell& b) { return cell_count(b) - series_head(b); }

// Clamps a head left past the tail (after a shrink) by writing data1, so the block itself changes.
// With 3 cells and head 5, the head becomes 3 and the tail address is answered.
Cell* head_cell(Cell* b) {
  int32_t count = cell_count(*b);
  if (series_head(*b) > count) b->data1 = static_cast<uint32_t>(count);
  return first_cell(buffer(*b)) + series_head(*b);
}

Cell* tail_cell(const Cell& b) { return reinterpret_cast<Cell*>(buffer(b)->tail_ptr()); }

bool at_tail(Cell* b) { return head_cell(b) == tail_cell(*b); }

// Moves the head one cell forward unless it is already at the tail, then answers whether it is at
// the tail. With 2 cells, head 1 becomes 2 and answers true; head 2 stays and also answers true.
bool advance(Cell* b) {
  int32_t count = cell_count(*b);
  if (series_head(*b) + 1 <= count) b->data1 += 1;
  return series_head(*b) == count;
}

// The index counts from the buffer's first cell, not from the head.
Cell* cell_at(const Cell& b, int32_t index) { return first_cell(buffer(b)) + index; }

// Scans from the head (a negative head counts as 0) for the first word, set-word, lit-word or
// get-word with the wanted symbol. Other cell types are skipped. Without case sensitivity both
// symbols go through symbol::resolve before comparing. It answers the cell after the match, or
// none when there is no match or the match is last.
Cell* select_word(Cell* b, const Cell* word, bool case_sensitive) {
  uint32_t wanted = word::symbol_of(*word);
  if (!case_sensitive) wanted = symbol::resolve(wanted);
  int32_t count = cell_count(*b);
  for (int32_t i = std::max(series_head(*b), 0); i < count; ++i) {
    const Cell* c = cell_at(*b, i);
    switch (type_of(*c)) {
      case T_word:
      case T_set_word:
      case T_lit_word:
      case T_get_word: {
        uint32_t s = word::symbol_of(*c);
        if ((case_sensitive ? s : symbol::resolve(s)) != wanted) continue;
        return i + 1 < count ? cell_at(*b, i + 1) : none_cell();
      }
      default:
        break;
    }
  }
  return none_cell();
}

// find_cell's index is measured from the buffer's start, which is why it is compared against the
// full cell count. A match in the last cell answers none.
Cell* select_value(Cell* b, Cell* value) {
  int32_t at = series::find_cell(*b, value, kFindEqual);
  if (at < 0 || at + 1 >= cell_count(*b)) return none_cell();
  return cell_at(*b, at + 1);
}

// ---- Changing -------------------------------------------------------------------

void truncate_at(const Cell& b, int32_t index) {
  memory::SeriesBuffer* buf = buffer(b);
  buf->tail = buf->head + static_cast<uint32_t>(index) * kCell;
  memory::cells_changed(buf);
  epoch::shrunk();
}

void truncate_at_head(const Cell& b) { truncate_at(b, series_head(b)); }

Cell* append_copy(const Cell* b, const Cell& value) {
  Cell copy = value;  // [value] may live in the buffer that grows
  // alloc_tail may move the buffer, which is why the copy above is taken first.
  Cell* c = cells::alloc_tail(b);
  *c = copy;
  return c;
}

// The end index is fixed before the loop, so appending a block to itself copies only its original
// cells: [a b] becomes [a b a b]. Each source cell is re-read through cell_at because appending
// can move the buffer.
Cell* append_block(Cell* target, const Cell* source) {
  int32_t from = std::max(series_head(*source), 0);
  int32_t to = cell_count(*source);
  for (int32_t i = from; i < to; ++i) append_copy(target, *cell_at(*source, i));
  return target;
}

// Does nothing on an empty buffer. After dropping the last cell the head is clamped again, so it
// never points past the new tail.
void remove_last(Cell* b) {
  memory::SeriesBuffer* buf = buffer(*b);
  if (buf->used() < kCell) return;
  buf->tail -= kCell;
  memory::cells_changed(buf);
  epoch::shrunk();
  int32_t count = cell_count(*b);
  if (series_head(*b) > count) b->data1 = static_cast<uint32_t>(count);
}

// Searches from the head, or from the buffer's start when from_start is set, and closes the gap by
// moving the later cells down one. The block's head is left as it was. It answers whether the
// removed index was at or before the head.
bool remove_value(Cell* b, Cell* value, bool from_start) {
  Cell from = *b;
  if (from_start) from.data1 = 0;
  int32_t at = series::find_cell(from, value, kFindEqual);
  if (at < 0) return false;
  memory::SeriesBuffer* buf = buffer(*b);
  Cell* c = first_cell(buf) + at;
  std::memmove(c, c + 1, buf->tail_ptr() - reinterpret_cast<uint8_t*>(c + 1));
  buf->tail -= kCell;
  memory::cells_changed(buf);
  epoch::shrunk();
  rehash_if_hash(b);
  return at <= series_head(*b);
}

// When full, the buffer grows to twice the bytes needed, e.g. 4 used cells become room for 10. The
// insert position is the head clamped to 0..count, or 0 with at_start. With advance the head moves
// past the new cell, so repeated calls insert in order.
Cell* insert_cell(Cell* b, const Cell& value, bool advance, bool at_start) {
  // The value may live in the buffer that expand_series_copy moves.
  Cell copy = value;
  memory::Node node = series_node(*b);
  memory::SeriesBuffer* buf = memory::buffer_of(node);
  if (uint64_t{buf->used()} + kCell > buf->size) buf = memory::expand_series_copy(node, 2 * (int64_t{buf->used()} + kCell));
  int32_t count = static_cast<int32_t>(buf->used() / kCell);
  int32_t at = at_start ? 0 : std::clamp(series_head(*b), 0, count);
  Cell* c = first_cell(buf) + at;
  std::memmove(c + 1, c, static_cast<size_t>(count - at) * kCell);
  buf->tail += kCell;
  *c = copy;
  memory::cells_changed(buf);
  rehash_if_hash(b);
  if (advance) b->data1 += 1;
  return b;
}

// Each cell goes in at the head and advances it, so inserting [x y] into [a] at its head gives [x
// y a] with the head at index 2.
Cell* insert_block(Cell* target, const Cell* source) {
  // Inserting a block into itself reads the source as it was.
  Cell* from = clone(source, false, false);
  int32_t n = length(*from);
  for (int32_t i = 0; i < n; ++i) insert_cell(target, *cell_at(*from, i), true, false);
  // Pops the clone that clone pushed.
  stack::pop(1);
  return target;
}

// The target is the cell just below the current frame's arguments, and the value is the first
// argument; that target cell is answered.
Cell* insert_last() {
  insert_cell(stack::arguments - 1, *stack::arg(0), true, false);
  return stack::arguments - 1;
}

Cell* append_last() {
  Cell* b = stack::arguments - 1;
  append_copy(b, *stack::arg(0));
  rehash_if_hash(b);
  return b;
}

// The block is argument 0 and the value argument 1; the block cell is answered.
Cell* append_arg() {
  Cell* b = stack::arg(0);
  append_copy(b, *stack::arg(1));
  rehash_if_hash(b);
  return b;
}

// ---- Constructors ----------------------------------------------------------------

Cell* init_cell(Cell* cell, int32_t capacity) {
  cell->header = T_unset;
  memory::Node node = memory::alloc_cells(static_cast<uint32_t>(capacity < 0 ? 1 : capacity));
  set_series(*cell, T_block, node, 0, cell->data3);
  return cell;
}

Cell* init_cell_fixed(Cell* cell, int32_t capacity, bool fixed) {
  cell->header = T_unset;
  uint32_t n = static_cast<uint32_t>(capacity < 0 ? 1 : capacity);
  // Fixed blocks get a series of cell-sized units, others a buffer of unset cells.
  memory::Node node = fixed ? memory::alloc_fixed_series(n, kCell, 0) : memory::alloc_unset_cells(n);
  set_series(*cell, T_block, node, 0, cell->data3);
  return cell;
}

namespace {

// Appends a new cell to [parent] and makes the block in it; the block is
// built in a stack slot first, because the new cell lies in the parent's
// movable buffer.
Cell* add_new(const Cell* parent, int32_t capacity, bool fixed) {
  // The parent's new tail cell is claimed before the block is allocated. That allocation may move
  // the parent's buffer, so the cell's address is taken again from the tail afterwards.
  cells::alloc_tail(parent);
  Cell* slot = stack::push(cells::unset_value);
  if (fixed) init_cell_fixed(slot, capacity, true);
  else init_cell(slot, capacity);
  Cell made = *slot;
  stack::pop(1);
  Cell* cell = tail_cell(*parent) - 1;
  *cell = made;
  return cell;
}

}  // namespace

Cell* add_block(const Cell* parent, int32_t capacity) {
  return parent ? add_new(parent, capacity, false) : init_cell(&root, capacity);
}

Cell* add_block_fixed(const Cell* parent, int32_t capacity) {
  return parent ? add_new(parent, capacity, true) : init_cell_fixed(&root, capacity, true);
}

// Same as add_block.
Cell* add_to_block(const Cell* parent, int32_t capacity) { return add_block(parent, capacity); }

Cell* push(const Cell& value) { return stack::push(value); }

// Both 0 and negative capacities end as room for one cell.
Cell* push_new(int32_t capacity) { return init_cell(stack::push(cells::unset_value), capacity == 0 ? 1 : capacity); }

// Builds the block in the stack's result slot.
Cell* set_result(int32_t capacity) { return init_cell(stack::result(), capacity == 0 ? 1 : capacity); }

namespace {

// Blocks are always cloned deeply; parens and any path only when nested_any is set.
bool nested_clone_type(int t, bool nested_any) {
  if (t == T_block) return true;
  if (!nested_any) return false;
  return t == T_paren || type_class::any_path(t);
}

}  // namespace

// Pushes a new block holding the cells from the source's clamped head to its tail, with head 0; an
// empty result still gets room for one cell. When deep, every nested block (and, with nested_any,
// paren or path) is cloned recursively. A nested series already in the cycle set resets the set
// and fires internal_no_cycle. The caller must pop the result.
Cell* clone(const Cell* b, bool deep, bool nested_any) {
  // Copied because the allocations below may move the buffer that holds *b.
  Cell source = *b;
  int32_t from = std::clamp(series_head(source), 0, cell_count(source));
  int32_t n = cell_count(source) - from;
  Cell* result = stack::push(cells::unset_value);
  memory::Node node = memory::alloc_cells(static_cast<uint32_t>(n == 0 ? 1 : n));
  set_series(*result, T_block, node, 0, 0);
  if (n > 0) {
    memory::SeriesBuffer* to = memory::buffer_of(node);
    std::memcpy(to->head_ptr(), cell_at(source, from), static_cast<size_t>(n) * kCell);
    to->tail = to->head + static_cast<uint32_t>(n) * kCell;
  }
  if (deep && n > 0) {
    cycle::Scope scope(series_node(source));
    for (int32_t i = 0; i < n; ++i) {
      Cell nested = *cell_at(*result, i);
      if (!nested_clone_type(type_of(nested), nested_any)) continue;
      if (cycle::find(series_node(nested))) {
        cycle::reset();
        fire(Err::internal_no_cycle);
      }
      Cell* copy = clone(&nested, true, nested_any);
      Cell made = *copy;
      // Keeps the nested cell's own header, not just the type that clone writes.
      made.header = nested.header;
      stack::pop(1);
      *cell_at(*result, i) = made;
    }
  }
  // Only the source's type is written, not any other header bits it carries.
  result->header = type_of(source);
  return result;
}

// ---- make and to ----------------------------------------------------------------------

namespace {

// The body block of an object! or map! value, through its reflect action.
Cell* body_of(Cell* value) {
  // Asks the value's type for its reflect action and calls it for the body.
  auto reflect = reinterpret_cast<action_fn::Reflect>(actions::get_action(type_of(*value), A_reflect));
  return reflect(value, static_cast<int>(sym::body));
}

Cell* through_hook(Cell* (*hook)(const Cell*), const Cell* value) {
  if (!hook) fire(Err::internal_not_done);
  return hook(value);
}

}  // namespace

// A number gives an empty block with that capacity (0 or less becomes 1). Any block type gives a
// shallow copy from its head. An object or map answers its reflected body without changing its
// header. A vector goes through the hook, and anything else fires bad-make-arg. The number and
// block cases take the requested type.
Cell* make(Cell* proto, Cell* spec, int type) {
  int t = type_of(*spec);
  if (t == T_integer || t == T_float_) {
    int32_t n = cells::get_int_arg(spec);
    init_cell(proto, n <= 0 ? 1 : n);
    proto->header = static_cast<uint32_t>(type);
    return proto;
  }
  if (series::any_block(t)) {
    Cell* made = clone(spec, false, false);
    made->header = static_cast<uint32_t>(type);
    return made;
  }
  switch (t) {
    case T_object:
    case T_map:
      return body_of(spec);
    case T_vector:
      return through_hook(hooks.vector_to_block, spec);
    default:
      fire(Err::script_bad_make_arg, cells::make_datatype(type), *spec);
  }
}

// Unlike make, a number is not a capacity. Any value without its own case becomes a one-element
// block holding it, a string is parsed by the lexer, and every branch's result gets the requested
// type.
Cell* to(Cell* proto, Cell* spec, int type) {
  int t = type_of(*spec);
  Cell* made;
  if (t == T_object || t == T_map) {
    made = stack::push(*body_of(spec));
  } else if (t == T_vector) {
    made = through_hook(hooks.vector_to_block, spec);
  } else if (t == T_string) {
    made = stack::push(cells::none_value);
    lexer::load_block(made, *spec);
  } else if (t == T_typeset) {
    made = through_hook(hooks.typeset_to_block, spec);
  } else if (series::any_block(t)) {
    made = clone(spec, false, false);
  } else {
    made = push_new(1);
    append_copy(made, *spec);
  }
  made->header = static_cast<uint32_t>(type);
  return made;
}

// ---- form and mold ---------------------------------------------------------------------

namespace {

// The buffer's last character, or 0 when it is empty.
uint32_t last_char(const Cell& text) {
  uint32_t n = string::length(text);
  return n ? string::char_at(text, n - 1) : 0;
}

// Every character written costs one unit of the limit.
inline int32_t append_char(Cell* buffer, char c, int32_t limit) {
  string::append_char(buffer, static_cast<uint8_t>(c));
  return limit - 1;
}

}  // namespace

// When mold_marker answers true it has already dealt with the block, so form stops. Elements are
// separated by one space unless the output already ends in a newline, CR or tab, and nothing
// follows the last one. With a part, it stops once the limit reaches 0 or below. For example [1
// "a"] forms as 1 a.
int32_t form(Cell* b, Cell* buffer, Cell* part, int32_t limit) {
  if (cycle::mold_marker(b, buffer, &limit, false)) return limit;
  cycle::Scope scope(series_node(*b));
  int32_t i = std::clamp(series_head(*b), 0, cell_count(*b));
  // The cell count is re-read each pass instead of being cached.
  for (; i < cell_count(*b); ++i) {
    if (part && limit <= 0) return limit;
    // Forming allocates: the element is formed from a stack copy.
    Cell* element = stack::push(*cell_at(*b, i));
    limit = actions::form(element, buffer, part, limit);
    stack::pop(1);
    if (i + 1 < cell_count(*b)) {
      uint32_t c = last_char(*buffer);
      if (c != '\n' && c != '\r' && c != '\t') limit = append_char(buffer, ' ', limit);
    }
  }
  return limit;
}

// An element flagged with new-line gets a newline and the indent before it; other elements after
// the first get a space. When the first element carries the flag and only is not set, the indent
// grows by one, and a closing newline and the outer indent follow the last element. With only, the
// first element's newline is skipped but its indent is still written.
int32_t mold_each(Cell* b, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                  int32_t indent) {
  // The head index after head_cell's clamp.
  int32_t first = static_cast<int32_t>(head_cell(b) - first_cell(memory::buffer_of(series_node(*b))));
  bool opened = false;
  {
    cycle::Scope scope(series_node(*b));
    for (int32_t i = first; i < cell_count(*b); ++i) {
      if (part && limit <= 0) return limit;
      bool is_first = i == first;
      if (!flat && new_line_before(*cell_at(*b, i))) {
        if (!only && is_first) {
          opened = true;
          ++indent;
        }
        if (!(only && is_first)) limit = append_char(buffer, '\n', limit);
        limit = cells::indent(buffer, indent, limit);
      } else if (!is_first) {
        limit = append_char(buffer, ' ', limit);
      }
      Cell* element = stack::push(*cell_at(*b, i));
      limit = actions::mold(element, buffer, false, all, flat, part, limit, indent);
      // Resetting the top pops the element copy.
      stack::top = element;
    }
  }
  if (opened) {
    --indent;
    limit = append_char(buffer, '\n', limit);
    limit = cells::indent(buffer, indent, limit);
  }
  return limit;
}

namespace {

int32_t mold_enclosed(Cell* b, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                      int32_t indent, char open, char close) {
  // mold_marker deals with a block that is already being molded. With only, the enclosing
  // characters are left out.
  if (cycle::mold_marker(b, buffer, &limit, true)) return limit;
  if (!only) limit = append_char(buffer, open, limit);
  limit = mold_each(b, buffer, only, all, flat, part, limit, indent);
  if (!only) limit = append_char(buffer, close, limit);
  return limit;
}

}  // namespace

int32_t mold(Cell* b, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return mold_enclosed(b, buffer, only, all, flat, part, limit, indent, '[', ']');
}

// ---- compare ------------------------------------------------------------------------

namespace {

bool path_pair(int t1, int t2) {
  return (t1 == T_path && t2 == T_lit_path) || (t1 == T_lit_path && t2 == T_path);
}

}  // namespace

// Values of different types are not comparable, except path against lit-path under
// kStrictWordEqual or kSymbolEqual.
int32_t compare(Cell* value1, Cell* value2, int op) {
  int t1 = type_of(*value1);
  int t2 = type_of(*value2);
  if (t1 != t2 && !((op == kStrictWordEqual || op == kSymbolEqual) && path_pair(t1, t2))) return kNotComparable;
  return compare_each(value1, value2, op);
}

// kSame answers only 0 or -1, by node and head. When the first series is already in the cycle set,
// the answer is 0 if the second is too, else -1, and no elements are compared. Elements are
// compared pairwise when they share a type, are both words or are both numbers; otherwise their
// type ids decide. When every compared pair is equal, the shorter block is less: [1 2] against [1
// 2 3] answers -1.
int32_t compare_each(Cell* value1, Cell* value2, int op) {
  memory::Node n1 = series_node(*value1);
  memory::Node n2 = series_node(*value2);
  bool same = n1 == n2 && series_head(*value1) == series_head(*value2);
  if (op == kSame) return same ? 0 : -1;
  if (same) return 0;
  if (cycle::find(n1)) return cycle::find(n2) ? 0 : -1;
  int32_t head1 = std::max(series_head(*value1), 0);
  int32_t head2 = std::max(series_head(*value2), 0);
  int32_t len1 = std::max(cell_count(*value1) - head1, 0);
  int32_t len2 = std::max(cell_count(*value2) - head2, 0);
  // For an equality op, unequal lengths answer 1 at once, before any element is looked at.
  if (len1 != len2 && equality_op(op, true)) return 1;
  // An empty block sorts before any other, whichever side it is on.
  if (len1 == 0) return len2 == 0 ? 0 : -1;
  if (len2 == 0) return 1;
  cycle::Scope scope1(n1);
  cycle::Scope scope2(n2);
  for (int32_t i = 0, n = std::min(len1, len2); i < n; ++i) {
    Cell* a = cell_at(*value1, head1 + i);
    Cell* b = cell_at(*value2, head2 + i);
    int ta = type_of(*a);
    int tb = type_of(*b);
    if (ta == tb || (word::any_word_type(ta) && word::any_word_type(tb)) ||
        (type_class::any_number(ta) && type_class::any_number(tb))) {
      int32_t r = actions::compare_values(a, b, op);
      if (r != 0) return r;
    } else {
      return ta < tb ? -1 : 1;
    }
  }
  return len1 < len2 ? -1 : len1 > len2 ? 1 : 0;
}

// ---- eval-path -----------------------------------------------------------------------

namespace {

// The index (from the buffer's head) where the type's find action matches
// [element] from [b]'s head, or -1.
int32_t find_element(Cell* b, Cell* element, bool case_sensitive) {
  if (auto find = datatype::action<A_find>(type_of(*b))) {
    // The find action pushes its result, so the stack top is restored afterwards.
    Cell* saved = stack::top;
    Cell* found = find(b, element, nullptr, false, case_sensitive, false, false, nullptr, nullptr, false, false,
                       false, false);
    int32_t at = has_type(*found, T_none) ? -1 : series_head(*found);
    stack::top = saved;
    return at;
  }
  return series::find_cell(*b, element, case_sensitive ? kStrictEqual : kFindEqual);
}

}  // namespace

// An integer element picks, or with a value pokes, at that index through the parent type's poke.
// Setting by any other element finds it and pokes the cell after it, firing bad-path-set when it
// is absent. Reading by a word on a non-hash block uses select_word; otherwise the type's select
// is used, or find_cell as a fallback.
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool case_sensitive, bool,
                bool, bool) {
  auto poke = reinterpret_cast<action_fn::Poke>(actions::get_action(type_of(*parent), A_poke));
  if (has_type(*element, T_integer)) {
    int32_t index = static_cast<int32_t>(element->data2);
    if (value) return poke(parent, index, value, element);
    return series::pick(parent, index, element);
  }
  if (value) {
    int32_t at = find_element(parent, element, case_sensitive);
    if (at < 0) fire(Err::script_bad_path_set, path ? *path : cells::none_value, *element);
    Cell* found = stack::push(*parent);
    // Setting the head to the match makes index 2 the cell after it: in [a 1 b 2], setting b finds
    // index 2 and writes index 3.
    found->data1 = static_cast<uint32_t>(at);
    Cell two = cells::make_integer(2);
    poke(found, 2, value, &two);
    stack::pop(1);
    return value;
  }
  if (has_type(*element, T_word) && !has_type(*parent, T_hash)) return select_word(parent, element, case_sensitive);
  if (auto select = datatype::action<A_select>(type_of(*parent)))
    return select(parent, element, nullptr, true, case_sensitive, false, false, nullptr, nullptr, false, false);
  int32_t at = series::find_cell(*parent, element, case_sensitive ? kStrictEqual : kFindEqual);
  if (at < 0 || at + 1 >= cell_count(*parent)) return none_cell();
  return cell_at(*parent, at + 1);
}

// ---- Registration ----------------------------------------------------------------------

void init_type() {
  // insert is registered with the same function as append; the listed actions are inherited.
  datatype::register_type(datatype::Registration(T_block, "block!")
                              .own<A_make>(make)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_append>(append)
                              .own<A_change>(change)
                              .own<A_copy>(copy)
                              .own<A_find>(find)
                              .own<A_insert>(append)
                              .own<A_put>(put)
                              .own<A_select>(select)
                              .own<A_sort>(sort)
                              .own<A_swap>(swap)
                              .own<A_take>(take)
                              .own<A_trim>(trim)
                              .inherit({A_random, A_reflect, A_at, A_back, A_clear, A_head, A_head_q, A_index_q,
                                        A_length_q, A_move, A_next, A_pick, A_poke, A_remove, A_reverse, A_skip,
                                        A_tail, A_tail_q, A_modify}));
}

}  // namespace kiv::block

// ---- paren! -------------------------------------------------------------------------------

namespace kiv::paren {

// Sets the given cell's header to paren! in place before pushing a copy of it.
Cell* push(Cell* cell) {
  cell->header = T_paren;
  return stack::push(*cell);
}

int32_t mold(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return block::mold_enclosed(p, buffer, only, all, flat, part, limit, indent, '(', ')');
}

void init_type() {
  // Every slot that block! fills except trim, with its own mold.
  datatype::register_type(datatype::Registration(T_paren, "paren!")
                              .inherit_range(A_make, A_form)
                              .inherit({A_eval_path, A_compare})
                              .inherit_range(A_append, A_take)
                              .inherit({A_modify})
                              .own<A_mold>(mold));
}

}  // namespace kiv::paren

namespace kiv {
// Entry points that register block! and paren!.
void init_type_block() { block::init_type(); }
void init_type_paren() { paren::init_type(); }
}  // namespace kiv
