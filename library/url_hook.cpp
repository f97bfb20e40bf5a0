// Opening a port on a url!: the library's url-parser/parse-url splits the
// url into the object that the port is made from.
#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/url.h"
#include "runtime/evaluator/interpreter.h"

namespace kiv::url_hook {

namespace {

// The answer is copied by the caller before anything can allocate.
Cell parsed;

Cell* parse_url(Cell* url) {
  Cell parser = *interp::word_value(word::load("url-parser"));
  if (!object::is_object_type(type_of(parser))) fire(Err::internal_not_done);
  Cell fn = *object::select_word(parser, word::load("parse-url"));
  Cell arg = *url;
  parsed = cells::none_value;
  if (!interp::call_with(fn, &arg, 1, &parsed)) parsed = cells::none_value;
  return &parsed;
}

const bool installed = (url::hooks.parse_url = parse_url, true);

}  // namespace

}  // namespace kiv::url_hook
