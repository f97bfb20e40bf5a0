#include "runtime/core/collector.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "runtime/core/context.h"
#include "runtime/core/cycle.h"
#include "runtime/core/epoch.h"
#include "runtime/core/hashtable.h"
#include "runtime/core/stack.h"
#include "runtime/platform/platform.h"
#include "runtime/base/externals.h"

namespace kiv::collector {

Stats stats{0, 0, 0, kMinStep, 0};
bool active = false;

namespace {

using memory::Node;
using memory::SeriesBuffer;
using memory::SeriesFrame;

bool g_running = false;
bool g_node_compaction = true;
constexpr uint32_t kStabilityWindow = 5;
constexpr uint32_t kPoison = 0xDB;

MarkCallback g_callbacks[kMaxCallbacks];
int g_callback_count = 0;
void mark_hashtable(uint32_t* ref);
TableMarker g_table_marker = mark_hashtable;
std::vector<Sweeper> g_sweepers;
std::vector<Sweeper> g_resource_checks;
std::vector<Node*> g_root_nodes;
std::vector<Node*> g_root_tables;
std::vector<Cell*> g_root_cells;
Root* g_roots = nullptr;

// The lasting roots: a held cell has a type; a free one (kTypeNone) keeps
// the index of the next free entry in data1 (0 ends the list). Handle h
// names entry h - 1.
std::vector<Cell> g_lasting;
uint32_t g_lasting_free = 0;  // first free handle, 0 when none
uint32_t g_lasting_count = 0;

uint32_t g_stress = 0;
uint32_t g_stress_count = 0;

// Work of one collection.
std::vector<Node> g_work;           // marked cell buffers still to scan
std::vector<Node> g_marked_fixed;   // fixed buffers whose marks are cleared at the end
std::vector<Node> g_stack_nodes;    // nodes named by the native stack
std::vector<uintptr_t> g_pins;      // addresses into buffers held by the native stack
std::vector<SeriesBuffer*> g_pinned;  // buffers that must stay in place, sorted
std::unordered_map<Node, Node> g_moved;

// ---- Node validity -------------------------------------------------------

inline bool valid_node(Node n) {
  if (n <= memory::kNodeBase) return false;
  uint32_t i = memory::node_ordinal(n);
  uint32_t frame = i >> memory::kNodeFrameShift;
  if (frame >= memory::node_frame_count()) return false;
  memory::NodeFrame* f = memory::node_frames()[frame];
  if (!f || (i & (memory::kNodesPerFrame - 1)) >= f->count) return false;
  return memory::slot_is_live(memory::node_slot(n));
}

// ---- Marking ---------------------------------------------------------------

void drain();

// Marks the buffer of the node [ref] names (rewriting [ref] when the node
// was renumbered); answers the buffer when this marked it, else null (no
// live node, or marked before).
inline SeriesBuffer* mark_buffer(Node* ref) {
  Node n = *ref;
  if (!g_moved.empty()) {
    auto it = g_moved.find(n);
    if (it != g_moved.end()) *ref = n = it->second;
  }
  if (!valid_node(n)) return nullptr;
  SeriesBuffer* b = memory::buffer_of(n);
  if (b->flags & memory::kFlagMark) return nullptr;
  b->flags |= memory::kFlagMark;
  if (b->flags & memory::kFlagFixed) g_marked_fixed.push_back(n);
  return b;
}

// mark_series for the collector's own rules: a newly marked buffer of
// cells is queued for scanning.
inline void mark_series_inline(Node* ref) {
  SeriesBuffer* b = mark_buffer(ref);
  if (b && b->unit() == sizeof(Cell)) g_work.push_back(*ref);
}

inline void mark_table(uint32_t* ref) {
  if (*ref && g_table_marker) g_table_marker(ref);
}

// ---- Mark rules ----------------------------------------------------------------

// What one payload word of a cell holds, from the type's row in types.def.
enum class Holds : uint8_t { no, node, series, table, external, values, wrapped, flagged };

struct MarkRule {
  Holds word[3];  // data1, data2, data3
};

#define KIV_MARK_RULE(w1, w2, w3) MarkRule{{Holds::w1, Holds::w2, Holds::w3}}
// Indexed by the whole type byte, so that no cell reads past the table.
constexpr auto kMarkRules = [] {
  std::array<MarkRule, kTypeMask + 1> rules{};
#define KIV_TYPE(ident, name, id, parent, marks) rules[id] = KIV_MARK_RULE marks;
#include "runtime/core/types.def"
#undef KIV_TYPE
  return rules;
}();
#undef KIV_MARK_RULE

// Whether any payload word of type [t] holds something to mark.
constexpr auto kHasMarks = [] {
  std::array<bool, kTypeMask + 1> has{};
  for (size_t t = 0; t < has.size(); ++t)
    for (Holds h : kMarkRules[t].word) has[t] = has[t] || h != Holds::no;
  return has;
}();
static_assert(!kHasMarks[T_integer] && kHasMarks[T_block], "the mark rules follow the datatype table");

inline void mark_word(const Cell* c, uint32_t* word, Holds holds) {
  switch (holds) {
    case Holds::no:
      break;
    case Holds::node:
      mark_buffer(word);
      break;
    case Holds::series:
      if (*word) mark_series_inline(word);
      break;
    case Holds::table:
      mark_table(word);
      break;
    case Holds::external:
      if (static_cast<int32_t>(*word) >= 0) externals::mark(static_cast<int32_t>(*word), 0);
      break;
    case Holds::values:
      if (!(c->header & context::kValuesOnStack) && *word) mark_series_inline(word);
      break;
    case Holds::wrapped: {
      TypeId wrapped = op_wrapped_type(*c);
      if ((wrapped == T_function || wrapped == T_routine) && *word) mark_series_inline(word);
      break;
    }
    case Holds::flagged:
      if ((c->header & kEventHoldsBlock) && *word) mark_series_inline(word);
      break;
  }
}

// The two commonest rules, taken without reading the rule words: a
// series in data2 alone (the blocks), a node in data2 alone (the text).
enum class Shape : uint8_t { other, series2, node2 };
constexpr auto kShapes = [] {
  std::array<Shape, kTypeMask + 1> shapes{};
  for (size_t t = 0; t < shapes.size(); ++t) {
    const MarkRule& r = kMarkRules[t];
    if (r.word[0] == Holds::no && r.word[2] == Holds::no) {
      if (r.word[1] == Holds::series) shapes[t] = Shape::series2;
      if (r.word[1] == Holds::node) shapes[t] = Shape::node2;
    }
  }
  return shapes;
}();
static_assert(kShapes[T_block] == Shape::series2, "a block holds its series in data2");

void mark_cell_contents(Cell* c) {
  TypeId t = type_of(*c);
  if (!kHasMarks[t]) return;
  switch (kShapes[t]) {
    case Shape::series2:
      if (c->data2) mark_series_inline(&c->data2);
      return;
    case Shape::node2:
      mark_buffer(&c->data2);
      return;
    case Shape::other:
      break;
  }
  const MarkRule& rule = kMarkRules[t];
  mark_word(c, &c->data1, rule.word[0]);
  mark_word(c, &c->data2, rule.word[1]);
  mark_word(c, &c->data3, rule.word[2]);
}

void drain() {
  while (!g_work.empty()) {
    Node n = g_work.back();
    g_work.pop_back();
    SeriesBuffer* b = memory::buffer_of(n);
    Cell* c = reinterpret_cast<Cell*>(b->head_ptr());
    Cell* end = reinterpret_cast<Cell*>(b->tail_ptr());
    // Most cells of a large block hold nothing to mark (numbers, words):
    // they cost one table look-up each.
    for (; c < end; ++c)
      if (kHasMarks[type_of(*c)]) [[unlikely]] mark_cell_contents(c);
  }
}

// ---- The native stack --------------------------------------------------------

struct FrameRange {
  uintptr_t start, end;
};
std::vector<FrameRange> g_ranges;  // series frames and big frames, sorted

void build_ranges() {
  g_ranges.clear();
  for (SeriesFrame* f = memory::root.series_head; f; f = f->next)
    g_ranges.push_back({reinterpret_cast<uintptr_t>(f->data()), reinterpret_cast<uintptr_t>(f->free)});
  for (memory::BigFrame* f = memory::root.big_head; f; f = f->next) {
    uintptr_t s = reinterpret_cast<uintptr_t>(f->buffer());
    g_ranges.push_back({s, s + f->need});
  }
  std::sort(g_ranges.begin(), g_ranges.end(), [](const FrameRange& a, const FrameRange& b) { return a.start < b.start; });
}

bool in_some_frame(uintptr_t p) {
  auto it = std::upper_bound(g_ranges.begin(), g_ranges.end(), p,
                             [](uintptr_t v, const FrameRange& r) { return v < r.start; });
  if (it == g_ranges.begin()) return false;
  --it;
  return p < it->end;
}

thread_local uintptr_t t_stack_high = 0;

struct NativeRegion {
  const void* begin;
  const void* const* end;
};
std::vector<NativeRegion> g_regions;

// Notes the node numbers and buffer addresses held by the words from
// [from] to [to]. Exempt from address checking, as the native stack's scan
// that calls it.
__attribute__((noinline, no_sanitize_address)) void scan_words(uintptr_t from, uintptr_t to) {
  uint32_t max_node = memory::kNodeBase + memory::node_frame_count() * memory::kNodesPerFrame;
  for (uintptr_t a = from; a + 8 <= to; a += 8) {
    uintptr_t word = *reinterpret_cast<const volatile uintptr_t*>(a);
    uint32_t halves[2] = {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
    for (uint32_t h : halves)
      if (h > memory::kNodeBase && h <= max_node && valid_node(h)) g_stack_nodes.push_back(h);
    if (word > 0xFFFF && in_some_frame(word)) g_pins.push_back(word);
  }
}

// Collects the node numbers and buffer addresses that the C++ frames of
// this thread hold. Callee-saved registers are spilled first so that
// values living only in registers are seen too.
// The scan reads whole stack frames, padding and sanitizer red zones
// included, so it is exempt from address checking.
__attribute__((noinline, no_sanitize_address)) void scan_native_stack() {
  __builtin_unwind_init();
  if (!t_stack_high) {
    uintptr_t low, high;
    platform::stack_bounds(&low, &high);
    t_stack_high = high;
  }
  volatile uintptr_t marker = 0;
  uintptr_t low = reinterpret_cast<uintptr_t>(&marker) & ~uintptr_t{7};
  uintptr_t high = t_stack_high;
  build_ranges();
  scan_words(low, high);
  for (const NativeRegion& r : g_regions)
    scan_words(reinterpret_cast<uintptr_t>(r.begin) & ~uintptr_t{7}, reinterpret_cast<uintptr_t>(*r.end));
}

// Finds the buffers that contain the pinned addresses.
void resolve_pins() {
  g_pinned.clear();
  if (g_pins.empty()) return;
  std::sort(g_pins.begin(), g_pins.end());
  g_pins.erase(std::unique(g_pins.begin(), g_pins.end()), g_pins.end());
  for (SeriesFrame* f = memory::root.series_head; f; f = f->next) {
    uintptr_t start = reinterpret_cast<uintptr_t>(f->data()), end = reinterpret_cast<uintptr_t>(f->free);
    auto it = std::lower_bound(g_pins.begin(), g_pins.end(), start);
    if (it == g_pins.end() || *it >= end) continue;
    for (uint8_t* p = f->data(); p < f->free && it != g_pins.end();) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      uintptr_t bstart = reinterpret_cast<uintptr_t>(p), bend = bstart + memory::kBufferOverhead + b->size;
      while (it != g_pins.end() && *it < bstart) ++it;
      if (it != g_pins.end() && *it < bend) {
        g_pinned.push_back(b);
        if ((b->flags & memory::kFlagInUse) && b->node && memory::node_slot(b->node) == bstart)
          g_stack_nodes.push_back(b->node);
        while (it != g_pins.end() && *it < bend) ++it;
      }
      p += memory::kBufferOverhead + b->size;
    }
  }
  // Pins into big frames keep their buffers alive; they never move.
  for (memory::BigFrame* f = memory::root.big_head; f; f = f->next) {
    uintptr_t s = reinterpret_cast<uintptr_t>(f->buffer());
    auto it = std::lower_bound(g_pins.begin(), g_pins.end(), s);
    if (it != g_pins.end() && *it < s + f->need && f->buffer()->node) g_stack_nodes.push_back(f->buffer()->node);
  }
}

inline bool is_pinned(SeriesBuffer* b) { return std::binary_search(g_pinned.begin(), g_pinned.end(), b); }

// ---- Node evacuation -----------------------------------------------------------

bool frame_pinned(memory::NodeFrame* f) {
  Node first = memory::node_at(f->number, 0);
  for (Node n : g_stack_nodes)
    if (n >= first && n < first + memory::kNodesPerFrame) return true;
  return false;
}

memory::NodeFrame* evacuation_target(memory::NodeFrame* from) {
  memory::NodeFrame* a = memory::root.node_active;
  if (a && a != from && a->free_head != memory::kNullNode && !a->release) return a;
  for (memory::NodeFrame* f = memory::root.node_head; f; f = f->next)
    if (f != from && f->free_head != memory::kNullNode && !f->release) return f;
  return nullptr;
}

void evacuate(memory::NodeFrame* from) {
  Node first = memory::node_at(from->number, 0);
  for (uint32_t i = 0; i < from->count; ++i) {
    uintptr_t slot = from->slots[i];
    if (!memory::slot_is_live(slot)) continue;
    memory::NodeFrame* target = evacuation_target(from);
    if (!target) return;
    memory::root.node_active = target;
    Node fresh = memory::alloc_node();
    memory::node_slot(fresh) = slot;
    reinterpret_cast<SeriesBuffer*>(slot)->node = fresh;
    g_moved[first + i] = fresh;
    from->slots[i] = 0;
    --from->used;
  }
  from->release = true;
}

void compact_nodes() {
  memory::NodeFrame* active_frame = nullptr;
  for (memory::NodeFrame* f = memory::root.node_head; f; f = f->next)
    if (f->free_head != memory::kNullNode && !f->release) {
      active_frame = f;
      break;
    }
  if (!active_frame) return;
  memory::root.node_active = active_frame;
  int64_t free = 0;
  for (memory::NodeFrame* f = memory::root.node_head; f; f = f->next)
    if (f->free_head != memory::kNullNode && !f->release) free += f->count - f->used;
  constexpr uint32_t window_mask = (1u << (kStabilityWindow + 1)) - 1;
  bool evacuated = false;
  for (memory::NodeFrame* f = memory::root.node_tail; f; f = f->previous) {
    if ((f->history & window_mask) != window_mask || f->used >= memory::kNodesPerFrame / 2 || free <= memory::kNodesPerFrame ||
        f == memory::root.node_active || f->release || frame_pinned(f))
      continue;
    evacuate(f);
    free -= memory::kNodesPerFrame;
    evacuated = true;
  }
  if (evacuated) {
    ++stats.nodes_cycles;
    ++epoch::guards;
    hashtable::node_epoch = stats.nodes_cycles;  // node-keyed tables re-index
  }
}

// ---- Series compaction -----------------------------------------------------------

void free_dead(SeriesBuffer* b) {
  // A claimed buffer that dies drops its claim: its node may be given to
  // another buffer, which work keyed by the node must not take for it.
  memory::cells_changed(b);
  if ((b->flags & memory::kFlagInUse) && b->node && valid_node(b->node) &&
      memory::node_slot(b->node) == reinterpret_cast<uintptr_t>(b))
    memory::free_node(b->node);
}

// Turns [start, end) into one dead buffer, so the frame stays walkable.
void write_filler(uint8_t* start, uint8_t* end) {
  auto* f = reinterpret_cast<SeriesBuffer*>(start);
  f->flags = 0;
  f->node = memory::kNullNode;
  f->size = static_cast<uint32_t>(end - start - memory::kBufferOverhead);
  f->head = f->tail = 0;
  f->claim = 0;
}

void move_buffer(SeriesBuffer* b, uint8_t* to, size_t length) {
  std::memmove(to, b, length);
  auto* moved_buffer = reinterpret_cast<SeriesBuffer*>(to);
  memory::node_slot(moved_buffer->node) = reinterpret_cast<uintptr_t>(to);
}

void compact_frames() {
  SeriesFrame* previous = nullptr;
  for (SeriesFrame* f = memory::root.series_head; f;) {
    SeriesFrame* next = f->next;
    uint8_t* p = f->data();
    uint8_t* end = f->free;
    bool had_buffers = p < end;
    uint8_t* gap = nullptr;
    while (p < end) {
      auto* b = reinterpret_cast<SeriesBuffer*>(p);
      size_t length = memory::kBufferOverhead + b->size;
      bool live = (b->flags & memory::kFlagMark) != 0;
      if (!live) {
        free_dead(b);
        if (!gap) gap = p;
        p += length;
        continue;
      }
      b->flags &= ~memory::kFlagMark;
      bool to_previous = previous && previous->room() > memory::kMinFreeToReuse && length < previous->room();
      // A buffer that would stay where it is anyway needs no pin look-up:
      // in a frame that is all live, that is every buffer.
      if (!gap && !to_previous) {
        p += length;
        continue;
      }
      if (is_pinned(b)) {
        if (gap) write_filler(gap, p);
        gap = nullptr;
      } else if (to_previous) {
        move_buffer(b, previous->free, length);
        previous->free += length;
        if (!gap) gap = p;
      } else if (gap) {
        move_buffer(b, gap, length);
        gap += length;
      }
      p += length;
    }
    if (gap) {
      if (g_stress) std::memset(gap, kPoison, static_cast<size_t>(end - gap));
      f->free = gap;
    }
    if (had_buffers && f->free == f->data() && next) {
      memory::release_series_frame(f);
    } else {
      previous = f;
    }
    f = next;
  }
  if (!memory::root.series_active) memory::root.series_active = memory::root.series_head;
}

// The hash tables' view of the marking operations.
Node ops_mark_buffer(Node n) {
  mark_node(&n);
  return n;
}
Node ops_mark_block(Node n) {
  mark_series(&n);
  return n;
}
Node ops_relocate(Node n) { return moved(n); }

void mark_hashtable(uint32_t* ref) {
  static const hashtable::MarkOps ops{ops_mark_buffer, ops_mark_block, ops_relocate};
  Node n = *ref;
  hashtable::mark(n, ops);
  *ref = n;
}

// The bytes that buffers take in series frames and big frames, dead ones
// included until a collection has compacted them away.
size_t bytes_in_frames() {
  size_t bytes = 0;
  for (SeriesFrame* f = memory::root.series_head; f; f = f->next) bytes += static_cast<size_t>(f->free - f->data());
  for (memory::BigFrame* f = memory::root.big_head; f; f = f->next) bytes += f->need;
  return bytes;
}

// The growth rule: the next collection waits for as many bytes as this one
// left alive, and at least kMinStep; twice as many when this one found
// that the heap is only growing ([held] bytes in frames before it, of
// which it freed less than a kGrowingShare of the [placed] bytes).
void set_next_step(size_t held, size_t placed) {
  size_t live = bytes_in_frames();
  stats.live = live;
  size_t freed = held > live ? held - live : 0;
  bool growing = placed > 0 && freed < placed / kGrowingShare;
  stats.step = std::max(growing ? 2 * live : live, kMinStep);
  stats.placed_at = memory::root.allocated;
}

void queue_freed(Node n) {
  if (valid_node(n)) memory::free_node(n);
}

void tick() {
  if (g_stress && active && !g_running && ++g_stress_count >= g_stress) {
    g_stress_count = 0;
    collect();
  }
}

}  // namespace

// ---- Public marking operations ----------------------------------------------------

bool mark_node(Node* ref) { return mark_buffer(ref) != nullptr; }

void mark_series(Node* ref) { mark_series_inline(ref); }

void mark_block(Cell* block) {
  if (block->data2) mark_series(&block->data2);
}

void mark_context(Node* ref) { mark_series(ref); }

void mark_cell(Cell* cell) { mark_cell_contents(cell); }

void mark_cells(Cell* first, Cell* end) {
  for (; first < end; ++first) mark_cell_contents(first);
}

void clear_mark(Node node) { memory::buffer_of(node)->flags &= ~memory::kFlagMark; }

bool is_marked(Node node) { return valid_node(node) && (memory::buffer_of(node)->flags & memory::kFlagMark); }

Node moved(Node node) {
  auto it = g_moved.find(node);
  return it == g_moved.end() ? node : it->second;
}

bool add_mark_callback(MarkCallback callback) {
  for (int i = 0; i < g_callback_count; ++i)
    if (!g_callbacks[i]) {
      g_callbacks[i] = callback;
      return true;
    }
  if (g_callback_count == kMaxCallbacks) return false;
  g_callbacks[g_callback_count++] = callback;
  return true;
}

void remove_mark_callback(MarkCallback callback) {
  for (int i = 0; i < g_callback_count; ++i)
    if (g_callbacks[i] == callback) {
      g_callbacks[i] = nullptr;
      return;
    }
}

void set_table_marker(TableMarker marker) { g_table_marker = marker; }
void add_sweeper(Sweeper sweeper) { g_sweepers.push_back(sweeper); }
void add_resource_check(Sweeper check) {
  if (std::find(g_resource_checks.begin(), g_resource_checks.end(), check) == g_resource_checks.end())
    g_resource_checks.push_back(check);
}
void add_native_region(const void* begin, const void* const* end) { g_regions.push_back({begin, end}); }

void add_root_node(Node* ref) { g_root_nodes.push_back(ref); }
void add_root_table(Node* ref) { g_root_tables.push_back(ref); }
void add_root_cell(Cell* cell) { g_root_cells.push_back(cell); }

Root::Root(const Cell& c) : cell_(c), previous_(g_roots) { g_roots = this; }
Root::~Root() {
  // Roots are scoped, so they leave in reverse order; tolerate others.
  if (g_roots == this) {
    g_roots = previous_;
    return;
  }
  for (Root* r = g_roots; r; r = r->previous_)
    if (r->previous_ == this) {
      r->previous_ = previous_;
      return;
    }
}

LastingHandle hold_lasting(const Cell& value) {
  Cell held = value;
  if (type_of(held) == kTypeNone) held = Cell{T_none, 0, 0, 0};
  LastingHandle h = g_lasting_free;
  if (h) {
    g_lasting_free = g_lasting[h - 1].data1;
    g_lasting[h - 1] = held;
  } else {
    g_lasting.push_back(held);
    h = static_cast<LastingHandle>(g_lasting.size());
  }
  ++g_lasting_count;
  return h;
}

namespace {
Cell* lasting_entry(LastingHandle h) {
  if (h == 0 || h > g_lasting.size() || type_of(g_lasting[h - 1]) == kTypeNone) return nullptr;
  return &g_lasting[h - 1];
}
}  // namespace

Cell lasting(LastingHandle h) {
  Cell* c = lasting_entry(h);
  return c ? *c : Cell{T_none, 0, 0, 0};
}

void set_lasting(LastingHandle h, const Cell& value) {
  if (Cell* c = lasting_entry(h)) *c = type_of(value) == kTypeNone ? Cell{T_none, 0, 0, 0} : value;
}

void release_lasting(LastingHandle h) {
  Cell* c = lasting_entry(h);
  if (!c) return;
  *c = Cell{kTypeNone, g_lasting_free, 0, 0};
  g_lasting_free = h;
  --g_lasting_count;
}

uint32_t lasting_count() { return g_lasting_count; }

void mark_roots() {
  for (Node* ref : g_root_nodes) {
    if (!*ref) continue;
    if (memory::buffer_of(*ref) && valid_node(*ref) && memory::buffer_of(*ref)->unit() == sizeof(Cell))
      mark_series(ref);
    else
      mark_node(ref);
  }
  for (Node* ref : g_root_tables)
    if (*ref) mark_table(ref);
  for (Cell* c : g_root_cells) mark_cell_contents(c);
  for (Root* r = g_roots; r; r = r->previous_) mark_cell_contents(&r->cell_);
  for (Cell& c : g_lasting)
    if (type_of(c) != kTypeNone) mark_cell_contents(&c);
  if (stack::data_node) {
    mark_node(&stack::data_node);
    mark_cells(stack::bottom, stack::top);
  }
  for (Node& n : g_stack_nodes) mark_series(&n);
  for (int i = 0; i < g_callback_count; ++i)
    if (g_callbacks[i]) g_callbacks[i]();
  drain();
}

bool running() { return g_running; }

void collect() {
  if (g_running) return;
  g_running = true;
  hashtable::collection_running = true;
  g_stack_nodes.clear();
  g_pins.clear();
  g_moved.clear();
  g_marked_fixed.clear();
  size_t held = bytes_in_frames();
  size_t placed = placed_since();
  scan_native_stack();
  resolve_pins();
  if (g_node_compaction && hashtable::node_compaction) compact_nodes();
  mark_roots();
  if (!g_moved.empty()) cycle::fix_moved_nodes(moved);
  for (Sweeper check : g_resource_checks) check();
  externals::sweep();
  for (Sweeper s : g_sweepers) s();
  compact_frames();
  memory::sweep_big_frames(queue_freed);
  memory::sweep_node_frames(stats.cycles);
  for (Node n : g_marked_fixed)
    if (valid_node(n)) clear_mark(n);
  g_moved.clear();
  epoch::moved();
  ++stats.cycles;
  ++epoch::guards;
  set_next_step(held, placed);
  hashtable::collection_running = false;
  g_running = false;
}

size_t placed_since() {
  // The allocator's count starts again from 0 when memory is set up anew.
  size_t now = memory::root.allocated;
  return now >= stats.placed_at ? now - stats.placed_at : now;
}

void collect_if_enabled() {
  if (active && placed_since() >= stats.step) collect();
}

void set_stress(uint32_t n) {
  g_stress = n;
  g_stress_count = 0;
  // The allocator calls the tick only while there is something to count.
  memory::set_allocation_tick(n ? tick : nullptr);
}
uint32_t stress() { return g_stress; }

void init() {
  stats = Stats{0, 0, 0, kMinStep, memory::root.allocated};
  memory::set_collect_hook(collect_if_enabled);
  set_stress(g_stress);
  if (const char* s = std::getenv("KIV_GC_STRESS")) set_stress(static_cast<uint32_t>(std::strtoul(s, nullptr, 10)));
#if KIV_GC_STRESS > 0
  if (!g_stress) set_stress(KIV_GC_STRESS);
#endif
}

}  // namespace kiv::collector
