/*
 * Contexts map words to value slots. make builds the two-cell context buffer, its word table and,
 * unless values live on the data stack, a values block with one slot per word. Words are only ever
 * appended: through add_word_slot, find_or_add_word and add_value_slot, or through put,
 * make_from_spec, collect_set_words and add_global, which call them. bind and bind_word then point
 * word cells at a context and an index. set_stack_values and restore_stack_values bracket a
 * running function call so that value_at can reach its arguments on the stack. init makes the
 * global context and must run before any call that uses global().
 */
#include "runtime/core/context.h"

#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/core/word_table.h"
#include "runtime/core/stack.h"

namespace kiv::context {

namespace {

// The global context's node. It is registered as a collector root by address in init.
memory::Node g_global = memory::kNullNode;
// The symbol of `self`, made in init. bind compares word symbols against it.
uint32_t g_self_symbol = 0;

// The same cell that cell_of in the header answers. The buffer can move, so re-read it after any
// allocation.
inline Cell* cells_of(memory::Node ctx) { return reinterpret_cast<Cell*>(memory::buffer_of(ctx)->head_ptr()); }

}  // namespace

memory::Node global() { return g_global; }

uint32_t callables_changed = 0;


// A context whose values live on the stack has no values block. Its data2 holds a stack position,
// not a node.
memory::Node values_node(memory::Node ctx) {
  const Cell* c = cells_of(ctx);
  return (c->header & kValuesOnStack) ? memory::kNullNode : c->data2;
}

uint32_t word_count(memory::Node ctx) { return memory::buffer_of(words_node(ctx))->length(); }

Cell* value_at(memory::Node ctx, int32_t index) {
  const Cell* c = cells_of(ctx);
  // data2 is the first argument's stack offset plus one, so 0 means no running call. For example,
  // data2 = 5 and index 2 give stack::bottom + 6.
  if (c->header & kValuesOnStack) return c->data2 ? stack::bottom + (c->data2 - 1) + index : nullptr;
  if (!c->data2) return nullptr;
  return reinterpret_cast<Cell*>(memory::buffer_of(c->data2)->head_ptr()) + index;
}

memory::Node make(uint32_t size, bool values_on_stack, bool self, memory::Node source, Kind kind) {
  // A word table of size 0 is not made; the smallest context holds one word.
  if (size == 0) size = 1;
  // The context's own buffer first, so the collector sees the parts made
  // after it through it.
  memory::Node ctx = memory::alloc_cells(2);
  {
    memory::SeriesBuffer* b = memory::buffer_of(ctx);
    Cell* c = reinterpret_cast<Cell*>(b->data());
    // The header packs the type, the kind in bits 11-12 and the two flags. The owner cell starts
    // unset.
    c[0] = Cell{T_context | (static_cast<uint32_t>(kind) << kKindShift) | (values_on_stack ? kValuesOnStack : 0) |
                    (self ? kHasSelf : 0),
                0, 0, 0};
    c[1] = cells::unset_value;
    b->tail = 2 * sizeof(Cell);
  }
  stack::push(Cell{T_object, ctx, 0, 0});  // keeps the context reachable while it is built
  // A copied table brings the source's word list, so the values block below needs one slot per
  // copied word.
  memory::Node table = source ? word_table::copy(table_of(source)) : word_table::make(size);
  cells_of(ctx)->data1 = table;
  if (!values_on_stack) {
    uint32_t count = source ? word_count(source) : 0;
    // The block is sized for the larger of the copied words and [size]. Only the first [count]
    // slots are filled and counted in tail.
    memory::Node values = memory::alloc_cells(count > size ? count : size);
    memory::SeriesBuffer* vb = memory::buffer_of(values);
    Cell* v = reinterpret_cast<Cell*>(vb->data());
    for (uint32_t i = 0; i < count; ++i) v[i] = cells::unset_value;
    vb->tail = count * sizeof(Cell);
    cells_of(ctx)->data2 = values;
  }
  // Pops the cell pushed above. Once returned, the caller must keep ctx reachable itself.
  stack::pop(1);
  return ctx;
}

int32_t find_or_add_word(memory::Node ctx, uint32_t symbol, bool canonical, bool add, int32_t* out) {
  memory::Node table = table_of(ctx);
  int32_t found = word_table::find(table, symbol, canonical);
  if (found >= 0) {
    if (out) *out = found;
    return found;
  }
  if (!add) return -1;
  int32_t index = word_table::add(table, symbol, ctx);
  if (out) *out = index;
  // The answer is -1 both when the word is added and when it is absent with no [add]. Only [*out]
  // tells an added word's index.
  return -1;
}

int32_t find_word(memory::Node ctx, uint32_t symbol, bool canonical) {
  return word_table::find(table_of(ctx), symbol, canonical);
}

namespace {

// Appends an unset value for a new word of a context that keeps values in a
// block.
void add_value_slot(memory::Node ctx) {
  memory::Node values = values_node(ctx);
  // Contexts with values on the stack have no block; their slots are the call's arguments.
  if (!values) return;
  // A full block is replaced by a larger one: every slot moves.
  const memory::SeriesBuffer* before = memory::buffer_of(values);
  cells::alloc_tail_in_buffer(values)->header = T_unset;
  // A changed buffer address means the block was replaced. Every slot has moved, which counts as a
  // callable change.
  if (memory::buffer_of(values) != before) changed_callable();
}

}  // namespace

int32_t add_word_slot(memory::Node ctx, uint32_t symbol) {
  int32_t index;
  // [add] is true, so index is always set. A value slot is added only when the word was new, which
  // keeps the word list and values block in step.
  if (find_or_add_word(ctx, symbol, true, true, &index) < 0) add_value_slot(ctx);
  return index;
}

memory::Node make_from_spec(const Cell* spec, bool values_on_stack, bool self, Kind kind) {
  // The spec cell is copied so the later allocations do not read through [spec] if it points into
  // a movable buffer.
  Cell block = *spec;
  uint32_t length = memory::buffer_of(series_node(block))->length();
  int32_t head = series_head(block) < 0 ? 0 : series_head(block);
  // A negative head counts as 0, and a head past the tail gives size 0. For example, length 10 and
  // head 3 give size 7.
  uint32_t size = length > static_cast<uint32_t>(head) ? length - head : 0;
  memory::Node ctx = make(size, values_on_stack, self, memory::kNullNode, kind);
  // Keeps the new context reachable while add_word_slot allocates.
  stack::push(Cell{T_object, ctx, 0, 0});
  for (uint32_t i = head; i < length; ++i) {
    Cell item = reinterpret_cast<Cell*>(memory::buffer_of(series_node(block))->head_ptr())[i];
    TypeId t = type_of(item);
    // Repeated words share one slot: add_word_slot finds them before adding.
    if (t == T_word || t == T_get_word || t == T_lit_word || t == T_refinement) add_word_slot(ctx, item.data2);
  }
  stack::pop(1);
  return ctx;
}

void put(memory::Node ctx, uint32_t symbol, const Cell& value) {
  // The value is copied first because adding the word can move the values block, and [value] may
  // lie in it.
  Cell v = value;
  int32_t index = add_word_slot(ctx, symbol);
  Cell* slot = value_at(ctx, index);
  // slot is null for a stack context with no running call; the store is then dropped.
  if (slot) store(slot, v);
}

Cell* value_by_symbol(uint32_t symbol, memory::Node ctx) {
  // A context whose values live on the stack is not searched at all; the lookup goes to the global
  // context.
  if (cells_of(ctx)->header & kValuesOnStack) ctx = g_global;
  int32_t index = find_word(ctx, symbol, true);
  return index < 0 ? nullptr : value_at(ctx, index);
}

Cell add_global(uint32_t symbol, bool canonical, bool copy) {
  int32_t index;
  if (find_or_add_word(g_global, symbol, canonical, true, &index) >= 0) {
    Cell w = *word_at(g_global, index);
    // Only the copy is changed: the word list keeps the spelling it was added under.
    if (canonical && copy && w.data2 != symbol) w.data2 = symbol;
    return w;
  }
  // Added: an alias spelling shares the value slot of its name.
  if (symbol::alias_of(symbol) > 0) {
    int32_t shared = find_word(g_global, symbol, true);
    // The new word's data3 records the index of the slot it shares.
    if (shared >= 0 && shared != index) word_at(g_global, index)->data3 = static_cast<uint32_t>(shared);
  }
  add_value_slot(g_global);
  return *word_at(g_global, index);
}

int32_t bind_word(memory::Node ctx, Cell* word) {
  int32_t index = find_word(ctx, word->data2, true);
  if (index < 0) return -1;
  word->data1 = ctx;
  word->data3 = static_cast<uint32_t>(index);
  return index;
}

void bind(const Cell* block, memory::Node ctx, bool self) {
  memory::Node node = series_node(*block);
  // A block already being bound (a block that holds itself) is skipped, which ends the recursion.
  if (cycle::find(node)) return;
  cycle::Scope scope(node);
  // The loop fetches the buffer and its length anew on every pass rather than once.
  int32_t head = series_head(*block) < 0 ? 0 : series_head(*block);
  for (uint32_t i = static_cast<uint32_t>(head);; ++i) {
    memory::SeriesBuffer* b = memory::buffer_of(node);
    if (i >= b->length()) break;
    Cell* item = reinterpret_cast<Cell*>(b->head_ptr()) + i;
    TypeId t = type_of(*item);
    if (type_class::any_word(t)) {
      // A word rebound in place changes the block's cells.
      if (self && t == T_word && item->data2 == g_self_symbol) {
        item->data1 = ctx;
        // Index -1 (all bits set in data3) marks `self`, which reads as the owner cell.
        item->data3 = static_cast<uint32_t>(-1);
        memory::cells_changed(b);
      } else if (bind_word(ctx, item) >= 0) {
        memory::cells_changed(b);
      }
    } else if (type_class::any_block(t)) {
      // The nested block cell is copied out of the buffer before recursing.
      Cell inner = *item;
      bind(&inner, ctx, self);
    }
  }
}

bool collect_set_words(memory::Node ctx, const Cell* block) {
  Cell b = *block;
  memory::Node node = series_node(b);
  uint32_t length = memory::buffer_of(node)->length();
  int32_t head = series_head(b);
  // The head is clamped into 0..length.
  if (head > static_cast<int32_t>(length)) head = static_cast<int32_t>(length);
  if (head < 0) head = 0;
  uint32_t before = word_count(ctx);
  for (uint32_t i = static_cast<uint32_t>(head); i < memory::buffer_of(node)->length(); ++i) {
    Cell item = reinterpret_cast<Cell*>(memory::buffer_of(node)->head_ptr())[i];
    if (has_type(item, T_set_word)) add_word_slot(ctx, item.data2);
  }
  // Only newly added words grow the count, so a block of set-words already present answers false.
  return word_count(ctx) > before;
}

uint32_t set_stack_values(memory::Node ctx, Cell* first_arg) {
  Cell* c = cells_of(ctx);
  uint32_t saved = c->data2;
  // For example, first_arg = stack::bottom + 7 is stored as 8. A null first_arg stores 0.
  c->data2 = first_arg ? static_cast<uint32_t>(first_arg - stack::bottom) + 1 : 0;
  return saved;
}

void restore_stack_values(memory::Node ctx, uint32_t saved) { cells_of(ctx)->data2 = saved; }

void init() {
  // Made with room for 4000 words and with its values in a block.
  g_global = make(4000, false, false, memory::kNullNode, kGlobal);
  collector::add_root_node(&g_global);
  g_self_symbol = symbol::make("self");
}

}  // namespace kiv::context

namespace kiv {
void init_type_context() {
  datatype::register_type(datatype::Registration(T_context, "context!"));
}
}  // namespace kiv
