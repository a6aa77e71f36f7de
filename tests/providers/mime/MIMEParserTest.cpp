// The MIME entity parser (RFC 2045, 2046): header/body split, multipart splitting, part ids.
#include <gtest/gtest.h>

#include "providers/mime/MIMEParser.h"

using namespace norl::mime;

// Checks the parser from its text splitters up to whole trees. The first two tests call
// splitHeaderBody and splitMultipart directly, since parse must agree with them on where a header
// ends and what counts as a delimiter line. The tests after them give parse complete messages and
// read back types, part ids, decoded bodies and file names. Two tests exceed the depth and part
// limits, and the last ones cover base64 bodies with text appended and uuencoded bodies.
TEST(MIMEParser, SplitsHeaderAndBody) {
  struct Row {
    const char* in;
    const char* header;
    const char* body;
  } rows[] = {
      {"A: 1\r\n\r\nbody", "A: 1\r", "body"},
      {"A: 1\n\nbody", "A: 1", "body"},
      {"A: 1\n\r\nbody", "A: 1", "body"},
      {"A: 1\nB: 2", "A: 1\nB: 2", ""},
      {"\nbody", "", "body"},
      {"\r\nbody\r\n", "", "body\r\n"},
      {"\n\nbody", "", "body"},
      {"\r\n\r\nbody", "\r", "body"},
  };
  for (const auto& r : rows) {
    // The separator is an empty line, and a leading empty line means there are no headers. Two
    // leading breaks are both taken as the separator, so "\n\nbody" gives the body "body" and not
    // "\nbody".
    auto [h, b] = MIMEParser::splitHeaderBody(r.in);
    // With CRLF input the header text keeps the CR of its last line, as in "A: 1\r", because the
    // cut is made at the LF.
    EXPECT_EQ(h, r.header) << r.in;
    EXPECT_EQ(b, r.body) << r.in;
  }
  // The CR left by the split must not reach a field value, so a message has equal headers in
  // either line ending.
  EXPECT_EQ(MIMEParser::parse("A: 1\r\nB: 2\r\n\r\nx").headers,
            MIMEParser::parse("A: 1\nB: 2\n\nx").headers);
}

TEST(MIMEParser, SplitsMultipartBodies) {
  using V = std::vector<std::string_view>;
  // Text before the first delimiter and after the closing one is dropped. The line break before a
  // delimiter belongs to the delimiter, so the first part is "A" and not "A\r\n".
  EXPECT_EQ(MIMEParser::splitMultipart("pre\r\n--b\r\nA\r\n--b\r\nB\r\n--b--\r\nepilogue", "b"),
            (V{"A", "B"}));
  // Blanks may follow a delimiter on its line. Only one break is taken off before the next
  // delimiter: "\nB\n\n" loses its last "\n" and stays "\nB\n".
  EXPECT_EQ(MIMEParser::splitMultipart("--b \t\r\nA\n--b\n\nB\n\n--b--", "b"), (V{"A", "\nB\n"}));
  // Two delimiters in a row enclose an empty part, which is kept so that the parts after it hold
  // their positions.
  EXPECT_EQ(MIMEParser::splitMultipart("--b\n--b\nA\n--b--", "b"), (V{"", "A"}));
  // A delimiter must start its line and have nothing but blanks after it, so " --b", "--bx" and
  // "--b--x" are content here. With no closing delimiter the part runs to the end of the input and
  // keeps its final break.
  EXPECT_EQ(MIMEParser::splitMultipart("--b\nA\n --b\n--bx\n--b--x\nB\n", "b"),
            (V{"A\n --b\n--bx\n--b--x\nB\n"}));
  // A closing delimiter ends the search even when it comes first, and the "--b" after it opens
  // nothing.
  EXPECT_EQ(MIMEParser::splitMultipart("--b--\n--b\nA\n", "b"), V{});
  EXPECT_EQ(MIMEParser::splitMultipart("no delimiter", "b"), V{});
  EXPECT_EQ(MIMEParser::splitMultipart("--b\nA", "b"), (V{"A"}));
  // A delimiter that ends the input without a line break opens no part, unlike the "--b\nA" above.
  EXPECT_EQ(MIMEParser::splitMultipart("--b", "b"), V{});
}

TEST(MIMEParser, BuildsTheTreeWithStablePartIds) {
  // The outer multipart holds a nested multipart, a base64 attachment and a multipart that
  // declares no boundary. Odd letter case and stray blanks are mixed into the headers on purpose.
  const std::string msg =
      "Content-Type: Multipart/Mixed; BOUNDARY=\"OuTer\"\r\n\r\n"
      "--OuTer\r\nContent-Type: multipart/alternative; boundary=in\r\n\r\n"
      "--in\r\n\r\nplain\r\n--in\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n--in--\r\n"
      "--OuTer\r\nContent-Type: application/pdf; name=a.pdf\r\n"
      "Content-Transfer-Encoding:  BASE64 \r\nContent-ID:  <c1@x> \r\n\r\nJVBE\r\nRg==\r\n"
      "--OuTer\r\nContent-Type: multipart/mixed\r\nContent-Transfer-Encoding: "
      "quoted-printable\r\n\r\n"
      "a=3Db\r\n"
      "--OuTer--\r\n";
  const MIMEPart root = MIMEParser::parse(msg);
  // A root that splits has an empty id and its children count from 1, so "1.2" is the second child
  // of the first child.
  EXPECT_EQ(root.partId, "");
  EXPECT_EQ(root.contentType, "multipart/mixed");
  // Parameter names are folded to lower case, but the value keeps its case, since it has to match
  // the "--OuTer" lines exactly.
  EXPECT_EQ(root.params.at("boundary"), "OuTer");
  ASSERT_EQ(root.parts.size(), 3u);
  const MIMEPart& alt = root.parts[0];
  EXPECT_EQ(alt.partId, "1");
  ASSERT_EQ(alt.parts.size(), 2u);
  EXPECT_EQ(alt.parts[0].partId, "1.1");
  EXPECT_EQ(alt.parts[0].contentType, "text/plain");
  // This part begins with an empty line, so it has no fields and its type falls back to
  // text/plain.
  EXPECT_TRUE(alt.parts[0].headers.fields.empty());
  EXPECT_EQ(alt.parts[0].body, "plain");
  EXPECT_EQ(alt.parts[1].partId, "1.2");
  EXPECT_EQ(alt.parts[1].body, "<p>x</p>");
  EXPECT_EQ(root.parts[1].partId, "2");
  // The encoding name is matched without regard to case or surrounding blanks, and the line break
  // inside the data is skipped: "JVBE" gives "%PD" and "Rg==" gives "F".
  EXPECT_EQ(root.parts[1].body, "%PDF");
  EXPECT_EQ(root.parts[1].filename(), "a.pdf");
  // Blanks around the id are trimmed, but the angle brackets stay part of it.
  EXPECT_EQ(root.parts[1].contentId(), "<c1@x>");
  // A multipart without a boundary is a leaf, transfer-decoded.
  EXPECT_EQ(root.parts[2].partId, "3");
  EXPECT_TRUE(root.parts[2].parts.empty());
  EXPECT_EQ(root.parts[2].body, "a=b");
  // Parsing the same bytes again gives an equal tree, ids included, so an id can be used to find a
  // part again later.
  EXPECT_EQ(MIMEParser::parse(msg), root);
}

TEST(MIMEParser, LeavesDefaultsAndDigests) {
  const MIMEPart leaf =
      MIMEParser::parse("Content-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9");
  EXPECT_EQ(leaf.contentType, "text/plain");
  // A message that is a single leaf gets the id "1", not the empty id of a root that splits.
  EXPECT_EQ(leaf.partId, "1");
  EXPECT_EQ(leaf.body, "caf\xC3\xA9");
  EXPECT_EQ(MIMEParser::parse("Content-Type: ; charset=x\n\n").contentType, "text/plain");
  // An empty type falls back to the default without losing the parameters written after it.
  EXPECT_EQ(MIMEParser::parse("Content-Type: ; charset=x\n\n").charset(), "x");
  // An unknown encoding leaves the body as written: "=41" does not become "A".
  EXPECT_EQ(MIMEParser::parse("Content-Transfer-Encoding: x-unknown\n\n=41").body, "=41");

  const MIMEPart digest = MIMEParser::parse(
      "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\nbody\n--d\n"
      "Content-Type: text/plain\n\nnote\n--d--\n");
  ASSERT_EQ(digest.parts.size(), 2u);
  EXPECT_EQ(digest.parts[0].contentType, "message/rfc822");
  // Inside a digest a part without a type is a message, not plain text. The empty line after "--d"
  // ends its own headers, so "Subject: one" belongs to the enclosed message and stays in the body.
  EXPECT_EQ(digest.parts[0].body, "Subject: one\n\nbody");
  EXPECT_EQ(digest.parts[1].contentType, "text/plain");
}

TEST(MIMEParser, FilenameRules) {
  auto part = [](const char* headers) { return MIMEParser::parse(std::string(headers) + "\n\nx"); };
  // An empty filename in Content-Disposition settles the matter: there is no name, and name=n.png
  // is not used instead.
  EXPECT_EQ(
      part("Content-Type: image/png; name=n.png\nContent-Disposition: attachment; filename=\"\"")
          .filename(),
      std::nullopt);
  // Encoded words are decoded even inside a quoted parameter, where the standard does not allow
  // them but mailers write them.
  EXPECT_EQ(part("Content-Type: image/png; name=\"=?UTF-8?Q?caf=C3=A9.png?=\"").filename(),
            "caf\xC3\xA9.png");
  EXPECT_EQ(part("Content-Disposition: attachment; filename*=UTF-8''%E2%82%AC.txt").filename(),
            "\xE2\x82\xAC.txt");
  EXPECT_EQ(part("Content-Type: text/plain").filename(), std::nullopt);
}

TEST(MIMEParser, DeepNestingIsBounded) {
  std::string msg;
  const int depth = 5000;
  // No level is ever closed, so each new multipart lies inside the one before it, far past the
  // depth bound.
  for (int i = 0; i < depth; ++i)
    msg += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" +
           std::to_string(i) + "\n";
  msg += "\nleaf\n";
  const MIMEPart root = MIMEParser::parse(msg);
  int levels = 0;
  const MIMEPart* p = &root;
  while (!p->parts.empty()) {
    p = &p->parts[0];
    ++levels;
  }
  // Below the bound the leaves are the children of the multipart at the bound.
  EXPECT_EQ(levels, MIMEParser::kMaxDepth + 1);
  // The type and body are those of the innermost text, so the multiparts below the bound were
  // unwrapped and not left as raw source.
  EXPECT_EQ(p->contentType, "text/plain");
  EXPECT_EQ(p->body, "leaf\n");
}

TEST(MIMEParser, PartCountIsBounded) {
  std::string msg = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int i = 0; i < 3 * MIMEParser::kMaxParts; ++i) msg += "--b\n";
  const MIMEPart root = MIMEParser::parse(msg);
  // The root counts toward the limit too, which leaves one fewer for its children: a limit of 10
  // would give 9, the last with id "9".
  EXPECT_EQ(root.parts.size(), static_cast<size_t>(MIMEParser::kMaxParts - 1));
  EXPECT_EQ(root.parts.back().partId, std::to_string(MIMEParser::kMaxParts - 1));
}

// A short base64 reply with a plain footer appended by a list manager or a disclaimer tool: the
// encoded block is decoded and the footer kept as written; text that only looks like base64
// stays text.
TEST(MIMEParser, Base64BodyWithAPlainFooterAppended) {
  const std::string footer =
      "_______________________________________________\n"
      "team mailing list\n"
      "team@lists.example.org\n"
      "https://lists.example.org/listinfo/team\n";
  // In the rows that use this, the encoded line ends in the middle of "budget" ("YnVk" is "bud",
  // "Z2V0" is "get"), so decoded lines must join with nothing between them.
  const std::string notes = "the budget table is in the shared folder now";
  struct Row {
    const char* name;
    std::string body, text;
  } rows[] = {
      {"one line", "SGVsbG8gQW5uYSwgdGhhbmtzIGZvciB0aGUgbm90ZXMuDQo=\n" + footer,
       "Hello Anna, thanks for the notes.\r\n" + footer},
      {"two lines",
       "SGVsbG8gQW5uYSwNCg0KdGhhbmtzIGZvciB0aGUgbm90ZXMgZnJvbSBUdWVzZGF5OyB0aGUgYnVk\n"
       "Z2V0IHRhYmxlIGlzIGluIHRoZSBzaGFyZWQgZm9sZGVyIG5vdy4NCkJvYg0K\n" +
           footer,
       "Hello Anna,\r\n\r\nthanks for the notes from Tuesday; " + notes + ".\r\nBob\r\n" + footer},
      {"three lines",
       "SGVsbG8gQW5uYSwNCg0KdGhhbmtzIGZvciB0aGUgbm90ZXMgZnJvbSBUdWVzZGF5OyB0aGUgYnVk\n"
       "Z2V0IHRhYmxlIGlzIGluIHRoZSBzaGFyZWQgZm9sZGVyIG5vdyBhbmQgdGhlIG1pbnV0ZXMgZm9s\n"
       "bG93IHRvbW9ycm93IG1vcm5pbmcuDQpCb2INCg==\n" +
           footer,
       "Hello Anna,\r\n\r\nthanks for the notes from Tuesday; " + notes +
           " and the minutes follow tomorrow morning.\r\nBob\r\n" + footer},
      {"no line break before the footer", "SGk=\nSent from my phone\n", "Hi\nSent from my phone\n"},
      {"a last group without fill", "SGVsbG8g\nQW5u\nYQ\n", "Hello Anna"},
      {"a word opening a text", "Dear\nAnna, the notes follow.\n",
       "Dear\nAnna, the notes follow.\n"},
      // An encoder that writes in pieces pads each: the lines after a padded one are read too.
      {"pieces, each padded", "SGVsbG8g\nQW5uYQ==\nLCB0aGFua3Mu\nDQo=\nSent from my phone\n",
       "Hello Anna, thanks.\r\nSent from my phone\n"},
      {"pieces, then nothing else", "SGVsbG8g\nQW5uYQ==\nLCB0aGFua3Mu\n", "Hello Anna, thanks."},
  };
  for (const auto& row : rows) {
    const MIMEPart part = MIMEParser::parse(
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\n" +
        row.body);
    // A break is put before the footer only when the decoded text does not end in one: "SGk="
    // gives "Hi" plus "\n", while a block ending in "\r\n" gets nothing more. "Dear" would pass as
    // a base64 group, yet the text it opens stays as written.
    EXPECT_EQ(part.body, row.text) << row.name;
  }
}

namespace norl::mime {
namespace {

// Old mailers sent attachments uuencoded; readers save them decoded.
TEST(MIMEParser, UuencodedPartsAreDecoded) {
  // The first character of a data line gives its byte count plus 32: "M" (77) means 45 bytes, the
  // whole sentence, and the quote mark (34) means 2, the two line breaks. The lone backquote
  // stands for zero and ends the data.
  const std::string encoded =
      "begin 644 notes.txt\n"
      "M5&AE(&)U9&=E=\"!T86)L92!I<R!I;B!T:&4@<VAA<F5D(&9O;&1E<B!N;W<N\n"
      "\"\"@H`\n"
      "`\n"
      "end\n";
  for (const char* name : {"x-uuencode", "X-UUE", "uuencode"}) {
    const MIMEPart root =
        MIMEParser::parse(std::string("Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                      "Content-Type: text/plain\n\nSee the file.\n--b\n"
                                      "Content-Type: application/octet-stream; name=notes.txt\n"
                                      "Content-Transfer-Encoding: ") +
                          name + "\n\n" + encoded + "--b--\n");
    ASSERT_EQ(root.parts.size(), 2u) << name;
    EXPECT_EQ(root.parts[1].body, "The budget table is in the shared folder now.\n\n") << name;
  }
  // Without its "begin" line the body is kept as written.
  EXPECT_EQ(MIMEParser::parse("Content-Transfer-Encoding: x-uuencode\n\nplain words\n").body,
            "plain words\n");
}

}  // namespace
}  // namespace norl::mime
