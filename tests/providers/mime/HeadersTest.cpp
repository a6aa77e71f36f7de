// Header blocks and structured values (RFC 5322 folding, RFC 2045 parameters, RFC 2231).
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <string>
#include <utility>

#include "providers/mime/HeaderValue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/support/Locales.h"

using namespace norl::mime;

// Checks how raw header bytes become fields, and how a field's value is split into parameters and
// decoded into readable text. The tests move from splitting and unfolding lines, through values
// with parameters, to whole messages whose headers hold raw 8-bit bytes. In those the charset can
// come from an encoded word, from the Content-Type or from the HTML of the body, so several cases
// parse the full message and look at the envelope, file name or text that results. The last test
// also repeats its cases under different process locales, since the result must not depend on
// them.
TEST(MIMEHeaders, ReadsFieldsUpToTheBlankLine) {
  EXPECT_TRUE(MIMEHeaders::parse("").fields.empty());
  // The leading newline already is the blank line that ends the headers, so the subject after it
  // is body.
  EXPECT_TRUE(MIMEHeaders::parse("\nSubject: x").fields.empty());
  const auto h = MIMEHeaders::parse(
      "  dropped: before any field\r\nSubject: one\r\n\ttwo\r\n   three  \r\nNoColon\r\nEmpty:\r\n"
      "Received: a\r\nReceived: b\r\n\r\nAfter: blank");
  // The four are Subject, Empty and Received twice. A continuation line with no field before it
  // and a line without a colon are dropped without ending the block.
  ASSERT_EQ(h.fields.size(), 4u);
  // Each fold, whatever its blanks, becomes one space, and blanks at the end are trimmed. Field
  // names are matched without regard to case.
  EXPECT_EQ(h["subject"], "one two three");
  EXPECT_EQ(h["Empty"], "");
  // A repeated field reads as its first occurrence; all() returns each of them in order.
  EXPECT_EQ(h["received"], "a");
  EXPECT_EQ(h.all("RECEIVED"), (std::vector<std::string>{"a", "b"}));
  // A field that is not there gives nullopt, which keeps it apart from a field with an empty
  // value, such as Empty above.
  EXPECT_EQ(h["After"], std::nullopt);
  EXPECT_EQ(h.names(), (std::set<std::string>{"subject", "empty", "received"}));
}

TEST(MIMEHeaders, LineEndsAndBytes) {
  EXPECT_EQ(MIMEHeaders::parse("A: 1\rB: 2\r"), MIMEHeaders::parse("A: 1\nB: 2\n"));
  EXPECT_EQ(MIMEHeaders::parse("A: 1\r\nB: 2\r\n"), MIMEHeaders::parse("A: 1\nB: 2\n"));
  // E9 alone is not valid UTF-8, so it is read as Windows-1252, where it is é.
  EXPECT_EQ(MIMEHeaders::parseBytes("Subject: caf\xE9")["Subject"], "caf\xC3\xA9");
  // Field by field: one field's stray byte leaves the UTF-8 of the others as written.
  const auto mixed = MIMEHeaders::parseBytes(
      "Subject: Gr\xC3\xBC\xC3\x9F"
      "e\nX-Mailer: \x93q\x94\n");
  EXPECT_EQ(mixed["Subject"],
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  // In Windows-1252 the bytes 93 and 94 are curly quotes. Judging the whole block at once would
  // force one charset on both fields and spoil one of them.
  EXPECT_EQ(mixed["X-Mailer"], "\u201Cq\u201D");
  EXPECT_EQ(MIMEHeaders::parse("Content-Type: text/plain")["content-type"], "text/plain");
  // A line holding just a space is a continuation, not the blank line that ends the headers, so it
  // adds its fold to the value.
  EXPECT_EQ(MIMEHeaders::parse("Continued: a\n \n")["Continued"], "a ");
  // Parsing keeps the encoded word as written; decoded() is the step that turns it into text.
  EXPECT_EQ(MIMEHeaders::parse("Subject: =?UTF-8?Q?caf=C3=A9?=").decoded("subject"), "caf\xC3\xA9");
}

// Raw 8-bit bytes written inside an encoded word are the word's charset's bytes: each is read
// once, in that charset, in a subject, a sender's name and an attachment's name.
TEST(MIMEHeaders, RawBytesInsideEncodedWordsReadInTheWordsCharset) {
  struct Row {
    const char* name;
    // The bytes must stay untouched until the word's charset is known. If F6 were first turned
    // into UTF-8, C3 B6, and then read as ISO-8859-1, the ö would come out as two characters. In
    // the last row the bytes outside the word have no charset of their own and are read as
    // Windows-1252.
    const char* field;
    const char* decoded;
  } rows[] = {
      {"latin-1", "Subject: =?iso-8859-1?Q?Fr\xF6sche?=", "Fr\xC3\xB6sche"},
      {"windows-1251", "Subject: =?windows-1251?Q?\xCF\xF0\xE8\xE2\xE5\xF2?=",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"koi8-r", "Subject: =?koi8-r?q?\xF0\xD2\xC9\xD7\xC5\xD4_\xD7\xD3\xC5\xCD?=",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xB2\xD1\x81\xD0\xB5\xD0\xBC"},
      {"beside escapes and plain text",
       "Subject: Re: =?iso-8859-1?Q?gr=FC\xDF"
       "e?= \xE9t\xE9",
       "Re: gr\xC3\xBC\xC3\x9F"
       "e \xC3\xA9t\xC3\xA9"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(MIMEHeaders::parseBytes(row.field).decoded("Subject"), row.decoded) << row.name;

  const MIMEPart part = MIMEParser::parse(
      "From: =?iso-8859-1?Q?J\xFCrgen_M\xFCller?= <jm@example.de>\n"
      "Content-Type: application/pdf; name=\"=?iso-8859-1?Q?B\xFC"
      "cher.pdf?=\"\n\nx");
  EXPECT_EQ(part.filename(),
            "B\xC3\xBC"
            "cher.pdf");
  // A missing sender becomes an empty Person, so it fails the comparison instead of dereferencing
  // an empty optional.
  EXPECT_EQ(MailEnvelope(part.headers).from.value_or(norl::Person()).name,
            "J\xC3\xBCrgen M\xC3\xBCller");
}

TEST(HeaderValue, SplitsValueAndParameters) {
  auto v = HeaderValue::parse("text/HTML; Charset=UTF-8");
  // The value and the parameter names are lowered, while a parameter's own value keeps its case,
  // as "UTF-8" shows.
  EXPECT_EQ(v.value, "text/html");
  EXPECT_EQ(v.params, (std::map<std::string, std::string>{{"charset", "UTF-8"}}));

  v = HeaderValue::parse(R"(attachment; filename="a;b \"q\" c\\d"; junk; x=1;)");
  EXPECT_EQ(v.value, "attachment");
  // A semicolon inside quotes does not split, and a backslash gives way to the character after it.
  EXPECT_EQ(v.params["filename"], R"(a;b "q" c\d)");
  EXPECT_EQ(v.params["x"], "1");
  // "junk" has no equals sign and the last semicolon has nothing after it, so neither adds a
  // parameter.
  EXPECT_EQ(v.params.size(), 2u);

  EXPECT_EQ(HeaderValue::parse(R"(a; n=")").params["n"], "\"");
  // A quote that is not closed is kept as an ordinary character and the text after it is not lost.
  EXPECT_EQ(HeaderValue::parse(R"(a; n="abc)").params["n"], "\"abc");
  EXPECT_EQ(HeaderValue::parse(""), HeaderValue{});
  // The last of two equal parameters wins, whereas a repeated header field reads as its first.
  EXPECT_EQ(HeaderValue::parse("a; n=1; n=2").params["n"], "2");
}

TEST(HeaderValue, Rfc2231) {
  struct Row {
    // Numbered pieces are joined by number, not in the order written, and a number too large for
    // an integer still sorts after 0, giving "az". The starred form beats the plain one in either
    // order. Just the first piece carries a charset and language, so the quote in "b'c" is plain
    // text. Escapes that are not two hex digits stay as written: "%41%4a%zz%4" gives "AJ%zz%4".
    const char* in;
    const char* name;
    std::string out;
  } rows[] = {
      {"a; title*=us-ascii'en-us'This%20is%20%2A%2A%2Afun%2A%2A%2A", "title", "This is ***fun***"},
      {"a; name*1=def; name*0=abc", "name", "abcdef"},
      {"a; filename*0*=UTF-8''%E2%82%AC; filename*1*=%20x", "filename", "\xE2\x82\xAC x"},
      {"a; filename=a.txt; filename*=UTF-8''b.txt", "filename", "b.txt"},
      {"a; filename*=UTF-8''b.txt; filename=a.txt", "filename", "b.txt"},
      {"a; n*=%41%4a%zz%4", "n", "AJ%zz%4"},
      {"a; n*=x%", "n", "x%"},
      {"a; n*=caf%E9", "n", "caf\xC3\xA9"},  // no charset: UTF-8, then Windows-1252
      {"a; n*=''caf%E9", "n", "caf\xC3\xA9"},
      {"a; n*=iso-8859-1''caf%E9", "n", "caf\xC3\xA9"},
      {"a; n*0*=utf-8''a; n*1*=b'c", "n", "ab'c"},
      {"a; n*x=1", "n*x", "1"},
      {"a; n*99999999999999999999999=z; n*0=a", "n", "az"},
  };
  for (const auto& r : rows) EXPECT_EQ(HeaderValue::parse(r.in).params[r.name], r.out) << r.in;
}

TEST(HeaderValue, SeparatorCarryingAMarkIsNoSeparator) {
  // U+0301 after ";" makes one user-perceived character that is not a semicolon.
  const auto v = HeaderValue::parse("text/plain;\xCC\x81 charset=x; name=y");
  // The marked semicolon stays in the value together with "charset=x"; the next, plain one is
  // where the split happens.
  EXPECT_EQ(v.value, "text/plain;\xCC\x81 charset=x");
  EXPECT_EQ(v.params, (std::map<std::string, std::string>{{"name", "y"}}));
}

namespace {

// UTF-8 text in another charset's bytes, as a mailer writes it raw.
std::string inCharset(const char* charset, const std::string& utf8) {
  // ICU functions do nothing when the status they are given already holds an error, so it has to
  // start at zero.
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  // The target charset is named before the source. The buffer has four bytes for each UTF-8 byte
  // plus 16 to spare, and the call returns how many it used.
  const int32_t n = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                 utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << charset;
  // Cuts off the unused zero bytes, which would otherwise end up inside the test message.
  out.resize(static_cast<size_t>(std::max(0, n)));
  return out;
}

}  // namespace

// Raw 8-bit Subject and From (no encoded word) in the charset of the message's text, as mailers
// of many countries write them, read in that charset under any locale; also when the text is HTML
// naming its charset only in its <meta>, whose text is read in it too.
TEST(MIMEHeaders, RawEightBitFieldsReadInTheCharsetOfTheText) {
  struct Case {
    const char* charset;
    std::string subject, name;
  } cases[] = {
      {"GB2312", "关于明天会议", "张伟"},
      {"windows-1256", "اجتماع الغد", "محمد علي"},
      {"windows-1255", "פגישה מחר", "דוד לוי"},
      {"ISO-8859-9", "Yarınki toplantı İstanbul'da", "Ayşe Işık"},
  };
  // Turkish rules lower "I" to a dotless i, so matching header or charset names such as ISO-8859-9
  // by the process locale would fail there.
  ASSERT_TRUE(norl::test::makeTurkishLocale());
  for (const char* locale : norl::test::testLocales()) {
    norl::test::ProcessLocale in(locale);
    for (const auto& c : cases) {
      // The block stops without a blank line, so that each message shape below can add its own
      // Content-Type before the body.
      const std::string header =
          "From: " + inCharset(c.charset, c.name) +
          " <sender@example.net>\r\nSubject: " + inCharset(c.charset, c.subject) +
          "\r\nMIME-Version: 1.0\r\n";
      const std::string body = inCharset(c.charset, c.subject + " - " + c.name);
      const std::string plain = header +
                                "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
                                "Content-Type: text/plain; charset=\"" +
                                c.charset +
                                "\"\r\n"
                                "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                                body + "\r\n--b--\r\n";
      // The Content-Type names no charset, so the one in the <meta> has to be found in the body
      // before the subject and the sender can be read.
      const std::string html =
          header +
          "Content-Type: text/html\r\n\r\n<html><head><meta http-equiv=\"Content-Type\" "
          "content=\"text/html; charset=" +
          c.charset + "\"></head><body><p>" + body + "</p></body></html>\r\n";
      for (const auto& [shape, message] :
           {std::pair("plain part", plain), std::pair("HTML with <meta>", html)}) {
        SCOPED_TRACE(std::string(locale) + " " + c.charset + " " + shape);
        const MIMEPart root = MIMEParser::parse(message);
        const MailEnvelope envelope(root.headers);
        EXPECT_EQ(envelope.subject, c.subject);
        // The checks below dereference the sender, so a missing one must end the test.
        ASSERT_TRUE(envelope.from);
        EXPECT_EQ(envelope.from->name, c.name);
        EXPECT_EQ(envelope.from->email, "sender@example.net");
        const MIMEContent content = MIMEContent::extract(root);
        EXPECT_NE(content.text.find(c.subject + " - " + c.name), std::string::npos);
      }
      // Fetched alone, a single text part's block names its own charset.
      const auto alone = MIMEHeaders::parseBytes(
          header + "Content-Type: text/plain; charset=" + c.charset + "\r\n");
      // There is no body here, so the charset comes from the Content-Type in the block itself,
      // although that line stands after the fields it is needed for.
      EXPECT_EQ(MailEnvelope(alone).subject, c.subject) << c.charset;
    }
  }
  // Bytes the text's charset cannot read are read as before.
  const MIMEPart latin = MIMEParser::parse(
      "Subject: caf\xE9\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nbody\r\n");
  // E9 at the end of the value is not valid in the declared UTF-8, so this field falls back to
  // Windows-1252 and still reads as é.
  EXPECT_EQ(MailEnvelope(latin.headers).subject, "caf\xC3\xA9");
}
