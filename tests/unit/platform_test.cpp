// The OS services layer: sleep durations, the clock and calendar packing,
// the current directory, the environment and the thread wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "runtime/platform/platform.h"

using namespace kiv;

namespace {

// Every duration is raised to at least 1 ms, including zero, negative, NaN and negative infinity.
// Fractions of a millisecond are truncated, so 0.0015 s also gives 1 and 2.5 s gives 2500.
TEST(Platform, SleepLastsAtLeastOneMillisecond) {
  struct Case {
    double seconds;
    uint32_t millis;
  } cases[] = {
      {0.0, 1}, {-5.0, 1}, {0.0004, 1}, {0.0015, 1},  // 1.5 ms truncated
      {2.5, 2500}, {NAN, 1}, {-INFINITY, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::sleep_millis(c.seconds), c.millis) << c.seconds;
}

// The whole seconds are 13*3600 + 45*60 + 7 = 49507. Without precise, the fraction is dropped.
// With precise, the nanoseconds count in 100 ns ticks: 250,012,300 ns is 2,500,123 ticks, giving
// .2500123, while the extra 99 ns in 250,000,099 make no tick.
TEST(Platform, SecondsOfDay) {
  // 13:45:07.250 plus sub-millisecond parts; only whole 100 ns ticks count.
  struct Case {
    int64_t nanoseconds;
    bool precise;
    double seconds;
  } cases[] = {
      {250'000'000, false, 49507.0},
      {250'000'000, true, 49507.25},
      {250'012'300, true, 49507.2500123},
      {250'000'099, true, 49507.25},
      {0, true, 49507.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(platform::seconds_of_day(13, 45, 7, c.nanoseconds, c.precise), c.seconds) << c.nanoseconds;
}

// The table shows the packed layout: bit 6 marks a west offset, bits 2–5 hold hours and bits 0–1
// quarter hours. For example, +5:45 is 5<<2 | 3 = 23, and -0:45 is 64 | 3.
TEST(Platform, PackedZoneAndDate) {
  struct Case {
    int offset_minutes;
    uint32_t zone;
  } cases[] = {
      {5 * 60 + 45, 0b0010111},     // +5:45: 5 hours, 3 quarters
      {-(3 * 60 + 30), 0b1001110},  // -3:30: west, 3 hours, 2 quarters
      {0, 0},
      {14 * 60, 0b0111000},
      {-12 * 60, 0b1110000},
      {-45, 0b1000011},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::pack_zone(c.offset_minutes), c.zone) << c.offset_minutes;

  // Year goes above bit 17, month at bit 12, day at bit 7 and the packed zone in the low seven
  // bits, so the 5:45 zone adds 0b0010111.
  EXPECT_EQ(platform::pack_date(2026, 3, 5, 0), (2026u << 17) | (3u << 12) | (5u << 7));
  EXPECT_EQ(platform::pack_date(2026, 12, 31, 5 * 60 + 45), (2026u << 17) | (12u << 12) | (31u << 7) | 0b0010111);
}

// Today's UTC date is checked only for plausible fields; bit 16 stays clear and the zone bits are
// zero.
TEST(Platform, TodayInUtcUnpacks) {
  uint32_t d = platform::get_date(true);
  EXPECT_GE(d >> 17, 2024u);
  EXPECT_GE(d >> 12 & 0xF, 1u);
  EXPECT_LE(d >> 12 & 0xF, 12u);
  EXPECT_GE(d >> 7 & 0x1F, 1u);
  EXPECT_EQ(d & (1u << 16), 0u) << "no time of day goes with the date";
  EXPECT_EQ(d & 0x7F, 0u) << "zone 0 in UTC";
}

// The temporary path goes through realpath because the temporary directory can itself be a link,
// while get_current_dir reports the resolved form.
TEST(Platform, CurrentDirectoryRoundTrip) {
  std::string before = platform::get_current_dir();
  ASSERT_FALSE(before.empty());
  char pattern[] = "/tmp/kiv_platform_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  char* real = realpath(pattern, nullptr);
  ASSERT_NE(real, nullptr);

  EXPECT_TRUE(platform::set_current_dir(pattern));
  EXPECT_EQ(platform::get_current_dir(), real);
  // A failed change answers false and leaves the directory unchanged, which the next check
  // confirms.
  EXPECT_FALSE(platform::set_current_dir("/nonexistent/kiv/dir"));
  EXPECT_EQ(platform::get_current_dir(), real) << "a failed change leaves the directory";
  EXPECT_TRUE(platform::set_current_dir("/"));
  EXPECT_EQ(platform::get_current_dir(), "/");

  // The original directory is restored before the temporary one is removed, so the removal is not
  // of the current directory and later tests run where they started.
  EXPECT_TRUE(platform::set_current_dir(before.c_str()));
  EXPECT_EQ(platform::get_current_dir(), before);
  rmdir(real);
  std::free(real);
}

// Without a buffer, or with one too small for value plus terminator, the answer is the size needed
// (6 for "hello"). When the value fits, the answer is its length (5); a missing variable gives 0.
TEST(Platform, EnvironmentSizes) {
  ASSERT_TRUE(platform::set_env("KIV_PLATFORM_TEST", "hello"));
  char buffer[16] = "xxxxxxxxxxxxxxx";
  struct Case {
    char* buffer;
    size_t size;
    size_t result;
  } cases[] = {
      {nullptr, 0, 6},   // the size needed, terminator included
      {buffer, 3, 6},
      {buffer, 5, 6},    // no room for the terminator
      {buffer, 6, 5},    // the value's length
      {buffer, 16, 5},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::get_env("KIV_PLATFORM_TEST", c.buffer, c.size), c.result) << c.size;
  EXPECT_STREQ(buffer, "hello");
  EXPECT_EQ(platform::get_env("KIV_PLATFORM_TEST_MISSING", buffer, sizeof buffer), 0u);
  EXPECT_EQ(platform::get_env("KIV_PLATFORM_TEST_MISSING", nullptr, 0), 0u);
}

TEST(Platform, ThreadStartAndWait) {
  // Statics let the capture-free lambda, which must convert to a plain function pointer, reach the
  // flags. They are reset because statics outlive a single run.
  static std::atomic<bool> release{false};
  static std::atomic<uint64_t> worker_id{0};
  release = false;
  auto routine = [](void* argument) -> void* {
    worker_id = platform::thread_id();
    while (!release) platform::yield();
    return static_cast<char*>(argument) + 1;
  };
  char base[2];
  platform::ThreadHandle t = platform::thread_start(routine, base, 64 * 1024);
  ASSERT_NE(t, 0u);
  void* result = nullptr;
  // The short wait ends with 0 while the worker still spins, and leaves the result untouched.
  EXPECT_EQ(platform::thread_wait(t, 20, &result), 0) << "still running: time-out";
  EXPECT_EQ(result, nullptr);
  release = true;
  // A wait of -1 blocks until the routine returns, answering 1 and the routine's pointer, base +
  // 1.
  EXPECT_EQ(platform::thread_wait(t, -1, &result), 1);
  EXPECT_EQ(result, base + 1);
  EXPECT_NE(worker_id.load(), platform::thread_id());
}

}  // namespace
