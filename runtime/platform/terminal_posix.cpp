#include "runtime/platform/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

namespace {

// From a seekable input (a file), a chunk at a time, stepping back to just
// after the line end: as little is taken from the input as byte by byte.
// Answers -1 when the input cannot seek.
int read_seekable_line(std::string* line) {
  off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (at < 0) return -1;
  bool any = false;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(n)));
    if (!end) {
      line->append(chunk, static_cast<size_t>(n));
      continue;
    }
    line->append(chunk, static_cast<size_t>(end - chunk));
    ::lseek(STDIN_FILENO, (end + 1 - chunk) - n, SEEK_CUR);
    break;
  }
  return any ? 1 : 0;
}

}  // namespace

bool read_stdin_line(std::string* line, bool hide) {
  EchoOff echo(hide);
  line->clear();
  bool any = false;
  if (!isatty(STDIN_FILENO)) {
    int got = read_seekable_line(line);
    if (got >= 0) {
      any = got > 0;
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return any;
    }
  }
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
