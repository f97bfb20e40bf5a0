// The natives: built-in functions whose bodies are runtime code. Each
// takes its arguments at the current frame (stack::arguments), one integer
// per refinement in spec order (-1 when the refinement is not used, else
// the index of its first argument cell from stack::arguments), and leaves
// its result in the first argument cell. A native that evaluates code
// returns at once when an exit becomes pending (interp::pending).
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"

namespace kiv::natives {

// The entry points, from the one natives table; declared weak so that a
// native whose unit is not built yet reads as null.
#define KIV_NATIVE(ident, name, spec) void ident(const int32_t* refinements) __attribute__((weak));
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE

// The native numbers: a native! value holds its 1-based table position.
enum Number : int {
  kNoNative = 0,
#define KIV_NATIVE(ident, name, spec) n_##ident,
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE
};

inline constexpr int kCount = 0
#define KIV_NATIVE(ident, name, spec) +1
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE
    ;
static_assert(kCount == 107, "the natives table lists 107 natives");

struct NativeInfo {
  const char* name;
  const char* spec;
};
const NativeInfo& info(int number);

// Registers every entry point in table order (runtime initialisation).
void init();
// Makes the native! value of every native and sets its global word;
// after the lexer exists.
void make_values();

// A native! or action! value of [number] with the spec block loaded from
// [spec_text].
Cell make_callable(TypeId type, uint32_t number, const char* spec_text);

}  // namespace kiv::natives
