// Child processes on POSIX: posix_spawnp with the standard streams bound
// through file actions, one poll() loop that feeds the input pipe and
// drains the output and error pipes together (a child that fills one pipe
// while its input is still being written cannot stall), and waitpid.
#include "runtime/platform/process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

extern "C" char** environ;

namespace kiv::platform::process {

namespace {

// Pipe ends and files opened for one launch; whatever is still open when
// the launch ends is closed here.
struct Descriptors {
  int child[3] = {-1, -1, -1};   // the ends the child gets as 0, 1 and 2
  int parent[3] = {-1, -1, -1};  // our ends of the pipes
  ~Descriptors() {
    for (int i = 0; i < 3; ++i) {
      close_fd(child[i]);
      close_fd(parent[i]);
    }
  }
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// Binds stream [index] (0 input, 1 output, 2 error): false when a file
// or pipe could not be made.
bool prepare(const Stream& s, int index, Descriptors& d) {
  switch (s.kind) {
    case Stream::kDefault:
      if (index == 0) return true;  // the parent's own input
      d.child[index] = open_retrying("/dev/null", O_WRONLY);
      return d.child[index] >= 0;
    case Stream::kFile:
      d.child[index] = index == 0 ? open_retrying(s.path.c_str(), O_RDONLY)
                                  : open_retrying(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      return d.child[index] >= 0;
    case Stream::kBuffer: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      if (index == 0) {
        d.child[0] = fds[0];
        d.parent[0] = fds[1];
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
      } else {
        d.parent[index] = fds[0];
        d.child[index] = fds[1];
        // Fewer, larger reads for big outputs; the default size is kept
        // when the system refuses.
        ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
      }
      return true;
    }
  }
  return false;
}

// Starts [argv] with the descriptors bound; answers the spawn error (0 on
// success).
int spawn(const std::vector<std::string>& argv, bool search, const Descriptors& d, pid_t* pid) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int i = 0; i < 3; ++i)
    if (d.child[i] >= 0) posix_spawn_file_actions_adddup2(&actions, d.child[i], i);

  // The runtime ignores SIGPIPE; the child gets the default back, and an
  // empty signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = search ? ::posix_spawnp(pid, args[0], &actions, &attr, args.data(), environ)
                  : ::posix_spawn(pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Feeds [input] to the child and collects its output and error until all
// three pipes are closed.
void pump(Descriptors& d, const std::string& input, std::string* output, std::string* error) {
  size_t sent = 0;
  if (d.parent[0] >= 0 && input.empty()) Descriptors::close_fd(d.parent[0]);
  constexpr size_t kChunk = 1 << 16;
  // As large as the output pipes are made, so that one read empties one.
  std::vector<char> chunk(1 << 20);
  for (;;) {
    pollfd fds[3];
    int which[3];
    nfds_t n = 0;
    for (int i = 0; i < 3; ++i) {
      if (d.parent[i] < 0) continue;
      fds[n] = pollfd{d.parent[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      which[n++] = i;
    }
    if (n == 0) return;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      // poll itself failing leaves no way to wait: give up on every pipe.
      for (int i = 0; i < 3; ++i) Descriptors::close_fd(d.parent[i]);
      return;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (!fds[k].revents) continue;
      int i = which[k];
      if (i == 0) {
        size_t len = std::min(kChunk, input.size() - sent);
        ssize_t w = ::write(d.parent[0], input.data() + sent, len);
        if (w > 0) sent += static_cast<size_t>(w);
        else if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The child closed its input (EPIPE) or the pipe failed: the rest
        // of the input has no reader.
        if (w <= 0 || sent == input.size()) Descriptors::close_fd(d.parent[0]);
        continue;
      }
      ssize_t r = ::read(d.parent[i], chunk.data(), chunk.size());
      if (r > 0) (i == 1 ? output : error)->append(chunk.data(), static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) Descriptors::close_fd(d.parent[i]);
    }
  }
}

int64_t wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Outcome run(Launch& launch) {
  Outcome outcome;
  if (launch.argv.empty()) return outcome;
  Stream* streams[3] = {&launch.input, &launch.output, &launch.error};
  bool wait = launch.wait;
  for (Stream* s : streams) {
    if (s->kind != Stream::kDefault) wait = true;
    if (s->kind == Stream::kBuffer && s != &launch.input) s->bytes.clear();
  }

  Descriptors d;
  for (int i = 0; i < 3; ++i)
    if (!prepare(*streams[i], i, d)) return outcome;

  pid_t pid = 0;
  int rc = spawn(launch.argv, true, d, &pid);
  if (rc == ENOENT && !launch.fallback_shell_command.empty()) {
    rc = spawn({"/bin/sh", "-c", launch.fallback_shell_command}, false, d, &pid);
    outcome.used_shell = rc == 0;
  }
  if (rc != 0) return outcome;
  for (int i = 0; i < 3; ++i) Descriptors::close_fd(d.child[i]);

  if (!wait) {
    // Reaped in the background once it ends; the thread touches nothing
    // of the runtime.
    try {
      std::thread([pid] {
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the child stays a zombie until the runtime ends.
    }
    outcome.result = pid;
    return outcome;
  }
  pump(d, launch.input.bytes, &launch.output.bytes, &launch.error.bytes);
  outcome.result = wait_for(pid);
  return outcome;
}

}  // namespace kiv::platform::process
