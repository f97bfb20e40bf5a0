/*
 * Expands the datatype table into one switch case per type id, answering that type's registration
 * routine or null.
 */
#include "runtime/datatypes/inits.h"

namespace kiv {

InitFn type_init(TypeId id) {
  switch (id) {
#define KIV_TYPE(ident, name, id, parent, marks) \
  case id:                                \
    return init_type_##ident;
#include "runtime/core/types.def"
#undef KIV_TYPE
    default:
      return nullptr;
  }
}

}  // namespace kiv
