#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iomanip>
#include <limits>
#include <random>
#include <set>

#include "core/util/Clock.h"
#include "core/util/Id.h"
#include "core/util/Json.h"
#include "core/util/JsonFields.h"
#include "core/util/JsonMembers.h"
#include "core/util/MainQueue.h"
#include "core/util/DirectionOverrides.h"
#include "core/util/Text.h"

namespace norl {
namespace test_json {
enum class Color { red, darkBlue };
}
template <>
struct EnumNames<test_json::Color> {
  static constexpr std::array values{
      std::pair{test_json::Color::red, std::string_view("red")},
      std::pair{test_json::Color::darkBlue, std::string_view("dark_blue")}};
};
namespace {
using test_json::Color;

TEST(NewId, IsLowerCaseUuidAndFresh) {
  const std::string a = newId(), b = newId();
  EXPECT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(a[i], '-') << a;
    else
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
  }
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

// Ids are drawn from a pool of random bytes: past several refills they stay distinct, and a forked
// child never repeats the ids its parent goes on to make.
TEST(NewId, StayFreshAcrossRefillsAndForks) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(seen.insert(newId()).second);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = newId();
    (void)!write(fds[1], id.data(), id.size());
    _exit(0);
  }
  close(fds[1]);
  char buf[36];
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  const std::string theirs(buf, sizeof buf);
  EXPECT_NE(theirs, newId());
  EXPECT_FALSE(seen.count(theirs));
}

TEST(Dates, SecondsRoundTripExactly) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> dist(-2e9, 4e9);
  for (int i = 0; i < 200000; ++i) {
    const double s = dist(rng);
    ASSERT_EQ(toSeconds(dateFromSeconds(s)), s) << std::setprecision(17) << s;
  }
  for (double s : {0.0, 1765619655.0, 1765619655.5, 1e-9, -0.25})
    EXPECT_EQ(toSeconds(dateFromSeconds(s)), s);
}

struct Sample {
  std::string name;
  std::optional<int64_t> size;
  Color color = Color::red;
  std::vector<std::string> tags;
  Date at{};
};
void toJson(JsonOut& o, const Sample& s) {
  o.put("name", s.name)
      .put("size", s.size)
      .put("color", s.color)
      .put("tags", s.tags)
      .put("at", s.at);
}
void fromJson(const JsonIn& i, Sample& s) {
  s.name = i.get<std::string>("name");
  s.size = i.opt<int64_t>("size");
  s.color = i.get<Color>("color");
  s.tags = i.get<std::vector<std::string>>("tags");
  s.at = i.get<Date>("at");
}

TEST(Json, StoredFormRules) {
  Sample s{"a", std::nullopt, Color::darkBlue, {}, dateFromSeconds(1.5)};
  EXPECT_EQ(encodeJson(s), R"({"at":1.5,"color":"dark_blue","name":"a","tags":[]})");
  s.size = int64_t{1} << 62;
  EXPECT_EQ(decodeJson<Sample>(encodeJson(s)).size, int64_t{1} << 62);

  struct Row {
    const char* name;
    const char* json;
    bool ok;
  };
  const Row rows[] = {
      {"null optional is absent", R"({"name":"a","size":null,"color":"red","tags":[],"at":1})",
       true},
      {"unknown keys ignored", R"({"name":"a","x":{"y":1},"color":"red","tags":[],"at":1})", true},
      {"integral float accepted", R"({"name":"a","size":2.0,"color":"red","tags":[],"at":1})",
       true},
      {"fractional integer fails", R"({"name":"a","size":2.5,"color":"red","tags":[],"at":1})",
       false},
      {"missing required fails", R"({"size":1,"color":"red","tags":[],"at":1})", false},
      {"null required fails", R"({"name":null,"color":"red","tags":[],"at":1})", false},
      {"unknown enum text fails", R"({"name":"a","color":"green","tags":[],"at":1})", false},
      {"wrong type fails", R"({"name":1,"color":"red","tags":[],"at":1})", false},
      {"date must be a number", R"({"name":"a","color":"red","tags":[],"at":"1"})", false},
      {"not JSON fails", R"({"name":)", false},
  };
  for (const auto& r : rows) EXPECT_EQ(tryDecodeJson<Sample>(r.json).has_value(), r.ok) << r.name;
}

// Text from servers: depth is bounded before anything recurses on the value, and a failure never
// quotes the bytes it read (a token answer cut short would put the token's start in a log line).
TEST(Json, OutsideTextIsBoundedAndNeverQuoted) {
  constexpr int kMaxJsonDepth = 256;
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_NO_THROW((void)parseJsonText(nested(kMaxJsonDepth, "1")));
  EXPECT_THROW((void)parseJsonText(nested(kMaxJsonDepth + 1, "1")), DecodeError);
  // 100,000 levels, as a hostile error envelope: refused, not a stack overflow on copying it.
  const std::string deep = R"({"error":{"errors":)" + nested(100000, "") + "}}";
  EXPECT_THROW((void)parseJsonText(deep), DecodeError);
  // Brackets inside strings (escaped quotes too) are text, not nesting.
  EXPECT_NO_THROW((void)parseJsonText(R"(["\"[[[[", ")" + std::string(1000, '[') + R"("])"));

  const std::string secret = "ya29.a0AfB_secret_token_start";
  for (const std::string& cut :
       {R"({"access_token":")" + secret, R"({"access_token":")" + secret + R"(",)",
        R"({"access_token":)" + secret + "}", R"({"x":"y"})" + secret}) {
    try {
      (void)parseJsonText(cut);
      ADD_FAILURE() << cut;
    } catch (const DecodeError& e) {
      EXPECT_EQ(std::string(e.what()).find("ya29"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

// One unpaired surrogate escape costs only its own character, wherever it stands.
TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"lone high", R"(["a\ud800b"])", "a\uFFFDb"},
      {"lone low", R"(["\udc00"])", "\uFFFD"},
      {"high at the end", R"(["x\uD83D"])", "x\uFFFD"},
      {"high before another escape", R"(["\ud800\u0041"])", "\uFFFDA"},
      {"two highs", R"(["\ud800\ud83d\ude00"])", "\uFFFD\U0001F600"},
      {"a pair stays", R"(["\ud83d\ude00"])", "\U0001F600"},
      {"an escaped backslash is no escape", R"(["\\ud800"])", "\\ud800"},
  };
  for (const auto& c : cases) {
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = parseJsonText(c.text)) << c.name;
    EXPECT_EQ(parsed.at(0).get<std::string>(), c.expected) << c.name;
  }
  // In a key too, and the rest of the text is read as it stands.
  const auto object = parseJsonText(R"({"k\udfff":1,"title":"ok"})");
  EXPECT_EQ(object.at("title"), "ok");
  EXPECT_TRUE(object.contains("k\uFFFD"));
  EXPECT_THROW((void)parseJsonText(R"(["\ud800)"), DecodeError);
}

// The one-pass writer gives nlohmann's compact text byte for byte: escapes, every kind of
// number, nesting, and strings that are not well-formed UTF-8 (replaced, as the serializer does).
TEST(Json, CompactTextIsTheSerializers) {
  auto serializer = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> strings = {
      "",
      "plain",
      controls,
      "quote \" backslash \\ slash / del \x7f",
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
      "lone continuation \x80 here",
      "overlong \xc0\x80 and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "past the last code point \xf4\x90\x80\x80",
      "cut at the end \xe2\x82",
      "\xff\xfe",
      // One character to escape or past ASCII after a run of plain ones, at different places of
      // an eight-byte word.
      "a plain run of text, then \\ alone",
      "a plain run of text,  then \" alone",
      "a plain run of text,   then \x1f alone",
      "a plain run of text,    then \x7f\xc3\xa9 alone",
      "twelve bytes\\",
  };
  nlohmann::json doc = nlohmann::json::object();
  for (size_t i = 0; i < strings.size(); ++i) {
    const nlohmann::json one = strings[i];
    EXPECT_EQ(json_detail::dumpCompact(one), serializer(one)) << i;
    doc["s" + std::to_string(i)] = strings[i];
    doc[strings[i]] = i;  // as a key
  }
  doc["numbers"] = {0, -1, 42, INT64_MIN, INT64_MAX, UINT64_MAX, 0.1, -0.0, 1.0, 1e300, 2.5e-8,
                    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  doc["nested"] = {{"empty object", nlohmann::json::object()},
                   {"empty array", nlohmann::json::array()},
                   {"list", {true, false, nullptr, {{"a", {1, "b"}}}}}};
  EXPECT_EQ(json_detail::dumpCompact(doc), serializer(doc));

  // Random bytes, mostly well-formed UTF-8 pieces among stray ones.
  std::mt19937 random(7);
  const std::vector<std::string> pieces = {"a", "Z", " ", "\"", "\\", "\n", "\x01", "\x1f",
                                           "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                           "\x80", "\xc3", "\xed\xb0\x80", "\xf5"};
  for (int round = 0; round < 2000; ++round) {
    std::string s;
    const size_t length = random() % 12;
    for (size_t i = 0; i < length; ++i) s += pieces[random() % pieces.size()];
    const nlohmann::json one = s;
    ASSERT_EQ(json_detail::dumpCompact(one), serializer(one)) << ::testing::PrintToString(s);
  }
}

// An object's text made without some members and finished with them is the whole object's
// text, wherever those members fall among the others.
TEST(Json, MembersLeftOutAndPutBackGiveTheWholeText) {
  const nlohmann::json whole = {{"a", 1}, {"b", "two\n"}, {"m", {{"x", nullptr}}}, {"z", {3, 4}}};
  const std::vector<std::vector<std::string>> leftOut = {
      {}, {"a"}, {"z"}, {"b", "m"}, {"a", "b", "m", "z"}, {"a", "z"}};
  for (const auto& keys : leftOut) {
    nlohmann::json own = whole, more = nlohmann::json::object();
    for (const auto& k : keys) {
      more[k] = whole[k];
      own[k] = "placeholder";
    }
    const JsonMembers members(own, {keys.size() > 0 ? std::string_view(keys[0]) : "",
                                    keys.size() > 1 ? std::string_view(keys[1]) : "",
                                    keys.size() > 2 ? std::string_view(keys[2]) : "",
                                    keys.size() > 3 ? std::string_view(keys[3]) : ""});
    EXPECT_EQ(members.with(more), json_detail::dumpCompact(whole)) << keys.size();
  }
}

// A record whose members cover every way a value is written: optionals present and absent,
// nesting, a key put twice, keys out of order and past ASCII, maps, sets and raw values.
struct Everything {
  std::string text;
  std::optional<std::string> note;
  std::vector<std::optional<double>> numbers;
  std::set<std::string> words;
  std::map<std::string, Sample> samples;
  std::vector<Sample> list;
  nlohmann::json raw;
  uint64_t big = 0;
  int count = 0;
  Date when{};
  bool flag = false;
  Color color = Color::red;
};
void toJson(JsonOut& o, const Everything& e) {
  o.put("zeta", e.text)
      .put("note", e.note)
      .put("numbers", e.numbers)
      .put("words", e.words)
      .put("samples", e.samples)
      .put("list", e.list)
      .put("raw", e.raw)
      .put("big", e.big)
      .put("Count", e.count)
      .put("when", e.when)
      .put("flag", e.flag)
      .put("color", e.color)
      .put("caf\xc3\xa9", e.count)
      .put("", e.flag)
      .put("sameHeadB", e.count)  // keys alike in their first eight bytes, out of order
      .put("sameHead", e.flag)
      .put("sameHeadA", e.text)
      .put("zeta", e.note.value_or("again"))  // put again: the last one holds
      .put("note", std::optional<std::string>());  // absent: the earlier one holds
  o.nested("case").put("_0", e.text).nested("inner");
  o.nested("b");
}
void fromJson(const JsonIn&, Everything&) {}

// Records are written to text without a tree: the text is the tree's, byte for byte.
TEST(Json, RecordTextIsTheTreesText) {
  auto viaTree = [](const auto& value) {
    nlohmann::json j;
    json_detail::encode(j, value);
    return json_detail::dumpCompact(j);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Everything> cases(3);
  cases[1].text = "quote \" and \n and bad \xc3 byte";
  cases[1].note = "caf\xc3\xa9";
  cases[1].numbers = {0.1, std::nullopt, -0.0, 1e300, 2.5e-8, nan, inf, 1765619655.5, 3.0};
  cases[1].words = {"b", "a", "\xff"};
  cases[1].samples = {{"x", Sample{"s", 5, Color::darkBlue, {"t"}, dateFromSeconds(nan)}},
                      {"", Sample{}}};
  cases[1].list = {Sample{"one", std::nullopt, Color::red, {}, dateFromSeconds(-1.25)}};
  cases[1].raw = {{"k", {1, "two", nullptr, 2.5}}, {"a", nlohmann::json::object()}};
  cases[1].big = UINT64_MAX;
  cases[1].count = -7;
  cases[1].when = dateFromSeconds(inf);
  cases[1].flag = true;
  cases[1].color = Color::darkBlue;
  cases[2].raw = "just text";
  cases[2].when = dateFromSeconds(1e-9);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(encodeJson(cases[i]), viaTree(cases[i])) << i;

  std::mt19937_64 random(11);
  for (int round = 0; round < 20000; ++round) {
    double d;
    const uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    const double scaled = static_cast<double>(static_cast<int64_t>(random() % 4000000000)) /
                          static_cast<double>(1 + random() % 1000);
    for (double v : {d, scaled})
      ASSERT_EQ(encodeJson(v), viaTree(v)) << std::setprecision(17) << v;
  }
}

TEST(Json, SingleCaseKey) {
  constexpr std::array<std::string_view, 2> cases{"user", "rule"};
  auto caseOf = [&](const char* text) {
    auto j = nlohmann::json::parse(text);
    return std::string(JsonIn(j).singleCase(cases).first);
  };
  EXPECT_EQ(caseOf(R"({"user":{},"other":1})"), "user");
  for (const char* bad : {R"({})", R"({"user":{},"rule":{"_0":"x"}})", R"({"other":{}})"}) {
    try {
      caseOf(bad);
      ADD_FAILURE() << bad;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
  EXPECT_THROW(caseOf(R"({"user":null})"), DecodeError);
}

TEST(Json, MemberTextsOfTheTopLevelObject) {
  constexpr std::array<std::string_view, 3> keys{"a", "b", "c"};
  using Found = std::array<std::optional<std::string_view>, 3>;
  auto read = [&](std::string_view text) -> std::optional<Found> {
    Found out;
    if (!json_detail::memberTexts(text, keys, out)) return std::nullopt;
    return out;
  };
  const std::optional<std::string_view> none;
  struct Case {
    std::string_view text;
    Found found;
  };
  const Case cases[] = {
      {R"({"a":true,"b":-1.5e+3,"c":"x\"}"})", {"true", "-1.5e+3", R"("x\"}")"}},
      // Nested members never count; the first of two members of one name does.
      {R"( { "x" : {"a":1,"b":[{"c":2}]} , "b" : [ 1 , {} ] , "b":2, "a":null } )",
       {"null", "[ 1 , {} ]", none}},
      // A name is compared as written.
      {R"({"\u0061":1,"a\"":2,"c ":3})", {none, none, none}},
      {R"([{"a":1}])", {none, none, none}},
      {R"("a")", {none, none, none}},
      {"{}", {none, none, none}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
    EXPECT_EQ(read(c.text), c.found) << c.text;
  }
  // Whatever is not one well-formed value finds nothing, also where the members asked for come
  // before the fault.
  const std::string_view faulty[] = {"",
                                     " ",
                                     R"({"a":1)",
                                     R"({"a":1,})",
                                     R"({"a":1}})",
                                     R"({"a":1} x)",
                                     R"({"a":01})",
                                     R"({"a":1.})",
                                     R"({"a":.5})",
                                     R"({"a":-})",
                                     R"({"a":1e})",
                                     R"({"a":tru})",
                                     R"({"a":True})",
                                     R"({"a":"\x"})",
                                     R"({"a":"\u12g4"})",
                                     "{\"a\":\"\x01\"}",
                                     R"({"a":"open})",
                                     R"({a:1})",
                                     R"({"a" 1})",
                                     R"({"a":[1,]})",
                                     R"({"a":[1 2]})",
                                     R"({"a":1,"b":})"};
  for (std::string_view bad : faulty) {
    EXPECT_FALSE(nlohmann::json::accept(bad)) << bad;
    Found out{"stale", "stale", "stale"};
    EXPECT_FALSE(json_detail::memberTexts(bad, keys, out)) << bad;
    EXPECT_EQ(out, (Found{none, none, none})) << bad;
  }
  // Long strings are skipped several bytes at a time: a quote, backslash or control character
  // anywhere in one is still seen.
  for (const std::string inner :
       {"\\\"", "\\n", "\\u00e9", "\"", "\\", "\x1f", "\t", "\xc3\xa9", "\x7f"}) {
    for (size_t at = 0; at <= 20; ++at) {
      std::string value = std::string(at, 'x') + inner + std::string(20 - at, 'y');
      const std::string text = R"({"b":")" + value + R"(","a":1})";
      Found out;
      const bool ok = json_detail::memberTexts(text, keys, out);
      EXPECT_EQ(ok, nlohmann::json::accept(text)) << text;
      const std::string quoted = "\"" + value + "\"";
      if (ok) EXPECT_EQ(out, (Found{"1", quoted, none})) << text;
    }
  }
  // Nesting deeper than a thousand levels is refused, not followed down the stack.
  const std::string deep = std::string(1001, '[') + std::string(1001, ']');
  Found out;
  EXPECT_FALSE(json_detail::memberTexts(deep, keys, out));
  const std::string fine = R"({"a":)" + std::string(900, '[') + std::string(900, ']') + "}";
  EXPECT_TRUE(json_detail::memberTexts(fine, keys, out));
}

TEST(Text, GraphemesAndCase) {
  // "e" + combining acute, a family emoji (ZWJ sequence), and a flag are one cluster each.
  const std::string s = "e\u0301\U0001F468\u200D\U0001F469\u200D\U0001F467\U0001F1E9\U0001F1EAx";
  EXPECT_EQ(text::graphemeCount(s), 4u);
  // Plain ASCII: one cluster a character, but CR LF is one.
  EXPECT_EQ(text::graphemeCount("a\r\nb\n\r\r\r\n\t\x01 z"), 11u);
  EXPECT_EQ(text::graphemeCount("\r\n\r\n"), 2u);
  EXPECT_EQ(text::graphemeCount(""), 0u);
  EXPECT_EQ(text::graphemeCount("Re: plans"), 9u);
  EXPECT_EQ(text::graphemePrefix(s, 1), "e\u0301");
  EXPECT_EQ(text::graphemePrefix(s, 10), s);
  EXPECT_EQ(text::truncateUtf8Bytes(s, 4), "e\u0301");
  EXPECT_EQ(text::toUpper("\u00DFa"), "SSA");
  EXPECT_EQ(text::toLower("\u00C9MILE@EXAMPLE.COM"), "\u00E9mile@example.com");
  EXPECT_EQ(text::toLower(std::string("Az@[`{ ~\0Q", 11)), std::string("az@[`{ ~\0q", 11));
  EXPECT_EQ(text::generalCategory(U'\u200B'), "Cf");
  EXPECT_EQ(text::generalCategory(U'\u00A0'), "Zs");
  EXPECT_EQ(text::generalCategory(U'\t'), "Cc");
  EXPECT_EQ(text::scalars("a\xff"), std::u32string(U"a\uFFFD"));
}

// Prefixes of text without joining characters are cut without the break iterator; they must end
// where its boundaries are, also where CR LF is one cluster or a mark joins the letter before it.
TEST(Text, GraphemePrefixEndsAtTheIteratorsBoundaries) {
  std::vector<std::string> texts = {"ab\r\ncd\r\n\r\nef", "\r\r\n\n\r", "abc\u0301def",
                                    "abcdef\u0301",      "ab\u200Dcd",   "\u00e9abcdef",
                                    "ab\r\n\u0301cd",    "a\tb\x7f" "c"};
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    // Letters, controls, a combining mark, a joiner, an emoji, a flag half, a Hangul jamo and
    // syllable, a prepended sign, a virama, a bad byte.
    static const char* pieces[] = {"a",      " ",      "\r",      "\n",          "\r\n",
                                   "\u0301", "\u00e9", "\u0440",  "\t",          "\u200D",
                                   "\u00a9", "\U0001F468", "\U0001F1E9", "\u1100",   "\uD55C",
                                   "\u0600", "\u0915", "\u094D",  "\x85",         "\u200B"};
    constexpr size_t kPieces = sizeof(pieces) / sizeof(pieces[0]);
    std::string t;
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) t += pieces[rng() % kPieces];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const std::vector<size_t> bounds = text::graphemeBoundaries(t);
    for (size_t n = 1; n <= bounds.size(); ++n)
      EXPECT_EQ(text::graphemePrefix(t, n), t.substr(0, bounds[std::min(n, bounds.size() - 1)]))
          << ::testing::PrintToString(t) << " " << n;
  }
}

// Embeddings, overrides and isolates go; the marks and joiners of scripts, and every other
// character sharing their first bytes, stay.
TEST(Text, DirectionOverridesGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"Invoice\u202Egpj.exe",
       "Invoice"
       "gpj.exe"},
      {"\u202A\u202B\u202C\u202D\u202E", ""},
      {"\u2066Ahmed\u2069 \u2067\u05D3\u05D5\u05D3\u2069 \u2068x\u2069",
       "Ahmed \u05D3\u05D5\u05D3 x"},
      {"\u200E\u200F\u200D\u2069x\u2026\u2065\u206A\u20AC",
       "\u200E\u200F\u200Dx\u2026\u2065\u206A\u20AC"},
      {"plain \xE2", "plain \xE2"},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(text::withoutDirectionOverrides(in), out) << ::testing::PrintToString(in);
}

TEST(MainQueue, ManualQueueRunsOnlyWhatIsDue) {
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue q(clock);
  std::vector<int> ran;
  q.postAfter(std::chrono::milliseconds(50), [&] { ran.push_back(2); });
  q.post([&] { ran.push_back(1); });
  EXPECT_EQ(q.runReady(), 1u);
  clock.advance(0.05);
  EXPECT_EQ(q.runReady(), 1u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace norl
