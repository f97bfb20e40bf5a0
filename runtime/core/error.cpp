/*
 * Builds the error and category tables from the catalog and raises errors. The catalog is expanded
 * twice, with one macro muted each time, so each table gets one row per entry of its kind. Each
 * fire overload fills a KivError with its id and argument cells, and raise passes it to the
 * context hook before throwing it.
 */
#include "runtime/core/error.h"

namespace kiv {

namespace {

// Rows follow catalog order, so an Err value indexes its own row directly.
constexpr ErrorInfo kErrors[] = {
#define KIV_ERROR_CATEGORY(ident, name, code, title)
#define KIV_ERROR(cat, ident, name, code, message) {ErrorCategory::cat_##cat, name, code, message},
#include "runtime/core/error_catalog.def"
#undef KIV_ERROR_CATEGORY
#undef KIV_ERROR
};
// Both this table and the Err enum expand the same catalog, so their lengths must agree.
static_assert(sizeof kErrors / sizeof kErrors[0] == static_cast<size_t>(Err::count));

constexpr CategoryInfo kCategories[] = {
#define KIV_ERROR_CATEGORY(ident, name, code, title) {name, code, title},
#define KIV_ERROR(cat, ident, name, code, message)
#include "runtime/core/error_catalog.def"
#undef KIV_ERROR_CATEGORY
#undef KIV_ERROR
};

ErrorContextHook g_context_hook = nullptr;

// The hook runs before the throw, so the thrown copy carries the context the hook set.
[[noreturn]] void raise(KivError& e) {
  if (g_context_hook) g_context_hook(e);
  throw e;
}

}  // namespace

const ErrorInfo& error_info(Err id) { return kErrors[static_cast<size_t>(id)]; }
const CategoryInfo& category_info(ErrorCategory c) { return kCategories[static_cast<size_t>(c)]; }

const char* KivError::what() const noexcept { return error_info(id).name; }

void set_error_context_hook(ErrorContextHook hook) { g_context_hook = hook; }

void fire(Err id) {
  KivError e(id);
  raise(e);
}

void fire(Err id, const Cell& a1) {
  KivError e(id);
  e.args[0] = a1;
  e.argc = 1;
  raise(e);
}

void fire(Err id, const Cell& a1, const Cell& a2) {
  KivError e(id);
  e.args[0] = a1;
  e.args[1] = a2;
  e.argc = 2;
  raise(e);
}

void fire(Err id, const Cell& a1, const Cell& a2, const Cell& a3) {
  KivError e(id);
  e.args[0] = a1;
  e.args[1] = a2;
  e.args[2] = a3;
  e.argc = 3;
  raise(e);
}

}  // namespace kiv
