#include "runtime/io/simple_io.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/date.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/core/stack.h"
#include "runtime/platform/files.h"

namespace kiv::simple_io {

namespace files = platform::files;

namespace {

// Sources that report no size are read in chunks of this many bytes.
constexpr size_t kChunk = 65536;

// Closes a handle on every way out.
struct OpenFile {
  files::Handle h;
  explicit OpenFile(files::Handle handle) : h(handle) {}
  ~OpenFile() {
    if (h != files::kBadHandle) files::close(h);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

std::string os_path(const Cell& file) { return file::to_os_path(file); }

// ---- Building values from bytes ----------------------------------------

Cell* push_empty_binary() { return binary::init_cell(stack::push(cells::none_value), 1); }
Cell* push_empty_string() { return string::push_new(1); }
// The empty answer of a read that found no content: a binary! or a
// string! (also with /lines).
Cell* push_empty_plain(bool binary) { return binary ? push_empty_binary() : push_empty_string(); }
// The empty answer of a read that starts at or past the end: the asked
// kind.
Cell* push_empty_kind(bool binary, bool lines) {
  if (binary) return push_empty_binary();
  return lines ? block::push_new(1) : push_empty_string();
}

// Eight bytes that decode as themselves: ASCII, and no CR when line ends
// are turned into LF.
inline bool plain_word(uint64_t w, bool crlf) {
  if (w & 0x8080808080808080ull) return false;
  if (!crlf) return true;
  uint64_t x = w ^ 0x0D0D0D0D0D0D0D0Dull;
  return ((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0;
}

// Raises access/invalid-utf8 with the bytes of a sequence cut short at
// the end of a text.
[[noreturn]] void fire_cut_sequence(const uint8_t* rest, size_t n) {
  uint8_t copy[4];
  n = n < 4 ? n : 4;
  std::memcpy(copy, rest, n);
  Cell* bytes = binary::load(copy, static_cast<uint32_t>(n));
  fire(Err::access_invalid_utf8, *bytes);
}

// Walks [n] bytes of UTF-8, calling [plain] for each run of bytes that
// decode as themselves and [put] for every other code point (CR LF and a
// lone CR given as LF with [crlf]). Invalid UTF-8 raises
// access/invalid-utf8, as the runtime's decoder does.
template <class Plain, class Put>
void walk_utf8(const uint8_t* p, size_t n, bool crlf, Plain&& plain, Put&& put) {
  size_t i = 0;
  while (i < n) {
    size_t start = i;
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (!plain_word(w, crlf)) break;
      i += 8;
    }
    while (i < n && p[i] < 0x80 && !(crlf && p[i] == '\r')) ++i;
    if (i > start) plain(p + start, i - start);
    if (i >= n) break;
    if (p[i] == '\r') {
      put('\n');
      i += (i + 1 < n && p[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    uint32_t used = static_cast<uint32_t>(n - i < 4 ? n - i : 4);
    int32_t cp = unicode::decode_utf8_strict(p + i, used);
    if (cp < 0) fire_cut_sequence(p + i, n - i);
    put(static_cast<uint32_t>(cp));
    i += used;
  }
}

// Writes decoded text into a string's buffer, [capacity] units long,
// starting at [unit] and widening when a character needs it. The string
// is kept in [out] (a rooted cell) throughout.
class TextSink {
 public:
  TextSink(Cell* out, size_t capacity, uint32_t unit) : out_(out), capacity_(capacity ? capacity : 1) {
    start(memory::alloc_codepoints(static_cast<uint32_t>(capacity_), unit), unit);
  }
  uint32_t unit() const { return unit_; }

  void run(const uint8_t* bytes, size_t k) {
    if (unit_ == 1) {
      std::memcpy(data_ + count_, bytes, k);
    } else if (unit_ == 2) {
      for (size_t m = 0; m < k; ++m) unicode::store_unit(data_ + (count_ + m) * 2, 2, bytes[m]);
    } else {
      for (size_t m = 0; m < k; ++m) unicode::store_unit(data_ + (count_ + m) * 4, 4, bytes[m]);
    }
    count_ += k;
  }
  void put(uint32_t cp) {
    unicode::store_unit(data_ + count_ * unit_, unit_, cp);
    ++count_;
  }
  // Rewrites what was written at the wider [to] unit, in a new buffer.
  void widen(uint32_t to) {
    finish();
    memory::Node wider = memory::alloc_codepoints(static_cast<uint32_t>(capacity_), to);  // may collect
    const uint8_t* from = memory::buffer_of(series_node(*out_))->head_ptr();
    uint8_t* dest = memory::buffer_of(wider)->head_ptr();
    for (size_t i = 0; i < count_; ++i) unicode::store_unit(dest + i * to, to, unicode::load_unit(from + i * unit_, unit_));
    start(wider, to);
  }
  void finish() {
    memory::SeriesBuffer* b = memory::buffer_of(series_node(*out_));
    b->tail = b->head + static_cast<uint32_t>(count_ * unit_);
  }

 private:
  void start(memory::Node node, uint32_t unit) {
    set_series(*out_, T_string, node, 0, 0);
    unit_ = unit;
    data_ = memory::buffer_of(node)->head_ptr();
    finish();
  }

  Cell* out_;
  size_t capacity_;
  size_t count_ = 0;
  uint32_t unit_ = 1;
  uint8_t* data_ = nullptr;
};

// Decodes [n] bytes of UTF-8 (outside every series) into a new string!
// written into [out], a rooted cell; with [start] a leading byte-order
// mark is skipped, with [crlf] line ends become LF. A large text goes in
// one pass into a buffer of one unit per input byte (never fewer than the
// characters) that widens as characters need. A short one (a line), or
// one so long that its widened buffer could not be a series, is measured
// first and decoded into a buffer of its exact size and unit.
void decode_text(const uint8_t* p, size_t n, Cell* out, bool start, bool crlf) {
  if (start && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  *out = cells::none_value;
  size_t capacity = n;
  uint32_t unit = 1;
  if (n < 65536 || n * 4 > static_cast<uint64_t>(kMaxSeriesBytes)) {
    uint64_t count = 0;
    uint32_t widest = 0;
    walk_utf8(p, n, crlf, [&](const uint8_t*, size_t k) { count += k; },
              [&](uint32_t cp) {
                ++count;
                if (cp > widest) widest = cp;
              });
    unit = unicode::unit_for(widest);
    if (count * unit > static_cast<uint64_t>(kMaxSeriesBytes)) fire(Err::internal_no_memory);
    capacity = count;
  }
  TextSink sink(out, capacity, unit);
  walk_utf8(p, n, crlf, [&](const uint8_t* run, size_t k) { sink.run(run, k); },
            [&](uint32_t cp) {
              uint32_t need = unicode::unit_for(cp);
              if (need > sink.unit()) sink.widen(need);
              sink.put(cp);
            });
  sink.finish();
}

Cell* push_text(const uint8_t* p, size_t n) {
  Cell* cell = stack::push(cells::none_value);
  decode_text(p, n, cell, true, true);
  return cell;
}

// The bytes cut at every LF, each piece without a CR just before its LF
// becoming a string!; text after the last LF is the last line, and a
// final LF adds no empty line.
Cell* push_lines(const uint8_t* p, size_t n) {
  // Every string made here is kept. The growth rule spaces collections
  // out as the lines pile up; stress mode, which collects every few
  // allocations, is held off for a large file's lines.
  collector::Pause pause(collector::Pause::kAlways, n > (1u << 20) && collector::stress() != 0);
  size_t count = 1;
  for (const uint8_t* q = p; (q = static_cast<const uint8_t*>(std::memchr(q, '\n', n - (q - p)))); ++q) ++count;
  Cell* block = block::push_new(static_cast<int32_t>(count < 0x7FFFFFFF ? count : 0x7FFFFFFF));
  Cell* line = stack::push(cells::none_value);
  size_t i = 0;
  while (i < n) {
    const uint8_t* lf = static_cast<const uint8_t*>(std::memchr(p + i, '\n', n - i));
    size_t end = lf ? static_cast<size_t>(lf - p) : n;
    size_t len = end - i;
    if (lf && len > 0 && p[end - 1] == '\r') --len;
    decode_text(p + i, len, line, i == 0, false);
    block::append_copy(block, *line);
    i = lf ? end + 1 : n;
  }
  stack::pop(1);
  return block;
}

// ---- Reading ---------------------------------------------------------------

// An offset given to /part or /seek: an integer!, or a whole float! for
// offsets beyond 2 GiB. Anything else raises script/invalid-refine-arg.
int64_t offset_of(const Cell* cell, const Cell& refinement) {
  if (!cell) return -1;
  if (has_type(*cell, T_integer)) return static_cast<int32_t>(cell->data2);
  if (has_type(*cell, T_float_)) {
    double d = cell_float(*cell);
    if (d == std::floor(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
  }
  fire(Err::script_invalid_refine_arg, refinement, *cell);
}

// Reads a source that reports no size (a pipe, a /proc file) to its end,
// or until [want] bytes came when [want] is not negative.
bool read_stream(files::Handle h, int64_t want, std::vector<uint8_t>& out) {
  for (;;) {
    size_t chunk = kChunk;
    if (want >= 0) {
      if (static_cast<int64_t>(out.size()) >= want) break;
      int64_t left = want - static_cast<int64_t>(out.size());
      if (left < static_cast<int64_t>(chunk)) chunk = static_cast<size_t>(left);
    }
    size_t at = out.size();
    out.resize(at + chunk);
    int64_t n = files::read(h, out.data() + at, chunk);
    if (n < 0) return false;
    out.resize(at + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < chunk) break;
    if (static_cast<int64_t>(out.size()) > kMaxSeriesBytes + static_cast<int64_t>(kChunk)) break;
  }
  return true;
}

// The content of the file at [path]; null when it cannot be opened or
// read. [part] and [seek] are -1 when not given.
Cell* read_file(const Cell& file, int64_t part, int64_t seek, bool binary, bool lines) {
  std::string path = os_path(file);
  OpenFile f(files::open(path.c_str(), files::kRead));
  if (f.h == files::kBadHandle) return nullptr;
  int64_t size = files::size(f.h);
  if (size < 0) return nullptr;

  if (size == 0) {
    // No size known: the bytes are read once, then cut as a sized file
    // would be.
    std::vector<uint8_t> bytes;
    int64_t want = part >= 0 ? (seek > 0 ? seek : 0) + part : -1;
    if (!read_stream(f.h, want, bytes)) return nullptr;
    size_t n = bytes.size();
    if (n == 0) return push_empty_plain(binary);
    size_t from = 0;
    if (seek >= 0) {
      if (static_cast<uint64_t>(seek) >= n) return push_empty_kind(binary, lines);
      from = static_cast<size_t>(seek);
      n -= from;
    }
    if (part == 0) return push_empty_plain(binary);
    if (part > 0 && static_cast<uint64_t>(part) < n) n = static_cast<size_t>(part);
    if (static_cast<int64_t>(n) > kMaxSeriesBytes) fire(Err::script_size_limit, file);
    if (binary) return binary::load(bytes.data() + from, static_cast<uint32_t>(n));
    return lines ? push_lines(bytes.data() + from, n) : push_text(bytes.data() + from, n);
  }

  if (seek >= 0) {
    if (seek >= size) return push_empty_kind(binary, lines);
    if (!files::seek(f.h, seek)) return nullptr;
    size -= seek;
  }
  if (part == 0) return push_empty_plain(binary);
  if (part > 0 && part < size) size = part;
  if (size > kMaxSeriesBytes) fire(Err::script_size_limit, file);

  if (binary) {
    // Straight into the binary's buffer: nothing allocates during the read.
    Cell* result = binary::init_cell(stack::push(cells::none_value), static_cast<uint32_t>(size));
    memory::SeriesBuffer* b = memory::buffer_of(series_node(*result));
    int64_t n = files::read(f.h, b->head_ptr(), static_cast<size_t>(size));
    if (n < 0) {
      stack::pop(1);
      return nullptr;
    }
    b->tail = b->head + static_cast<uint32_t>(n);
    return result;
  }
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(size)]);
  int64_t n = files::read(f.h, bytes.get(), static_cast<size_t>(size));
  if (n < 0) return nullptr;
  return lines ? push_lines(bytes.get(), static_cast<size_t>(n)) : push_text(bytes.get(), static_cast<size_t>(n));
}

// ---- Directory listings --------------------------------------------------

// Decodes a name from the OS: valid UTF-8 sequences as their code points,
// every other byte as U+DC00 plus the byte.
void append_name(Cell* out, std::string_view name) {
  const auto* p = reinterpret_cast<const uint8_t*>(name.data());
  size_t n = name.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    if (c < 0x80) {
      string::append_char(out, c);
      ++i;
      continue;
    }
    int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    uint32_t cp = 0;
    bool ok = len > 0 && i + static_cast<size_t>(len) <= n;
    if (ok) {
      cp = c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) {
        uint8_t cc = p[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are not valid.
      static constexpr uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kLeast[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    if (ok) {
      string::append_char(out, cp);
      i += static_cast<size_t>(len);
    } else {
      string::append_char(out, 0xDC00u + c);
      ++i;
    }
  }
}

Cell* read_dir(Cell* dir) {
  std::string path = os_path(*dir);
  std::vector<files::Entry> entries;
  if (!files::list_dir(path.c_str(), entries)) fire(Err::access_cannot_open, *dir);
  Cell* block = block::push_new(static_cast<int32_t>(entries.size()));
  for (const files::Entry& e : entries) {
    Cell* name = push_os_text(e.name, T_file);
    if (e.directory) string::append_char(name, '/');
    block::append_copy(block, *name);
    stack::pop(1);
  }
  return block;
}

// ---- Writing -----------------------------------------------------------------

// Writes the characters of [text] from its head (at most [part] when not
// negative) as UTF-8, encoded a block at a time straight from its buffer:
// a large text needs no second copy of itself. Nothing here allocates, so
// the buffer stays where it is.
bool write_text(files::Handle h, Cell* text, int64_t part, int64_t& total) {
  constexpr size_t kBlock = 1 << 18;
  static uint8_t block[kBlock + 4];
  size_t head = static_cast<size_t>(string::clamp_head(text));
  uint32_t length = string::length(*text);
  if (part >= 0 && static_cast<uint64_t>(part) < length) length = static_cast<uint32_t>(part);
  memory::SeriesBuffer* b = memory::buffer_of(series_node(*text));
  uint32_t unit = b->unit();
  const uint8_t* p = b->data() + head * unit;
  size_t fill = 0;
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t cp = unicode::load_unit(p + static_cast<size_t>(i) * unit, unit);
    if (cp < 0x80) block[fill++] = static_cast<uint8_t>(cp);
    else fill += static_cast<size_t>(unicode::encode_utf8(cp, block + fill));
    if (fill >= kBlock) {
      if (!files::write_all(h, block, fill)) return false;
      total += static_cast<int64_t>(fill);
      fill = 0;
    }
  }
  if (!files::write_all(h, block, fill)) return false;
  total += static_cast<int64_t>(fill);
  return true;
}

// Writes the bytes [value] stands for: a string! as UTF-8 from its head
// (at most [part] characters when not negative), a binary! from its head
// (at most [part] bytes), any other value molded. [value] is a stack cell.
bool write_value(files::Handle h, Cell* value, int64_t part, int64_t& total) {
  Cell* saved = stack::top;
  bool ok;
  if (has_type(*value, T_binary)) {
    size_t n = binary::byte_length(*value);
    if (part >= 0 && static_cast<uint64_t>(part) < n) n = static_cast<size_t>(part);
    ok = files::write_all(h, binary::head_pointer(*value), n);
    if (ok) total += static_cast<int64_t>(n);
  } else {
    Cell* text = value;
    if (!string::any_string(type_of(*value))) text = actions::mold_new(value);
    ok = write_text(h, text, part, total);
  }
  stack::top = saved;
  return ok;
}

}  // namespace

Cell* push_os_text(std::string_view bytes, TypeId type) {
  Cell* text = string::push_new(static_cast<uint32_t>(bytes.size() + 1));
  append_name(text, bytes);
  cells::set_type(*text, type);
  return text;
}

// ---- The service -----------------------------------------------------------------

Cell* read(Cell* file, Cell* part, Cell* seek, bool binary, bool lines) {
  if (dir_q(*file)) return read_dir(file);
  int64_t p = offset_of(part, refs::part);
  int64_t s = offset_of(seek, refs::seek);
  Cell* result = read_file(*file, p, s, binary, lines);
  if (!result) fire(Err::access_cannot_open, *file);
  return result;
}

int64_t write(Cell* destination, Cell* data, Cell* part, Cell* seek, bool binary, bool append, bool lines) {
  (void)binary;  // text keeps LF line ends: /binary changes nothing
  if (part && !has_type(*part, T_integer)) fire(Err::script_invalid_refine_arg, refs::part, *part);
  int64_t limit = part ? static_cast<int32_t>(part->data2) : -1;
  if (part && limit < 0) return -1;
  int64_t offset = offset_of(seek, refs::seek);

  auto fail = [&]() { fire(Err::access_cannot_open, destination ? *destination : cells::none_value); };
  files::Handle h;
  if (destination) {
    std::string path = os_path(*destination);
    int mode = files::kWrite | (append ? files::kAppend : 0) | (offset >= 0 ? files::kSeek : 0);
    h = files::open(path.c_str(), mode);
  } else {
    h = files::standard_output();
  }
  if (h == files::kBadHandle) fail();
  OpenFile f(destination ? h : files::kBadHandle);
  if (destination && offset > 0 && !files::seek(h, offset)) fail();
  if (destination && append && files::seek_end(h) < 0) fail();

  static const uint8_t kLf = '\n';
  int64_t total = 0;
  Cell* saved = stack::top;
  if (lines && has_type(*data, T_block)) {
    Cell* block = stack::push(*data);
    Cell* item = stack::push(cells::none_value);
    for (int32_t i = 0;; ++i) {
      int32_t at = series_head(*block) + i;
      if (series_head(*block) < 0 || static_cast<uint32_t>(at) >= memory::buffer_of(series_node(*block))->length())
        break;
      *item = *block::cell_at(*block, at);
      if (!write_value(h, item, -1, total) || !files::write_all(h, &kLf, 1)) fail();
      ++total;
    }
  } else {
    Cell* value = stack::push(*data);
    if (!write_value(h, value, limit, total)) fail();
    if (lines) {
      if (!files::write_all(h, &kLf, 1)) fail();
      ++total;
    }
  }
  stack::top = saved;
  return total;
}

bool dir_q(const Cell& file) {
  uint32_t n = string::length(file);
  if (n == 0) return false;
  auto at = [&](uint32_t i) { return string::char_at(file, i); };
  auto slash = [](uint32_t c) { return c == '/' || c == '\\'; };
  uint32_t last = at(n - 1);
  if (slash(last)) return true;
  if (last != '.') return false;
  if (n == 1 || slash(at(n - 2))) return true;
  return at(n - 2) == '.' && (n == 2 || slash(at(n - 3)));
}

bool delete_(Cell* file) {
  std::string path = os_path(*file);
  return dir_q(*file) ? files::remove_dir(path.c_str()) : files::remove_file(path.c_str());
}

bool rename(Cell* from, Cell* to) {
  std::string a = os_path(*from);
  std::string b = os_path(*to);
  return files::rename_no_replace(a.c_str(), b.c_str());
}

Cell* query(Cell* file) {
  std::string path = os_path(*file);
  files::FileTime t;
  uint32_t n = string::length(*file);
  uint32_t last = n ? string::char_at(*file, n - 1) : 0;
  if (!files::last_write(path.c_str(), t) ||
      ((last == '/' || last == '\\') && !files::is_directory(path.c_str())))
    return stack::push(cells::none_value);
  int32_t millis = t.nanoseconds / 1000000;
  return date::init_cell_hms(stack::push(cells::none_value), t.year, t.month, t.day, t.hour, t.minute, t.second,
                             millis * 1000000);
}

int64_t size_of(const Cell& file) {
  if (dir_q(file)) return -1;
  std::string path = os_path(file);
  OpenFile f(files::open(path.c_str(), files::kRead));
  if (f.h == files::kBadHandle) return -1;
  return files::size(f.h);
}

bool make_dir(const Cell& path) {
  std::string p = os_path(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return files::make_dir(p.c_str());
}

bool exists(const Cell& path) {
  std::string p = os_path(path);
  return files::exists(p.c_str());
}

namespace {

Cell* read_hook(Cell* source, Cell* part, Cell* seek, bool binary, bool lines) {
  return read(source, part, seek, binary, lines);
}
void write_hook(Cell* destination, Cell* data, Cell* part, Cell* seek, bool binary, bool append, bool lines) {
  write(destination, data, part, seek, binary, append, lines);
}

}  // namespace

void install() {
  file::hooks.read = read_hook;
  file::hooks.write = write_hook;
  file::hooks.delete_ = delete_;
  file::hooks.rename = rename;
  file::hooks.query = query;
}

}  // namespace kiv::simple_io
