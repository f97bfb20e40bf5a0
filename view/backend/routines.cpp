// The routines of system/view/platform that the window backend serves,
// and the global words send-event-os and find-flag?.
#include "library/routines.h"

#include <string>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/handle.h"
#include "runtime/datatypes/string.h"
#include "runtime/core/stack.h"
#include "view/backend/backend.h"

namespace kiv::routines {

namespace {

// Routines return their result by overwriting the first argument slot, so an argument read after
// this call sees the result instead.
void answer(const Cell& value) { stack::arguments[0] = value; }

// Raises access/cannot-open naming the display when GTK has none, or the
// GUI library that could not be opened.
void need_display() {
  if (backend::ready()) return;
  const char* library = backend::missing_library();
  // A missing library's name becomes the whole error text; otherwise the text is "display " plus
  // backend::display_name(), which gives "display (DISPLAY is not set)" when the variable is empty
  // or absent.
  std::string text = library ? std::string(library) : std::string("display ") + backend::display_name();
  Cell* s = string::push_new(static_cast<uint32_t>(text.size()));
  string::append_c_string(s, text.c_str());
  fire(Err::access_cannot_open, *s);
}

// A handle of any other kind maps to id 0, which backend::record turns into no record.
uint32_t window_of(const Cell& h) { return handle::kind_of(h) == handle::kWindow ? handle::value_of(h) : 0; }

}  // namespace

void view_not_done() { fire(Err::internal_not_done); }

void view_make_null_handle() { answer(Cell{T_handle, handle::kNull, 0, static_cast<uint32_t>(handle::kNoResource)}); }

void view_make_view() {
  // Checked first, so no window record is made when GTK cannot start. A parent argument that is
  // not a window handle becomes 0, and make_view then rejects a panel face.
  need_display();
  Cell face = stack::arguments[0];
  uint32_t parent = window_of(stack::arguments[1]);
  uint32_t id = backend::make_view(face, parent);
  answer(Cell{T_handle, handle::kWindow, id, static_cast<uint32_t>(handle::kNoResource)});
}

void view_show_window() {
  // Without a display this and the other window routines do nothing and still answer none.
  if (backend::ready()) backend::show_window(window_of(stack::arguments[0]));
  answer(cells::none_value);
}

void view_destroy_view() {
  Cell face = stack::arguments[0];
  // The logic argument is read from data1: nonzero means true.
  bool empty = stack::arguments[1].data1 != 0;
  if (backend::ready()) backend::destroy_view(face, empty);
  answer(cells::none_value);
}

void view_refresh_window() {
  if (backend::ready()) {
    if (backend::FaceRecord* r = backend::record(window_of(stack::arguments[0]))) {
      gtk_widget_queue_draw(r->widget);
      // The flush sends the queued redraw to the display at once instead of at the next loop pass.
      gdk_display_flush(gtk_widget_get_display(r->widget));
    }
  }
  answer(cells::none_value);
}

void view_redraw() {
  if (backend::ready()) {
    if (backend::FaceRecord* r = backend::record_of_face(stack::arguments[0])) gtk_widget_queue_draw(r->widget);
  }
  answer(cells::none_value);
}

void view_do_event_loop() {
  bool no_wait = stack::arguments[0].data1 != 0;
  // Without a display the answer is none rather than a logic!.
  if (!backend::ready()) {
    answer(cells::none_value);
    return;
  }
  answer(cells::make_logic(backend::do_events(no_wait)));
}

void view_exit_event_loop() {
  if (backend::ready()) backend::post_quit();
  answer(cells::unset_value);
}

void send_event_os() {
  Cell ev = stack::arguments[0];
  bool queued = stack::arguments[1].data1 != 0;
  // send_event runs only when ready() succeeds; otherwise the answer is false.
  answer(cells::make_logic(backend::ready() && backend::send_event(ev, queued)));
}

void find_flag_q() {
  Cell facet = stack::arguments[0];
  uint32_t flag = symbol::resolve(word::symbol_of(stack::arguments[1]));
  bool found = false;
  // Only a plain word! facet is compared directly, and a block is scanned from its head for word!
  // or lit-word! entries; any other facet answers false.
  if (has_type(facet, T_word)) {
    found = symbol::resolve(word::symbol_of(facet)) == flag;
  } else if (has_type(facet, T_block)) {
    memory::Node node = series_node(facet);
    uint32_t length = memory::buffer_of(node)->length();
    for (uint32_t i = static_cast<uint32_t>(series_head(facet)); i < length && !found; ++i) {
      // A block cell at index 0 on the same node lets cell_at take the absolute position i; for a
      // block of length 5 at head 2, positions 2, 3 and 4 are tested.
      Cell b{T_block, 0, node, 0};
      Cell w = *block::cell_at(b, static_cast<int32_t>(i));
      if ((has_type(w, T_word) || has_type(w, T_lit_word)) && symbol::resolve(word::symbol_of(w)) == flag) found = true;
    }
  }
  answer(cells::make_logic(found));
}

}  // namespace kiv::routines

namespace kiv::backend {
// One pass of the event loop without waiting, for the end of a pause.
void pump_events() {
  // started() never tries to initialise GTK, unlike ready(), so a pause before any window is made
  // does no GUI set-up.
  if (started()) do_events(true);
}
}  // namespace kiv::backend
