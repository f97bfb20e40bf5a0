// The print-hook lists: plain heap arrays of hook addresses that grow by 5
// entries and never shrink. Dispatch walks a snapshot of the array taken
// when it begins, so a hook that adds or removes hooks never makes the
// running call read freed storage; such a change takes effect from the
// next call.
#include "runtime/core/console_out.h"
#include "runtime/base/kivsys.h"

#include <cstring>
#include <vector>

namespace kiv::console_out {

HookList value_hooks{nullptr, 0, 0};
HookList text_hooks{nullptr, 0, 0};

namespace {

constexpr int32_t kHookGrowth = 5;

// Arrays replaced while a dispatch walks them are kept until it ends.
int g_dispatch_depth = 0;
std::vector<void*> g_retired;

void retire(void* array) {
  if (g_dispatch_depth > 0) g_retired.push_back(array);
  else kivsys::free(array);
}

void release_retired() {
  if (g_dispatch_depth > 0) return;
  for (void* a : g_retired) kivsys::free(a);
  g_retired.clear();
}

// A list changed while a dispatch runs is changed on a copy, so the array
// the dispatch walks never moves under it.
void detach_if_dispatching(HookList& list) {
  if (g_dispatch_depth == 0) return;
  auto** copy = static_cast<void**>(kivsys::allocate(sizeof(void*) * list.capacity));
  if (list.count) std::memcpy(copy, list.hooks, sizeof(void*) * list.count);
  retire(list.hooks);
  list.hooks = copy;
}

// Marks a dispatch in progress, also when a hook raises an error.
struct DispatchScope {
  DispatchScope() { ++g_dispatch_depth; }
  ~DispatchScope() {
    --g_dispatch_depth;
    release_retired();
  }
};

void add_hook(void* hook, HookList& list) {
  if (!hook) return;
  if (list.count == list.capacity) {
    int32_t capacity = list.capacity + kHookGrowth;
    auto** grown = static_cast<void**>(kivsys::allocate(sizeof(void*) * capacity));
    if (list.count) std::memcpy(grown, list.hooks, sizeof(void*) * list.count);
    retire(list.hooks);
    list.hooks = grown;
    list.capacity = capacity;
  }
  list.hooks[list.count++] = hook;
}

void init_list(HookList& list) {
  list.capacity = kHookGrowth;
  list.count = 0;
  list.hooks = static_cast<void**>(kivsys::allocate(sizeof(void*) * kHookGrowth));
}

}  // namespace

void init_print_hooks() {
  init_list(value_hooks);
  init_list(text_hooks);
}

void add_print_hooks(ValueHook value_hook, TextHook text_hook) {
  add_hook(reinterpret_cast<void*>(value_hook), value_hooks);
  add_hook(reinterpret_cast<void*>(text_hook), text_hooks);
}

void remove_print_hook(void* hook, HookList& list) {
  if (!hook) return;
  for (int32_t i = 0; i < list.count; ++i) {
    if (list.hooks[i] != hook) continue;
    detach_if_dispatching(list);
    std::memmove(list.hooks + i, list.hooks + i + 1, sizeof(void*) * (list.count - i - 1));
    --list.count;
    return;
  }
}

void remove_print_hooks(ValueHook value_hook, TextHook text_hook) {
  remove_print_hook(reinterpret_cast<void*>(value_hook), value_hooks);
  remove_print_hook(reinterpret_cast<void*>(text_hook), text_hooks);
}

void call_value_hooks(const Cell* text, int new_line) {
  void** hooks = value_hooks.hooks;
  int32_t count = value_hooks.count;
  DispatchScope scope;
  for (int32_t i = 0; i < count; ++i) reinterpret_cast<ValueHook>(hooks[i])(text, new_line);
}

void call_text_hooks(const char* text, int32_t length, int new_line) {
  void** hooks = text_hooks.hooks;
  int32_t count = text_hooks.count;
  DispatchScope scope;
  for (int32_t i = 0; i < count; ++i) reinterpret_cast<TextHook>(hooks[i])(text, length, new_line);
}

}  // namespace kiv::console_out
