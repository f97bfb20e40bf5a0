// The Kiv sources of the standard library, embedded when the program is
// built and loaded at start-up in their listed order.
#pragma once

#include <cstddef>

namespace kiv::library {

struct Source {
  const char* name;
  const char* text;
  size_t size;
};

extern const Source kSources[];
extern const int kSourceCount;

}  // namespace kiv::library
