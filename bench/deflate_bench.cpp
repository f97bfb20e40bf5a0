// Our deflate codec against zlib at level 6, both called from C++ with the
// output size known, over about 20 MB of this machine's files in four
// kinds: text, source code, executables and already-compressed data. For
// each kind it prints the compression and decompression times (best of
// three) and output sizes of both, and the ratios ours / zlib; then the
// times of the natives compress and decompress (whose decompression
// includes the measuring run) on the same data.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/evaluator/natives.h"
#include "runtime/core/stack.h"
#include "runtime/io/deflate.h"
#include "runtime/io/inflate.h"
#include "runtime/io/zframe.h"
#include "runtime/startup/startup.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using namespace kiv;

// Each kind is capped at 5 MiB (5 << 20 = 5,242,880 bytes), so the four kinds give about 20 MiB in
// all.
constexpr size_t kPerKind = 5u << 20;

// True only when the first four bytes read are 0x7F 'E' 'L' 'F'; a file shorter than four bytes
// fails the stream check and counts as not ELF.
bool is_elf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  in.read(magic, 4);
  return in && magic[0] == 0x7F && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Files of [folders] (recursively) accepted by [take], in name order,
// concatenated up to kPerKind bytes.
Bytes gather(const std::vector<std::string>& folders, const std::function<bool(const fs::path&)>& take) {
  std::vector<fs::path> files;
  for (const std::string& folder : folders) {
    // Errors go to ec instead of being thrown, so a missing or unreadable folder ends that
    // folder's walk and the loop moves to the next folder.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && take(it->path())) files.push_back(it->path());
    }
  }
  // Sorting the paths makes the concatenation independent of directory listing order, so repeated
  // runs on one machine measure the same bytes.
  std::sort(files.begin(), files.end());
  Bytes out;
  for (const fs::path& p : files) {
    std::ifstream in(p, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.insert(out.end(), b.begin(), b.end());
    // Reading stops once the cap is reached, but the last file may push past it. Example:
    // 5,000,000 bytes so far plus a 400,000-byte file gives 5,400,000, which the resize below cuts
    // back to 5,242,880.
    if (out.size() >= kPerKind) break;
  }
  if (out.size() > kPerKind) out.resize(kPerKind);
  return out;
}

bool has_extension(const fs::path& p, std::initializer_list<const char*> extensions) {
  for (const char* e : extensions)
    if (p.extension() == e) return true;
  return false;
}

double best_of_three(const std::function<void()>& f) {
  // The starting value of 1e9 seconds is larger than any real run, so the first run always
  // replaces it.
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

Bytes zlib_compress(const Bytes& in, int window_bits) {
  z_stream z{};
  // This uses level 6, memory level 8 and the default strategy. window_bits 15 gives a zlib header
  // and checksum, and -15 gives a raw deflate stream, matching the framed flag in compare.
  deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // deflateBound sizes the buffer for the worst case, so a single Z_FINISH call can write the
  // whole stream; total_out then trims it.
  Bytes out(deflateBound(&z, in.size()));
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// out must already have the decoded size, because the whole output is written by one Z_FINISH
// call; any result other than Z_STREAM_END is reported.
void zlib_decompress(const Bytes& in, Bytes& out, int window_bits) {
  z_stream z{};
  inflateInit2(&z, window_bits);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (::inflate(&z, Z_FINISH) != Z_STREAM_END) std::printf("zlib failed to decode\n");
  inflateEnd(&z);
}

// Running sums over every kind of one mode, raw or framed, printed as the "all" line.
struct Totals {
  double ours_c = 0, zlib_c = 0, ours_d = 0, zlib_d = 0;
  size_t ours_size = 0, zlib_size = 0, input = 0;
};

void compare(const char* kind, const Bytes& data, bool framed, Totals& t) {
  using Codec = int (*)(uint8_t*, size_t&, const uint8_t*, size_t);
  // framed picks the zlib-wrapped entry points, and otherwise raw deflate is used. Each Codec
  // takes a destination, its size (in on entry, out on return), a source and the source length.
  Codec encode = framed ? deflate::zlib_encode : deflate::compress;
  Codec decode = framed ? inflate::zlib_decode : inflate::decompress;
  int window_bits = framed ? 15 : -15;
  // Our buffer gets the input size plus 1/2048 of it plus 64 bytes: for 5,242,880 bytes that is
  // 5,242,880 + 2,560 + 64 = 5,245,504.
  Bytes ours(data.size() + data.size() / 2048 + 64), theirs;
  size_t ours_size = 0;
  double oc = best_of_three([&] {
    // The size is reset before each run because encode overwrites it with the number of bytes
    // written.
    ours_size = ours.size();
    encode(ours.data(), ours_size, data.data(), data.size());
  });
  ours.resize(ours_size);
  double zc = best_of_three([&] { theirs = zlib_compress(data, window_bits); });
  // back has exactly the original length, which is the capacity handed to both decoders.
  Bytes back(data.size());
  double od = best_of_three([&] {
    size_t n = back.size();
    // A nonzero result or differing bytes prints a message, but timing goes on.
    if (decode(back.data(), n, ours.data(), ours.size()) != 0 || back != data) std::printf("round trip failed\n");
  });
  double zd = best_of_three([&] { zlib_decompress(theirs, back, window_bits); });
  // The decoders are compared on zlib's stream too, the same input for both.
  double od_theirs = best_of_three([&] {
    size_t n = back.size();
    // The result is not checked here; this run only times our decoder on the stream that zlib
    // produced.
    decode(back.data(), n, theirs.data(), theirs.size());
  });
  std::printf("%-13s %6.2f MB  compress %6.3f s / %6.3f s = %.2f  size %9zu / %9zu = %.4f  "
              "decompress %6.3f s / %6.3f s = %.2f (zlib's stream: %.2f)\n",
              kind, data.size() / 1048576.0, oc, zc, oc / zc, ours.size(), theirs.size(),
              static_cast<double>(ours.size()) / static_cast<double>(theirs.size()), od, zd, od / zd, od_theirs / zd);
  t.ours_c += oc;
  t.zlib_c += zc;
  t.ours_d += od;
  t.zlib_d += zd;
  t.ours_size += ours.size();
  t.zlib_size += theirs.size();
  t.input += data.size();
}

// Calls a native with [arguments] in a frame of its own; the result stays
// in [result].
void call_native(void (*native)(const int32_t*), std::initializer_list<Cell> arguments, Cell* result) {
  // The natives receive a refinement list holding a single -1 entry.
  int32_t refinements[1] = {-1};
  // The stack top is saved so that, once the frame has closed, resetting it drops the pushed
  // arguments and anything the native left.
  Cell* saved = stack::top;
  {
    stack::NativeFrame frame;
    for (const Cell& c : arguments) stack::push(c);
    // The result is read from stack::arguments inside the braces, while the NativeFrame still
    // exists; the frame's end and the reset of stack::top come after.
    native(refinements);
    *result = *stack::arguments;
  }
  stack::top = saved;
}

}  // namespace

int main() {
  struct Kind {
    const char* name;
    Bytes data;
  } kinds[] = {
      {"text", gather({"/usr/share/common-licenses", "/usr/share/vim", "/usr/share/perl"},
                      [](const fs::path& p) { return has_extension(p, {".txt", ".pod", ""}) && !is_elf(p); })},
      {"source", gather({"/usr/lib/python3.11", "/usr/include"},
                        [](const fs::path& p) { return has_extension(p, {".py", ".h"}); })},
      {"executables", gather({"/usr/bin", "/usr/lib/x86_64-linux-gnu"}, is_elf)},
      {"compressed", gather({"/usr/share/man", "/usr/share/doc"},
                            [](const fs::path& p) { return has_extension(p, {".gz"}); })},
  };
  // Raw deflate is measured first, then zlib-wrapped streams; each mode sums into its own Totals.
  for (bool framed : {false, true}) {
    std::printf(framed ? "\nzlib streams (ours / zlib level 6):\n" : "raw deflate (ours / zlib level 6):\n");
    Totals t;
    for (const Kind& k : kinds) compare(k.name, k.data, framed, t);
    std::printf("%-13s %6.2f MB  compress %6.3f s / %6.3f s = %.2f  size %9zu / %9zu = %.4f  "
                "decompress %6.3f s / %6.3f s = %.2f\n",
                "all", t.input / 1048576.0, t.ours_c, t.zlib_c, t.ours_c / t.zlib_c, t.ours_size, t.zlib_size,
                static_cast<double>(t.ours_size) / static_cast<double>(t.zlib_size), t.ours_d, t.zlib_d,
                t.ours_d / t.zlib_d);
  }

  // The runtime is started only after the codec comparisons, just before the natives are called.
  startup::init_runtime();
  startup::boot_flag = 0;
  // With the collector off the times leave out the collections that the
  // allocator runs before every large allocation.
  for (bool collecting : {true, false}) {
    std::printf(collecting ? "\nnatives (method zlib):\n" : "\nnatives (method zlib), collector off:\n");
    for (const Kind& k : kinds) {
      // This is set for each kind because the end of every iteration switches the collector back
      // on.
      collector::active = collecting;
      Cell* data = binary::load(k.data.data(), static_cast<uint32_t>(k.data.size()));
      // packed and unpacked live in stack slots so that their values stay reachable while the
      // natives run and collections happen.
      Cell* packed = stack::push(cells::none_value);
      Cell* unpacked = stack::push(cells::none_value);
      Cell method = word::load("zlib");
      double c = best_of_three([&] { call_native(natives::compress, {*data, method}, packed); });
      // This decompresses the result left in packed by the last compress run.
      double d = best_of_three([&] { call_native(natives::decompress, {*packed, method}, unpacked); });
      bool same = binary::byte_length(*unpacked) == k.data.size() &&
                  std::equal(k.data.begin(), k.data.end(), binary::head_pointer(*unpacked));
      std::printf("%-13s compress %6.3f s  decompress %6.3f s (measuring run included)%s\n", k.name, c, d,
                  same ? "" : "  ROUND TRIP FAILED");
      // Resetting the top to the data slot drops data, packed and unpacked. A collection with the
      // collector on then lets their memory be reclaimed before the next kind.
      stack::top = data;
      collector::active = true;
      collector::collect();
    }
  }
  return 0;
}
