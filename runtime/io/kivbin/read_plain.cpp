// The plain reader: records of 32-bit little-endian words, each starting
// with a header word (type id, flags, unit size). Zero words between
// records are padding.
#include <cstring>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/native.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/decoder_internal.h"
#include "runtime/io/kivbin/kivbin.h"

namespace kiv::kivbin::detail {

namespace {

// Reader state: the decoder that errors and symbols go through, and the end of the readable bytes.
// Every word read checks its bounds against end, so input that is too short is rejected through
// bad. read_plain_body later narrows end to the payload.
struct Plain {
  Decoder& d;
  const uint8_t* end;

  // All malformed-input paths end here. Because it is noreturn, callers go on as though each read
  // succeeded.
  [[noreturn]] void bad(const uint8_t* at) { invalid(d, at); }

  size_t left(const uint8_t* p) const { return static_cast<size_t>(end - p); }

  // Builds a little-endian word, so the bytes 01 02 03 04 give 0x04030201. It fails when fewer
  // than 4 bytes remain and moves p only after that check. The top byte is cast first so the shift
  // by 24 is done unsigned.
  uint32_t word32(const uint8_t*& p) {
    if (left(p) < 4) bad(p);
    uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    return v;
  }

  // A count of items of [size] bytes that must fit in the bytes left.
  uint32_t count(const uint8_t*& p, uint32_t size) {
    uint32_t n = word32(p);
    // Dividing instead of computing n*size keeps the check free of overflow: with 10 bytes left
    // and size 4, n may be at most 2.
    if (n > left(p) / size) bad(p);
    return n;
  }

  int32_t head(const uint8_t*& p) {
    int32_t h = static_cast<int32_t>(word32(p));
    // Only head values from 0 to INT32_MAX pass, so the later casts of hd to uint32_t keep the
    // same value.
    if (h < 0) bad(p);
    return h;
  }

  void skip_padding(const uint8_t*& p) {
    // Alignment is counted from d.base, not from the payload start: if p is 9 bytes past base,
    // used is 1 and 3 pad bytes are skipped, provided they lie before end.
    size_t used = static_cast<size_t>(p - d.base) % 4;
    if (used) {
      size_t pad = 4 - used;
      if (left(p) < pad) bad(p);
      p += pad;
    }
  }

  uint32_t symbol(const uint8_t*& p) {
    // The position of the index word is kept so symbol_at can report that position.
    const uint8_t* at = p;
    return symbol_at(d, word32(p), at);
  }

  // A reference record: 255, n, n indexes.
  void path(const uint8_t*& p) {
    // Needs the reference marker first. n must be from 1 to kMaxPathSteps and fit in the words
    // left. The steps replace d.path, which walk then reads.
    if (word32(p) != kPlainReferenceRecord) bad(p);
    uint32_t n = word32(p);
    if (n < 1 || n > kMaxPathSteps || n > left(p) / 4) bad(p);
    d.path.resize(n);
    for (uint32_t i = 0; i < n; ++i) d.path[i] = word32(p);
  }

  static Cell with_line(Cell c, bool nl) {
    // Sets or clears the flag to match the record header, whatever the cell already held.
    c.header = nl ? (c.header | kNewLineFlag) : (c.header & ~kNewLineFlag);
    return c;
  }

  void record(const uint8_t*& p, Node target) {
    // The Nesting guard is built from d and p and lives for the whole record, including any
    // records it reads recursively.
    Nesting nest(d, p);
    uint32_t h;
    // Zero words before a header are padding. A run of zeros up to end fails inside word32.
    do {
      h = word32(p);
    } while (h == 0);
    // The header position serves three cases: the reference case rewinds to it, the context case
    // rewinds to it, and the default case uses it as the error position.
    const uint8_t* at = p - 4;
    if (h == kPlainReferenceRecord) {
      // Rewinds so path() finds the marker word it checks for.
      p = at;
      path(p);
      append(target, walk(d, p));
      return;
    }
    // The low byte is the type and bits 8-15 are the unit, so h = 0x0204 gives type 4 and unit 2.
    // Flags are tested by mask.
    uint32_t type = h & 0xFF;
    bool nl = (h & kPlainNewLine) != 0;
    // The reference bit is ignored for op records, whose payload is a nested record (see the op
    // case).
    bool ref = type != T_op && (h & kPlainReference) != 0;
    uint32_t unit = (h >> 8) & 0xFF;
    TypeId t = static_cast<TypeId>(type);
    switch (t) {
      case T_unset:
      case T_none:
        append(target, with_line(Cell{t, 0, 0, 0}, nl));
        return;
      case T_logic:
        append(target, with_line(cells::make_logic(word32(p) != 0), nl));
        return;
      case T_datatype: {
        uint32_t id = word32(p);
        // Datatype ids run from 1 through kTypeCount inclusive.
        if (id < 1 || id > static_cast<uint32_t>(kTypeCount)) bad(p);
        append(target, with_line(cells::make_datatype(static_cast<int>(id)), nl));
        return;
      }
      case T_char_: {
        uint32_t c = word32(p);
        // 0x10FFFF is the highest Unicode code point.
        if (c > 0x10FFFF) bad(p);
        append(target, with_line(Cell{T_char_, 0, c, 0}, nl));
        return;
      }
      case T_integer:
        append(target, with_line(Cell{T_integer, 0, word32(p), 0}, nl));
        return;
      case T_pair: {
        uint32_t x = word32(p), y = word32(p);
        // pair stores x and y in the second and third data fields. point2d below stores them in
        // the first and second.
        append(target, with_line(Cell{T_pair, 0, x, y}, nl));
        return;
      }
      case T_point2d: {
        uint32_t x = word32(p), y = word32(p);
        append(target, with_line(Cell{T_point2d, x, y, 0}, nl));
        return;
      }
      case T_point3d: {
        uint32_t x = word32(p), y = word32(p), z = word32(p);
        append(target, with_line(Cell{T_point3d, x, y, z}, nl));
        return;
      }
      case T_float_:
      case T_percent:
      case T_time: {
        uint32_t hi = word32(p), lo = word32(p);
        // The stream gives the high word first, but it is stored last: the words hi, lo become the
        // cell's lo, hi.
        append(target, with_line(Cell{t, 0, lo, hi}, nl));
        return;
      }
      case T_date: {
        uint32_t packed = word32(p);
        uint32_t hi = word32(p), lo = word32(p);
        check_date(d, packed, p);
        // Bit 16 of the packed word says whether the two time words count. They are always read,
        // to advance p, and are zeroed when the bit is clear.
        if (!(packed & (1u << 16))) hi = lo = 0;
        append(target, with_line(Cell{T_date, packed, lo, hi}, nl));
        return;
      }
      case T_typeset:
      case T_tuple:
      case T_money: {
        // Braced initializers are evaluated left to right, so w holds the three words in stream
        // order.
        uint32_t w[3] = {word32(p), word32(p), word32(p)};
        Cell c{t, w[0], w[1], w[2]};
        if (t == T_tuple) {
          // For a tuple the unit field is its length, from 1 to 12, stored from bit 19 of the
          // header.
          if (unit < 1 || unit > 12) bad(p);
          c.header |= unit << 19;
        } else if (t == T_money) {
          uint8_t bytes[12];
          // The 12 bytes are the words as held in memory after word32 assembled them, so their
          // order follows the host's byte order.
          std::memcpy(bytes, w, 12);
          c = make_money(d, (h & kPlainNegative) != 0, bytes, p);
        }
        append(target, with_line(c, nl));
        return;
      }
      case T_issue: {
        uint32_t sym = symbol(p);
        Cell c;
        word::init_cell(&c, sym, T_issue);
        c.data3 = word::kUnresolved;
        append(target, with_line(c, nl));
        return;
      }
      case T_word:
      case T_set_word:
      case T_lit_word:
      case T_get_word:
      case T_refinement:
        word(p, target, t, h, ref, nl);
        return;
      case T_block:
      case T_paren:
      case T_path:
      case T_lit_path:
      case T_set_path:
      case T_get_path:
      case T_hash: {
        int32_t hd = head(p);
        if (ref) return reference(p, target, t, hd, nl);
        uint32_t n = count(p, 4);
        // At least one cell is allocated, even for an empty series.
        Node child = memory::alloc_cells(n ? n : 1);
        // A hash is built as a block cell. After its children are read, finish_hash is applied to
        // it at the index it was appended to.
        Cell c{t == T_hash ? static_cast<uint32_t>(T_block) : static_cast<uint32_t>(t), static_cast<uint32_t>(hd), child, 0};
        uint32_t index = append(target, with_line(c, nl));
        // Children are read only after the parent cell is in target, so the index returned by
        // append is known.
        for (uint32_t i = 0; i < n; ++i) record(p, child);
        if (t == T_hash) finish_hash(target, index);
        return;
      }
      case T_map: {
        if (ref) return reference(p, target, t, 0, nl);
        uint32_t n = count(p, 4);
        Node child = memory::alloc_cells(n ? n : 1);
        // A map is read as a block of its children, then finish_map works on it at index.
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
        int32_t hd = head(p);
        if (ref) return reference(p, target, t, hd, nl);
        // binary allows only 1-byte units. The text types allow units of 1, 2 or 4 bytes.
        if (t == T_binary ? unit != 1 : (unit != 1 && unit != 2 && unit != 4)) bad(p);
        uint32_t n = count(p, unit);
        const uint8_t* bytes = p;
        // count has already checked that n*unit fits in the bytes left, so p stays within end.
        p += static_cast<size_t>(n) * unit;
        uint32_t index = make_string(d, target, t, hd, unit, bytes, n, p);
        // The newline flag is not passed to make_string, so it is set on the finished cell.
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        // Content is padded to the next multiple of 4 from d.base. For example, 5 one-byte units
        // starting aligned are followed by 3 pad bytes.
        skip_padding(p);
        return;
      }
      case T_vector: {
        int32_t hd = head(p);
        if (ref) return reference(p, target, t, hd, nl);
        if (unit != 1 && unit != 2 && unit != 4 && unit != 8) bad(p);
        uint32_t n = word32(p);
        uint32_t elem = word32(p);
        // The element-type word is read before the count is checked against the bytes left.
        if (n > left(p) / unit) bad(p);
        const uint8_t* bytes = p;
        p += static_cast<size_t>(n) * unit;
        uint32_t index = make_vector(d, target, hd, elem, unit, bytes, n, p);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        skip_padding(p);
        return;
      }
      case T_bitset: {
        if (ref) return reference(p, target, t, 0, nl);
        uint32_t n = count(p, 1);
        const uint8_t* bytes = p;
        p += n;
        uint32_t index = make_bitset(target, bytes, n, (h & kPlainComplement) != 0);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        skip_padding(p);
        return;
      }
      case T_image: {
        int32_t hd = head(p);
        if (ref) return reference(p, target, t, hd, nl);
        uint32_t size = word32(p);
        // The size word holds the width in its low 16 bits and the height in its high 16 bits:
        // 0x00030002 gives w=2, hg=3 and 24 bytes of pixels.
        uint32_t w = size & 0xFFFF, hg = size >> 16;
        uint32_t index = make_image(d, target, hd, w, hg, p, p);
        // 4ull keeps 4*w*hg in 64 bits; the largest value is 4*65535*65535.
        p += 4ull * w * hg;
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        return;
      }
      case T_context: {
        // A context record on its own: an object with class id -1 owns it.
        p = at;
        ContextHead head = context_head(p);
        // Class id 0xFFFFFFFF, no events and no word block. The owner is still appended to target,
        // but without a newline flag.
        object_body(p, target, 0xFFFFFFFFu, false, 0, 0, head, false, memory::kNullNode, 0);
        return;
      }
      case T_object: {
        // A reference resolves to the owner of the context that the designated value carries.
        if (ref) return owner_reference(p, target, T_object, nl);
        object(p, target, (h & kPlainEvents) != 0, nl, memory::kNullNode, 0);
        return;
      }
      case T_function: {
        if (ref) return owner_reference(p, target, T_function, nl);
        function(p, target, nl, memory::kNullNode, 0);
        return;
      }
      case T_native:
      case T_action: {
        uint32_t number = word32(p);
        // The spec record is read into a one-cell block. That block is held on the stack until the
        // callable is built, and the record must produce exactly one value.
        if (!callable_number_ok(t, number)) bad(p);
        Node spec_block = memory::alloc_cells(1);
        stack::push(block_of(spec_block));
        record(p, spec_block);
        if (cell_count(spec_block) != 1) bad(p);
        Cell value = make_callable(d, t, number, *cell_at(spec_block, 0), p);
        append(target, with_line(value, nl));
        stack::pop(1);
        return;
      }
      case T_op: {
        uint32_t index = cell_count(target);
        record(p, target);
        // The operand record is read straight into target, and it must have added at least one
        // cell at or after index for make_op to work on.
        if (cell_count(target) <= index) bad(p);
        make_op(d, target, index, nl, p);
        return;
      }
      case T_error: {
        uint32_t code = word32(p);
        uint32_t index = make_error(d, target, code, p);
        if (nl) cell_at(target, index)->header |= kNewLineFlag;
        Node tmp = memory::alloc_cells(1);
        stack::push(block_of(tmp));
        // Six records follow, one for each of the argument fields kArg1 to kArg1+5. tmp is emptied
        // before each one and must then hold exactly one value.
        for (int i = 0; i < 6; ++i) {
          truncate(tmp, 0);
          record(p, tmp);
          if (cell_count(tmp) != 1) bad(p);
          Cell v = *cell_at(tmp, 0);
          *error::field(*cell_at(target, index), static_cast<error::Field>(error::kArg1 + i)) = v;
        }
        stack::pop(1);
        return;
      }
      case T_routine:
      case T_triple:
      case T_handle:
      case T_port:
      case T_event:
        // If no_codec returns, control falls through to bad(at).
        no_codec(t);
      default:
        bad(at);
    }
  }

  void reference(const uint8_t*& p, Node target, TypeId t, int32_t h, bool nl) {
    path(p);
    // walk resolves the steps that path left in d.path. reference_as then builds a cell of type t
    // with head h from the designated value.
    Cell designated = walk(d, p);
    append(target, with_line(reference_as(d, designated, t, h, p), nl));
  }

  void owner_reference(const uint8_t*& p, Node target, TypeId t, bool nl) {
    path(p);
    Cell designated = walk(d, p);
    TypeId dt = type_of(designated);
    // The designated value must be a word, a value of the same type, or an op when t is function.
    // The context it carries must have an owner of type t.
    bool ok = dt == T_word || dt == T_set_word || dt == T_get_word || dt == T_lit_word || dt == t ||
              (t == T_function && dt == T_op);
    if (!ok) bad(p);
    Node ctx = context_carried(d, designated, p);
    Cell owner = *context::owner_of(ctx);
    if (!has_type(owner, t)) bad(p);
    append(target, with_line(owner, nl));
  }

  // The context record: C, n, n symbol indexes.
  ContextHead context_head(const uint8_t*& p) {
    uint32_t c = word32(p);
    if ((c & 0xFF) != T_context) bad(p);
    ContextHead head;
    // Header bits are remapped: bits 26-27 become 1 and 2, bit 28 becomes 8, bit 29 becomes 4 and
    // bit 30 becomes 16. With only bit 30 set, flags is 16, which object_body takes as values
    // following.
    head.flags = ((c >> 26) & 3) | ((c >> 28) & 1 ? 8 : 0) | ((c >> 29) & 1 ? 4 : 0) | ((c >> 30) & 1 ? 16 : 0);
    head.count = count(p, 4);
    return head;
  }

  void object(const uint8_t*& p, Node target, bool events, bool nl, Node word_block, uint32_t word_index) {
    // Layout: class id, then two event words if the events flag is set, then the context record.
    uint32_t class_id = word32(p);
    uint32_t e1 = 0, e2 = 0;
    if (events) {
      e1 = word32(p);
      e2 = word32(p);
    }
    ContextHead head = context_head(p);
    object_body(p, target, class_id, events, e1, e2, head, nl, word_block, word_index);
  }

  // The words, the events and the values of an object context, with its
  // owner appended to [target] (when given) and set as the context of the
  // word at [word_index] of [word_block] (when given).
  void object_body(const uint8_t*& p, Node target, uint32_t class_id, bool events, uint32_t e1, uint32_t e2,
                   const ContextHead& head, bool nl, Node word_block, uint32_t word_index) {
    Node ctx = make_context(d, head, context::kObject, p);
    // The object cell stays on the stack from here until the matching pop at the end of the body.
    stack::push(Cell{T_object, ctx, 0, 0});
    object_owner(d, ctx, class_id);
    // One symbol index follows for each word, in slot order.
    for (uint32_t i = 0; i < head.count; ++i) add_context_word(d, ctx, i, symbol(p), p);
    if (events) attach_events(d, ctx, e1, e2, p);
    if (target) append(target, with_line(*context::owner_of(ctx), nl));
    if (word_block) cell_at(word_block, word_index)->data1 = ctx;
    // Values follow only when flag 16 is set and flag 4 is clear. Otherwise the context has words
    // only.
    if ((head.flags & 16) && !(head.flags & 4)) {
      Node values = open_values(ctx);
      for (uint32_t i = 0; i < head.count; ++i) record(p, values);
      close_values(d, ctx, head.count, p);
    }
    stack::pop(1);
  }

  void function(const uint8_t*& p, Node target, bool nl, Node word_block, uint32_t word_index) {
    // Both lengths are checked only against the bytes left. They go to function_owner and are not
    // used to move p.
    uint32_t spec_length = count(p, 1);
    uint32_t body_length = count(p, 1);
    ContextHead head = context_head(p);
    Node ctx = make_context(d, head, context::kFunction, p);
    stack::push(Cell{T_object, ctx, 0, 0});
    for (uint32_t i = 0; i < head.count; ++i) add_context_word(d, ctx, i, symbol(p), p);
    function_owner(ctx, spec_length, body_length);
    uint32_t index = 0;
    if (target) index = append(target, with_line(*context::owner_of(ctx), nl));
    if (word_block) cell_at(word_block, word_index)->data1 = ctx;
    function_block(p, ctx, false);
    function_block(p, ctx, true);
    check_function(d, *context::owner_of(ctx), p);
    // The owner cell is copied into target again because function_block changed the spec and body
    // after the first copy was appended.
    if (target) *cell_at(target, index) = with_line(*context::owner_of(ctx), nl);
    stack::pop(1);
  }

  void function_block(const uint8_t*& p, Node ctx, bool body) {
    Nesting nest(d, p);
    uint32_t h;
    do {
      h = word32(p);
    } while (h == 0);
    // The header must be a block. Its head index is read and not used.
    if ((h & 0xFF) != T_block) bad(p);
    head(p);
    if (h & kPlainReference) {
      path(p);
      Cell designated = walk(d, p);
      if (!has_type(designated, T_block)) bad(p);
      // A referenced block must be a block!. For the body, a block of its series is stored; for
      // the spec, the series node goes into the owner's data2.
      if (body) *function_body(*context::owner_of(ctx)) = block_of(series_node(designated));
      else context::owner_of(ctx)->data2 = series_node(designated);
      return;
    }
    Cell fn = *context::owner_of(ctx);
    Node into = body ? series_node(*function_body(fn)) : fn.data2;
    uint32_t n = count(p, 4);
    for (uint32_t i = 0; i < n; ++i) record(p, into);
  }

  void word(const uint8_t*& p, Node target, TypeId t, uint32_t h, bool ref, bool nl) {
    uint32_t sym = symbol(p);
    if (!d.codec) {
      uint32_t literal = word32(p);
      int32_t i = static_cast<int32_t>(word32(p));
      uint32_t index;
      // Without a codec, a literal of 0xFFFFFFFF means the word is unbound. Otherwise the literal
      // names a context, and index -1 means the word is looked up there by symbol.
      if (literal == 0xFFFFFFFFu) {
        Cell c;
        word::init_cell(&c, sym, t);
        index = append(target, with_line(c, nl));
      } else {
        Node ctx = literal_context(d, literal, p);
        if (i == -1) {
          i = context::find_word(ctx, sym, true);
          if (i < 0) bad(p);
        }
        check_word_index(d, ctx, i, p);
        index = append(target, with_line(Cell{t, ctx, sym, static_cast<uint32_t>(i)}, nl));
      }
      if (h & kPlainGlobal) {
        record(p, target);
        // The global value record must add at least one cell after the word. word::set binds it,
        // then target is cut back to index.
        if (cell_count(target) <= index + 1) bad(p);
        Cell value = *cell_at(target, cell_count(target) - 1);
        Cell w = *cell_at(target, index);
        word::set(&w, value);
        truncate(target, index);
      }
      return;
    }
    // With a codec, global words are appended unbound. Reference words take their context through
    // a path. All other words are followed by an owner record.
    int32_t i = static_cast<int32_t>(word32(p));
    if (h & kPlainGlobal) {
      Cell c;
      word::init_cell(&c, sym, t);
      append(target, with_line(c, nl));
      return;
    }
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
    uint32_t index = append(target, with_line(Cell{t, 0, sym, static_cast<uint32_t>(i)}, nl));
    uint32_t owner;
    do {
      owner = word32(p);
    } while (owner == 0);
    // The owner is built with target and index as its word block, so the word's data1 receives the
    // new context.
    if ((owner & 0xFF) == T_object) object(p, memory::kNullNode, (owner & kPlainEvents) != 0, false, target, index);
    else if ((owner & 0xFF) == T_function) function(p, memory::kNullNode, false, target, index);
    else bad(p);
    // The index is checked against the context that the owner record just stored in data1.
    check_word_index(d, cell_at(target, index)->data1, i, p);
  }
};

}  // namespace

void read_plain_body(Decoder& d, const uint8_t* p, Node target) {
  Plain r{d, d.end};
  // The header has a record count, which is not used, and a payload size. With d.table set, it
  // also has a symbol table: n offset words, then s bytes of names.
  if (r.left(p) < 8) fire(Err::script_invalid_data, d.input);
  r.word32(p);  // record count, not used
  uint32_t size = r.word32(p);
  if (d.table) {
    uint32_t n = r.word32(p);
    uint32_t s = r.word32(p);
    if (static_cast<int32_t>(n) < 0 || n > r.left(p) / 4) r.bad(p);
    d.offsets = p;
    p += 4 * static_cast<size_t>(n);
    if (static_cast<int32_t>(s) < 0 || s > r.left(p)) r.bad(p);
    // A non-empty names area must end with a zero byte.
    if (s > 0 && p[s - 1] != 0) r.bad(p);
    d.names = p;
    p += s;
    d.symbol_count = n;
    d.names_size = s;
    d.symbol_ids.assign(n, 0);
  }
  // size is read before the table but checked only against the bytes left after it.
  if (static_cast<int32_t>(size) < 0 || size > r.left(p)) r.bad(p);
  // end is narrowed so that no record can read past the payload.
  r.end = p + size;
  while (p < r.end) {
    // Trailing padding words end the payload.
    const uint8_t* q = p;
    while (q + 4 <= r.end && q[0] == 0 && q[1] == 0 && q[2] == 0 && q[3] == 0) q += 4;
    // Zero words that reach end are only trailing padding. If anything follows them, record skips
    // them itself.
    if (q >= r.end) break;
    r.record(p, target);
  }
}

}  // namespace kiv::kivbin::detail
