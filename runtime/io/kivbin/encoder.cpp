// The Kivbin writers: one traversal for both layouts, with the reference
// table and the path stack that give every series and context the place
// where it was first written.
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/native.h"
#include "runtime/datatypes/object.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/kivbin.h"

namespace kiv::kivbin {

// Hooks for image! values; the writers call image_hooks.write to get width, height and pixels, and
// refuse any image! when no writer is installed.
ImageHooks image_hooks;

namespace {

using memory::Node;

// Capacities that reset() keeps reserved; a path stack or store that grew past them during a large
// encoding is released and reallocated at this size.
constexpr size_t kPathStackEntries = 1024;
constexpr size_t kPathStoreEntries = 16384;
// Bit in a date!'s data1; when set, the compact record gets flag A and a trailing double, and the
// plain record keeps data3 and data2.
constexpr uint32_t kTimeBit = 1u << 16;         // date!: a time of day is present
constexpr uint32_t kMoneyNegative = 1u << 14;   // money!: header sign bit
// A tuple!'s length sits in 4 header bits from this shift, so 0 to 15 bytes.
constexpr uint32_t kTupleLengthShift = 19;

// Process-wide encoder state: one encoding runs at a time.
struct State {
  bool compact = true;
  // Advanced by write_value after every value, so it is the position the next value will take at
  // the current level.
  uint32_t counter = 0;                       // position at the current level
  // Each entry is the counter of an enclosing level, saved by push_path; together they form the
  // path of the value being written.
  std::vector<uint32_t> path_stack;           // positions of the open levels
  // Only the first occurrence of a node is recorded; later occurrences are written as references
  // to that path.
  std::unordered_map<Node, uint32_t> refs;    // node -> offset in store
  // Flat list of paths: at each offset, a length n followed by n positions. Example: a record of
  // length 2 with positions 0 and 2 occupies three entries.
  std::vector<uint32_t> store;                // recorded paths: length, positions
  std::vector<uint32_t> symbols;              // symbol ids in order of first use
  std::unordered_map<uint32_t, uint32_t> symbol_index;
  // In the plain layout each name is also zero-padded to a multiple of 8 bytes.
  std::vector<uint8_t> names;                 // UTF-8 names, each ending in a zero byte
  std::vector<uint32_t> name_offsets;
  std::vector<uint8_t> out;                   // the payload
  int depth = 0;
};
// The single encoder state; nested or concurrent encodings would overwrite each other's tables.
State g;

constexpr int kMaxDepth = 10000;

// ---- Bytes ------------------------------------------------------------------------

void put_byte(uint8_t b) { g.out.push_back(b); }
void put_bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  g.out.insert(g.out.end(), b, b + n);
}
// Little-endian base-128: the low 7 bits go first, with bit 7 set while more bytes follow.
// Example: 300 is written as 0xAC 0x02.
void put_varint(uint32_t v) {
  while (v >= 0x80) {
    g.out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  g.out.push_back(static_cast<uint8_t>(v));
}
// Zigzag maps small magnitudes of either sign to small varints: 0 becomes 0, -1 becomes 1, 1
// becomes 2, -2 becomes 3.
void put_zigzag(int32_t n) {
  put_varint((static_cast<uint32_t>(n) << 1) ^ static_cast<uint32_t>(n >> 31));
}
// Four bytes, least significant byte first.
void put_int32(uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  put_bytes(b, 4);
}
// The low 32 bits are written first, so the 8 bytes come out little-endian.
void put_double(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_int32(static_cast<uint32_t>(bits));
  put_int32(static_cast<uint32_t>(bits >> 32));
}
// Types below kTypeEscape fit in one byte together with flag A; larger types write the escape byte
// (still carrying the flag) followed by the type as a varint.
void put_type(uint32_t type, bool a) {
  uint8_t flag = a ? kFlagA : 0;
  if (type < kTypeEscape) {
    put_byte(static_cast<uint8_t>(type | flag));
  } else {
    put_byte(kTypeEscape | flag);
    put_varint(type);
  }
}
// Zero bytes until the payload length is a multiple of [n].
void pad_to(size_t n) {
  while (g.out.size() % n) g.out.push_back(0);
}

// ---- State ------------------------------------------------------------------------

[[noreturn]] void refuse(const Cell& value) {
  // refuse takes a copy and clears the traversal state before firing, because fire does not return
  // and the next encoding must start with an empty path stack and reference table.
  Cell v = value;
  reset();
  fire(Err::access_no_codec, v);
}

// Opens a nested level: the current position becomes the last path element and the children count
// from 0.
void push_path() {
  g.path_stack.push_back(g.counter);
  g.counter = 0;
}
void pop_path() {
  g.counter = g.path_stack.back();
  g.path_stack.pop_back();
}

// Records [node] at the path of the open levels.
void store_reference(Node node) {
  // A node that already has a path keeps it, so the first place where the node was written remains
  // the target of every reference.
  if (g.refs.count(node)) return;
  g.refs.emplace(node, static_cast<uint32_t>(g.store.size()));
  // The path is whatever path_stack holds after push_path. Example: the third cell (position 2) of
  // the root block (position 0) gets the path 0, 2, stored as 2, 0, 2.
  g.store.push_back(static_cast<uint32_t>(g.path_stack.size()));
  g.store.insert(g.store.end(), g.path_stack.begin(), g.path_stack.end());
}

// The offset of the recorded path of [node] in the store, or -1.
int64_t find_reference(Node node) {
  auto it = g.refs.find(node);
  return it == g.refs.end() ? -1 : static_cast<int64_t>(it->second);
}

// In compact form this writes the count and the positions as varints; in plain form it writes the
// reference-record marker, the count and the positions as 32-bit words.
void put_path(uint32_t offset) {
  uint32_t n = g.store[offset];
  if (g.compact) {
    put_varint(n);
    for (uint32_t i = 1; i <= n; ++i) put_varint(g.store[offset + i]);
  } else {
    put_int32(kPlainReferenceRecord);
    put_int32(n);
    for (uint32_t i = 1; i <= n; ++i) put_int32(g.store[offset + i]);
  }
}

// Returns the symbol's index in the data's symbol table. The first use appends the name and its
// start offset; later uses return the same index.
uint32_t add_symbol(uint32_t id) {
  auto it = g.symbol_index.find(id);
  if (it != g.symbol_index.end()) return it->second;
  uint32_t index = static_cast<uint32_t>(g.symbols.size());
  g.symbols.push_back(id);
  g.symbol_index.emplace(id, index);
  g.name_offsets.push_back(static_cast<uint32_t>(g.names.size()));
  const char* name = symbol::name(id);
  size_t n = symbol::name_length(id);
  g.names.insert(g.names.end(), name, name + n);
  g.names.push_back(0);
  if (!g.compact)
    while (g.names.size() % 8) g.names.push_back(0);
  return index;
}

// ---- Helpers on values ------------------------------------------------------------

Node global_ctx() { return context::global(); }

// The context a word is written against: its own, or the global context
// for an unbound word and one whose context has no object or function
// owner.
Node word_context(const Cell& w) {
  // An unbound word, a global word, or a word whose context is owned by anything other than
  // object! or function! is written as global: by symbol only, with no context body.
  Node ctx = word::context_of(w);
  if (ctx == memory::kNullNode || ctx == global_ctx()) return global_ctx();
  TypeId owner = type_of(*context::owner_of(ctx));
  if (owner != T_object && owner != T_function) return global_ctx();
  return ctx;
}

// Builds the flags byte that write_context_body emits: bits 0-1 hold the kind, 4 means values on
// stack, 8 means self, and 16 means values follow.
uint32_t context_flags(Node ctx) {
  const Cell& c = *context::cell_of(ctx);
  uint32_t flags = context::kind_of(c);
  bool on_stack = (c.header & context::kValuesOnStack) != 0;
  if (on_stack) flags |= 4;
  if (c.header & context::kHasSelf) flags |= 8;
  // Values are emitted only for a context whose values are not on the stack and that has at least
  // one value that is not unset; a context whose values are all unset is sent as words only.
  if (!on_stack) {
    uint32_t n = context::word_count(ctx);
    for (uint32_t i = 0; i < n; ++i) {
      Cell* v = context::value_at(ctx, static_cast<int32_t>(i));
      if (v && !has_type(*v, T_unset)) {
        flags |= 16;
        break;
      }
    }
  }
  return flags;
}

// The number of cells from the series start to its tail, without regard to any cell's head.
uint32_t block_cells(Node n) { return memory::buffer_of(n)->tail / sizeof(Cell); }

void write_value(const Cell& value);

// Two limits apply: a nesting count and the native stack address, checked against
// stack::native_floor. On overflow the state is reset before fire, since fire does not return.
void check_depth() {
  char here;
  if (++g.depth > kMaxDepth || reinterpret_cast<uintptr_t>(&here) < stack::native_floor) {
    reset();
    fire(Err::internal_stack_overflow);
  }
}

// The destructor undoes the count on normal return; after a fire, reset() has already set the
// depth to 0.
struct DepthGuard {
  DepthGuard() { check_depth(); }
  ~DepthGuard() { --g.depth; }
};

// ---- Records of one kind ----------------------------------------------------------

// Short form of float!, percent! and time! (compact only).
void put_number(uint32_t type, double d) {
  bool shorter = false;
  int32_t n = 0;
  if (type == T_percent) {
    // The range keeps d * 100 within int32 before the cast.
    if (d >= -21474836.0 && d <= 21474836.0) {
      double p = d * 100.0;
      n = static_cast<int32_t>(p >= 0 ? p + 0.5 : p - 0.5);
      shorter = n / 100.0 == d;
    }
  } else if (d >= -2147483000.0 && d <= 2147483000.0) {
    n = static_cast<int32_t>(d);
    shorter = static_cast<double>(n) == d;
  }
  // -0.0 would turn into the integer 0 and lose its sign, so it is written as a double.
  if (shorter && n == 0 && std::signbit(d)) shorter = false;
  if (shorter) {
    put_type(type, true);
    put_zigzag(n);
  } else {
    put_type(type, false);
    put_double(d);
  }
}

// The context body: type 14, flags, words, and the values when stored.
void write_context_body(Node ctx) {
  uint32_t flags = context_flags(ctx);
  uint32_t n = context::word_count(ctx);
  if (g.compact) {
    put_type(T_context, false);
    put_byte(static_cast<uint8_t>(flags));
    put_varint(n);
    for (uint32_t i = 0; i < n; ++i) put_varint(add_symbol(word::symbol_of(*context::word_at(ctx, i))));
  } else {
    // The plain layout packs the flags into the type word: the kind at bits 26-27, self at 28,
    // values on stack at 29 and values follow at 30.
    uint32_t c = T_context | ((flags & 3) << 26);
    if (flags & 8) c |= 1u << 28;
    if (flags & 4) c |= 1u << 29;
    if (flags & 16) c |= 1u << 30;
    put_int32(c);
    put_int32(n);
    for (uint32_t i = 0; i < n; ++i) put_int32(add_symbol(word::symbol_of(*context::word_at(ctx, i))));
  }
  // The values are written as consecutive positions 0 to n-1 of the level opened by the caller's
  // push_path, so references into them resolve through those positions.
  if (flags & 16)
    for (uint32_t i = 0; i < n; ++i) write_value(*context::value_at(ctx, static_cast<int32_t>(i)));
}

// An object's payload after its type: class id, events, context body.
void write_object_body(const Cell& obj, bool events) {
  uint32_t id = object::class_id(obj);
  if (g.compact) {
    put_zigzag(static_cast<int32_t>(id));
  } else {
    put_int32(id);
  }
  if (events) {
    // Only data1 of the first two cells of the events record is written.
    const Cell* rec = reinterpret_cast<const Cell*>(memory::buffer_of(object::events_of(obj))->head_ptr());
    for (int i = 0; i < 2; ++i) {
      if (g.compact) put_zigzag(static_cast<int32_t>(rec[i].data1));
      else put_int32(rec[i].data1);
    }
  }
  write_context_body(object::context_of(obj));
}

// A function's payload after its type.
void write_function_body(const Cell& fn) {
  // For a function, data1 holds the context and data2 holds the spec block's node.
  Node spec = fn.data2;
  Cell body = function::info_of(fn)[function::kBody];
  bool has_body = has_type(body, T_block);
  uint32_t body_length = 0;
  if (has_body) {
    // The body length counts from the body's head and is clamped at 0. Example: 10 cells with head
    // 3 gives 7.
    int32_t len = static_cast<int32_t>(block_cells(series_node(body))) - series_head(body);
    body_length = len > 0 ? static_cast<uint32_t>(len) : 0;
  }
  if (g.compact) {
    put_varint(block_cells(spec));
    put_varint(body_length);
  } else {
    put_int32(block_cells(spec));
    put_int32(body_length);
  }
  write_context_body(fn.data1);
  uint32_t saved = g.counter;
  // The spec and the body always take positions 0 and 1 of this level, whatever number of context
  // values came before; the saved counter is restored afterwards.
  g.counter = 0;
  write_value(Cell{T_block, 0, spec, 0});
  if (has_body) {
    Cell b = body;
    // The body is written without its newline flag.
    b.header &= ~kNewLineFlag;
    write_value(b);
  } else {
    // A function without body reads back with an empty one.
    if (g.compact) {
      put_type(T_block, false);
      put_varint(0);
    } else {
      put_int32(T_block);
      put_int32(0);
      put_int32(0);
    }
    // Mirrors the ++counter that write_value would have done for the empty body.
    ++g.counter;
  }
  g.counter = saved;
}

// Series whose references are keyed by their own node.
bool keyed_by_series(TypeId t) {
  return type_class::any_block(t) || t == T_hash || t == T_map || type_class::any_string(t) || t == T_binary ||
         t == T_vector || t == T_bitset || t == T_image;
}

// The plain header word of a value (without the reference bit).
uint32_t plain_header(const Cell& v) {
  uint32_t h = type_of(v);
  if (v.header & kNewLineFlag) h |= kPlainNewLine;
  return h;
}

// The type byte, head (and the other fields a reference keeps) of a value
// written as a reference or in full.
void write_series_lead(const Cell& v, bool reference) {
  // In compact form, map! and function! carry no head, bitset! uses flag A for complement, and
  // object! uses flag A for events, but only in a full record. Other types use flag A for a
  // nonzero head and then write the head as a varint.
  TypeId t = type_of(v);
  int32_t head = series_head(v);
  if (g.compact) {
    switch (t) {
      case T_map:
        put_type(t, false);
        return;
      case T_bitset:
        put_type(t, (memory::buffer_of(series_node(v))->flags & memory::kFlagComplement) != 0);
        return;
      case T_object:
        put_type(t, !reference && object::events_of(v) != 0);
        return;
      case T_function:
        put_type(t, false);
        return;
      default:
        put_type(t, head != 0);
        if (head != 0) put_varint(static_cast<uint32_t>(head));
        return;
    }
  }
  uint32_t h = plain_header(v);
  // In the plain layout, string!, binary! and vector! also carry their unit at bit 8 of the type
  // word, and the types in the default branch follow it with a 32-bit head.
  if (reference) h |= kPlainReference;
  switch (t) {
    case T_map:
    case T_function:
      put_int32(h);
      return;
    case T_bitset:
      if (memory::buffer_of(series_node(v))->flags & memory::kFlagComplement) h |= kPlainComplement;
      put_int32(h);
      return;
    case T_object:
      if (!reference && object::events_of(v)) h |= kPlainEvents;
      put_int32(h);
      return;
    default:
      if (type_class::any_string(t) || t == T_binary || t == T_vector)
        h |= memory::buffer_of(series_node(v))->unit() << 8;
      put_int32(h);
      put_int32(static_cast<uint32_t>(head));
      return;
  }
}

// The rest of a series record written in full, after its lead.
void write_series_content(const Cell& v) {
  TypeId t = type_of(v);
  // An image's record is read through image!, never as a buffer here: an
  // image without pixels has no record at all.
  if (t == T_image) {
    // The pixels come from the image hook; the plain layout packs the dimensions as width | height
    // << 16.
    if (!image_hooks.write) refuse(v);
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    image_hooks.write(v, &width, &height, &pixels);
    if (g.compact) {
      put_varint(width);
      put_varint(height);
    } else {
      put_int32(width | (height << 16));
    }
    put_bytes(pixels.data(), pixels.size());
    return;
  }
  Node node = series_node(v);
  memory::SeriesBuffer* b = memory::buffer_of(node);
  if (type_class::any_block(t) || t == T_hash) {
    // Every cell from the series start is written, not only those from the head; the head travels
    // in the lead.
    uint32_t n = block_cells(node);
    if (g.compact) put_varint(n);
    else put_int32(n);
    for (uint32_t i = 0; i < n; ++i) write_value(reinterpret_cast<Cell*>(memory::buffer_of(node)->data())[i]);
    return;
  }
  if (t == T_map) {
    // Slots come in key/value pairs, and a value header of 0 marks a removed entry. live counts
    // cells, not entries: 3 pairs with one removed gives 4.
    uint32_t n = block_cells(node);
    uint32_t live = 0;
    for (uint32_t i = 0; i + 1 < n; i += 2)
      if (reinterpret_cast<Cell*>(b->data())[i + 1].header != 0) live += 2;
    if (g.compact) put_varint(live);
    else put_int32(live);
    for (uint32_t i = 0; i + 1 < n; i += 2) {
      Cell key = reinterpret_cast<Cell*>(memory::buffer_of(node)->data())[i];
      Cell value = reinterpret_cast<Cell*>(memory::buffer_of(node)->data())[i + 1];
      if (value.header == 0) continue;
      write_value(key);
      write_value(value);
    }
    return;
  }
  if (type_class::any_string(t) || t == T_binary) {
    // Compact strings carry the unit in the low 2 bits of the count: 1 gives 0, 2 gives 1,
    // anything else gives 2. Example: 5 units of width 2 gives (5 << 2) | 1 = 21. binary! writes
    // only the count.
    uint32_t unit = b->unit();
    uint32_t count = b->tail / unit;
    if (g.compact) {
      if (t == T_binary) put_varint(count);
      else put_varint((count << 2) | (unit == 1 ? 0 : unit == 2 ? 1 : 2));
    } else {
      put_int32(count);
    }
    put_bytes(b->data(), count * unit);
    if (!g.compact) pad_to(4);
    return;
  }
  if (t == T_vector) {
    uint32_t unit = b->unit();
    uint32_t count = b->tail / unit;
    // The unit's log2 shares one byte with data3, shifted left by 2. Example: an 8-byte unit gives
    // log 3.
    uint32_t log = unit == 1 ? 0 : unit == 2 ? 1 : unit == 4 ? 2 : 3;
    if (g.compact) {
      put_byte(static_cast<uint8_t>((v.data3 << 2) | log));
      put_varint(count);
    } else {
      put_int32(count);
      put_int32(v.data3);
    }
    put_bytes(b->data(), static_cast<size_t>(count) * unit);
    if (!g.compact) pad_to(4);
    return;
  }
  if (t == T_bitset) {
    // The bitset's tail bytes are written raw; the plain layout then pads to 4.
    uint32_t n = b->tail;
    if (g.compact) put_varint(n);
    else put_int32(n);
    put_bytes(b->data(), n);
    if (!g.compact) pad_to(4);
    return;
  }
}

// Values keyed by a node: written in full the first time, as a reference
// afterwards.
void write_keyed(const Cell& v, Node key) {
  // A known node is written as the reference prefix (compact), its lead marked as a reference, and
  // the path of its first occurrence.
  int64_t found = find_reference(key);
  if (found >= 0) {
    if (g.compact) put_byte(kPrefixReference);
    write_series_lead(v, true);
    put_path(static_cast<uint32_t>(found));
    return;
  }
  push_path();
  // The node is recorded before its content, so a series or context that contains itself is
  // written as a reference inside itself and the recursion stops.
  store_reference(key);
  TypeId t = type_of(v);
  if (t == T_object) {
    write_series_lead(v, false);
    write_object_body(v, object::events_of(v) != 0);
  } else if (t == T_function) {
    write_series_lead(v, false);
    write_function_body(v);
  } else {
    if (t == T_image && !image_hooks.write) refuse(v);
    write_series_lead(v, false);
    write_series_content(v);
  }
  pop_path();
}

void write_word(const Cell& w) {
  TypeId t = type_of(w);
  Node ctx = word_context(w);
  uint32_t sym = add_symbol(word::symbol_of(w));
  // Global words carry only the symbol index in compact form; plain records also keep data3.
  if (ctx == global_ctx()) {
    if (g.compact) {
      put_type(t, false);
      put_varint(sym);
    } else {
      put_int32(plain_header(w) | kPlainGlobal);
      put_int32(sym);
      put_int32(w.data3);
    }
    return;
  }
  int64_t found = find_reference(ctx);
  // Bound words set flag A and add the word's index as zigzag in compact form; plain records keep
  // data3 instead.
  auto lead = [&](bool reference) {
    if (g.compact) {
      if (reference) put_byte(kPrefixReference);
      put_type(t, true);
      put_varint(sym);
      put_zigzag(word::index_of(w));
    } else {
      put_int32(plain_header(w) | (reference ? kPlainReference : 0));
      put_int32(sym);
      put_int32(w.data3);
    }
  };
  if (found >= 0) {
    lead(true);
    put_path(static_cast<uint32_t>(found));
    return;
  }
  // The first word bound to a context writes the owner object! or function! inline after the word,
  // at its own nested level, and records the context there.
  lead(false);
  push_path();
  store_reference(ctx);
  // word_context returns a non-global context only when its owner is object! or function!, so the
  // else branch handles a function.
  Cell owner = *context::owner_of(ctx);
  if (has_type(owner, T_object)) {
    bool events = object::events_of(owner) != 0;
    if (g.compact) {
      put_type(T_object, events);
    } else {
      put_int32(T_object | (events ? kPlainEvents : 0));
    }
    write_object_body(owner, events);
  } else {
    if (g.compact) put_type(T_function, false);
    else put_int32(T_function);
    write_function_body(owner);
  }
  pop_path();
}

void write_error(const Cell& e) {
  push_path();
  // The error's context is recorded before its fields are written, so later values that share it
  // become references.
  store_reference(object::context_of(e));
  const Cell* code = context::value_at(object::context_of(e), error::kCode);
  // A code that is missing or not integer! is written as 0.
  uint32_t number = code && has_type(*code, T_integer) ? code->data2 : 0;
  if (g.compact) {
    put_type(T_error, false);
    put_varint(number);
  } else {
    put_int32(plain_header(e));
    put_int32(number);
  }
  // The fields from kArg1 through kStack are written as nested values at the error's own level.
  for (int i = error::kArg1; i <= error::kStack; ++i) write_value(*context::value_at(object::context_of(e), i));
  pop_path();
}

void write_native(const Cell& v) {
  if (g.compact) {
    put_type(type_of(v), false);
    put_varint(v.data1);
  } else {
    put_int32(plain_header(v));
    put_int32(v.data1);
  }
  // The spec is written at the enclosing level rather than a nested one, so its recorded path is
  // the native's own position.
  write_value(Cell{T_block, 0, v.data2, 0});
  // write_value advanced the counter for the spec, and write_value will advance it again for the
  // native; undoing one keeps the native at a single position.
  --g.counter;  // the spec shares the native's position
}

void write_op(const Cell& v) {
  TypeId wrapped = op::wrapped_type(v);
  // An op! that wraps routine! has no record and is refused.
  if (wrapped == T_routine) refuse(v);
  if (g.compact) {
    put_type(T_op, false);
  } else {
    put_int32(plain_header(v) | (static_cast<uint32_t>(wrapped) << op::kWrappedShift));
  }
  Cell inner = v;
  // The wrapped value is written with only its type in the header, so the op's flags are not
  // repeated; the plain type word also carries the wrapped type at op::kWrappedShift.
  inner.header = wrapped;
  write_value(inner);
  // The wrapped value shares the op's position, as the spec does in write_native.
  --g.counter;
}

void write_value(const Cell& value) {
  DepthGuard guard;
  const Cell v = value;
  TypeId t = type_of(v);
  bool newline = (v.header & kNewLineFlag) != 0;
  // In compact form the newline flag becomes a prefix byte; in plain form plain_header folds it
  // into the type word.
  if (g.compact && newline) put_byte(kPrefixNewLine);
  bool compact = g.compact;
  switch (t) {
    case T_unset:
    case T_none:
      if (compact) put_type(t, false);
      else put_int32(plain_header(v));
      break;
    case T_datatype:
      if (compact) {
        put_type(t, false);
        put_varint(v.data1);
      } else {
        put_int32(plain_header(v));
        put_int32(v.data1);
      }
      break;
    case T_logic:
      if (compact) {
        put_byte(v.data1 ? kTagTrue : kTagFalse);
      } else {
        put_int32(plain_header(v));
        put_int32(v.data1 ? 1 : 0);
      }
      break;
    case T_integer: {
      int32_t n = static_cast<int32_t>(v.data2);
      if (!compact) {
        put_int32(plain_header(v));
        put_int32(v.data2);
      } else if (n >= 0 && n <= 63) {
        put_byte(static_cast<uint8_t>(kTagSmallInt + n));
      } else {
        put_type(t, false);
        put_zigzag(n);
      }
      break;
    }
    case T_char_:
      if (compact) {
        put_type(t, false);
        put_varint(v.data2);
      } else {
        put_int32(plain_header(v));
        put_int32(v.data2);
      }
      break;
    case T_pair:
      if (compact) {
        put_type(t, false);
        put_zigzag(static_cast<int32_t>(v.data2));
        put_zigzag(static_cast<int32_t>(v.data3));
      } else {
        put_int32(plain_header(v));
        put_int32(v.data2);
        put_int32(v.data3);
      }
      break;
    case T_point2d:
    case T_point3d:
      // Point coordinates are written as raw 32-bit words in both layouts.
      if (compact) put_type(t, false);
      else put_int32(plain_header(v));
      put_int32(v.data1);
      put_int32(v.data2);
      if (t == T_point3d) put_int32(v.data3);
      break;
    case T_float_:
    case T_percent:
    case T_time:
      if (compact) {
        put_number(t, cell_float(v));
      } else {
        // A plain float-like record starts on an 8-byte boundary of the payload, and data3 is
        // written before data2.
        pad_to(8);
        put_int32(plain_header(v));
        put_int32(v.data3);
        put_int32(v.data2);
      }
      break;
    case T_date: {
      bool time = (v.data1 & kTimeBit) != 0;
      if (compact) {
        // The date's data1 is always written whole; flag A and the trailing double appear only
        // when kTimeBit is set.
        put_type(t, time);
        put_int32(v.data1);
        if (time) put_double(cell_float(v));
      } else {
        put_int32(plain_header(v));
        put_int32(v.data1);
        put_int32(v.data3);
        put_int32(v.data2);
      }
      break;
    }
    case T_typeset:
    case T_tuple:
    case T_money: {
      uint8_t bytes[12];
      std::memcpy(bytes, &v.data1, 12);
      if (!compact) {
        uint32_t h = plain_header(v);
        if (t == T_tuple) h |= ((v.header >> kTupleLengthShift) & 0xF) << 8;
        if (t == T_money && (v.header & kMoneyNegative)) h |= kPlainNegative;
        put_int32(h);
        put_int32(v.data1);
        put_int32(v.data2);
        put_int32(v.data3);
      } else if (t == T_typeset) {
        // Trailing zero bytes of a typeset are dropped. Example: only the first 2 bytes nonzero
        // gives a length byte of 2 followed by 2 bytes.
        uint8_t n = 12;
        while (n > 0 && bytes[n - 1] == 0) --n;
        put_type(t, false);
        put_byte(n);
        put_bytes(bytes, n);
      } else if (t == T_tuple) {
        uint8_t n = static_cast<uint8_t>((v.header >> kTupleLengthShift) & 0xF);
        // A 3-byte tuple is the default form with no length byte; any other length sets flag A and
        // writes the length.
        if (n == 3) {
          put_type(t, false);
        } else {
          put_type(t, true);
          put_byte(n);
        }
        put_bytes(bytes, n);
      } else {
        // Flag A carries money's sign; all 12 bytes follow.
        put_type(t, (v.header & kMoneyNegative) != 0);
        put_bytes(bytes, 12);
      }
      break;
    }
    case T_issue:
      if (compact) {
        put_type(t, false);
        // issue! writes data2 as a symbol through the symbol table.
        put_varint(add_symbol(v.data2));
      } else {
        put_int32(plain_header(v));
        put_int32(add_symbol(v.data2));
      }
      break;
    case T_word:
    case T_set_word:
    case T_lit_word:
    case T_get_word:
    case T_refinement:
      write_word(v);
      break;
    case T_error:
      write_error(v);
      break;
    case T_native:
    case T_action:
      write_native(v);
      break;
    case T_op:
      write_op(v);
      break;
    case T_object:
    case T_function:
      write_keyed(v, object::context_of(v));
      break;
    default:
      // An image with no series node has nothing to share, so no path is recorded for it.
      if (t == T_image && !series_node(v)) {
        // No pixels, no record: nothing another value could share.
        if (!image_hooks.write) refuse(v);
        write_series_lead(v, false);
        write_series_content(v);
        break;
      }
      if (keyed_by_series(t)) {
        write_keyed(v, series_node(v));
        break;
      }
      // Any type not handled above has no codec.
      refuse(v);
  }
  ++g.counter;
}

// Beyond reset(), this clears the symbol table and the output, which reset() leaves untouched.
void begin(bool compact) {
  reset();
  g.compact = compact;
  g.symbols.clear();
  g.symbol_index.clear();
  g.names.clear();
  g.name_offsets.clear();
  g.out.clear();
  g.out.reserve(16);
  g.depth = 0;
}

// Header, counts, symbol table and payload.
std::vector<uint8_t> assemble(uint8_t version) {
  std::vector<uint8_t> payload;
  // The payload is moved aside so the put_* helpers, which always write to g.out, can build the
  // header in front of it.
  payload.swap(g.out);
  bool symbols = !g.symbols.empty();
  std::vector<uint8_t>& out = g.out;
  out.clear();
  out.reserve(24 + 4 * g.symbols.size() + g.names.size() + payload.size());
  // The header is the magic, the version byte, a flags byte (compact body, symbol table), a count
  // of 1 and the payload size, then the symbol count, the names size, one 32-bit offset per name
  // and the names.
  out.insert(out.end(), kMagic, kMagic + 6);
  out.push_back(version);
  out.push_back(static_cast<uint8_t>((g.compact ? kCompactBody : 0) | (symbols ? kSymbolTable : 0)));
  if (g.compact) {
    put_varint(1);
    put_varint(static_cast<uint32_t>(payload.size()));
    if (symbols) {
      put_varint(static_cast<uint32_t>(g.symbols.size()));
      put_varint(static_cast<uint32_t>(g.names.size()));
      for (uint32_t o : g.name_offsets) put_int32(o);
      put_bytes(g.names.data(), g.names.size());
    }
  } else {
    put_int32(1);
    put_int32(static_cast<uint32_t>(payload.size()));
    if (symbols) {
      put_int32(static_cast<uint32_t>(g.symbols.size()));
      put_int32(static_cast<uint32_t>(g.names.size()));
      for (uint32_t o : g.name_offsets) put_int32(o);
      put_bytes(g.names.data(), g.names.size());
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  std::vector<uint8_t> result;
  result.swap(g.out);
  // After the result is taken, reset() drops the traversal state, and the next begin() clears the
  // symbol table and names.
  reset();
  return result;
}

}  // namespace

// Clears the paths and the reference table; buffers that grew past the fixed capacities are
// released, so one huge encoding does not keep its memory.
void reset() {
  g.counter = 0;
  g.path_stack.clear();
  if (g.path_stack.capacity() > kPathStackEntries) std::vector<uint32_t>().swap(g.path_stack);
  g.path_stack.reserve(kPathStackEntries);
  g.refs.clear();
  g.store.clear();
  if (g.store.capacity() > kPathStoreEntries) std::vector<uint32_t>().swap(g.store);
  g.store.reserve(kPathStoreEntries);
  g.depth = 0;
}

// One value forms the whole payload, at root position 0.
std::vector<uint8_t> encode_bytes(const Cell& value, bool compact) {
  codec_mode = true;
  begin(compact);
  write_value(value);
  return assemble(kWriterVersion);
}

Cell* encode(const Cell& value, bool compact) {
  std::vector<uint8_t> bytes = encode_bytes(value, compact);
  // The encoded bytes are handed to binary::load, and its result is returned.
  return binary::load(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Always compact: each cell from the block's head is written as a top-level value at consecutive
// root positions, and a negative head counts as 0.
std::vector<uint8_t> encode_records(const Cell& block, uint8_t version) {
  begin(true);
  Node node = series_node(block);
  int32_t head = series_head(block) < 0 ? 0 : series_head(block);
  uint32_t n = block_cells(node);
  for (uint32_t i = static_cast<uint32_t>(head); i < n; ++i)
    write_value(reinterpret_cast<Cell*>(memory::buffer_of(node)->data())[i]);
  return assemble(version);
}

}  // namespace kiv::kivbin
