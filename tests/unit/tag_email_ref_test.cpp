// tag!, email! and ref!: their registrations (string!'s slots, minus the
// ones each leaves unsupported), their text forms, and the user and host
// parts of an email reached through paths.
#include <algorithm>
#include <string>

#include "runtime/core/datatype.h"
#include "runtime/core/word.h"
#include "runtime/datatypes/email.h"
#include "runtime/datatypes/integer.h"
#include "runtime/datatypes/ref.h"
#include "runtime/datatypes/tag.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;
using namespace kiv::testing;
using kiv::cells::make_integer;

namespace {

// Adds nothing of its own, so each test gets only the runtime setup that RuntimeTest provides.
class TagEmailRefTest : public kiv::testing::RuntimeTest {};

// Pushes the path element onto the runtime stack and calls email!'s eval_path action with it
// directly. A null value reads a part. A non-null value sets that part, and the call then answers
// the value pointer itself.
Cell* email_path(Cell* email, Cell element, Cell* value = nullptr) {
  Cell* e = stack::push(element);
  return datatype::action<A_eval_path>(T_email)(email, e, value, nullptr, nullptr, nullptr, 0, false, false, true,
                                                false);
}

}  // namespace

// Walks every action from 1 to kActionCount for each type. An action the type defines itself must
// differ from string!'s slot, an unsupported one must be empty, and every other one must be
// string!'s slot exactly.
TEST_F(TagEmailRefTest, RegistrationsTakeStringSlotsExceptTheUnsupportedOnes) {
  struct Case {
    TypeId type;
    std::initializer_list<int> own;
    std::initializer_list<int> unsupported;
  } cases[] = {
      {T_tag, {A_form, A_mold}, {A_random, A_sort, A_trim}},
      {T_email, {A_mold, A_eval_path}, {A_random, A_sort, A_trim}},
      {T_ref, {A_mold}, {A_random, A_eval_path, A_append, A_sort, A_trim}},
  };
  for (const auto& c : cases) {
    for (int a = 1; a <= kActionCount; ++a) {
      bool own = std::find(c.own.begin(), c.own.end(), a) != c.own.end();
      bool unsupported = std::find(c.unsupported.begin(), c.unsupported.end(), a) != c.unsupported.end();
      void* slot = datatype::action_slot(c.type, a);
      const char* name = datatype::type_name(c.type);
      if (own) {
        EXPECT_NE(slot, datatype::action_slot(T_string, a)) << name << " " << a;
      } else if (unsupported) {
        EXPECT_EQ(slot, nullptr) << name << " " << a;
      } else {
        EXPECT_EQ(slot, datatype::action_slot(T_string, a)) << name << " " << a;
      }
    }
  }
  EXPECT_NE(datatype::action_slot(T_tag, A_append), nullptr);
  // email! does not list put as its own or as unsupported, so the loop has already required its
  // slot to equal string!'s. This check therefore also holds string!'s put slot empty.
  EXPECT_EQ(datatype::action_slot(T_email, A_put), nullptr);
}

// tag! wraps its text in angle brackets in both forms. ref! gains a leading @ only when molded.
// email! is written unchanged.
TEST_F(TagEmailRefTest, TextForms) {
  struct Case {
    Cell value;
    const char* form;
    const char* mold;
  } cases[] = {
      {make_text("a href", T_tag), "<a href>", "<a href>"},
      {make_text("", T_tag), "<>", "<>"},
      {make_text("name", T_ref), "name", "@name"},
      {make_text("user@host.com", T_email), "user@host.com", "user@host.com"},
      // No escapes or quotes in any of the three.
      {make_text("a\"b^c", T_tag), "<a\"b^c>", "<a\"b^c>"},
      {make_text("\xC3\xA9t\xC3\xA9", T_ref), "\xC3\xA9t\xC3\xA9", "@\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(form(c.value), c.form);
    EXPECT_EQ(mold(c.value), c.mold);
    // Molding with the second argument true gives the same text as a plain mold for all three
    // types.
    EXPECT_EQ(mold(c.value, true), c.mold);
  }
  // mold/part counts both brackets of a tag against the limit.
  EXPECT_EQ(mold(make_text("a href", T_tag), false, 5), "<a hr");
  Cell* buffer = string::push_new(16);
  Cell tag = make_text("a href", T_tag);
  // The mold action answers the limit left over after writing. "<a href>" is 8 characters, so 100
  // becomes 92.
  EXPECT_EQ(datatype::action<A_mold>(T_tag)(&tag, buffer, false, false, false, nullptr, 100, 0), 100 - 8);
  Cell ref = make_text("name", T_ref);
  // "@name" is 5 characters, the @ included, so 100 leaves 95.
  EXPECT_EQ(datatype::action<A_mold>(T_ref)(&ref, buffer, false, false, false, nullptr, 100, 0), 100 - 5);
}

// Field words match without regard to ASCII case. The split falls at the first @, so "a@b@c" has
// host "b@c". With no @ the whole text is the user and the host is empty.
TEST_F(TagEmailRefTest, EmailUserAndHostAreNewStrings) {
  struct Case {
    const char* email;
    const char* field;
    const char* part;
  } cases[] = {
      {"user@host.com", "user", "user"},
      {"user@host.com", "host", "host.com"},
      {"user@host.com", "User", "user"},
      {"user@host.com", "HOST", "host.com"},
      {"a@b@c", "host", "b@c"},
      {"nobody", "user", "nobody"},
      {"nobody", "host", ""},
      {"@host", "user", ""},
  };
  for (const auto& c : cases) {
    Cell e = make_text(c.email, T_email);
    Cell* r = email_path(&e, word::load(c.field));
    EXPECT_EQ(type_of(*r), T_string) << c.email << "/" << c.field;
    EXPECT_EQ(string::to_utf8(*r), c.part) << c.email << "/" << c.field;
    // Comparing series nodes shows that the part lives in its own buffer rather than pointing into
    // the email's.
    EXPECT_NE(series_node(*r), series_node(e)) << "a copy, not a view";
  }
}

// An integer element answers the character at that 1-based position. Any word other than user or
// host is refused, and so are block and string elements.
TEST_F(TagEmailRefTest, EmailIndexAndPathErrors) {
  Cell e = make_text("user@host", T_email);
  Cell* first = email_path(&e, make_integer(1));
  EXPECT_EQ(type_of(*first), T_char_);
  EXPECT_EQ(first->data2, static_cast<uint32_t>('u'));
  Cell block_element;
  set_series(block_element, T_block, memory::alloc_cells(1), 0);
  stack::push(block_element);
  for (Cell element : {word::load("domain"), block_element, make_text("user")})
    EXPECT_EQ(error_of([&] { email_path(&e, element); }), Err::script_invalid_path);
}

// Setting a part rewrites the email's own buffer, so the result may be longer or shorter than the
// original text. The value keeps its email! type.
TEST_F(TagEmailRefTest, SettingAPartChangesTheEmailInPlace) {
  struct Case {
    const char* email;
    const char* field;
    const char* value;
    const char* result;
  } cases[] = {
      {"user@host.com", "host", "example.org", "user@example.org"},
      {"user@host.com", "user", "me", "me@host.com"},
      {"user@host.com", "user", "a.long.name", "a.long.name@host.com"},
      {"@host", "user", "x", "x@host"},
  };
  for (const auto& c : cases) {
    Cell e = make_text(c.email, T_email);
    // This copy shares the series with e, so it can only show the new text if the buffer itself
    // was changed.
    Cell shared = e;  // another value of the same buffer
    Cell value = make_text(c.value);
    Cell* answer = email_path(&e, word::load(c.field), &value);
    EXPECT_EQ(answer, &value);
    EXPECT_EQ(string::to_utf8(e), c.result) << c.email << "/" << c.field;
    EXPECT_EQ(string::to_utf8(shared), c.result);
    EXPECT_EQ(type_of(e), T_email);
  }
}
