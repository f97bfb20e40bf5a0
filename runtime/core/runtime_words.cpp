/*
 * Defines the storage for every name listed in runtime_words.def and makes them all at start-up by
 * including that list once per kind, with one macro expanded and the other three empty on each
 * pass. init() runs the kinds in a fixed order: symbols, then global words, then loaded words,
 * then refinements. Next it caches the `changed` word's symbol id, and finally registers every
 * word and refinement cell as a collector root.
 */
#include "runtime/core/runtime_words.h"

#include "runtime/core/collector.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"

namespace kiv {

// The three macros other than KIV_SYMBOL expand to nothing, so this first pass of the list defines
// only the symbol ids; each later pass redefines the kind it just used as empty before enabling
// the next.
#define KIV_GLOBAL_WORD(ident, name)
#define KIV_WORD(ident, name)
#define KIV_REFINEMENT(ident, name)
#define KIV_SYMBOL(ident, name) uint32_t sym::ident = 0;
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#define KIV_SYMBOL(ident, name)
#undef KIV_GLOBAL_WORD
#define KIV_GLOBAL_WORD(ident, name) Cell gw::ident{};
#include "runtime/core/runtime_words.def"
#undef KIV_GLOBAL_WORD
#define KIV_GLOBAL_WORD(ident, name)
#undef KIV_WORD
#define KIV_WORD(ident, name) Cell words::ident{};
#include "runtime/core/runtime_words.def"
#undef KIV_WORD
#define KIV_WORD(ident, name)
#undef KIV_REFINEMENT
#define KIV_REFINEMENT(ident, name) Cell refs::ident{};
#include "runtime/core/runtime_words.def"
#undef KIV_REFINEMENT
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD

uint32_t words::changed_symbol = 0;

void runtime_words::init() {
#define KIV_SYMBOL(ident, name) sym::ident = symbol::make(name);
#define KIV_GLOBAL_WORD(ident, name)
#define KIV_WORD(ident, name)
#define KIV_REFINEMENT(ident, name)
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#define KIV_SYMBOL(ident, name)
#define KIV_GLOBAL_WORD(ident, name) gw::ident = word::make_global(symbol::make(name));
#include "runtime/core/runtime_words.def"
#undef KIV_GLOBAL_WORD
#define KIV_GLOBAL_WORD(ident, name)
#undef KIV_WORD
#define KIV_WORD(ident, name) words::ident = word::load(name);
#include "runtime/core/runtime_words.def"
#undef KIV_WORD
#define KIV_WORD(ident, name)
#undef KIV_REFINEMENT
#define KIV_REFINEMENT(ident, name) refs::ident = word::refinement(name);
#include "runtime/core/runtime_words.def"
#undef KIV_REFINEMENT
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
  // Needs the words pass above to have run: the symbol id is read from the data2 field of the
  // already made `changed` word cell.
  words::changed_symbol = words::changed.data2;
  // The word cells live in C++ globals: the collector keeps them current.
#define KIV_SYMBOL(ident, name)
#define KIV_GLOBAL_WORD(ident, name) collector::add_root_cell(&gw::ident);
#define KIV_WORD(ident, name) collector::add_root_cell(&words::ident);
#define KIV_REFINEMENT(ident, name) collector::add_root_cell(&refs::ident);
#include "runtime/core/runtime_words.def"
#undef KIV_SYMBOL
#undef KIV_GLOBAL_WORD
#undef KIV_WORD
#undef KIV_REFINEMENT
}

}  // namespace kiv
