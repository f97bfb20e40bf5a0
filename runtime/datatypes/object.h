// object!: a context of kind object with `self`, a class id naming its
// shape, and an optional events record naming its change handlers.
//
// Object cell (error! and port! share it): header the type id; data1 the
// context node (its owner cell holds the object itself); data2 the class
// id; data3 the node of the events record, 0 when the object has none.
//
// Class ids: objects made at run time draw from a counter that starts at
// 1,000,000 (the first one gets 1,000,001); error! values carry 1; objects
// built by compiled code carry fixed ids below 1,000,000. A copy keeps the
// class id of its source unless it gained fields, so compiled code may read
// the fields of an object of a known class by index.
//
// Events record: a two-cell block, cell 0 for on-change*, cell 1 for
// on-deep-change*. Each cell is tagged pair! and holds in data1 the
// handler field's index << 16 OR the handler's local-slot count (an index
// of -1, every upper bit set, meaning no handler), and in data2 the node of
// the spec block the count was computed for (0 when not yet computed).
//
// Handlers run through the evaluator, which installs the hooks below; until
// then an event finds no one to call and is dropped.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/memory.h"

namespace kiv::object {

inline constexpr uint32_t kFirstClassId = 1000000;
inline constexpr uint32_t kErrorClassId = 1;
// Events record: the index part of a slot without handler.
inline constexpr int32_t kNoHandler = -1;
// Callback classes passed to the evaluator for the tracer.
inline constexpr int kOnChangeCallback = 8;
inline constexpr int kOnDeepChangeCallback = 16;

// Services of the evaluator. Each is null until the evaluator installs it.
struct Hooks {
  // Calls the function! [handler] whose arguments and local slots are the
  // cells from [first_arg] to the data-stack top: opens a function frame
  // named by [name] over the handler's context, runs it with [self_ctx] as
  // the `self` context and [callback_class] for the tracer, and closes the
  // frame. The caller drops the cells afterwards.
  void (*call_handler)(const Cell* handler, memory::Node self_ctx, const Cell* name, int callback_class,
                       Cell* first_arg) = nullptr;
  // Evaluates a block for its effects (make object! from a block, make
  // error! from a block of set-words).
  void (*eval_block)(const Cell* block) = nullptr;
};
extern Hooks hooks;

// ---- Small accessors ------------------------------------------------------

inline memory::Node context_of(const Cell& obj) { return obj.data1; }
inline uint32_t class_id(const Cell& obj) { return obj.data2; }
inline memory::Node events_of(const Cell& obj) { return obj.data3; }
// object!, error! or port!: the types with the object layout.
bool is_object_type(int type);

uint32_t new_class_id();
// Sets the counter (start-up code that restores fixed ids uses it).
void set_class_counter(uint32_t value);
// The index of the word's symbol in the object (canonical match), or -1.
int32_t find_word(const Cell& obj, const Cell& word);
// The field's value cell, or the shared none cell when absent.
const Cell* select_word(const Cell& obj, const Cell& word);
// The word at [index] of a context's word list.
Cell* word_at(memory::Node ctx, int32_t index);
Cell* first_word(const Cell& obj);
// The first value cell of the object's context.
Cell* values(const Cell& obj);
uint32_t word_count(const Cell& obj);
// Clears the new-line marker of every cell of the buffer, head to tail.
void clear_new_lines(memory::Node node);
// Clears the changed mark of every word of the context's word list.
void clear_changed_marks(memory::Node ctx);
bool word_of_class(const Cell& word, uint32_t class_id);
bool value_of_class(memory::Node ctx, int32_t index, uint32_t class_id);
bool has_deep_handler(const Cell& obj);

// The handler index and local-slot count of events-record slot [which]
// (0 on-change*, 1 on-deep-change*).
int32_t handler_index(memory::Node events, int which);
int32_t handler_locals(memory::Node events, int which);

// ---- Construction and events ----------------------------------------------

// Writes into [cell] a new object! over a new context of [size] words
// (self, kind object), class id 0, no events. [cell] must stay reachable
// (a data-stack cell or a rooted one).
Cell* init_cell(Cell* cell, uint32_t size);
// The same on a new data-stack cell.
Cell* push_new(uint32_t size);
memory::Node make_events_record(memory::Node spec1, memory::Node spec2, int32_t index1, int32_t count1,
                                int32_t index2, int32_t count2);
// Scans the context's words for on-change* and on-deep-change* (the last
// occurrence counts). Answers 0 when there is neither, else a new events
// record. A handler field that holds neither function! nor routine! raises
// script/bad-field-set.
memory::Node find_event_handlers(memory::Node ctx);
// Stores find_event_handlers in the object; with a deep handler the object
// is registered as owner of its own series. The context's owner cell
// receives the object.
void install_events(Cell* obj);
// Compiled-code constructors: each pushes the object and answers it.
Cell* push_from_context(memory::Node ctx, uint32_t class_id);
Cell* push_with_events(memory::Node ctx, memory::Node events, uint32_t class_id);
memory::Node attach_events(memory::Node ctx, int32_t index1, int32_t count1, int32_t index2, int32_t count2);

// Calls the object's on-change* handler with [word old new].
void fire_on_change(const Cell* obj, const Cell* word, const Cell* old_value, const Cell* new_value);
// The same with the last pushed cell as the old value and the one below it
// as the new one.
void fire_on_change_top(const Cell* obj, const Cell* word);
void fire_on_change_owner(memory::Node ctx, const Cell* word);
void fire_on_change_word(const Cell* object_word, const Cell* word);
// Calls the owner's on-deep-change* handler with [owner word target action
// new index part]; a null [new_value] passes none.
void fire_on_deep_change(const Cell* owner, const Cell* owner_word, const Cell* target, const Cell* action,
                         const Cell* new_value, int32_t index, int32_t part);


// ---- Copying and filling --------------------------------------------------

// Copies the object [src] into [dst] (a rooted cell) over a new context
// with the same words. [deep] copies the series values and clones the
// functions; [types] (a datatype! or typeset!, or null) limits the copied
// values to those types. Without [new_events] the copy shares the source's
// events record; with it the record is installed anew.
void deep_copy(const Cell* src, Cell* dst, bool deep, const Cell* types, bool new_events);
// Value by value from context [src] to [dst]: series values are copied
// deeply (block-like ones then bound to [dst] with self); other values are
// copied only with [copy_plain].
void copy_values(memory::Node src, memory::Node dst, bool copy_plain);
// Puts every field of [src] into [dst] (canonical match), then copies the
// series values of [dst] deeply and clones its functions into it. Answers
// true when [dst]'s word list grew.
bool merge_values(memory::Node dst, memory::Node src);
// For every word of [src], copies its value into the field of the same
// name of [dst] (series deeply, others as they are).
void transfer_values(memory::Node src, memory::Node dst);
// Replaces the function! in [fn] by a copy whose body is bound first to
// [ctx] (with self) and then to its own context; the copy runs
// interpreted. A function without body raises script/bad-func-def.
void clone_function(Cell* fn, memory::Node ctx);
// The object case of `set`.
void set_many(const Cell* obj, const Cell* value, bool any, bool only, bool some);
// Fills fields from [spec] without evaluation; answers true when the word
// list grew.
bool construct_values(memory::Node ctx, const Cell* spec, bool only);
// The core of `construct`: a new object, or a deep copy of [proto] (may be
// null), filled from [spec]. Answers the object on a new data-stack cell.
Cell* construct(const Cell* spec, const Cell* proto, bool only);
// One line per field: name, colon, space, molded value. Answers the limit
// left.
int32_t mold_body(const Cell* obj, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                  bool indent, int32_t level, bool mold);

// Compares two objects (or errors) field by field under [op].
int32_t compare_objects(Cell* a, Cell* b, int op);
// Molds the object with [prefix] ("make object! [" or "make error! [").
int32_t mold_with_prefix(Cell* obj, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit,
                         int32_t indent, const char* prefix);

// ---- Actions ----------------------------------------------------------------

Cell* make(Cell* proto, Cell* spec, int type);
Cell* reflect(Cell* obj, int field_symbol);
int32_t form(Cell* obj, Cell* buffer, Cell* part, int32_t limit);
int32_t mold(Cell* obj, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
Cell* eval_path(Cell* parent, Cell* element, Cell* value, Cell* path, Cell* grand_parent, Cell* previous, int index,
                bool case_sensitive, bool get, bool last, bool owner_check);
int32_t compare(Cell* a, Cell* b, int op);
Cell* copy(Cell* obj, Cell* result, Cell* part, bool deep, Cell* types);
Cell* select(Cell* obj, Cell* value, Cell* part, bool only, bool case_sensitive, bool same, bool any, Cell* with,
             Cell* skip, bool last, bool reverse);
Cell* put(Cell* obj, Cell* key, Cell* value, bool case_sensitive);
Cell* modify(Cell* obj, Cell* field, Cell* value, bool case_sensitive);

}  // namespace kiv::object
