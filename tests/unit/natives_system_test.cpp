// The system natives: checksum with its methods, keys and refusals;
// memory statistics and the collector switches; wait; the environment;
// the clock and its refinement conflicts; as across series families;
// size? (large files are not wrapped); transcode with a Kiv callback; and
// the natives that wait for the I/O subsystem.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/core/collector.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/map.h"
#include "runtime/evaluator/checksum.h"
#include "tests/unit/value_natives_fixture.h"

using namespace kiv;

namespace {

class NativesSystemTest : public kiv::testing::ValueNativesTest {
 protected:
  static int32_t integer(const std::string& source) {
    Cell r = *eval(source);
    EXPECT_EQ(type_of(r), T_integer) << source;
    return static_cast<int32_t>(r.data2);
  }
  // The bytes of the file at [path], made of [size] bytes (sparse).
  static std::string temp_file(const char* name, uintmax_t size) {
    std::filesystem::path p = std::filesystem::temp_directory_path() / name;
    { std::ofstream(p, std::ios::binary); }
    std::filesystem::resize_file(p, size);
    return p.string();
  }
};

}  // namespace

// ---- checksum ----------------------------------------------------------------------

TEST_F(NativesSystemTest, ChecksumMethods) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"checksum \"abc\" 'crc32", "891568578"},
      {"checksum #{616263} 'crc32", "891568578"},  // a string is taken as its UTF-8 bytes
      {"checksum next \"xabc\" 'crc32", "891568578"},  // from the position
      {"checksum \"abc\" 'TCP", "15261"},
      {"checksum \"Wikipedia\" 'adler32", "300286872"},
      {"checksum \"\" 'adler32", "1"},
      {"checksum \"\u00e9\" 'md5", "#{66DDCD97CFDEABB2F6FB8A999B4BC76F}"},  // the UTF-8 bytes C3 A9
      {"checksum \"abc\" 'md5", "#{900150983CD24FB0D6963F7D28E17F72}"},
      {"checksum \"abc\" 'sha1", "#{A9993E364706816ABA3E25717850C26C9CD0D89D}"},
      {"length? checksum \"abc\" 'sha256", "32"},
      {"length? checksum \"abc\" 'sha384", "48"},
      {"length? checksum \"abc\" 'sha512", "64"},
      {"checksum/with \"what do ya want for nothing?\" 'md5 \"Jefe\"", "#{750C783E6AB0B503EAA86E310A5DB738}"},
      {"equal? #{5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843} "
       "checksum/with \"what do ya want for nothing?\" 'sha256 #{4A656665}",
       "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
}

TEST_F(NativesSystemTest, ChecksumRefusals) {
  struct Case {
    const char* source;
    Err error;
  } cases[] = {
      {"checksum \"abc\" 'sha3", Err::script_invalid_arg},
      {"checksum/with \"abc\" 'crc32 \"k\"", Err::script_invalid_refine_arg},
      {"checksum/with \"abc\" 'tcp #{00}", Err::script_invalid_refine_arg},
      {"checksum/with \"abc\" 'adler32 1", Err::script_invalid_refine_arg},
      {"checksum \"abc\" 'hash", Err::script_invalid_refine_arg},
      {"checksum/with \"abc\" 'hash \"k\"", Err::script_invalid_refine_arg},
      // Hashing into a table of buckets is not built: no silent 0.
      {"checksum/with \"abc\" 'md5 1", Err::internal_not_done},
      {"checksum/with \"abc\" 'hash 16", Err::internal_not_done},
      {"checksum/with \"abc\" 'md5 %key", Err::script_invalid_arg},
      {"checksum 12 'md5", Err::script_expect_arg},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_error(c.source), c.error) << c.source;
}

// ---- stats and recycle ------------------------------------------------------------

TEST_F(NativesSystemTest, StatsAndRecycle) {
  EXPECT_EQ(type_of(*eval("stats")), T_integer);
  int32_t before = integer("stats");
  int32_t after = integer("recycle");
  EXPECT_LE(after, before + 4096);  // the stats block of the first call may still be around
  EXPECT_LE(integer("recycle stats"), integer("stats") + 4096);

  Cell info = *eval("stats/info");
  ASSERT_EQ(type_of(info), T_block);
  ASSERT_EQ(block::length(info), 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(type_of(*block::cell_at(info, i)), T_block) << i;
  Cell nodes = *block::cell_at(info, 0);
  ASSERT_GE(block::length(nodes), 1);
  for (int32_t i = 0; i < block::length(nodes); ++i) {
    Cell row = *block::cell_at(nodes, i);
    ASSERT_EQ(block::length(row), 3);
    int32_t free = static_cast<int32_t>(block::cell_at(row, 0)->data2);
    int32_t used = static_cast<int32_t>(block::cell_at(row, 1)->data2);
    int32_t total = static_cast<int32_t>(block::cell_at(row, 2)->data2);
    EXPECT_EQ(free + used, total);
    EXPECT_TRUE(new_line_before(row));
  }
  // The grand total covers at least what is in use.
  EXPECT_GE(static_cast<int32_t>(block::cell_at(info, 3)->data2), before / 2);

  // A 3 MB binary takes a big frame of its own.
  int32_t bigs = integer("length? pick stats/info 3");
  eval("big-binary: make binary! 3000000");
  EXPECT_EQ(integer("length? pick stats/info 3"), bigs + 1);
  eval("big-binary: none");

  bool saved = collector::active;
  EXPECT_EQ(type_of(*eval("recycle/off")), T_unset);
  EXPECT_FALSE(collector::active);
  EXPECT_EQ(type_of(*eval("recycle/on")), T_unset);
  EXPECT_TRUE(collector::active);
  collector::active = saved;
}

// ---- wait -------------------------------------------------------------------------------

TEST_F(NativesSystemTest, Wait) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(eval_mold("wait 0.05"), "none");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  for (const char* source : {"wait 0", "wait 0:00:00.001", "wait -1"}) EXPECT_EQ(eval_mold(source), "none") << source;
  for (const char* source : {"wait none", "wait [1]", "wait 5%"})
    EXPECT_EQ(eval_error(source), Err::script_invalid_arg) << source;
  EXPECT_EQ(eval_error("wait \"1\""), Err::script_expect_arg);
}

// ---- Environment ------------------------------------------------------------------------

TEST_F(NativesSystemTest, Environment) {
  EXPECT_EQ(eval_mold("set-env \"KIV_NATIVES_TEST\" \"a=b=c\""), "\"a=b=c\"");
  EXPECT_EQ(eval_mold("get-env 'KIV_NATIVES_TEST"), "\"a=b=c\"");
  EXPECT_EQ(eval_mold("get-env \"KIV_NATIVES_TEST\""), "\"a=b=c\"");
  // Only the first "=" splits an entry.
  EXPECT_EQ(eval_mold("select list-env \"KIV_NATIVES_TEST\""), "\"a=b=c\"");
  EXPECT_EQ(type_of(*eval("list-env")), T_map);
  eval("set-env 'KIV_NATIVES_EMPTY \"\"");
  EXPECT_EQ(eval_mold("get-env 'KIV_NATIVES_EMPTY"), "\"\"");
  EXPECT_EQ(eval_mold("select list-env \"KIV_NATIVES_EMPTY\""), "\"\"");
  // none removes a variable.
  EXPECT_EQ(eval_mold("set-env \"KIV_NATIVES_TEST\" none"), "none");
  EXPECT_EQ(eval_mold("get-env \"KIV_NATIVES_TEST\""), "none");
  EXPECT_EQ(eval_mold("select list-env \"KIV_NATIVES_TEST\""), "none");
  EXPECT_EQ(eval_error("set-env \"KIV_NATIVES_TEST\" 1"), Err::script_expect_arg);
}

// ---- now ----------------------------------------------------------------------------------

TEST_F(NativesSystemTest, NowFields) {
  std::time_t t = std::time(nullptr);
  std::tm local;
  localtime_r(&t, &local);
  EXPECT_EQ(integer("now/year"), local.tm_year + 1900);
  EXPECT_EQ(integer("now/month"), local.tm_mon + 1);
  EXPECT_EQ(integer("now/day"), local.tm_mday);
  EXPECT_EQ(integer("now/weekday"), local.tm_wday == 0 ? 7 : local.tm_wday);
  EXPECT_EQ(integer("now/yearday"), local.tm_yday + 1);

  Cell time = *eval("now/time/precise");
  EXPECT_EQ(type_of(time), T_time);
  EXPECT_TRUE(cell_float(time) >= 0 && cell_float(time) < 86400);
  Cell whole = *eval("now/time");
  EXPECT_EQ(cell_float(whole), static_cast<int64_t>(cell_float(whole)));
  EXPECT_EQ(type_of(*eval("now/zone")), T_time);
  EXPECT_EQ(cell_float(*eval("now/utc/zone")), 0.0);

  // The date cell: year in bits 17-31, time flag 16, month, day, zone.
  Cell now = *eval("now");
  ASSERT_EQ(type_of(now), T_date);
  EXPECT_EQ(static_cast<int32_t>(now.data1) >> 17, local.tm_year + 1900);
  EXPECT_EQ((now.data1 >> 12) & 0xF, static_cast<uint32_t>(local.tm_mon + 1));
  EXPECT_TRUE(now.data1 & (1u << 16));
  // Local time = UTC seconds + zone, within the local day.
  double zone = cell_float(*eval("now/zone"));
  double local_seconds = cell_float(now) + zone;
  EXPECT_TRUE(local_seconds >= 0 && local_seconds < 86400) << local_seconds;

  Cell utc = *eval("now/utc");
  EXPECT_EQ(utc.data1 & 0x7F, 0u);
  Cell date = *eval("now/date");
  EXPECT_FALSE(date.data1 & (1u << 16));
  EXPECT_EQ(date.data1 & 0x7F, 0u);
  EXPECT_EQ(cell_float(date), 0.0);
}

TEST_F(NativesSystemTest, NowRefinementConflicts) {
  for (const char* source : {"now/year/month", "now/date/time", "now/day/precise", "now/zone/weekday/yearday"})
    EXPECT_EQ(eval_error(source), Err::script_bad_refines) << source;
  for (const char* source : {"now/time/precise", "now/precise/time", "now/year/utc", "now/precise"})
    EXPECT_EQ(eval_error(source), Err::count) << source;
}

// ---- as --------------------------------------------------------------------------------------

TEST_F(NativesSystemTest, As) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"f: %abc s: as string! f append s \"d\" f", "%abcd"},  // the same buffer
      {"as 'a/b [c d]", "c/d"},
      {"as block! pick [(1 2)] 1", "[1 2]"},
      {"as paren! next [1 2]", "(2)"},
      {"as url! \"http://x\"", "http://x"},
      {"as <tag> \"b\"", "<b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  for (const char* source : {"as block! \"abc\"", "as string! [a]", "as integer! [1]", "as [] %f"})
    EXPECT_EQ(eval_error(source), Err::script_not_same_class) << source;
}

// ---- size? ----------------------------------------------------------------------------------------

TEST_F(NativesSystemTest, SizeOfFiles) {
  std::string small = temp_file("kiv_size_small.bin", 1234);
  std::string large = temp_file("kiv_size_large.bin", 3221225472u);  // sparse: takes no room
  set_global("small-file", *eval("to file! \"" + small + "\""));
  set_global("large-file", *eval("to file! \"" + large + "\""));
  EXPECT_EQ(eval_mold("size? small-file"), "1234");
  // 3 GiB does not fit an integer!: a float!, not a wrapped number.
  Cell big = *eval("size? large-file");
  EXPECT_EQ(type_of(big), T_float_);
  EXPECT_EQ(cell_float(big), 3221225472.0);
  for (const char* source : {"size? %/tmp/", "size? %.", "size? %/tmp/..", "size? %/no/such/kiv/file"})
    EXPECT_EQ(eval_mold(source), "none") << source;
  std::filesystem::remove(small);
  std::filesystem::remove(large);
}

// ---- transcode ------------------------------------------------------------------------------------

TEST_F(NativesSystemTest, Transcode) {
  struct Case {
    const char* source;
    const char* result;
  } cases[] = {
      {"transcode \"a [b] 1\"", "[a [b] 1]"},
      {"transcode/next \"a b\"", "[a \" b\"]"},
      {"transcode/one \"a b\"", "a"},
      {"transcode/scan \"12\"", "integer!"},
      {"transcode/scan \"1a\"", "error!"},
      {"transcode/prescan \"1.2.3\"", "tuple!"},
      {"transcode/part \"a b c\" 3", "[a b]"},
      {"b: copy [x] transcode/into \"y\" b", "[x y]"},
      // A callback that declines an error after moving its input past the
      // bad character: scanning goes on.
      {"transcode/trace \"a } b\" func [event input type line token] [[error] input: next input false]", "[a b]"},
      // Loaded values the callback declines are dropped.
      {"transcode/trace \"a 1 b\" func [event input type line token] [[load] not equal? integer! type? token]", "[a b]"},
  };
  for (const auto& c : cases) EXPECT_EQ(eval_mold(c.source), c.result) << c.source;
  // A throw from a callback leaves the scan.
  EXPECT_EQ(eval_mold("catch [transcode/trace \"a b\" func [event input type line token] [[load] throw token]]"), "a");
  EXPECT_EQ(eval_error("transcode \"[1 2\""), Err::syntax_missing);
}

