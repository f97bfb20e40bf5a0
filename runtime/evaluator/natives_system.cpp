// The system natives: memory statistics and the collector (stats,
// recycle), pausing (wait), environment variables (set-env, get-env,
// list-env), the clock (now), reinterpreting a series as another series
// type (as), file size (size?), checksums (checksum), opening a URL or
// document (browse) and the lexer's entry (transcode). Each checks and
// converts its arguments and hands the work to the module that does it.
//
// call hands its work to the process launcher (runtime/io/launcher.h),
// compress and decompress hand bytes to the codecs of runtime/io.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/map.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/checksum.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/memory_stats.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/evaluator/refinements.h"
#include "runtime/core/console_out.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"
#include "runtime/io/launcher.h"
#include "runtime/io/deflate.h"
#include "runtime/io/inflate.h"
#include "runtime/io/zframe.h"
#include "runtime/lexer/lexer.h"
#include "runtime/io/platform_info.h"
#include "runtime/io/simple_io.h"
#include "runtime/platform/host.h"
#include "runtime/platform/platform.h"

namespace kiv::backend {
// One pass of the window backend's event loop, when the backend runs.
void pump_events() __attribute__((weak));
}  // namespace kiv::backend

namespace kiv::natives {

namespace {


void set_result(const Cell& value) {
  *stack::arguments = value;
  stack::top = stack::arguments + 1;
}

bool string_type(int t) {
  return t == T_string || t == T_file || t == T_url || t == T_tag || t == T_email || t == T_ref;
}
bool word_type(int t) { return t == T_word || t == T_set_word || t == T_lit_word || t == T_get_word; }

// The text of an environment variable's name: a string from its head, or a
// word's spelling.
std::string name_text(const Cell& name) {
  if (word_type(type_of(name))) return std::string(symbol::name_view(name.data2));
  return string::to_utf8(name);
}

// ---- now ----------------------------------------------------------------------

// Refinement ordinals of now.
enum NowRefinement : int { kYear, kMonth, kDay, kTime, kZone, kDate, kWeekday, kYearday, kPrecise, kUtc };

constexpr uint32_t kDateTimeFlag = 1u << 16;

// The day number of a date: days from 1 March of year 0.
int64_t day_number(int64_t y, int64_t m, int64_t d) {
  int64_t mm = (m + 9) % 12;
  int64_t yy = y - mm / 10;
  return 365 * yy + yy / 4 - yy / 100 + yy / 400 + (306 * mm + 5) / 10 + (d - 1);
}

// The offset in seconds of a packed zone (sign bit 6, hours in bits 2-5,
// quarter hours in bits 0-1).
double zone_seconds(uint32_t zone) {
  double s = ((zone >> 2) & 0xF) * 3600.0 + (zone & 3) * 900.0;
  return (zone & 0x40) ? -s : s;
}

Cell time_value(double seconds) {
  Cell t{T_time, 0, 0, 0};
  set_cell_float(t, seconds);
  return t;
}

// ---- checksum -----------------------------------------------------------------

// The bytes a checksum is computed over: a binary from its head, a string's
// UTF-8 text, a file's content. The pointer is valid until the next
// allocation.
struct Bytes {
  const uint8_t* data;
  size_t length;
};

Bytes checksum_input(Cell* data) {
  switch (type_of(*data)) {
    case T_binary:
      return {binary::head_pointer(*data), binary::byte_length(*data)};
    case T_string: {
      int32_t length = -1;
      const char* text = string::utf8_of(data, length);
      return {reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(length)};
    }
    case T_file: {
      if (!file::hooks.read) fire(Err::internal_not_done);
      Cell* content = file::hooks.read(data, nullptr, nullptr, true, false);
      *data = *content;  // the argument cell keeps the bytes reachable
      if (!has_type(*data, T_binary)) fire(Err::script_invalid_arg, *data);
      return {binary::head_pointer(*data), binary::byte_length(*data)};
    }
    default:
      fire(Err::script_invalid_arg, *data);
  }
}

// The bytes of an HMAC key: a binary from its head or a string's UTF-8.
std::vector<uint8_t> key_bytes(Cell* spec) {
  if (has_type(*spec, T_binary)) return binary::bytes_of(*spec);
  std::string text = string::to_utf8(*spec);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// ---- as -------------------------------------------------------------------------

// The series families that share a layout: block-like values and text.
int family_of(int t) {
  if (t == T_block || t == T_paren || t == T_path || t == T_lit_path || t == T_set_path || t == T_get_path) return 1;
  if (string_type(t)) return 2;
  return 0;
}

// ---- compress and decompress -----------------------------------------------------

enum CodecMethod : int { kZlib, kDeflate, kGzip };

// The method named by a word (compared case-insensitively); any other word
// raises script/invalid-arg with it.
CodecMethod codec_method(const Cell& word) {
  static constexpr const char* kNames[] = {"zlib", "deflate", "gzip"};
  static uint32_t symbols[3] = {};
  uint32_t canon = symbol::resolve(word.data2);
  for (int i = 0; i < 3; ++i) {
    if (!symbols[i]) symbols[i] = symbol::make(kNames[i]);
    if (symbol::resolve(symbols[i]) == canon) return static_cast<CodecMethod>(i);
  }
  fire(Err::script_invalid_arg, word);
}

// A new binary with room for [room] bytes, kept on the data stack.
Cell* new_output(size_t room) {
  if (room > 0x7FFFFF00u) fire(Err::internal_no_memory);
  Cell* out = stack::push(cells::none_value);
  binary::init_cell(out, static_cast<uint32_t>(room));
  return out;
}

uint8_t* output_bytes(const Cell& binary) { return memory::buffer_of(series_node(binary))->head_ptr(); }

void set_output_length(const Cell& binary, size_t length) {
  memory::SeriesBuffer* b = memory::buffer_of(series_node(binary));
  b->tail = b->head + static_cast<uint32_t>(length);
}

using Codec = int (*)(uint8_t*, size_t&, const uint8_t*, size_t);

// Runs [codec] from [source] into a new binary of [room] bytes and, when
// the codec answers that the output was too small, once more into a binary
// of the size it reported. Any other answer than success raises
// script/invalid-data with [method]. Leaves the result in the result cell.
void run_codec(Codec codec, const Cell* source, size_t room, const Cell& method) {
  Cell* out = new_output(room);
  size_t size = room;
  int result = codec(output_bytes(*out), size, binary::head_pointer(*source), binary::byte_length(*source));
  if (result == 1) {
    out = new_output(size);
    result = codec(output_bytes(*out), size, binary::head_pointer(*source), binary::byte_length(*source));
  }
  if (result != 0) fire(Err::script_invalid_data, method);
  set_output_length(*out, size);
  set_result(*out);
}

}  // namespace

// ---- Memory ---------------------------------------------------------------------

void stats(const int32_t* refinements) {
  using R = native_refs::stats;
  bool show = used(refinements, R::kShow);
  bool info = used(refinements, R::kInfo);
  if (!show && !info) {
    set_result(memory_stats::count_value(memory_stats::memory(nullptr)));
    return;
  }
  Cell* block = block::push_new(5);
  memory_stats::memory(block);
  if (!show) {
    set_result(*block);
    return;
  }
  Cell name = word::load("show-memory-stats");
  Cell printer = *interp::word_value(name);
  if (type_of(printer) != T_function && type_of(printer) != T_routine && type_of(printer) != T_native)
    fire(Err::script_no_value, name);
  Cell args[1] = {*block};
  if (!interp::call_with(printer, args, 1, nullptr)) return;
  // When the next collection comes: the figures of the growth rule.
  std::string rule = "Collections: " + std::to_string(collector::stats.cycles) +
                     "; live after the last: " + std::to_string(collector::stats.live) +
                     " bytes; the next after " + std::to_string(collector::stats.step) +
                     " bytes placed (placed since: " + std::to_string(collector::placed_since()) + ")";
  Cell* line = string::load(unicode::bytes_at(rule.data()), static_cast<uint32_t>(rule.size()), string::kEncodingUtf8);
  console_out::call_value_hooks(line, 1);
  set_result(cells::unset_value);
}

void recycle(const int32_t* refinements) {
  using R = native_refs::recycle;
  if (used(refinements, R::kOn) || used(refinements, R::kOff)) {
    collector::active = used(refinements, R::kOn);
    set_result(cells::unset_value);
    return;
  }
  collector::collect();
  set_result(memory_stats::count_value(memory_stats::memory(nullptr)));
}

// ---- Pausing ----------------------------------------------------------------------


void wait(const int32_t*) {
  Cell value = stack::arguments[0];
  double seconds;
  switch (type_of(value)) {
    case T_integer: seconds = static_cast<int32_t>(value.data2); break;
    case T_float_:
    case T_time: seconds = cell_float(value); break;
    default: fire(Err::script_invalid_arg, value);
  }
  platform::sleep(seconds);
  if (backend::pump_events) backend::pump_events();
  set_result(cells::none_value);
}

// ---- Environment -------------------------------------------------------------------

void set_env(const int32_t*) {
  Cell* a = stack::arguments;
  std::string name = name_text(a[0]);
  // The OS takes NUL-terminated text: a NUL inside would cut it short.
  if (name.find('\0') != std::string::npos) fire(Err::script_invalid_arg, a[0]);
  if (has_type(a[1], T_none)) {
    platform::remove_env(name.c_str());
  } else {
    std::string value = string::to_utf8(a[1]);
    if (value.find('\0') != std::string::npos) fire(Err::script_invalid_arg, a[1]);
    platform::set_env(name.c_str(), value.c_str());
  }
  set_result(a[1]);
}

void get_env(const int32_t*) {
  std::string name = name_text(stack::arguments[0]);
  size_t size = platform::get_env(name.c_str(), nullptr, 0);
  if (size == 0) {
    set_result(cells::none_value);
    return;
  }
  std::vector<char> buffer(size);
  size_t length = platform::get_env(name.c_str(), buffer.data(), size);
  if (length >= size) length = 0;  // changed in between: read as empty
  Cell* text = string::load(unicode::bytes_at(buffer.data()), static_cast<uint32_t>(length), string::kEncodingUtf8);
  set_result(*text);
}

void list_env(const int32_t*) { set_result(*platform_info::get_environment()); }

// ---- Clock ---------------------------------------------------------------------------

void now(const int32_t* refinements) {
  auto on = [&](int k) { return used(refinements, k); };
  // Two or more of the first nine refinements conflict, except /time with
  // /precise.
  int count = 0;
  for (int k = kYear; k <= kPrecise; ++k) count += on(k) ? 1 : 0;
  if (count >= 2 && !(on(kTime) && on(kPrecise))) fire(Err::script_bad_refines);

  bool utc = on(kUtc);
  platform::CivilTime c = platform::now_civil(utc);
  int offset = utc ? 0 : c.offset_minutes;
  uint32_t packed = platform::pack_date(c.year, c.month, c.day, offset);
  uint32_t zone = packed & 0x7F;
  // Local time of day; the date keeps UTC seconds, so that the local time
  // (seconds plus the zone offset) lies within the local day.
  double local = platform::seconds_of_day(c.hour, c.minute, c.second, c.nanoseconds, on(kPrecise));
  double seconds = local - zone_seconds(zone);
  Cell date{T_date, packed | kDateTimeFlag, 0, 0};
  set_cell_float(date, seconds);
  if (on(kDate)) {
    date.data1 = packed & ~(kDateTimeFlag | 0x7Fu);
    set_cell_float(date, 0.0);
  }
  if (on(kYear)) set_result(cells::make_integer(c.year));
  else if (on(kMonth)) set_result(cells::make_integer(c.month));
  else if (on(kDay)) set_result(cells::make_integer(c.day));
  else if (on(kZone)) set_result(time_value(zone_seconds(zone)));
  else if (on(kTime)) set_result(time_value(local));
  else if (on(kWeekday))
    set_result(cells::make_integer(static_cast<int32_t>((day_number(c.year, c.month, c.day) + 2) % 7 + 1)));
  else if (on(kYearday))
    set_result(cells::make_integer(
        static_cast<int32_t>(day_number(c.year, c.month, c.day) - day_number(c.year, 1, 1) + 1)));
  else set_result(date);
}

// ---- Series ----------------------------------------------------------------------------

void as(const int32_t*) {
  Cell* a = stack::arguments;
  int target = has_type(a[0], T_datatype) ? static_cast<int>(a[0].data1) : type_of(a[0]);
  int source = type_of(a[1]);
  if (family_of(target) == 0 || family_of(target) != family_of(source))
    fire(Err::script_not_same_class, cells::make_datatype(source), cells::make_datatype(target));
  Cell result = a[1];
  cells::set_type(result, static_cast<TypeId>(target));
  set_result(result);
}

// ---- Files -------------------------------------------------------------------------------

// The size is an integer! up to 2147483647 bytes and a float! beyond, so
// that large files are not reported wrapped.
void size_q(const int32_t*) {
  int64_t size = simple_io::size_of(stack::arguments[0]);
  set_result(size < 0 ? cells::none_value : memory_stats::count_value(static_cast<double>(size)));
}

// ---- Checksums ------------------------------------------------------------------------------

void checksum(const int32_t* refinements) {
  using R = native_refs::checksum;
  Cell* a = stack::arguments;
  Cell* with = argument_of(refinements, R::kWith);
  checksum::Method method = checksum::method_of(a[1].data2);
  if (method == checksum::kUnknown) fire(Err::script_invalid_arg, a[1]);
  bool integer_method = method == checksum::kTcp || method == checksum::kCrc32 || method == checksum::kAdler32;
  if (with && integer_method) fire(Err::script_invalid_refine_arg, refs::with, a[1]);
  if (with) {
    switch (type_of(*with)) {
      case T_binary:
      case T_string:
        break;
      case T_integer:
        // The hashing of data into a table of buckets is not built.
        fire(Err::internal_not_done);
      default:
        fire(Err::script_invalid_arg, *with);
    }
  }
  if (method == checksum::kHash) fire(Err::script_invalid_refine_arg, refs::with, a[1]);
  std::vector<uint8_t> key;
  if (with) key = key_bytes(with);
  Bytes in = checksum_input(a);
  switch (method) {
    case checksum::kTcp:
      set_result(cells::make_integer(checksum::tcp(in.data, in.length)));
      return;
    case checksum::kCrc32:
      set_result(cells::make_integer(static_cast<int32_t>(checksum::crc32(in.data, in.length))));
      return;
    case checksum::kAdler32:
      set_result(cells::make_integer(static_cast<int32_t>(checksum::adler32(in.data, in.length))));
      return;
    default:
      break;
  }
  uint8_t out[checksum::kMaxDigestSize];
  size_t n = with ? checksum::hmac(in.data, in.length, key.data(), key.size(), method, out)
                  : checksum::digest(in.data, in.length, method, out);
  set_result(*binary::load(out, static_cast<uint32_t>(n)));
}

// ---- Lexer ------------------------------------------------------------------------------------

void transcode(const int32_t* refinements) {
  using R = native_refs::transcode;
  trace::install_lexer_hooks();
  lexer::TranscodeArgs t;
  t.next = used(refinements, R::kNext);
  t.one = used(refinements, R::kOne);
  t.prescan = used(refinements, R::kPrescan);
  t.scan = used(refinements, R::kScan);
  t.part = argument_of(refinements, R::kPart);
  t.into = argument_of(refinements, R::kInto);
  t.trace = argument_of(refinements, R::kTrace);
  try {
    lexer::transcode(stack::arguments, stack::arguments[0], t);
  } catch (const trace::PendingExit&) {
    return;  // a callback's exit goes on
  }
  stack::top = stack::arguments + 1;
}

// ---- The desktop ------------------------------------------------------------------------------

// The URL, or the file's local path, goes to the desktop's opener as one
// argument; whether it could be opened is not reported.
void browse(const int32_t*) {
  Cell* a = stack::arguments;
  Cell* target = a;
  if (has_type(*a, T_file)) {
    target = string::push_new(16);
    file::to_local_path(a, target, false);
  }
  std::string text = file::to_os_path(*target);
  // A relative path that starts with "-" would be read as an option.
  if (has_type(*a, T_file) && !text.empty() && text[0] == '-') text.insert(0, "./");
  platform::open_with_desktop(text.c_str());
  set_result(cells::unset_value);
}

// ---- Processes -------------------------------------------------------------------------------

// Refinement ordinals of call: /wait /show /console /shell /input /output
// /error.
void call(const int32_t* refinements) {
  int64_t result = launcher::run(stack::arguments, used(refinements, 0), used(refinements, 1), used(refinements, 2),
                                 used(refinements, 3), argument_of(refinements, 4), argument_of(refinements, 5),
                                 argument_of(refinements, 6));
  set_result(cells::make_integer(static_cast<int32_t>(result)));
}

// ---- Compression -------------------------------------------------------------------

void compress(const int32_t*) {
  Cell* a = stack::arguments;
  Cell method = a[1];
  CodecMethod m = codec_method(method);
  const Cell* source = a;
  if (!has_type(a[0], T_binary)) {
    // The text's UTF-8 is copied out first: the binary's allocation may
    // move any series buffer.
    std::string text = string::to_utf8(a[0]);
    source = binary::load(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  }
  size_t n = binary::byte_length(*source);
  static constexpr Codec kEncoders[] = {deflate::zlib_encode, deflate::compress, deflate::gzip_encode};
  run_codec(kEncoders[m], source, n / 2048 + n + 32, method);
}

void decompress(const int32_t* refinements) {
  Cell* a = stack::arguments;
  Cell method = a[1];
  CodecMethod m = codec_method(method);
  static constexpr Codec kDecoders[] = {inflate::zlib_decode, inflate::decompress, inflate::gzip_decode};
  Codec codec = kDecoders[m];
  size_t n = binary::byte_length(a[0]);
  const Cell* sz = argument_of(refinements, 0);
  int64_t wanted = sz ? static_cast<int32_t>(sz->data2) : 0;
  size_t room = wanted > 0 ? static_cast<size_t>(wanted) : 0;
  if (m == kGzip || room <= n) {
    // A measuring run: the stream is decoded without being stored.
    room = 0;
    int result = codec(nullptr, room, binary::head_pointer(a[0]), n);
    if (result != 0 && result != 1) fire(Err::script_invalid_data, method);
  }
  run_codec(codec, a, room, method);
}

}  // namespace kiv::natives
