#include "runtime/core/ownership.h"

#include "runtime/core/memory.h"

namespace kiv::ownership {

namespace {
CheckHook g_hook = nullptr;

constexpr const char* kEventNames[] = {
#define KIV_OWNERSHIP_EVENT(ident, name) name,
    KIV_OWNERSHIP_EVENTS(KIV_OWNERSHIP_EVENT)
#undef KIV_OWNERSHIP_EVENT
};
}  // namespace

const char* event_name(Event e) { return kEventNames[static_cast<int>(e)]; }

void set_check_hook(CheckHook hook) { g_hook = hook; }

bool check(const Cell* value, Event event, const Cell* new_value, int32_t index, int32_t part) {
  return g_hook ? g_hook(value, event, new_value, index, part) : false;
}

}  // namespace kiv::ownership
