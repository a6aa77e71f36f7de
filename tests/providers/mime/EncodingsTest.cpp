// Transfer encodings, charsets and encoded words (RFC 2045, 2047).
#include <gtest/gtest.h>

#include "providers/mime/Base64.h"
#include "providers/mime/Charset.h"
#include "providers/mime/EncodedWords.h"
#include "providers/mime/QuotedPrintable.h"

using namespace norl::mime;

namespace {
const std::string kCafe = "caf\xC3\xA9";
}

TEST(Base64, UrlFormRoundTripsAndIsStrict) {
  EXPECT_EQ(Base64::urlEncode("abc"), "YWJj");
  EXPECT_EQ(Base64::urlEncode(kCafe), "Y2Fmw6k");
  EXPECT_EQ(Base64::urlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64::urlDecode("Y2Fmw6k"), kCafe);
  EXPECT_EQ(Base64::urlDecode("Y2Fmw6k="), kCafe);
  EXPECT_EQ(Base64::urlDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(Base64::urlDecode(""), "");
  EXPECT_EQ(Base64::urlDecode("Y2Fm\nw6k"), std::nullopt);
  EXPECT_EQ(Base64::urlDecode("Y2Fmw"), std::nullopt);  // one character over
  EXPECT_EQ(Base64::urlDecode("Y2=mw6k"), std::nullopt);
}

TEST(Base64, StandardEncodingPads) {
  EXPECT_EQ(Base64::encode(""), "");
  EXPECT_EQ(Base64::encode("a"), "YQ==");
  EXPECT_EQ(Base64::encode("ab"), "YWI=");
  EXPECT_EQ(Base64::encode(kCafe), "Y2Fmw6k=");
}

TEST(Base64, LenientDecoderForgivesWhatServersSend) {
  for (const char* in : {"Y2Fmw6k=", "Y2Fm\r\nw6k", "Y2Fmw6k", "Y2Fm w6k===", "=Y2Fmw6k"})
    EXPECT_EQ(Base64::decodeLenient(in), kCafe) << in;
  // A padded group ends its quantum: joined pieces decode one after the other, not shifted.
  EXPECT_EQ(Base64::decodeLenient("YWI=Y2RlZg=="), "abcdef");
  EXPECT_EQ(Base64::decodeLenient("YQ==\r\nYg==YWI="), "abab");
  EXPECT_EQ(Base64::decodeLenient("Y=YmM="), "bc");  // a lone sextet before "=" carries nothing
  EXPECT_EQ(Base64::decodeLenient("-_8"), Base64::decodeLenient("+/8"));
  EXPECT_EQ(Base64::decodeLenient("YWJjZ"), "abc");  // 4n+1 loses its last character
  EXPECT_EQ(Base64::decodeLenient("   \r\n"), "");
  EXPECT_EQ(Base64::decodeLenient("!!"), "");
}

TEST(QuotedPrintable, Decodes) {
  struct Row {
    const char* in;
    bool underscore;
    std::string out;
  } rows[] = {
      {"caf=C3=A9", false, kCafe},   {"caf=c3=a9", false, kCafe}, {"a=\r\nb", false, "ab"},
      {"a=\nb", false, "ab"},        {"a=  \r\nb", false, "ab"},  {"a=", false, "a"},
      {"a=  ", false, "a"},          {"a=4", false, "a=4"},       {"a=XYb", false, "a=XYb"},
      {"a= b", false, "a= b"},       {"a_b", false, "a_b"},       {"a_b", true, "a b"},
      {"x \r\ny", false, "x \r\ny"},
  };
  for (const auto& r : rows) EXPECT_EQ(QuotedPrintable::decode(r.in, r.underscore), r.out) << r.in;
}

TEST(QuotedPrintable, EncodesWithSoftBreaksAndDotRule) {
  EXPECT_EQ(QuotedPrintable::encode("a=b"), "a=3Db");
  EXPECT_EQ(QuotedPrintable::encode("a \nb"), "a=20\r\nb");
  EXPECT_EQ(QuotedPrintable::encode("a\rb"), "a\r\nb");
  EXPECT_EQ(QuotedPrintable::encode("a\r\nb"), "a\r\nb");
  EXPECT_EQ(QuotedPrintable::encode(kCafe), "caf=C3=A9");
  EXPECT_EQ(QuotedPrintable::encode("."), "=2E");
  EXPECT_EQ(QuotedPrintable::encode("x."), "x.");
  EXPECT_EQ(QuotedPrintable::encode("a\tb"), "a\tb");
  EXPECT_EQ(QuotedPrintable::encode("a\t"), "a=09");
  EXPECT_EQ(QuotedPrintable::encode("a\n"), "a\r\n");
  EXPECT_EQ(QuotedPrintable::encode(""), "");
  const std::string hundred(100, 'x');
  EXPECT_EQ(QuotedPrintable::encode(hundred),
            std::string(75, 'x') + "=\r\n" + std::string(25, 'x'));
  // An escape is never split: the line closes at 74 characters.
  EXPECT_EQ(QuotedPrintable::encode(std::string(74, 'x') + "\xC3\xA9"),
            std::string(74, 'x') + "=\r\n=C3=A9");
  // A full stop pushed onto a continuation line stays as it is.
  EXPECT_EQ(QuotedPrintable::encode(std::string(75, 'x') + ".y"), std::string(75, 'x') + "=\r\n.y");
}

TEST(Charset, NamesAndFallbacks) {
  EXPECT_EQ(Charset::encoding(" \"UTF-8\" "), "UTF-8");
  EXPECT_EQ(Charset::encoding("Utf8"), "UTF-8");
  EXPECT_EQ(Charset::encoding("L1"), "windows-1252");
  EXPECT_EQ(Charset::encoding("us-ascii"), "windows-1252");
  EXPECT_EQ(Charset::encoding("csISOLatin1"), "windows-1252");
  EXPECT_EQ(Charset::encoding("GB2312"), "GBK");
  EXPECT_TRUE(Charset::encoding("koi8-r").has_value());
  EXPECT_TRUE(Charset::encoding("Shift_JIS").has_value());
  EXPECT_EQ(Charset::encoding("x-no-such-charset"), std::nullopt);
  EXPECT_EQ(Charset::encoding(""), std::nullopt);

  EXPECT_EQ(Charset::decode(kCafe, std::nullopt), kCafe);
  EXPECT_EQ(Charset::decode("\xE9", std::nullopt), "\xC3\xA9");      // Windows-1252 step
  EXPECT_EQ(Charset::decode("\x80", std::nullopt), "\xE2\x82\xAC");  // euro in Windows-1252
  EXPECT_EQ(Charset::decode(kCafe, "iso-8859-1"), "caf\xC3\x83\xC2\xA9");
  EXPECT_EQ(Charset::decode("\xE9", "us-ascii"), "\xC3\xA9");  // invalid in ASCII: falls back
  EXPECT_EQ(Charset::decode("\xF0\xE1", "koi8-r"), "\xD0\x9F\xD0\x90");
  EXPECT_EQ(Charset::decode(std::string("\xFE\xFF\x00\x41", 4), "utf-16"), "A");
  EXPECT_EQ(Charset::decode(std::string("\x41\x00", 2), "UTF-16LE"), "A");
  EXPECT_EQ(Charset::decode("\x41", "utf-16le"), "\xEF\xBF\xBD");  // a cut-off unit
  EXPECT_EQ(Charset::decode("\xE9", "no-such"), "\xC3\xA9");
}

// Without a charset, text that is mostly UTF-8 keeps its UTF-8 and loses one character per bad
// sequence; text that is not reads as Windows-1252.
TEST(Charset, UndeclaredTextIsUtf8WhenMostlyValid) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    const char* name;
    std::string bytes, text;
  } rows[] = {
      {"cut last character", "J\xC3\xBCrgen Gro\xC3\x9F\xF1", "J\u00FCrgen Gro\u00DF" + r},
      {"stray byte inside", "\xD0\x98\xD0\xB2\xFF\xD0\xB0\xD0\xBD",
       "\u0418\u0432" + r + "\u0430\u043D"},
      {"latin-1 words", "caf\xE9 cr\xE8me", "caf\u00E9 cr\u00E8me"},
      {"latin-1 word with two marks side by side",
       "Gr\xF6\xDF"
       "e",
       "Gr\u00F6\u00DF"
       "e"},
      // A tie goes to UTF-8 when a well-formed sequence is there; a run of bad bytes is one fault.
      {"as many bad as good", "\xC3\xA9\xE9", "\u00E9" + r},
      {"cut mid-character", "Re: Caf\xC3\xA9 menu \xE2\x80", "Re: Caf\u00E9 menu " + r},
      {"one emoji in CESU-8",
       "\xE4\xBC\x9A\xE8\xAD\xB0\xE3\x81\xAE\xE4\xBB\xB6 \xED\xA0\xBD\xED\xB8\x80",
       "\u4F1A\u8B70\u306E\u4EF6 " + r + r + r + r + r + r},
  };
  for (const auto& row : rows)
    EXPECT_EQ(Charset::decode(row.bytes, std::nullopt), row.text) << row.name;
}

// A declared charset is kept: each sequence it cannot read is one U+FFFD, the rest reads right.
TEST(Charset, BadSequencesSpoilOneCharacterEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string bytes, charset, text;
  } rows[] = {
      {"a\xFF\xFE"
       "b",
       "utf-8", "a" + r + r + "b"},
      {"a\xE2\x82", "utf-8", "a" + r},                                     // last character cut
      {"\x93x\x94 \x96 \x80", "us-ascii", "\u201Cx\u201D \u2013 \u20AC"},  // not C1 controls
      {"\xA4\xA4\xA4!\xA4\xE5", "big5", "\u4E2D" + r + "!\u6587"},         // a lead byte alone
      {"\xD6\xEC\xE9\x46", "gb2312", "\u6731\u9555"},                      // a GBK-only character
      {"x\xA1y", "iso-8859-8", "x" + r + "y"},  // unmapped in a single-byte table
  };
  for (const auto& row : rows)
    EXPECT_EQ(Charset::decode(row.bytes, row.charset), row.text) << row.charset;
}

TEST(EncodedWords, Decodes) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"=?UTF-8?Q?caf=C3=A9?=", kCafe},
      {"=?utf-8?B?Y2Fmw6k=?=", kCafe},
      {"=?UTF-8?Q?a?= =?UTF-8?Q?b?=", "ab"},
      {"=?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=", "ab"},
      {"=?UTF-8?Q?a?= x =?UTF-8?Q?b?=", "a x b"},
      {"Re: =?UTF-8?Q?caf=C3=A9?= ok", "Re: " + kCafe + " ok"},
      {"=?UTF-8?Q?caf=C3?= =?UTF-8?Q?=A9?=", kCafe},
      {"=?utf-8*en?Q?caf=C3=A9?=", kCafe},
      {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
      {"=?UTF-8?Q?a b?=", "=?UTF-8?Q?a b?="},
      {"=?UTF-8?Q?a_b?=", "a b"},
      {"plain text", "plain text"},
      {"=?iso-8859-1?Q?caf=E9?= =?utf-8?Q?=C3=A9?=", kCafe + "\xC3\xA9"},
      {"=?koi8-r?B?8OE=?=", "\xD0\x9F\xD0\x90"},
      // A stateful charset's words each end in its plain state and are read one by one.
      {"=?ISO-2022-JP?B?GyRCJUYlOSVIGyhC?= =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=",
       "\u30C6\u30B9\u30C8\u65E5\u672C\u8A9E"},
      {"=?UTF-8?B?"
       "?=",
       ""},
  };
  for (const auto& r : rows) EXPECT_EQ(EncodedWords::decode(r.in), r.out) << r.in;
}

TEST(EncodedWords, EncodesOnlyWhenNeeded) {
  EXPECT_EQ(EncodedWords::encodeIfNeeded("Hello"), "Hello");
  EXPECT_EQ(EncodedWords::encodeIfNeeded(kCafe), "=?UTF-8?B?Y2Fmw6k=?=");
  EXPECT_EQ(EncodedWords::encodeIfNeeded("a=?b"), "=?UTF-8?B?YT0/Yg==?=");
  EXPECT_NE(EncodedWords::encodeIfNeeded("a\tb"), "a\tb");
  EXPECT_EQ(EncodedWords::encodeIfNeeded(""), "");
  const std::string letters(46, 'a');
  const std::string two = EncodedWords::encodeIfNeeded(letters + "\xC3\xA9");
  const size_t fold = two.find("\r\n ");
  ASSERT_NE(fold, std::string::npos);
  EXPECT_EQ(EncodedWords::decode(two.substr(0, fold)), std::string(45, 'a'));
  EXPECT_EQ(EncodedWords::decode(two), letters + "\xC3\xA9");
  // A character is never split across words, even a long cluster.
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // one cluster of 8 bytes
  std::string many;
  for (int i = 0; i < 10; ++i) many += flag;
  EXPECT_EQ(EncodedWords::decode(EncodedWords::encodeIfNeeded(many)), many);
}
