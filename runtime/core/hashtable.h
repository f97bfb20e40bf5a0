// Hash tables: the one open-addressing design behind every keyed lookup of
// the runtime: the cells of a hash! block, the key/value pairs of a map!,
// the symbol table, every context's word list, and node-keyed record
// tables (the Kivbin encoder's references, the ownership table).
//
// A table is the node of a byte series holding a TableRecord; the record
// names its arrays and blocks by node, so the collector may move every
// buffer. Any call that allocates may move them: code here re-reads every
// buffer through its node after such a call, and callers must do the same
// with the cells they are answered.
//
// Kinds:
//   0 hash! index: one bucket per group of equal keys; a group of two or
//     more cells is a chain (a typed array of positions); an index array
//     maps each cell position back to its bucket.
//   1 map! index: buckets hold the positions of key cells; the value is
//     the cell after its key. Keys are the same under strict equality.
//   2 symbol table or context word table: buckets hold positions in the
//     symbol block or word list; the owners probe and insert themselves
//     (symbol.h, contexts) with the helpers below.
//   3 node-keyed records; 4 the same with the owner check of the ownership
//     table. Records live in a block cut into records of a key cell and
//     value cells; buckets hold byte offsets of records.
//
// Buckets: a power-of-two count (at least 4), probed triangularly from
// hash AND (buckets - 1): offsets 1, 3, 6, 10 ... A table grows (or is
// cleaned, when most occupied buckets are deleted) before the insertion
// that finds `occupied` at `upper`, which is 0.77 times the bucket count.
//
// A table of kinds 0-2 is valid only together with the block it indexes:
// every change of that block's cells must be mirrored here (put, erase,
// remove_range, shift_indexes, move_range) or the table rebuilt.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::hashtable {

using memory::Node;

enum Kind : int32_t {
  kHash = 0,
  kMap = 1,
  kWords = 2,
  kRecords = 3,
  kOwnerRecords = 4,
};

// The record in the table's byte series: eleven signed 32-bit fields, then
// the node of the hash cache in the series' spare bytes.
struct TableRecord {
  int32_t size;      // keys in use (kind 0: groups; kinds 3-4: live records)
  int32_t indexes;   // kind 0: node of the index array; kinds 3-4: record width in bytes
  int32_t chains;    // kind 0: node of the chain array
  int32_t flags;     // node of the flags array (2 bits per bucket)
  int32_t keys;      // node of the keys array (one 32-bit entry per bucket)
  int32_t values;    // node of the indexed block, or of the records block
  int32_t occupied;  // buckets live or deleted
  int32_t buckets;   // a power of two, at least 4
  int32_t upper;     // occupied count that makes the next insertion grow or clean
  int32_t kind;
  int32_t stamp;     // 0, or node_epoch + 1 for which the stored keys are valid
  // Kinds 0-1: node of the bucket pairs, 8 bytes per bucket: the hash of
  // a live bucket's key and its keys entry, or a mark for an empty or a
  // deleted bucket. Probes read the pairs alone, growth rehashes from them
  // without reading the keys, and only keys of the same hash are compared;
  // the flags and keys arrays are kept in step for the other readers.
  // Else 0.
  int32_t hashes;
};
static_assert(sizeof(TableRecord) == 48, "eleven 32-bit fields and the hash cache, in one 16-byte-rounded series");

// The load bound.
inline constexpr double kLoad = 0.77;
// The most cells shift_indexes adjusts; above it the caller rebuilds.
inline constexpr int32_t kShiftLimit = 30000;
// The room of a new chain array, in bytes.
inline constexpr uint32_t kChainArrayRoom = 16;
// Record tables: the header of a live record's key cell (unset!), and of
// a removed one.
inline constexpr uint32_t kLiveRecord = T_unset;
inline constexpr uint32_t kRemovedRecord = 0;

// Collector state that the tables read. The collector bumps node_epoch
// each time it compacts node frames (its nodes-cycles count), sets
// collection_running while it runs, and tries node compaction only while
// node_compaction is set (a rebuild clears it while it works).
extern uint32_t node_epoch;
extern bool collection_running;
extern bool node_compaction;

// Makes a map! key fit for storage once it is indexed (the key cell at
// [position] of the block [values]); null until map! is built. It may
// allocate.
using NormalizeKey = void (*)(Node values, int32_t position);
extern NormalizeKey normalize_key;

// Bucket flags: bucket i uses bits 2(i mod 16) (deleted) and 2(i mod 16)+1
// (empty) of 32-bit word i / 16; both clear means live. New arrays are
// filled with 0xAA: every bucket empty.
namespace bucket {
inline constexpr uint32_t kEmptyBit = 2;
inline constexpr uint32_t kDeletedBit = 1;
inline uint32_t bits(const uint32_t* f, uint32_t i) { return (f[i >> 4] >> ((i & 15) * 2)) & 3; }
inline bool is_empty(const uint32_t* f, uint32_t i) { return bits(f, i) & kEmptyBit; }
inline bool is_deleted(const uint32_t* f, uint32_t i) { return bits(f, i) & kDeletedBit; }
inline bool is_live(const uint32_t* f, uint32_t i) { return bits(f, i) == 0; }
inline void set_live(uint32_t* f, uint32_t i) { f[i >> 4] &= ~(3u << ((i & 15) * 2)); }
inline void set_deleted(uint32_t* f, uint32_t i) {
  uint32_t shift = (i & 15) * 2;
  f[i >> 4] = (f[i >> 4] & ~(3u << shift)) | (kDeletedBit << shift);
}
// Bytes of a flags array for [buckets] buckets: buckets / 4, in whole words.
inline uint32_t array_bytes(uint32_t buckets) { return ((buckets + 15) / 16) * 4; }
}  // namespace bucket

// The smallest power of two >= n, for n >= 1.
uint32_t round_up_pow2(uint32_t n);

// Byte series whose whole allocated size is filled (tail at its end).
Node make_zeroed(uint32_t n);
Node make_filled(uint32_t n, uint8_t byte);
void refill(Node series, uint8_t byte);

// The record of a table; valid until the next allocation.
inline TableRecord* record(Node table) { return reinterpret_cast<TableRecord*>(memory::buffer_of(table)->data()); }
// The flags and keys arrays of a table; valid until the next allocation.
inline uint32_t* flags_of(const TableRecord* r) {
  return reinterpret_cast<uint32_t*>(memory::buffer_of(static_cast<Node>(r->flags))->data());
}
inline int32_t* keys_of(const TableRecord* r) {
  return reinterpret_cast<int32_t*>(memory::buffer_of(static_cast<Node>(r->keys))->data());
}
// The cell at 0-based [position] of a table's values block.
inline Cell* value_at(const TableRecord* r, int32_t position) {
  return reinterpret_cast<Cell*>(memory::buffer_of(static_cast<Node>(r->values))->head_ptr()) + position;
}

// ---- Value-indexing tables (kinds 0-2) ----------------------------------

// A new table sized for [hint] keys. [block] (null or a none! cell for
// none) is the block to index: a kind-0 table indexes its cells from its
// head, a kind-1 table its key cells; without one a new block is made.
// Kind 2 with [value_cells] 2 and a context! cell as [block] answers a
// copy of that context's word table. Kinds 3-4 always make their records
// block, of records of 1 + [value_cells] cells.
Node make(int32_t hint, const Cell* block, int32_t kind, int32_t value_cells);

// Indexes one cell that is already in the values block (kind 0: any cell;
// kind 1: a key cell) and answers it (re-read: the call may allocate).
// Growth rehashes the buckets from the hash cache; it does not re-index the
// block.
Cell* put(Node table, Cell* cell);
// The same; [rebuilt] is set to 2 when the insertion re-indexed the whole
// block (every cell of it is then indexed), else to 0.
Cell* put_value(Node table, Cell* cell, int& rebuilt);
int put_at(Node table, int32_t position);
// Indexes the cells of the values block from [start] by [step] (1 for
// hash!, 2 for map!). A kind-1 fill keeps the first of repeated keys with
// the last value and removes the repeated pairs from the block.
void fill(Node table, int32_t start, int32_t step);

// The cell of the values block that matches [key] under the comparison
// [op], or null. Kind 0: among the cells equal to the key, the first at or
// after [head] whose offset from it is a multiple of [skip] (the last with
// [reverse]; with [last], the last before [head]). Kind 1: the key cell; a
// word key is looked up as a set-word!.
Cell* find(Node table, const Cell* key, int32_t head, int32_t skip, int op, bool reverse, bool last);
// The same from the head, by every cell.
Cell* find(Node table, const Cell* key, int op);

// find for a kind-1 table and a string! key under kEqual or kStrictEqual,
// without the dispatch on the table's kind and the key's type.
Cell* find_text(Node table, const Cell* key, int op);

// Kind 1: the next key cell equal to [key] along its probe sequence, or
// null. Set [bucket] to -1 and [step] to 0 before the first call.
Cell* next_equal(Node table, const Cell* key, int32_t& bucket, int32_t& start, int32_t& step);

// Removes the entry of one cell of the values block. Kind 1: the key stays
// indexed and its value cell's header becomes 0.
void erase(Node table, Cell* cell);
void erase_at(Node table, int32_t position);
// Kind 0: removes the entries of [count] cells from [position].
void remove_range(Node table, int32_t position, int32_t count);
// Kind 0: adjusts the stored positions of [count] cells from [position]
// that move by [offset] (an insertion or removal before them); with
// [move] the index array follows. Answers 1, doing nothing, when the
// count exceeds kShiftLimit (the caller rebuilds), else 0.
int shift_indexes(Node table, int32_t offset, int32_t position, int32_t count, bool move);
// Kind 0: keeps the index in step when [count] cells move inside the
// block from [source] to [destination] (a forward move names where the
// last moved cell lands, a backward move where the first one lands).
void move_range(Node table, int32_t destination, int32_t source, int32_t count);

// An independent copy of the table indexing the block [values].
Node copy(Node table, Node values);
// Empties the table and its block.
void clear(Node table);
// Rebuilds kinds 0, 3 and 4 for [m] (the kind-0 bucket count comes from
// 1.5 m), with node compaction held off meanwhile: kind 0 re-indexes its
// whole block, hashing every cell afresh.
void rebuild(Node table, int32_t m);
// Rehashes in place into round-up-pow2(m) buckets (at least 4); nothing
// when the keys present would reach the new upper bound.
void resize(Node table, int32_t m);
// Re-indexes a stamped table after the collector renumbered nodes.
void refresh(Node table);
// Makes [new_table] a copy of the word table of [context] (a context!
// cell), with its own word list, keys and flags; answers it.
Node copy_words_table(const Cell* context, Node new_table);
// Releasing a temporary table: the collector reclaims it.
inline void no_op(Node) {}

// The growth step of the tables whose owners insert themselves (kind 2):
// when occupied has reached upper, resize to double the buckets, or to the
// same count (cleaning) when they number more than twice the entries.
void grow_if_full(Node table);
// Marks [bucket] live with [key]: size and occupied grow by one.
void occupy(Node table, uint32_t bucket, int32_t key);

// ---- Record tables (kinds 3-4), keyed by node --------------------------

// The first value cell of the key's record, added when absent; every cell
// of the record is reset to unset! for the caller to fill.
Cell* put_record(Node table, Node key);
// The first value cell of the key's record, or null.
Cell* get_record(Node table, Node key);
// Removes the key's record; answers its first value cell, or null.
Cell* remove_record(Node table, Node key);

// ---- Collector hooks ----------------------------------------------------

// The collector's marking services, as mark() uses them.
struct MarkOps {
  // Marks one buffer (not what its cells refer to); answers the node's
  // current number.
  Node (*mark_series)(Node n);
  // Marks a block and every value its cells refer to; answers the node's
  // current number.
  Node (*mark_block)(Node n);
  // The current number of a node that node compaction may have moved.
  Node (*relocate)(Node n);
};
// Marks the table and what it keeps alive, rewriting [table] and the
// stored nodes that moved.
void mark(Node& table, const MarkOps& ops);
// Record tables: removes the records whose key (or, kind 4, whose owner's
// context) is not marked.
void sweep(Node table, bool (*is_marked)(Node n));

// The deleted and the live keys, one line per bucket.
std::string dump_text(Node table);
void dump(Node table);

// ---- Symbol names -------------------------------------------------------

// The bytes with A-Z turned into a-z, in a scratch buffer that is reused
// (and replaced by a larger one for a longer name); valid until the next
// call.
const uint8_t* lower_ascii(const char* bytes, size_t n);
// 0 when the [n] bytes are equal: exactly with [exact], else ignoring the
// case of ASCII letters.
int compare_names(const char* a, const char* b, size_t n, bool exact);

}  // namespace kiv::hashtable
