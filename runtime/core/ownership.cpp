/*
 * Stores the ownership check hook with its skip-unowned setting, and names each Event from the
 * same list macro that builds the enum, so names and values stay aligned.
 */
#include "runtime/core/ownership.h"

#include "runtime/core/memory.h"

namespace kiv::ownership {

namespace detail {
CheckHook check_hook = nullptr;
bool hook_skips_unowned = false;
}  // namespace detail

namespace {

constexpr const char* kEventNames[] = {
#define KIV_OWNERSHIP_EVENT(ident, name) name,
    KIV_OWNERSHIP_EVENTS(KIV_OWNERSHIP_EVENT)
#undef KIV_OWNERSHIP_EVENT
};
}  // namespace

const char* event_name(Event e) { return kEventNames[static_cast<int>(e)]; }

void set_check_hook(CheckHook hook, bool skips_unowned) {
  detail::check_hook = hook;
  // Clearing the hook clears the skip flag too.
  detail::hook_skips_unowned = hook && skips_unowned;
}

}  // namespace kiv::ownership
