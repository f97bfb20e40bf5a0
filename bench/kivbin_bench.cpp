// The compact Kivbin writer and reader against python3's pickle (protocol
// 5) on data of the same shape: a block of one million mixed values
// (words, integers, floats, short strings, small nested blocks), the same
// list in Python with words as strings. Prints both timings (best of three
// runs each) and the ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "library/boot.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/io/kivbin/kivbin.h"
#include "runtime/lexer/lexer.h"
#include "runtime/startup/startup.h"

namespace {

using namespace kiv;

// One million values, spread over five kinds by i % 5, gives 200,000 of each kind.
constexpr int kValues = 1000000;

// The same values in Kiv text and in JSON.
void generate(std::string& kiv_text, std::string& json_text) {
  uint32_t seed = 12345;
  auto next = [&] {
    // This is a 32-bit linear congruential step that wraps on overflow; shifting right by 8
    // discards the low bits.
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                       "iota", "kappa", "lambda", "mu", "value", "name", "count", "total"};
  kiv_text = "[";
  json_text = "[";
  for (int i = 0; i < kValues; ++i) {
    std::string k, j;
    switch (i % 5) {
      case 0:
        k = kWords[next() % 16];
        j = "\"" + k + "\"";
        break;
      case 1:
        k = j = std::to_string(next() % 1000000);
        break;
      case 2:
        // The fraction is next() % 1000 + 1, so it is never 0; for example, "4567.12".
        k = j = std::to_string(next() % 100000) + "." + std::to_string(next() % 1000 + 1);
        break;
      case 3:
        // The quoted text is identical in Kiv and JSON, so the same characters are used for both.
        k = j = "\"text " + std::to_string(next() % 1000) + "\"";
        break;
      default: {
        std::string w = kWords[next() % 16], a = std::to_string(next() % 100), b = std::to_string(next() % 10000);
        k = "[" + w + " " + a + " " + b + "]";
        j = "[\"" + w + "\", " + a + ", " + b + "]";
      }
    }
    // Every tenth value starts a new line, and the others are separated by a space.
    kiv_text += (i % 10 ? " " : "\n") + k;
    // A comma goes before every element except the first.
    json_text += (i ? "," : "") + j;
  }
  kiv_text += "]";
  json_text += "]";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Python's pickle times on the JSON data: "dumps loads bytes".
bool time_pickle(const std::string& json, double* dumps, double* loads, double* bytes) {
  // mkstemp replaces the XXXXXX with a unique suffix and opens the file.
  char path[] = "/tmp/kivbin_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  bool ok = write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  close(fd);
  // The script loads the JSON outside timing, then keeps the smallest dumps and loads times of
  // three rounds and prints them along with the pickle's length.
  std::string command = std::string("/usr/bin/python3 -c \"import json,pickle,sys,time\n"
                                    "d=json.load(open(sys.argv[1]))\n"
                                    "a=b=1e9\n"
                                    "for _ in range(3):\n"
                                    "  t=time.perf_counter(); p=pickle.dumps(d,protocol=5); a=min(a,time.perf_counter()-t)\n"
                                    "  t=time.perf_counter(); pickle.loads(p); b=min(b,time.perf_counter()-t)\n"
                                    "print(a,b,len(p))\" ") + path;
  // python3 is started only when the whole JSON text was written.
  FILE* p = ok ? popen(command.c_str(), "r") : nullptr;
  if (p) {
    // All three numbers must parse; anything else counts as unavailable.
    ok = std::fscanf(p, "%lf %lf %lf", dumps, loads, bytes) == 3;
    pclose(p);
  } else {
    ok = false;
  }
  unlink(path);
  return ok;
}

// The best of 20 runs of [load] filling a new block, in milliseconds.
template <typename F>
double time_library(F&& load) {
  double best = 1e9;
  for (int run = 0; run < 20; ++run) {
    // Each run gets a new block pushed on the stack and popped after timing, so every run fills an
    // empty block.
    Cell* target = block::push_new(8);
    auto t0 = std::chrono::steady_clock::now();
    load(target);
    best = std::min(best, seconds_since(t0));
    stack::pop(1);
  }
  // Seconds are converted to milliseconds for the start-up line.
  return best * 1000;
}

}  // namespace

int main() {
  startup::init_runtime();
  collector::active = true;
  startup::boot_flag = 0;
  std::string kiv_text, json_text;
  generate(kiv_text, json_text);
  Cell* source = stack::push(string::make(static_cast<uint32_t>(kiv_text.size())));
  string::append_bytes(source, kiv_text.data(), kiv_text.size());
  Cell* block = stack::push(cells::none_value);
  // The text's outer brackets make transcode's result a block holding one block; the next line
  // replaces the result with that inner block.
  lexer::transcode(block, *source, lexer::TranscodeArgs{});
  *block = *reinterpret_cast<Cell*>(memory::buffer_of(series_node(*block))->data());

  double encode = 1e9, decode = 1e9;
  std::vector<uint8_t> bytes;
  for (int run = 0; run < 3; ++run) {
    auto t0 = std::chrono::steady_clock::now();
    // Only the encoding is inside this timing; loading the bytes as a binary is not timed.
    bytes = kivbin::encode_bytes(*block, true);
    encode = std::min(encode, seconds_since(t0));
    Cell* data = binary::load(bytes.data(), static_cast<uint32_t>(bytes.size()));
    t0 = std::chrono::steady_clock::now();
    kivbin::decode_value(*data);
    decode = std::min(decode, seconds_since(t0));
    stack::pop(2);
    // Popping and collecting between runs means each run works against a similar heap.
    collector::collect();
  }
  std::printf("kivbin compact: encode %.3f s, decode %.3f s, %zu bytes\n", encode, decode, bytes.size());
  double dumps, loads, pickled;
  if (!time_pickle(json_text, &dumps, &loads, &pickled)) {
    std::printf("pickle: python3 not available\n");
    // When pickle cannot be timed, the Kivbin figures are already printed and the start-up
    // comparison is skipped.
    return 0;
  }
  std::printf("pickle protocol 5: dumps %.3f s, loads %.3f s, %.0f bytes\n", dumps, loads, pickled);
  std::printf("ratio kivbin/pickle: encode %.2f, decode %.2f\n", encode / dumps, decode / loads);

  size_t size = 0;
  const uint8_t* payload = library::boot_payload(&size);
  double from_payload = time_library([&](Cell* t) { kivbin::boot_load(payload, size, t); });
  // Both loaders fill the same kind of fresh block, so the ratio compares the payload decode
  // against lexing the library's text.
  double from_text = time_library([&](Cell* t) { library::lex_sources(KIV_SOURCE_DIR "/library", t, nullptr); });
  std::printf("library at start-up: payload decode %.3f ms, text lex %.3f ms, ratio %.2f\n", from_payload,
              from_text, from_payload / from_text);
  return 0;
}
