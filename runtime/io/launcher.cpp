#include "runtime/io/launcher.h"

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/core/unicode.h"
#include "runtime/datatypes/binary.h"
#include "runtime/datatypes/file.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "runtime/io/text.h"
#include "runtime/platform/process_posix.h"

namespace kiv::launcher {

namespace {

namespace process = platform::process;

// The bytes a value stands for as child input: a string's text as UTF-8,
// a binary's bytes, a file's OS path.
void bind_input(process::Stream& s, const Cell& value) {
  if (has_type(value, T_file)) {
    s.kind = process::Stream::kFile;
    s.path = file::to_os_path(value);
  } else {
    s.kind = process::Stream::kBuffer;
    if (has_type(value, T_binary)) {
      std::vector<uint8_t> bytes = binary::bytes_of(value);
      s.bytes.assign(bytes.begin(), bytes.end());
    } else {
      s.bytes = string::to_utf8(value);
    }
  }
}

void bind_output(process::Stream& s, const Cell& value) {
  if (has_type(value, T_file)) {
    s.kind = process::Stream::kFile;
    s.path = file::to_os_path(value);
  } else {
    s.kind = process::Stream::kBuffer;
  }
}

// Inserts what the child wrote at the head of [target]: raw bytes into a
// binary!, decoded text into a string!.
void deliver(const Cell& target, const std::string& bytes) {
  if (bytes.empty() || has_type(target, T_file)) return;
  std::string scratch;
  if (bytes.size() > UINT32_MAX / 2) fire(Err::internal_no_memory);
  Cell* into = stack::push(target);
  if (has_type(target, T_binary)) {
    Cell* value = binary::load(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
    binary::append(into, value, -1, false, 1, false);
  } else {
    std::string_view text = io_text::valid_utf8(bytes, true, scratch);
    Cell* value = string::load(unicode::bytes_at(text.data()), static_cast<uint32_t>(text.size()), string::kEncodingUtf8);
    // The characters go in whole, as insert would put them, without
    // passing through one code point at a time.
    ownership::Report report(into, ownership::Event::insert, value, string::clamp_head(into), -1);
    string::concatenate(into, value, -1, 0, true, string::ConcatMode::kInsert);
    report.done(ownership::Event::inserted);
  }
  stack::pop(2);
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

int64_t run(Cell* cmd, bool wait, bool show, bool console, bool shell, Cell* in, Cell* out, Cell* err) {
  (void)show;  // no windows to hide or show here
  if (console) fire(Err::internal_not_done);
  if (string::at_tail(*cmd)) return 0;

  process::Launch launch;
  launch.wait = wait;
  if (has_type(*cmd, T_file)) {
    // A file names the program alone, blanks and all.
    launch.argv.push_back(file::to_os_path(*cmd));
  } else {
    std::string text = string::to_utf8(*cmd);
    if (shell) {
      launch.argv = {"/bin/sh", "-c", text};
    } else {
      launch.argv = split_words(text);
      launch.fallback_shell_command = text;
    }
  }
  if (in) bind_input(launch.input, *in);
  if (out) bind_output(launch.output, *out);
  if (err) bind_output(launch.error, *err);

  process::Outcome outcome = process::run(launch);
  if (outcome.result < 0) return -1;
  if (out) deliver(*out, launch.output.bytes);
  if (err) deliver(*err, launch.error.bytes);
  return outcome.result;
}

}  // namespace kiv::launcher
