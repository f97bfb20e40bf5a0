// The runtime's fixed names, made once at start-up so that native code
// never looks a name up at run time: symbol ids for names that are only
// compared (sym::), global words for names passed as values (gw:: and
// words::), and unbound refinements (refs::).
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv {

namespace sym {
#define KIV_SYMBOL(ident, name) extern uint32_t ident;
#define KIV_GLOBAL_WORD(ident, name)
#define KIV_WORD(ident, name)
#define KIV_REFINEMENT(ident, name)
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
#undef KIV_REFINEMENT
}  // namespace sym

namespace gw {
#define KIV_SYMBOL(ident, name)
#define KIV_GLOBAL_WORD(ident, name) extern Cell ident;
#define KIV_WORD(ident, name)
#define KIV_REFINEMENT(ident, name)
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
#undef KIV_REFINEMENT
}  // namespace gw

namespace words {
#define KIV_SYMBOL(ident, name)
#define KIV_GLOBAL_WORD(ident, name)
#define KIV_WORD(ident, name) extern Cell ident;
#define KIV_REFINEMENT(ident, name)
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
#undef KIV_REFINEMENT
// The symbol id of `changed`, taken from its word.
extern uint32_t changed_symbol;
}  // namespace words

namespace refs {
#define KIV_SYMBOL(ident, name)
#define KIV_GLOBAL_WORD(ident, name)
#define KIV_WORD(ident, name)
#define KIV_REFINEMENT(ident, name) extern Cell ident;
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
#undef KIV_REFINEMENT
}  // namespace refs

namespace runtime_words {
// Makes every name, in order; after the symbol table and the global
// context exist.
void init();
}  // namespace runtime_words

}  // namespace kiv
