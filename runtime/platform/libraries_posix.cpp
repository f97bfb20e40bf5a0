// The libraries bound on first use: dlopen and dlsym behind the stubs that
// tools/gen/gen_library_stubs.py makes from libraries.txt.
#include "runtime/platform/libraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace kiv::platform {

namespace {

constexpr unsigned kGroups = static_cast<unsigned>(LibraryGroup::count);

// Per group: null until tried, then kBound or the library that failed.
const char kBound[] = "";
std::atomic<const char*> g_outcome[kGroups];
std::mutex g_binding;
// The loader's account of a failure, for the message of a stub that
// cannot go on.
std::string g_reason[kGroups];

// Opens the group's libraries and fills its slots. A missing function is
// as fatal as a missing library: the program was built against another
// version of it.
const char* bind(const kiv_library_group& g, std::string* reason) {
  auto fail = [&](const char* library) {
    const char* why = dlerror();
    *reason = why ? why : library;
    return library;
  };
  std::vector<void*> handles(g.library_count);
  for (unsigned i = 0; i < g.library_count; ++i) {
    handles[i] = dlopen(g.libraries[i], RTLD_LAZY | RTLD_GLOBAL);
    if (!handles[i]) return fail(g.libraries[i]);
  }
  for (unsigned i = 0; i < g.function_count; ++i) {
    void* f = dlsym(handles[g.library_of[i]], g.functions[i]);
    if (!f) return fail(g.libraries[g.library_of[i]]);
    g.slots[i] = f;
  }
  return kBound;
}

}  // namespace

const char* bind_libraries(LibraryGroup group) {
  auto index = static_cast<unsigned>(group);
  const char* outcome = g_outcome[index].load(std::memory_order_acquire);
  if (!outcome) {
    std::lock_guard<std::mutex> lock(g_binding);
    outcome = g_outcome[index].load(std::memory_order_relaxed);
    if (!outcome) {
      outcome = bind(kiv_library_groups[index], &g_reason[index]);
      g_outcome[index].store(outcome, std::memory_order_release);
    }
  }
  return outcome == kBound ? nullptr : outcome;
}

}  // namespace kiv::platform

extern "C" void kiv_bind_library_group(unsigned group) {
  const char* missing = kiv::platform::bind_libraries(static_cast<kiv::platform::LibraryGroup>(group));
  if (!missing) return;
  std::fprintf(stderr, "kiv: cannot bind the %s libraries: %s\n", kiv_library_groups[group].name,
               kiv::platform::g_reason[group].c_str());
  std::abort();
}
