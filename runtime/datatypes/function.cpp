// function!: the spec dialect and its checks, creation, the auto-locals of
// the `function` native, the local slots of compiled functions, and the
// make, reflect, form, mold and compare actions.
#include "runtime/datatypes/function.h"

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"

namespace kiv::function {

namespace {

// Block access by position from the head (a head past the tail reads as
// empty). Items are copied: the buffer may move at the next allocation.
uint32_t head_of(const Cell& b) {
  // Clamps the head into 0..length, so a negative head reads from the first cell and a head of 7
  // on a five-cell buffer gives 5, which makes count_from_head answer 0 and the block read as
  // empty.
  uint32_t n = memory::buffer_of(series_node(b))->length();
  int32_t head = series_head(b);
  return head < 0 ? 0u : static_cast<uint32_t>(head) > n ? n : static_cast<uint32_t>(head);
}
uint32_t count_from_head(const Cell& b) { return memory::buffer_of(series_node(b))->length() - head_of(b); }
// Returns the cell by value, so callers keep a valid copy even if a later allocation moves the
// buffer.
Cell item(const Cell& b, uint32_t i) { return *block::cell_at(b, static_cast<int32_t>(head_of(b) + i)); }

// Names match by their resolved symbols, not their raw ids, so two spellings that resolve to the
// same symbol count as one name in every spec and locals check below.
inline bool same_name(uint32_t symbol1, uint32_t symbol2) {
  return symbol::resolve(symbol1) == symbol::resolve(symbol2);
}
inline bool is_refinement_named(const Cell& c, const Cell& refinement) {
  return has_type(c, T_refinement) && same_name(c.data2, refinement.data2);
}
inline bool argument_word(TypeId t) { return t == T_word || t == T_get_word || t == T_lit_word; }

// The value a word refers to; a word without value (unbound, or holding
// unset!) raises script/no-value.
Cell value_of_word(const Cell& w) {
  // An unbound word fires before word::get is tried, so the read below only ever sees a bound
  // word.
  if (!word::context_of(w)) fire(Err::script_no_value, w);
  Cell v = *word::get(&w);
  if (has_type(v, T_unset)) fire(Err::script_no_value, w);
  return v;
}

}  // namespace

// ---- Spec checks ----------------------------------------------------------

int32_t spec_flags(const Cell& attributes) {
  // Any word other than trace and no-trace adds nothing; a single non-word makes the whole answer
  // -1, which validate_spec turns into script/bad-func-def.
  int32_t flags = 0;
  uint32_t n = count_from_head(attributes);
  for (uint32_t i = 0; i < n; ++i) {
    Cell c = item(attributes, i);
    if (!has_type(c, T_word)) return -1;
    if (same_name(c.data2, sym::trace)) flags |= static_cast<int32_t>(kTraceFlag);
    else if (same_name(c.data2, sym::no_trace)) flags |= static_cast<int32_t>(kNoTraceFlag);
  }
  return flags;
}

void check_type_spec(const Cell& types) {
  uint32_t n = count_from_head(types);
  for (uint32_t i = 0; i < n; ++i) {
    Cell c = item(types, i);
    Cell v = has_type(c, T_word) ? value_of_word(c) : c;
    // The last case accepts a word whose value is itself a word, so one level of indirection is
    // allowed; anything else, such as an integer or a block, is refused with the element as
    // written.
    bool ok = has_type(v, T_datatype) || has_type(v, T_typeset) || (has_type(c, T_word) && has_type(v, T_word));
    if (!ok) fire(Err::script_invalid_type_spec, c);
  }
}

void check_duplicates(const Cell& spec) {
  uint32_t n = count_from_head(spec);
  for (uint32_t j = 0; j < n; ++j) {
    Cell later = item(spec, j);
    // Only word!, get-word!, lit-word! and refinement! entries are compared; set-words such as
    // return:, strings and type blocks are skipped on both sides of the pairwise scan.
    if (!argument_word(type_of(later)) && !has_type(later, T_refinement)) continue;
    for (uint32_t i = 0; i < j; ++i) {
      Cell earlier = item(spec, i);
      if (!argument_word(type_of(earlier)) && !has_type(earlier, T_refinement)) continue;
      if (same_name(earlier.data2, later.data2)) fire(Err::script_dup_vars, later);
    }
  }
}

uint32_t validate_spec(const Cell& spec_in) {
  // A local copy lets the refuse lambda capture it by reference while the caller's cell may
  // change.
  Cell spec = spec_in;
  auto refuse = [&spec]() { fire(Err::script_bad_func_def, spec); };
  uint32_t n = count_from_head(spec);
  uint32_t i = 0;
  uint32_t flags = 0;
  // An attribute block counts only in first position; a block anywhere else must follow an
  // argument word or return:.
  if (n > 0 && has_type(item(spec, 0), T_block)) {
    int32_t f = spec_flags(item(spec, 0));
    if (f < 0) refuse();
    flags = static_cast<uint32_t>(f);
    i = 1;
  }
  bool return_seen = false;
  bool local_seen = false;
  auto next_type = [&](uint32_t k) { return k < n ? type_of(item(spec, k)) : kTypeNone; };
  for (; i < n; ++i) {
    Cell c = item(spec, i);
    switch (type_of(c)) {
      case T_word:
      case T_get_word:
      case T_lit_word:
        // After /local only plain words are allowed, so a get-word or lit-word local is refused.
        if (!has_type(c, T_word) && local_seen) refuse();
        // An argument after return: is refused unless /local has already been seen.
        if (return_seen && !local_seen) refuse();
        // A type block after the documentation string is refused.
        if (next_type(i + 1) == T_string && next_type(i + 2) == T_block) refuse();
        if (next_type(i + 1) == T_block) {
          check_type_spec(item(spec, i + 1));
          // Skips the type block just checked so the loop does not treat it as a stray block.
          ++i;
        }
        break;
      case T_set_word: {
        // Only return: is allowed, at most once and before /local.
        if (!same_name(c.data2, sym::return_) || return_seen || local_seen) refuse();
        if (next_type(i + 1) != T_block) refuse();
        TypeId after = next_type(i + 2);
        // After return: [types] the spec may only end or go on with a refinement or a string.
        if (after != kTypeNone && after != T_refinement && after != T_string) refuse();
        return_seen = true;
        ++i;
        break;
      }
      case T_refinement: {
        // A second /local just sets the flag again; any other refinement after /local or return:
        // is refused.
        if (is_refinement_named(c, refs::local)) local_seen = true;
        else if (local_seen || return_seen) refuse();
        TypeId t = next_type(i + 1);
        // A refinement may be followed only by an argument word, another refinement, a set-word, a
        // string or the end of the spec.
        if (t != kTypeNone && !argument_word(t) && t != T_refinement && t != T_set_word && t != T_string) refuse();
        break;
      }
      case T_string:
        break;
      default:
        refuse();
    }
  }
  // Duplicates are checked after the structure passes, so a badly formed spec reports bad-func-def
  // rather than dup-vars.
  check_duplicates(spec);
  return flags;
}

// ---- Creation -------------------------------------------------------------

bool making_library = false;

memory::Node push_new(const Cell* spec_in, const Cell* body_in, memory::Node ctx, int32_t entry, memory::Node owner,
                      uint32_t flags) {
  if (making_library) flags |= kLibraryFlag;
  // Scratch values are pushed on the data stack from here so the collector keeps them alive and
  // current; the stack is cut back to base at the end.
  Cell* base = stack::top;
  Cell* spec = stack::push(*spec_in);
  Cell* body = stack::push(body_in ? *body_in : cells::none_value);
  // A spec whose head is past 0 is cloned so the function's spec always starts at its first cell.
  if (series_head(*spec) > 0) {
    *spec = *block::clone(spec, false, false);
    spec->header = T_block;
  } else {
    spec->data1 = 0;
  }
  memory::Node info = memory::alloc_unset_cells(kInfoCells);
  // The tail is set in bytes so the info block reads as exactly five cells long.
  memory::buffer_of(info)->tail = kInfoCells * sizeof(Cell);
  Cell* keep_info = stack::push(cells::none_value);
  set_series(*keep_info, T_block, info, 0);
  // Only a context made here gets the body bound to it below.
  bool made_context = ctx == memory::kNullNode;
  if (made_context) ctx = context::make_from_spec(spec, true, false, context::kFunction);
  // The header takes the flag bits of flags, with its type bits replaced by function!; data1 is
  // the context, data2 the spec node and data3 the info node.
  Cell fv{T_function | (flags & ~kTypeMask), ctx, series_node(*spec), info};
  Cell* f = stack::push(fv);
  *context::owner_of(ctx) = fv;

  // From here on nodes are read through the new value, which the
  // collector keeps up to date.
  Cell body_value = cells::none_value;
  // A paren body is copied into a block!; any other body type leaves the body slot as none!.
  if (body_in && (has_type(*body, T_block) || has_type(*body, T_paren))) {
    Cell* copy = block::clone(body, true, true);
    copy->header = T_block;
    if (made_context) context::bind(copy, f->data1, false);
    body_value = *copy;
  }
  // The info cells are read through f only after the clone, since allocating may have moved them.
  Cell* slots = info_of(*f);
  slots[kBody] = body_value;
  slots[kArgCache] = cells::unset_value;
  // An entry of 0 marks an interpreted body with unset!.
  slots[kEntry] = entry ? cells::make_integer(entry) : cells::unset_value;
  slots[kOpSource] = cells::unset_value;
  // The owner node is stored as an integer! so the info block holds no raw node.
  slots[kOwner] = owner ? cells::make_integer(static_cast<int32_t>(owner)) : cells::unset_value;

  // The value is read back from the stack because the collector may have updated its nodes; the
  // scratch cells are then dropped and only the function remains pushed.
  fv = *f;
  stack::top = base;
  stack::push(fv);
  return fv.data1;
}

Cell* make(const Cell* spec, const Cell* body, uint32_t flags, memory::Node owner) {
  push_new(spec, body, memory::kNullNode, 0, owner, flags);
  return stack::top - 1;
}

// ---- Auto-locals ------------------------------------------------------------

namespace {

// The words collected so far and the words never to collect, both blocks
// on the data stack.
struct LocalsWalk {
  Cell* found;
  Cell* ignore;

  // A plain linear scan; it only matches word! cells, because collect_locals has already turned
  // the spec's own words into words.
  bool ignored(uint32_t symbol) const {
    uint32_t n = count_from_head(*ignore);
    for (uint32_t i = 0; i < n; ++i) {
      Cell c = item(*ignore, i);
      if (has_type(c, T_word) && same_name(c.data2, symbol)) return true;
    }
    return false;
  }

  // Adding each word to ignore as well keeps found free of duplicates, and every local is stored
  // as a plain word.
  void add(const Cell& w) {
    if (ignored(w.data2)) return;
    Cell local = w;
    local.header = T_word;
    block::append_copy(found, local);
    block::append_copy(ignore, local);
  }

  // Every set-word becomes a local, and so do the words that foreach,
  // remove-each and repeat set; nested blocks and parens are walked too.
  void walk(const Cell& block) {
    // A block already being walked is skipped, so a block that contains itself cannot recurse
    // forever.
    if (cycle::find(series_node(block))) return;
    cycle::Scope scope(series_node(block));
    Cell* keep = stack::push(block);  // the collector keeps its node current
    const Cell& b = *keep;
    // The length is re-read on every pass because add allocates and the block is read afresh
    // through keep.
    for (uint32_t i = 0; i < count_from_head(b); ++i) {
      Cell c = item(b, i);
      switch (type_of(c)) {
        case T_set_word:
          add(c);
          break;
        case T_word: {
          // foreach x and repeat i add x or i; foreach [a b] adds a and b; repeat followed by a
          // block adds nothing.
          bool loop = same_name(c.data2, sym::foreach) || same_name(c.data2, sym::remove_each);
          bool repeat = same_name(c.data2, sym::repeat);
          if (!(loop || repeat) || i + 1 >= count_from_head(b)) break;
          Cell next = item(b, i + 1);
          if (has_type(next, T_word) || has_type(next, T_set_word)) {
            add(next);
          } else if (loop && has_type(next, T_block)) {
            for (uint32_t k = 0; k < count_from_head(next); ++k) {
              Cell w = item(next, k);
              if (argument_word(type_of(w))) add(w);
            }
          }
          break;
        }
        case T_block:
        case T_paren:
          walk(c);
          break;
        default:
          break;
      }
    }
    // Drops the keep cell and anything pushed above it.
    stack::top = keep;
  }
};

}  // namespace

Cell* collect_locals(Cell* spec, const Cell* body) {
  Cell* base = stack::top;
  Cell* found = block::push_new(8);
  // ignore starts as a copy of the whole spec, so the /extern words and the words after its /local
  // are never collected again by the walk.
  Cell* ignore = block::clone(spec, false, false);
  ignore->header = T_block;

  // /extern: its words are left alone, the words after a /local that
  // follows them are locals; the spec loses /extern and what follows it.
  uint32_t n = count_from_head(*spec);
  // For example, with spec [a /extern x y /local z], z goes into found and the spec is cut back to
  // [a].
  int32_t extern_at = -1;
  for (uint32_t i = 0; i < n; ++i) {
    if (is_refinement_named(item(*spec, i), refs::extern_)) {
      extern_at = static_cast<int32_t>(i);
      break;
    }
  }
  if (extern_at >= 0) {
    uint32_t j = static_cast<uint32_t>(extern_at) + 1;
    while (j < n && argument_word(type_of(item(*spec, j)))) ++j;
    if (j < n && is_refinement_named(item(*spec, j), refs::local)) {
      for (uint32_t k = j + 1; k < n; ++k) {
        Cell w = item(*spec, k);
        if (has_type(w, T_word)) block::append_copy(found, w);
      }
    }
    // The cut point is absolute: the spec's head plus the position of /extern.
    block::truncate_at(*spec, static_cast<int32_t>(head_of(*spec)) + extern_at);
  }

  // The spec's own words, whatever their kind, are never locals.
  uint32_t m = count_from_head(*ignore);
  for (uint32_t i = 0; i < m; ++i) {
    Cell* c = block::cell_at(*ignore, static_cast<int32_t>(head_of(*ignore) + i));
    switch (type_of(*c)) {
      case T_set_word:
      case T_lit_word:
      case T_get_word:
      case T_refinement:
        // Refinements become words as well, so a body set-word such as local: matches the spec's
        // /local and is not collected.
        cells::set_type(*c, T_word);
        break;
      case T_word:
      case T_block:
      case T_string:
        break;
      default:
        // Only with /extern is a non-word, non-block, non-string entry refused; without /extern it
        // is left as it is.
        if (extern_at >= 0) fire(Err::script_bad_func_extern, *c);
        break;
    }
  }

  LocalsWalk walk{found, ignore};
  if (body && (has_type(*body, T_block) || has_type(*body, T_paren))) walk.walk(*body);

  if (block::length(*found) > 0) {
    // With require, count_locals answers -1 when there is no /local, and only then is one
    // appended.
    if (count_locals(series_node(*spec), head_of(*spec), true) < 0) block::append_copy(spec, refs::local);
    uint32_t k = count_from_head(*found);
    for (uint32_t i = 0; i < k; ++i) {
      // A collected word named local is removed by shifting the later cells down one place; since
      // add skips duplicates, at most one such word can be present.
      if (same_name(item(*found, i).data2, refs::local.data2)) {
        Cell* at = block::cell_at(*found, static_cast<int32_t>(head_of(*found) + i));
        Cell* tail = block::tail_cell(*found);
        for (Cell* p = at; p + 1 < tail; ++p) p[0] = p[1];
        block::remove_last(found);
        break;
      }
    }
    block::append_block(spec, found);
  }
  // found is copied before the stack is cut back, then pushed again as the only remaining value.
  Cell result = *found;
  stack::top = base;
  return stack::push(result);
}

// ---- Compiled-code support ---------------------------------------------------

int32_t count_locals(memory::Node spec, uint32_t start, bool require) {
  // start is an absolute index into the buffer, not an offset from the block's head.
  memory::SeriesBuffer* b = memory::buffer_of(spec);
  const Cell* cells = reinterpret_cast<const Cell*>(b->head_ptr());
  uint32_t n = b->length();
  for (uint32_t i = start; i < n; ++i) {
    if (!is_refinement_named(cells[i], refs::local)) continue;
    // Counts one slot for /local plus every word! after the first /local, even past later
    // refinements; for example [a /local b c] gives 3.
    int32_t count = 1;
    for (uint32_t k = i + 1; k < n; ++k)
      if (has_type(cells[k], T_word)) ++count;
    return count;
  }
  return require ? -1 : 0;
}

void push_locals(int32_t count) {
  stack::push(cells::false_value);
  // When count is 1 only the false is pushed.
  for (int32_t i = 1; i < count; ++i) stack::push(cells::none_value);
}

// ---- Actions ------------------------------------------------------------------

Cell* reflect(Cell* value, int field_symbol) {
  Cell f = *value;
  uint32_t field = static_cast<uint32_t>(field_symbol);
  if (same_name(field, sym::spec)) {
    // The spec is shared, not copied, and is answered from index 0.
    set_series(*value, T_block, f.data2, 0);
  } else if (same_name(field, sym::body)) {
    *value = info_of(f)[kBody];
  } else if (same_name(field, sym::words)) {
    // The function is kept on the stack so its context node is current after copy_series
    // allocates; ctx is read back from keep.
    Cell* keep = stack::push(f);
    memory::Node copy = memory::copy_series(context::words_node(f.data1));
    memory::Node ctx = keep->data1;
    memory::SeriesBuffer* b = memory::buffer_of(copy);
    Cell* words = reinterpret_cast<Cell*>(b->head_ptr());
    for (uint32_t i = 0, n = b->length(); i < n; ++i) {
      // Each copied word is bound to the function context at its own index.
      words[i].data1 = ctx;
      words[i].data3 = i;
    }
    set_series(*value, T_block, copy, 0);
    stack::top = keep;
  } else {
    fire(Err::internal_not_done);
  }
  return value;
}

int32_t compare_identity(const Cell& value1, const Cell& value2, int op) {
  return compare_by_key(value1.data3, value2.data3, op);
}

namespace {

// make function! [spec body]: elements after the body are ignored.
Cell* make_action(Cell* proto, Cell* spec, int) {
  // Needs a block whose first two items are blocks; anything after the second item is never read.
  Cell made = *spec;
  if (!has_type(made, T_block) || count_from_head(made) < 2 || !has_type(item(made, 0), T_block) ||
      !has_type(item(made, 1), T_block))
    fire(Err::script_bad_func_def, made);
  Cell* base = stack::top;
  Cell* fspec = stack::push(item(made, 0));
  Cell* fbody = stack::push(item(made, 1));
  uint32_t flags = validate_spec(*fspec);
  push_new(fspec, fbody, memory::kNullNode, 0, memory::kNullNode, flags);
  *proto = stack::top[-1];
  stack::top = base;
  return proto;
}

int32_t form(Cell*, Cell* buffer, Cell*, int32_t limit) {
  string::append_c_string(buffer, "?function?");
  // 10 is the length of "?function?".
  return limit - 10;
}

// func [spec][body]: both blocks keep their brackets whatever /only says.
int32_t mold(Cell* value, Cell* buffer, bool, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  Cell f = *value;
  string::append_c_string(buffer, "func ");
  // 5 is the length of "func ".
  limit -= 5;
  Cell spec;
  set_series(spec, T_block, f.data2, 0);
  // The spec is molded with only set to false, so its brackets are kept.
  limit = block::mold(&spec, buffer, false, all, flat, part, limit, indent);
  Cell body = info_of(f)[kBody];
  if (has_type(body, T_none)) {
    string::append_c_string(buffer, " none");
    // 5 is the length of " none".
    return limit - 5;
  }
  return block::mold(&body, buffer, false, all, flat, part, limit, indent);
}

int32_t compare(Cell* value1, Cell* value2, int op) {
  // A comparison with a value that is not a function! answers kNotComparable; otherwise the info
  // nodes decide.
  if (!has_type(*value2, T_function)) return kNotComparable;
  return compare_identity(*value1, *value2, op);
}

}  // namespace

void init_type() {
  // Registers the make, reflect, form, mold and compare actions for function!.
  datatype::register_type(datatype::Registration(T_function, "function!")
                              .own<A_make>(make_action)
                              .own<A_reflect>(reflect)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .own<A_compare>(compare));
}

}  // namespace kiv::function

namespace kiv {
void init_type_function() { function::init_type(); }
}  // namespace kiv
