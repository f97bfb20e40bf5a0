#include "runtime/datatypes/inits.h"

#include "runtime/core/datatype.h"

namespace kiv {

namespace unset { void init(); }
namespace none { void init(); }
namespace logic { void init(); }
namespace integer { void init(); }

InitFn type_init(TypeId id) {
  switch (id) {
    case T_datatype: return datatype::init;
    case T_unset: return unset::init;
    case T_none: return none::init;
    case T_logic: return logic::init;
    case T_integer: return integer::init;
    default: return nullptr;
  }
}

}  // namespace kiv
