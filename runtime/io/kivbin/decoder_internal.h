// Shared by the compact and the plain readers: the decoder's state for one
// decoding, the value builders both layouts use, and reference paths.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/core/cell.h"
#include "runtime/core/context.h"
#include "runtime/core/memory.h"

namespace kiv::kivbin::detail {

using memory::Node;

// One decoding. It lives on the native stack, so the nodes it holds are
// seen (and kept in place) by the collector's stack scan.
struct Decoder {
  const uint8_t* base = nullptr;  // error offsets count from here
  const uint8_t* end = nullptr;
  bool codec = true;
  Cell input{T_none, 0, 0, 0};    // the caller's data, named by script/invalid-data
  Node root = memory::kNullNode;  // the target block: reference paths start here
  uint32_t literal_base = 0;      // boot data: cells the target held before
  // The symbol table of the data (count 0 without one).
  const uint8_t* offsets = nullptr;
  const uint8_t* names = nullptr;
  bool table = false;  // the header announces a symbol table
  uint32_t symbol_count = 0;
  uint32_t names_size = 0;
  std::vector<uint32_t> symbol_ids;  // interned on first use, 0 until then
  // Per symbol: its global word once made (header 0 until then); the
  // context field is stale after a collection and never read.
  std::vector<Cell> global_words;
  std::vector<uint32_t> path;        // the last reference path read
  int depth = 0;
};

// Raises script/kb-invalid-record with the offset of [at] (from the data's
// start, plus 1).
[[noreturn]] void invalid(const Decoder& d, const uint8_t* at);
// Raises access/no-codec naming the datatype [type].
[[noreturn]] void no_codec(int type);

// Guards the nesting of records against the native stack's end.
struct Nesting {
  Nesting(Decoder& d, const uint8_t* at);
  ~Nesting() { --d_.depth; }
  Decoder& d_;
};

// The symbol id of symbol-table entry [index].
uint32_t symbol_at(Decoder& d, uint32_t index, const uint8_t* at);

// A block cell over [node] (head 0).
inline Cell block_of(Node node) { return Cell{T_block, 0, node, 0}; }
uint32_t cell_count(Node block);
// Appends [value] to [block]; answers its index.
uint32_t append(Node block, const Cell& value);
Cell* cell_at(Node block, uint32_t index);
// Cuts [block] back to [length] cells.
void truncate(Node block, uint32_t length);

// The value designated by d.path from the decode root; [at] names the
// error position.
Cell walk(Decoder& d, const uint8_t* at);
// The value cell [index] of an object context whose values are read so
// far, or null.
Cell* context_value(Node ctx, uint32_t index);
// Checks a money! record's digits and currency; answers the cell.
Cell make_money(Decoder& d, bool negative, const uint8_t bytes[12], const uint8_t* at);
// Checks a date! record's fields.
void check_date(Decoder& d, uint32_t packed, const uint8_t* at);
// Types that a series reference may designate.
bool referable(TypeId t);
// A reference to [target] read as a record of [type] with [head]: the
// value to append, after the type checks.
Cell reference_as(Decoder& d, const Cell& target, TypeId type, int32_t head, const uint8_t* at);
// The owner cell of the context carried by [target] for an object! (or
// function!) reference or a word reference.
Node context_carried(Decoder& d, const Cell& target, const uint8_t* at);

// Builders. Each appends its value to [target] and answers its index.
uint32_t make_string(Decoder& d, Node target, TypeId type, int32_t head, uint32_t unit, const uint8_t* bytes,
                     uint32_t count, const uint8_t* at);
uint32_t make_vector(Decoder& d, Node target, int32_t head, uint32_t elem_type, uint32_t size,
                     const uint8_t* bytes, uint32_t count, const uint8_t* at);
uint32_t make_bitset(Node target, const uint8_t* bytes, uint32_t count, bool complemented);
uint32_t make_image(Decoder& d, Node target, int32_t head, uint32_t width, uint32_t height,
                    const uint8_t* pixels, const uint8_t* at);
// Turns the block at [index] of [target] into a hash! or a map!.
void finish_hash(Node target, uint32_t index);
void finish_map(Decoder& d, Node target, uint32_t index, const uint8_t* at);

// The header fields of a context body.
struct ContextHead {
  uint32_t flags = 0;  // bits 0-1 kind, 2 values on stack, 3 self, 4 values follow
  uint32_t count = 0;
};
// Makes the context of a body before its words and values are read.
Node make_context(Decoder& d, const ContextHead& head, context::Kind want, const uint8_t* at);
// Adds word [i] (symbol id) to the context; duplicates are invalid.
void add_context_word(Decoder& d, Node ctx, uint32_t i, uint32_t symbol, const uint8_t* at);
// The values block of the context, emptied for its values to be read.
Node open_values(Node ctx);
void close_values(Decoder& d, Node ctx, uint32_t count, const uint8_t* at);

// Object owner: made on [ctx]; events checked once the words are known.
Cell object_owner(Decoder& d, Node ctx, uint32_t class_id);
void attach_events(Decoder& d, Node ctx, uint32_t entry1, uint32_t entry2, const uint8_t* at);
// Function owner: a function! over [ctx] with new spec and body blocks.
Cell function_owner(Node ctx, uint32_t spec_length, uint32_t body_length);
// Checks a function read in full: its context's words are its spec's.
void check_function(Decoder& d, const Cell& fn, const uint8_t* at);
// The body block of a function (info cell 0).
Cell* function_body(const Cell& fn);

// The error! of [code], appended; answers its index.
uint32_t make_error(Decoder& d, Node target, uint32_t code, const uint8_t* at);
// The native! or action! of [number] over [spec] (a block! cell).
Cell make_callable(Decoder& d, TypeId type, uint32_t number, const Cell& spec, const uint8_t* at);
bool callable_number_ok(TypeId type, uint32_t number);
// Turns the cell at [index] of [target] into an op!.
void make_op(Decoder& d, Node target, uint32_t index, bool newline, const uint8_t* at);

// Word index check for a word bound to [ctx].
void check_word_index(Decoder& d, Node ctx, int32_t index, const uint8_t* at);
// Boot data: the context of literal [literal] of the root block.
Node literal_context(Decoder& d, uint32_t literal, const uint8_t* at);

// The two body readers.
void read_compact_body(Decoder& d, const uint8_t* p, Node target);
void read_plain_body(Decoder& d, const uint8_t* p, Node target);

}  // namespace kiv::kivbin::detail
