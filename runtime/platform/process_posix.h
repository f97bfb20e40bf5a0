// Child processes: starting a program with its standard streams bound to
// files, pipes or the null device, feeding and draining the pipes, and
// waiting for the exit status. Plain bytes and paths only; the launcher in
// runtime/io/ turns language values into these records and back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::platform::process {

// Where one standard stream of the child goes.
struct Stream {
  enum Kind : uint8_t {
    kDefault,  // input: the parent's own; output and error: the null device
    kFile,     // [path]: read for input, appended to for output and error
    kBuffer,   // input: [bytes] are written to it; output and error: collected into [bytes]
  };
  Kind kind = kDefault;
  std::string path;   // UTF-8 OS path (kFile)
  std::string bytes;  // data sent (input) or collected (output and error)
};

struct Launch {
  // The program and its arguments; argv[0] is searched along PATH.
  std::vector<std::string> argv;
  // When argv[0] cannot be found, run this text through "/bin/sh -c" once
  // instead (empty: no retry).
  std::string fallback_shell_command;
  bool wait = false;
  Stream input, output, error;
};

struct Outcome {
  // The exit status (128 + n for a child ended by signal n) when waited
  // for, the process id otherwise, or -1 when nothing could be started.
  int64_t result = -1;
  // True when the command ran through the shell fallback.
  bool used_shell = false;
};

// Starts the child; with [launch.wait] (forced by any kBuffer or kFile
// stream) feeds its input, collects its output and error into the
// streams' [bytes] and waits for it. Every file is opened before anything
// starts: an input file that cannot be read, or an output or error file
// that cannot be opened for appending, gives -1 and no child. A child not
// waited for is reaped in the background, so it never stays a zombie.
Outcome run(Launch& launch);

}  // namespace kiv::platform::process
