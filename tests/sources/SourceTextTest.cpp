/*
 * Checks the helpers that turn text from the sources into plain lines, dates and numbers, mostly
 * through tables whose name or input is printed when a row fails. The text helpers leave alone
 * what they do not recognise, while the date, number and LooseString readers give an empty
 * optional for input they cannot read.
 */
#include "sources/SourceText.h"

#include <gtest/gtest.h>

namespace norl {
namespace {

struct Row {
  const char* name;
  std::string input;
  std::string expected;
};

// Decoding is a single pass: "&amp;quot;" becomes "&quot;" and is not decoded again. Names must
// match in case, and numeric forms other than those of the apostrophe stay as written.
TEST(SourceTextTest, Entities) {
  const std::vector<Row> rows = {
      {"ampersand", "Fish &amp; chips", "Fish & chips"},
      {"escaped entity stays one level", "&amp;quot; &amp;lt;", "&quot; &lt;"},
      {"all kinds", "&lt;b&gt;&nbsp;&quot;x&quot; &#39;y&#x27; &apos;z", "<b> \"x\" 'y' 'z"},
      {"case matters", "&AMP; &Lt;", "&AMP; &Lt;"},
      {"others untouched", "&eacute; &#233;", "&eacute; &#233;"},
  };
  for (const auto& r : rows) EXPECT_EQ(SourceText::decodeEntities(r.input), r.expected) << r.name;
}

// Tags have to go before entities are decoded; in the other order "&lt;b&gt;" would become a tag
// and vanish. The closing p and the BR each end a line, which gives the blank line in the first
// row.
TEST(SourceTextTest, StripHTML) {
  const std::vector<Row> rows = {
      {"blocks end lines", "<p>Hello</p><BR/>world<br />!", "Hello\n\nworld\n!"},
      {"image goes whole", "a<img src=\"x.png\" alt=\"\">b", "ab"},
      {"escaped tag stays visible", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"unclosed tag and empty brackets stay", "1 <> 2 < 3", "1 <> 2 < 3"},
      {"tag spanning lines", "x<a\nhref='y'>z</a>", "xz"},
  };
  for (const auto& r : rows) EXPECT_EQ(SourceText::stripHTML(r.input), r.expected) << r.name;
}

TEST(SourceTextTest, TruncateKeepsOneLineOfWholeCharacters) {
  const std::string long200(200, 'a');
  // Squeezing the blanks leaves 138 letters, one space and "tail", 143 characters. The limit of
  // 140 includes the ellipsis, so 139 are kept, and the last of them, the space, is dropped too.
  const std::string spaced = std::string(138, 'b') + "   tail";
  const std::vector<Row> rows = {
      {"first non-blank line, blanks squeezed", " \t\n  Hello   \t world  \r\nsecond",
       "Hello world"},
      {"long line cut with an ellipsis", long200, std::string(139, 'a') + "\u2026"},
      {"trailing blanks before the ellipsis go", spaced, std::string(138, 'b') + "\u2026"},
      {"unicode line breaks split", "\u2028\u2029one\u0085two", "one"},
      {"nothing but blanks", " \n\t\r\n ", ""},
      {"no-break space is white space", "a\u00A0\u00A0b", "a b"},
  };
  for (const auto& r : rows) EXPECT_EQ(SourceText::truncate(r.input, 140), r.expected) << r.name;

  // A flag and a letter with a combining accent are one character each and are never split.
  const std::string flag = "\U0001F1E9\U0001F1EA";
  // The limit counts characters as a reader sees them: three flags are six code points yet fit a
  // limit of 3. One more character leaves room for two flags and the ellipsis, and a limit of 1
  // for the ellipsis alone.
  EXPECT_EQ(SourceText::truncate(flag + flag + flag, 3), flag + flag + flag);
  EXPECT_EQ(SourceText::truncate(flag + flag + flag + "x", 3), flag + flag + "\u2026");
  EXPECT_EQ(SourceText::truncate("e\u0301e\u0301e\u0301", 2), "e\u0301\u2026");
  EXPECT_EQ(SourceText::truncate("abc", 1), "\u2026");
}

// A zone is required and is applied: 12:00 at +02:00 and 10:00 at Z are the same instant. A day
// missing from the calendar, a dot without digits or text after the zone rejects the whole value.
TEST(SourceTextTest, InternetDates) {
  const std::vector<std::pair<std::string, std::optional<double>>> rows = {
      {"2024-05-01T10:00:00Z", 1714557600.0},      {"2024-05-01T10:00:00.123Z", 1714557600.123},
      {"2024-05-01T12:00:00+02:00", 1714557600.0}, {"2024-05-01T09:30:00.5-00:30", 1714557600.5},
      {"2024-02-29T00:00:00Z", 1709164800.0},      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},       {"2024-05-01", std::nullopt},
      {"2024-05-01 10:00:00Z", std::nullopt},      {"2024-05-01T10:00:00.Z", std::nullopt},
      {"2024-05-01T10:00:00Zjunk", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, seconds] : rows) {
    const auto date = SourceText::date(text);
    // A fatal check, because the lines below dereference seconds and must not run when just one
    // side has a value.
    ASSERT_EQ(date.has_value(), seconds.has_value()) << text;
    if (date) {
      EXPECT_NEAR(toSeconds(*date), *seconds, 1e-6) << text;
    }
  }
  EXPECT_EQ(SourceText::date(std::nullopt), std::nullopt);
  // The fraction is cut off, not rounded: 0.9 seconds past the minute still prints as 00.
  EXPECT_EQ(SourceText::iso(dateFromSeconds(1714557600.9)), "2024-05-01T10:00:00Z");
}

// Values must come back equal to the last bit, so no tolerance is used. Whole numbers still get a
// point or an exponent, as in 1714557600.0.
TEST(SourceTextTest, DecimalTextReadsBackExactly) {
  for (const double v : {1714557600.0, 1714557600.25, 0.1, 1e21}) {
    const std::string text = SourceText::decimal(v);
    EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    EXPECT_EQ(SourceText::readDecimal(text), v) << text;
  }
  EXPECT_EQ(SourceText::decimal(1714557600.0), "1714557600.0");
  EXPECT_EQ(SourceText::readDecimal("soon"), std::nullopt);
  EXPECT_EQ(SourceText::readDecimal(std::nullopt), std::nullopt);
}

// Fractions are cut toward zero, so -7.9 gives -7. The largest unsigned 64-bit integer keeps all
// its digits, while 1e20 lies beyond that range and gives nothing.
TEST(SourceTextTest, LooseStringTakesStringsAndNumbers) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {R"("abc")", "abc"},
      {"42", "42"},
      {"42.0", "42"},
      {"-7.9", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e20", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& [json, expected] : rows)
    EXPECT_EQ(LooseString::from(nlohmann::json::parse(json)).value, expected) << json;
}

}  // namespace
}  // namespace norl
