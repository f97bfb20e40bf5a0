// The routines behind the boot environment's first routines and the
// system object: quiet assignments, shifts, directory tests, the float
// formatter's modes, the collector statistics, and the start-up services
// that hand the library's boot code what only the runtime knows (the
// command line, the build date, the settings folder, the global context as
// an object, the error catalog, the fixed class ids).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "library/boot.h"
#include "library/routines.h"
#include "library/system_routines.h"
#include "runtime/core/cells.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"
#include "runtime/core/ownership_table.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/function.h"
#include "runtime/datatypes/error.h"
#include "runtime/datatypes/float.h"
#include "runtime/datatypes/handle.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/money.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/series.h"
#include "runtime/datatypes/string.h"
#include "runtime/evaluator/actions.h"
#include "runtime/evaluator/natives_support.h"
#include "runtime/core/stack.h"
#include "runtime/io/platform_info.h"
#include "runtime/io/simple_io.h"
#include "runtime/lexer/lexer.h"
#include "runtime/base/arguments.h"
#include "runtime/startup/startup.h"

namespace kiv::routines {

namespace {

struct ClassEntry {
  const char* path;
  uint32_t id;
};

const ClassEntry kClasses[] = {
#define KIV_CLASS(path, id) {path, id},
#include "library/class_ids.def"
#undef KIV_CLASS
};

// A path or word argument as text ("system/state/GC/active?").
std::string name_text(Cell* name) {
  Cell* saved = stack::top;
  Cell* slot = stack::push(*name);
  if (!has_type(*slot, T_word)) cells::set_type(*slot, T_path);
  std::string text = string::to_utf8(*actions::form_new(slot));
  stack::top = saved;
  return text;
}

// Pushes a string! holding [text].
Cell* push_text(std::string_view text) {
  Cell* s = string::push_new(static_cast<uint32_t>(text.size() + 1));
  string::append_text(s, text);
  return s;
}

// Loads [text] and leaves its first value in [out] (none when it holds no
// value).
void load_first(std::string_view text, Cell* out) {
  Cell* block = stack::push(cells::none_value);
  library::load_text(text, block);
  bool empty = memory::buffer_of(series_node(*block))->length() <= static_cast<uint32_t>(series_head(*block));
  *out = empty ? cells::none_value : *block::cell_at(*block, series_head(*block));
  stack::pop(1);
}

// The compile time of this unit as date text: "14-Dec-2025/18:05:00".
std::string build_date_text() {
  const char* date = __DATE__;  // "Dec 14 2025", the day padded with a space
  const char* time = __TIME__;  // "18:05:00"
  char month[4] = {date[0], date[1], date[2], 0};
  int day = std::atoi(date + 4);
  const char* year = date + 7;
  char text[40];
  std::snprintf(text, sizeof text, "%d-%s-%s/%s", day, month, year, time);
  return text;
}

// The source-control record, as the build found it (none outside a git
// checkout), and the download page named to builds without one.
#include "git_record.h"
#ifndef KIV_GIT_TAG
#define KIV_GIT_TAG "none"
#endif
#ifndef KIV_DOWNLOAD_URL
#define KIV_DOWNLOAD_URL "https://kiv.example/download/"
#endif

// [text] as a string! literal of Kiv source.
std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '^') out += '^';
    if (c == '\n') {
      out += "^/";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// Writes into each owner record of the object's field series (and of the
// series nested in its blocks) the object's current cell, so that the
// handlers' owner argument shows the object's final class id.
void refresh_owner_records(const Cell& obj, const Cell& value, int depth) {
  TypeId t = type_of(value);
  if (depth > 8 || !(series::any_block(t) || series::any_string(t) || t == T_binary)) return;
  memory::Node node = series_node(value);
  if (!node) return;
  Cell* owner = ownership::owner_of(node);
  if (owner && has_type(*owner, T_object) && owner->data1 == obj.data1) *owner = obj;
  if (!series::any_block(t)) return;
  for (uint32_t i = 0;; ++i) {
    memory::SeriesBuffer* b = memory::buffer_of(node);
    if (i >= b->length()) break;
    Cell item = reinterpret_cast<Cell*>(b->data())[i];
    refresh_owner_records(obj, item, depth + 1);
  }
}

// ---- Start-up services ------------------------------------------------------

void command_line_items(Cell* result) {
  Cell* block = block::push_new(startup::argument_count() + 1);
  for (int i = 0; i < startup::argument_count(); ++i) {
    Cell* s = push_text(startup::argument(i));
    block::append_copy(block, *s);
    stack::pop(1);
  }
  *result = *block;
}

// The settings folder as a string!, or none when none is known.
void settings_folder_value(Cell* result) {
  std::string folder = settings_folder([](const char* name) -> const char* { return std::getenv(name); });
  *result = folder.empty() ? cells::none_value : *push_text(folder);
}

void command_line_text(Cell* result) { *result = *platform_info::get_command_line(); }

void build_date(Cell* result) { load_first(build_date_text(), result); }

// The build's source-control record: branch, tag, commits since the tag
// (or since the start without one), commit date, commit and subject, as
// the build defines them (KIV_GIT_*); none when the build has none.
void git_record(Cell* result) {
#ifdef KIV_GIT_COMMIT
  std::string text = "[";
  text += string_literal(KIV_GIT_BRANCH);
  text += std::string(KIV_GIT_TAG) == "none" ? " none " : " #" KIV_GIT_TAG " ";
  text += std::to_string(KIV_GIT_AHEAD);
  text += " " KIV_GIT_DATE " #" KIV_GIT_COMMIT " ";
  text += string_literal(KIV_GIT_MESSAGE);
  text += "]";
  load_first(text, result);
#else
  *result = cells::none_value;
#endif
}

void download_url(Cell* result) { load_first(string_literal(KIV_DOWNLOAD_URL), result); }

void system_words(Cell* result) {
  // The global context as an object: its fields are every global word.
  memory::Node global = context::global();
  *result = Cell{T_object, global, object::new_class_id(), 0};
}

void error_catalog(Cell* result) { *result = *error::catalog(); }
void error_prototype(Cell* result) { *result = *error::prototype(); }
void null_handle(Cell* result) { *result = *handle::push_null(); }
void event_type(Cell* result) { *result = cells::make_datatype(T_event); }
void lexer_exit_states(Cell* result) { *result = lexer::exit_states(); }

// The library is loaded: functions made from now on are the user's.
void library_loaded(Cell* result) {
  function::making_library = false;
  *result = cells::unset_value;
}

// Registers event! when the GUI start-up has not, and makes its word.
void register_event(Cell* result) {
  if (!datatype::type_names[T_event].name) {
    uint32_t saved = startup::boot_flag;
    startup::boot_flag = 1;
    type_init(T_event)();
    startup::boot_flag = saved;
    Cell w = datatype::type_names[T_event].word;
    if (w.header) {
      word::set(&w, cells::make_datatype(T_event));
      collector::add_root_cell(&datatype::type_names[T_event].word);
    }
  }
  *result = cells::make_datatype(T_event);
}

struct Service {
  const char* name;
  void (*fn)(Cell* result);
};

// The services of boot-service, by name.
const Service kServices[] = {
    {"command-line", command_line_items},  {"command-line-text", command_line_text},
    {"build-date", build_date},            {"git", git_record},
    {"download-url", download_url},
    {"system-words", system_words},        {"error-catalog", error_catalog},
    {"error-prototype", error_prototype},  {"null-handle", null_handle},
    {"event-type", event_type},            {"register-event", register_event},
    {"lexer-exit-states", lexer_exit_states}, {"settings-folder", settings_folder_value},
    {"library-loaded", library_loaded},
};

}  // namespace

std::string settings_folder(EnvLookup lookup) {
  const char* xdg = lookup("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = lookup("HOME");
  if (!home || !*home) return {};
  std::string folder = home;
  if (folder.back() != '/') folder += '/';
  return folder + ".config";
}

// ---- The first routines -------------------------------------------------------

namespace {

// Raises script/expect-arg naming the routine, the datatype given and the
// argument.
[[noreturn]] void refuse_arg(const char* routine, const Cell& given, const char* argument) {
  fire(Err::script_expect_arg, word::load(routine), cells::make_datatype(type_of(given)), word::load(argument));
}

}  // namespace

void set_quiet() {
  Cell* w = &stack::arguments[0];
  TypeId t = type_of(*w);
  if (t != T_word && t != T_set_word && t != T_get_word && t != T_lit_word) refuse_arg("set-quiet", *w, "word");
  Cell value = stack::arguments[1];
  w->header = T_word;
  word::set_in(w, value, word::context_of(*w), false);
  stack::arguments[0] = value;
}

// Hash blocks are refused: a cell written behind the hash table's back
// would go missing from its lookups.
void set_slot_quiet() {
  Cell* series = &stack::arguments[0];
  TypeId t = type_of(*series);
  if (t != T_block && t != T_paren && t != T_path && t != T_lit_path && t != T_set_path && t != T_get_path)
    refuse_arg("set-slot-quiet", *series, "series");
  Cell value = stack::arguments[1];
  int32_t head = series_head(*series);
  if (head >= 0 && static_cast<uint32_t>(head) < memory::buffer_of(series_node(*series))->length()) {
    *block::cell_at(*series, head) = value;
    memory::cells_changed(series_node(*series));
  }
}

namespace {

// The shift count of a shift routine: 0..32, a negative one refused.
uint32_t shift_count() {
  int32_t bits = static_cast<int32_t>(stack::arguments[1].data2);
  if (bits < 0) fire(Err::script_invalid_arg, stack::arguments[1]);
  return bits > 32 ? 32u : static_cast<uint32_t>(bits);
}

}  // namespace

void shift_left() {
  uint32_t n = shift_count();
  uint32_t data = stack::arguments[0].data2;
  stack::arguments[0] = cells::make_integer(n >= 32 ? 0 : static_cast<int32_t>(data << n));
}

void shift_right() {
  uint32_t n = shift_count();
  int32_t data = static_cast<int32_t>(stack::arguments[0].data2);
  stack::arguments[0] = cells::make_integer(n >= 32 ? (data < 0 ? -1 : 0) : data >> n);
}

void shift_logical() {
  uint32_t n = shift_count();
  uint32_t data = stack::arguments[0].data2;
  stack::arguments[0] = cells::make_integer(n >= 32 ? 0 : static_cast<int32_t>(data >> n));
}

// The flag print and prin keep: whether the last console output ended
// with a line feed.
void last_lf_q() { stack::arguments[0] = cells::make_logic(natives::last_lf); }

void create_dir() {
  if (!simple_io::make_dir(stack::arguments[0])) fire(Err::access_no_create, stack::arguments[0]);
  stack::arguments[0] = cells::make_logic(true);
}

void exists_q() { stack::arguments[0] = cells::make_logic(simple_io::exists(stack::arguments[0])); }

// ---- Start-up services ------------------------------------------------------

void boot_service() {
  Cell* name = &stack::arguments[0];
  std::string text = name_text(name);
  Cell result = cells::none_value;
  if (has_type(*name, T_word)) {
    bool found = false;
    for (const Service& s : kServices) {
      if (text != s.name) continue;
      s.fn(&result);
      found = true;
      break;
    }
    if (!found) fire(Err::script_invalid_arg, *name);
  } else {
    int32_t index = find(text.c_str());
    // A platform routine not built yet answers internal/not-done when called.
    if (!index && text.rfind("system/view/platform/", 0) == 0) index = find("system/view/platform/not-done");
    if (!index) fire(Err::script_invalid_arg, *name);
    result = *push_value(index);
  }
  stack::arguments[0] = result;
}

void boot_class() {
  std::string text = name_text(&stack::arguments[0]);
  uint32_t id = 0;
  for (const ClassEntry& c : kClasses)
    if (text == c.path) id = c.id;
  if (!id) fire(Err::script_invalid_arg, stack::arguments[0]);
  Cell obj = stack::arguments[1];
  obj.data2 = id;
  *context::owner_of(obj.data1) = obj;
  if (obj.data3 && object::has_deep_handler(obj)) {
    memory::Node ctx = obj.data1;
    for (uint32_t i = 0; i < context::word_count(ctx); ++i)
      refresh_owner_records(obj, *context::value_at(ctx, static_cast<int32_t>(i)), 0);
  }
  stack::arguments[0] = obj;
}

// ---- system/options/float ------------------------------------------------------

void float_set_modes() {
  float_::pretty_print = stack::arguments[0].data1 != 0;
  float_::full_support = stack::arguments[1].data1 != 0;
  stack::arguments[0] = cells::unset_value;
}

// ---- system/options/money-digits ----------------------------------------------

// An integer! is the count (the form clamps it); any other value gives 2.
void money_set_digits() {
  const Cell& v = stack::arguments[0];
  money::digits_shown = has_type(v, T_integer) ? static_cast<int32_t>(v.data2) : 2;
  stack::arguments[0] = cells::unset_value;
}

// ---- system/state ----------------------------------------------------------

// The routine's own frame is left out: only the frames below it count.
void interpreted_q() {
  bool found = false;
  for (stack::CallFrame* fr = stack::frames_top - 2; fr >= stack::frames_bottom; --fr) {
    if (fr->flags & stack::kInterpreted) {
      found = true;
      break;
    }
  }
  stack::arguments[0] = cells::make_logic(found);
}

// ---- system/state/GC ----------------------------------------------------------

void gc_active_q() { stack::arguments[0] = cells::make_logic(collector::active); }
void gc_series_cycles() { stack::arguments[0] = cells::make_integer(static_cast<int32_t>(collector::stats.cycles)); }
void gc_nodes_cycles() {
  stack::arguments[0] = cells::make_integer(static_cast<int32_t>(collector::stats.nodes_cycles));
}

}  // namespace kiv::routines
