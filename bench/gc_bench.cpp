// The collector's costs: a full collection over a large live heap (time
// per MB of live data, against memcpy of the same bytes, the floor of a
// compacting collector), and the share of time spent collecting while a
// program allocates and drops many small blocks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/memory.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/startup/startup.h"

using namespace kiv;
using Clock = std::chrono::steady_clock;

static double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

int main() {
  startup::init_runtime();
  collector::active = true;

  // 1. About 200 MB of live blocks and strings, held by one block on the
  //    data stack; every other block is dropped so compaction has work.
  Cell* holder = stack::push(Cell{});
  set_series(*holder, T_block, memory::alloc_cells(16), 0);
  const uint32_t kBlocks = 750000;
  size_t live_bytes = 0;
  collector::active = false;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    Cell b;
    set_series(b, T_block, memory::alloc_cells(16), 0);
    memory::SeriesBuffer* buf = memory::buffer_of(series_node(b));
    Cell* c = reinterpret_cast<Cell*>(buf->data());
    for (int k = 0; k < 16; ++k) c[k] = cells::make_integer(static_cast<int32_t>(i + k));
    buf->tail = 16 * sizeof(Cell);
    Cell s = string::make(240);
    for (int k = 0; k < 240; ++k) {
      Cell* sp = stack::push(s);
      string::append_char(sp, 'a' + k % 26);
      stack::pop(1);
    }
    if (i % 2 == 0) {
      *cells::alloc_tail(holder) = b;
      *cells::alloc_tail(holder) = s;
      live_bytes += 16 * sizeof(Cell) + 256 + 2 * memory::kBufferOverhead;
    }
  }
  collector::active = true;
  auto t0 = Clock::now();
  collector::collect();
  double gc = seconds_since(t0);
  std::vector<char> from(live_bytes, 1), to(live_bytes);
  t0 = Clock::now();
  std::memcpy(to.data(), from.data(), live_bytes);
  double copy = seconds_since(t0);
  double mb = static_cast<double>(live_bytes) / (1024.0 * 1024.0);
  std::printf("full collection over %.0f MB live: %.3f s, %.2f ms/MB, memcpy %.3f s, ratio %.1f\n", mb, gc,
              gc * 1000 / mb, copy, gc / copy);
  stack::pop(1);
  collector::collect();

  // 2. Ten million small blocks made and dropped.
  uint32_t cycles = collector::stats.cycles;
  double in_gc = 0;
  t0 = Clock::now();
  for (uint32_t i = 0; i < 10000000; ++i) {
    Cell b;
    set_series(b, T_block, memory::alloc_cells(4), 0);
    (void)b;
  }
  double total = seconds_since(t0);
  // Time the collections alone over the same number of cycles.
  uint32_t ran = collector::stats.cycles - cycles;
  auto t1 = Clock::now();
  for (uint32_t i = 0; i < ran; ++i) collector::collect();
  in_gc = seconds_since(t1);
  std::printf("10M small blocks: %.3f s, %u collections, about %.0f%% of the time collecting\n", total, ran,
              100.0 * in_gc / total);
  return 0;
}
