/*
 * Asks the platform to bind a library group. A non-null answer names the library that failed, and
 * that name is raised as access/cannot-open.
 */
#include "runtime/datatypes/libraries.h"

#include <cstring>

#include "runtime/core/error.h"
#include "runtime/datatypes/string.h"

namespace kiv::libraries {

void need(LibraryGroup group) {
  const char* missing = platform::bind_libraries(group);
  if (!missing) return;
  Cell* name = string::push_new(static_cast<uint32_t>(std::strlen(missing)));
  string::append_c_string(name, missing);
  fire(Err::access_cannot_open, *name);
}

}  // namespace kiv::libraries
