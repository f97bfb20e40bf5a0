// Fuzzes the deflate decoder and its zlib and gzip readers: each reader
// runs over the input with no output (measuring), with an output one byte
// short of the measured size and with the exact size, and the three runs
// must agree on the result and the size. Output buffers are exactly the
// size given, so the sanitizer catches any write past them or read before
// them. The input is also compressed and must decode back to itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/io/deflate.h"
#include "runtime/io/inflate.h"
#include "runtime/io/zframe.h"

namespace {

using namespace kiv;
using Reader = int (*)(uint8_t*, size_t&, const uint8_t*, size_t);

// Measured outputs above this are not decoded again.
constexpr size_t kMaxOutput = 64u << 20;

[[noreturn]] void fail(const char* reader, const char* what, int expected, int got, size_t a, size_t b) {
  std::fprintf(stderr, "%s: %s (result %d, expected %d; sizes %zu, %zu)\n", reader, what, got, expected, a, b);
  std::abort();
}

void check_reader(const char* name, Reader read, const uint8_t* data, size_t size) {
  size_t measured = 0;
  int first = read(nullptr, measured, data, size);
  if (first < 0 || first > 5) fail(name, "unknown result", 0, first, measured, 0);
  if (first >= 2) {
    // A failure does not depend on the room given.
    std::vector<uint8_t> some(64);
    size_t n = some.size();
    int again = read(some.data(), n, data, size);
    if (again != first) fail(name, "failure changed with the output", first, again, n, 0);
    return;
  }
  if (first == 0 && measured != 0) fail(name, "measured bytes without asking for room", 1, first, measured, 0);
  if (measured > kMaxOutput) return;

  uint8_t* exact = new uint8_t[measured ? measured : 1];
  size_t n = measured;
  int full = read(exact, n, data, size);
  // A checksum is only compared once all bytes are stored.
  if (full == 0 && n != measured) fail(name, "exact size changed", 0, full, measured, n);
  if (full != 0 && full != 2) fail(name, "exact output failed", 0, full, measured, n);

  if (measured > 0) {
    uint8_t* short_output = new uint8_t[measured - 1 ? measured - 1 : 1];
    size_t m = measured - 1;
    int too_small = read(short_output, m, data, size);
    if (too_small != 1 || m != measured) fail(name, "short output", 1, too_small, measured, m);
    if (full == 0 && measured > 1 && std::memcmp(short_output, exact, measured - 1) != 0)
      fail(name, "short output differs", 0, 0, measured, m);
    delete[] short_output;
  }
  delete[] exact;
}

void check_round_trip(const uint8_t* data, size_t size) {
  size_t room = 0;
  int measured = deflate::compress(nullptr, room, data, size);
  if (measured != deflate::kTooSmall) fail("compress", "measuring", 1, measured, room, 0);
  std::vector<uint8_t> packed(room);
  size_t n = room;
  int r = deflate::compress(packed.data(), n, data, size);
  if (r != 0 || n != room) fail("compress", "exact output", 0, r, room, n);
  std::vector<uint8_t> back(size + 1);
  size_t m = size;
  r = inflate::decompress(back.data(), m, packed.data(), n);
  if (r != 0 || m != size || (size && std::memcmp(back.data(), data, size) != 0))
    fail("compress", "round trip", 0, r, size, m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_reader("raw", inflate::decompress, data, size);
  check_reader("zlib", inflate::zlib_decode, data, size);
  check_reader("gzip", inflate::gzip_decode, data, size);
  if (size <= 4096) check_round_trip(data, size);
  return 0;
}
