#include "runtime/startup/startup.h"

#include "runtime/core/case_folding.h"
#include "runtime/core/collector.h"
#include "runtime/core/cycle.h"
#include "runtime/core/datatype.h"
#include "runtime/core/memory.h"
#include "runtime/core/slots.h"
#include "runtime/startup/externals.h"
#include "runtime/evaluator/random.h"
#include "runtime/evaluator/stack.h"
#include "runtime/platform/platform.h"
#include "runtime/startup/console_out.h"
#include "runtime/startup/kivsys.h"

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
        args->status = 0;
      },
      [](uint32_t) { kivsys::quit(kivsys::kNoCatchForThrow, reinterpret_cast<uintptr_t>(&run)); });
}

}  // namespace

int entry(int argc, char** argv) {
  kivsys::init_os();
  console_out::save_default_attribute();
  EntryArgs args{argc, argv, 0};
  if (!platform::run_on_stack(run, &args, kMainStackSize)) run(&args);
  kivsys::quit(args.status, 0);
}

}  // namespace kiv::startup
