// Realising window and panel faces as GTK widgets, showing and freeing
// them, painting their background and running their timers.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/platform/libraries.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/event.h"
#include "runtime/datatypes/handle.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/pair.h"
#include "runtime/datatypes/string.h"
#include "runtime/datatypes/tuple.h"
#include "view/backend/backend.h"
#include "view/draw/face_paint.h"

namespace kiv::backend {

namespace {

// Records live at index id - 1; ids start at 1, and a dead record stays in place with alive false,
// so an id never points at another face.
std::vector<std::unique_ptr<FaceRecord>> g_records;
int g_ready = -1;  // -1 not tried yet, 0 no display, 1 ready
const char* g_missing_library = nullptr;  // the GUI library that could not be opened

struct FlagName {
  const char* name;
  uint32_t bit;
};
// Maps each flag word to its bit; the word resize sets kResizable.
constexpr FlagName kFlagNames[] = {
    {"all-over", kAllOver},   {"focusable", kFocusable},   {"tri-state", kTriState}, {"scrollable", kScrollable},
    {"password", kPassword},  {"no-sync", kNoSync},        {"fullscreen", kFullscreen}, {"popup", kPopup},
    {"modal", kModal},        {"resize", kResizable},         {"no-buttons", kNoButtons}, {"no-max", kNoMax},
    {"no-min", kNoMin},       {"no-title", kNoTitle},      {"no-border", kNoBorder}};

// Each call compares the word's resolved symbol with every name in turn; a word matching none
// raises script_invalid_arg with that word.
uint32_t flag_of_word(const Cell& w) {
  uint32_t s = symbol::resolve(word::symbol_of(w));
  for (const FlagName& f : kFlagNames)
    if (symbol::resolve(symbol::make(f.name)) == s) return f.bit;
  fire(Err::script_invalid_arg, w);
}

// True when [w] passes word::any_word_type and resolves to the same symbol as [name].
bool word_is(const Cell& w, const char* name) {
  return word::any_word_type(type_of(w)) &&
         symbol::resolve(word::symbol_of(w)) == symbol::resolve(symbol::make(name));
}

// A planar value as two floats; false when it is neither pair nor point.
bool planar(const Cell& c, float* x, float* y) {
  if (has_type(c, T_pair)) {
    *x = static_cast<float>(pair::x(c));
    *y = static_cast<float>(pair::y(c));
    return true;
  }
  if (has_type(c, T_point2d)) {
    *x = point2d::x(c);
    *y = point2d::y(c);
    return true;
  }
  return false;
}

// Rounds half up for positive values: 2.5 gives 3 and 2.4 gives 2.
int pixels(float v) { return static_cast<int>(std::trunc(v + 0.5f)); }

// ---- Painting -------------------------------------------------------------------------

// A face without a draw block draws from its drawing event.
void raise_drawing(uint32_t id) {
  Snapshot s;
  s.record = id;
  make_event(event::kDrawing, 0, s);
}

// The signal data carries the record id, so a draw that arrives after the record died returns at
// once. A loaded paint_face does all the painting; otherwise only a color tuple is filled in.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  uint32_t id = GPOINTER_TO_UINT(data);
  FaceRecord* r = record(id);
  if (!r) return FALSE;
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  if (kiv::draw::paint_face) {
    kiv::draw::paint_face(cr, face_of(*r), w, h, raise_drawing, id);
    return FALSE;
  }
  Cell* color = facet(face_of(*r), "color");
  if (color && has_type(*color, T_tuple)) {
    const uint8_t* b = tuple::bytes(*color);
    double alpha = tuple::length(*color) > 3 ? (255 - b[3]) / 255.0 : 1.0;
    cairo_set_source_rgba(cr, b[0] / 255.0, b[1] / 255.0, b[2] / 255.0, alpha);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
  }
  return FALSE;
}

// ---- Timers ---------------------------------------------------------------------------

void arm_timer(FaceRecord& r);

// Each tick arms the next one before the event runs, so that a handler
// running a nested loop hears the following ticks on time.
gboolean on_timer(gpointer data) {
  uint32_t id = GPOINTER_TO_UINT(data);
  FaceRecord* r = record(id);
  // A dead record or a stopped timer ends the chain without raising an event.
  if (!r || !r->timer) return G_SOURCE_REMOVE;
  arm_timer(*r);
  Snapshot s;
  s.record = id;
  make_event(event::kTime, 0, s);
  // Each source fires once: arm_timer has already made a fresh one, and returning this value
  // removes the old one.
  return G_SOURCE_REMOVE;
}

// The source id is kept so that set_timer and on_destroy can remove a pending tick.
void arm_timer(FaceRecord& r) { r.timer = g_timeout_add(r.interval, on_timer, GUINT_TO_POINTER(r.id)); }

// Starts the face's timer from its rate: an integer! counts ticks per
// second, a time! gives the interval. Any other value stops it.
void set_timer(FaceRecord& r, const Cell& rate) {
  if (r.timer) {
    g_source_remove(r.timer);
    r.timer = 0;
  }
  double ms = 0;
  // An integer rate of 30 gives 1000 / 30 = 33.3 ms, truncated to 33; a time of 0.5 seconds gives
  // 500 ms. Zero or negative rates leave ms at 0, and the timer stays stopped.
  if (has_type(rate, T_integer) && static_cast<int32_t>(rate.data2) > 0)
    ms = 1000.0 / static_cast<int32_t>(rate.data2);
  else if (has_type(rate, T_time) && cell_float(rate) > 0)
    ms = cell_float(rate) * 1000.0;
  if (ms <= 0) return;
  // High rates are capped at one tick per millisecond: 5000 per second gives 0.2 ms, raised to 1.
  if (ms < 1) ms = 1;
  r.interval = static_cast<guint>(ms);
  arm_timer(r);
}

// A widget going away takes its record with it.
void on_destroy(GtkWidget*, gpointer data) {
  // Can run twice for one widget, once from destroy_view and again from GTK's destroy signal; the
  // alive test makes the second call do nothing. The face's lasting hold is released here, so the
  // collector may free it.
  uint32_t id = GPOINTER_TO_UINT(data);
  if (id == 0 || id > g_records.size()) return;
  FaceRecord& r = *g_records[id - 1];
  if (!r.alive) return;
  r.alive = false;
  if (r.timer) g_source_remove(r.timer);
  r.timer = 0;
  if (r.face) collector::release_lasting(r.face);
  r.face = 0;
  r.widget = r.client = nullptr;
}

constexpr GdkEventMask kInputEvents = static_cast<GdkEventMask>(
    GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
    GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
    GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);

// The result of handle_input goes back to GTK as the handled flag.
gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) { return handle_input(GPOINTER_TO_UINT(data), event); }

void on_monitors_changed(GdkScreen*, gpointer) { refresh_screens(); }

}  // namespace

bool ready() {
  // Tried only once: a failed library bind or a failed gtk_init_check is cached and never retried.
  // Monitor changes are watched only after success.
  if (g_ready < 0) {
    g_missing_library = platform::bind_libraries(platform::LibraryGroup::gui);
    g_ready = !g_missing_library && gtk_init_check(nullptr, nullptr) ? 1 : 0;
    if (g_ready) g_signal_connect(gdk_screen_get_default(), "monitors-changed", G_CALLBACK(on_monitors_changed), nullptr);
  }
  return g_ready == 1;
}

// Reports the cached outcome and never attempts initialisation.
bool started() { return g_ready == 1; }

const char* missing_library() { return g_missing_library; }

const char* display_name() {
  const char* d = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  return d && *d ? d : "(DISPLAY is not set)";
}

FaceRecord* record(uint32_t id) {
  if (id == 0 || id > g_records.size()) return nullptr;
  FaceRecord* r = g_records[id - 1].get();
  // A dead record reads as absent, just as an id out of range does.
  return r->alive ? r : nullptr;
}

Cell face_of(const FaceRecord& r) { return collector::lasting(r.face); }

// The returned pointer aims into the face's own value slots, so writing through it changes the
// face. It is null when [face] is not an object or lacks the word.
Cell* facet(const Cell& face, const char* name) {
  if (!has_type(face, T_object)) return nullptr;
  Cell w = word::load(name);
  int32_t i = object::find_word(face, w);
  if (i < 0) return nullptr;
  return object::values(face) + i;
}

FaceRecord* record_of_face(const Cell& face) {
  Cell* state = facet(face, "state");
  if (!state || !has_type(*state, T_block)) return nullptr;
  Cell s = *state;
  // The state block must hold a window handle at its head; an empty block, another value type or
  // another handle kind gives null.
  if (static_cast<uint32_t>(series_head(s)) >= memory::buffer_of(series_node(s))->length()) return nullptr;
  Cell h = *block::cell_at(s, series_head(s));
  if (!has_type(h, T_handle) || handle::kind_of(h) != handle::kWindow) return nullptr;
  return record(handle::value_of(h));
}

// A single word yields its bit. A block ORs the bits of its words and skips other values, so
// [resize modal] gives kResizable | kModal. Anything else gives 0, and an unknown word raises
// through flag_of_word.
uint32_t face_flags(const Cell& value) {
  if (word::any_word_type(type_of(value))) return flag_of_word(value);
  if (!has_type(value, T_block)) return 0;
  uint32_t bits = 0;
  memory::Node node = series_node(value);
  uint32_t length = memory::buffer_of(node)->length();
  for (uint32_t i = static_cast<uint32_t>(series_head(value)); i < length; ++i) {
    Cell b{T_block, 0, node, 0};
    Cell w = *block::cell_at(b, static_cast<int32_t>(i));
    if (word::any_word_type(type_of(w))) bits |= flag_of_word(w);
  }
  return bits;
}

uint32_t make_view(const Cell& face_value, uint32_t parent) {
  Cell face = face_value;
  Cell* type = facet(face, "type");
  bool is_window = type && word_is(*type, "window");
  bool is_panel = type && word_is(*type, "panel");
  // Only window and panel faces are built, and a panel also needs a live parent record.
  if (!is_window && !is_panel) fire(Err::internal_not_done);
  FaceRecord* parent_record = parent ? record(parent) : nullptr;
  if (is_panel && !parent_record) fire(Err::script_invalid_arg, *type);

  Cell* flags_value = facet(face, "flags");
  Cell flags_copy = flags_value ? *flags_value : cells::none_value;
  uint32_t flags = face_flags(flags_copy);
  // A face that lacks offset or size, or holds other types there, keeps the origin and a 200 by
  // 200 size.
  float x = 0, y = 0, w = 200, h = 200;
  Cell* offset = facet(face, "offset");
  // A pair offset is written back into the face as a point, so later reads of the facet see a
  // point.
  if (offset && has_type(*offset, T_pair)) *offset = point2d::make(pair::x(*offset), pair::y(*offset));
  if (offset) planar(*offset, &x, &y);
  Cell* size = facet(face, "size");
  bool size_is_pair = size && has_type(*size, T_pair);
  if (size) planar(*size, &w, &h);

  auto owned = std::make_unique<FaceRecord>();
  FaceRecord& r = *owned;
  // The id equals the vector's size after the push below, so the record sits at id - 1. The
  // unique_ptr keeps the record at a fixed address, so r stays valid across push_back.
  r.id = static_cast<uint32_t>(g_records.size() + 1);
  r.alive = true;
  r.is_window = is_window;
  r.size_is_pair = size_is_pair;
  r.flags = flags;
  r.parent = parent_record ? parent_record->id : 0;
  // The lasting hold keeps the face alive while the record lives; on_destroy releases it.
  r.face = collector::hold_lasting(face);
  g_records.push_back(std::move(owned));
  gpointer data = GUINT_TO_POINTER(r.id);

  // The GtkFixed client holds child panels at pixel positions, as gtk_fixed_put does below for a
  // panel.
  r.client = gtk_fixed_new();
  if (is_window) {
    r.widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(r.widget);
    // Room for a menu bar above the client area.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(box), r.client, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // The size request goes on the client, so size sets the area inside the frame and below any
    // menu bar.
    gtk_widget_set_size_request(r.client, pixels(w), pixels(h));
    gtk_window_set_resizable(window, (flags & kResizable) != 0);
    // Either flag removes the whole frame and title bar.
    if (flags & (kNoTitle | kNoBorder)) gtk_window_set_decorated(window, FALSE);
    if (flags & kModal) gtk_window_set_modal(window, TRUE);
    if (flags & kPopup) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    Cell* text = facet(face_of(r), "text");
    if (text && has_type(*text, T_string)) {
      std::string title = string::to_utf8(*text);
      gtk_window_set_title(window, title.c_str());
    }
    gtk_window_move(window, pixels(x), pixels(y));
    g_signal_connect(r.widget, "configure-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "window-state-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "delete-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "focus-in-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "focus-out-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "key-press-event", G_CALLBACK(on_input), data);
    g_signal_connect(r.widget, "key-release-event", G_CALLBACK(on_input), data);
  } else {
    // An event box gives the panel a widget that can take input, with the client inside it.
    r.widget = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(r.widget), r.client);
    gtk_widget_set_size_request(r.widget, pixels(w), pixels(h));
    gtk_fixed_put(GTK_FIXED(parent_record->client), r.widget, pixels(x), pixels(y));
  }
  gtk_widget_add_events(r.widget, kInputEvents);
  // The record id is also stored on the widget, for code that starts from a GtkWidget.
  g_object_set_data(G_OBJECT(r.widget), "kiv-record", data);
  for (const char* signal : {"motion-notify-event", "enter-notify-event", "leave-notify-event", "button-press-event",
                             "button-release-event", "scroll-event"})
    g_signal_connect(r.widget, signal, G_CALLBACK(on_input), data);
  // Drawing hooks the client, so the painted area is the face's size.
  g_signal_connect(r.client, "draw", G_CALLBACK(on_draw), data);
  g_signal_connect(r.widget, "destroy", G_CALLBACK(on_destroy), data);

  Cell* enabled = facet(face_of(r), "enabled?");
  // Only a logic false disables the widget; a missing facet or any other type leaves it sensitive.
  if (enabled && has_type(*enabled, T_logic) && !enabled->data1) gtk_widget_set_sensitive(r.widget, FALSE);
  if (!is_window) {
    Cell* visible = facet(face_of(r), "visible?");
    // A panel is shown unless visible? is logic false; windows stay hidden here until show_window.
    bool shown = !visible || !has_type(*visible, T_logic) || visible->data1;
    gtk_widget_show(r.client);
    if (shown) gtk_widget_show(r.widget);
  }
  Cell* rate = facet(face_of(r), "rate");
  if (rate) set_timer(r, *rate);
  return r.id;
}

void show_window(uint32_t id) {
  FaceRecord* r = record(id);
  if (!r) return;
  // The first show of a hidden window shows it with all its children and raises it; later calls
  // only queue a redraw.
  if (r->is_window && !gtk_widget_get_visible(r->widget)) {
    gtk_widget_show_all(r->widget);
    gtk_window_present(GTK_WINDOW(r->widget));
  } else {
    gtk_widget_queue_draw(r->widget);
  }
}

void destroy_view(const Cell& face, bool empty) {
  FaceRecord* r = record_of_face(face);
  if (r) {
    // Children first: their records go with their widgets.
    for (auto& child : g_records)
      if (child->alive && child->parent == r->id && child->widget) on_destroy(child->widget, GUINT_TO_POINTER(child->id));
    // The widget pointer is taken first because on_destroy nulls r->widget; clearing the record
    // before gtk_widget_destroy makes the destroy signal a no-op.
    GtkWidget* widget = r->widget;
    on_destroy(widget, GUINT_TO_POINTER(r->id));
    gtk_widget_destroy(widget);
  }
  // Runs whether or not a record was found for the face.
  if (empty) window_closed_last();
}

}  // namespace kiv::backend
