// map!: an unordered set of keys, each with one value, found by hashing.
//
// A map cell: header, head index (always 0: a map is never positioned,
// except the private copy that foreach walks), node of the key/value block,
// node of its hash table (hashtable kind 1). Cell 2i of the block is a key
// and cell 2i + 1 its value.
//
// Removing an entry clears its value cell's header to 0 and leaves the key
// in place: the entry is dead, every walk skips it, and setting the same key
// again revives it in its old place. Dead entries are squeezed out of the
// block (and the table rebuilt) when an insertion finds the table full, so a
// map that keeps adding and removing keys stays as large as its live
// entries need.
//
// Keys are normalised when stored: the four word types become set-word!,
// string-like keys (and binary!) are copied from their head so that later
// changes of the value given do not reach the map, and every other allowed
// type is kept as it is.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/memory.h"

namespace kiv::map {

// The types a key may have.
bool valid_key_type(int type);

// Makes [cell] a map! over the key/value block [block] (which must start at
// its buffer's head and is taken over, not copied), or over a new empty block
// of [size] cells when [block] is null or none!. The table indexes the
// pairs; a key repeated under strict equality keeps its first place and
// takes the later value, and the later pair leaves the block. A key of a
// type that maps refuse raises script/invalid-path. [cell] must stay
// reachable by the collector (a data-stack cell, say). Answers [cell].
Cell* init_cell(Cell* cell, const Cell* block, int32_t size);
// A copy of [map] pushed on the data stack.
Cell* push(const Cell& map);
// The number of live entries.
int32_t count(const Cell& map);

// The value stored under [key] (looked up with the comparison [op]), or
// null when the key is absent or its entry dead. Valid until the next
// allocation.
Cell* lookup(const Cell& map, const Cell* key, int op);
// What select answers for [key] written over [map], the cell holding the
// map!: a copy of its value, or none. [key] lies on the data stack.
inline void select_in_place(Cell* map, const Cell* key, bool case_sensitive, bool same);
inline void set_selected(Cell* map, const Cell* found);
// select_in_place's look-up under [op] for any key, out of line.
void select_by_lookup(Cell* map, const Cell* key, int op);
// Stores [value] under [key]: a new key is normalised and appended, a dead
// entry revived, a live one's value replaced. [path] names the path in the
// invalid-path error of a refused key (null: none). Answers [value].
Cell* set(Cell* map, Cell* key, Cell* value, bool case_sensitive, const Cell* path);

// The work of the extend native: adds the key/value pairs of [block] (an
// even number of values from its head, else script/invalid-arg), later
// pairs winning. Answers [map].
Cell* extend(Cell* map, Cell* block, bool case_sensitive);

// One step of foreach over [map] (a copy whose head index is the walk's
// position): sets the [n] words of the block [words] to the next cells,
// skipping dead pairs and giving set-word! keys as word!, and moves the
// position past them. Words left over at the end get none. Answers true
// when at least one cell was taken.
bool foreach_set_words(const Cell* words, Cell* map, int32_t n);

// The actions.
Cell* make(Cell* proto, Cell* spec, int type);
Cell* to(Cell* proto, Cell* spec, int type);
Cell* reflect(Cell* map, int field_symbol);
int32_t form(Cell* map, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* map, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);
int32_t compare(Cell* value1, Cell* value2, int op);
Cell* clear(Cell* map);
Cell* copy(Cell* map, Cell* result, Cell* part, bool deep, Cell* types);
Cell* find(Cell* map, Cell* key, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match);
int32_t length_q(Cell* map);
Cell* put(Cell* map, Cell* key, Cell* value, bool case_sensitive);
Cell* remove(Cell* map, Cell* part, Cell* key);
Cell* select(Cell* map, Cell* key, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse);

void init_type();

// The table indexing a map's keys, in its value's fourth word.
inline memory::Node table_of(const Cell& map) { return map.data3; }
// A removed entry's value cell has a header of 0.
inline bool dead(const Cell& value) { return value.header == 0; }

// A string! key's look-up, the commonest, in line for the action entry:
// lookup's way without its copy of the key (which lies on the data stack,
// which never moves), the found value copied as plain() does, moved as two
// words (the new-line marker lies in the first).
inline void select_in_place(Cell* map, const Cell* key, bool case_sensitive, bool same) {
  if (!has_type(*key, T_string) || same)
    return select_by_lookup(map, key, same ? kSame : case_sensitive ? kStrictEqual : kEqual);
  set_selected(map, hashtable::find_text(table_of(*map), key, case_sensitive ? kStrictEqual : kEqual));
}

// select's answer from [found], the key cell that a look-up in [map]'s
// table answered (or null), written over [map].
inline void set_selected(Cell* map, const Cell* found) {
  const Cell* value = found ? found + 1 : nullptr;
  if (!value || reinterpret_cast<const uint8_t*>(value) >= memory::buffer_of(series_node(*map))->tail_ptr() ||
      dead(*value)) {
    *map = cells::none_value;
    return;
  }
  static_assert(std::endian::native == std::endian::little, "the header is the first word's low half");
  uint64_t w[2];
  std::memcpy(w, value, sizeof w);
  w[0] &= ~uint64_t{kNewLineFlag};
  std::memcpy(map, w, sizeof w);
}

}  // namespace kiv::map
