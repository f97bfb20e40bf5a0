#include "runtime/startup/startup.h"

#include "runtime/core/case_folding.h"
#include "runtime/core/hash.h"
#include "runtime/core/collector.h"
#include "runtime/core/context.h"
#include "runtime/core/runtime_words.h"
#include "runtime/core/word.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/memory.h"
#include "runtime/core/symbol.h"
#include "runtime/core/slots.h"
#include "runtime/base/externals.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/evaluator/natives.h"
#include "runtime/evaluator/hooks.h"
#include "runtime/io/http.h"
#include "runtime/io/simple_io.h"
#include "runtime/io/kivbin/kivbin.h"
#include "runtime/core/ownership_table.h"
#include "runtime/datatypes/error.h"
#include "runtime/evaluator/random.h"
#include "runtime/lexer/lexer.h"
#include "runtime/parse/parse.h"
#include "runtime/core/cells.h"
#include "runtime/core/stack.h"
#include "runtime/platform/platform.h"
#include "runtime/base/arguments.h"
#include "runtime/core/console_out.h"
#include "runtime/base/kivsys.h"
#include "runtime/startup/script.h"
#include "library/boot.h"
#include "library/routines.h"

#include <cstring>
#include <string>

namespace kiv::startup {

uint32_t boot_flag = 0;

void init_runtime() {
  boot_flag = 1;
  console_out::init_print_hooks();
  platform::init();
  console_out::init();
  random::init();
  memory::init();
  externals::init();
  cycle::init();
  datatype::init_all();
  // The first node frame and the first series frame: from here on series
  // can be made.
  memory::new_node_frame(memory::kNodesPerFrame);
  memory::new_series_frame();
  stack::init();
  unicode::init_case_folding();
  // Text hashes fold case as text comparison does, by the full mapping.
  hash::set_fold_function(unicode::to_upper);
  symbol::init();
  context::init();
  word::init();
  datatype::set_word_maker([](const char* name) { return word::load(name); });
  datatype::make_words();
  // Every type name word holds its datatype.
  for (int t = 1; t <= datatype::highest_type; ++t) {
    Cell w = datatype::type_names[t].word;
    if (!w.header) continue;
    word::set(&w, cells::make_datatype(t));
    collector::add_root_cell(&datatype::type_names[t].word);
  }
  runtime_words::init();
  stack::init_names();
  interp::init();
  natives::init();
  evaluator_hooks::install();
  http::install();
  simple_io::install();
  kivbin::install_image_records();
  ownership::init();
  lexer::init();
  parse::init();
  natives::make_values();
  routines::make_values();
  error::init();
  slots::init();
  collector::init();
}

void free_runtime() {
  memory::free_all();
  kivsys::free_all();
}

namespace {

struct EntryArgs {
  int argc;
  char** argv;
  int status;
};

// The top-level sequence proper, run on the interpreter's 8 MB stack.
void run(void* p) {
  auto* args = static_cast<EntryArgs*>(p);
  // The root catch frame: a throw that nothing else catches ends here.
  kivsys::catch_frame(
      0xFFFFFFFFu,
      [&] {
        init_runtime();
        collector::active = true;
        boot_flag = 0;
        script::install_stdout_print();
        try {
          library::load_all();
        } catch (const KivError& e) {
          std::string text = script::format_error(e) + "\n";
          platform::write_stderr(text.data(), text.size());
          args->status = 254;  // the exit status -2
          return;
        }
        // The library's last step is the console: it runs the script of
        // the command line and the prompt, and ends the process itself
        // unless the script ran to its end.
      },
      [](uint32_t) { kivsys::quit(kivsys::kNoCatchForThrow, reinterpret_cast<uintptr_t>(&run)); });
}

}  // namespace

int entry(int argc, char** argv) {
  kivsys::init_os();
  console_out::save_default_attribute();
  set_arguments(argc, argv);
  EntryArgs args{argc, argv, 0};
  if (!platform::run_on_stack(run, &args, kMainStackSize)) run(&args);
  // A normal end: the status is the program's, not a runtime error.
  kivsys::free_all();
  platform::exit_process(args.status);
}

}  // namespace kiv::startup
