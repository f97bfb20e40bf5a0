// Refinement positions read from the spec texts at compile time, so that
// the generated names of refinements.h are checked against the tables
// they come from: the position of a refinement is the count of
// refinements before it in the spec, up to /local.
#pragma once

#include <string_view>

#include "runtime/core/datatype.h"
#include "runtime/evaluator/action_specs.h"

namespace kiv::refinement_check {

inline constexpr const char* kNativeSpecs[] = {
#define KIV_NATIVE(ident, name, spec) spec,
#include "runtime/evaluator/natives.def"
#undef KIV_NATIVE
};

// The 0-based position of refinement [name] in [spec], or -1.
constexpr int refinement_position(std::string_view spec, std::string_view name) {
  int position = 0;
  size_t i = 0;
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '[' || c == ']' || c == '(' || c == ')'; };
  while (i < spec.size()) {
    char c = spec[i];
    if (c == '"' || c == '{') {  // a string: skipped whole
      char close = c == '"' ? '"' : '}';
      for (++i; i < spec.size() && spec[i] != close; ++i)
        if (spec[i] == '\\' && close == '"') ++i;
      ++i;
      continue;
    }
    if (separator(c)) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < spec.size() && !separator(spec[i])) ++i;
    std::string_view token = spec.substr(start, i - start);
    if (token.size() > 1 && token[0] == '/') {
      if (token == "/local") return -1;
      if (token.substr(1) == name) return position;
      ++position;
    }
  }
  return -1;
}

// Whether two refinements of different natives or actions (which share
// one entry point) have the same position.
constexpr bool same_position(int a, int b) { return a == b; }

constexpr int native_position(int index, std::string_view name) {
  return refinement_position(kNativeSpecs[index], name);
}

constexpr int action_position(int action, std::string_view name) {
  for (const actions::ActionSpec& a : actions::kActionSpecs)
    if (a.number == action) return refinement_position(a.spec, name);
  return -1;
}

}  // namespace kiv::refinement_check
