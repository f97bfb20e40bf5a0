// A C++ scope that pushes values on the data stack to keep them reachable
// across allocations drops them again when it ends, also when it leaves by
// an error.
#pragma once

#include "runtime/core/cell.h"
#include "runtime/core/stack.h"

namespace kiv {

class StackScope {
 public:
  StackScope() : saved_(stack::top) {}
  ~StackScope() { stack::top = saved_; }
  // Drops what was pushed since the scope began.
  void drop() const { stack::top = saved_; }
  StackScope(const StackScope&) = delete;
  StackScope& operator=(const StackScope&) = delete;

 private:
  Cell* saved_;
};

}  // namespace kiv
