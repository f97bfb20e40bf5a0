// port!: an object that stands for an external resource handled by a
// scheme. The type does no I/O itself: make builds the port from a spec
// and binds it to its scheme's actor (an object whose fields are action
// handlers), and every series and I/O action applied to a port calls the
// actor's function of the same name with the action's own argument list:
// the port, the mandatory arguments, then for each refinement a logic!
// telling whether it was used followed by its arguments (none when not).
// read runs open, copy and close; write runs open/write, insert, copy and
// close.
//
// A port cell has the object! layout; ports made here carry class id 2.
#include <initializer_list>

#include "runtime/core/cells.h"
#include "runtime/core/context.h"
#include "runtime/core/datatype.h"
#include "runtime/core/error.h"
#include "runtime/core/symbol.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/block.h"
#include "runtime/datatypes/inits.h"
#include "runtime/datatypes/object.h"
#include "runtime/evaluator/interpreter.h"
#include "runtime/core/stack.h"

namespace kiv::port {

namespace {

constexpr uint32_t kPortClassId = 2;
// The most cells an action hands its handler (find: 16).
constexpr int kMaxForwarded = 20;

// The field [name] of an object, or the shared none cell.
const Cell* field(const Cell& obj, const char* name) { return object::select_word(obj, word::load(name)); }

void set_field(const Cell& obj, const char* name, const Cell& value) {
  context::put(object::context_of(obj), symbol::make(name), value);
}

// system/<path...>: the library's objects that ports are made from.
Cell system_field(std::initializer_list<const char*> path) {
  Cell v = *interp::word_value(word::load("system"));
  for (const char* name : path) {
    if (!object::is_object_type(type_of(v))) return cells::none_value;
    v = *field(v, name);
  }
  return v;
}

// The scheme entry named [scheme] in system/schemes: a block of name and
// entry pairs (names compared at the name positions only), or an object.
Cell find_scheme(const Cell& scheme) {
  Cell schemes = system_field({"schemes"});
  if (object::is_object_type(type_of(schemes))) return *object::select_word(schemes, scheme);
  if (!has_type(schemes, T_block)) return cells::none_value;
  int32_t head = series_head(schemes) < 0 ? 0 : series_head(schemes);
  for (int32_t i = head;; i += 2) {
    if (static_cast<uint32_t>(i + 1) >= memory::buffer_of(series_node(schemes))->length()) break;
    Cell name = *block::cell_at(schemes, i);
    if (word::any_word_type(type_of(name)) && symbol::resolve(name.data2) == symbol::resolve(scheme.data2))
      return *block::cell_at(schemes, i + 1);
  }
  return cells::none_value;
}

// ---- Forwarding -------------------------------------------------------------

// The cells an action hands its handler after the port, in spec order.
struct Args {
  Cell cells[kMaxForwarded];
  int count = 0;

  Args& value(const Cell& c) {
    cells[count++] = c;
    return *this;
  }
  Args& flag(bool on) { return value(cells::make_logic(on)); }
  // A refinement with one argument: its logic, then the cell or none.
  Args& refinement(const Cell* c) {
    flag(c != nullptr);
    return value(c ? *c : cells::none_value);
  }
  // A count (/part, /dup) held as an integer: none when [n] is [unused].
  Args& count_refinement(bool on, int32_t n) {
    flag(on);
    return value(on ? cells::make_integer(n) : cells::none_value);
  }
};

Cell get_actor(const Cell& port) {
  Cell actor = *field(port, "actor");
  if (!has_type(actor, T_object)) fire(Err::access_invalid_port);
  return actor;
}

// Calls the actor's handler for [action] with the port and [args];
// answers false when an exit (break, throw ...) left the handler, its
// result in [out] otherwise.
bool forward(int action, const Cell& port, const Args& args, Cell* out) {
  Cell actor = get_actor(port);
  const char* name = datatype::action_name(action);
  uint32_t symbol = symbol::make(name);
  Cell handler = *object::select_word(actor, word::make_global(symbol));
  if (!has_type(handler, T_function)) fire(Err::access_no_port_action);

  Cell* slot = stack::push(handler);
  stack::push_frame(stack::kFunctionFrame | stack::kInterpreted, symbol);
  stack::top_frame()->callee_context = handler.data1;
  // The cells go to the handler's arguments and refinements in order;
  // a handler that declares fewer takes fewer, one that declares more
  // gets false and none for the rest.
  memory::Node dnode = series_node(interp::fn::descriptor(handler));
  uint32_t n = memory::buffer_of(dnode)->length();
  int given = -1;  // the port comes first
  int32_t locals = 0;
  for (uint32_t i = 0; i < n; ++i) {
    Cell e = reinterpret_cast<Cell*>(memory::buffer_of(dnode)->head_ptr())[i];
    bool refinement = has_type(e, T_refinement);
    if (has_type(e, T_integer)) {
      locals = static_cast<int32_t>(e.data2);
      continue;
    }
    if (!refinement && !(has_type(e, T_typeset) && interp::fn::arg_kind(e) != interp::fn::kReturnSpec)) continue;
    if (given < 0) stack::push(port);
    else if (given < args.count) stack::push(args.cells[given]);
    else stack::push(refinement ? cells::false_value : cells::none_value);
    ++given;
  }
  if (locals > 0) {
    stack::push(cells::false_value);
    for (int32_t i = 1; i < locals; ++i) stack::push(cells::none_value);
  }
  if (!interp::call_function(handler, memory::kNullNode)) return false;
  stack::unwind();
  *out = stack::top[-1];
  stack::top = slot;
  return true;
}

// A forwarded call whose result is pushed and answered; after an exit the
// cell holds none and the exit goes on.
Cell* forward_push(int action, const Cell& port, const Args& args) {
  Cell* result = stack::push(cells::none_value);
  forward(action, port, args, result);
  return result;
}

// A forwarded call whose result replaces the action's first argument
// cell (the actions whose entry point leaves it there).
void forward_in_place(int action, Cell* port, const Args& args) {
  Cell result;
  if (forward(action, *port, args, &result)) *port = result;
}

// The navigation actions read the frame: the port, and for at, skip the
// offset.
template <int A>
Cell* on_frame() {
  Args args;
  if (A == A_at || A == A_skip) args.value(*stack::arg(1));
  Cell result;
  if (forward(A, *stack::arg(0), args, &result)) *stack::arguments = result;
  return stack::arguments;
}

template <int A>
Cell* unary(Cell* port) {
  return forward_push(A, *port, Args{});
}

// ---- The actions -------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int) {
  Cell* spec_obj = stack::push(cells::none_value);
  if (has_type(*spec, T_object)) {
    object::deep_copy(spec, spec_obj, false, nullptr, false);
  } else {
    Cell* parts = stack::push(system_field({"standard", "url-parts"}));
    if (!has_type(*parts, T_object)) fire(Err::access_invalid_spec, *spec);
    *spec_obj = *object::make(parts, spec, T_object);
  }
  Cell scheme = object::word_count(*spec_obj) ? *object::values(*spec_obj) : cells::none_value;
  if (!has_type(scheme, T_word)) fire(Err::access_no_scheme, *spec);

  Cell* proto_port = stack::push(system_field({"standard", "port"}));
  if (!has_type(*proto_port, T_object)) fire(Err::access_invalid_port);
  Cell* port = stack::push(cells::none_value);
  object::deep_copy(proto_port, port, false, nullptr, false);
  port->header = T_port;
  port->data2 = kPortClassId;
  *context::owner_of(object::context_of(*port)) = *port;
  set_field(*port, "spec", *spec_obj);
  set_field(*port, "scheme", scheme);

  Cell entry = find_scheme(scheme);
  if (!has_type(entry, T_object)) fire(Err::access_unknown_scheme, *spec);
  Cell actor = *field(entry, "actor");
  if (!has_type(actor, T_object) && !has_type(actor, T_handle)) fire(Err::access_invalid_actor);
  set_field(*port, "actor", actor);
  return port;
}

int32_t mold(Cell* port, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent) {
  return object::mold_with_prefix(port, buffer, only, all, flat, part, limit, indent, "make port! [");
}

int32_t form(Cell* port, Cell* buffer, Cell* part, int32_t limit) {
  return object::mold_with_prefix(port, buffer, false, false, false, part, limit, 0, "make port! [");
}

// append and insert: the value; /part; /only; /dup.
template <int A>
Cell* insert(Cell* port, Cell* value, int32_t part, bool only, int32_t dup, bool) {
  Args args;
  args.value(*value).count_refinement(part >= 0, part).flag(only).count_refinement(dup > 1, dup);
  forward_in_place(A, port, args);
  return port;
}

Cell* change(Cell* port, Cell* value, int32_t part, bool only, int32_t dup) {
  Args args;
  args.value(*value).count_refinement(part >= 0, part).flag(only).count_refinement(dup > 1, dup);
  forward_in_place(A_change, port, args);
  return port;
}

Cell* copy(Cell* port, Cell*, Cell* part, bool deep, Cell* types) {
  Args args;
  args.refinement(part).flag(deep).refinement(types);
  return forward_push(A_copy, *port, args);
}

Cell* find(Cell* port, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
           Cell* skip, bool last, bool reverse, bool tail, bool match) {
  Args args;
  args.value(*value).refinement(part).flag(only).flag(case_sensitive).flag(same).flag(any);
  args.refinement(with).refinement(skip).flag(last).flag(reverse).flag(tail).flag(match);
  return forward_push(A_find, *port, args);
}

Cell* select(Cell* port, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse) {
  Args args;
  args.value(*value).refinement(part).flag(only).flag(case_sensitive).flag(same).flag(any);
  args.refinement(with).refinement(skip).flag(last).flag(reverse);
  return forward_push(A_select, *port, args);
}

// The integer held by the handler's result; anything else answers none.
int32_t length(Cell* port) {
  Cell* result = forward_push(A_length_q, *port, Args{});
  return has_type(*result, T_integer) ? static_cast<int32_t>(result->data2) : -1;
}

Cell* move(Cell* port, Cell* target, Cell* part) {
  Args args;
  args.value(*target).refinement(part);
  return forward_push(A_move, *port, args);
}

Cell* pick(Cell* port, int32_t, Cell* index) { return forward_push(A_pick, *port, Args{}.value(*index)); }

Cell* poke(Cell* port, int32_t, Cell* value, Cell* index) {
  return forward_push(A_poke, *port, Args{}.value(*index).value(*value));
}

Cell* put(Cell* port, Cell* key, Cell* value, bool case_sensitive) {
  return forward_push(A_put, *port, Args{}.value(*key).value(*value).flag(case_sensitive));
}

Cell* remove(Cell* port, Cell* part, Cell* key) {
  Args args;
  args.refinement(part).refinement(key);
  forward_in_place(A_remove, port, args);
  return port;
}

Cell* reverse(Cell* port, Cell* part, Cell* skip) {
  Args args;
  args.refinement(part).refinement(skip);
  forward_in_place(A_reverse, port, args);
  return port;
}

Cell* sort(Cell* port, bool case_sensitive, Cell* skip, Cell* comparator, Cell* part, bool all, bool reverse,
           bool stable) {
  Args args;
  args.flag(case_sensitive).refinement(skip).refinement(comparator).refinement(part).flag(all).flag(reverse);
  args.flag(stable);
  return forward_push(A_sort, *port, args);
}

Cell* swap(Cell* port, Cell* other) {
  forward_in_place(A_swap, port, Args{}.value(*other));
  return port;
}

Cell* take(Cell* port, Cell* part, bool deep, bool last) {
  Args args;
  args.refinement(part).flag(deep).flag(last);
  return forward_push(A_take, *port, args);
}

Cell* trim(Cell* port, bool head, bool tail, bool automatic, bool lines, bool all, Cell* with) {
  Args args;
  args.flag(head).flag(tail).flag(automatic).flag(lines).flag(all).refinement(with);
  forward_in_place(A_trim, port, args);
  return port;
}

Cell* modify(Cell* port, Cell* field_word, Cell* value, bool case_sensitive) {
  Args args;
  args.value(*field_word).value(*value).flag(case_sensitive);
  forward_in_place(A_modify, port, args);
  return port;
}

Cell* open(Cell* port, bool new_, bool read, bool write, bool seek, Cell* allow) {
  Args args;
  args.flag(new_).flag(read).flag(write).flag(seek).refinement(allow);
  return forward_push(A_open, *port, args);
}

Cell* rename(Cell* port, Cell* to) { return forward_push(A_rename, *port, Args{}.value(*to)); }

// open (/seek when read/seek was used), copy (/part when read/part was
// used), close; the copy's result is read's.
Cell* read(Cell* port, Cell* part, Cell* seek, bool, bool, bool, Cell*) {
  Cell* p = stack::push(*port);
  Cell* result = stack::push(cells::none_value);
  Cell ignored;
  if (!forward(A_open, *p, Args{}.flag(false).flag(false).flag(false).flag(seek != nullptr).refinement(nullptr),
               &ignored))
    return result;
  if (!forward(A_copy, *p, Args{}.refinement(part).flag(false).refinement(nullptr), result)) return result;
  forward(A_close, *p, Args{}, &ignored);
  return result;
}

// open/write (and /seek), insert the data (with /part when the part is an
// integer!), copy (with write's /part), close; the copy's result is
// write's.
Cell* write(Cell* port, Cell* data, bool, bool, bool, bool, Cell* part, Cell* seek, Cell*, Cell*) {
  Cell* p = stack::push(*port);
  Cell* d = stack::push(*data);
  Cell* result = stack::push(cells::none_value);
  Cell ignored;
  if (!forward(A_open, *p, Args{}.flag(false).flag(false).flag(true).flag(seek != nullptr).refinement(nullptr),
               &ignored))
    return result;
  bool count = part && has_type(*part, T_integer);
  Args insert_args;
  insert_args.value(*d).count_refinement(count, count ? static_cast<int32_t>(part->data2) : 0);
  insert_args.flag(false).count_refinement(false, 0);
  if (!forward(A_insert, *p, insert_args, &ignored)) return result;
  if (!forward(A_copy, *p, Args{}.refinement(part).flag(false).refinement(nullptr), result)) return result;
  forward(A_close, *p, Args{}, &ignored);
  return result;
}

}  // namespace

}  // namespace kiv::port

namespace kiv {

void init_type_port() {
  using namespace port;
  datatype::register_type(datatype::Registration(T_port, "port!")
                              .own<A_make>(make)
                              .own<A_form>(form)
                              .own<A_mold>(mold)
                              .inherit({A_reflect, A_eval_path, A_compare})
                              .own<A_append>(insert<A_append>)
                              .own<A_at>(on_frame<A_at>)
                              .own<A_back>(on_frame<A_back>)
                              .own<A_change>(change)
                              .own<A_clear>(unary<A_clear>)
                              .own<A_copy>(copy)
                              .own<A_find>(find)
                              .own<A_head>(on_frame<A_head>)
                              .own<A_head_q>(on_frame<A_head_q>)
                              .own<A_index_q>(on_frame<A_index_q>)
                              .own<A_insert>(insert<A_insert>)
                              .own<A_length_q>(length)
                              .own<A_move>(move)
                              .own<A_next>(on_frame<A_next>)
                              .own<A_pick>(pick)
                              .own<A_poke>(poke)
                              .own<A_put>(put)
                              .own<A_remove>(remove)
                              .own<A_reverse>(reverse)
                              .own<A_select>(select)
                              .own<A_sort>(sort)
                              .own<A_skip>(on_frame<A_skip>)
                              .own<A_swap>(swap)
                              .own<A_tail>(on_frame<A_tail>)
                              .own<A_tail_q>(on_frame<A_tail_q>)
                              .own<A_take>(take)
                              .own<A_trim>(trim)
                              .own<A_create>(unary<A_create>)
                              .own<A_close>(unary<A_close>)
                              .own<A_delete_>(unary<A_delete_>)
                              .own<A_modify>(modify)
                              .own<A_open>(open)
                              .own<A_query>(unary<A_query>)
                              .own<A_read>(read)
                              .own<A_rename>(rename)
                              .own<A_update>(unary<A_update>)
                              .own<A_write>(write));
}

}  // namespace kiv
