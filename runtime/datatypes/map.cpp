/*
 * Implements map! over a key/value block indexed by a hash table. set normalises and appends new
 * keys and revives dead ones; lookup, find and select read value cells through the table; remove
 * marks entries dead. compact squeezes dead pairs out only when an insertion would make the table
 * grow. Keys are normalised when stored, either by normalized inside set or by the normalize_key
 * hook that hashtable::fill calls while indexing. KeysNormalised switches that hook off while a
 * rebuild re-indexes keys that are already normalised. init_type installs that hook and the
 * lexer's #[...] hook along with the actions.
 */
#include "runtime/datatypes/map.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/core/epoch.h"
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/core/stack_scope.h"
#include "runtime/lexer/lexer.h"

namespace kiv::map {

namespace {

constexpr uint32_t kCell = sizeof(Cell);
// The most entries a map can be asked to make room for: twice as many cells
// must fit a buffer.
constexpr int64_t kMaxEntries = 0x7FFFFFF0 / (2 * kCell);

inline memory::SeriesBuffer* block_buffer(const Cell& m) { return memory::buffer_of(series_node(m)); }
inline Cell* cells_of(const Cell& m) { return reinterpret_cast<Cell*>(block_buffer(m)->head_ptr()); }
// Counts every cell in the block, dead pairs included, so it can exceed twice count().
inline int32_t cell_count(const Cell& m) { return static_cast<int32_t>(block_buffer(m)->used() / kCell); }
// The shared none cell itself, not a copy.
inline Cell* none_cell() { return const_cast<Cell*>(&cells::none_value); }

// Text and binary keys are copied so that later edits to the caller's series cannot change a
// stored key.
bool copied_key(int t) { return type_class::any_string(t) || t == T_binary; }

// Turns the normalisation of keys by hashtable::fill off for a scope: the
// keys a rebuild re-indexes were normalised when they were stored.
class KeysNormalised {
 public:
  // The saved hook is put back when the scope ends.
  KeysNormalised() : saved_(hashtable::normalize_key) { hashtable::normalize_key = nullptr; }
  ~KeysNormalised() { hashtable::normalize_key = saved_; }
  KeysNormalised(const KeysNormalised&) = delete;
  KeysNormalised& operator=(const KeysNormalised&) = delete;

 private:
  hashtable::NormalizeKey saved_;
};

// The key as it is stored: a set-word! for any word, a copy from the head
// for text and binary keys, else the key itself; never a new-line marker.
// A refused type raises script/invalid-path naming [path] (or none).
Cell normalized(const Cell& key, const Cell* path) {
  int t = type_of(key);
  // A refused type raises before anything is copied or stored.
  if (!valid_key_type(t)) fire(Err::script_invalid_path, path ? *path : cells::none_value, cells::make_datatype(t));
  Cell stored = key;
  set_new_line(stored, false);
  if (type_class::plain_word(t)) {
    // Every plain word type is stored as a set-word!, so a key given as a word! and one given as a
    // set-word! become the same type of stored key.
    cells::set_type(stored, T_set_word);
  } else if (copied_key(t)) {
    // The source and result cells sit on the data stack so that series::copy works on reachable
    // cells. The scope pops them once the copy has been read into [stored].
    StackScope scope;
    Cell* source = stack::push(stored);
    Cell* result = stack::push(cells::unset_value);
    stored = *series::copy(source, result, nullptr, false, nullptr);
    // The copy may carry a new-line marker, so it is cleared again.
    set_new_line(stored, false);
  }
  return stored;
}

// hashtable::fill's hook: normalises the key cell at [position] of [values]
// once it is indexed.
void normalize_stored_key(memory::Node values, int32_t position) {
  // The key is read by value before normalized runs, because normalized may copy a series and
  // allocate. The head pointer is fetched again for the write.
  Cell key = reinterpret_cast<Cell*>(memory::buffer_of(values)->head_ptr())[position];
  Cell stored = normalized(key, nullptr);
  reinterpret_cast<Cell*>(memory::buffer_of(values)->head_ptr())[position] = stored;
}

// Squeezes the dead entries out of the block and indexes the live keys
// afresh in a table sized for them with as much room again.
void compact(const Cell& map) {
  memory::Node t = table_of(map);
  Cell* cells = cells_of(map);
  // An odd trailing cell has no value cell and is dropped from the walk.
  int32_t n = cell_count(map) & ~1;
  int32_t kept = 0;
  // Live pairs slide down over dead ones. For example, [k1 v1 k2 dead k3 v3] becomes [k1 v1 k3 v3]
  // with kept = 4.
  for (int32_t i = 0; i < n; i += 2) {
    if (dead(cells[i + 1])) continue;
    if (kept != i) {
      cells[kept] = cells[i];
      cells[kept + 1] = cells[i + 1];
    }
    kept += 2;
  }
  // The table is cleared before the tail moves, so no bucket points past the new tail.
  hashtable::clear(t);
  memory::SeriesBuffer* b = block_buffer(map);
  b->tail = b->head + static_cast<uint32_t>(kept) * kCell;
  epoch::shrunk();
  // [kept] counts cells rather than pairs, so the size asked for is about twice what the live
  // pairs need, which leaves the "room again".
  hashtable::resize(t, static_cast<int32_t>(kept / hashtable::kLoad) + 1);
  KeysNormalised already;
  hashtable::fill(t, 0, 2);
}

// Before a new key is added: when the table would have to grow and some
// entries are dead, the dead ones go instead.
void compact_if_full(const Cell& map) {
  // Compaction happens only when the table has reached its bound, meaning an insertion would grow
  // it.
  const hashtable::TableRecord* r = hashtable::record(table_of(map));
  if (r->occupied < r->upper) return;
  // When the live size equals the number of pairs there is nothing dead to squeeze out. For
  // example, 8 cells holding 3 live entries have one dead pair, so compaction runs.
  if (r->size >= cell_count(map) / 2) return;
  compact(map);
}

// A copy of [c] without its new-line marker.
Cell plain(const Cell& c) {
  Cell copy = c;
  set_new_line(copy, false);
  return copy;
}

// The key as find, reflect and foreach give it: set-words as words.
Cell given_key(const Cell& key) {
  // Stored keys are set-word!, and callers of find, reflect and foreach get them back as word!.
  Cell k = plain(key);
  if (has_type(k, T_set_word)) cells::set_type(k, T_word);
  return k;
}

// Every writer returns the limit less what it wrote; a part limit stops output once it reaches 0
// or less.
int32_t put_char(Cell* buffer, char c, int32_t limit) {
  string::append_char(buffer, static_cast<uint8_t>(c));
  return limit - 1;
}

int32_t put_text(Cell* buffer, const char* text, int32_t limit) {
  string::append_c_string(buffer, text);
  return limit - static_cast<int32_t>(std::strlen(text));
}

// Writes the live entries: molded keys and values, one pair per line with
// indentation (mold), separated by spaces (flat mold) or by line breaks
// (form). [wrote] tells whether any entry was written.
int32_t mold_entries(Cell* map, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                     int32_t indent, bool molding, bool& wrote) {
  wrote = false;
  // An empty map writes nothing at all, not even a line break, so it molds as #[].
  if (count(*map) == 0) return limit;
  bool lined = molding && !flat;
  // In lined mold, the first entry starts on the line after "#[".
  if (lined && !only) limit = put_char(buffer, '\n', limit);
  // The count and the cells are re-read on every turn, because molding a key or value can allocate
  // and move the buffer.
  for (int32_t i = 0; i + 1 < cell_count(*map); i += 2) {
    if (part && limit <= 0) return limit;
    if (dead(cells_of(*map)[i + 1])) continue;
    // Flat mold separates entries with spaces and form separates them with line breaks. Lined mold
    // already ended each entry with a line break, so it needs no separator.
    if (wrote && !lined) limit = put_char(buffer, molding ? ' ' : '\n', limit);
    if (lined && !only) limit = cells::indent(buffer, indent + 1, limit);
    // Key and value are pushed on the data stack before molding, so they stay reachable and fixed
    // while the buffer grows.
    Cell* key = stack::push(cells_of(*map)[i]);
    limit = actions::mold(key, buffer, only, all, flat, part, limit, indent + 1);
    stack::pop(1);
    if (part && limit <= 0) return limit;
    limit = put_char(buffer, ' ', limit);
    Cell* value = stack::push(cells_of(*map)[i + 1]);
    limit = actions::mold(value, buffer, only, all, flat, part, limit, indent + 1);
    stack::pop(1);
    if (lined) limit = put_char(buffer, '\n', limit);
    wrote = true;
  }
  return limit;
}

// The equality of two maps under [op] (0, 1, 2, 9 or 12): 0 when every live
// entry of [a] has an entry of [b] with an equal key and an equal value.
int32_t compare_maps(Cell* a, Cell* b, int op) {
  // The same block at the same head index is equal under every [op], kSame included.
  if (series_node(*a) == series_node(*b) && series_head(*a) == series_head(*b)) return 0;
  // For kSame, distinct maps are never equal.
  if (op == kSame) return -1;
  // A map already being compared higher up the call stack is not entered again. The pair counts as
  // equal only when [b] is also in that walk, which ends the recursion.
  if (cycle::find(series_node(*a))) return cycle::find(series_node(*b)) ? 0 : -1;
  int32_t na = count(*a);
  int32_t nb = count(*b);
  // Differing live counts settle equality ops at 1, not equal. Any other op orders the maps by
  // their counts.
  if (na != nb) return equality_op(op) ? 1 : na < nb ? -1 : 1;
  if (na == 0) return 0;
  cycle::Scope scope_a(series_node(*a));
  cycle::Scope scope_b(series_node(*b));
  // The not-equal op compares values for equality; the caller reads a 0 answer as "equal".
  int value_op = op == kNotEqual ? kEqual : op;
  StackScope scope;
  for (int32_t i = 0; i + 1 < cell_count(*a); i += 2) {
    if (dead(cells_of(*a)[i + 1])) continue;
    // Drops the cells pushed in the previous turn, so the stack does not grow with the map.
    scope.drop();
    Cell* key = stack::push(cells_of(*a)[i]);
    Cell* value = stack::push(cells_of(*a)[i + 1]);
    // Strict equality needs a single exact-key lookup and one strict value compare.
    if (op == kStrictEqual) {
      Cell* found = hashtable::find(table_of(*b), key, kStrictEqual);
      if (!found) return 1;
      Cell* other = stack::push(found[1]);
      if (dead(*other) || actions::compare_values(value, other, kStrictEqual) != 0) return 1;
      continue;
    }
    bool matched = false;
    int32_t bucket = -1;
    int32_t start = 0;
    int32_t step = 0;
    // Under looser ops, several keys of [b] may equal [key]. Each one is tried, and a match of any
    // one value is enough.
    while (Cell* found = hashtable::next_equal(table_of(*b), key, bucket, start, step)) {
      Cell* other = stack::push(found[1]);
      if (!dead(*other) && actions::compare_values(value, other, value_op) == 0) {
        matched = true;
        break;
      }
      // The value that did not match is popped before the next candidate is tried.
      stack::pop(1);
    }
    if (!matched) return 1;
  }
  return 0;
}

// The make and to of map!: to refuses numbers.
Cell* make_map(Cell* spec, bool to) {
  int t = type_of(*spec);
  if (type_class::any_list(t)) {
    // A negative length counts as 0.
    int32_t n = std::max(block::length(*spec), 0);
    if (n % 2 != 0) fire(Err::script_invalid_arg, *spec);
    Cell* made = block::clone(spec, false, false);
    // Clearing the header and the table word makes the clone a plain block that init_cell can
    // index.
    made->header = T_block;
    made->data3 = 0;
    Cell* cells = cells_of(*made);
    // New-line markers are dropped from every key and value before they are stored.
    for (int32_t i = 0; i < n; ++i) set_new_line(cells[i], false);
    // The clone serves as both the cell and the block, so the map takes over the cloned cells
    // without copying them again.
    return init_cell(made, made, n);
  }
  // A number reserves room only with make; to rejects numbers. For example, make map! 10 allocates
  // 20 cells, and make map! 0 still allocates 2.
  if ((t == T_integer || t == T_float_) && !to) {
    int32_t n = cells::get_int_arg(spec);
    if (n < 0) fire(Err::script_out_of_range, *spec);
    if (n > kMaxEntries) fire(Err::internal_no_memory);
    return init_cell(stack::push(cells::none_value), nullptr, 2 * std::max(n, 1));
  }
  if (t == T_map) return copy(spec, stack::push(cells::unset_value), nullptr, false, nullptr);
  // Any other spec type reaches this error, which does not return.
  fire(Err::script_bad_to_arg, cells::make_datatype(T_map), *spec);
}

// The lexer's service: the block of a #[...] literal becomes a map! in
// place, keeping the cell's new-line marker.
void map_from_literal(Cell* cell) {
  StackScope scope;
  // The marker is kept apart, because setting the header to T_block clears it and init_cell saves
  // it from the header of the cell it is given.
  uint32_t marker = cell->header & kNewLineFlag;
  // The block is indexed in a data-stack cell, so it stays reachable while the table is made.
  Cell* slot = stack::push(*cell);
  slot->header = T_block;
  init_cell(slot, slot, cell_count(*slot));
  *cell = *slot;
  cell->header |= marker;
}

}  // namespace

// ---- Keys ---------------------------------------------------------------------

bool valid_key_type(int type) {
  // Any type not listed, such as block!, none! or logic!, is refused as a key.
  switch (type) {
    case T_string:
    case T_file:
    case T_url:
    case T_char_:
    case T_integer:
    case T_float_:
    case T_word:
    case T_set_word:
    case T_lit_word:
    case T_get_word:
    case T_refinement:
    case T_issue:
    case T_pair:
    case T_percent:
    case T_tuple:
    case T_binary:
    case T_time:
    case T_tag:
    case T_email:
    case T_date:
    case T_money:
    case T_ref:
    case T_point2d:
    case T_point3d:
      return true;
    default:
      return false;
  }
}

// ---- Constructors -----------------------------------------------------------------

Cell* init_cell(Cell* cell, const Cell* block, int32_t size) {
  StackScope scope;
  // Both null and either none type mean no block was given.
  bool given = block && type_of(*block) != T_none && type_of(*block) != kTypeNone;
  uint32_t marker = cell->header & kNewLineFlag;
  Cell made;
  if (!given) {
    // A fresh block always gets at least 2 cells, room for one pair.
    memory::Node node = memory::alloc_cells(static_cast<uint32_t>(std::max(size, 2)));
    set_series(made, T_block, node, 0, 0);
  } else if (series_head(*block) != 0) {
    made = *block::clone(block, false, false);
    made.header = T_block;
  } else {
    set_series(made, T_block, series_node(*block), 0, 0);
  }
  // The cell holds the block while its table is made, so that the block
  // stays reachable.
  *cell = made;
  // A given block sizes the table by the pairs it holds; otherwise by [size] / 2, so a size of 20
  // gives 10.
  int32_t pairs = given ? cell_count(made) / 2 : size / 2;
  memory::Node t = hashtable::make(std::max(pairs, 1), cell, hashtable::kMap, 1);
  cell->header = T_map | marker;
  // The head index is 0 and the fourth word holds the table node, as the map cell layout requires.
  cell->data1 = 0;
  cell->data3 = t;
  return cell;
}

Cell* push(const Cell& map) { return stack::push(map); }

// The table's size counts live entries only: set raises it when it revives a dead entry, and
// remove erases through the table.
int32_t count(const Cell& map) { return hashtable::record(table_of(map))->size; }

// ---- Reading and writing entries ---------------------------------------------------

Cell* lookup(const Cell& map, const Cell* key, int op) {
  // The key is copied so the table reads a local cell rather than the caller's.
  Cell probe = *key;
  // string! keys go through the text look-up unless the op is kSame.
  Cell* found = has_type(probe, T_string) && op != kSame ? hashtable::find_text(table_of(map), &probe, op)
                                                         : hashtable::find(table_of(map), &probe, op);
  if (!found) return nullptr;
  // The key's value cell: past the block's tail when the key is its last cell.
  Cell* value = found + 1;
  // A key stored as the block's last cell has no value cell inside the buffer; it is treated like
  // a dead entry.
  if (reinterpret_cast<uint8_t*>(value) >= block_buffer(map)->tail_ptr() || dead(*value)) return nullptr;
  return value;
}

Cell* set(Cell* map, Cell* key, Cell* value, bool case_sensitive, const Cell* path) {
  StackScope scope;
  // The look-up sees dead entries too, so a removed key is found again in its old place.
  Cell* found = hashtable::find(table_of(*map), key, case_sensitive ? kStrictEqual : kEqual);
  if (found) {
    hashtable::TableRecord* r = hashtable::record(table_of(*map));
    // Reviving a dead entry makes it live again, so the live count rises by one.
    if (dead(found[1])) r->size++;
    found[1] = plain(*value);
    return value;
  }
  // The key is normalised before the block changes, so a refused key raises with the map
  // untouched. It is kept on the data stack while compaction and allocation run.
  Cell* stored = stack::push(normalized(*key, path));
  compact_if_full(*map);
  memory::Node node = series_node(*map);
  // The offset is taken from the buffer's data start; the position below counts cells from the
  // head, which is what the table indexes.
  uint32_t at = cells::alloc_tail_bytes(node, 2 * kCell);
  Cell* pair = reinterpret_cast<Cell*>(memory::buffer_of(node)->data() + at);
  pair[0] = *stored;
  pair[1] = plain(*value);
  int32_t position = static_cast<int32_t>((at - memory::buffer_of(node)->head) / kCell);
  hashtable::put_at(table_of(*map), position);
  return value;
}

Cell* extend(Cell* map, Cell* block, bool case_sensitive) {
  int32_t n = std::max(block::length(*block), 0);
  if (n % 2 != 0) fire(Err::script_invalid_arg, *block);
  if (n == 0) return map;
  StackScope scope;
  memory::Node node = series_node(*map);
  // The sum is taken in 64 bits, so a large block cannot wrap around below the limit.
  uint64_t need = uint64_t{memory::buffer_of(node)->tail} + uint64_t{kCell} * static_cast<uint32_t>(n);
  if (need > 0x7FFFFFF0u) fire(Err::internal_no_memory);
  // Growing once in advance avoids repeated growth while set appends pairs one at a time.
  if (need > memory::buffer_of(node)->size) memory::expand_series_copy(node, static_cast<int64_t>(need));
  int32_t from = std::max(series_head(*block), 0);
  for (int32_t i = 0; i < n; i += 2) {
    // Drops the key and value pushed in the previous turn.
    scope.drop();
    Cell* key = stack::push(*block::cell_at(*block, from + i));
    Cell* value = stack::push(*block::cell_at(*block, from + i + 1));
    set(map, key, value, case_sensitive, nullptr);
  }
  return map;
}

bool foreach_set_words(const Cell* words, Cell* map, int32_t n) {
  int32_t first = std::max(series_head(*words), 0);
  for (int32_t k = 0; k < n; ++k) {
    Cell w = *block::cell_at(*words, first + k);
    // All words are checked before any is set, so a bad word leaves every word unchanged.
    if (!type_class::plain_word(type_of(w))) fire(Err::script_invalid_arg, w);
  }
  int32_t position = std::max(series_head(*map), 0);
  bool took = false;
  for (int32_t k = 0; k < n; ++k) {
    // A dead pair is passed over as a whole.
    while (position % 2 == 0 && position + 1 < cell_count(*map) && dead(cells_of(*map)[position + 1]))
      position += 2;
    Cell value = cells::none_value;
    if (position < cell_count(*map)) {
      // For example, over [a: 1 b: (dead)] with n = 2, the first step sets a and 1 and moves to 2.
      // The next step skips to 4, past the end, so both words get none and it answers false.
      value = position % 2 == 0 ? given_key(cells_of(*map)[position]) : plain(cells_of(*map)[position]);
      ++position;
      took = true;
    }
    Cell w = *block::cell_at(*words, first + k);
    cells::set_type(w, T_word);
    set_new_line(w, false);
    word::set(&w, value);
  }
  // The new position goes back into the walk copy's head index, ready for the next step.
  map->data1 = static_cast<uint32_t>(position);
  return took;
}

// ---- Actions -----------------------------------------------------------------------

Cell* make(Cell*, Cell* spec, int) { return make_map(spec, false); }

Cell* to(Cell*, Cell* spec, int) { return make_map(spec, true); }

Cell* reflect(Cell* map, int field_symbol) {
  // Resolving both sides compares canonical symbols, so a differently cased field word still
  // matches.
  uint32_t field = symbol::resolve(static_cast<uint32_t>(field_symbol));
  bool words = field == symbol::resolve(sym::words);
  bool values = field == symbol::resolve(sym::values);
  bool body = field == symbol::resolve(sym::body);
  if (!words && !values && !body) fire(Err::internal_not_done);
  int32_t live = count(*map);
  // Room for at least one cell, even for an empty map.
  Cell* result = block::push_new(std::max(body ? 2 * live : live, 1));
  for (int32_t i = 0; i + 1 < cell_count(*map); i += 2) {
    if (dead(cells_of(*map)[i + 1])) continue;
    if (words) {
      block::append_copy(result, given_key(cells_of(*map)[i]));
    } else if (values) {
      block::append_copy(result, plain(cells_of(*map)[i + 1]));
    } else {
      Cell key = plain(cells_of(*map)[i]);
      // Each body key starts a line, so a molded body shows one pair per line.
      set_new_line(key, true);
      block::append_copy(result, key);
      block::append_copy(result, plain(cells_of(*map)[i + 1]));
    }
  }
  return result;
}

int32_t form(Cell* map, Cell* buffer, Cell* part, int32_t limit) {
  // A map already being formed writes its cycle marker and stops there.
  if (cycle::mold_marker(map, buffer, &limit, false)) return limit;
  cycle::Scope scope(series_node(*map));
  bool wrote;
  return mold_entries(map, buffer, false, false, false, part, limit, 0, false, wrote);
}

int32_t mold(Cell* map, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  if (cycle::mold_marker(map, buffer, &limit, true)) return limit;
  cycle::Scope scope(series_node(*map));
  if (!only) limit = put_text(buffer, "#[", limit);
  if (part && limit <= 0) return limit;
  bool wrote;
  limit = mold_entries(map, buffer, only, all, flat, part, limit, indent, true, wrote);
  if (only || (part && limit <= 0)) return limit;
  // The closing bracket lines up with the line that opened the map.
  if (wrote && !flat && indent > 0) limit = cells::indent(buffer, indent, limit);
  return put_char(buffer, ']', limit);
}

Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell*, Cell*, int, bool case_sensitive, bool,
                bool, bool) {
  // A value means the path sets; otherwise it reads, and an absent key gives none.
  if (value) return set(parent, element, value, case_sensitive, path);
  Cell* found = lookup(*parent, element, case_sensitive ? kStrictEqual : kEqual);
  return found ? found : none_cell();
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_map)) return kNotComparable;
  switch (op) {
    case kEqual:
    case kNotEqual:
    case kStrictEqual:
    case kSame:
    case kFindEqual:
      return compare_maps(value1, value2, op);
    case kSort:
    case kCaseSort: {
      // Distinct maps have a fixed but meaningless order: their blocks'.
      memory::Node a = series_node(*value1);
      memory::Node b = series_node(*value2);
      return a < b ? -1 : a > b ? 1 : 0;
    }
    default:
      return kNotComparable;
  }
}

Cell* clear(Cell* map) {
  // Only the table is cleared; the block's cells are left where they are.
  hashtable::clear(table_of(*map));
  return map;
}

Cell* copy(Cell* map, Cell* result, Cell*, bool deep, Cell* types) {
  bool typed = deep && types;
  // A deep typed copy of a map caught in a cycle resets the cycle tracking before it raises.
  if (typed && cycle::find(series_node(*map))) {
    cycle::reset();
    fire(Err::internal_no_cycle);
  }
  StackScope scope;
  Cell* source = stack::push(*map);
  // The cell is retyped as a plain block at head 0 with no table, so block::clone copies the whole
  // key/value block.
  source->header = T_block;
  source->data1 = 0;
  source->data3 = 0;
  Cell* block = block::clone(source, deep && !types, false);
  // The copied table is tied to the new block's node, so the copy needs no new index.
  memory::Node t = hashtable::copy(table_of(*map), series_node(*block));
  block->header = T_map;
  block->data3 = t;
  // Only now, under a cycle scope, are nested values of the given types copied.
  if (typed) {
    cycle::Scope walk(series_node(*map));
    block::copy_nested_of_types(block, 1, cell_count(*block), 2, true, types);
  }
  *result = *block;
  return result;
}

Cell* find(Cell* map, Cell* key, Cell*, bool, bool case_sensitive, bool same, bool, Cell*, Cell*, bool, bool, bool,
           bool) {
  // A missing key and a dead entry both answer none.
  int op = same ? kSame : case_sensitive ? kStrictEqual : kEqual;
  Cell* value = lookup(*map, key, op);
  if (!value) return stack::push(cells::none_value);
  // The cell before the value is its key.
  return stack::push(given_key(value[-1]));
}

int32_t length_q(Cell* map) { return count(*map); }

Cell* put(Cell* map, Cell* key, Cell* value, bool case_sensitive) {
  return set(map, key, value, case_sensitive, nullptr);
}

Cell* remove(Cell* map, Cell*, Cell* key) {
  // remove on a map needs a key.
  if (!key) fire(Err::script_missing_arg);
  Cell probe = *key;
  // Removal always matches the key exactly, whatever case-sensitivity the caller asked for.
  Cell* found = hashtable::find(table_of(*map), &probe, kStrictEqual);
  // Only a live entry is erased; a key that is absent or already dead leaves the map unchanged.
  if (found && !dead(found[1])) hashtable::erase(table_of(*map), found);
  return map;
}

void select_by_lookup(Cell* map, const Cell* key, int op) {
  Cell* value = lookup(*map, key, op);
  *map = value ? plain(*value) : cells::none_value;
}

Cell* select(Cell* map, Cell* key, Cell*, bool, bool case_sensitive, bool same, bool, Cell*, Cell*, bool, bool) {
  // The answer is written over a pushed copy, so the argument cell is left alone.
  Cell* answer = stack::push(*map);
  select_in_place(answer, key, case_sensitive, same);
  return answer;
}

// ---- Registration ------------------------------------------------------------------

void init_type() {
  datatype::register_type(datatype::Registration(T_map, "map!")
                              .own<A_make>(make)
                              .own<A_reflect>(reflect)
                              .own<A_to>(to)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_eval_path>(eval_path)
                              .own<A_compare>(compare)
                              .own<A_clear>(clear)
                              .own<A_copy>(copy)
                              .own<A_find>(find)
                              .own<A_length_q>(length_q)
                              .own<A_put>(put)
                              .own<A_remove>(remove)
                              .own<A_select>(select));
  // From here on, every table fill normalises the keys it indexes.
  hashtable::normalize_key = normalize_stored_key;
  lexer::hooks.make_map = map_from_literal;
}

}  // namespace kiv::map

namespace kiv {
void init_type_map() { map::init_type(); }
}  // namespace kiv
