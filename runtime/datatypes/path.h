// The path family: path! (a/b/c), lit-path! ('a/b), set-path! (a/b:) and
// get-path! (:a/b). A path is a block-like series of its elements with the
// block! layout; the four types differ only in their molded prefix or
// suffix and in being distinct for comparison (a path! and a lit-path!
// compare equal under the word-kind equalities). Everything else is
// inherited from block! and series!.
#pragma once

#include <cstdint>

#include "runtime/core/cell.h"
#include "runtime/core/type_classes.h"

namespace kiv::path {

using type_class::any_path;

// An empty path! with room for [capacity] cells; the header is unset! until
// the buffer exists.
Cell* init_cell(Cell* cell, int32_t capacity);
// Retypes [cell] as [type] (dropping its flags) and pushes a copy of it.
Cell* push(Cell* cell, TypeId type = T_path);

// make and to for any of the four path types.
Cell* make(Cell* proto, Cell* spec, int type);
Cell* to(Cell* proto, Cell* spec, int type);
// The elements separated by "/", with no prefix or suffix whatever the
// path type.
int32_t form(Cell* p, Cell* buffer, Cell* part, int32_t limit);
// path! mold; the others add their prefix ("'" or ":") or suffix (":").
int32_t mold(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t mold_lit(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t mold_set(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
int32_t mold_get(Cell* p, Cell* buffer, bool only, bool all, bool flat, Cell* part, int32_t limit, int32_t indent);
// block! copy, typed as the path.
Cell* copy(Cell* p, Cell* result, Cell* part, bool deep, Cell* types);

}  // namespace kiv::path
