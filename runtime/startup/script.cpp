#include "runtime/startup/script.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "library/boot.h"
#include "runtime/core/cells.h"
#include "runtime/core/cycle.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/type_classes.h"
#include "runtime/datatypes/error.h"
#include "runtime/core/word.h"
#include <cstring>
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/stack.h"
#include "runtime/lexer/lexer.h"
#include "runtime/platform/platform.h"
#include "runtime/startup/console_out.h"

namespace kiv::script {

namespace {

void stdout_value_hook(const Cell* text, int new_line) {
  std::string s = string::to_utf8(*text);
  if (new_line) s += '\n';
  // A closed pipe or a full disk ends the script instead of losing the
  // output (and spinning for ever in a printing loop).
  if (!platform::write_stdout(s.data(), s.size())) fire(Err::access_cannot_open, word::load("stdout"));
}

std::string mold_text(const Cell& v, bool form) {
  Cell* slot = stack::push(v);
  Cell* s = form ? actions::form_new(slot) : actions::mold_new(slot);
  std::string out = string::to_utf8(*s);
  stack::top = slot;
  return out;
}

}  // namespace

void install_stdout_print() { console_out::add_print_hooks(stdout_value_hook, nullptr); }

namespace {

// Forms the error! report of [e]; answers false when forming it raised an
// error of its own (no room left on the stacks, an argument that cannot be
// formed).
bool try_format(const KivError& e, std::string* out) {
  stack::Mark mark = stack::mark();
  try {
    Cell* error = error::from_kiv_error(e);
    error::capture_stack(error);
    std::string text = mold_text(*error, true);
    stack::restore(mark);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    *out = text;
    return true;
  } catch (const KivError&) {
    stack::restore(mark);
    return false;
  }
}

}  // namespace

std::string format_error(const KivError& e) {
  std::string text;
  if (try_format(e, &text)) return text;
  // Say at least which error it was.
  const ErrorInfo& info = error_info(e.id);
  return std::string("*** ") + category_info(info.category).title + ": " + info.name;
}

namespace {

// Evaluates a block under a catch; answers false after reporting an error.
bool eval_caught(Cell* code, std::string* error_text) {
  stack::Mark mark = stack::mark();
  try {
    stack::NativeFrame frame;
    if (!interp::eval_block(*code, false)) interp::take_exit();
    frame.close();
    return true;
  } catch (const KivError& e) {
    // The report names the call frames that were open: form it before the
    // stacks go back to where the evaluation started.
    cycle::reset();
    interp::take_exit();
    if (!try_format(e, error_text)) {
      // No room left with every frame still open (a stack overflow): form
      // it again from where the evaluation started.
      stack::restore(mark);
      *error_text = format_error(e);
    }
    stack::restore(mark);
    return false;
  }
}

}  // namespace

namespace {

// Where the script's header starts: the first "Kiv", optionally followed
// by "/System", then optional white space and "["; npos when there is none.
// Text before it (a "#!" line, notes) is not loaded.
size_t header_offset(std::string_view text) {
  for (size_t at = text.find("Kiv"); at != std::string_view::npos; at = text.find("Kiv", at + 1)) {
    size_t i = at + 3;
    if (text.substr(i, 7) == "/System") i += 7;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    if (i < text.size() && text[i] == '[') return at;
  }
  return std::string_view::npos;
}

}  // namespace

int run_file(const char* path) {
  std::error_code ec;
  bool directory = std::filesystem::is_directory(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  if (in && !directory) buffer << in.rdbuf();
  if (!in || directory || in.bad()) {
    std::string msg = std::string("*** Error: cannot open script file: ") + path + "\n";
    platform::write_stderr(msg.data(), msg.size());
    return 1;
  }
  std::string text = buffer.str();
  size_t from = header_offset(text);
  if (from == std::string::npos) {
    const char* msg = "*** Error: Kiv header not found!\n";
    platform::write_stderr(msg, std::strlen(msg));
    return 1;
  }
  Cell* code = stack::push(cells::none_value);
  std::string error;
  try {
    // The bytes go to the lexer as they are: text that is not UTF-8 is
    // refused as transcode refuses it.
    lexer::ScanOptions options;
    uint32_t consumed = 0;
    lexer::scan(code, reinterpret_cast<const uint8_t*>(text.data()) + from,
                static_cast<uint32_t>(text.size() - from), options, &consumed);
  } catch (const KivError& e) {
    error = format_error(e) + "\n";
    platform::write_stderr(error.data(), error.size());
    return 254;
  }
  int32_t start = library::find_header(*code, nullptr);
  if (start < 0) {
    const char* msg = "*** Error: Kiv header not found!\n";
    platform::write_stderr(msg, std::strlen(msg));
    return 1;
  }
  code->data1 = static_cast<uint32_t>(start);
  if (!eval_caught(code, &error)) {
    error += "\n";
    platform::write_stderr(error.data(), error.size());
    return 254;  // the exit status -2
  }
  return 0;
}

namespace {

// Follows the console input line by line, each line once, to tell whether
// a block, paren, braced string or tag is still open: brackets inside
// strings, braced strings, tags, char literals and comments do not count.
// The lexer has the last word when this says the input is closed.
class InputScan {
 public:
  void feed(std::string_view line) {
    bool quote = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (braces_ > 0) {
        if (c == '^') ++i;
        else if (c == '{') ++braces_;
        else if (c == '}') --braces_;
        continue;
      }
      if (tag_) {
        if (c == '>') tag_ = false;
        continue;
      }
      if (quote) {
        if (c == '^') ++i;
        else if (c == '"') quote = false;
        continue;
      }
      switch (c) {
        case ';': return;  // a comment runs to the line end
        case '"': quote = true; break;
        case '{': braces_ = 1; break;
        case '[': case '(': ++depth_; break;
        case ']': case ')': if (depth_ > 0) --depth_; break;
        case '<':
          if (starts_tag(line, i)) tag_ = true;
          break;
        default: break;
      }
    }
  }
  bool open() const { return depth_ > 0 || braces_ > 0 || tag_; }
  void reset() { depth_ = braces_ = 0; tag_ = false; }

 private:
  // A "<" that begins a token and is followed by a name character.
  static bool starts_tag(std::string_view line, size_t i) {
    if (i > 0 && !std::strchr(" \t[(", line[i - 1])) return false;
    if (i + 1 >= line.size()) return false;
    unsigned char n = static_cast<unsigned char>(line[i + 1]);
    return std::isalpha(n) || n == '/' || n == '!' || n == '?' || n == '%' || n >= 0x80;
  }
  int depth_ = 0;
  int braces_ = 0;
  bool tag_ = false;
};

// Whether a load error says that the text stops inside an open block or
// paren (the lexer's own judgement that more input may close it).
bool missing_at_end(const KivError& e) {
  if (e.id != Err::syntax_missing || e.argc < 2 || !type_class::any_string(type_of(e.args[1]))) return false;
  std::string closer = string::to_utf8(e.args[1]);
  return closer == "]" || closer == ")";
}

}  // namespace

int repl(bool banner) {
  if (banner) {
    const char* text = "--== Kiv ==--\nType a Kiv expression and press Enter.\n\n";
    platform::write_stdout(text, std::strlen(text));
  }
  std::string line, pending;
  InputScan scan;
  int status = 0;
  for (;;) {
    const char* prompt = pending.empty() ? ">> " : "   ";
    platform::write_stdout(prompt, std::strlen(prompt));
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (got) {
      pending += line;
      pending += '\n';
      scan.feed(line);
      if (scan.open()) continue;
    } else if (pending.empty()) {
      break;
    }
    Cell* code = stack::push(cells::none_value);
    std::string error;
    bool ok = true;
    try {
      library::load_text(pending, code);
    } catch (const KivError& e) {
      // Still open for the lexer: read on, unless the input has ended.
      if (got && missing_at_end(e)) {
        stack::pop(1);
        continue;
      }
      error = format_error(e);
      ok = false;
    }
    pending.clear();
    scan.reset();
    if (ok && memory::buffer_of(series_node(*code))->length() == 0) {
      stack::pop(1);
      if (!got) break;
      continue;
    }
    Cell* base = stack::top;
    if (ok && eval_caught(code, &error)) {
      Cell result = base[0];
      if (!has_type(result, T_unset)) {
        // Molding can fail too (a block nested too deep): reported as an
        // error of the input.
        stack::Mark mark = stack::mark();
        try {
          std::string text = "== " + mold_text(result, false) + "\n";
          platform::write_stdout(text.data(), text.size());
        } catch (const KivError& e) {
          stack::restore(mark);
          error = format_error(e) + "\n";
          platform::write_stdout(error.data(), error.size());
        }
      }
    } else {
      error += "\n";
      platform::write_stdout(error.data(), error.size());
      if (!got) status = 1;  // the input ended inside an unfinished expression
    }
    stack::top = code;
    if (!got) break;
  }
  return status;
}

}  // namespace kiv::script
