/*
 * Checks how a Person and an email address behave at their edges. The constructor lower-cases the
 * address but JSON decoding leaves it alone, so equality and hashing depend on how a value was
 * made. Display text falls back to the address when the name is empty, and address validation
 * works on plain strings without a Person.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/models/Person.h"

namespace norl {
namespace {

TEST(Person, ConstructorLowerCasesWholeAddressOnly) {
  const Person p("Ada LOVELACE", " ÄDA@Example.ORG ");
  EXPECT_EQ(p.name, "Ada LOVELACE");
  EXPECT_EQ(p.email, " äda@example.org ");  // not trimmed
}

TEST(Person, DecodingKeepsStoredCase) {
  const auto p = decodeJson<Person>(R"({"name":"A","email":"Ada@Example.ORG","extra":1})");
  EXPECT_EQ(p.email, "Ada@Example.ORG");
  EXPECT_EQ(encodeJson(p), R"({"email":"Ada@Example.ORG","name":"A"})");
  EXPECT_EQ(decodeJson<Person>(encodeJson(p)), p);
}

TEST(Person, DecodingFailures) {
  for (const char* text :
       {R"({"name":"A"})", R"({"email":"a@b.c"})", R"({"name":null,"email":"a@b.c"})",
        R"({"name":1,"email":"a@b.c"})", R"(["a","b"])", R"("a@b.c")"}) {
    EXPECT_THROW((void)decodeJson<Person>(text), DecodeError) << text;
    EXPECT_FALSE(tryDecodeJson<Person>(text)) << text;
  }
}

TEST(Person, EqualityIsCaseSensitiveAndHashAgrees) {
  Person a("A", "a@b.c");
  Person b = a;
  // Assigning the field directly skips the constructor's lower-casing, which is what makes b
  // differ from a.
  b.email = "A@b.c";
  EXPECT_NE(a, b);
  EXPECT_EQ(a, Person("A", "A@B.C"));
  // The third element is lower-cased on construction and so equals a; three inserts leave two
  // entries.
  std::unordered_set<Person> set{a, b, Person("A", "A@B.C")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Person, DisplayNameAndInitials) {
  // Initials are the upper-cased first letters of the first two words: ß becomes SS, giving SSW,
  // and a combining accent stays with its letter.
  struct Row {
    const char* name;
    const char* email;
    const char* display;
    const char* initials;
  } rows[] = {
      {"", "zoe@x.org", "zoe@x.org", "Z"},
      {"ada  byron  lovelace", "a@b.c", "ada  byron  lovelace", "AB"},
      {"   grace", "g@b.c", "   grace", "G"},
      {"ßtraße weg", "s@b.c", "ßtraße weg", "SSW"},
      {"", "", "", ""},
      {"e\u0301mile zola", "e@b.c", "e\u0301mile zola", "E\u0301Z"},
      {"ada\tbyron", "a@b.c", "ada\tbyron", "A"},  // only U+0020 separates words
  };
  for (const auto& r : rows) {
    const Person p(r.name, r.email);
    EXPECT_EQ(p.displayName(), r.display) << r.name;
    EXPECT_EQ(p.initials(), r.initials) << r.name;
  }
}

TEST(EmailAddress, Accepts) {
  for (const char* text : {"a@b.c", "A@B.C", ".a@b.c", "a@b..c", "ä@ü.de", "\"q\"@[b].c", "a.@b.c"})
    EXPECT_TRUE(EmailAddress::isValid(text)) << text;
}

TEST(EmailAddress, Rejects) {
  // Besides a wrong shape, Unicode spaces, the zero-width space and a byte that is not valid UTF-8
  // each make an address invalid.
  for (const char* text :
       {"ab.c",        "a@bc",    "@b.c",    "a@",          "a@@b.c",      "a@b@c.d",
        "a b@c.d",     "a@b.c ",  "a@.b.c",  "a@b.c.",      "<a@b.c>",     "a,b@c.d",
        "a\t@b.c",     "a@b.c\n", "a\r@b.c", "a\u00a0@b.c", "a@b\u200b.c", "a\u0085@b.c",
        "a@b\u2028.c", "",        "@",       "a\xff@b.c"})
    EXPECT_FALSE(EmailAddress::isValid(text)) << text;
}

}  // namespace
}  // namespace norl
