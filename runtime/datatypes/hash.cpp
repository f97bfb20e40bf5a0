// hash!: a block whose cells are indexed by a companion hash table
// (hashtable kind 0), so that find and select hash instead of scanning.
//
// A hash! cell is a block cell whose fourth word holds the table's node.
// Everything else is block!'s: the block actions keep the table in step as
// they change cells, and the series! actions that reorder or drop cells in
// place call series::rehash_hook, installed here, which rebuilds the table
// over the whole buffer (or makes one for a new hash! whose fourth word is
// still 0). This unit only builds and copies tables, re-indexes after sort
// and trim, and writes the "make hash! [...]" text form.
#include <algorithm>

#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/hashtable.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/block_modify.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::hash_block {

namespace {

inline int32_t cell_count(const Cell& h) {
  return static_cast<int32_t>(memory::buffer_of(series_node(h))->used() / sizeof(Cell));
}

// Makes [h] (a reachable cell) a hash! over its block with a new table that
// indexes every cell of the buffer, whatever the head index.
void index_new(Cell* h) {
  cells::set_type(*h, T_hash);
  h->data3 = 0;
  Cell whole = *h;
  whole.data1 = 0;
  memory::Node table = hashtable::make(std::max(cell_count(*h), 1), &whole, hashtable::kHash, 1);
  h->data3 = table;
}

// series::rehash_hook: the table indexes the whole buffer again after its
// cells were reordered or dropped in place.
void rehash(Cell* h) {
  if (h->data3 == memory::kNullNode) {
    index_new(h);
    return;
  }
  hashtable::rebuild(h->data3, cell_count(*h));
}

}  // namespace

Cell* copy(Cell* hash, Cell* result, Cell* part, bool deep, Cell* types) {
  bool whole = series_head(*hash) == 0 && !part && !deep && !types;
  Cell* made = block::copy(hash, result, part, deep, types);
  cells::set_type(*made, T_hash);
  made->data3 = 0;
  // A plain copy of the whole block has the same cells in the same places,
  // so the table is copied instead of rebuilt.
  if (whole && hash->data3 != memory::kNullNode) {
    memory::Node table = hashtable::copy(hash->data3, series_node(*made));
    made->data3 = table;
  } else {
    index_new(made);
  }
  return made;
}

Cell* to(Cell* proto, Cell* spec, int) {
  if (has_type(*spec, T_hash)) return copy(spec, stack::push(cells::unset_value), nullptr, false, nullptr);
  Cell* made = block::to(proto, spec, T_block);
  index_new(made);
  return made;
}

Cell* make(Cell* proto, Cell* spec, int type) {
  Cell* made;
  switch (type_of(*spec)) {
    case T_integer:
    case T_float_: {
      int32_t n = cells::get_int_arg(spec);
      made = block::push_new(n <= 0 ? 1 : n);
      break;
    }
    case T_block:
      made = block::clone(spec, false, false);
      break;
    case T_hash:
      return copy(spec, stack::push(cells::unset_value), nullptr, false, nullptr);
    default:
      return to(proto, spec, type);
  }
  index_new(made);
  return made;
}

int32_t mold(Cell* hash, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  if (!only) {
    constexpr char kPrefix[] = "make hash! ";
    string::append_c_string(buffer, kPrefix);
    limit -= static_cast<int32_t>(sizeof kPrefix - 1);
    if (part && limit <= 0) return limit;
  }
  return block::mold(hash, buffer, only, all, flat, part, limit, indent);
}

Cell* sort(Cell* hash, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable) {
  Cell* sorted = block::sort(hash, case_sensitive, skip, comparator, part, all, reverse, stable);
  rehash(hash);
  return sorted;
}

Cell* trim(Cell* hash, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with) {
  Cell* trimmed = block::trim(hash, head, tail, automatic, lines, all, with);
  rehash(hash);
  return trimmed;
}

void init_type() {
  datatype::register_type(datatype::Registration(T_hash, "hash!")
                              .own<A_make>(make)
                              .own<A_to>(to)
                              .own<A_mold>(mold)
                              .own<A_copy>(copy)
                              .own<A_sort>(sort)
                              .own<A_trim>(trim)
                              .inherit({A_reflect, A_form, A_eval_path, A_compare, A_modify})
                              .inherit_range(A_append, A_clear)
                              .inherit_range(A_find, A_select)
                              .inherit_range(A_skip, A_take));
  series::rehash_hook = rehash;
}

}  // namespace kiv::hash_block

namespace kiv {
void init_type_hash() { hash_block::init_type(); }
}  // namespace kiv
