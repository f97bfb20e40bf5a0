#include "runtime/core/case_folding.h"

#include <algorithm>
#include <iterator>

#include "runtime/core/unicode_tables.inc"

namespace kiv::unicode {

namespace {

using tables::CasePair;

// One entry per code point U+0000-U+FFFF: the mapped code point, or 0 for
// one that maps to itself. Static storage starts zero-filled, so a lookup
// before init_case_folding() answers the code point unchanged.
int32_t upper_map[0x10000];
int32_t lower_map[0x10000];

template <size_t N>
void fill_map(int32_t* map, const CasePair (&pairs)[N]) {
  for (const CasePair& p : pairs) map[p.from] = p.to;
}

template <size_t N>
uint32_t find_pair(const CasePair (&pairs)[N], uint32_t code_point) {
  // Outside the cased blocks at once; else a binary search of the sorted list.
  if (code_point < static_cast<uint32_t>(pairs[0].from) || code_point > static_cast<uint32_t>(pairs[N - 1].from)) {
    return code_point;
  }
  const CasePair* p = std::lower_bound(std::begin(pairs), std::end(pairs), code_point,
                                       [](const CasePair& pair, uint32_t cp) { return static_cast<uint32_t>(pair.from) < cp; });
  return p != std::end(pairs) && static_cast<uint32_t>(p->from) == code_point ? static_cast<uint32_t>(p->to) : code_point;
}

}  // namespace

void init_case_folding() {
  std::fill(std::begin(upper_map), std::end(upper_map), 0);
  std::fill(std::begin(lower_map), std::end(lower_map), 0);
  fill_map(upper_map, tables::kUpperPairsBmp);
  fill_map(lower_map, tables::kLowerPairsBmp);
}

uint32_t fold(uint32_t code_point, bool upper) {
  if (code_point <= 0xFFFF) {
    int32_t mapped = (upper ? upper_map : lower_map)[code_point];
    return mapped ? static_cast<uint32_t>(mapped) : code_point;
  }
  return upper ? find_pair(tables::kUpperPairsSupplementary, code_point)
               : find_pair(tables::kLowerPairsSupplementary, code_point);
}

uint32_t flip(uint32_t code_point) {
  uint32_t upper = fold(code_point, true);
  return upper != code_point ? upper : fold(code_point, false);
}

}  // namespace kiv::unicode
