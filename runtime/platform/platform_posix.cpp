// POSIX implementation of the OS services layer.
#include "runtime/platform/platform.h"

#include <cerrno>
#include <cfenv>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace kiv::platform {

// Runs on the calling thread only; threads made by run_on_stack reset their own FPU state in
// stack_trampoline.
void init() {
  reset_fpu();
  // A write to a closed pipe must fail with EPIPE, not kill the process.
  signal(SIGPIPE, SIG_IGN);
}

void reset_fpu() {
  fesetenv(FE_DFL_ENV);  // round to nearest, every exception masked
}

// The kernel rounds [size] up to whole pages, and anonymous mappings start zero-filled, which
// gives the zeroed memory the header promises.
void* allocate_pages(size_t size, bool executable) {
  int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
  void* p = mmap(nullptr, size, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw LowLevelThrow{kThrowNoPages};
  return p;
}

// munmap releases every page touched by the range, so the unrounded size still frees the whole
// block.
void free_pages(void* address, size_t size) {
  if (munmap(address, size) != 0) throw LowLevelThrow{kThrowPagesRefused};
}

void* resize_pages(void* address, size_t old_size, size_t new_size) {
  // MREMAP_MAYMOVE lets the kernel relocate the block; on failure the old mapping stays intact at
  // its old address.
  void* p = mremap(address, old_size, new_size, MREMAP_MAYMOVE);
  return p == MAP_FAILED ? nullptr : p;
}

void* reserve_pages(size_t size) {
  // PROT_NONE with MAP_NORESERVE takes address space without charging memory; touching it faults
  // until commit_pages.
  void* p = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void commit_pages(void* address, size_t size) {
  // The memory reads as zero because the range is either untouched or was replaced by
  // decommit_pages with a fresh anonymous mapping.
  if (mprotect(address, size, PROT_READ | PROT_WRITE) != 0) throw LowLevelThrow{kThrowNoPages};
}

void decommit_pages(void* address, size_t size) {
  // A fresh inaccessible mapping over the range drops its pages at once.
  void* p = mmap(address, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (p == MAP_FAILED) throw LowLevelThrow{kThrowPagesRefused};
}

std::string get_current_dir() {
  // Starts at 256 bytes and doubles on ERANGE (512, 1024, ...); any other error, such as a removed
  // directory, answers an empty string.
  std::string buf(256, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      // Trims the unused NUL bytes after the path.
      buf.resize(strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return std::string();
    buf.resize(buf.size() * 2);
  }
}

bool set_current_dir(const char* path) { return chdir(path) == 0; }

size_t get_env(const char* name, char* buffer, size_t size) {
  const char* value = getenv(name);
  if (!value) return 0;
  size_t len = strlen(value);
  // The answers differ by one: a copy answers the length, a refusal the length plus terminator.
  // Example: value "abc" with size 4 copies four bytes and answers 3; with size 3 it answers 4. An
  // existing empty value copied into a buffer also answers 0.
  if (!buffer || size <= len) return len + 1;
  memcpy(buffer, value, len + 1);
  return len;
}

bool set_env(const char* name, const char* value) { return setenv(name, value, 1) == 0; }

uint32_t sleep_millis(double seconds) {
  double ms = seconds * 1000.0;
  // Example: 0.0015 s is 1.5 ms and truncates to 1; 2.5 s gives 2500; NaN fails the comparison and
  // gives 1.
  if (!(ms >= 1.0)) return 1;  // zero, negative and NaN durations
  if (ms >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(ms);
}

void sleep(double seconds) {
  uint32_t ms = sleep_millis(seconds);
  // Example: 2500 ms becomes 2 s and 500000000 ns.
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time left back into ts, so after a signal only the remainder is slept.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

double seconds_of_day(int hour, int minute, int second, int64_t nanoseconds, bool precise) {
  double t = hour * 3600.0 + minute * 60.0 + second;
  if (!precise) return t;
  // Example: 13:05:07 with 123456789 ns gives 1234567 ticks and 47107.1234567 seconds.
  int64_t ticks = nanoseconds / 100;  // 100 ns resolution
  return t + static_cast<double>(ticks * 100) / 1e9;
}

CivilTime now_civil(bool utc) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts;
  if (utc)
    gmtime_r(&ts.tv_sec, &parts);
  else
    localtime_r(&ts.tv_sec, &parts);
  CivilTime c;
  c.year = parts.tm_year + 1900;
  c.month = parts.tm_mon + 1;
  c.day = parts.tm_mday;
  c.hour = parts.tm_hour;
  c.minute = parts.tm_min;
  // A leap second (tm_sec 60) is clamped to 59.
  c.second = parts.tm_sec > 59 ? 59 : parts.tm_sec;
  c.nanoseconds = ts.tv_nsec;
  // tm_gmtoff is seconds east of UTC: 19800 becomes 330 minutes.
  c.offset_minutes = utc ? 0 : static_cast<int>(parts.tm_gmtoff / 60);
  return c;
}

double get_time(bool precise) {
  // Always UTC, whatever the local zone.
  CivilTime c = now_civil(true);
  return seconds_of_day(c.hour, c.minute, c.second, c.nanoseconds, precise);
}

uint32_t pack_zone(int offset_minutes) {
  uint32_t a = static_cast<uint32_t>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
  // Example: -330 gives 5 hours and 2 quarters, zone (5 << 2) | 2 = 22, then 0x40 for west, 86.
  // Minutes short of a quarter are dropped, and hours above 15 lose their high bits to the mask.
  uint32_t hours = a / 60, quarters = (a % 60) / 15;
  uint32_t zone = ((hours & 0xF) << 2) | (quarters & 3);
  if (offset_minutes < 0) zone |= 0x40;
  return zone;
}

uint32_t pack_date(int year, int month, int day, int offset_minutes) {
  // Day takes bits 7-11, month 12-15 and year bits 17 upward.
  return (static_cast<uint32_t>(year) << 17) | (static_cast<uint32_t>(month) << 12) |
         (static_cast<uint32_t>(day) << 7) | pack_zone(offset_minutes);
}

uint32_t get_date(bool utc) {
  CivilTime c = now_civil(utc);
  return pack_date(c.year, c.month, c.day, c.offset_minutes);
}

bool open_console() { return false; }
void close_console() {}

// isatty answers 1 only for a terminal, 0 otherwise.
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

static bool write_all(int fd, const void* bytes, size_t n) {
  const char* p = static_cast<const char*>(bytes);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    // With SIGPIPE ignored by init, a closed pipe arrives here as EPIPE and ends the write.
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing counts as failure, so the loop cannot spin forever.
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool write_stdout(const void* bytes, size_t n) { return write_all(STDOUT_FILENO, bytes, n); }
bool write_stderr(const void* bytes, size_t n) { return write_all(STDERR_FILENO, bytes, n); }

ThreadHandle thread_start(ThreadRoutine routine, void* argument, size_t stack_size) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Zero keeps the system's default stack size.
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  pthread_t t;
  int rc = pthread_create(&t, &attr, routine, argument);
  pthread_attr_destroy(&attr);
  // Zero is the failed-start handle.
  return rc == 0 ? static_cast<ThreadHandle>(t) : 0;
}

// Detached, the thread frees its own resources when it ends; the handle must not be waited on
// afterwards.
void thread_close(ThreadHandle handle) { pthread_detach(static_cast<pthread_t>(handle)); }

int thread_wait(ThreadHandle handle, int64_t timeout_ms, void** result) {
  pthread_t t = static_cast<pthread_t>(handle);
  void* r = nullptr;
  int rc;
  if (timeout_ms < 0) {
    rc = pthread_join(t, &r);
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The timed join takes an absolute CLOCK_REALTIME deadline. Example: tv_nsec 700000000 plus
    // 1500 ms gives 1 more second and 1200000000 ns, carried to 2 seconds and 200000000 ns.
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
      ts.tv_sec++;
      ts.tv_nsec -= 1000000000L;
    }
    rc = pthread_timedjoin_np(t, &r, &ts);
    if (rc == ETIMEDOUT) return 0;
  }
  if (rc != 0) return -1;
  if (result) *result = r;
  return 1;
}

// The kernel's thread id, not the pthread_t value.
uint64_t thread_id() { return static_cast<uint64_t>(syscall(SYS_gettid)); }
void yield() { sched_yield(); }

// The interpreter's stack: our own mapping with a guard zone at its low end,
// so that a fault in the zone can be told apart as a stack overflow.
static uintptr_t g_guard_low = 0, g_guard_high = 0;
// The guard bounds are written by run_on_stack and read by on_signal.
static constexpr size_t kGuardSize = 64 * 1024;

struct StackRun {
  // Lives in run_on_stack's frame, which outlives the thread because of the join.
  void (*routine)(void*);
  void* argument;
};

// Signal handlers run on a per-thread alternate stack, so that a stack
// overflow can still be reported.
static void install_alt_stack() {
  // sigaltstack applies only to the calling thread, so each thread that may fault calls this; if
  // mmap fails, no alternate stack is set.
  static constexpr size_t kAltSize = 64 * 1024;
  void* mem = mmap(nullptr, kAltSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltSize;
  sigaltstack(&ss, nullptr);
}

static void* stack_trampoline(void* p) {
  auto* run = static_cast<StackRun*>(p);
  // FPU state and alternate stack are both per thread, so the new thread sets up its own.
  reset_fpu();
  install_alt_stack();
  run->routine(run->argument);
  return nullptr;
}

bool run_on_stack(void (*routine)(void*), void* argument, size_t stack_size) {
  // Layout: the guard at [base, base + 64 KiB), the stack above it; the stack grows down into the
  // guard. Example: 8 MiB asked gives a mapping of 8 MiB + 64 KiB.
  size_t total = stack_size + kGuardSize;
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return false;
  mprotect(base, kGuardSize, PROT_NONE);
  g_guard_low = reinterpret_cast<uintptr_t>(base);
  g_guard_high = g_guard_low + kGuardSize;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(base) + kGuardSize, stack_size);
  StackRun run{routine, argument};
  pthread_t t;
  int rc = pthread_create(&t, &attr, stack_trampoline, &run);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    munmap(base, total);
    // Cleared so that later faults are not taken for stack overflow.
    g_guard_low = g_guard_high = 0;
    return false;
  }
  // The caller blocks until the routine ends.
  pthread_join(t, nullptr);
  munmap(base, total);
  g_guard_low = g_guard_high = 0;
  return true;
}

int fault_code(int signal, int si_code, bool stack_overflow) {
  switch (signal) {
    case SIGINT:
      return 0;
    case SIGSEGV:
      // An overflow yields the same code as ILL_BADSTK.
      return stack_overflow ? 19 : 1;
    case SIGBUS:
      return si_code == BUS_ADRALN ? 2 : 34;
    case SIGILL:
      switch (si_code) {
        case ILL_ILLOPN: return 23;
        case ILL_ILLADR: return 24;
        case ILL_ILLTRP: return 25;
        case ILL_PRVOPC: return 15;
        case ILL_PRVREG: return 31;
        case ILL_COPROC: return 26;
        case ILL_BADSTK: return 19;
        default: return 17;
      }
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return 13;
        case FPE_INTOVF: return 14;
        case FPE_FLTDIV: return 7;
        case FPE_FLTOVF: return 10;
        case FPE_FLTUND: return 12;
        case FPE_FLTRES: return 8;
        case FPE_FLTINV: return 9;
        case FPE_FLTSUB: return 5;
        default: return 33;
      }
    case SIGTRAP:
      return si_code == TRAP_TRACE ? 4 : 3;
    default:
      return 99;
  }
}

static FaultHandler g_fault_handler = nullptr;

static void on_signal(int sig, siginfo_t* info, void*) {
  uintptr_t addr = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  // Only a SIGSEGV inside the published guard range counts; with no run_on_stack active, the low
  // bound is 0 and nothing matches.
  bool overflow = sig == SIGSEGV && g_guard_low != 0 && addr >= g_guard_low && addr < g_guard_high;
  int code = fault_code(sig, info ? info->si_code : 0, overflow);
  if (g_fault_handler) g_fault_handler(code, addr);
  // Reached when no handler is set or the handler returns; _exit is safe inside a signal handler.
  _exit(code);
}

void install_fault_handlers(FaultHandler handler) {
  g_fault_handler = handler;
  install_alt_stack();
  struct sigaction sa{};
  sa.sa_sigaction = on_signal;
  // SA_ONSTACK uses this thread's alternate stack; an empty mask leaves other signals unblocked
  // during the handler.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGINT}) sigaction(s, &sa, nullptr);
}

void stack_bounds(uintptr_t* low, uintptr_t* high) {
  pthread_attr_t attr;
  void* base = nullptr;
  size_t size = 0;
  // On failure both bounds stay 0.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  *low = reinterpret_cast<uintptr_t>(base);
  *high = reinterpret_cast<uintptr_t>(base) + size;
}

uint32_t secure_random32() {
  uint32_t v = 0;
  // Retries any short or failed call, EINTR included; with flags 0 it may block until the kernel's
  // pool is ready.
  while (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
  }
  return v;
}

void exit_process(int status) {
  // Flushes every C stdio stream, since _exit skips atexit handlers and static destructors.
  fflush(nullptr);
  _exit(status);
}

}  // namespace kiv::platform
