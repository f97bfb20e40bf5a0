// The compact reader: prefixes, tags, LEB128 numbers and one sub-reader
// per kind of record. Every read is checked against the payload's end.
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/object.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/decoder_internal.h"
#include "runtime/io/kivbin/kivbin.h"

namespace kiv::kivbin::detail {

namespace {

// Reads the records of a compact body, advancing a caller-held pointer by reference. Every
// multi-byte read is checked against [end] before it touches memory, and read_compact_body narrows
// [end] to the body's own size, so no record can read past it.
struct Compact {
  Decoder& d;
  const uint8_t* end;  // the payload's end

  // Marked [[noreturn]], so each check below that calls bad ends the read at that point and never
  // continues with the bad value.
  [[noreturn]] void bad(const uint8_t* at) { invalid(d, at); }

  // Checks before it reads, so a record cut short at the end of the payload reaches bad instead of
  // reading past it.
  uint8_t byte(const uint8_t*& p) {
    if (p >= end) bad(p);
    return *p++;
  }

  // Unsigned LEB128 of up to five bytes, seven bits per byte, lowest group first, with bit 80h
  // meaning another byte follows. For example E5h 8Eh 26h gives 65h + (0Eh << 7) + (26h << 14) =
  // 101 + 1792 + 622592 = 624485.
  uint32_t varint(const uint8_t*& p) {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t b = byte(p);
      // The fifth byte supplies bits 28 to 31, so only its low four bits fit in 32 bits. A value
      // of 10h or more is rejected, and that includes any fifth byte with the continuation bit
      // set.
      if (i == 4) {
        if (b >= 0x10) bad(p);
        return v | (static_cast<uint32_t>(b) << 28);
      }
      v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return v;
  }

  // The lowest bit of the varint is the sign. For example 0 → 0, 1 → -1, 2 → 1, 3 → (1 ^
  // FFFFFFFFh) = -2.
  int32_t zigzag(const uint8_t*& p) {
    uint32_t u = varint(p);
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1)));
  }

  // A 32-bit little-endian word. The top byte is widened to uint32_t before the shift, because a
  // uint8_t promotes to int and 80h << 24 would not fit in an int.
  uint32_t int32(const uint8_t*& p) {
    if (end - p < 4) bad(p);
    uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    return v;
  }

  // Eight bytes as two little-endian words, the low word first. The bits are copied into the
  // double unchanged.
  double float64(const uint8_t*& p) {
    uint64_t lo = int32(p);
    uint64_t hi = int32(p);
    uint64_t bits = lo | (hi << 32);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  }

  size_t left(const uint8_t* p) const { return static_cast<size_t>(end - p); }

  // A count that cannot exceed the bytes left.
  uint32_t count(const uint8_t*& p) {
    uint32_t n = varint(p);
    if (n > left(p)) bad(p);
    return n;
  }

  // The head index is present only when flag A is set on the tag; otherwise it is 0. Values that
  // do not fit in int32_t are rejected.
  int32_t head(const uint8_t*& p, bool a) {
    if (!a) return 0;
    uint32_t h = varint(p);
    if (static_cast<int32_t>(h) < 0) bad(p);
    return static_cast<int32_t>(h);
  }

  // Keeps the position of the entry number, so symbol_at can report the record where the varint
  // starts.
  uint32_t symbol(const uint8_t*& p) {
    const uint8_t* at = p;
    return symbol_at(d, varint(p), at);
  }

  // A word of symbol table entry [entry] bound to the global context, as
  // word::init_cell makes it; the global word is looked up once per entry
  // (a word's index in the global context never changes).
  Cell global_word(uint32_t entry, uint32_t sym, TypeId t) {
    // The cache is filled with zero cells by read_compact_body, so a zero header means the entry
    // has no global word yet.
    Cell& known = d.global_words[entry];
    if (!known.header) word::init_cell(&known, sym, T_word);  // may collect
    // Only the context changes to the global one and the type to [t]. Symbol and index come from
    // the cached word, so words of any kind share one lookup.
    return Cell{t, context::global(), known.data2, known.data3};
  }

  // A reference path holds 1 to kMaxPathSteps steps, each a varint. Capping the count by the bytes
  // left also bounds the resize before any step is read.
  void path(const uint8_t*& p) {
    uint32_t n = varint(p);
    if (n < 1 || n > kMaxPathSteps || n > left(p)) bad(p);
    d.path.resize(n);
    for (uint32_t i = 0; i < n; ++i) d.path[i] = varint(p);
  }

  static Cell with_line(Cell c, bool nl) {
    c.header = nl ? (c.header | kNewLineFlag) : (c.header & ~kNewLineFlag);
    return c;
  }

  // ---- Records -----------------------------------------------------------------

  void record(const uint8_t*& p, Node target) {
    Nesting nest(d, p);
    if (p >= end) bad(p);
    bool nl = false, ref = false, def = false;
    // Prefixes come in any order and may repeat. C4h is accepted only in boot mode and is invalid
    // data in codec mode. After each prefix a tag byte must still follow.
    for (;;) {
      uint8_t b = *p;
      if (b == kPrefixNewLine) nl = true;
      else if (b == kPrefixReference) ref = true;
      else if (b == kPrefixDefine && !d.codec) def = true;
      else if (b == kPrefixDefine) bad(p);
      else break;
      ++p;
      if (p >= end) bad(p);
    }
    const uint8_t* at = p;
    uint8_t tag = *p++;
    // Tags from 80h up are whole values in one byte, or the FFh reference to a value already read.
    // The reference and definition prefixes are refused on them, and only the new-line prefix
    // applies. For example tag 85h → integer 5.
    if (tag >= 0x80) {
      if (ref || def) bad(at);
      if (tag <= 0xBF) {
        append(target, with_line(cells::make_integer(tag - kTagSmallInt), nl));
      } else if (tag == kTagTrue || tag == kTagFalse) {
        append(target, with_line(cells::make_logic(tag == kTagTrue), nl));
      } else if (tag == kTagReference) {
        path(p);
        append(target, with_line(walk(d, p), nl));
      } else {
        bad(at);
      }
      return;
    }
    // Below 80h the tag holds the type in its low six bits and flag A in bit 40h. Type 3Fh means
    // the type number follows as a varint, and type 0 is refused.
    bool a = (tag & kFlagA) != 0;
    uint32_t type = tag & kTypeEscape;
    if (type == kTypeEscape) type = varint(p);
    if (type == 0) bad(p);
    // A C4h definition is allowed only on types numbered from T_word to T_issue.
    if (def && (type < T_word || type > T_issue)) bad(p);
    // The type is cleared to 0 before the cast when it is above 255, so the cast never sees an
    // out-of-range value. The next line then rejects it.
    TypeId t = static_cast<TypeId>(type > 255 ? 0 : type);
    if (type > 255) bad(p);
    switch (t) {
      case T_datatype: {
        uint32_t id = varint(p);
        // Datatype ids run from 1 to kTypeCount inclusive.
        if (id < 1 || id > static_cast<uint32_t>(kTypeCount)) bad(p);
        append(target, with_line(cells::make_datatype(static_cast<int>(id)), nl));
        return;
      }
      case T_unset:
      case T_none:
        append(target, with_line(Cell{t, 0, 0, 0}, nl));
        return;
      case T_char_: {
        uint32_t c = varint(p);
        // Code points above 10FFFFh, the highest Unicode code point, are refused.
        if (c > 0x10FFFF) bad(p);
        append(target, with_line(Cell{T_char_, 0, c, 0}, nl));
        return;
      }
      case T_integer:
        append(target, with_line(cells::make_integer(zigzag(p)), nl));
        return;
      case T_float_:
      case T_percent:
      case T_time: {
        double v;
        // With flag A the value is a zigzag integer; a percent holds it in hundredths (25 → 0.25).
        // Without flag A, a full eight-byte double follows.
        if (a) {
          int32_t n = zigzag(p);
          v = t == T_percent ? n / 100.0 : static_cast<double>(n);
        } else {
          v = float64(p);
        }
        Cell c{t, 0, 0, 0};
        set_cell_float(c, v);
        append(target, with_line(c, nl));
        return;
      }
      case T_pair: {
        int32_t x = zigzag(p);
        int32_t y = zigzag(p);
        // The two signed numbers are stored as their bit patterns in data2 and data3.
        append(target, with_line(Cell{T_pair, 0, static_cast<uint32_t>(x), static_cast<uint32_t>(y)}, nl));
        return;
      }
      case T_point2d: {
        uint32_t x = int32(p), y = int32(p);
        append(target, with_line(Cell{T_point2d, x, y, 0}, nl));
        return;
      }
      case T_point3d: {
        uint32_t x = int32(p), y = int32(p), z = int32(p);
        append(target, with_line(Cell{T_point3d, x, y, z}, nl));
        return;
      }
      case T_date: {
        uint32_t packed = int32(p);
        // Flag A must match bit 16 of the packed word. When both are set, an eight-byte double
        // follows the word and is stored in the cell.
        if (a != ((packed & (1u << 16)) != 0)) bad(p);
        check_date(d, packed, p);
        Cell c{T_date, packed, 0, 0};
        if (a) set_cell_float(c, float64(p));
        append(target, with_line(c, nl));
        return;
      }
      case T_typeset: {
        // At most 12 raw bytes are copied over the cell from data1 on. Fewer bytes leave the rest
        // of the zeroed cell as it is.
        uint32_t n = byte(p);
        if (n > 12 || n > left(p)) bad(p);
        Cell c{T_typeset, 0, 0, 0};
        std::memcpy(&c.data1, p, n);
        p += n;
        append(target, with_line(c, nl));
        return;
      }
      case T_tuple: {
        // The length is a byte only under flag A; otherwise it is 3. It goes into the header from
        // bit 19 up, and the bytes go into the cell from data1 on.
        uint32_t n = a ? byte(p) : 3;
        if (n < 1 || n > 12 || n > left(p)) bad(p);
        Cell c{T_tuple | (n << 19), 0, 0, 0};
        std::memcpy(&c.data1, p, n);
        p += n;
        append(target, with_line(c, nl));
        return;
      }
      case T_money: {
        // The money body is a fixed 12 bytes, checked up front. make_money is also given the
        // advanced [p].
        if (left(p) < 12) bad(p);
        const uint8_t* bytes = p;
        p += 12;
        append(target, with_line(make_money(d, a, bytes, p), nl));
        return;
      }
      case T_issue: {
        uint32_t sym = symbol(p);
        Cell c;
        word::init_cell(&c, sym, T_issue);
        // The issue is left unbound here. A C4h definition turns it into a global word in define.
        c.data3 = word::kUnresolved;
        uint32_t index = append(target, with_line(c, nl));
        if (def) define(p, target, index);
        return;
      }
      case T_word:
      case T_set_word:
      case T_lit_word:
      case T_get_word:
      case T_refinement:
        word(p, target, t, a, ref, def, nl);
        return;
      case T_block:
      case T_paren:
      case T_path:
      case T_lit_path:
      case T_set_path:
      case T_get_path:
      case T_hash:
        block(p, target, t, a, ref, nl);
        return;
      case T_map: {
        // The map cell is appended to [target] before its children are read. That way the new
        // series is already reachable when a child record allocates.
        if (ref) return reference(p, target, t, 0, nl);
        uint32_t n = count(p);
        // At least one cell is allocated even for an empty map.
        Node child = memory::alloc_cells(n ? n : 1);
        uint32_t index = append(target, with_line(block_of(child), nl));
        for (uint32_t i = 0; i < n; ++i) record(p, child);
        finish_map(d, target, index, p);
        return;
      }
      case T_string:
      case T_file:
      case T_url:
      case T_tag:
      case T_email:
      case T_ref:
      case T_binary: {
        // A text-like value is read as the head, then either a reference or a length word. Binary
        // counts bytes. For the other types the low two bits give the unit size (1, 2 or 4 bytes,
        // with 3 invalid) and the rest give the unit count. For example 41 → unit 2, 10 units, 20
        // bytes.
        int32_t h = head(p, a);
        if (ref) return reference(p, target, t, h, nl);
        uint32_t unit = 1, n;
        if (t == T_binary) {
          n = count(p);
        } else {
          uint32_t l = varint(p);
          if ((l & 3) == 3) bad(p);
          unit = 1u << (l & 3);
          n = l >> 2;
          // Checking against the bytes left divided by the unit avoids overflowing n * unit.
          if (n > left(p) / unit) bad(p);
        }
        const uint8_t* bytes = p;
        p += static_cast<size_t>(n) * unit;
        uint32_t index = make_string(d, target, t, h, unit, bytes, n, p);
        // The new-line flag is set on the cell after the helper has appended it.
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        return;
      }
      case T_vector: {
        int32_t h = head(p, a);
        if (ref) return reference(p, target, t, h, nl);
        // The format byte: the low two bits give the element size (1, 2, 4 or 8 bytes), and the
        // rest go to make_vector.
        uint32_t f = byte(p);
        uint32_t size = 1u << (f & 3);
        uint32_t n = varint(p);
        if (n > left(p) / size) bad(p);
        const uint8_t* bytes = p;
        p += static_cast<size_t>(n) * size;
        uint32_t index = make_vector(d, target, h, f >> 2, size, bytes, n, p);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        return;
      }
      case T_bitset: {
        if (ref) return reference(p, target, t, 0, nl);
        uint32_t n = count(p);
        const uint8_t* bytes = p;
        p += n;
        uint32_t index = make_bitset(target, bytes, n, a);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        return;
      }
      case T_image: {
        int32_t h = head(p, a);
        if (ref) return reference(p, target, t, h, nl);
        uint32_t w = varint(p);
        uint32_t hg = varint(p);
        const uint8_t* pixels = p;
        uint32_t index = make_image(d, target, h, w, hg, pixels, p);
        // The pointer moves past the pixels only after make_image returns, at four bytes per
        // pixel. The 64-bit multiply keeps w * hg from wrapping.
        p += 4ull * w * hg;
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        return;
      }
      case T_context: {
        ContextHead head;
        head.flags = byte(p);
        head.count = count(p);
        // A bare context record has no class id of its own (FFFFFFFFh), no events and no word to
        // bind.
        object_body(p, target, 0xFFFFFFFFu, false, 0, 0, head, nl, memory::kNullNode, 0);
        return;
      }
      case T_object: {
        if (ref) return owner_reference(p, target, T_object, nl);
        object(p, target, a, nl, memory::kNullNode, 0);
        return;
      }
      case T_function: {
        if (ref) return owner_reference(p, target, T_function, nl);
        function(p, target, nl, memory::kNullNode, 0);
        return;
      }
      case T_native:
      case T_action: {
        uint32_t number = varint(p);
        if (!callable_number_ok(t, number)) bad(p);
        // In codec mode the spec is read into a temporary one-cell series kept on the data stack,
        // and it must yield exactly one cell.
        if (d.codec) {
          Cell* tmp = stack::push(cells::none_value);
          Node spec_block = memory::alloc_cells(1);
          *tmp = block_of(spec_block);
          record(p, spec_block);
          if (cell_count(spec_block) != 1) bad(p);
          Cell value = make_callable(d, t, number, *cell_at(spec_block, 0), p);
          append(target, with_line(value, nl));
          stack::pop(1);
        } else {
          // In boot mode a none placeholder is appended first and the spec record follows it in
          // [target]. Exactly one cell must be added; the placeholder then becomes the callable
          // and the spec cell stays at index + 1.
          uint32_t index = append(target, cells::none_value);
          record(p, target);
          if (cell_count(target) != index + 2) bad(p);
          Cell value = make_callable(d, t, number, *cell_at(target, index + 1), p);
          *cell_at(target, index) = with_line(value, nl);
        }
        return;
      }
      case T_op: {
        // The record that follows is appended to [target], and make_op works on the cells from
        // [index] on.
        uint32_t index = cell_count(target);
        record(p, target);
        if (cell_count(target) <= index) bad(p);
        make_op(d, target, index, nl, p);
        return;
      }
      case T_error: {
        // After the error cell, six records fill the argument fields in order. Each is read alone
        // into a temporary series emptied before every read and kept on the data stack.
        uint32_t code = varint(p);
        uint32_t index = make_error(d, target, code, p);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        Node tmp = memory::alloc_cells(1);
        Cell* keep = stack::push(block_of(tmp));
        for (int i = 0; i < 6; ++i) {
          truncate(tmp, 0);
          record(p, tmp);
          if (cell_count(tmp) != 1) bad(p);
          Cell v = *cell_at(tmp, 0);
          *error::field(*cell_at(target, index), static_cast<error::Field>(error::kArg1 + i)) = v;
        }
        (void)keep;
        stack::pop(1);
        return;
      }
      case T_routine:
      case T_triple:
      case T_handle:
      case T_port:
      case T_event:
        // Types with no stored form go to no_codec.
        no_codec(t);
      default:
        bad(at);
    }
  }

  // A C4h definition: the record after the word is its value.
  void define(const uint8_t*& p, Node target, uint32_t index) {
    // The value is appended after the word and read back from the end. Then both cells are cut
    // off: a word at index 7 with its value at 8 is truncated back to 7, so a definition leaves
    // nothing in the block.
    record(p, target);
    if (cell_count(target) <= index + 1) bad(p);
    Cell value = *cell_at(target, cell_count(target) - 1);
    Cell w = *cell_at(target, index);
    // An issue names the global word of its symbol.
    if (has_type(w, T_issue)) word::init_cell(&w, word::symbol_of(w), T_word);
    word::set(&w, value);
    truncate(target, index);
  }

  // Walks the path in d.path to a value already read. reference_as then gives back a value of type
  // [t] with head [h] that shares it.
  void reference(const uint8_t*& p, Node target, TypeId t, int32_t h, bool nl) {
    path(p);
    Cell designated = walk(d, p);
    append(target, with_line(reference_as(d, designated, t, h, p), nl));
  }

  // The path may lead to a word bound in the context, to a value of type [t] itself, or, for a
  // function, to an op. The owner of the context found must have type [t].
  void owner_reference(const uint8_t*& p, Node target, TypeId t, bool nl) {
    path(p);
    Cell designated = walk(d, p);
    TypeId dt = type_of(designated);
    bool ok = dt == T_word || dt == T_set_word || dt == T_get_word || dt == T_lit_word || dt == t ||
              (t == T_function && dt == T_op);
    if (!ok) bad(p);
    Node ctx = context_carried(d, designated, p);
    Cell owner = *context::owner_of(ctx);
    if (!has_type(owner, t)) bad(p);
    append(target, with_line(owner, nl));
  }

  void block(const uint8_t*& p, Node target, TypeId t, bool a, bool ref, bool nl) {
    int32_t h = head(p, a);
    if (ref) return reference(p, target, t, h, nl);
    uint32_t n = count(p);
    Node child = memory::alloc_cells(n ? n : 1);
    // A hash is first built as a block, with the head in data1 and the child series in data2.
    // finish_hash converts it once its children are read.
    Cell c{t == T_hash ? static_cast<uint32_t>(T_block) : static_cast<uint32_t>(t), static_cast<uint32_t>(h), child, 0};
    uint32_t index = append(target, with_line(c, nl));
    for (uint32_t i = 0; i < n; ++i) record(p, child);
    if (t == T_hash) finish_hash(target, index);
  }

  // The words, the events and the values of an object context, with its
  // owner appended to [target] (when given) and set as the context of the
  // word at [word_index] of [word_block] (when given).
  void object_body(const uint8_t*& p, Node target, uint32_t class_id, bool events, uint32_t e1, uint32_t e2,
                   const ContextHead& head, bool nl, Node word_block, uint32_t word_index) {
    // The context stays on the data stack until the end, so it survives collections while its
    // words, events and values are read. Values follow only when flags bit 16 is set and bit 4 is
    // clear.
    Node ctx = make_context(d, head, context::kObject, p);
    Cell* keep = stack::push(Cell{T_object, ctx, 0, 0});
    object_owner(d, ctx, class_id);
    for (uint32_t i = 0; i < head.count; ++i) add_context_word(d, ctx, i, symbol(p), p);
    if (events) attach_events(d, ctx, e1, e2, p);
    if (target) append(target, with_line(*context::owner_of(ctx), nl));
    // Binds the word that introduced this object inline, whose cell was appended with context 0.
    if (word_block) cell_at(word_block, word_index)->data1 = ctx;
    if ((head.flags & 16) && !(head.flags & 4)) {
      Node values = open_values(ctx);
      for (uint32_t i = 0; i < head.count; ++i) record(p, values);
      close_values(d, ctx, head.count, p);
    }
    (void)keep;
    stack::pop(1);
  }

  ContextHead context_head(const uint8_t*& p) {
    // The context header must carry the context type in its low six bits; flag A is ignored here.
    if ((byte(p) & kTypeEscape) != T_context) bad(p);
    ContextHead head;
    head.flags = byte(p);
    head.count = count(p);
    return head;
  }

  void object(const uint8_t*& p, Node target, bool a, bool nl, Node word_block, uint32_t word_index) {
    uint32_t class_id = static_cast<uint32_t>(zigzag(p));
    uint32_t e1 = 0, e2 = 0;
    if (a) {
      e1 = static_cast<uint32_t>(zigzag(p));
      e2 = static_cast<uint32_t>(zigzag(p));
    }
    ContextHead head = context_head(p);
    object_body(p, target, class_id, a, e1, e2, head, nl, word_block, word_index);
  }

  void function(const uint8_t*& p, Node target, bool nl, Node word_block, uint32_t word_index) {
    // The spec and body lengths are read before the context and handed to function_owner. The spec
    // and body records come after the words.
    uint32_t spec_length = count(p);
    uint32_t body_length = count(p);
    ContextHead head = context_head(p);
    Node ctx = make_context(d, head, context::kFunction, p);
    Cell* keep = stack::push(Cell{T_object, ctx, 0, 0});
    for (uint32_t i = 0; i < head.count; ++i) add_context_word(d, ctx, i, symbol(p), p);
    function_owner(ctx, spec_length, body_length);
    uint32_t index = 0;
    if (target) index = append(target, with_line(*context::owner_of(ctx), nl));
    if (word_block) cell_at(word_block, word_index)->data1 = ctx;
    function_block(p, ctx, false);
    function_block(p, ctx, true);
    check_function(d, *context::owner_of(ctx), p);
    // The owner's spec and body change while they are read, so the copy appended earlier is
    // rewritten from the finished owner.
    if (target) *cell_at(target, index) = with_line(*context::owner_of(ctx), nl);
    (void)keep;
    stack::pop(1);
  }

  // The spec ([body] false) or body record of a function.
  void function_block(const uint8_t*& p, Node ctx, bool body) {
    // New-line prefixes are skipped. The tag must be a block, and a head index under flag A is
    // read and ignored.
    Nesting nest(d, p);
    bool ref = false;
    for (;;) {
      uint8_t b = byte(p);
      if (b == kPrefixNewLine) continue;
      if (b == kPrefixReference) {
        ref = true;
        continue;
      }
      if ((b & kTypeEscape) != T_block) bad(p);
      if (b & kFlagA) varint(p);
      break;
    }
    Cell fn = *context::owner_of(ctx);
    // A reference makes the function share the designated block's series, as its body or as its
    // spec in data2.
    if (ref) {
      path(p);
      Cell designated = walk(d, p);
      if (!has_type(designated, T_block)) bad(p);
      if (body) *function_body(*context::owner_of(ctx)) = block_of(series_node(designated));
      else context::owner_of(ctx)->data2 = series_node(designated);
      return;
    }
    // Otherwise the records are appended into the spec or body series the owner already has.
    Node into = body ? series_node(*function_body(fn)) : fn.data2;
    uint32_t n = count(p);
    for (uint32_t i = 0; i < n; ++i) record(p, into);
  }

  void word(const uint8_t*& p, Node target, TypeId t, bool a, bool ref, bool def, bool nl) {
    const uint8_t* at = p;
    uint32_t entry = varint(p);
    uint32_t sym = symbol_at(d, entry, at);
    uint32_t index;
    // Without flag A the word is bound to the global context. With flag A, boot data gives a
    // literal context index and a word index (-1 → look the symbol up), and codec data gives the
    // word index.
    if (!a) {
      index = append(target, with_line(global_word(entry, sym, t), nl));
    } else if (!d.codec) {
      uint32_t literal = varint(p);
      int32_t i = zigzag(p);
      Node ctx = literal_context(d, literal, p);
      if (i == -1) {
        i = context::find_word(ctx, sym, true);
        if (i < 0) bad(p);
      }
      check_word_index(d, ctx, i, p);
      index = append(target, with_line(Cell{t, ctx, sym, static_cast<uint32_t>(i)}, nl));
    } else {
      int32_t i = zigzag(p);
      // The path may lead to an object, function, op or word, and the word takes the context that
      // value carries.
      if (ref) {
        path(p);
        Cell designated = walk(d, p);
        TypeId dt = type_of(designated);
        if (dt != T_object && dt != T_function && dt != T_op && dt != T_word && dt != T_set_word &&
            dt != T_get_word && dt != T_lit_word)
          bad(p);
        Node ctx = context_carried(d, designated, p);
        check_word_index(d, ctx, i, p);
        append(target, with_line(Cell{t, ctx, sym, static_cast<uint32_t>(i)}, nl));
        return;
      }
      // The word is appended unbound first. The inline object or function record that follows
      // stores its context into data1 of this cell, and the index is checked after that.
      index = append(target, with_line(Cell{t, 0, sym, static_cast<uint32_t>(i)}, nl));
      uint8_t owner = byte(p);
      if ((owner & kTypeEscape) == T_object) object(p, memory::kNullNode, (owner & kFlagA) != 0, false, target, index);
      else if ((owner & kTypeEscape) == T_function) function(p, memory::kNullNode, false, target, index);
      else bad(p);
      check_word_index(d, cell_at(target, index)->data1, i, p);
      return;
    }
    if (def) define(p, target, index);
  }
};

}  // namespace

// The body is a record count (skipped), the body size, an optional symbol table, then the records.
// The table holds a symbol count, a names size, four bytes per symbol of offsets, then the names.
void read_compact_body(Decoder& d, const uint8_t* p, Node target) {
  Compact c{d, d.end};
  c.varint(p);  // record count, not used
  uint32_t size = c.varint(p);
  if (d.table) {
    uint32_t n = c.varint(p);
    uint32_t s = c.varint(p);
    // Checking against the bytes left divided by 4 keeps 4 * n from overflowing.
    if (static_cast<int32_t>(n) < 0 || n > c.left(p) / 4) c.bad(p);
    d.offsets = p;
    p += 4 * static_cast<size_t>(n);
    if (static_cast<int32_t>(s) < 0 || s > c.left(p)) c.bad(p);
    // The names area must end in a zero byte, so a zero-terminated scan from any offset inside it
    // stops inside it.
    if (s > 0 && p[s - 1] != 0) c.bad(p);
    d.names = p;
    p += s;
    d.symbol_count = n;
    d.names_size = s;
    // The per-entry caches are sized to the table. A zero cell in global_words marks a global word
    // not yet looked up.
    d.symbol_ids.assign(n, 0);
    d.global_words.assign(n, Cell{0, 0, 0, 0});
  }
  // The records must fit in the bytes left. The end is moved to the body's end, so any bytes after
  // the body are never read.
  if (static_cast<int32_t>(size) < 0 || size > c.left(p)) c.bad(p);
  c.end = p + size;
  while (p < c.end) c.record(p, target);
}

}  // namespace kiv::kivbin::detail
