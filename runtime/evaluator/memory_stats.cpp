#include "runtime/evaluator/memory_stats.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/block.h"
#include "runtime/base/kivsys.h"

namespace kiv::kivsys {
// The bytes of the tracked heap blocks, headers excluded, when the
// low-level layer keeps that total.
size_t tracked_bytes() __attribute__((weak));
}  // namespace kiv::kivsys

namespace kiv::memory_stats {

namespace {

// The header of a tracked heap block: two links, the size and a pad.
constexpr size_t kHeapBlockHeader = 4 * sizeof(size_t);
// A node slot, and the bytes of a node frame in front of its slots.
constexpr size_t kNodeSlot = sizeof(uintptr_t);
constexpr size_t kNodeFrameHeader = sizeof(memory::NodeFrame) - sizeof(memory::NodeFrame::slots);

struct Triple {
  double free, used, total;
};

// The figures of every frame, read before anything is allocated for the
// result (allocating changes them).
struct Walk {
  std::vector<Triple> nodes, series;
  std::vector<double> bigs;
  double in_use = 0;
  double frames_total = 0;
};

Walk walk() {
  Walk w;
  for (memory::NodeFrame* f = memory::root.node_head; f; f = f->next) {
    w.nodes.push_back({static_cast<double>(f->count - f->used), static_cast<double>(f->used),
                       static_cast<double>(f->count)});
    w.in_use += static_cast<double>(f->used) * kNodeSlot;
    w.frames_total += static_cast<double>(f->count) * kNodeSlot + kNodeFrameHeader;
  }
  for (memory::SeriesFrame* f = memory::root.series_head; f; f = f->next) {
    double used = static_cast<double>(f->free - f->data());
    double total = static_cast<double>(f->end - f->data());
    w.series.push_back({total - used, used, total});
    w.in_use += used;
    w.frames_total += total + sizeof(memory::SeriesFrame);
  }
  for (memory::BigFrame* f = memory::root.big_head; f; f = f->next) {
    double size = static_cast<double>(f->need);
    w.bigs.push_back(size);
    w.in_use += size;
    w.frames_total += size + sizeof(memory::BigFrame);
  }
  return w;
}

void append(Cell* block, const Cell& value, bool new_line) {
  Cell v = value;
  if (new_line) v.header |= kNewLineFlag;
  *cells::alloc_tail(block) = v;
}

void append_triples(Cell* block, const std::vector<Triple>& rows) {
  Cell* list = block::add_block(block, static_cast<int32_t>(rows.size()));
  for (const Triple& t : rows) {
    Cell* row = block::add_block(list, 3);
    row->header |= kNewLineFlag;
    append(row, count_value(t.free), false);
    append(row, count_value(t.used), false);
    append(row, count_value(t.total), false);
  }
}

}  // namespace

Cell count_value(double count) {
  if (count <= 2147483647.0 && count >= -2147483648.0) return cells::make_integer(static_cast<int32_t>(count));
  return cells::make_float(count);
}

double memory(Cell* block) {
  collector::Pause off(collector::Pause::kAlways);
  Walk w = walk();
  if (!block) return w.in_use;
  double heap = static_cast<double>(kivsys::tracked_count() * kHeapBlockHeader);
  if (kivsys::tracked_bytes) heap += static_cast<double>(kivsys::tracked_bytes());
  append_triples(block, w.nodes);
  append_triples(block, w.series);
  Cell* bigs = block::add_block(block, static_cast<int32_t>(w.bigs.size()));
  for (double size : w.bigs) append(bigs, count_value(size), true);
  append(block, count_value(w.frames_total + heap), false);
  append(block, count_value(heap), false);
  return w.in_use;
}

}  // namespace kiv::memory_stats
