/*
 * Builds the natives table of names and specs from natives.def, registers each entry point in
 * table order, and turns every action spec and native into a callable value bound to a global
 * word. make_values needs the lexer, since make_callable loads each spec text.
 */
#include "runtime/evaluator/natives.h"

#include "runtime/evaluator/action_specs.h"
#include "runtime/evaluator/interpreter.h"

namespace kiv::natives {

namespace {

constexpr NativeInfo kInfo[] = {
#define KIV_NATIVE(ident, name, spec) {name, spec},
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE
};

}  // namespace

// Numbers are 1-based, so native 1 reads kInfo[0].
const NativeInfo& info(int number) { return kInfo[number - 1]; }

void init() {
#define KIV_NATIVE(ident, name, spec) interp::register_native(ident);
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE
}

}  // namespace kiv::natives

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"

namespace kiv::natives {

Cell make_callable(TypeId type, uint32_t number, const char* spec_text) {
  Cell* saved = stack::top;
  // The spec and then the context sit on the stack so they stay reachable while the later
  // allocations run.
  Cell* spec = stack::push(cells::none_value);
  lexer::load_utf8(spec, spec_text);
  memory::Node ctx = context::make_from_spec(spec, true, false, context::kFunction);
  Cell* keep = stack::push(Cell{T_object, ctx, 0, 0});
  // The info buffer holds two cells, the context's cell and none; its tail counts bytes, not
  // cells.
  memory::Node info = memory::alloc_cells(2);
  Cell* cells = reinterpret_cast<Cell*>(memory::buffer_of(info)->data());
  cells[0] = *context::cell_of(ctx);
  cells[1] = cells::none_value;
  memory::buffer_of(info)->tail = 2 * sizeof(Cell);
  Cell value{type, number, series_node(*spec), info};
  (void)keep;
  // Restoring the saved top drops both pushed cells; the returned value refers to the spec and
  // info itself.
  stack::top = saved;
  return value;
}

namespace {

void bind_global(const char* name, const Cell& value) {
  // The value stays on the stack while the word is loaded and set.
  Cell* slot = stack::push(value);
  Cell w = word::load(name);
  word::set(&w, *slot);
  stack::pop(1);
}

}  // namespace

void make_values() {
  for (const actions::ActionSpec& a : actions::kActionSpecs)
    bind_global(datatype::action_name(a.number), make_callable(T_action, static_cast<uint32_t>(a.number), a.spec));
  for (int n = 1; n <= kCount; ++n) {
    bind_global(kInfo[n - 1].name, make_callable(T_native, static_cast<uint32_t>(n), kInfo[n - 1].spec));
  }
}

}  // namespace kiv::natives
