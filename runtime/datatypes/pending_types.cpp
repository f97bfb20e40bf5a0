// Stand-ins for the registration routines of the types whose units are
// not built yet: each registers the type's name with no actions. They are
// weak, so the unit that defines the real routine takes its place; once
// every type has its unit, this file goes.
#include "runtime/core/datatype.h"
#include "runtime/datatypes/inits.h"

namespace kiv {

__attribute__((weak)) void init_type_event() { datatype::register_type(datatype::Registration(T_event, "event!")); }

}  // namespace kiv
