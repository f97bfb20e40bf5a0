// error!: the object that every failure of the system becomes, and the
// error catalog that names and numbers every failure.
//
// An error! is an object (the object! cell layout, class id 1, no events
// record) over a context of ten fields, in this order: code (integer!), type
// (the category word, bound to the catalog's errors object), id (the id
// word, bound to its category object), arg1, arg2, arg3, near (the code
// position where it arose), where (the name of the function that raised
// it), stack (an integer! call-stack position once thrown, a block of frame
// names once captured) and files (a block of source files once captured).
//
// The catalog, system/catalog/errors, is an object with one field per
// category (throw, note, syntax, script, math, access, reserved1,
// reserved2, user, internal); each category object holds code (its number),
// type (its title) and then one field per id whose value is the message: a
// string!, a block of strings and argument words, or (user/message) the
// word arg1. Error numbers are category position x 100 + id position - 2
// (the first id sits at position 2, after code and type).
//
// The catalog and the prototype system/standard/error are built by init()
// from runtime/core/error_catalog.def, or on first use.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/error.h"
#include "runtime/core/memory.h"

namespace kiv::error {

enum Field : int32_t { kCode = 0, kType, kId, kArg1, kArg2, kArg3, kNear, kWhere, kStack, kFiles, kFieldCount };

// Fixed class ids of the catalog objects and of the prototype.
inline constexpr uint32_t kErrorsClassId = 184;
inline constexpr uint32_t kFirstCategoryClassId = 186;
inline constexpr uint32_t kPrototypeClassId = 245;
// The part limits of the Near and Files lines and of each message argument.
inline constexpr int32_t kNearLimit = 40;
inline constexpr int32_t kArgumentLimit = 80;

// Services of the evaluator and the lexer. Each is null until installed;
// without one the corresponding part of an error stays empty.
struct Hooks {
  // Loads exactly one value from a string! (the lexer); answers false when
  // the text is not one value.
  bool (*load_one)(const Cell* text, Cell* out) = nullptr;
  // The interpreter's current code position (a block at its index), or
  // unset when nothing is being evaluated.
  Cell (*code_position)() = nullptr;
  // The name word of the nearest named call frame.
  Cell (*function_name)() = nullptr;
  // Appends to [block] the name words of the call frames up to the
  // recorded [position].
  void (*trace_frames)(int32_t depth, const Cell* block, int32_t position) = nullptr;
  // Writes the same names into [buffer] separated by spaces; answers the
  // limit left.
  int32_t (*form_trace)(int32_t depth, const Cell* position, Cell* buffer, int32_t limit) = nullptr;
  // system/state/stack-trace: the trace depth, 0 when it is not an
  // integer above 0.
  int32_t (*stack_trace_depth)() = nullptr;
  // system/state/source-files: a block, or none.
  Cell (*source_files)() = nullptr;
};
extern Hooks hooks;

// Builds the catalog and the prototype once (after the runtime words).
void init();
// The catalog object (system/catalog/errors) and the prototype error
// object (system/standard/error).
const Cell* catalog();
const Cell* prototype();
// The category object at [position] of the catalog.
Cell category(int32_t position);

// A new error from the category and id words (looked up by name) with up
// to three arguments (null when absent); pushed on the data stack.
Cell* create(const Cell* category_word, const Cell* id_word, const Cell* arg1, const Cell* arg2,
             const Cell* arg3);
// A new error of the catalogued [id] with [argc] arguments; pushed.
Cell* create(Err id, const Cell* args, int argc);
// The error! value of a raised KivError, for the sites that catch one: its
// arguments, and the where, near and call depth captured when it was
// raised.
Cell* from_kiv_error(const KivError& e);

// The field cell of an error (valid until the next allocation).
Cell* field(const Cell& error, Field f);
// Stores [value] in the where field while it holds none.
void set_where(const Cell* error, const Cell& value);
uint32_t type_symbol(const Cell& error);
uint32_t id_symbol(const Cell& error);
inline int32_t stack_field_index() { return kStack; }
// The word naming the [n]-th (0-based) argument of the function being
// called, or <anon>.
Cell argument_word(int32_t n);
// Turns an integer! stack field into the block of call-frame names, and
// copies the source files list into the files field.
void capture_stack(const Cell* error);

// Appends a block message (strings as they are, argument words as their
// field's value); answers the limit left.
int32_t form_message(const Cell* message, Cell* buffer, const Cell* error, int32_t limit);

// The error! actions.
Cell* make(Cell* proto, Cell* spec, int type);
int32_t form(Cell* error, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* error, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);
int32_t compare(Cell* a, Cell* b, int op);

}  // namespace kiv::error
