/*
 * Pins down the JSON value type used by the agent code: which texts it accepts and what kind each
 * becomes, the exact bytes it writes, and how strictly its accessors and equality work. Parsing
 * and encoding are played against each other, so several tests encode a value, parse the result
 * and compare it with the start. The tests share no state; each builds its own values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agents/mcp/JSONValue.h"

namespace norl {
namespace {

using Kind = JSONValue::Kind;

TEST(JSONValue, ParseKindsTable) {
  struct Row {
    const char* text;
    Kind kind;
  };
  // Whole numbers stay integers only while they fit 64 signed bits: -9223372036854775808 is the
  // lowest that fits, 9223372036854775808 is one past the highest and becomes a number.
  const Row rows[] = {{"5", Kind::integer},
                      {"[]", Kind::array},
                      {"{}", Kind::object},
                      {"12", Kind::integer},
                      {"12.5", Kind::number},
                      {"-9223372036854775808", Kind::integer},
                      {"9223372036854775808", Kind::number},
                      {"123456789012345678901234", Kind::number},
                      {" true ", Kind::boolean},
                      {"null", Kind::null},
                      {"\"x\"", Kind::string},
                      {"1e-400", Kind::number}};
  for (const Row& r : rows) EXPECT_EQ(JSONValue::parse(r.text).kind(), r.kind) << r.text;

  for (const char* bad : {"", "abc", "[1,]", "{\"a\":1,}", "01", "1.", ".5", "\"\\ud83d\\uzzzz\"",
                          "\"a\nb\"", "[1] x", "1e400", "\"\xff\"", "{a:1}", "nul"})
    EXPECT_THROW(JSONValue::parse(bad), JSONParseError) << bad;
}

TEST(JSONValue, NestingIsBounded) {
  // The limit itself must still parse and one level more must throw, so a change of the comparison
  // by one shows up on either side.
  std::string ok(JSONValue::kMaxDepth, '['), deep(JSONValue::kMaxDepth + 1, '[');
  ok += std::string(JSONValue::kMaxDepth, ']');
  deep += std::string(JSONValue::kMaxDepth + 1, ']');
  EXPECT_NO_THROW(JSONValue::parse(ok));
  EXPECT_THROW(JSONValue::parse(deep), JSONParseError);
  EXPECT_THROW(JSONValue::parse(std::string(1000000, '{')), JSONParseError);
}

TEST(JSONValue, StringEscapesRoundTrip) {
  const JSONValue v = JSONValue::parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  EXPECT_EQ(*v.stringValue(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // Writing is not the mirror of reading: the slash and the non-ASCII characters go out bare, and
  // only quotes, backslashes and control characters are escaped.
  EXPECT_EQ(v.encoded(), "\"a\\\"\\\\/\\b\\f\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_EQ(JSONValue(std::string("\x01")).encoded(), "\"\\u0001\"");
}

// A surrogate escape without its pair (a text cut inside an emoji) reads as U+FFFD; what follows
// it is read on its own.
TEST(JSONValue, LoneSurrogatesReadAsReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  const struct {
    const char* json;
    std::string text;
  } rows[] = {
      {R"("Budget \ud83d")", "Budget " + fffd},
      {R"("\ude00 end")", fffd + " end"},
      {R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041\ud83dx")", fffd + "A" + fffd + "x"},
      {R"("\ud83d\n")", fffd + "\n"},
  };
  for (const auto& row : rows) {
    const JSONValue v = JSONValue::parse(row.json);
    EXPECT_EQ(v.stringValue(), row.text) << row.json;
    EXPECT_EQ(JSONValue::parse(v.encoded()), v) << row.json;
  }
  // Object keys go through the same replacement as string values.
  EXPECT_EQ(JSONValue::parse(R"({"a\udc00":1})").find("a" + fffd)->intValue(), 1);
}

// Long texts are escaped a block of bytes at a time: an escape at any place of a block, or in
// every other byte, reads back as the text, with no control character left bare.
TEST(JSONValue, LongTextsEscapedAnywhereReadBack) {
  auto check = [](const std::string& text) {
    const std::string encoded = JSONValue(text).encoded();
    for (const char c : encoded) ASSERT_GE(static_cast<unsigned char>(c), 0x20) << encoded;
    EXPECT_EQ(JSONValue::parse(encoded).stringValue(), text) << encoded;
  };
  // Lengths just below, at and above 16 and 32, with the special character moved through each
  // position, cover whole blocks as well as the shorter rest at the end.
  for (const size_t length : {15, 16, 17, 31, 32, 33, 47})
    for (size_t at = 0; at < length; ++at)
      for (const char c : {'"', '\\', '\n', '\x01', '\x1f', '\t'}) {
        std::string text(length, 'a');
        text[at] = c;
        check(text);
      }
  std::string dense;
  for (int i = 0; i < 40; ++i) dense += i % 2 ? "\"\xc3\xa9\\" : "x\n\x7f";
  check(dense);
  // An encoded document used as plain text has its quotes and backslashes escaped a second time.
  check(JSONValue::object({{"text", dense}, {"list", JSONValue::array({dense})}}).encoded());
}

TEST(JSONValue, EncodingIsCompactSortedAndUnescaped) {
  const JSONValue v =
      JSONValue::object({{"b", 1}, {"a", JSONValue::array({true, nullptr, "x/y"})}});
  EXPECT_EQ(v.encoded(), R"({"a":[true,null,"x/y"],"b":1})");
  EXPECT_EQ(JSONValue(3.0).encoded(), "3");
  EXPECT_EQ(JSONValue(-0.5).encoded(), "-0.5");
  EXPECT_EQ(JSONValue(0.1).encoded(), "0.1");
  EXPECT_EQ(JSONValue(1e21).encoded(), "1e+21");
  EXPECT_EQ(JSONValue(int64_t{-42}).encoded(), "-42");
  // Most whole doubles are written like integers (3.0 as 3), but negative zero has to read back as
  // a number, since an integer cannot keep its sign.
  EXPECT_EQ(JSONValue::parse(JSONValue(-0.0).encoded()).kind(), Kind::number);
  const JSONValue nan =
      JSONValue::object({{"a", JSONValue::array({1, std::numeric_limits<double>::quiet_NaN()})}});
  // A NaN anywhere inside turns the whole document into null, not just the element that holds it.
  EXPECT_EQ(nan.encoded(), "null");
  EXPECT_EQ(JSONValue(std::numeric_limits<double>::infinity()).encoded(), "null");
  EXPECT_EQ(JSONValue(std::string("line\n\ttab \xc3\xa9")).encoded(), "\"line\\n\\ttab \xc3\xa9\"");
  // Every double reads back as itself.
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, -2.5e-10})
    EXPECT_EQ(*JSONValue::parse(JSONValue(d).encoded()).doubleValue(), d);
}

TEST(JSONValue, AccessorsDoNotCoerce) {
  // A double counts as an integer only if it is whole and below 1e15 in size: 999999999999999
  // passes, 1e15 does not.
  EXPECT_EQ(JSONValue(999999999999999.0).intValue(), 999999999999999);
  EXPECT_FALSE(JSONValue(1e15).intValue());
  EXPECT_FALSE(JSONValue(2.5).intValue());
  EXPECT_EQ(JSONValue(-3.0).intValue(), -3);
  EXPECT_FALSE(JSONValue("7").intValue());
  EXPECT_FALSE(JSONValue(true).intValue());
  EXPECT_FALSE(JSONValue(1).boolValue());
  EXPECT_FALSE(JSONValue(1).stringValue());
  EXPECT_TRUE(JSONValue(nullptr).isNull());
  EXPECT_FALSE(JSONValue(1).find("a"));
  EXPECT_EQ(*JSONValue::object({{"a", 1}}).find("a"), JSONValue(1));
}

TEST(JSONValue, BuildersAndEquality) {
  // A pair whose value is an empty optional is left out of the object altogether, not written as
  // null.
  const JSONValue o =
      JSONValue::obj({{"a", JSONValue::opt("x")}, {"b", JSONValue::opt(std::nullopt)}});
  EXPECT_EQ(o.encoded(), R"({"a":"x"})");
  // With a repeated key the last value wins.
  EXPECT_EQ(JSONValue::object({{"k", 1}, {"k", 2}}).encoded(), R"({"k":2})");
  // Kinds are compared before values, so integer 1 and number 1.0 differ; among doubles the usual
  // rules hold, with both zeros equal and NaN unequal to itself.
  EXPECT_FALSE(JSONValue(1) == JSONValue(1.0));
  EXPECT_TRUE(JSONValue(0.0) == JSONValue(-0.0));
  EXPECT_FALSE(JSONValue(std::nan("")) == JSONValue(std::nan("")));
  EXPECT_EQ(JSONValue::object({{"a", 1}, {"b", 2}}), JSONValue::object({{"b", 2}, {"a", 1}}));
  // "é" precomposed and as e + combining acute are one text.
  EXPECT_EQ(JSONValue("\xc3\xa9"), JSONValue("e\xcc\x81"));
  EXPECT_FALSE(JSONValue::array({1, 2}) == JSONValue::array({2, 1}));
}

TEST(JSONValue, PrettyFormAndBridge) {
  const JSONValue v =
      JSONValue::object({{"env", JSONValue::object({{"URL", "http://x/mcp"}})}, {"c", 1}});
  EXPECT_EQ(*v.encodedPretty(),
            "{\n  \"c\": 1,\n  \"env\": {\n    \"URL\": \"http://x/mcp\"\n  }\n}");
  EXPECT_EQ(JSONValue::fromNlohmann(v.toNlohmann()), v);
}

}  // namespace
}  // namespace norl
