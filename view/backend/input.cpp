// From GDK events to event! values: the input filter of every face
// widget, the call of system/view/awake, the event loop and synthetic
// events.
#include <gdk/gdkkeysyms.h>

#include <vector>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/event.h"
#include "runtime/datatypes/object.h"
#include "runtime/datatypes/pair.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"
#include "runtime/evaluator/trace.h"
#include "view/backend/backend.h"

namespace kiv::backend {

namespace {

using namespace kiv::event;

// The snapshots of the events being dispatched, innermost last.
std::vector<Snapshot> g_live;
// Serial of the last event made; make_event skips 0 when it wraps, so a snapshot in g_live never
// has serial 0.
uint32_t g_serial = 0;

// Loop state: the blocking loops running (innermost last), the loop
// level, the closings of the last window that no loop end has answered,
// and a quit posted but not yet taken.
std::vector<GMainLoop*> g_loops;
// Blocking loops entered and not yet ended, less the closings of the last window counted by
// window_closed_last; make_event compares it before and after the handler runs.
int g_loop_level = 0;
// Closings of the last window still to be answered; each end of a blocking loop answers one.
int g_pending_exits = 0;
// Set by post_quit and cleared only when take_quit reaches a running loop, so a quit posted with
// no loop running waits for the next loop.
bool g_quit_posted = false;
// The pending idle source of take_quit, or 0; schedule_quit keeps at most one.
guint g_quit_source = 0;

// Pointer state: the record under the pointer and its last position.
uint32_t g_hovered = 0;
// -1 after a leave or a synthetic move, which forgets the last position for the repeat check.
double g_last_x = -1, g_last_y = -1;
// Modifier flags to report instead of the event's own while a synthetic
// key event is run at once; -1 reads the event.
int64_t g_cached_modifiers = -1;

// Ctrl, Shift and Mod1 (reported as alt) of a GDK state mask, as event flag bits.
uint32_t modifier_flags(guint state) {
  uint32_t f = 0;
  if (state & GDK_CONTROL_MASK) f |= kControl;
  if (state & GDK_SHIFT_MASK) f |= kShift;
  if (state & GDK_MOD1_MASK) f |= kAlt;
  return f;
}

uint32_t button_flags(guint state) {
  uint32_t f = 0;
  if (state & GDK_BUTTON1_MASK) f |= kButtonDown;
  if (state & GDK_BUTTON2_MASK) f |= kMidButtonDown;
  if (state & GDK_BUTTON3_MASK) f |= kAltButtonDown;
  if (state & (GDK_BUTTON4_MASK << 4)) f |= kAuxButtonDown;
  return f;
}

// The flag of a single button number; every number past 3 counts as the aux button.
uint32_t button_flag(guint button) {
  switch (button) {
    case 1: return kButtonDown;
    case 2: return kMidButtonDown;
    case 3: return kAltButtonDown;
    default: return kAuxButtonDown;
  }
}

// While send_event runs a key event at once, its own flags stand in for both modifiers and
// buttons, and the GDK state is ignored.
uint32_t state_flags(guint state) {
  if (g_cached_modifiers >= 0) return static_cast<uint32_t>(g_cached_modifiers);
  return modifier_flags(state) | button_flags(state);
}

// The point (x, y) of the widget's own window in its client area.
void client_point(const FaceRecord& r, double x, double y, Snapshot* s) {
  // A window's events arrive in the GtkWindow's coordinates, so the client's allocation is
  // subtracted: with the client at y 30, a click at y 50 becomes 20. A panel's coordinates are
  // kept as they are.
  GtkAllocation a;
  gtk_widget_get_allocation(r.client, &a);
  if (r.is_window) {
    x -= a.x;
    y -= a.y;
  }
  s->has_offset = true;
  s->x = static_cast<float>(x);
  s->y = static_cast<float>(y);
}

// A snapshot of record r with its offset set; picked is left unset.
Snapshot snapshot_at(const FaceRecord& r, double x, double y) {
  Snapshot s;
  s.record = r.id;
  client_point(r, x, y, &s);
  return s;
}

// Stores a geometry facet of the face without telling its owner: the
// window has already changed.
void store_facet(const FaceRecord& r, const char* name, float x, float y, bool as_pair) {
  // A face without that field is left alone; a pair truncates its floats, so 12.7 becomes 12.
  Cell* c = facet(face_of(r), name);
  if (!c) return;
  context::store(c, as_pair ? pair::make(static_cast<int32_t>(x), static_cast<int32_t>(y)) : point2d::make(x, y));
}

// ---- Keys --------------------------------------------------------------------------------

struct KeyName {
  guint keyval;
  uint32_t code;
};
// Keypad and main keys share a code, and Meta and ISO Level 3 shift count as the alt keys. Keys
// missing here are reported by their character.
constexpr KeyName kKeyWords[] = {
    {GDK_KEY_Page_Up, kPageUpKey},      {GDK_KEY_KP_Page_Up, kPageUpKey},   {GDK_KEY_Page_Down, kPageDownKey},
    {GDK_KEY_KP_Page_Down, kPageDownKey}, {GDK_KEY_End, kEndKey},         {GDK_KEY_KP_End, kEndKey},
    {GDK_KEY_Home, kHomeKey},           {GDK_KEY_KP_Home, kHomeKey},       {GDK_KEY_Left, kLeftKey},
    {GDK_KEY_KP_Left, kLeftKey},        {GDK_KEY_Up, kUpKey},              {GDK_KEY_KP_Up, kUpKey},
    {GDK_KEY_Right, kRightKey},         {GDK_KEY_KP_Right, kRightKey},     {GDK_KEY_Down, kDownKey},
    {GDK_KEY_KP_Down, kDownKey},        {GDK_KEY_Insert, kInsertKey},      {GDK_KEY_KP_Insert, kInsertKey},
    {GDK_KEY_Delete, kDeleteKey},       {GDK_KEY_KP_Delete, kDeleteKey},   {GDK_KEY_F1, kF1},
    {GDK_KEY_F2, kF2},                  {GDK_KEY_F3, kF3},                 {GDK_KEY_F4, kF4},
    {GDK_KEY_F5, kF5},                  {GDK_KEY_F6, kF6},                 {GDK_KEY_F7, kF7},
    {GDK_KEY_F8, kF8},                  {GDK_KEY_F9, kF9},                 {GDK_KEY_F10, kF10},
    {GDK_KEY_F11, kF11},                {GDK_KEY_F12, kF12},               {GDK_KEY_Shift_L, kLeftShift},
    {GDK_KEY_Shift_R, kRightShift},     {GDK_KEY_Control_L, kLeftControl}, {GDK_KEY_Control_R, kRightControl},
    {GDK_KEY_Caps_Lock, kCapsLock},     {GDK_KEY_Num_Lock, kNumLock},      {GDK_KEY_Alt_L, kLeftAlt},
    {GDK_KEY_Alt_R, kRightAlt},         {GDK_KEY_ISO_Level3_Shift, kRightAlt}, {GDK_KEY_Meta_L, kLeftAlt},
    {GDK_KEY_Meta_R, kRightAlt},        {GDK_KEY_Super_L, kLeftCommand},   {GDK_KEY_Super_R, kRightCommand},
    {GDK_KEY_Scroll_Lock, kScrollLock}, {GDK_KEY_Pause, kPause}};

// Linear search; 0 when the key has no word, which handle_key takes to mean a character key.
uint32_t key_word(guint keyval) {
  for (const KeyName& k : kKeyWords)
    if (k.keyval == keyval) return k.code;
  return 0;
}

// Counts every code from kLeftShift to kRightCommand except Caps Lock and Num Lock as a modifier
// key, so the order of those codes matters.
bool modifier_key(uint32_t code) { return code >= kLeftShift && code <= kRightCommand && code != kCapsLock && code != kNumLock; }

// The character of the key without shift, letters upper case: what
// key-down reports for a character key. 0 when the key types nothing.
uint32_t unshifted_char(const GdkEventKey& e) {
  // Translates the hardware key with no modifiers in the event's group; when that fails, the
  // event's own keyval is used as it stands.
  guint keyval = e.keyval;
  GdkKeymap* map = gdk_keymap_get_for_display(gdk_window_get_display(e.window));
  guint plain = 0;
  if (gdk_keymap_translate_keyboard_state(map, e.hardware_keycode, static_cast<GdkModifierType>(0), e.group, &plain,
                                          nullptr, nullptr, nullptr))
    keyval = plain;
  uint32_t c = gdk_keyval_to_unicode(keyval);
  // Lower-case ASCII letters become upper case: a (0x61) becomes A (0x41).
  if (c >= 'a' && c <= 'z') c -= 0x20;
  return c;
}

// The typed character of a key press (Ctrl+letter as 1-26), or 0.
uint32_t typed_char(const GdkEventKey& e) {
  // With Ctrl held, a letter keeps only its low five bits: a or A gives 1, z or Z gives 26.
  uint32_t c = gdk_keyval_to_unicode(e.keyval);
  if ((e.state & GDK_CONTROL_MASK) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) c = (c & 0x1F);
  return c;
}

// make_event answers 0 when the handler said stop, which ends GTK's handling; any other answer
// lets the event go on to the widget.
gboolean answer(int result) { return result == 0 ? GDK_EVENT_STOP : GDK_EVENT_PROPAGATE; }

// A release raises key-up only. A press raises key-down and, unless that answers stop, a named key
// other than a modifier then raises key, and a character key raises key with its typed character.
// The key-down bits carry the named key's code with kKeyWordBit, or the unshifted character.
gboolean handle_key(FaceRecord& r, GdkEventKey& e) {
  uint32_t id = r.id;
  Snapshot s;
  s.record = id;
  uint32_t flags = state_flags(e.state);
  uint32_t word = key_word(e.keyval);
  uint32_t key_bits = word ? (kKeyWordBit | word) : unshifted_char(e);
  if (e.type == GDK_KEY_RELEASE) return answer(make_event(kKeyUp, key_bits | flags, s));
  int result = make_event(kKeyDown, key_bits | flags, s);
  if (result == 0) return GDK_EVENT_STOP;
  if (word) {
    if (!modifier_key(word)) result = make_event(kKey, key_bits | flags, s);
    return answer(result);
  }
  // With alt held the key is a system key: key-down only.
  if (flags & kAlt) return answer(result);
  uint32_t c = typed_char(e);
  if (!c) return answer(result);
  // Characters at or above 0x10000 are sent without the flag bits.
  uint32_t f = c >= 0x10000 ? 0 : flags;
  return answer(make_event(kKey, c | f, s));
}

// ---- Pointer ------------------------------------------------------------------------------

gboolean handle_pointer(FaceRecord& r, GdkEvent* event) {
  uint32_t id = r.id;
  switch (event->type) {
    case GDK_MOTION_NOTIFY:
    case GDK_ENTER_NOTIFY: {
      // Entering a widget is a move to the point where the pointer came in.
      double x, y;
      guint state;
      if (event->type == GDK_ENTER_NOTIFY) {
        // Crossings caused by grabs and ungrabs are ignored; only normal ones count.
        if (event->crossing.mode != GDK_CROSSING_NORMAL) return GDK_EVENT_STOP;
        x = event->crossing.x;
        y = event->crossing.y;
        state = event->crossing.state;
      } else {
        x = event->motion.x;
        y = event->motion.y;
        state = event->motion.state;
      }
      // A repeat of the same position on the same face is dropped.
      if (x == g_last_x && y == g_last_y && g_hovered == id) return GDK_EVENT_STOP;
      g_last_x = x;
      g_last_y = y;
      // The position and hovered face are updated even when no event follows. An over event is
      // raised on entering a face, or on every move when it has the all-over flag, and never for
      // an insensitive widget.
      bool entering = g_hovered != id;
      g_hovered = id;
      if (!gtk_widget_is_sensitive(r.widget) || !(entering || (r.flags & kAllOver))) return GDK_EVENT_STOP;
      make_event(kOver, state_flags(state), snapshot_at(r, x, y));
      return GDK_EVENT_STOP;
    }
    case GDK_LEAVE_NOTIFY: {
      GdkEventCrossing& e = event->crossing;
      if (e.mode != GDK_CROSSING_NORMAL) return GDK_EVENT_STOP;
      g_last_x = g_last_y = -1;
      if (g_hovered == id) g_hovered = 0;
      // Leaving raises over with kAway, whatever the widget's sensitivity.
      make_event(kOver, kAway | state_flags(e.state), snapshot_at(r, e.x, e.y));
      return GDK_EVENT_STOP;
    }
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_BUTTON_RELEASE: {
      GdkEventButton& e = event->button;
      uint32_t flags = state_flags(e.state);
      bool press = e.type != GDK_BUTTON_RELEASE;
      // A press event's state does not yet hold its own button, nor has a release's state dropped
      // it, so the button is added or removed here; a synthetic event run at once keeps its given
      // flags.
      if (g_cached_modifiers < 0) flags = press ? (flags | button_flag(e.button)) : (flags & ~button_flag(e.button));
      uint32_t type;
      // Only the left button's double press becomes dbl-click; those of other buttons are dropped.
      if (e.type == GDK_2BUTTON_PRESS) {
        if (e.button != 1) return GDK_EVENT_STOP;
        type = kDblClick;
      } else {
        switch (e.button) {
          case 1: type = press ? kDown : kUp; break;
          case 2: type = press ? kMidDown : kMidUp; break;
          case 3: type = press ? kAltDown : kAltUp; break;
          // Buttons 8 and 9 are the aux button; any other number raises nothing.
          case 8:
          case 9: type = press ? kAuxDown : kAuxUp; break;
          default: return GDK_EVENT_STOP;
        }
      }
      make_event(type, flags, snapshot_at(r, e.x, e.y));
      return GDK_EVENT_STOP;
    }
    case GDK_SCROLL: {
      GdkEventScroll& e = event->scroll;
      double notches;
      // Up is one notch, down minus one, and a smooth scroll gives minus its vertical delta, so a
      // delta_y of 0.5 is -0.5 notches; other directions and zero are dropped.
      switch (e.direction) {
        case GDK_SCROLL_UP: notches = 1; break;
        case GDK_SCROLL_DOWN: notches = -1; break;
        case GDK_SCROLL_SMOOTH: notches = -e.delta_y; break;
        default: return GDK_EVENT_STOP;
      }
      if (notches == 0) return GDK_EVENT_STOP;
      Snapshot s = snapshot_at(r, e.x, e.y);
      s.has_picked = true;
      s.picked = cells::make_float(notches);
      make_event(kWheel, state_flags(e.state), s);
      return GDK_EVENT_STOP;
    }
    default: return GDK_EVENT_PROPAGATE;
  }
  (void)id;
}

// ---- Window changes --------------------------------------------------------------------------

gboolean handle_configure(FaceRecord& r, GdkEventConfigure& e) {
  uint32_t id = r.id;
  GtkAllocation a;
  gtk_widget_get_allocation(r.client, &a);
  int x = e.x, y = e.y;
  GdkRectangle frame;
  if (e.window) {
    gdk_window_get_frame_extents(e.window, &frame);
    x = frame.x;
    y = frame.y;
  }
  int width = e.width, height = e.height;
  bool moved = x != r.x || y != r.y;
  bool resized = width != r.width || height != r.height;
  bool first = r.width < 0;
  r.x = x;
  r.y = y;
  r.width = width;
  r.height = height;
  if (first) return GDK_EVENT_PROPAGATE;
  if (moved) {
    store_facet(r, "offset", static_cast<float>(x), static_cast<float>(y), false);
    Snapshot s;
    s.record = id;
    s.has_offset = true;
    s.x = static_cast<float>(x);
    s.y = static_cast<float>(y);
    make_event(kMove, 0, s);
  }
  // The move handler evaluates and may destroy the face, so the record is looked up again by id; a
  // dead one raises no resize.
  FaceRecord* again = record(id);
  if (resized && again) {
    // The client area is the window less the room above it.
    int client_h = height - (a.y > 0 ? a.y : 0);
    store_facet(*again, "size", static_cast<float>(width), static_cast<float>(client_h), again->size_is_pair);
    Snapshot s;
    s.record = id;
    s.has_offset = true;
    s.offset_is_pair = again->size_is_pair;
    s.x = static_cast<float>(width);
    s.y = static_cast<float>(client_h);
    make_event(kResize, 0, s);
  }
  return GDK_EVENT_PROPAGATE;
}

// Becoming iconified wins over becoming maximized, and leaving either state is a restore; one
// change raises at most one event.
gboolean handle_state(FaceRecord& r, GdkEventWindowState& e) {
  Snapshot s;
  s.record = r.id;
  GdkWindowState changed = e.changed_mask;
  GdkWindowState now = e.new_window_state;
  if ((changed & GDK_WINDOW_STATE_ICONIFIED) && (now & GDK_WINDOW_STATE_ICONIFIED)) {
    make_event(kMinimize, 0, s);
  } else if ((changed & GDK_WINDOW_STATE_MAXIMIZED) && (now & GDK_WINDOW_STATE_MAXIMIZED)) {
    make_event(kMaximize, 0, s);
  } else if (changed & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) {
    make_event(kRestore, 0, s);
  }
  return GDK_EVENT_PROPAGATE;
}

// ---- The quit message -------------------------------------------------------------------------

gboolean take_quit(gpointer) {
  // With no loop running, the posted flag stays set, and do_events schedules the quit again when
  // its loop starts.
  g_quit_source = 0;
  if (g_loops.empty()) return G_SOURCE_REMOVE;  // kept for the next loop
  g_quit_posted = false;
  g_main_loop_quit(g_loops.back());
  return G_SOURCE_REMOVE;
}

// With at most one source pending, two quits posted before it runs end only one loop.
void schedule_quit() {
  // Below the priority of input and redraws: the events already queued
  // come first.
  if (!g_quit_source) g_quit_source = g_idle_add_full(G_PRIORITY_LOW, take_quit, nullptr, nullptr);
}

// ---- Synthetic events ----------------------------------------------------------------------------

gboolean activate(gpointer data) {
  // The data packs the record id shifted left 8 bits with the event type in the low byte, so id 5
  // packs as 0x500 plus the type. The record is re-read here, so a window destroyed before a
  // queued call is skipped.
  uint32_t packed = GPOINTER_TO_UINT(data);
  FaceRecord* r = record(packed >> 8);
  if (!r || !r->is_window) return G_SOURCE_REMOVE;
  GtkWindow* w = GTK_WINDOW(r->widget);
  switch (packed & 0xFF) {
    case kMinimize: gtk_window_iconify(w); break;
    case kMaximize: gtk_window_maximize(w); break;
    // Restore undoes both minimize and maximize, then presents the window.
    default:
      gtk_window_deiconify(w);
      gtk_window_unmaximize(w);
      gtk_window_present(w);
      break;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

// ---- Dispatch ------------------------------------------------------------------------------------

int make_event(uint32_t type, uint32_t bits, Snapshot snapshot) {
  // The serial names the snapshot in g_live, where native_field finds it while the handler runs; 0
  // is skipped on wrap-around.
  snapshot.serial = ++g_serial;
  if (!snapshot.serial) snapshot.serial = ++g_serial;
  Cell ev = event::make_native(type, snapshot.serial, bits);
  g_live.push_back(snapshot);
  int loop_level = g_loop_level;
  int result = 1;
  stack::Mark saved = stack::mark();
  // Tracing is switched off during the handler and restored after it.
  bool tracing = trace::tracing;
  trace::tracing = false;
  try {
    Cell system_word = word::load("system");
    Cell system = *word::get(&system_word);
    // system/view/awake is looked up afresh for each event; when a step is not an object, or awake
    // is not a function, routine or native, nothing is called and the answer stays 1.
    const Cell* view = has_type(system, T_object) ? object::select_word(system, word::load("view")) : nullptr;
    const Cell* awake = view && has_type(*view, T_object) ? object::select_word(*view, word::load("awake")) : nullptr;
    if (awake && (has_type(*awake, T_function) || has_type(*awake, T_routine) || has_type(*awake, T_native))) {
      Cell fn = *awake;
      Cell out = cells::none_value;
      if (interp::call_with(fn, &ev, 1, &out)) {
        // Only an answer of the word stop makes the result 0.
        if (has_type(out, T_word) && symbol::resolve(word::symbol_of(out)) == symbol::resolve(symbol::make("stop")))
          result = 0;
      } else {
        interp::take_exit();
      }
    }
  } catch (const KivError&) {
  }
  // Errors raised by the handler are absorbed; in every case the data stack is cut back to its
  // mark and the snapshot is popped.
  interp::take_exit();
  stack::restore(saved);
  trace::tracing = tracing;
  g_live.pop_back();
  // When the handler closed the last window, window_closed_last lowered the loop level, so a quit
  // is posted for the loop that is running.
  if (g_loop_level < loop_level) post_quit();
  return result;
}

// The same lookup as make_event's, but only a function! is called, with no arguments, and its
// answer is ignored.
void refresh_screens() {
  stack::Mark saved = stack::mark();
  try {
    Cell system_word = word::load("system");
    Cell system = *word::get(&system_word);
    const Cell* view = has_type(system, T_object) ? object::select_word(system, word::load("view")) : nullptr;
    const Cell* platform =
        view && has_type(*view, T_object) ? object::select_word(*view, word::load("platform")) : nullptr;
    const Cell* fn = platform && has_type(*platform, T_object)
                         ? object::select_word(*platform, word::load("refresh-screens"))
                         : nullptr;
    if (fn && has_type(*fn, T_function)) {
      Cell f = *fn;
      Cell out = cells::none_value;
      if (!interp::call_with(f, nullptr, 0, &out)) interp::take_exit();
    }
  } catch (const KivError&) {
  }
  interp::take_exit();
  stack::restore(saved);
}

gboolean handle_input(uint32_t id, GdkEvent* event) {
  FaceRecord* r = record(id);
  // An unknown or dead record leaves the event to GTK.
  if (!r) return GDK_EVENT_PROPAGATE;
  // Events of a child's own window belong to the child.
  if (event->any.window && event->any.window != gtk_widget_get_window(r->widget) &&
      event->type != GDK_KEY_PRESS && event->type != GDK_KEY_RELEASE)
    return GDK_EVENT_PROPAGATE;
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_KEY_RELEASE: return handle_key(*r, event->key);
    case GDK_CONFIGURE: return handle_configure(*r, event->configure);
    case GDK_WINDOW_STATE: return handle_state(*r, event->window_state);
    // A close answered with stop also posts a quit; the delete itself is always stopped, so GTK
    // does not destroy the window on its own.
    case GDK_DELETE: {
      Snapshot s;
      s.record = id;
      if (make_event(kClose, 0, s) == 0) post_quit();
      return GDK_EVENT_STOP;
    }
    // Focus changes go on to GTK after the event is raised.
    case GDK_FOCUS_CHANGE: {
      Snapshot s;
      s.record = id;
      make_event(event->focus_change.in ? kFocus : kUnfocus, 0, s);
      return GDK_EVENT_PROPAGATE;
    }
    default: return handle_pointer(*r, event);
  }
}

bool do_events(bool no_wait) {
  if (!ready()) return false;
  // Real events must read their own state, so a caller's cached modifiers are set aside for the
  // loop and put back after it.
  int64_t saved = g_cached_modifiers;
  g_cached_modifiers = -1;
  bool taken = false;
  if (no_wait) {
    taken = g_main_context_iteration(nullptr, FALSE);
  } else {
    // Loops nest: each call pushes its GMainLoop and take_quit ends the innermost. A quit posted
    // while no loop ran is scheduled as this loop starts.
    ++g_loop_level;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_loops.push_back(loop);
    if (g_quit_posted) schedule_quit();
    taken = true;
    g_main_loop_run(loop);
    g_loops.pop_back();
    g_main_loop_unref(loop);
    // A quit that no closing asked for (exit-event-loop) leaves nothing
    // to answer.
    if (g_pending_exits > 0) --g_pending_exits;
    if (g_pending_exits > 0) post_quit();
  }
  g_cached_modifiers = saved;
  return taken;
}

void post_quit() {
  // Flags the quit and schedules its idle source if none is pending.
  g_quit_posted = true;
  schedule_quit();
}

void window_closed_last() {
  // The level drops at once so that make_event sees the change and posts the quit; the loop end
  // this closing needs is counted for do_events.
  ++g_pending_exits;
  --g_loop_level;
}

bool send_event(const Cell& ev, bool queued) {
  // The event's data2 is a block whose cells 0, 2 and 3 hold face, offset and picked; without one
  // the event cannot be sent.
  if (!event::synthetic(ev) || !ev.data2) return false;
  Cell b{T_block, 0, ev.data2, 0};
  Cell face = *block::cell_at(b, 0);
  Cell offset = *block::cell_at(b, 2);
  Cell picked = *block::cell_at(b, 3);
  FaceRecord* r = record_of_face(face);
  if (!r) return false;
  uint32_t id = r->id;
  uint32_t type = ev.data1;
  uint32_t flags = ev.data3 & kFlagMask;
  // Minimize, maximize and restore go to the window itself, now or from an idle call; they need a
  // window face and honour its no-min and no-max flags.
  if (type >= kMinimize && type <= kRestore) {
    if (!r->is_window) return false;
    if (type == kMinimize && (r->flags & kNoMin)) return false;
    if (type == kMaximize && (r->flags & kNoMax)) return false;
    gpointer data = GUINT_TO_POINTER((id << 8) | type);
    if (queued) g_idle_add(activate, data);
    else activate(data);
    return true;
  }
  GdkWindow* window = gtk_widget_get_window(r->widget);
  if (!window) return false;
  guint state = 0;
  // The flag bits become a GDK state mask, the inverse of modifier_flags and of button_flags for
  // the first three buttons.
  if (flags & kControl) state |= GDK_CONTROL_MASK;
  if (flags & kShift) state |= GDK_SHIFT_MASK;
  if (flags & kAlt) state |= GDK_MOD1_MASK;
  if (flags & kButtonDown) state |= GDK_BUTTON1_MASK;
  if (flags & kMidButtonDown) state |= GDK_BUTTON2_MASK;
  if (flags & kAltButtonDown) state |= GDK_BUTTON3_MASK;
  // The offset is in client coordinates; a window adds the client's allocation back, the inverse
  // of client_point.
  float x = 0, y = 0;
  if (has_type(offset, T_pair)) {
    x = static_cast<float>(pair::x(offset));
    y = static_cast<float>(pair::y(offset));
  } else if (has_type(offset, T_point2d)) {
    x = point2d::x(offset);
    y = point2d::y(offset);
  }
  if (r->is_window) {
    GtkAllocation a;
    gtk_widget_get_allocation(r->client, &a);
    x += static_cast<float>(a.x);
    y += static_cast<float>(a.y);
  }
  GdkEvent* e = nullptr;
  // Fills a button event of type t at the offset, with the translated state.
  auto button_event = [&](GdkEventType t, guint button) {
    e = gdk_event_new(t);
    e->button.button = button;
    e->button.x = x;
    e->button.y = y;
    e->button.state = state;
  };
  switch (type) {
    case kDown: button_event(GDK_BUTTON_PRESS, 1); break;
    case kUp: button_event(GDK_BUTTON_RELEASE, 1); break;
    case kMidDown: button_event(GDK_BUTTON_PRESS, 2); break;
    case kMidUp: button_event(GDK_BUTTON_RELEASE, 2); break;
    case kAltDown: button_event(GDK_BUTTON_PRESS, 3); break;
    case kAltUp: button_event(GDK_BUTTON_RELEASE, 3); break;
    case kAuxDown: button_event(GDK_BUTTON_PRESS, 8); break;
    case kAuxUp: button_event(GDK_BUTTON_RELEASE, 8); break;
    case kDblClick: button_event(GDK_2BUTTON_PRESS, 1); break;
    case kWheel: {
      e = gdk_event_new(GDK_SCROLL);
      // Only an integer picked gives notches; the delta is negated, so handle_pointer reads picked
      // 3 back as 3 notches.
      double n = has_type(picked, T_integer) ? static_cast<int32_t>(picked.data2) : 0;
      e->scroll.direction = GDK_SCROLL_SMOOTH;
      e->scroll.delta_y = -n;
      e->scroll.x = x;
      e->scroll.y = y;
      e->scroll.state = state;
      break;
    }
    case kOver:
      if (flags & kAway) {
        e = gdk_event_new(GDK_LEAVE_NOTIFY);
        e->crossing.x = x;
        e->crossing.y = y;
        e->crossing.mode = GDK_CROSSING_NORMAL;
        e->crossing.state = state;
      } else {
        e = gdk_event_new(GDK_MOTION_NOTIFY);
        e->motion.x = x;
        e->motion.y = y;
        e->motion.state = state;
        // The move is new, whatever the last position was.
        g_last_x = g_last_y = -1;
      }
      break;
    case kKey:
    case kKeyDown:
    case kKeyUp: {
      // Keys are sent to windows only. The low 16 bits of data3 are the character; the first
      // keymap entry for its keyval gives a hardware keycode, which unshifted_char translates.
      if (!r->is_window) return false;
      uint32_t c = ev.data3 & 0xFFFFu;
      e = gdk_event_new(type == kKeyUp ? GDK_KEY_RELEASE : GDK_KEY_PRESS);
      e->key.keyval = gdk_unicode_to_keyval(c);
      e->key.state = state;
      GdkKeymapKey* keys = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_window_get_display(window)),
                                            e->key.keyval, &keys, &n) && n > 0)
        e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      g_free(keys);
      break;
    }
    default: return false;
  }
  // The event holds its own reference to the window, released by gdk_event_free.
  e->any.window = GDK_WINDOW(g_object_ref(window));
  e->any.send_event = TRUE;
  gdk_event_set_device(e, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window))));
  if (queued) {
    gdk_event_put(e);
  } else {
    int64_t saved = g_cached_modifiers;
    // For the call only, the key's own flag bits, masked, replace the state GDK would report; the
    // previous value is put back after it.
    if (type == kKey || type == kKeyDown || type == kKeyUp) g_cached_modifiers = flags & 0x73C00000u;
    if (type == kKey) {
      // A typed character alone: no key-down before it.
      Snapshot s;
      s.record = id;
      uint32_t c = ev.data3 & 0xFFFFu;
      make_event(kKey, c | (g_cached_modifiers >= 0 ? static_cast<uint32_t>(g_cached_modifiers) : 0), s);
    } else {
      handle_input(id, e);
    }
    g_cached_modifiers = saved;
  }
  // Freed in both cases, since gdk_event_put queues a copy.
  gdk_event_free(e);
  return true;
}

}  // namespace kiv::backend

// ---- Fields of native events --------------------------------------------------------------------

namespace kiv::event {

// Fields come from the innermost snapshot whose serial matches the event, so they exist only while
// make_event dispatches it; at any other time every field answers false.
bool native_field(const Cell& ev, int field, Cell* out) {
  using backend::g_live;
  const backend::Snapshot* s = nullptr;
  for (auto it = g_live.rbegin(); it != g_live.rend(); ++it)
    if (it->serial == ev.data2) {
      s = &*it;
      break;
    }
  if (!s) return false;
  backend::FaceRecord* r = backend::record(s->record);
  switch (field) {
    case kFieldFace:
      if (!r) return false;
      *out = backend::face_of(*r);
      return true;
    // Window walks the parent ids up to the top-level record; a dead record on the way gives
    // false.
    case kFieldWindow: {
      while (r && r->parent) r = backend::record(r->parent);
      if (!r) return false;
      *out = backend::face_of(*r);
      return true;
    }
    // Offset is a pair when the snapshot says so, its floats truncated, otherwise a point2d.
    case kFieldOffset:
      if (!s->has_offset) return false;
      *out = s->offset_is_pair ? pair::make(static_cast<int32_t>(s->x), static_cast<int32_t>(s->y))
                               : point2d::make(s->x, s->y);
      return true;
    case kFieldPicked:
      if (!s->has_picked) return false;
      *out = s->picked;
      return true;
    default: return false;
  }
}

}  // namespace kiv::event
