// The outgoing message: byte-exact MIME output against golden files, subject and address rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/mime/Base64.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/MessageBuilder.h"

using namespace norl;
using namespace norl::mime;

namespace {

// Builds messages from a fixed seed, date and message id, so that the output is the same bytes on
// each run and can be compared with stored files. The fixture pins the time zone around the tests
// that build. Some of those also search the output for details worth naming, or parse it again and
// compare the result with what went in. The closing tests cover the subject and address rules,
// which need no built message.
const std::string kSeed = "12AB34CD-0000-4000-8000-00000000ABCD";
const Date kDate = dateFromSeconds(1704186300);  // Tue, 02 Jan 2024 09:05:00 UTC

std::string goldenPath(const std::string& name) {
  return std::string(NORL_SOURCE_DIR) + "/tests/providers/mime/golden/" + name;
}

// NORL_UPDATE_GOLDEN=1 rewrites the files; review the diff before committing it.
void expectGolden(const std::string& name, const std::string& bytes) {
  // The file is rewritten before it is read below, so a run in this mode compares the output with
  // itself and proves nothing about the change.
  if (std::getenv("NORL_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, which puts the bytes on disk
    // before the file is opened for reading.
    std::ofstream(goldenPath(name), std::ios::binary) << bytes;
  }
  // Binary mode keeps CRLF as it is; the comparison is byte for byte.
  std::ifstream in(goldenPath(name), std::ios::binary);
  // A failed ASSERT leaves only this helper, so the calling test goes on with its own checks.
  ASSERT_TRUE(in) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(bytes, ss.str()) << name;
}

// TZ belongs to the whole process, so it is put back after each test, also after one that stopped
// at an ASSERT.
struct Builder : ::testing::Test {
  void SetUp() override {
    // The Date field is written in this computer's zone; the golden files are in UTC.
    const char* tz = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer getenv returned. An empty
    // optional means TZ was not set, which differs from set but empty, so TearDown then removes
    // it.
    savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    if (savedTz)
      setenv("TZ", savedTz->c_str(), 1);
    else
      unsetenv("TZ");
  }
  std::optional<std::string> savedTz;
};

// The arguments after the text are the id replied to, the references, the attachments, the date
// and the message's own id. Tests that need more start from this message and change its fields.
OutgoingMessage plain() {
  return OutgoingMessage(Person("", "me@example.com"), {Person("Ann Lee", "ann@example.org")}, {},
                         "Lunch on Friday?", "Hi Ann,\n\nShall we meet at noon?\n\nMe",
                         std::nullopt, {}, {}, kDate,
                         "<11111111-2222-4333-8444-555555555555@example.com>");
}

}  // namespace

TEST_F(Builder, PlainMessageMatchesGolden) {
  const Bytes out = MessageBuilder::build(plain(), kSeed);
  expectGolden("plain.eml", out);
  // The first Content-Type must already be the alternative one: without attachments there is no
  // mixed multipart around it. The boundary ends in the seed with its dashes removed.
  EXPECT_EQ(out.find("Content-Type: multipart/alternative; "
                     "boundary=\"norl-alt-12AB34CD00004000800000000000ABCD\""),
            out.find("Content-Type: "));
  // The body opens with the delimiter itself, with no text for old readers before it.
  EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4, 11), "--norl-alt-");
}

TEST_F(Builder, ReplyMatchesGolden) {
  // The input gathers awkward cases: an accented name, a name with a comma, a subject holding
  // "=?", a line with only a dot, a trailing space, a line over 76 characters, an emoji and
  // characters that HTML must escape.
  OutgoingMessage m(Person("", "me@example.com"),
                    {Person("Ren\xC3\xA9"
                            "e Dubois",
                            "renee@example.fr"),
                     Person("Lee, Ann", "ann@example.org")},
                    {Person("", "cc@example.net")},
                    "Re: caf\xC3\xA9 =?plans?= \xE2\x80\x94 " + std::string(40, 'x'),
                    "line one\r\n.\r\ntrailing space \nA long line: " + std::string(90, 'y') +
                        "\n\xF0\x9F\x99\x82 <b>&\"",
                    "<b@example.org>", {"<a@example.org>", "<b@example.org>"}, {}, kDate,
                    "<11111111-2222-4333-8444-555555555555@example.com>");
  const Bytes out = MessageBuilder::build(m, kSeed);
  expectGolden("reply.eml", out);
  EXPECT_NE(out.find("To: =?UTF-8?B?"), std::string::npos);
  // A comma separates addresses, so a name containing one has to be quoted. The second recipient
  // goes on a continuation line, marked by its leading space.
  EXPECT_NE(out.find(",\r\n \"Lee, Ann\" <ann@example.org>\r\n"), std::string::npos);
}

TEST_F(Builder, AttachmentsMatchGolden) {
  OutgoingMessage m = plain();
  m.attachments = {
      OutgoingAttachment("report.pdf", "application/pdf", std::string(57, 'a')),
      OutgoingAttachment("r\xC3\xA9sum\xC3\xA9.txt", "text/plain", std::string(58, 'b')),
      OutgoingAttachment("say \"hi\".txt", "text/plain", "hi"),
      OutgoingAttachment("C:\\temp\\x.txt", "text/plain", ""),
  };
  const Bytes out = MessageBuilder::build(m, kSeed);
  expectGolden("attachments.eml", out);
  // 57 bytes make one 76-character line, 58 bytes two.
  const std::string a57 = Base64::encode(std::string(57, 'a'));
  // 57 bytes are 19 groups of three, so 76 characters. The delimiter follows after a single break,
  // with no empty line when the data fills its last line exactly.
  EXPECT_NE(out.find("\r\n\r\n" + a57 + "\r\n--norl-mixed-"), std::string::npos);
  const std::string b58 = Base64::encode(std::string(58, 'b'));
  // The 58th byte needs a group of its own, "Yg==", which goes on a second line.
  EXPECT_NE(out.find("\r\n\r\n" + b58.substr(0, 76) + "\r\n" + b58.substr(76) + "\r\n--"),
            std::string::npos);
  const MIMEPart root = MIMEParser::parse(out);
  const MIMEContent c = MIMEContent::extract(root);
  ASSERT_EQ(c.attachments.size(), 4u);
  EXPECT_EQ(c.attachments[0].filename, "report.pdf");
  EXPECT_EQ(c.attachments[1].filename, "r\xC3\xA9sum\xC3\xA9.txt");
  // Names with quotes or backslashes travel as encoded words and come back whole.
  EXPECT_EQ(c.attachments[2].filename, "say \"hi\".txt");
  // This attachment has no content, and it is still listed.
  EXPECT_EQ(c.attachments[3].filename, "C:\\temp\\x.txt");
  EXPECT_EQ(out.find("filename=\"say"), std::string::npos);
  // The message text is the first child, so attachments start at index 1.
  EXPECT_EQ(root.parts[1].body, std::string(57, 'a'));
  EXPECT_EQ(root.parts[2].body, std::string(58, 'b'));
}

TEST_F(Builder, ParsesBackToWhatWasSent) {
  OutgoingMessage m = plain();
  // The subject is too long for one header line and mixes scripts, so it returns whole only if the
  // pieces join again without added blanks.
  m.subject = "\xE6\x9D\xB1\xE4\xBA\xAC: " + std::string(60, 'z');
  m.text = "caf\xC3\xA9 . =?x?= \n." + std::string(200, '=') + "\ttab\n";
  // The id containing a space is dropped and its neighbours are kept, in order.
  m.references = {"<a@x>", "<bad id@x>", "<b@x>"};
  // Written as it stands, the second line would read back as a Bcc field of its own, which the
  // header lookup below rules out.
  m.inReplyTo = "<c@x>\r\nBcc: victim@example.com";
  const Bytes out = MessageBuilder::build(m, kSeed);
  const MIMEPart root = MIMEParser::parse(out);
  const MailEnvelope e(root.headers);
  EXPECT_EQ(e.subject, m.subject);
  EXPECT_EQ(e.to, m.to);
  EXPECT_EQ(e.date, kDate);
  EXPECT_EQ(e.messageId, m.messageId);
  EXPECT_EQ(e.references, (std::vector<std::string>{"<a@x>", "<b@x>"}));
  EXPECT_EQ(e.inReplyTo, std::nullopt);  // an id with a line break never reaches the header
  EXPECT_FALSE(root.headers.find("Bcc"));
  const MIMEContent c = MIMEContent::extract(root);
  // Line breaks travel as CRLF.
  EXPECT_EQ(c.text, "caf\xC3\xA9 . =?x?= \r\n." + std::string(200, '=') + "\ttab");
  ASSERT_TRUE(c.html);
  // Body lines (quoted-printable, base64) stay within 76 characters.
  for (size_t start = out.find("\r\n\r\n") + 4, end; start < out.size(); start = end + 2) {
    end = out.find("\r\n", start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    // Headers of the parts lie in this range too. Their Content-Type lines are passed over, while
    // delimiter lines are measured like the rest.
    if (line.rfind("Content-Type:", 0) == 0) continue;
    EXPECT_LE(line.size(), 76u) << line;
  }
}

// An existing "Re:" is recognised in any case and without a following space, and is kept as typed.
// "Fwd:" does not count as a reply, so "Re: " goes in front of it.
TEST(MessageBuilderRules, ReplySubject) {
  EXPECT_EQ(MessageBuilder::replySubject("  re: hello \t"), "re: hello");
  EXPECT_EQ(MessageBuilder::replySubject("RE:x"), "RE:x");
  EXPECT_EQ(MessageBuilder::replySubject("Hello"), "Re: Hello");
  EXPECT_EQ(MessageBuilder::replySubject("Fwd: x"), "Re: Fwd: x");
  EXPECT_EQ(MessageBuilder::replySubject(""), "Re: ");
}

// Reply and forward prefixes and closed bracket tags are peeled off the front until none is left,
// then the rest is lower-cased: "RE: [list] Fwd: Topic" loses three pieces and gives "topic". A
// subject that is only a tag becomes empty. The accented literals are split because "f" would
// otherwise be read as another hex digit of "\xA9".
TEST(MessageBuilderRules, NormalizedSubject) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"Re: Re: Hello", "hello"},
      {"RE: [list] Fwd: Topic", "topic"},
      {"fw: re: x", "x"},
      {"R\xC3\xA9"
       "f : x",
       "r\xC3\xA9"
       "f : x"},
      {"R\xC3\xA9"
       "f: x",
       "x"},
      {"[tag only]", ""},
      {"[open tag", "[open tag"},
      {"Re:Hello", "hello"},
      {"  AW: SV: VS: TR: Ref: y ", "y"},
  };
  for (const auto& r : rows) EXPECT_EQ(MessageBuilder::normalizedSubject(r.in), r.out) << r.in;
}

TEST(MessageBuilderRules, CheckAddressesNamesTheFirstInvalid) {
  // The capture has to exist before the call, or the log line checked at the end would be missed.
  LogCapture log;
  try {
    MessageBuilder::checkAddresses(
        {Person("", "ok@example.com"), Person("", "bad\"one"), Person("", "worse")});
    FAIL() << "no error";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed);
    // "worse" is invalid too, but the check stops at the first bad address. The quote inside the
    // address is escaped, so it cannot be taken for the end of the quoted text.
    EXPECT_STREQ(e.what(), "\"bad\\\"one\" is not a valid email address");
  }
  EXPECT_TRUE(log.contains("Refused to build a message with an invalid address"));
  EXPECT_NO_THROW(MessageBuilder::checkAddresses({Person("Any Name", "a@b.co")}));
}
