// The low-level layer: the throw rule across nested frames, tracked
// blocks, and every exit path of the process.
#include <gtest/gtest.h>

#include <csignal>

#include "runtime/core/memory.h"
#include "runtime/base/kivsys.h"
#include "runtime/startup/startup.h"
#include "runtime/platform/platform.h"

#include <cmath>
#include <vector>

using namespace kiv;

namespace {

// Runs a throw of [code] under frames of the given catch levels (outermost
// first) and answers the index of the frame that caught it, or -1.
int landing_frame(std::vector<uint32_t> levels, uint32_t code, size_t depth = 0) {
  // At the innermost depth the code is thrown. Otherwise the next level runs inside a catch frame
  // with levels[depth], and that frame's handler answers its own depth.
  if (depth == levels.size()) kivsys::throw_code(code);
  return kivsys::catch_frame(
      levels[depth], [&] { return landing_frame(levels, code, depth + 1); },
      [&](uint32_t caught) {
        EXPECT_EQ(caught, code);
        return static_cast<int>(depth);
      });
}

}  // namespace

// A frame catches a code when its level is at least the code. For levels {FFFFFFFF, 10, 5} and
// code 6, frame 2 (level 5) is passed and frame 1 (level 10) catches. A level of 0 never catches a
// positive code.
TEST(ThrowRule, LandsAtFirstFrameWithHighEnoughLevel) {
  struct Case {
    std::vector<uint32_t> levels;
    uint32_t code;
    int frame;
  } cases[] = {
      {{0xFFFFFFFF, 10, 5}, 3, 2},           // innermost catches
      {{0xFFFFFFFF, 10, 5}, 5, 2},           // level equal to the code catches
      {{0xFFFFFFFF, 10, 5}, 6, 1},           // passes the frame below its code
      {{0xFFFFFFFF, 10, 5}, 11, 0},          // only the root is high enough
      {{0xFFFFFFFF, 0, 0}, 1, 0},            // level 0 catches nothing
      {{0xFFFFFFFF, 0x7FFFFFF7}, 0x7FFFFFF7, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(landing_frame(c.levels, c.code), c.frame) << c.code;
}

// The inner handler rethrows 42, and the outer frame's handler receives the same code and returns
// it.
TEST(ThrowRule, HandlerCanRethrowToNextFrame) {
  int outer = kivsys::catch_frame(
      100,
      [] {
        return kivsys::catch_frame(
            100, []() -> int { kivsys::throw_code(42); }, [](uint32_t) -> int { kivsys::rethrow(); });
      },
      [](uint32_t code) { return static_cast<int>(code); });
  EXPECT_EQ(outer, 42);
}

// The count is taken relative to its starting value, because other blocks may already be tracked.
TEST(TrackedBlocks, AllocateResizeFree) {
  size_t before = kivsys::tracked_count();
  void* a = kivsys::allocate(10);
  void* b = kivsys::allocate(20);
  EXPECT_EQ(kivsys::tracked_count(), before + 2);
  // Resizing replaces the block in place in the tracking, so the count stays the same.
  b = kivsys::resize(b, 4000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(kivsys::tracked_count(), before + 2);
  int not_tracked;
  // Freeing a pointer that allocate never returned leaves the count unchanged.
  kivsys::free(&not_tracked);  // ignored
  EXPECT_EQ(kivsys::tracked_count(), before + 2);
  kivsys::free(a);
  // Resizing to 0 frees the block and answers null, bringing the count back to its start.
  EXPECT_EQ(kivsys::resize(b, 0), nullptr);
  EXPECT_EQ(kivsys::tracked_count(), before);
  // Resizing null behaves as a fresh allocation.
  void* c = kivsys::resize(nullptr, 8);
  EXPECT_NE(c, nullptr);
  kivsys::free(c);
}

// Codes 35 and -1 fall outside the table and get "unknown error code!", unlike 99, which has its
// own "unknown error" entry.
TEST(RuntimeErrors, MessagesAndReportFormat) {
  struct Case {
    int code;
    const char* message;
  } cases[] = {{1, "access violation"},   {6, "float denormal operan"}, {19, "stack error or overflow"},
               {34, "Bus error"},         {94, "out of memory"},        {95, "no CATCH for THROW"},
               {99, "unknown error"},     {101, "no value matched in SWITCH"},
               {35, "unknown error code!"}, {-1, "unknown error code!"}};
  for (const auto& c : cases) EXPECT_STREQ(kivsys::runtime_error_message(c.code), c.message);
  char text[512];
  // The report writes the address as eight uppercase hex digits with an "h" suffix.
  kivsys::format_runtime_error(text, sizeof text, 95, 0x1234);
  EXPECT_STREQ(text, "*** Runtime Error 95: no CATCH for THROW\n*** at: 00001234h");
}

using ExitPaths = ::testing::Test;

TEST(ExitPathsDeathTest, QuitZeroIsSilent) {
  // The "^$" pattern requires that nothing at all is written to stderr.
  EXPECT_EXIT(kivsys::quit(0, 0), ::testing::ExitedWithCode(0), "^$");
}

// The root frame's level catches the throw, and its handler quits with 95. The output starts with
// a "Kiv App Error" line followed by the standard report.
TEST(ExitPathsDeathTest, UncaughtThrowEndsWith95) {
  EXPECT_EXIT(
      kivsys::catch_frame(
          0xFFFFFFFFu, [] { kivsys::throw_code(7); }, [](uint32_t) { kivsys::quit(95, 0); }),
      ::testing::ExitedWithCode(95), "Kiv App Error\n\\*\\*\\* Runtime Error 95: no CATCH for THROW");
}

TEST(ExitPathsDeathTest, HeapFailureEndsWith94) {
  // Half the address space cannot be allocated, so allocate ends the process with 94 instead of
  // returning null.
  EXPECT_EXIT(kivsys::allocate(~size_t{0} / 2), ::testing::ExitedWithCode(94), "out of memory");
}

// init_os installs the signal handlers. Each death test runs in a child process, so raising the
// signal ends only that child, with the mapped code and message.
TEST(ExitPathsDeathTest, FaultSignalsMapToRuntimeErrors) {
  struct Case {
    int signal;
    int code;
    const char* message;
  } cases[] = {{SIGSEGV, 1, "access violation"}, {SIGILL, 17, "illegal instruction"},
               {SIGTRAP, 3, "breakpoint"}, {SIGFPE, 33, "FPU error"}};
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          kivsys::init_os();
          raise(c.signal);
        },
        ::testing::ExitedWithCode(c.code), c.message);
  }
}

// SIGINT exits with status 0 and prints nothing, unlike the fault signals.
TEST(ExitPathsDeathTest, InterruptEndsQuietly) {
  EXPECT_EXIT(
      {
        kivsys::init_os();
        raise(SIGINT);
      },
      ::testing::ExitedWithCode(0), "^$");
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
// The recursion runs on a separate 256 KiB stack from run_on_stack, so it overflows quickly and is
// reported as runtime error 19.
TEST(ExitPathsDeathTest, StackOverflowIsReported) {
  EXPECT_EXIT(
      {
        kivsys::init_os();
        struct Deep {
          static int down(int n) {
            // The volatile pad uses 512 bytes per frame. Adding pad[0] after the call keeps it
            // from becoming a tail call that would not grow the stack.
            volatile char pad[512];
            pad[0] = static_cast<char>(n);
            return down(n + 1) + pad[0];
          }
        };
        platform::run_on_stack([](void*) { Deep::down(0); }, nullptr, 256 * 1024);
      },
      ::testing::ExitedWithCode(19), "stack error or overflow");
}

TEST(FloatingPoint, DivisionByZeroGivesInfinity) {
  // After init_os, dividing by zero still yields IEEE infinity and NaN and raises no FPU error.
  kivsys::init_os();
  volatile double zero = 0.0;
  EXPECT_TRUE(std::isinf(1.0 / zero));
  EXPECT_TRUE(std::isnan(zero / zero));
}
