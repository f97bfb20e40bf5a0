// The shared libraries bound on first use. The program links none of the
// libraries named in libraries.txt: each function it calls there is a
// stub that jumps through a slot, and the first call into a group (or
// bind_libraries) opens the group's libraries and points its slots at
// their functions. Start-up then pays nothing for libraries a script
// never reaches.
//
// A stub reached while its libraries cannot be opened ends the program
// with a message, so every way into a group binds it first with
// bind_libraries and reports a failure as the language's error.
#pragma once

#include "runtime/platform/library_groups.h"

namespace kiv::platform {

// Opens and binds [group] unless it is bound already; answers null when
// it is bound, else the file name of the library that could not be opened
// (every later call answers the same).
const char* bind_libraries(LibraryGroup group);

}  // namespace kiv::platform
