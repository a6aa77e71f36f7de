// Envelope and content extraction from parsed messages.
#include <gtest/gtest.h>

#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"

using namespace norl;
using namespace norl::mime;

namespace {

// Checks what a reader gets from a parsed message: the addressing and threading fields of its
// headers, and the text, HTML and attachments of its body. Body tests write a raw message, often
// assembled from parts by the helper below, and this function parses it and extracts the content
// in one step. The envelope test starts from headers alone and needs no body. One case fills in a
// parsed part by hand before extraction, because the values it checks do not come from the message
// text.
MIMEContent content(const std::string& msg) {
  return MIMEContent::extract(MIMEParser::parse(msg));
}

// Each part brings its own headers, blank line and body; a part that starts with a newline has no
// headers and takes the default type, plain text. The newline added after a part belongs to the
// boundary that follows, not to the body. A nested multipart must use a boundary other than B, or
// its lines would end the outer part.
std::string mixed(const std::string& type, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: " + type + "; boundary=B\n\n";
  for (const auto& p : parts) m += "--B\n" + p + "\n";
  return m + "--B--\n";
}

// Joins id, file name and type in one string, so that a single comparison checks which attachments
// are listed, their order and their numbering.
std::vector<std::string> names(const MIMEContent& c) {
  std::vector<std::string> out;
  for (const auto& a : c.attachments) out.push_back(a.id + ":" + a.filename + ":" + a.mimeType);
  return out;
}

}  // namespace

TEST(MailEnvelope, ReadsAddressingAndThreading) {
  const auto h = MIMEHeaders::parse(
      "From: Ann <ann@x.org>, Bob <bob@x.org>\nTo: c@x.org, d@x.org\nReply-To: r@x.org\n"
      "Subject:  =?UTF-8?Q?caf=C3=A9?=  \nDate: Tue, 2 Jan 2024 09:05:00 +0000\n"
      "Message-ID: <m@x>\nIn-Reply-To: <b@x> <z@x>\nReferences: <a@x>\n <b@x>\nList-Unsubscribe: "
      "<u>\n");
  const MailEnvelope e(h);
  EXPECT_EQ(e.from, Person("Ann", "ann@x.org"));
  EXPECT_EQ(e.to.size(), 2u);
  EXPECT_TRUE(e.cc.empty());
  EXPECT_EQ(e.replyTo, std::vector<Person>{Person("", "r@x.org")});
  EXPECT_EQ(e.subject, "caf\xC3\xA9");
  EXPECT_EQ(e.date, dateFromSeconds(1704186300));
  EXPECT_EQ(e.messageId, "<m@x>");
  // In-Reply-To holds two ids here and the first one is kept.
  EXPECT_EQ(e.inReplyTo, "<b@x>");
  // The ancestry is the References list followed by the In-Reply-To id. That id, <b@x>, already
  // closes the list here, so it is not added twice.
  EXPECT_EQ(e.ancestry(), (std::vector<std::string>{"<a@x>", "<b@x>"}));
  EXPECT_TRUE(e.headerNames.count("list-unsubscribe"));

  // Fields set by hand show that the ancestry is worked out from their current values when asked
  // for: <b@x> is appended to <a@x>, and it stands alone once the references are cleared.
  MailEnvelope f;
  f.inReplyTo = "<b@x>";
  f.references = {"<a@x>"};
  EXPECT_EQ(f.ancestry(), (std::vector<std::string>{"<a@x>", "<b@x>"}));
  f.references.clear();
  EXPECT_EQ(f.ancestry(), std::vector<std::string>{"<b@x>"});
  // The braces matter: with parentheses this line would declare a function instead of an object.
  const MailEnvelope empty{MIMEHeaders()};
  EXPECT_FALSE(empty.from && empty.messageId && empty.date);
  EXPECT_TRUE(empty.ancestry().empty());
  EXPECT_EQ(empty.subject, "");
}

TEST(MIMEContent, PicksTextHtmlAndAttachments) {
  auto c = content(mixed("multipart/alternative", {"Content-Type: text/plain\n\nplain\n\n",
                                                   "Content-Type: text/html\n\n <p>h</p> "}));
  // Blank lines at the end of the plain text are trimmed, while the HTML in the next check keeps
  // its outer spaces.
  EXPECT_EQ(c.text, "plain");
  EXPECT_EQ(c.html, " <p>h</p> ");
  EXPECT_TRUE(c.attachments.empty());

  c = content("Content-Type: text/html; charset=iso-8859-1\n\n<p>caf\xE9</p><p>x</p>");
  // With no plain part the text is made from the HTML, after its bytes were read in the declared
  // charset: E9 is é in ISO-8859-1. The two paragraphs end up with a blank line between them.
  EXPECT_EQ(c.text, "caf\xC3\xA9\n\nx");
  c = content("Content-Type: image/png\n\nx");
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.html, std::nullopt);
  // A message that is a single part counts as part 1, and an attachment without a name is called
  // "attachment".
  EXPECT_EQ(names(c), std::vector<std::string>{"1:attachment:image/png"});

  // An empty plain part still counts as the text.
  c = content(mixed("multipart/alternative", {"\n", "Content-Type: text/html\n\n<p>h</p>"}));
  // If the empty part were taken as missing, the text would be made from the HTML and read "h".
  EXPECT_EQ(c.text, "");
  EXPECT_TRUE(c.html);
}

TEST(MIMEContent, LaterTextsOfAMixedMessageAreReadOn) {
  // A later plain text without a disposition (a digest's next article, a delivery report's
  // status) is no longer dropped; a second rendering in an alternative still is.
  auto c = content(mixed(
      "multipart/mixed",
      {"\nbody", "Content-Disposition: inline\n\nfooter", "Content-Type: text/plain\n\nstatus",
       "Content-Type: text/html\n\n<b>1</b>", "Content-Type: text/html\n\n<b>2</b>",
       "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/plain\n\n"
       "again\n--A--"}));
  // The first part has no headers and still counts as plain text. The two HTML parts add nothing
  // here because plain text exists, and the nested alternative adds its one rendering in its
  // place.
  EXPECT_EQ(c.text, "body\nfooter\nstatus\nagain");
  // The HTML holds every part too, the plain ones as blocks of their own.
  auto block = [](const std::string& t) {
    // Plain text relies on its line breaks and runs of spaces, which HTML would fold together
    // without this style.
    return "<div style=\"white-space: pre-wrap\">" + t + "</div>";
  };
  EXPECT_EQ(c.html, block("body") + "\n" + block("footer") + "\n" + block("status") +
                        "\n<b>1</b>\n<b>2</b>\n" + block("again"));
  EXPECT_TRUE(c.attachments.empty());
  c = content(mixed("multipart/alternative",
                    {"Content-Type: text/plain\n\nplain", "Content-Type: text/plain\n\nother"}));
  EXPECT_EQ(c.text, "plain");
  c = content(mixed("multipart/alternative",
                    {"Content-Type: text/plain\n\nplain", "Content-Type: text/html\n\n<b>1</b>",
                     "Content-Type: text/html\n\n<b>2</b>"}));
  // Inside an alternative the parts are renderings of the same content, so the plain one is not
  // added to the HTML as a block, unlike in the mixed message above.
  EXPECT_EQ(c.html, "<b>1</b>");
}

// Unusual and hostile mail read as Python's email package reads it.
TEST(MIMEContent, UnusualStructuresKeepTheirText) {
  struct Row {
    const char* name;
    std::string message;
    std::string text;
    // Each row leaves this at zero: besides keeping its text, the message must not list any of it
    // as an attachment.
    size_t attachments = 0;
  };
  std::string deep = "Content-Type: text/plain\n\ndeep words";
  // Wraps the text in three more levels than kMaxDepth, from the inside out. Each level has its
  // own boundary, so that a closing line ends its own level and not one around it.
  for (int i = 0; i < MIMEParser::kMaxDepth + 3; ++i)
    deep = "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\n\n--b" +
           std::to_string(i) + "\n" + deep + "\n--b" + std::to_string(i) + "--\n";
  // In the row without a blank line, "Hello there," cannot be a header, so the body starts there
  // and the later "From:" line stays in it. In the related row the part named by start is read
  // first although it comes second in the message.
  const std::vector<Row> rows = {
      {"a Content-Type with a comment", "Content-Type: text/plain (a comment)\n\nhello", "hello"},
      {"a type without subtype is plain text", "Content-Type: text\n\nhello", "hello"},
      {"a declared boundary that never appears",
       "Content-Type: multipart/mixed; boundary=XYZ\n\nno parts here", "no parts here"},
      {"no blank line after the headers",
       "Subject: x\nContent-Type: text/plain\nHello there,\n"
       "From: not a header\n",
       "Hello there,\nFrom: not a header"},
      {"a multipart kept whole at the nesting limit", deep, "deep words"},
      {"multipart/related names its root",
       "Content-Type: multipart/related; boundary=R; start=\"<root@x>\"\n\n"
       "--R\nContent-Type: text/plain\nContent-ID: <other@x>\n\nnot the root\n"
       "--R\nContent-Type: text/plain\nContent-ID: <root@x>\n\nthe root\n--R--\n",
       "the root\nnot the root"},
  };
  for (const auto& row : rows) {
    const auto c = content(row.message);
    EXPECT_EQ(c.text, row.text) << row.name;
    EXPECT_EQ(c.attachments.size(), row.attachments) << row.name;
  }
}

TEST(MIMEContent, AttachmentRules) {
  const auto c = content(mixed(
      "multipart/mixed",
      {"Content-Disposition: attachment\n\nnotes",
       "Content-Type: text/plain; name=a.txt\nContent-Disposition: inline\n\nfile",
       "Content-Type: multipart/related; boundary=R\n\n--R\nContent-Type: text/html\n\n<img "
       "src=cid:i1>\n"
       "--R\nContent-Type: image/png\nContent-ID: <i1>\n\nimg\n"
       "--R\nContent-Type: image/png\nContent-ID: <i2>\nContent-Disposition: attachment\n\nimg\n"
       "--R\nContent-Type: image/gif\n\nimg\n--R--",
       "Content-Type: image/jpeg\nContent-ID: <i3>\n\njpg",
       "Content-Type: message/rfc822\n\nSubject: fwd\n\nforwarded"}));
  // Part 1 is listed for its disposition, and part 2 for its name, although it is marked inline.
  // In part 3 the image the HTML uses as cid:i1 is missing from the list, while 3.3, marked as an
  // attachment, and 3.4, without a Content-ID, are listed. Part 4 has a Content-ID but stands
  // outside the related group, so it is listed too.
  EXPECT_EQ(names(c),
            (std::vector<std::string>{"1:attachment:text/plain", "2:a.txt:text/plain",
                                      "3.3:attachment:image/png", "3.4:attachment:image/gif",
                                      "4:attachment:image/jpeg", "5:message.eml:message/rfc822"}));
  // The size covers the forwarded message with its headers, 23 bytes, without the newline before
  // the boundary.
  EXPECT_EQ(c.attachments.back().size,
            static_cast<int64_t>(std::string("Subject: fwd\n\nforwarded").size()));
  // The plain parts here are attachments and the HTML holds nothing but an image, so no text is
  // left.
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.html, "<img src=cid:i1>");

  // An id and a size set on the part take precedence over the part number and the length of the
  // body, which is empty here.
  MIMEPart gmail = MIMEParser::parse("Content-Type: application/pdf\n\n");
  gmail.attachmentId = "ANGjdJ";
  gmail.declaredSize = 12345;
  const auto g = MIMEContent::extract(gmail);
  ASSERT_EQ(g.attachments.size(), 1u);
  EXPECT_EQ(g.attachments[0].id, "ANGjdJ");
  EXPECT_EQ(g.attachments[0].size, 12345);
}
