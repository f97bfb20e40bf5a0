// The routines of the kivbin codec object in system/codecs.
#include "library/routines.h"
#include "runtime/core/cells.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/kivbin.h"

namespace kiv::routines {

// encode*: data compact? -> binary!
void kivbin_encode() {
  Cell data = stack::arguments[0];
  bool compact = stack::arguments[1].data1 != 0;
  Cell* result = kivbin::encode(data, compact);
  stack::arguments[0] = *result;
  stack::pop(1);
}

// decode: payload -> the decoded value, or a block of the decoded values.
// A file! or url! payload is read first, as binary.
void kivbin_decode() {
  Cell* payload = &stack::arguments[0];
  if (has_type(*payload, T_file) || has_type(*payload, T_url)) {
    auto read = reinterpret_cast<action_fn::Read>(actions::get_action(type_of(*payload), A_read));
    Cell bytes = *read(payload, nullptr, nullptr, true, false, false, nullptr);
    *payload = bytes;
  }
  if (!has_type(*payload, T_binary)) fire(Err::script_invalid_data, *payload);
  Cell* result = kivbin::decode_value(*payload);
  stack::arguments[0] = *result;
  stack::pop(1);
}

}  // namespace kiv::routines
