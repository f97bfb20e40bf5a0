// Language errors as C++ exceptions. `fire` raises a catalogued error by
// its id; the exception carries the id and up to three argument cells and
// unwinds to the frame that catches it, where the error! value is built.
//
// Values held by an in-flight KivError are copies of cells: anything they
// refer to must stay reachable by other means until the error is caught.
#pragma once

#include <cstdint>
#include <exception>

#include "runtime/core/cell.h"

namespace kiv {

enum class ErrorCategory : uint8_t {
#define KIV_ERROR_CATEGORY(ident, name, code, title) cat_##ident,
#define KIV_ERROR(cat, ident, name, code, message)
#include "runtime/core/error_catalog.def"
#undef KIV_ERROR_CATEGORY
#undef KIV_ERROR
  count
};

enum class Err : uint16_t {
#define KIV_ERROR_CATEGORY(ident, name, code, title)
#define KIV_ERROR(cat, ident, name, code, message) ident,
#include "runtime/core/error_catalog.def"
#undef KIV_ERROR_CATEGORY
#undef KIV_ERROR
  count
};

struct ErrorInfo {
  ErrorCategory category;
  const char* name;     // the id word, as "no-memory"
  int code;             // the error number
  const char* message;  // the message in Kiv syntax
};

struct CategoryInfo {
  const char* name;
  int code;
  const char* title;
};

const ErrorInfo& error_info(Err id);
const CategoryInfo& category_info(ErrorCategory category);

class KivError : public std::exception {
 public:
  Err id;
  uint8_t argc = 0;
  Cell args[3];
  // Where the error arose, captured when it is raised: the name of the
  // nearest named call frame (a symbol id, 0 when none), the code position
  // being evaluated (a block cell, unset when none) and the call depth.
  uint32_t where_symbol = 0;
  Cell near{T_unset, 0, 0, 0};
  uint32_t depth = 0;

  explicit KivError(Err e) : id(e) {}
  const char* what() const noexcept override;
};

// Fills in where, near and depth of an error being raised; installed by
// the evaluator.
using ErrorContextHook = void (*)(KivError& error);
void set_error_context_hook(ErrorContextHook hook);

// Raises the error [id] with up to three arguments.
[[noreturn]] void fire(Err id);
[[noreturn]] void fire(Err id, const Cell& arg1);
[[noreturn]] void fire(Err id, const Cell& arg1, const Cell& arg2);
[[noreturn]] void fire(Err id, const Cell& arg1, const Cell& arg2, const Cell& arg3);

}  // namespace kiv
