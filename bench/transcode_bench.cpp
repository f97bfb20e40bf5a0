// transcode against python3's json.loads on data of the same shape: a
// generated text of about 20 MB of mixed literals (words, integers,
// strings, nested blocks), and the JSON text of the same records. Prints
// both timings (best of three runs each).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/startup/startup.h"

namespace {

using namespace kiv;

// The target is 20 MiB (20,971,520 bytes) of Kiv text; the loop stops after the first record that
// reaches it, so the text ends slightly over.
constexpr size_t kTargetBytes = 20u << 20;

// The same records in both syntaxes: [word 123 "text" [word 1 2]].
void generate(std::string& kiv_text, std::string& json_text) {
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                                       "iota", "kappa", "lambda", "mu", "value", "name", "count", "total"};
  kiv_text = "[";
  json_text = "[";
  bool first = true;
  // Only the Kiv text's size ends the loop; the JSON text grows in step but has its own size.
  while (kiv_text.size() < kTargetBytes) {
    // A word gets a numeric suffix, for example "gamma417".
    std::string word = std::string(kWords[next() % 16]) + std::to_string(next() % 1000);
    std::string number = std::to_string(next() % 1000000);
    std::string text = "text " + std::to_string(next() % 100000) + " of a record";
    std::string inner = kWords[next() % 16];
    std::string a = std::to_string(next() % 100), b = std::to_string(next() % 10000);
    kiv_text += "\n[" + word + " " + number + " \"" + text + "\" [" + inner + " " + a + " " + b + "]]";
    // A comma goes before every record except the first, as JSON requires.
    json_text += std::string(first ? "" : ",") + "\n[\"" + word + "\", " + number + ", \"" + text + "\", [\"" +
                 inner + "\", " + a + ", " + b + "]]";
    first = false;
  }
  kiv_text += "\n]";
  json_text += "\n]";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best time of three transcodes of the text as a string!; [collections]
// receives the collections run during the last one.
double time_transcode(const std::string& text, uint32_t* collections) {
  // The source string is built once, before the loop, so only transcode itself is timed.
  Cell* source = stack::push(string::make(static_cast<uint32_t>(text.size())));
  string::append_bytes(source, text.data(), text.size());
  Cell* result = stack::push(cells::none_value);
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    // The count is overwritten on each run, so after the loop it holds the collections of the last
    // run.
    uint32_t before = collector::stats.cycles;
    auto t0 = std::chrono::steady_clock::now();
    lexer::transcode(result, *source, lexer::TranscodeArgs{});
    best = std::min(best, seconds_since(t0));
    *collections = collector::stats.cycles - before;
    *result = cells::none_value;
    // The result was set back to none above, so the block built by this run can be reclaimed
    // before the next.
    collector::collect();
  }
  // This pops the source and result slots pushed at the start.
  stack::pop(2);
  return best;
}

double time_json(const std::string& json) {
  char path[] = "/tmp/transcode_bench_XXXXXX";
  int fd = mkstemp(path);
  // -1 signals failure, and main treats any non-positive time as python3 not being available.
  if (fd < 0) return -1;
  if (write(fd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) return -1;
  close(fd);
  // The file is read before timing, and the smallest of three json.loads times is printed.
  std::string command = std::string("python3 -c \"import json,sys,time\n"
                                    "d=open(sys.argv[1]).read()\n"
                                    "b=1e9\n"
                                    "for _ in range(3):\n"
                                    "  t=time.perf_counter(); json.loads(d); b=min(b,time.perf_counter()-t)\n"
                                    "print(b)\" ") + path;
  FILE* p = popen(command.c_str(), "r");
  double t = -1;
  if (p) {
    if (std::fscanf(p, "%lf", &t) != 1) t = -1;
    pclose(p);
  }
  unlink(path);
  return t;
}

}  // namespace

int main() {
  startup::init_runtime();
  lexer::init();
  collector::active = true;
  startup::boot_flag = 0;
  std::string kiv_text, json_text;
  generate(kiv_text, json_text);
  uint32_t collections = 0;
  double lexer_time = time_transcode(kiv_text, &collections);
  double json_time = time_json(json_text);
  std::printf("transcode: %.1f MB in %.3f s (%.1f MB/s), %u collections during a run\n",
              kiv_text.size() / 1048576.0, lexer_time, kiv_text.size() / 1048576.0 / lexer_time, collections);
  if (json_time > 0) {
    std::printf("json.loads: %.1f MB in %.3f s (%.1f MB/s)\n", json_text.size() / 1048576.0, json_time,
                json_text.size() / 1048576.0 / json_time);
    // A ratio above 1 means transcode took less time than json.loads.
    std::printf("ratio (json.loads / transcode): %.2f\n", json_time / lexer_time);
  } else {
    std::printf("json.loads: python3 not available\n");
  }
  return 0;
}
