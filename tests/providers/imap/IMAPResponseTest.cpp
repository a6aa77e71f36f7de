// Framing and parsing of server responses.
#include <gtest/gtest.h>

#include "providers/imap/IMAPError.h"
#include "providers/imap/IMAPParser.h"
#include "providers/imap/IMAPResponseFramer.h"

namespace norl::imap {
namespace {

// Takes frames until none is complete. An unfinished response stays in the framer, so a later
// append can finish it.
std::vector<std::string> drain(IMAPResponseFramer& f) {
  std::vector<std::string> out;
  while (auto frame = f.nextFrame()) out.push_back(*frame);
  return out;
}

TEST(IMAPResponseFramer, WaitsForWholeResponsesAcrossChunks) {
  IMAPResponseFramer f;
  f.append("* 5 EXI");
  EXPECT_FALSE(f.nextFrame());
  // This chunk finishes the first line, brings a second that ends in a bare LF, and begins a
  // third. Two frames come out and "N0001 OK" waits for its line end.
  f.append("STS\r\n* 3 RECENT\nN0001 OK");
  EXPECT_EQ(drain(f), (std::vector<std::string>{"* 5 EXISTS", "* 3 RECENT"}));
  f.append(" done\r\n");
  EXPECT_EQ(drain(f), std::vector<std::string>{"N0001 OK done"});
  EXPECT_EQ(f.pending(), 0u);
}

TEST(IMAPResponseFramer, LiteralBytesBelongToTheFrameWhateverTheyHold) {
  IMAPResponseFramer f;
  f.append("* 1 FETCH (BODY[] {5}\r\na\r\nb");
  EXPECT_FALSE(f.nextFrame());  // all literal bytes, but not the closing line
  // The ) is the fifth literal byte after a, CR, LF and b. The literal is now complete, but the
  // response still needs its own line end.
  f.append(")");
  EXPECT_FALSE(f.nextFrame());
  // The leading CRLF closes the first frame. In the second, {3+} counts like {3}: the literal is
  // ), LF and (, so neither the parentheses nor the LF inside it affects framing.
  f.append("\r\n* 2 FETCH (BODY[] {3+}\r\n)\n(");
  f.append(")\r\n");
  EXPECT_EQ(drain(f), (std::vector<std::string>{"* 1 FETCH (BODY[] {5}\r\na\r\nb)",
                                                "* 2 FETCH (BODY[] {3+}\r\n)\n()"}));
}

// Feeding single bytes puts a chunk boundary at every position, including inside {4} and between
// CR and LF. The four literal bytes are x, LF, y, LF.
TEST(IMAPResponseFramer, ManyFramesOneByteAtATime) {
  IMAPResponseFramer f;
  std::string all;
  for (int i = 0; i < 2000; ++i)
    all += "* " + std::to_string(i) + " FETCH (BODY[] {4}\r\nx\ny\n)\r\n";
  std::vector<std::string> frames;
  for (char c : all) {
    // The view points at the loop variable, which changes on the next pass, so the framer must
    // have taken its own copy when append returns.
    f.append(std::string_view(&c, 1));
    while (auto frame = f.nextFrame()) frames.push_back(*frame);
  }
  ASSERT_EQ(frames.size(), 2000u);
  EXPECT_EQ(frames[1999], "* 1999 FETCH (BODY[] {4}\r\nx\ny\n)");
}

// 67108865 is 64 MiB plus one byte (64 * 1048576 + 1). The refusal must come from the announced
// size alone, since no literal byte has arrived yet.
TEST(IMAPResponseFramer, RefusesAnnouncementsBeyondTheCap) {
  for (std::string line :
       {"* 1 FETCH (BODY[] {67108865}\r\n", "* 1 FETCH {9223372036854775807}\r\n",
        "* 1 FETCH {18446744073709551615}\r\nxx\r\n"}) {
    IMAPResponseFramer f;
    f.append(line);
    // A count too long for 64 bits is no announcement at all: the line is a frame of its own.
    if (line.find("18446744073709551615") != std::string::npos) {
      EXPECT_TRUE(f.nextFrame());
      continue;
    }
    EXPECT_THROW((void)f.nextFrame(), IMAPError) << line;
  }
}

// 64 chunks of 1048576 bytes make exactly 64 MiB, which is still accepted without a line end; the
// single byte after them goes over the limit.
TEST(IMAPResponseFramer, RefusesALineThatNeverEnds) {
  IMAPResponseFramer f;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 64; ++i) {
    f.append(mib);
    EXPECT_FALSE(f.nextFrame());
  }
  f.append("x");
  EXPECT_THROW((void)f.nextFrame(), IMAPError);
}

IMAPValue A(std::string t) {
  return IMAPValue::atom(std::move(t));
}
IMAPValue Str(std::string t) {
  return IMAPValue::string(std::move(t));
}
IMAPValue L(std::vector<IMAPValue> v) {
  return IMAPValue::list(std::move(v));
}

// Tag, status and the outer text stay at their defaults; the text goes into the untagged part. n
// is empty when no number comes before the kind.
IMAPResponse untagged(std::string kind, std::optional<uint32_t> n, std::vector<IMAPValue> values,
                      std::string text = "") {
  IMAPResponse r;
  r.kind = IMAPResponse::Kind::untagged;
  r.untagged = {std::move(kind), n, std::move(values), std::move(text)};
  return r;
}
// kind is left at its default, so these expectations hold only while that default is the kind the
// parser gives tagged responses.
IMAPResponse tagged(std::string tag, std::string status, std::string text) {
  IMAPResponse r;
  r.tag = std::move(tag);
  r.status = std::move(status);
  r.text = std::move(text);
  return r;
}
IMAPResponse continuation(std::string text) {
  IMAPResponse r;
  r.kind = IMAPResponse::Kind::continuation;
  r.text = std::move(text);
  return r;
}

// The whole response is compared with want, so fields a case leaves at their defaults are checked
// too. The name is printed when a case fails.
struct ParseCase {
  const char* name;
  std::string frame;
  IMAPResponse want;
};

TEST(IMAPParser, ReadsEachKindOfResponse) {
  // Among the expected values, {} is NIL. 4294967296 is 2^32, one more than a uint32_t holds, so
  // it is read as the kind and EXISTS becomes a value. A literal announced as 10 bytes with only 3
  // present yields those 3.
  const ParseCase cases[] = {
      {"exists", "* 5 EXISTS", untagged("EXISTS", 5, {})},
      {"status with code", "* OK [UIDVALIDITY 42] UIDs valid",
       untagged("OK", std::nullopt, {}, "[UIDVALIDITY 42] UIDs valid")},
      {"list", "* LIST (\\HasNoChildren) \"/\" \"INBOX\"",
       untagged("LIST", std::nullopt, {L({A("\\HasNoChildren")}), Str("/"), Str("INBOX")})},
      {"nil in any case, quoted NIL is a string", "* X NIL nil Nil \"NIL\"",
       untagged("X", std::nullopt, {{}, {}, {}, Str("NIL")})},
      {"empty continuation", "+", continuation("")},
      {"continuation", "+ go ahead ", continuation("go ahead")},
      {"plus without space is a tag", "+OK hi", tagged("+OK", "HI", "")},
      {"lower-case status", "n0001 ok Done", tagged("n0001", "OK", "Done")},
      {"empty frame", "", tagged("", "", "")},
      {"empty search", "* SEARCH", untagged("SEARCH", std::nullopt, {})},
      {"number too big is the kind", "* 4294967296 EXISTS",
       untagged("4294967296", std::nullopt, {A("EXISTS")})},
      {"nothing after the number", "* 7", untagged("", 7, {})},
      {"section atom keeps its brackets", "* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] NIL)",
       untagged("FETCH", 1, {L({A("BODY[HEADER.FIELDS (SUBJECT FROM)]"), {}})})},
      {"escapes and unterminated string", "* X \"a\\\"b\\\\c\" \"open",
       untagged("X", std::nullopt, {Str("a\"b\\c"), Str("open")})},
      {"literal cut at the frame's end", "* X {10}\r\nabc",
       untagged("X", std::nullopt, {Str("abc")})},
      {"malformed announcement is an atom", "* X {x} {5",
       untagged("X", std::nullopt, {A("{x}"), A("{5")})},
      {"top-level parenthesis ends the values", "* X a) b", untagged("X", std::nullopt, {A("a")})},
  };
  for (const auto& c : cases) EXPECT_EQ(IMAPParser::parse(c.frame), c.want) << c.name;
}

TEST(IMAPParser, FetchWithLiteralHeaderAndFlags) {
  const std::string header = "Subject: hi\r\nFrom: a@b\r\n\r\n";
  // The literal's length is computed from the header, here 13 + 11 + 2 = 26 bytes, so changing the
  // header text keeps the frame valid.
  const std::string frame = "* 3 FETCH (UID 9 FLAGS (\\Seen $Junk) BODY.PEEK[HEADER] {" +
                            std::to_string(header.size()) + "}\r\n" + header +
                            " INTERNALDATE \"02-Jan-2024 09:05:00 +0100\" RFC822.SIZE 120)";
  const IMAPResponse r = IMAPParser::parse(frame);
  ASSERT_EQ(r.kind, IMAPResponse::Kind::untagged);
  const IMAPFetch f(r.untagged.number, r.untagged.values);
  EXPECT_EQ(f.number, 3u);
  EXPECT_EQ(f.uid(), 9u);
  EXPECT_EQ(f.flags(), (std::set<std::string>{"\\Seen", "$Junk"}));
  EXPECT_EQ(f.header(), header);
  EXPECT_EQ(f.size(), 120);
  ASSERT_TRUE(f.internalDate());
  // 09:05 at +0100 is 08:05 UTC on 2 January 2024, which is 1704182700 seconds after the epoch.
  EXPECT_EQ(f.internalDate()->time_since_epoch().count(), 1704182700);
  // A fetched header does not count as a body: body() stays empty unless the whole message was
  // returned.
  EXPECT_FALSE(f.body());
}

TEST(IMAPParser, FetchItemsPairUpAndLaterOnesWin) {
  // Values are read as name and value pairs, with names compared regardless of case: uid 4 is
  // replaced by UID 5, and TRAILING has no value and is dropped. That leaves two items, UID and
  // FLAGS.
  const IMAPFetch f(std::nullopt,
                    {A("uid"), A("4"), A("UID"), A("5"), A("FLAGS"), A("x"), A("TRAILING")});
  EXPECT_EQ(f.uid(), 5u);
  EXPECT_TRUE(f.flags().empty());  // not a list
  EXPECT_EQ(f.items.size(), 2u);
}

// A header field name is a string, quoted or not: Courier quotes them, Dovecot does not, and an
// item is found whichever form the server used and whichever Norl asked in.
TEST(IMAPParser, FetchItemsAreFoundByTheirParsedForm) {
  // The quoted "Sub]ject" holds a bracket that must not end the section, and the double space must
  // not matter. The item's value is the 4-byte literal "a: b".
  const std::string frame =
      "* 2 FETCH (UID 7 body[HEADER.FIELDS (\"Message-ID\"  \"FROM\" date \"Sub]ject\")] {4}\r\n"
      "a: b BODY.PEEK[HEADER.FIELDS.NOT (\"X-A\")]<0> \"c\")";
  const IMAPResponse r = IMAPParser::parse(frame);
  const IMAPFetch f(r.untagged.number, r.untagged.values);
  EXPECT_EQ(f.uid(), 7u);
  // Both spellings differ from the server's in case, quoting or spacing, and one adds .PEEK, yet
  // both must reach the same item.
  for (const char* asked : {"BODY[HEADER.FIELDS (MESSAGE-ID FROM DATE \"SUB]JECT\")]",
                            "BODY.PEEK[header.fields ( \"message-id\" from DATE \"SUB]JECT\" )]"}) {
    SCOPED_TRACE(asked);
    const IMAPValue* v = f.item(asked);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->data(), "a: b");
  }
  ASSERT_TRUE(f.item("BODY[HEADER.FIELDS.NOT (X-A)]<0>"));
  EXPECT_EQ(f.item("BODY[HEADER.FIELDS.NOT (X-A)]<0>")->text(), "c");
  // The field list has to match as a whole; FROM being among the fetched fields is not enough.
  EXPECT_FALSE(f.item("BODY[HEADER.FIELDS (FROM)]"));
  // .PEEK is dropped because a server answers a BODY.PEEK[...] request with BODY[...].
  EXPECT_EQ(canonicalItemName("Body.Peek[HEADER.FIELDS (\"FROM\")]"), "BODY[HEADER.FIELDS (FROM)]");
  EXPECT_EQ(canonicalItemName("BODY[1.2.MIME]"), "BODY[1.2.MIME]");
  EXPECT_EQ(canonicalItemName("rfc822.size"), "RFC822.SIZE");
}

TEST(IMAPParser, ValueAccessors) {
  EXPECT_EQ(Str("caf\xe9").text(), "caf\xc3\xa9");  // not UTF-8: read as Latin-1
  EXPECT_EQ(Str("caf\xc3\xa9").text(), "caf\xc3\xa9");
  // A leading plus is accepted, but a value past 32 bits or with trailing letters gives no number
  // at all, not a cut-off one.
  EXPECT_EQ(A("+12").number(), 12u);
  EXPECT_FALSE(A("4294967296").number());
  EXPECT_FALSE(A("1a").number());
  // Lists have no text and NIL has no data; both give an empty optional, which callers can tell
  // from an empty string.
  EXPECT_FALSE(L({}).text());
  EXPECT_FALSE(IMAPValue::nil().data());
}

TEST(IMAPParser, ResponseCodes) {
  auto code = IMAPParser::responseCode("[COPYUID 38 4:6 101:103] Moved");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->name, "COPYUID");
  // Arguments are split at spaces and kept as text, so the sets 4:6 and 101:103 are not expanded
  // here.
  EXPECT_EQ(code->args, (std::vector<std::string>{"38", "4:6", "101:103"}));
  EXPECT_EQ(IMAPParser::responseCode("[uidnext  7]")->name, "UIDNEXT");
  // Text without a leading bracket, an empty code and an unclosed bracket all give no result, so
  // callers must check before dereferencing.
  EXPECT_FALSE(IMAPParser::responseCode("LOGIN completed"));
  EXPECT_FALSE(IMAPParser::responseCode("[]"));
  EXPECT_FALSE(IMAPParser::responseCode("[ALERT no close"));
}

// A parser that recursed once per parenthesis without a limit could overflow the stack at 100000
// levels. The result is not inspected; parsing it and destroying it without a crash or an
// exception is the whole check.
TEST(IMAPParser, DeepNestingDoesNotExhaustTheStack) {
  const std::string frame = "* X " + std::string(100000, '(') + std::string(100000, ')');
  (void)IMAPParser::parse(frame);
}

}  // namespace
}  // namespace norl::imap
