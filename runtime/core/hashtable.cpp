#include "runtime/core/epoch.h"
#include "runtime/core/hashtable.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/core/case_folding.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/hash.h"
#include "runtime/core/hash_value.h"
#include "runtime/core/int_table.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/typed_array.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"

namespace kiv::hashtable {

uint32_t node_epoch = 0;
bool collection_running = false;
bool node_compaction = true;
NormalizeKey normalize_key = nullptr;

using memory::buffer_of;
using memory::SeriesBuffer;

namespace {

namespace b = bucket;

// ---- Small helpers ---------------------------------------------------------

inline Node node(int32_t field) { return static_cast<Node>(field); }
inline int32_t field(Node n) { return static_cast<int32_t>(n); }

int32_t upper_for(uint32_t buckets) { return static_cast<int32_t>(kLoad * buckets); }
int32_t upper_rounded_for(uint32_t buckets) { return static_cast<int32_t>(kLoad * buckets + 0.5); }
uint32_t buckets_for_hint(int32_t hint) { return round_up_pow2(static_cast<uint32_t>(hint / kLoad)); }
uint32_t at_least_4(uint32_t n) { return n < 4 ? 4 : n; }

// The argument of a growth step: the same count when most occupied buckets
// are deleted (a cleaning), else one more (doubling after rounding up).
int32_t growth_argument(const TableRecord* r) { return r->size * 2 < r->buckets ? r->buckets - 1 : r->buckets + 1; }

// Cells of the values block.
inline Cell* cells_of(const TableRecord* r) {
  return reinterpret_cast<Cell*>(buffer_of(node(r->values))->head_ptr());
}
inline int32_t block_length(const TableRecord* r) {
  return static_cast<int32_t>(buffer_of(node(r->values))->used() / sizeof(Cell));
}

// Kinds 0-1: the bucket pairs, one per bucket; null for other kinds. A
// pair holds the hash of a live bucket's key and its keys entry, or an
// empty or deleted mark, so that a probe reads one place and goes to the
// flags and keys arrays only to change them. The marks are negative values
// no chain number reaches; a fresh array is all bytes kPairFill (empty).
struct Pair {
  uint32_t hash;
  int32_t key;
};
constexpr uint8_t kPairFill = 0x80;
constexpr int32_t kEmptyKey = static_cast<int32_t>(0x80808080u);
constexpr int32_t kDeletedKey = kEmptyKey + 1;
inline Pair* pairs_of(const TableRecord* r) {
  return r->hashes ? reinterpret_cast<Pair*>(buffer_of(node(r->hashes))->data()) : nullptr;
}
Node make_pairs(uint32_t buckets) { return make_filled(buckets * static_cast<uint32_t>(sizeof(Pair)), kPairFill); }

// Kind 0: the index array (one bucket number + 1 per cell position, -1 for
// none) and the chain array (1-based chain numbers to chain nodes, 0 once
// emptied).
inline int32_t* index_of(const TableRecord* r) {
  return reinterpret_cast<int32_t*>(buffer_of(node(r->indexes))->data());
}
inline int32_t index_capacity(const TableRecord* r) {
  return static_cast<int32_t>(buffer_of(node(r->indexes))->size / 4);
}
inline Node chain_node(const TableRecord* r, int32_t c) {
  return static_cast<Node>(typed_array::pick_int(node(r->chains), static_cast<uint32_t>(c)));
}
inline int32_t chain_count(const TableRecord* r) {
  return static_cast<int32_t>(typed_array::length(node(r->chains)) / 4);
}
inline int32_t* items_of(Node chain) { return reinterpret_cast<int32_t*>(buffer_of(chain)->head_ptr()); }
inline int32_t items_count(Node chain) { return static_cast<int32_t>(buffer_of(chain)->used() / 4); }

// Record tables: the record at a byte offset of the records block.
inline Cell* record_at(const TableRecord* r, int32_t offset) {
  return reinterpret_cast<Cell*>(buffer_of(node(r->values))->head_ptr() + offset);
}

constexpr uint32_t kEqualityOps = (1u << kEqual) | (1u << kStrictEqual) | (1u << kSame) | (1u << kStrictWordEqual) |
                                   (1u << kSymbolEqual) | (1u << kFindEqual);
inline bool is_equality(int op) { return op >= 0 && op < 32 && ((kEqualityOps >> op) & 1); }

// A text value's code points from its head, in place: [unit] is 1, 2 or 4.
struct TextRun {
  const uint8_t* p;
  uint32_t count;
  uint32_t unit;
};

// The run of a text cell; false when its buffer has no text unit width (or
// no buffer), which leaves the decision to the compare action.
inline bool text_run(const Cell& c, TextRun& run) {
  Node n = series_node(c);
  if (n == memory::kNullNode) return false;
  SeriesBuffer* buf = buffer_of(n);
  uint32_t unit = buf->unit();
  if (unit != 1 && unit != 2 && unit != 4) return false;
  // Units 1, 2 and 4 are shifts of 0, 1 and 2.
  uint32_t shift = unit >> 1;
  uint32_t total = buf->used() >> shift;
  int32_t head = series_head(c);
  uint32_t from = head <= 0 ? 0 : static_cast<uint32_t>(head) < total ? static_cast<uint32_t>(head) : total;
  run = TextRun{buf->head_ptr() + (size_t{from} << shift), total - from, unit};
  return true;
}

// text_run for one-byte text alone: false as well for wider text.
// Kept apart from text_run: the usual key's probe skips its unit tests
// and shifts (mapselect runs about 1% fewer instructions).
inline bool byte_run(const Cell& c, TextRun& run) {
  Node n = series_node(c);
  if (n == memory::kNullNode) return false;
  SeriesBuffer* buf = buffer_of(n);
  if (buf->unit() != 1) return false;
  uint32_t total = buf->used();
  int32_t head = series_head(c);
  uint32_t from = head <= 0 ? 0 : static_cast<uint32_t>(head) < total ? static_cast<uint32_t>(head) : total;
  run = TextRun{buf->head_ptr() + from, total - from, 1};
  return true;
}

inline uint32_t code_point_at(const TextRun& run, uint32_t i) {
  switch (run.unit) {
    case 1:
      return run.p[i];
    case 2: {
      uint16_t u;
      std::memcpy(&u, run.p + size_t{i} * 2, 2);
      return u;
    }
    default: {
      uint32_t u;
      std::memcpy(&u, run.p + size_t{i} * 4, 4);
      return u;
    }
  }
}

// Whether [n] bytes at [a] and [b] are the same, for [n] from the size
// of [Word] to twice it: an overlapping head and tail word each.
template <class Word>
inline bool same_head_and_tail(const uint8_t* a, const uint8_t* b, uint32_t n) {
  Word a0, a1, b0, b1;
  std::memcpy(&a0, a, sizeof a0);
  std::memcpy(&b0, b, sizeof b0);
  std::memcpy(&a1, a + n - sizeof a1, sizeof a1);
  std::memcpy(&b1, b + n - sizeof b1, sizeof b1);
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

// The same for [n] from 4 to 16.
inline bool same_short_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  return n >= 8 ? same_head_and_tail<uint64_t>(a, b, n) : same_head_and_tail<uint32_t>(a, b, n);
}

// Whether [n] bytes at [a] and [b] are the same. Short runs, the usual
// keys, are compared as an overlapping head and tail word instead of
// through a call.
inline bool same_bytes(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n >= 4 && n <= 16) return same_short_bytes(a, b, static_cast<uint32_t>(n));
  return std::memcmp(a, b, n) == 0;
}

// The equality of two texts of one type as the text compare action decides
// it under the equality codes, without calling it: the same number of code
// points from the heads, each pair equal, or with [fold] equal once both
// are mapped to upper case. Answers 1 (equal) or 0 (different).
//
// The walk by code points, for texts of different widths or that differ in
// their bytes, is kept out of line: most keys compared are the same bytes.
// Two ASCII code points are folded here: the runtime's case mapping maps
// a-z to A-Z and leaves the rest of ASCII alone, as the text hash assumes.
[[gnu::noinline]] int code_point_equality(const TextRun& ra, const TextRun& rb, bool fold) {
  auto ascii_upper = [](uint32_t c) { return c - 'a' < 26 ? c - 0x20 : c; };
  for (uint32_t i = 0; i < ra.count; ++i) {
    uint32_t ca = code_point_at(ra, i);
    uint32_t cb = code_point_at(rb, i);
    if (ca == cb) continue;
    if (!fold) return 0;
    bool same = (ca | cb) < 0x80 ? ascii_upper(ca) == ascii_upper(cb) : unicode::to_upper(ca) == unicode::to_upper(cb);
    if (!same) return 0;
  }
  return 1;
}

inline int run_equality(const TextRun& ra, const TextRun& rb, bool fold) {
  if (ra.count != rb.count) return 0;
  if (ra.unit == rb.unit) {
    if (same_bytes(ra.p, rb.p, size_t{ra.count} * ra.unit)) return 1;
    if (!fold) return 0;
  }
  return code_point_equality(ra, rb, fold);
}

// run_equality of two text cells, or -1 when a buffer has no text unit
// width and the compare action must decide.
int text_equality(const Cell& a, const Cell& b, bool fold) {
  TextRun ra;
  TextRun rb;
  if (!text_run(a, ra) || !text_run(b, rb)) return -1;
  return run_equality(ra, rb, fold);
}

// Holds nodes that nothing refers to yet on the data stack, so that the
// collector keeps them while more is allocated; the stack is restored when
// the guard goes.
class Guard {
 public:
  Guard() : top_(stack::top) {}
  ~Guard() { stack::top = top_; }
  Cell* hold(TypeId type, Node n, uint32_t extra = 0) { return stack::push(Cell{type, 0, n, extra}); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Cell* top_;
};

// Turns node compaction off for a scope; restores it on the way out, also
// when an error unwinds.
class CompactionOff {
 public:
  CompactionOff() : saved_(node_compaction) { node_compaction = false; }
  ~CompactionOff() { node_compaction = saved_; }
  CompactionOff(const CompactionOff&) = delete;
  CompactionOff& operator=(const CompactionOff&) = delete;

 private:
  bool saved_;
};

// A scratch set of chain numbers, so that an operation visits each chain
// once. It lives on the heap for the life of the process.
int_table::Table* g_seen = nullptr;
int_table::Table* seen_set() {
  if (!g_seen) g_seen = int_table::make(1024);
  return g_seen;
}
// True the first time [c] is asked about since the last clear.
bool first_visit(int32_t c) { return int_table::put(seen_set(), c, 0) == 0; }
void clear_seen() {
  if (g_seen && g_seen->size) int_table::clear(g_seen);
}

// The lowering scratch buffer for symbol names.
std::vector<uint8_t> g_lower_scratch;
constexpr size_t kLowerScratchSize = 256;

// ---- Kind 0 -----------------------------------------------------------------

void grow_hash(Node t, int32_t m);

// Grows the index array so that it holds an entry for [position].
void ensure_index_room(Node t, int32_t position) {
  TableRecord* r = record(t);
  SeriesBuffer* ix = buffer_of(node(r->indexes));
  if (static_cast<int64_t>(ix->size) > int64_t{position} * 4) return;
  ix = memory::expand_series_fill(node(r->indexes), int64_t{position} * 8, 0xFF);
  ix->tail = ix->size;
}

// Adds [position] to the group of live bucket [i], making the group a chain
// when it held one cell.
void join_group(Node t, uint32_t i, int32_t position) {
  TableRecord* r = record(t);
  int32_t key = keys_of(r)[i];
  Node chain;
  if (key >= 0) {
    Guard guard;
    chain = typed_array::make(kChainArrayRoom, 1);
    guard.hold(T_binary, chain);
    typed_array::append_int(chain, key);
    typed_array::append_int(node(record(t)->chains), field(chain));
    r = record(t);
    keys_of(r)[i] = -chain_count(r);
    pairs_of(r)[i].key = -chain_count(r);
  } else {
    chain = chain_node(r, -key);
  }
  typed_array::append_int(chain, position);
  index_of(record(t))[position] = static_cast<int32_t>(i) + 1;
}

// The arrays of a table as one call sees them. reload() after anything that
// may allocate (a generic compare, a chain or index array growing).
struct View {
  Node t;
  TableRecord* r;
  uint32_t* flags;
  int32_t* keys;
  Pair* pairs;
  Cell* cells;
  uint32_t mask;
  explicit View(Node table) : t(table) { reload(); }
  void reload() {
    r = record(t);
    flags = flags_of(r);
    keys = keys_of(r);
    pairs = pairs_of(r);
    cells = cells_of(r);
    mask = static_cast<uint32_t>(r->buckets) - 1;
  }
};

// Equality of a stored key with the probe key under [op]: the same type,
// then integer! and text under the equality codes in place, else the
// compare action (after which the view is reloaded: [stored], and [key]
// when it lies in the block, are then stale).
//
// Keys are read where they lie, never copied whole: a 16-byte copy of a
// cell its caller has just written in narrower stores cannot be forwarded
// from the store buffer and would hold every lookup back until the
// previous one retires, serialising their cache misses.
inline bool matches(View& v, const Cell* stored, const Cell* key, int op) {
  if (type_of(*stored) != type_of(*key)) return false;
  if (type_of(*key) == T_integer && is_equality(op)) return stored->data2 == key->data2;
  if (type_class::any_string(type_of(*key)) && (op == kEqual || op == kStrictEqual || op == kFindEqual)) {
    int decided = text_equality(*stored, *key, op != kStrictEqual);
    if (decided >= 0) return decided == 1;
  }
  bool equal = actions::compare(const_cast<Cell*>(stored), const_cast<Cell*>(key), op);
  v.reload();
  return equal;
}

// The hash of a probe key; integer! inline, string! without the dispatch
// on its type.
inline uint32_t key_hash(const Cell& key) {
  switch (type_of(key)) {
    case T_integer: return hashing::fmix32(key.data2);
    case T_string: return hashing::hash_string(key, 0);
    default: return hashing::hash_value(key, 0);
  }
}

// The walk shared by the insertions: answers the bucket to fill (the last
// deleted one passed, else the empty one that ended the walk), or -1 after
// a full cycle with no deleted bucket; stops early with [found] set when
// [same] accepts a live bucket.
template <class Same>
int64_t insertion_target(View& v, uint32_t hash, bool& found, bool& was_empty, Same&& same) {
  uint32_t start = hash & v.mask;
  uint32_t i = start;
  int64_t deleted = -1;
  found = false;
  was_empty = false;
  for (uint32_t step = 1;; ++step) {
    int32_t k = v.pairs[i].key;
    if (k == kEmptyKey) break;
    if (k == kDeletedKey) {
      deleted = i;
    } else if (same(i)) {
      found = true;
      return i;
    }
    i = (i + step) & v.mask;
    if (i == start) return deleted;
  }
  if (deleted >= 0) return deleted;
  was_empty = true;
  return i;
}

int put_hash(Node t, int32_t position) {
  TableRecord* r = record(t);
  if (r->occupied >= r->upper) grow_hash(t, growth_argument(r));
  ensure_index_room(t, position);
  View v(t);
  if (v.r->stamp == 0 && hashing::identity_hashed(v.cells[position])) v.r->stamp = field(node_epoch + 1);
  bool found;
  bool was_empty;
  uint32_t hash = key_hash(v.cells[position]);
  int64_t target = insertion_target(v, hash, found, was_empty, [&](uint32_t i) {
    if (v.pairs[i].hash != hash) return false;
    int32_t k = v.pairs[i].key;
    const Cell* rep = k >= 0 ? v.cells + k : v.cells + items_of(chain_node(v.r, -k))[0];
    return matches(v, rep, v.cells + position, kEqual);
  });
  if (found) {
    join_group(t, static_cast<uint32_t>(target), position);
    return 0;
  }
  if (target < 0) {
    rebuild(t, v.r->buckets + 1);
    return 2;
  }
  auto i = static_cast<uint32_t>(target);
  if (was_empty) v.r->occupied++;
  b::set_live(v.flags, i);
  v.keys[i] = position;
  v.pairs[i] = Pair{hash, position};
  v.r->size++;
  index_of(v.r)[position] = static_cast<int32_t>(i) + 1;
  return 0;
}

// ---- Kind 1 -----------------------------------------------------------------

// Indexes the key cell at [position], whose hash is [hash].
int put_map(Node t, int32_t position, uint32_t hash) {
  TableRecord* r = record(t);
  if (r->occupied >= r->upper) resize(t, r->buckets + 1);
  View v(t);
  bool found;
  bool was_empty;
  int64_t target = insertion_target(v, hash, found, was_empty, [&](uint32_t i) {
    return v.pairs[i].hash == hash && matches(v, v.cells + v.pairs[i].key, v.cells + position, kStrictEqual);
  });
  if (found) return 0;
  if (target < 0) {
    resize(t, v.r->buckets + 1);
    return put_map(t, position, hash);
  }
  auto i = static_cast<uint32_t>(target);
  if (was_empty) v.r->occupied++;
  b::set_live(v.flags, i);
  v.keys[i] = position;
  v.pairs[i] = Pair{hash, position};
  v.r->size++;
  return 0;
}

// Finds a key cell whose hash is [hash] in a kind-1 or kind-2 table.
Cell* find_key(Node t, const Cell* key, int op, uint32_t hash) {
  View v(t);
  uint32_t start = hash & v.mask;
  uint32_t i = start;
  if (v.pairs) {
    for (uint32_t step = 1;; ++step) {
      Pair pair = v.pairs[i];
      if (pair.key == kEmptyKey) return nullptr;
      if (pair.hash == hash && pair.key != kDeletedKey && matches(v, v.cells + pair.key, key, op))
        return v.cells + pair.key;
      i = (i + step) & v.mask;
      if (i == start) return nullptr;
    }
  }
  for (uint32_t step = 1;; ++step) {
    uint32_t bits = b::bits(v.flags, i);
    if (bits & b::kEmptyBit) return nullptr;
    if (bits == 0) {
      int32_t position = v.keys[i];
      if (matches(v, v.cells + position, key, op)) return v.cells + position;
    }
    i = (i + step) & v.mask;
    if (i == start) return nullptr;
  }
}

// find_key for a string! key under kEqual, kStrictEqual or kFindEqual in a
// table that keeps its hashes, for the usual keys: one-byte text, looked
// for among stored one-byte string! keys with the same bytes. The
// key's text is read once, and a stored key only when its hash is the
// key's. Stored keys of another type never match a string!. Anything else
// (other text on either side, bytes that differ where folding may still
// match them, no hash cache) goes to find_key from the first bucket: it
// walks the same buckets and decides each as this walk would, nothing
// here having side effects.
// The hashes of the short ASCII texts looked up last, by the node of their
// buffer: a key looked up again and again (a literal in a loop) is hashed
// once. An entry answers only for a key of its node whose bytes are its
// own, under the seed it was made with, so a text changed in place or a
// node reused is hashed afresh and nothing ever needs dropping. ASCII text
// hashes by the fixed table of blocks alone, whatever case mapping is
// installed.
struct TextHash {
  Node node;
  uint32_t count;
  uint32_t hash;
  uint32_t seed;
  uint8_t bytes[16];
};
constexpr uint32_t kTextHashes = 64;
TextHash text_hashes[kTextHashes];

// hash_text_bytes of the [count] bytes at [p], the text of node [n],
// noted in its entry when they are 4 to 16 ASCII bytes.
// Only ASCII is noted: its hash is the fixed table's alone, whatever case
// mapping is installed.
[[gnu::noinline]] uint32_t text_hash_noted(Node n, const uint8_t* p, uint32_t count) {
  uint32_t h = hashing::hash_text_bytes(p, count);
  if (count < 4 || count > sizeof TextHash::bytes) return h;
  for (uint32_t i = 0; i < count; ++i)
    if (p[i] >= 0x80) return h;
  uint32_t seed = hash::seed();
  TextHash& e = text_hashes[n & (kTextHashes - 1)];
  e.node = n;
  e.count = count;
  e.hash = h;
  e.seed = seed;
  std::memcpy(e.bytes, p, count);
  return h;
}

// The hash noted for the run [k] of the buffer of node [n], in [hash]:
// false when no entry holds its bytes. An entry holds 4 to 16 bytes (a
// node of 0, none).
inline bool noted_hash(Node n, const TextRun& k, uint32_t& hash) {
  const TextHash& e = text_hashes[n & (kTextHashes - 1)];
  if (e.node != n || e.count != k.count || e.seed != hash::seed() || !same_short_bytes(e.bytes, k.p, k.count))
    return false;
  hash = e.hash;
  return true;
}

// hash_text_bytes of the run [k] of the buffer of node [n].
inline uint32_t text_hash(Node n, const TextRun& k) {
  uint32_t hash;
  return noted_hash(n, k, hash) ? hash : text_hash_noted(n, k.p, k.count);
}

// The walk from the key's hash (see find_text_key below), given the
// table's record [r] (with its bucket pairs), the key's run [k] and its
// [hash]. [Short]: the run is 4 to 16 bytes. Every other way out is a
// tail call, so that the walk saves no registers.
template <bool Short>
[[gnu::always_inline]] inline Cell* walk_text(Node t, const TableRecord* r, const Cell* key, int op, const TextRun& k,
                                              uint32_t hash) {
  const Pair* pairs = pairs_of(r);
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t start = hash & mask;
  uint32_t i = start;
  for (uint32_t step = 1;; ++step) {
    Pair pair = pairs[i];
    if (pair.key == kEmptyKey) return nullptr;
    if (pair.hash == hash && pair.key != kDeletedKey) {
      Cell* stored = cells_of(r) + pair.key;
      if (has_type(*stored, T_string)) {
        TextRun s;
        if (!byte_run(*stored, s)) return find_key(t, key, op, hash);
        if (s.count == k.count) {
          if (Short ? same_short_bytes(s.p, k.p, k.count) : same_bytes(s.p, k.p, k.count)) return stored;
          if (op != kStrictEqual) return find_key(t, key, op, hash);
        }
      }
    }
    i = (i + step) & mask;
    if (i == start) return nullptr;
  }
}

[[gnu::noinline]] Cell* find_text_key(Node t, const Cell* key, int op) {
  TextRun k;
  if (!byte_run(*key, k)) return find_key(t, key, op, key_hash(*key));
  uint32_t hash = text_hash(series_node(*key), k);
  const TableRecord* r = record(t);
  if (!r->hashes) return find_key(t, key, op, hash);
  return walk_text<false>(t, r, key, op, k, hash);
}

// Finds a map! key: a word!, lit-word! or get-word! is looked up as a
// set-word! (its hash, by symbol, is the same), the caller's cell left as
// it is.
Cell* find_map_key(Node t, Cell key, int op, uint32_t hash) {
  switch (type_of(key)) {
    case T_word:
    case T_lit_word:
    case T_get_word:
      cells::set_type(key, T_set_word);
      break;
    default:
      break;
  }
  return find_key(t, &key, op, hash);
}

// ---- Kind 0 find ------------------------------------------------------------

// Whether position [p] lies in the search window of a kind-0 find: at or
// after [head] (before it with [last]), at an offset from it (counted
// backward with [reverse]) that is a multiple of [skip].
inline bool in_window(int32_t p, int32_t head, int32_t skip, bool reverse, bool last) {
  if (last ? p >= head : p < head) return false;
  if (skip == 1) return true;
  int64_t offset = reverse ? int64_t{head} - 1 - p : int64_t{p} - head;
  return offset % skip == 0;
}

// The best candidate of a chain whose first cell matched the key: in the
// window, the comparison under [op] answering true, the smallest position
// (the largest with [reverse]); -1 when none.
int32_t best_of_chain(View& v, int32_t chain_number, const Cell* key, int32_t head, int32_t skip, int op, bool reverse,
                      bool last) {
  int32_t best = -1;
  int32_t count = items_count(chain_node(v.r, chain_number));
  for (int32_t n = 0; n < count; ++n) {
    int32_t p = items_of(chain_node(v.r, chain_number))[n];
    if (!in_window(p, head, skip, reverse, last)) continue;
    if (best >= 0 && (reverse ? p < best : p > best)) continue;
    if (matches(v, v.cells + p, key, op)) best = p;
  }
  return best;
}

Cell* find_hash(Node t, const Cell* key, int32_t head, int32_t skip, int op, bool reverse, bool last) {
  if (skip < 1) skip = 1;
  View v(t);
  uint32_t hash = key_hash(*key);
  uint32_t start = hash & v.mask;
  uint32_t i = start;
  for (uint32_t step = 1;; ++step) {
    Pair pair = v.pairs[i];
    if (pair.key == kEmptyKey) return nullptr;
    if (pair.hash == hash && pair.key != kDeletedKey) {
      int32_t k = pair.key;
      if (k >= 0) {
        // A lone cell is its whole group: once it equals the key under op
        // 0, it is the answer when it lies in the window and the comparison
        // under [op] agrees.
        if (matches(v, v.cells + k, key, kEqual)) {
          if (in_window(k, head, skip, reverse, last) && (op == kEqual || matches(v, v.cells + k, key, op)))
            return v.cells + k;
        }
      } else if (matches(v, v.cells + items_of(chain_node(v.r, -k))[0], key, kEqual)) {
        int32_t best = best_of_chain(v, -k, key, head, skip, op, reverse, last);
        if (best >= 0) return v.cells + best;
      }
    }
    i = (i + step) & v.mask;
    if (i == start) return nullptr;
  }
}

// ---- Records ------------------------------------------------------------------

// The live bucket of a record key, or -1.
int64_t find_record(const TableRecord* r, Node key) {
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t start = hashing::fmix32(key) & mask;
  uint32_t i = start;
  const uint32_t* f = flags_of(r);
  const int32_t* keys = keys_of(r);
  for (uint32_t step = 1;; ++step) {
    if (b::is_empty(f, i)) return -1;
    if (b::is_live(f, i) && record_at(r, keys[i])->data1 == key) return i;
    i = (i + step) & mask;
    if (i == start) return -1;
  }
}

// Places a record offset in the first empty bucket of its key's probe
// sequence (the table holds no deleted bucket and has room).
void place_record(TableRecord* r, Node key, int32_t offset) {
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t i = hashing::fmix32(key) & mask;
  uint32_t* f = flags_of(r);
  for (uint32_t step = 1; !b::is_empty(f, i); ++step) i = (i + step) & mask;
  b::set_live(f, i);
  keys_of(r)[i] = offset;
  r->size++;
  r->occupied++;
}

void rebuild_hash(Node t, int32_t m) {
  uint32_t epoch = node_epoch;
  TableRecord* r = record(t);
  r->stamp = 0;
  r->size = 0;
  r->occupied = 0;
  uint32_t n = at_least_4(round_up_pow2(static_cast<uint32_t>(1.5 * m)));
  typed_array::clear(node(r->chains));
  Node flags = make_filled(b::array_bytes(n), 0xAA);
  record(t)->flags = field(flags);
  Node keys = make_zeroed(n * 4);
  record(t)->keys = field(keys);
  Node hashes = make_pairs(n);
  r = record(t);
  r->hashes = field(hashes);
  r->buckets = static_cast<int32_t>(n);
  r->upper = upper_for(n);
  fill(t, 0, 1);
  r = record(t);
  if (r->stamp != 0) r->stamp = field(epoch + 1);
}

void rebuild_records(Node t, int32_t m) {
  uint32_t epoch = node_epoch;
  Guard guard;
  TableRecord* r = record(t);
  int32_t width = r->indexes;
  Node old_values = node(r->values);
  guard.hold(T_block, old_values);
  uint32_t n = at_least_4(round_up_pow2(static_cast<uint32_t>(m < 1 ? 1 : m)));
  Node flags = make_filled(b::array_bytes(n), 0xAA);
  guard.hold(T_binary, flags);
  Node keys = make_zeroed(n * 4);
  guard.hold(T_binary, keys);
  uint32_t live = static_cast<uint32_t>(record(t)->size);
  Node values = memory::alloc_cells(live ? live * static_cast<uint32_t>(width / 16) : 1);
  r = record(t);
  r->flags = field(flags);
  r->keys = field(keys);
  r->values = field(values);
  r->buckets = static_cast<int32_t>(n);
  r->upper = upper_rounded_for(n);
  r->size = 0;
  r->occupied = 0;
  uint32_t old_used = buffer_of(old_values)->used();
  for (uint32_t off = 0; off + width <= old_used; off += width) {
    const Cell* old = reinterpret_cast<const Cell*>(buffer_of(old_values)->head_ptr() + off);
    if (old->header != kLiveRecord) continue;
    uint32_t at = cells::alloc_tail_bytes(values, static_cast<uint32_t>(width));
    std::memcpy(buffer_of(values)->data() + at, buffer_of(old_values)->head_ptr() + off, width);
    r = record(t);
    place_record(r, static_cast<Node>(record_at(r, static_cast<int32_t>(at))->data1), static_cast<int32_t>(at));
  }
  record(t)->stamp = field(epoch + 1);
}

// Re-inserts the live records in place after node renumbering; removed
// records drop out of the buckets.
void rehash_records(Node t) {
  TableRecord* r = record(t);
  refill(node(r->flags), 0xAA);
  r->size = 0;
  r->occupied = 0;
  int32_t width = r->indexes;
  uint32_t used = buffer_of(node(r->values))->used();
  for (uint32_t off = 0; off + width <= used; off += width) {
    const Cell* rec = record_at(r, static_cast<int32_t>(off));
    if (rec->header == kLiveRecord) place_record(r, static_cast<Node>(rec->data1), static_cast<int32_t>(off));
  }
  r->stamp = field(node_epoch + 1);
}

// The hash of the key held by a bucket, for rehashing.
uint32_t stored_hash(const TableRecord* r, int32_t key) {
  if (r->kind >= kRecords) return hashing::fmix32(record_at(r, key)->data1);
  return hashing::hash_value(cells_of(r)[key], 0);
}

// Rehashes the live buckets in place into [n] buckets with the kick-out
// scheme: each live key, taken in bucket order, is carried to the first
// empty bucket of its new probe sequence; a key not yet carried that sits
// there is swapped out and carried on in turn. Hashes come from the cache
// when the table has one. Sets `buckets`; the caller sets `upper` and
// `occupied`.
void rehash_into(Node t, uint32_t n) {
  Guard guard;
  Node fresh_node = make_filled(b::array_bytes(n), 0xAA);
  guard.hold(T_binary, fresh_node);
  auto old_buckets = static_cast<uint32_t>(record(t)->buckets);
  if (n > old_buckets) {
    SeriesBuffer* k = memory::expand_series_copy(node(record(t)->keys), int64_t{n} * 4);
    k->tail = k->size;
    if (record(t)->hashes) {
      SeriesBuffer* h = memory::expand_series_copy(node(record(t)->hashes), int64_t{n} * sizeof(Pair));
      h->tail = h->size;
    }
  }
  TableRecord* r = record(t);
  uint32_t* old_flags = flags_of(r);
  auto* fresh = reinterpret_cast<uint32_t*>(buffer_of(fresh_node)->data());
  int32_t* keys = keys_of(r);
  Pair* pairs = pairs_of(r);
  uint32_t mask = n - 1;
  for (uint32_t j = 0; j < old_buckets; ++j) {
    if (!b::is_live(old_flags, j)) continue;
    int32_t carried = keys[j];
    uint32_t carried_hash = pairs ? pairs[j].hash : stored_hash(r, carried);
    b::set_deleted(old_flags, j);
    for (;;) {
      uint32_t i = carried_hash & mask;
      for (uint32_t step = 1; !b::is_empty(fresh, i); ++step) i = (i + step) & mask;
      b::set_live(fresh, i);
      if (i < old_buckets && b::is_live(old_flags, i)) {
        std::swap(carried, keys[i]);
        uint32_t displaced = pairs ? pairs[i].hash : stored_hash(r, carried);
        if (pairs) pairs[i].hash = carried_hash;
        carried_hash = displaced;
        b::set_deleted(old_flags, i);
        continue;
      }
      keys[i] = carried;
      if (pairs) pairs[i].hash = carried_hash;
      break;
    }
  }
  r->flags = field(fresh_node);
  r->buckets = static_cast<int32_t>(n);
  // The pairs take their keys from the new layout: a rehash leaves no
  // deleted bucket.
  if (pairs)
    for (uint32_t i = 0; i < n; ++i) pairs[i].key = b::is_live(fresh, i) ? keys[i] : kEmptyKey;
}

// Kind-0 growth: the buckets are rehashed from the hash cache into the
// bucket count a rebuild for [m] would have (so the block is not read), and
// the index array is pointed at the new buckets.
void grow_hash(Node t, int32_t m) {
  uint32_t n = at_least_4(round_up_pow2(static_cast<uint32_t>(1.5 * m)));
  while (record(t)->size >= upper_for(n)) n *= 2;
  rehash_into(t, n);
  TableRecord* r = record(t);
  r->upper = upper_for(n);
  r->occupied = r->size;
  const uint32_t* f = flags_of(r);
  const int32_t* keys = keys_of(r);
  int32_t* index = index_of(r);
  for (uint32_t i = 0; i < n; ++i) {
    if (!b::is_live(f, i)) continue;
    int32_t k = keys[i];
    if (k >= 0) {
      index[k] = static_cast<int32_t>(i) + 1;
      continue;
    }
    Node chain = chain_node(r, -k);
    const int32_t* items = items_of(chain);
    for (int32_t c = 0, count = items_count(chain); c < count; ++c) index[items[c]] = static_cast<int32_t>(i) + 1;
  }
}

// Applies a position map to every stored position of the cells in
// [lo, hi): single buckets once, each chain once.
template <class F>
void remap_positions(Node t, int32_t lo, int32_t hi, F&& map) {
  TableRecord* r = record(t);
  int32_t* index = index_of(r);
  int32_t cap = index_capacity(r);
  int32_t* keys = keys_of(r);
  const uint32_t* f = flags_of(r);
  for (int32_t p = lo; p < hi && p < cap; ++p) {
    int32_t bkt = index[p] - 1;
    if (bkt < 0 || bkt >= r->buckets || !b::is_live(f, static_cast<uint32_t>(bkt))) continue;
    int32_t k = keys[bkt];
    if (k >= 0) {
      keys[bkt] = map(k);
      if (Pair* pairs = pairs_of(r)) pairs[bkt].key = keys[bkt];
    } else if (first_visit(-k)) {
      Node chain = chain_node(r, -k);
      int32_t* items = items_of(chain);
      for (int32_t n = 0, c = items_count(chain); n < c; ++n) items[n] = map(items[n]);
    }
  }
  clear_seen();
}

}  // namespace

// ---- Utilities ------------------------------------------------------------------

uint32_t round_up_pow2(uint32_t n) {
  if (n <= 1) return 1;
  n -= 1;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  return n + 1;
}

Node make_zeroed(uint32_t n) { return make_filled(n, 0); }

Node make_filled(uint32_t n, uint8_t byte) {
  Node s = memory::alloc_bytes(n);
  refill(s, byte);
  return s;
}

void refill(Node series, uint8_t byte) {
  SeriesBuffer* buf = buffer_of(series);
  std::memset(buf->data(), byte, buf->size);
  buf->head = 0;
  buf->tail = buf->size;
}

const uint8_t* lower_ascii(const char* bytes, size_t n) {
  if (g_lower_scratch.size() < n || g_lower_scratch.empty())
    g_lower_scratch.resize(n > kLowerScratchSize ? n : kLowerScratchSize);
  for (size_t i = 0; i < n; ++i) {
    auto c = static_cast<uint8_t>(bytes[i]);
    g_lower_scratch[i] = c >= 0x41 && c <= 0x5A ? c | 0x60 : c;
  }
  return g_lower_scratch.data();
}

int compare_names(const char* a, const char* b, size_t n, bool exact) {
  if (exact) return std::memcmp(a, b, n);
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<uint8_t>(a[i]);
    auto y = static_cast<uint8_t>(b[i]);
    if (x == y) continue;
    if (x >= 0x41 && x <= 0x5A) x |= 0x20;
    if (y >= 0x41 && y <= 0x5A) y |= 0x20;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---- Making ---------------------------------------------------------------------

Node make(int32_t hint, const Cell* block_in, int32_t kind, int32_t value_cells) {
  bool has_block = block_in && type_of(*block_in) != T_none && type_of(*block_in) != kTypeNone;
  Cell block = has_block ? *block_in : cells::none_value;
  Guard guard;
  if (hint < 4) hint = 4;
  if (kind == kWords) {
    if (g_lower_scratch.empty()) g_lower_scratch.resize(kLowerScratchSize);
    if (value_cells == 2 && has_block) {
      Node t = make_zeroed(sizeof(TableRecord));
      guard.hold(T_hash, node(record(static_cast<Node>(block.data1))->values), t);
      return copy_words_table(&block, t);
    }
    if (hint >= 4000) hint *= 2;
  }
  Node values;
  if (kind >= kRecords || !has_block) {
    values = memory::alloc_cells(static_cast<uint32_t>(hint));
  } else {
    values = series_node(block);
  }
  Cell* holder = guard.hold(T_hash, values);
  Node t = make_zeroed(sizeof(TableRecord));
  holder->data3 = t;
  uint32_t buckets = buckets_for_hint(hint);
  TableRecord* r = record(t);
  r->kind = kind;
  r->values = field(values);
  r->buckets = static_cast<int32_t>(buckets);
  r->upper = upper_for(buckets);
  if (kind >= kRecords) {
    r->indexes = (value_cells + 1) * static_cast<int32_t>(sizeof(Cell));
    r->stamp = field(node_epoch + 1);
  }
  Node flags = make_filled(b::array_bytes(buckets), 0xAA);
  record(t)->flags = field(flags);
  Node keys = make_zeroed(buckets * 4);
  record(t)->keys = field(keys);
  if (kind == kHash || kind == kMap) {
    Node hashes = make_pairs(buckets);
    record(t)->hashes = field(hashes);
  }
  if (kind == kHash) {
    Node index = make_filled(static_cast<uint32_t>(hint) * 4, 0xFF);
    record(t)->indexes = field(index);
    Node chains = typed_array::make(kChainArrayRoom, 1);
    record(t)->chains = field(chains);
  }
  if (has_block && kind == kHash) fill(t, series_head(block), 1);
  if (has_block && kind == kMap) fill(t, series_head(block), 2);
  return t;
}

// ---- Indexing -------------------------------------------------------------------

int put_at(Node t, int32_t position) {
  switch (record(t)->kind) {
    case kHash:
      return put_hash(t, position);
    case kMap:
      return put_map(t, position, key_hash(cells_of(record(t))[position]));
    default:
      return 0;
  }
}

Cell* put_value(Node t, Cell* cell, int& rebuilt) {
  auto position = static_cast<int32_t>(cell - cells_of(record(t)));
  rebuilt = put_at(t, position);
  return cells_of(record(t)) + position;
}

Cell* put(Node t, Cell* cell) {
  int rebuilt;
  return put_value(t, cell, rebuilt);
}

void fill(Node t, int32_t start, int32_t step) {
  if (start < 0) start = 0;
  if (step < 1) step = 1;
  int32_t kind = record(t)->kind;
  if (kind == kHash) {
    for (int32_t p = start; p < block_length(record(t)); p += step)
      if (put_hash(t, p) == 2) return;
    return;
  }
  if (kind != kMap) return;
  // One pass: the pairs kept slide down to [w] as repeated keys leave the
  // block, so that many repeats cost no more than distinct keys.
  int32_t length = block_length(record(t));
  int32_t p = start, w = start;
  while (p < length) {
    int32_t advance = std::min(step, length - p);
    // The key is hashed once, for the lookup and the insertion.
    Cell key = cells_of(record(t))[p];
    uint32_t hash = key_hash(key);
    Cell* found = find_map_key(t, key, kStrictEqual, hash);
    Cell* cells = cells_of(record(t));
    if (!found) {
      if (w != p)
        for (int32_t k = 0; k < advance; ++k) cells[w + k] = cells[p + k];
      put_map(t, w, hash);
      if (normalize_key) normalize_key(node(record(t)->values), w);
      w += advance;
      p += advance;
      continue;
    }
    // A repeated key: the first keeps its place and takes the later value;
    // the repeated pair leaves the block.
    auto first = static_cast<int32_t>(found - cells);
    if (p + 1 < length) cells[first + 1] = cells[p + 1];
    p += advance;
  }
  if (w < length) {
    buffer_of(node(record(t)->values))->tail -= static_cast<uint32_t>((length - w) * sizeof(Cell));
    epoch::shrunk();
  }
}

// ---- Lookup ---------------------------------------------------------------------

namespace {

void refresh_if_stale(Node t) {
  TableRecord* r = record(t);
  if (r->stamp != 0 && static_cast<uint32_t>(r->stamp) != node_epoch + 1) refresh(t);
}

}  // namespace

Cell* find(Node t, const Cell* key, int32_t head, int32_t skip, int op, bool reverse, bool last) {
  // Only kind 0 has positions to search from.
  if (record(t)->kind != kHash) return find(t, key, op);
  refresh_if_stale(t);
  return find_hash(t, key, head, skip, op, reverse || last, last);
}

Cell* find(Node t, const Cell* key, int op) {
  refresh_if_stale(t);
  switch (record(t)->kind) {
    case kHash:
      return find_hash(t, key, 0, 1, op, false, false);
    case kMap:
      switch (type_of(*key)) {
        case T_word:
        case T_lit_word:
        case T_get_word:
          return find_map_key(t, *key, op, key_hash(*key));
        case T_string:
          if (op == kEqual || op == kStrictEqual || op == kFindEqual) return find_text_key(t, key, op);
          return find_key(t, key, op, key_hash(*key));
        default:
          return find_key(t, key, op, key_hash(*key));
      }
    case kWords:
      return find_key(t, key, op, key_hash(*key));
    default:
      return nullptr;
  }
}

namespace {
[[gnu::noinline]] Cell* find_text_stale(Node t, const Cell* key, int op) {
  refresh(t);
  return find_text_key(t, key, op);
}
}  // namespace

// The walk itself is taken in here: a string! key's look-up in a map! is
// the commonest, and a call less pays.
Cell* find_text(Node t, const Cell* key, int op) {
  const TableRecord* r = record(t);
  if (r->stamp != 0 && static_cast<uint32_t>(r->stamp) != node_epoch + 1) return find_text_stale(t, key, op);
  // A key whose hash was noted walks here; any other through find_text_key.
  TextRun k;
  uint32_t hash;
  if (!r->hashes || !byte_run(*key, k) || !noted_hash(series_node(*key), k, hash)) return find_text_key(t, key, op);
  return walk_text<true>(t, r, key, op, k, hash);
}

Cell* next_equal(Node t, const Cell* key, int32_t& bkt, int32_t& start, int32_t& step) {
  View v(t);
  uint32_t hash = key_hash(*key);
  if (bkt == -1) {
    uint32_t s = hash & v.mask;
    start = static_cast<int32_t>(s) + 1;
    bkt = static_cast<int32_t>(s);
    step = 0;
  }
  auto i = static_cast<uint32_t>(bkt) & v.mask;
  for (;;) {
    if (step > 0 && i == static_cast<uint32_t>(start - 1)) return nullptr;
    uint32_t bits = b::bits(v.flags, i);
    if (bits & b::kEmptyBit) return nullptr;
    int32_t position = v.keys[i];
    bool same_hash = !v.pairs || v.pairs[i].hash == hash;
    step++;
    i = (i + static_cast<uint32_t>(step)) & v.mask;
    bkt = static_cast<int32_t>(i);
    if (bits == 0 && same_hash && matches(v, v.cells + position, key, kEqual)) return v.cells + position;
  }
}

// ---- Removal and position maintenance ---------------------------------------------

void erase_at(Node t, int32_t position) {
  TableRecord* r = record(t);
  if (r->kind == kMap) {
    Cell* value = cells_of(r) + position + 1;
    if (position + 1 < block_length(r) && value->header != 0) {
      value->header = 0;
      r->size--;
    }
    return;
  }
  if (r->kind != kHash || position < 0 || position >= index_capacity(r)) return;
  int32_t* index = index_of(r);
  int32_t bkt = index[position] - 1;
  if (bkt < 0 || bkt >= r->buckets || !b::is_live(flags_of(r), static_cast<uint32_t>(bkt))) return;
  index[position] = -1;
  int32_t k = keys_of(r)[bkt];
  if (k < 0) {
    Node chain = chain_node(r, -k);
    int32_t off = typed_array::find_int(chain, position);
    if (off >= 0) typed_array::remove_at(chain, static_cast<uint32_t>(off), 4);
    if (items_count(chain) > 0) return;
    typed_array::poke_int(node(r->chains), static_cast<uint32_t>(-k), 0);
    keys_of(r)[bkt] = -k;
  } else if (k != position) {
    return;
  }
  b::set_deleted(flags_of(r), static_cast<uint32_t>(bkt));
  pairs_of(r)[bkt].key = kDeletedKey;
  r->size--;
}

void erase(Node t, Cell* cell) { erase_at(t, static_cast<int32_t>(cell - cells_of(record(t)))); }

void remove_range(Node t, int32_t position, int32_t count) {
  TableRecord* r = record(t);
  if (r->kind != kHash || count <= 0 || position < 0) return;
  int32_t length = block_length(r);
  if (position >= length) return;
  if (count > length - position) count = length - position;
  if (position == 0 && count == length) {
    r->size = 0;
    r->occupied = 0;
    refill(node(r->flags), 0xAA);
    refill(node(r->hashes), kPairFill);
    refill(node(r->indexes), 0xFF);
    typed_array::clear(node(r->chains));
    return;
  }
  for (int32_t p = position; p < position + count; ++p) erase_at(t, p);
}

int shift_indexes(Node t, int32_t offset, int32_t position, int32_t count, bool move) {
  if (count > kShiftLimit) return 1;
  if (record(t)->kind != kHash) return 0;
  if (count < 0) count = 0;
  int32_t end = position + count;
  remap_positions(t, position, end, [&](int32_t p) { return p >= position && p < end ? p + offset : p; });
  if (!move) return 0;
  if (offset < 0) {
    for (int32_t p = position + offset; p < position; ++p) erase_at(t, p);
  } else if (offset > 0) {
    int64_t need = (int64_t{count} + position + offset) * 4;
    SeriesBuffer* ix = buffer_of(node(record(t)->indexes));
    if (ix->size < need) {
      ix = memory::expand_series_fill(node(record(t)->indexes), need * 2, 0xFF);
      ix->tail = ix->size;
    }
  }
  int32_t from = position;
  int32_t to = position + offset;
  if (to < 0) return 0;
  ensure_index_room(t, (from > to ? from : to) + count - 1);
  int32_t* index = index_of(record(t));
  std::memmove(index + to, index + from, sizeof(int32_t) * static_cast<size_t>(count));
  // The entries left behind belong to no cell.
  if (offset > 0) {
    for (int32_t p = from; p < to && p < from + count; ++p) index[p] = -1;
  } else {
    for (int32_t p = (to + count > from ? to + count : from); p < from + count; ++p) index[p] = -1;
  }
  return 0;
}

void move_range(Node t, int32_t destination, int32_t source, int32_t count) {
  if (record(t)->kind != kHash || count <= 0) return;
  if (source <= destination && destination < source + count) return;
  int32_t d = destination - source;
  if (d > 0) d -= count - 1;
  bool forward = d > 0;
  int32_t lo = forward ? source : source + d;
  int32_t hi = forward ? source + count + d : source + count;
  ensure_index_room(t, hi - 1);
  remap_positions(t, lo, hi, [&](int32_t p) {
    if (p >= source && p < source + count) return p + d;
    if (forward && p >= source + count && p < source + count + d) return p - count;
    if (!forward && p >= source + d && p < source) return p + count;
    return p;
  });
  int32_t* index = index_of(record(t));
  std::vector<int32_t> moved(index + source, index + source + count);
  if (forward) {
    std::memmove(index + source, index + source + count, sizeof(int32_t) * static_cast<size_t>(d));
    std::memcpy(index + source + d, moved.data(), sizeof(int32_t) * moved.size());
  } else {
    std::memmove(index + destination + count, index + destination,
                 sizeof(int32_t) * static_cast<size_t>(source - destination));
    std::memcpy(index + destination, moved.data(), sizeof(int32_t) * moved.size());
  }
}

// ---- Whole-table operations ---------------------------------------------------------

Node copy(Node t, Node values) {
  Guard guard;
  Cell* holder = guard.hold(T_hash, values);
  Node nt = memory::copy_series(t);
  holder->data3 = nt;
  record(nt)->values = field(values);
  Node flags = memory::copy_series(node(record(t)->flags));
  record(nt)->flags = field(flags);
  Node keys = memory::copy_series(node(record(t)->keys));
  record(nt)->keys = field(keys);
  if (record(t)->hashes) {
    Node hashes = memory::copy_series(node(record(t)->hashes));
    record(nt)->hashes = field(hashes);
  }
  if (record(t)->kind == kHash) {
    Node index = memory::copy_series(node(record(t)->indexes));
    record(nt)->indexes = field(index);
    Node chains = memory::copy_series(node(record(t)->chains));
    record(nt)->chains = field(chains);
    for (int32_t c = 1, n = chain_count(record(nt)); c <= n; ++c) {
      Node chain = chain_node(record(nt), c);
      if (chain == memory::kNullNode) continue;
      Node dup = memory::copy_series(chain);
      typed_array::poke_int(node(record(nt)->chains), static_cast<uint32_t>(c), field(dup));
    }
  }
  return nt;
}

void clear(Node t) {
  TableRecord* r = record(t);
  r->size = 0;
  r->occupied = 0;
  SeriesBuffer* values = buffer_of(node(r->values));
  values->tail = values->head;
  epoch::shrunk();
  refill(node(r->flags), 0xAA);
  if (r->hashes) refill(node(r->hashes), kPairFill);
  if (r->kind == kHash) {
    refill(node(r->indexes), 0xFF);
    typed_array::clear(node(r->chains));
  }
}

void rebuild(Node t, int32_t m) {
  CompactionOff hold;
  switch (record(t)->kind) {
    case kHash:
      rebuild_hash(t, m);
      break;
    case kRecords:
    case kOwnerRecords:
      rebuild_records(t, m);
      break;
    default:
      resize(t, m);
      break;
  }
}

void resize(Node t, int32_t m) {
  TableRecord* r = record(t);
  if (r->kind == kHash) {
    rebuild(t, m);
    return;
  }
  uint32_t n = at_least_4(round_up_pow2(m < 1 ? 1u : static_cast<uint32_t>(m)));
  int32_t upper = upper_rounded_for(n);
  // A map! keeps removed keys in their buckets: they count too.
  int32_t held = r->kind == kMap ? r->occupied : r->size;
  if (held >= upper) return;
  rehash_into(t, n);
  r = record(t);
  r->upper = upper;
  if (r->kind != kMap) r->occupied = r->size;
}

void refresh(Node t) {
  TableRecord* r = record(t);
  if (r->stamp == 0 || static_cast<uint32_t>(r->stamp) == node_epoch + 1 || collection_running) return;
  if (r->kind == kHash) {
    rebuild(t, block_length(r));
  } else if (r->kind >= kRecords) {
    rehash_records(t);
  }
}

Node copy_words_table(const Cell* context, Node new_table) {
  Node source = static_cast<Node>(context->data1);
  std::memcpy(record(new_table), record(source), sizeof(TableRecord));
  Node values = memory::copy_series(node(record(new_table)->values));
  record(new_table)->values = field(values);
  Node keys = memory::copy_series(node(record(new_table)->keys));
  record(new_table)->keys = field(keys);
  Node flags = memory::copy_series(node(record(new_table)->flags));
  record(new_table)->flags = field(flags);
  return new_table;
}

void grow_if_full(Node t) {
  TableRecord* r = record(t);
  if (r->occupied < r->upper) return;
  resize(t, r->buckets <= 2 * r->size ? r->buckets + 1 : r->buckets - 1);
}

void occupy(Node t, uint32_t bkt, int32_t key) {
  TableRecord* r = record(t);
  uint32_t* f = flags_of(r);
  if (b::is_empty(f, bkt)) r->occupied++;
  b::set_live(f, bkt);
  keys_of(r)[bkt] = key;
  r->size++;
}

// ---- Record tables ------------------------------------------------------------------

Cell* put_record(Node t, Node key) {
  refresh(t);
  TableRecord* r = record(t);
  if (r->occupied >= r->upper) rebuild(t, growth_argument(r));
  r = record(t);
  uint32_t mask = static_cast<uint32_t>(r->buckets) - 1;
  uint32_t start = hashing::fmix32(key) & mask;
  uint32_t i = start;
  int64_t deleted = -1;
  int64_t found = -1;
  bool cycled = false;
  {
    const uint32_t* f = flags_of(r);
    const int32_t* keys = keys_of(r);
    for (uint32_t step = 1; !b::is_empty(f, i); ++step) {
      if (b::is_deleted(f, i)) {
        deleted = i;
      } else if (record_at(r, keys[i])->data1 == key) {
        found = i;
        break;
      }
      i = (i + step) & mask;
      if (i == start) {
        cycled = true;
        break;
      }
    }
  }
  int32_t width = r->indexes;
  int32_t offset;
  if (found >= 0) {
    offset = keys_of(r)[found];
  } else if (deleted >= 0) {
    offset = keys_of(r)[deleted];
    b::set_live(flags_of(r), static_cast<uint32_t>(deleted));
    r->size++;
  } else if (!cycled) {
    offset = static_cast<int32_t>(cells::alloc_tail_bytes(node(r->values), static_cast<uint32_t>(width)));
    r = record(t);
    b::set_live(flags_of(r), i);
    keys_of(r)[i] = offset;
    r->size++;
    r->occupied++;
  } else {
    rebuild(t, r->buckets + 1);
    return put_record(t, key);
  }
  Cell* rec = record_at(r, offset);
  for (int32_t c = 0; c < width / static_cast<int32_t>(sizeof(Cell)); ++c) rec[c] = Cell{kLiveRecord, 0, 0, 0};
  rec->data1 = key;
  return rec + 1;
}

Cell* get_record(Node t, Node key) {
  refresh(t);
  TableRecord* r = record(t);
  int64_t i = find_record(r, key);
  return i < 0 ? nullptr : record_at(r, keys_of(r)[i]) + 1;
}

Cell* remove_record(Node t, Node key) {
  refresh(t);
  TableRecord* r = record(t);
  int64_t i = find_record(r, key);
  if (i < 0) return nullptr;
  b::set_deleted(flags_of(r), static_cast<uint32_t>(i));
  r->size--;
  Cell* rec = record_at(r, keys_of(r)[i]);
  rec->header = kRemovedRecord;
  return rec + 1;
}

// ---- Collector hooks -------------------------------------------------------------------

void mark(Node& table, const MarkOps& ops) {
  if (table == memory::kNullNode) return;
  auto series = [&](int32_t n) { return n ? field(ops.mark_series(node(n))) : 0; };
  table = ops.mark_series(table);
  Node t = table;
  if (record(t)->kind == kHash) {
    int32_t ix = series(record(t)->indexes);
    record(t)->indexes = ix;
    int32_t ch = series(record(t)->chains);
    record(t)->chains = ch;
    if (ch) {
      for (int32_t c = 1, n = chain_count(record(t)); c <= n; ++c) {
        int32_t chain = series(field(chain_node(record(t), c)));
        typed_array::poke_int(node(record(t)->chains), static_cast<uint32_t>(c), chain);
      }
    }
  }
  int32_t flags = series(record(t)->flags);
  record(t)->flags = flags;
  int32_t keys = series(record(t)->keys);
  record(t)->keys = keys;
  int32_t hashes = series(record(t)->hashes);
  record(t)->hashes = hashes;
  TableRecord* r = record(t);
  if (r->kind >= kRecords && r->values && flags && keys) {
    for (uint32_t i = 0, n = static_cast<uint32_t>(r->buckets); i < n; ++i) {
      r = record(t);
      if (!b::is_live(flags_of(r), i)) continue;
      Cell* rec = record_at(r, keys_of(r)[i]);
      Node key = static_cast<Node>(rec->data1);
      if (ops.relocate) key = ops.relocate(key);
      key = buffer_of(key)->unit() == sizeof(Cell) ? ops.mark_block(key) : ops.mark_series(key);
      record_at(record(t), keys_of(record(t))[i])->data1 = key;
    }
  }
  r = record(t);
  if (r->values) {
    Node values = ops.mark_block(node(r->values));
    record(t)->values = field(values);
  }
}

void sweep(Node t, bool (*is_marked)(Node n)) {
  TableRecord* r = record(t);
  if (r->kind < kRecords) return;
  uint32_t* f = flags_of(r);
  for (uint32_t i = 0, n = static_cast<uint32_t>(r->buckets); i < n; ++i) {
    if (!b::is_live(f, i)) continue;
    Cell* rec = record_at(r, keys_of(r)[i]);
    bool dead = !is_marked(static_cast<Node>(rec->data1));
    // The owner object's context: the second value cell's first word.
    if (!dead && r->kind == kOwnerRecords) dead = !is_marked(static_cast<Node>(rec[2].data1));
    if (!dead) continue;
    b::set_deleted(f, i);
    r->size--;
    rec->header = kRemovedRecord;
    rec->data1 = 0;
  }
}

// ---- Dump ------------------------------------------------------------------------------

std::string dump_text(Node t) {
  TableRecord* r = record(t);
  std::string out;
  char line[160];
  int32_t length = r->kind < kRecords ? block_length(r) : 0;
  auto describe = [&](uint32_t i) {
    int32_t k = keys_of(r)[i];
    if (r->kind >= kRecords) {
      const Cell* rec = record_at(r, k);
      int n = std::snprintf(line, sizeof line, "%u: %08X", i, rec->data1);
      for (int32_t c = 1; c < r->indexes / static_cast<int32_t>(sizeof(Cell)); ++c)
        n += std::snprintf(line + n, sizeof line - n, " %u", type_of(rec[c]));
    } else if (r->kind == kHash && k < 0) {
      Node chain = chain_node(r, -k);
      if (chain && items_count(chain) > 0 && items_of(chain)[0] < length)
        std::snprintf(line, sizeof line, "%u: %u (chain %d)", i, type_of(cells_of(r)[items_of(chain)[0]]), -k);
      else
        std::snprintf(line, sizeof line, "%u: - (chain %d)", i, -k);
    } else if (k >= 0 && k < length) {
      int n = std::snprintf(line, sizeof line, "%u: %u", i, type_of(cells_of(r)[k]));
      if (r->kind != kHash && k + 1 < length)
        std::snprintf(line + n, sizeof line - n, " %u", type_of(cells_of(r)[k + 1]));
    } else {
      std::snprintf(line, sizeof line, "%u: -", i);
    }
    out += line;
    out += '\n';
  };
  out += "\n== Deleted keys ==\n";
  for (uint32_t i = 0; i < static_cast<uint32_t>(r->buckets); ++i)
    if (b::is_deleted(flags_of(r), i)) describe(i);
  out += "== Alive keys ==\n";
  for (uint32_t i = 0; i < static_cast<uint32_t>(r->buckets); ++i)
    if (b::is_live(flags_of(r), i)) describe(i);
  return out;
}

void dump(Node t) {
  std::string text = dump_text(t);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace kiv::hashtable
