// The type classes against the datatype table: a type shares the layout and
// code of the type it descends from there, so a type added under block!,
// series!, word! or one of the callables must join the class of its
// ancestor, and no other type may.
#include "runtime/core/type_classes.h"

#include <gtest/gtest.h>

using namespace kiv;

namespace {

// The parent of a root type in the table.
constexpr TypeId T_nil = kTypeNone;

struct Row {
  TypeId type;
  TypeId parent;
  const char* name;
};
constexpr Row kRows[] = {
#define KIV_TYPE(ident, name, id, parent, marks) {T_##ident, T_##parent, name},
#include "runtime/core/types.def"
#undef KIV_TYPE
};

TypeId parent_of(TypeId t) {
  for (const Row& r : kRows)
    if (r.type == t) return r.parent;
  return kTypeNone;
}

// Whether [t] is [ancestor] or descends from it.
bool descends(TypeId t, TypeId ancestor) {
  for (; t != kTypeNone; t = parent_of(t))
    if (t == ancestor) return true;
  return false;
}

TEST(TypeClassesTest, FollowTheDatatypeTable) {
  const struct {
    const char* what;
    bool (*member)(int);
    TypeId ancestor;
    TypeId other_ancestor;
  } cases[] = {
      {"any-block", type_class::any_block, T_block, kTypeNone},
      {"words and issue!", type_class::any_word_or_issue, T_word, kTypeNone},
      {"callables", type_class::any_function, T_native, T_function},
  };
  for (const auto& c : cases)
    for (const Row& r : kRows) {
      bool descendant = descends(r.type, c.ancestor) || descends(r.type, c.other_ancestor);
      EXPECT_EQ(c.member(r.type), descendant) << c.what << ": " << r.name;
    }
  // series! itself is abstract: no value has that type.
  for (const Row& r : kRows)
    EXPECT_EQ(type_class::any_series(r.type), r.type != T_series && descends(r.type, T_series)) << r.name;
}

TEST(TypeClassesTest, IdsOutsideTheTableBelongToNoClass) {
  for (int id : {-1, 0, kTypeCapacity, 63, 64, 200}) {
    EXPECT_FALSE(type_class::any_series(id)) << id;
    EXPECT_FALSE(type_class::any_word_or_issue(id)) << id;
    EXPECT_FALSE(type_class::any_function(id)) << id;
  }
}

}  // namespace
