#include "runtime/core/symbol.h"

#include "runtime/core/collector.h"

#include <cstring>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/hash.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/series.h"

namespace kiv::symbol {

using memory::buffer_of;
using memory::Node;
using memory::SeriesBuffer;
namespace bucket = hashtable::bucket;

namespace {

// Room of the symbol-table block, and the size hint of its intern table
// (which makes 16,384 buckets).
constexpr uint32_t kTableRoom = 4000;
constexpr int32_t kInternHint = 4000;

Node g_block = memory::kNullNode;   // the symbol! cells; id = position + 1
Node g_intern = memory::kNullNode;  // kind-2 table over g_block

// The name of a new symbol, copied out of the caller's memory before the
// symbol is allocated (the caller's bytes may lie in a movable buffer).
std::vector<char> g_name_copy;
// UTF-8 of a string value being interned.
std::vector<uint8_t> g_utf8;

inline Cell* cell_at(int32_t position) {
  return reinterpret_cast<Cell*>(buffer_of(g_block)->head_ptr()) + position;
}

// Appends a symbol to the table at [bkt] of the intern table; answers its id.
uint32_t add_symbol(uint32_t bkt, const char* bytes, size_t n, int32_t alias) {
  g_name_copy.assign(bytes, bytes + n);
  // The cell first (as unset!), so the collector never meets a half-made
  // symbol; then the name buffer; the type goes in last.
  cells::alloc_tail_in_buffer(g_block);
  auto position = static_cast<int32_t>(count()) - 1;
  hashtable::occupy(g_intern, bkt, position);
  Node name = memory::alloc_bytes(static_cast<uint32_t>(n + 1));
  SeriesBuffer* b = buffer_of(name);
  if (n) std::memcpy(b->head_ptr(), g_name_copy.data(), n);
  b->head_ptr()[n] = 0;
  b->tail = b->head + static_cast<uint32_t>(n);
  Cell* c = cell_at(position);
  c->data1 = static_cast<uint32_t>(alias);
  c->data2 = 0;
  c->data3 = name;
  c->header = T_symbol;
  return static_cast<uint32_t>(position) + 1;
}

// The name bytes of a symbol cell.
inline const char* name_of(const Cell& c) { return reinterpret_cast<const char*>(buffer_of(c.data3)->head_ptr()); }
inline size_t length_of(const Cell& c) { return buffer_of(c.data3)->used(); }

// Compares two UTF-8 names code point by code point, ignoring case unless
// [exact]; a byte that does not decode counts as its own value.
int32_t compare_names_text(const char* a, size_t na, const char* b, size_t nb, bool exact) {
  auto pa = reinterpret_cast<const uint8_t*>(a);
  auto pb = reinterpret_cast<const uint8_t*>(b);
  const uint8_t* ea = pa + na;
  const uint8_t* eb = pb + nb;
  while (pa < ea && pb < eb) {
    int32_t ca;
    int32_t cb;
    const uint8_t* qa = unicode::decode_utf8_char(pa, ea, ca);
    const uint8_t* qb = unicode::decode_utf8_char(pb, eb, cb);
    if (ca < 0) ca = *pa;
    if (cb < 0) cb = *pb;
    pa = qa;
    pb = qb;
    auto ua = static_cast<uint32_t>(ca);
    auto ub = static_cast<uint32_t>(cb);
    int32_t d = exact ? (ua < ub ? -1 : ua > ub ? 1 : 0) : unicode::compare_ignoring_case(ua, ub);
    if (d) return d < 0 ? -1 : 1;
  }
  if (pa < ea) return 1;
  if (pb < eb) return -1;
  return 0;
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  if (!has_type(*value2, T_symbol)) return kNotComparable;
  bool exact = op == kStrictEqual || op == kCaseSort;
  return compare_names_text(name_of(*value1), length_of(*value1), name_of(*value2), length_of(*value2), exact);
}

}  // namespace

void init() {
  g_block = memory::alloc_cells(kTableRoom);
  Cell block{T_block, 0, g_block, 0};
  g_intern = hashtable::make(kInternHint, &block, hashtable::kWords, 1);
  collector::add_root_node(&g_block);
  collector::add_root_table(&g_intern);
}

uint32_t intern(const char* bytes, size_t n, bool case_insensitive) {
  hashtable::grow_if_full(g_intern);
  hashtable::TableRecord* r = hashtable::record(g_intern);
  const uint32_t* flags = hashtable::flags_of(r);
  const int32_t* keys = hashtable::keys_of(r);
  const Cell* cells = cell_at(0);
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t start = hash::hash_symbol_name(bytes, n) & mask;
  // One walk along the probe sequence serves both passes: an exact match
  // (or, when asked, any-case match) answers at once; otherwise the first
  // any-case match met before the empty bucket is the spelling the new
  // symbol becomes an alias of.
  int64_t alias_of_match = -1;
  uint32_t i = start;
  for (uint32_t step = 1;; ++step) {
    if (bucket::is_empty(flags, i)) break;
    if (bucket::is_live(flags, i)) {
      const Cell& c = cells[keys[i]];
      if (length_of(c) == n) {
        const char* name = name_of(c);
        if (hashtable::compare_names(name, bytes, n, !case_insensitive) == 0)
          return static_cast<uint32_t>(keys[i]) + 1;
        if (alias_of_match < 0 && !case_insensitive && hashtable::compare_names(name, bytes, n, false) == 0)
          alias_of_match = keys[i] + 1;
      }
    }
    i = (i + step) & mask;
    if (i == start) {
      // No empty bucket: cannot happen below the load bound; grow and retry.
      hashtable::resize(g_intern, r->buckets + 1);
      return intern(bytes, n, case_insensitive);
    }
  }
  // The alias names the canonical spelling: after the table was resized the
  // first spelling met may itself be an alias.
  int32_t alias = alias_of_match < 0 ? -1 : static_cast<int32_t>(resolve(static_cast<uint32_t>(alias_of_match)));
  return add_symbol(i, bytes, n, alias);
}

uint32_t intern_string(const Cell& str, int32_t limit) {
  uint32_t chars = series::items_from_head(str).count;
  if (limit >= 0 && static_cast<uint32_t>(limit) < chars) chars = static_cast<uint32_t>(limit);
  g_utf8.resize(size_t{chars} * 4 + 1);
  unicode::TextRef text = unicode::text_of(str);
  if (text.head < 0) text.head = 0;
  uint32_t n = unicode::to_utf8_into(text, g_utf8.data(), static_cast<int32_t>(chars), false);
  return intern(reinterpret_cast<const char*>(g_utf8.data()), n, false);
}

Cell* cell(uint32_t id) { return cell_at(static_cast<int32_t>(id) - 1); }

void make_string(uint32_t id) {
  if (cell(id)->data2 != 0) return;
  Node name = cell(id)->data3;
  SeriesBuffer* b = buffer_of(name);
  Node text = unicode::load_utf8_new(unicode::bytes_in(name, b->head), b->used());
  cell(id)->data2 = text;
}

Cell* get(uint32_t id) {
  make_string(id);
  return cell(id);
}

uint32_t resolve(uint32_t id) {
  auto alias = static_cast<int32_t>(cell(id)->data1);
  return alias > 0 ? static_cast<uint32_t>(alias) : id;
}

int32_t alias_of(uint32_t id) { return static_cast<int32_t>(cell(id)->data1); }

const char* name(uint32_t id) { return name_of(*cell(id)); }

size_t name_length(uint32_t id) { return length_of(*cell(id)); }

Cell string_of(uint32_t id) { return Cell{T_string, 0, get(id)->data2, 0}; }

const char* get_c_string(uint32_t id) {
  Node text = get(id)->data2;
  SeriesBuffer* b = buffer_of(text);
  uint32_t unit = b->unit() ? b->unit() : 1;
  if (b->tail + unit > b->size) b = memory::expand_series_copy(text, int64_t{b->size} + 16);
  std::memset(b->tail_ptr(), 0, unit);
  return reinterpret_cast<const char*>(b->head_ptr());
}

uint32_t count() { return g_block ? buffer_of(g_block)->length() : 0; }

memory::Node table_block() { return g_block; }
memory::Node intern_table() { return g_intern; }

void register_type() {
  datatype::register_type(datatype::Registration(T_symbol, "symbol!").own<A_compare>(compare));
}

}  // namespace kiv::symbol

namespace kiv {
void init_type_symbol() { symbol::register_type(); }
}  // namespace kiv
