// The window backend on GTK 3: a record per realised face, the signals
// that turn input into events, the event loop and face timers.
//
// A realised face is a FaceRecord, reached from its widget (object data
// "kiv-record") and from the handle! kept first in face/state (kind
// window, value the record's id). Records are never freed while the
// program runs: a destroyed face's record is only marked dead, so that a
// signal handler re-reading its record by id after an evaluation never
// meets freed memory. The face itself is held by a lasting root and read
// back through it after anything that may collect.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/collector.h"

namespace kiv::backend {

// The face flag bits of the flags facet.
enum FaceFlag : uint32_t {
  kAllOver = 0x1, kFocusable = 0x2, kTriState = 0x20000, kScrollable = 0x40000, kPassword = 0x80000,
  kNoSync = 0x100000, kFullscreen = 0x200000, kPopup = 0x1000000, kModal = 0x2000000, kResizable = 0x4000000,
  kNoButtons = 0x8000000, kNoMax = 0x10000000, kNoMin = 0x20000000, kNoTitle = 0x40000000, kNoBorder = 0x80000000
};

struct FaceRecord {
  uint32_t id = 0;
  bool alive = false;
  bool is_window = false;     // a window face (GtkWindow), else a panel
  bool size_is_pair = false;  // sizes reported back are pairs
  uint32_t flags = 0;         // face flag bits
  uint32_t parent = 0;        // the parent record's id, 0 for a window
  collector::LastingHandle face = 0;
  GtkWidget* widget = nullptr;  // the GtkWindow, or the panel's GtkEventBox
  GtkWidget* client = nullptr;  // the GtkFixed that holds the children
  guint timer = 0;     // the source of the next tick
  guint interval = 0;  // between ticks, in milliseconds
  // The last geometry reported, for telling move from resize.
  int x = INT32_MIN, y = INT32_MIN, width = -1, height = -1;
};

// Whether GTK could open its display; opens it on the first call.
bool ready();
// Whether GTK runs already (without trying to start it).
bool started();
// The display name that could not be opened, for the error message.
const char* display_name();
// The GUI library that could not be opened, or null (bound, or not tried).
const char* missing_library();

// The record of id [id], or null when there is none or its face is gone.
FaceRecord* record(uint32_t id);
// The record of a face value from the handle in its state, or null.
FaceRecord* record_of_face(const Cell& face);
// The record's face, as it stands now.
Cell face_of(const FaceRecord& r);

// A field of a face by name, or null when the face has no such field.
// Points into the face's values: re-read after anything that may collect.
Cell* facet(const Cell& face, const char* name);
// The face flag bits of a flags facet value; an unknown word raises
// script/invalid-arg.
uint32_t face_flags(const Cell& value);

// Realises [face] under the parent record [parent] (0: a top-level
// window); answers the new record's id. May collect.
uint32_t make_view(const Cell& face, uint32_t parent);
void show_window(uint32_t id);
// Frees the face's widgets and records; with [empty], the last window has
// closed.
void destroy_view(const Cell& face, bool empty);

// Raises event [type] on record [id] and hands it to system/view/awake:
// [bits] goes to the event's third word; the snapshot fields give
// offset and picked. Answers 1, or 0 when the handler answered stop.
// Evaluates: may collect.
struct Snapshot {
  uint32_t serial = 0;
  uint32_t record = 0;
  bool has_offset = false;
  float x = 0, y = 0;
  bool offset_is_pair = false;
  bool has_picked = false;
  Cell picked{};  // an immediate value (float!, integer!, percent!)
};
int make_event(uint32_t type, uint32_t bits, Snapshot snapshot);

// The input handlers, shared by the signals and by synthetic events run
// at once. Answer GDK_EVENT_STOP or GDK_EVENT_PROPAGATE.
gboolean handle_input(uint32_t id, GdkEvent* event);

// Runs system/view/platform/refresh-screens, its errors absorbed.
void refresh_screens();

// The event loop. Blocking: runs until a quit ends it; answers whether
// an event was handled. No-wait: handles at most one pending event.
bool do_events(bool no_wait);
// Ends the innermost blocking loop once the events already queued are
// handled (or the next one to start, when none runs).
void post_quit();
// Closing the last window: the enclosing loop has one more end to answer.
void window_closed_last();

// Sends a synthetic event to its face's widget; answers whether it could.
bool send_event(const Cell& event, bool queued);

}  // namespace kiv::backend
