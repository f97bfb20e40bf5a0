// Symbols: interning with ASCII-case aliases, make-alt, non-ASCII names,
// long names, the intern table doubling, aliases made after a resize,
// cached strings and symbol! comparison.
#include "runtime/core/symbol.h"

#include <cctype>
#include <string>
#include <vector>

#include "runtime/core/datatype.h"
#include "runtime/core/hashtable.h"
#include "tests/unit/runtime_fixture.h"

using namespace kiv;

namespace {

class SymbolTest : public kiv::testing::RuntimeTest {
 protected:
  static hashtable::TableRecord intern_record() { return *hashtable::record(symbol::intern_table()); }
};

}  // namespace

TEST_F(SymbolTest, SpellingsThatDifferInAsciiCaseAreAliasesOfTheFirst) {
  struct Case {
    std::vector<const char*> order;  // interned in this order; the first is canonical
  };
  for (const Case& c : {Case{{"stfoo", "Stfoo", "STFOO"}}, Case{{"Stbar", "stbar", "STBAR"}}}) {
    std::vector<uint32_t> ids;
    for (const char* name : c.order) ids.push_back(symbol::make(name));
    EXPECT_EQ(symbol::alias_of(ids[0]), -1);
    for (size_t i = 1; i < ids.size(); ++i) {
      EXPECT_NE(ids[i], ids[0]);
      EXPECT_EQ(symbol::alias_of(ids[i]), static_cast<int32_t>(ids[0])) << c.order[i];
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(symbol::resolve(ids[i]), ids[0]);
      EXPECT_EQ(symbol::name_view(ids[i]), c.order[i]);
      // Interning a spelling again answers its own symbol.
      EXPECT_EQ(symbol::make(c.order[i]), ids[i]);
    }
  }
}

TEST_F(SymbolTest, MakeAltAnswersAnySpellingOrMakesACanonicalOne) {
  uint32_t foo = symbol::make("altfoo");
  uint32_t count = symbol::count();
  EXPECT_EQ(symbol::make_alt("ALTFOO"), foo);
  EXPECT_EQ(symbol::make_alt("AltFoo"), foo);
  EXPECT_EQ(symbol::count(), count);

  uint32_t fresh = symbol::make_alt("ALTNEW");
  EXPECT_EQ(symbol::count(), count + 1);
  EXPECT_EQ(symbol::alias_of(fresh), -1);
  EXPECT_EQ(symbol::name_view(fresh), "ALTNEW");
  uint32_t later = symbol::make("altnew");
  EXPECT_EQ(symbol::resolve(later), fresh);
}

TEST_F(SymbolTest, NonAsciiCaseMakesUnrelatedSymbols) {
  uint32_t small = symbol::make("\xC3\xA9t\xC3\xA9");  // été
  uint32_t capital = symbol::make("\xC3\x89T\xC3\x89");  // ÉTÉ
  uint32_t mixed = symbol::make("\xC3\xA9T\xC3\xA9");  // éTé: ASCII case only
  EXPECT_NE(small, capital);
  EXPECT_EQ(symbol::alias_of(small), -1);
  EXPECT_EQ(symbol::alias_of(capital), -1);
  EXPECT_EQ(symbol::resolve(mixed), small);
  EXPECT_EQ(symbol::make_alt("\xC3\x89t\xC3\x89"), capital);
}

TEST_F(SymbolTest, LongNamesAndEmbeddedBytes) {
  std::string long_name(300, 'q');
  long_name[150] = 'Z';
  uint32_t id = symbol::make(long_name);
  EXPECT_EQ(symbol::name_view(id), long_name);
  EXPECT_EQ(symbol::name_length(id), 300u);
  EXPECT_EQ(symbol::name(id)[300], '\0');
  std::string lower = long_name;
  lower[150] = 'z';
  EXPECT_EQ(symbol::resolve(symbol::make(lower)), id);
  EXPECT_EQ(symbol::make_alt(lower), id);
  // Names of equal length that differ only in the last byte.
  EXPECT_NE(symbol::make(std::string(300, 'q') + "a"), symbol::make(std::string(300, 'q') + "b"));
  // The lowering scratch buffer grows for long names.
  const uint8_t* lowered = hashtable::lower_ascii(long_name.data(), long_name.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lowered), 300), lower);
}

TEST_F(SymbolTest, CachedStringAndCString) {
  uint32_t id = symbol::make("CachedName");
  EXPECT_EQ(symbol::cell(id)->data2, 0u);
  Cell s = symbol::string_of(id);
  EXPECT_NE(symbol::cell(id)->data2, 0u);
  EXPECT_EQ(string::to_utf8(s), "CachedName");
  EXPECT_STREQ(symbol::get_c_string(id), "CachedName");
  uint32_t wide = symbol::make("na\xC3\xAFve");  // naïve: one unit-1 character above 0x7F
  EXPECT_EQ(string::to_utf8(symbol::string_of(wide)), "na\xC3\xAFve");
}

TEST_F(SymbolTest, InternStringTakesCharactersFromTheHead) {
  Cell* s = string::push_new(16);
  string::append_c_string(s, "xxMyWord!");
  s->data1 = 2;
  uint32_t all = symbol::intern_string(*s, -1);
  EXPECT_EQ(symbol::name_view(all), "MyWord!");
  uint32_t part = symbol::intern_string(*s, 6);
  EXPECT_EQ(symbol::name_view(part), "MyWord");
  EXPECT_EQ(symbol::intern_string(*s, 6), symbol::make("MyWord"));
}

TEST_F(SymbolTest, SymbolCompareIgnoresCaseExceptUnderStrictCodes) {
  ASSERT_NE(datatype::action_slot(T_symbol, A_compare), nullptr);
  struct Case {
    const char* a;
    const char* b;
    int op;
    int32_t expected;
  };
  for (Case c : {Case{"cmpa", "CMPA", kEqual, 0}, Case{"cmpa", "CMPA", kStrictEqual, 1},
                 Case{"cmpa", "cmpb", kEqual, -1}, Case{"cmpb", "CMPA", kSort, 1}, Case{"cmpb", "CMPA", kCaseSort, 1},
                 Case{"CMPB", "cmpa", kCaseSort, -1}, Case{"cmp", "cmpa", kEqual, -1},
                 Case{"\xC3\xA9", "\xC3\x89", kStrictEqual, 1}}) {
    Cell a = *symbol::cell(symbol::make(c.a));
    Cell b = *symbol::cell(symbol::make(c.b));
    EXPECT_EQ(actions::compare_values(&a, &b, c.op), c.expected) << c.a << " " << c.b << " " << c.op;
  }
}

// Interning enough names to pass the upper bound of 16,384 buckets doubles
// the table, and every id still answers its name. Spellings interned after
// the resize still record the canonical id as their alias, although the
// first spelling met on the probe sequence may now be an alias itself.
TEST_F(SymbolTest, InternTableDoublesAndAliasesStayCanonical) {
  hashtable::TableRecord before = intern_record();
  ASSERT_EQ(before.buckets, 16384);
  EXPECT_EQ(before.upper, 12615);

  std::vector<std::string> names;
  std::vector<uint32_t> lower_ids;
  std::vector<uint32_t> upper_ids;
  for (int i = 0; intern_record().buckets == 16384; ++i) {
    names.push_back("grow" + std::to_string(i));
    std::string upper = names.back();
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    lower_ids.push_back(symbol::make(names.back()));
    upper_ids.push_back(symbol::make(upper));
  }
  EXPECT_EQ(intern_record().buckets, 32768);
  EXPECT_EQ(intern_record().upper, 25231);
  ASSERT_GT(names.size(), 2000u);

  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(symbol::name_view(lower_ids[i]), names[i]);
    EXPECT_EQ(symbol::make(names[i]), lower_ids[i]);
    EXPECT_EQ(symbol::resolve(upper_ids[i]), lower_ids[i]);
    std::string mixed = names[i];
    mixed[0] = 'G';
    uint32_t id = symbol::make(mixed);
    ASSERT_EQ(symbol::alias_of(id), static_cast<int32_t>(lower_ids[i])) << mixed;
    ASSERT_EQ(symbol::resolve(id), symbol::resolve(upper_ids[i]));
  }
  for (uint32_t id = 1; id <= symbol::count(); ++id) {
    EXPECT_EQ(symbol::make(std::string(symbol::name_view(id))), id);
  }
}
