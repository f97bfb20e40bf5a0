// A text form written piece by piece into a string buffer and counted
// against a /part limit: once a given limit is used up, nothing more is
// written. The forms and molds of binary! and image! use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/core/cell.h"
#include "runtime/datatypes/string.h"

namespace kiv::string {

class PartWriter {
 public:
  PartWriter(Cell* buffer, bool limited, int32_t limit) : buffer_(buffer), limited_(limited), limit_(limit) {}
  bool full() const { return limited_ && limit_ <= 0; }
  void put(const char* text, size_t n) {
    if (full()) return;
    append_bytes(buffer_, text, n);
    limit_ -= static_cast<int32_t>(n);
  }
  void put(const char* text) { put(text, std::strlen(text)); }
  // A line break followed by four spaces a level.
  void line(int32_t level) {
    put("\n", 1);
    for (int32_t i = 0; i < level; ++i) put("    ", 4);
  }
  int32_t limit() const { return limit_; }

 private:
  Cell* buffer_;
  bool limited_;
  int32_t limit_;
};

}  // namespace kiv::string
