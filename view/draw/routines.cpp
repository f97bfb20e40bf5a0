// The drawing routines of system/view/platform, and the face painter the
// window backend calls from a widget's draw signal.
#include "library/routines.h"

#include "runtime/core/cells.h"
#include "runtime/core/error.h"
#include "runtime/core/ownership.h"
#include "runtime/datatypes/image.h"
#include "runtime/datatypes/libraries.h"
#include "runtime/core/stack.h"
#include "view/draw/engine.h"
#include "view/draw/face_paint.h"
#include "view/draw/text.h"
#include "view/draw/values.h"

namespace kiv::routines {

// draw-image image cmds: the pass onto the image, whose owner then hears
// of the change as a poke of the whole image.
void view_draw_image() {
  Cell* a = stack::arguments;
  if (image::width(a[0]) == 0 || image::height(a[0]) == 0) return;
  libraries::need(libraries::LibraryGroup::gui);
  draw::draw_on_image(a[0], a[1], false);
  ownership::check(&a[0], ownership::Event::poke, nullptr, -1, -1);
}

// draw-face face cmds: only inside the paint of that face's window; the
// block's errors are printed and go no further.
void view_draw_face() {
  Cell* a = stack::arguments;
  draw::WindowPaint* paint = draw::current_paint;
  if (paint && paint->face.data1 == a[0].data1) {
    Cell* saved = stack::top;
    try {
      draw::parse_draw(*paint->context, a[1], true);
    } catch (const draw::Abandon&) {
    } catch (const KivError&) {
    }
    stack::top = saved;
  }
  a[0] = cells::unset_value;
}

void view_text_box_metrics() {
  Cell* a = stack::arguments;
  Cell* type = draw::val::field(a[0], draw::val::sym("type"));
  if (!type || !draw::val::is_word(*type, draw::val::sym("rich-text")))
    fire(Err::script_face_type, type ? *type : cells::none_value);
  Cell* text = draw::val::field(a[0], draw::val::sym("text"));
  if (!text || !has_type(*text, T_string)) {
    a[0] = cells::none_value;
    return;
  }
  libraries::need(libraries::LibraryGroup::gui);
  a[0] = draw::text_box_metrics(a[0], a[1], static_cast<int32_t>(a[2].data2));
}

// Drawing is done in software: there is no device to switch. The caches
// are made again on their next use (not while a pass holds them).
void view_toggle_gpu() {
  if (draw::open_passes == 0) draw::clear_font_cache();
  stack::arguments[0] = cells::unset_value;
}

}  // namespace kiv::routines

namespace kiv::draw {

void paint_face(cairo_t* cr, Cell face, int width, int height, void (*drawing)(uint32_t), uint32_t id) {
  Cell* held = stack::push(face);
  Context c;
  begin(c, cr, width, height);
  WindowPaint paint{&c, *held};
  WindowPaint* outer = current_paint;
  current_paint = &paint;
  auto close = [&] {
    current_paint = outer;
    end(c);
    stack::top = held;
  };
  try {
    paint_face_look(c, *held);
    Cell* cmds = val::field(*held, val::sym("draw"));
    if (cmds && has_type(*cmds, T_block)) {
      Cell block = *cmds;
      parse_draw(c, block, true);
    } else if (drawing) {
      drawing(id);
    }
  } catch (const Abandon&) {
  } catch (const KivError&) {
    // A paint never raises into the window backend.
  } catch (...) {
    close();
    throw;
  }
  close();
}

}  // namespace kiv::draw
