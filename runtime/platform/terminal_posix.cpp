#include "runtime/platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "runtime/platform/platform.h"

namespace kiv::platform {

namespace {

// Echo stays off for as long as the object lives.
struct EchoOff {
  bool active = false;
  termios saved{};
  explicit EchoOff(bool hide) {
    if (!hide || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter that ended the hidden line was not echoed either.
    write_stdout("\n", 1);
  }
};

// Positive integer value of an environment variable, or 0.
int env_count(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == 0 && n > 0 && n < 100000) ? static_cast<int>(n) : 0;
}

}  // namespace

bool read_stdin_line(std::string* line, bool hide) {
  EchoOff echo(hide);
  line->clear();
  bool any = false;
  // Byte by byte: nothing past the line end is taken from the input, so a
  // program started later reads the rest.
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

void terminal_size(int* columns, int* rows) {
  winsize ws{};
  for (int fd : {STDOUT_FILENO, STDIN_FILENO}) {
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
      *columns = ws.ws_col;
      *rows = ws.ws_row;
      return;
    }
  }
  int c = env_count("COLUMNS"), r = env_count("LINES");
  *columns = c ? c : 80;
  *rows = r ? r : 24;
}

bool set_terminal_title(const std::string& title) {
  if (!stdout_is_terminal()) return false;
  std::string seq = "\x1b]0;";
  // Control characters would end the sequence early.
  for (char c : title)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) seq += c;
  seq += '\x07';
  write_stdout(seq.data(), seq.size());
  return true;
}

}  // namespace kiv::platform
