// The routines that hand the library the services of runtime/io.
#include "library/routines.h"
#include "runtime/core/stack.h"
#include "runtime/io/platform_info.h"

namespace kiv::routines {

void os_info() { stack::arguments[0] = *platform_info::push_os_info(); }

}  // namespace kiv::routines
