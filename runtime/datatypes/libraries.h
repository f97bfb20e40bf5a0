// The libraries bound on first use (runtime/platform/libraries.h) as the
// language meets them: a unit that calls into a group binds it first, so
// that a library the host lacks is an error of the script, not the end of
// the program.
#pragma once

#include "runtime/platform/libraries.h"

namespace kiv::libraries {

using platform::LibraryGroup;

// Binds [group] unless it is bound already; raises access/cannot-open
// naming the library that could not be opened.
void need(LibraryGroup group);

}  // namespace kiv::libraries
