// Address lists, Message-ID lists (RFC 5322 3.4, 3.6.4) and mail dates (RFC 5322 3.3).
#include <gtest/gtest.h>

#include "providers/mime/AddressParser.h"
#include "providers/mime/MailDate.h"

using namespace norl;
using namespace norl::mime;

namespace {
// Checks how address lists, message ids and mail dates are read and written, mostly by running
// tables of fixed text through the parsers. Most date rows go through this helper, which turns a
// parsed date into seconds since 1970 and a refused one into -1, so a single number covers both
// outcomes. That number would also be the last second of 1969, which no row uses as a real date.
// Calendar days and written forms are compared as text instead. The tests share nothing but this
// helper and the constant after it, so their order does not matter.
double at(const char* text) {
  auto d = MailDate::parse(text);
  return d ? toSeconds(*d) : -1;
}
// Midnight of that day is 1704153600, and 9 hours 5 minutes add 32700. Many rows below spell this
// one instant in different zones, so a misread offset shows up as a wrong number of seconds.
constexpr double k0905 = 1704186300;  // 2 Jan 2024 09:05:00 UTC
}  // namespace

TEST(AddressParser, ParsesLists) {
  struct Row {
    const char* in;
    std::vector<Person> out;
  } rows[] = {
      {"Ann Lee <Ann@Example.COM>", {Person("Ann Lee", "ann@example.com")}},
      {"\"Lee, Ann\" <ann@x.org>, bob@y.org",
       {Person("Lee, Ann", "ann@x.org"), Person("", "bob@y.org")}},
      {"ann@x.org (Ann Lee)", {Person("Ann Lee", "ann@x.org")}},
      {"\"ANN@x.org\" <ann@x.org>", {Person("", "ann@x.org")}},
      {"=?UTF-8?Q?Ren=C3=A9e?= <r@x.org>",
       {Person("Ren\xC3\xA9"
               "e",
               "r@x.org")}},
      {"a@x.org,, b@x.org", {Person("", "a@x.org"), Person("", "b@x.org")}},
      {"Team: a@x.org, B <b@x.org>;", {Person("", "a@x.org"), Person("B", "b@x.org")}},
      {"undisclosed-recipients:;", {}},
      {"<a,b@x.org>, (c,d) e@x.org", {Person("", "a,b@x.org"), Person("c,d", "e@x.org")}},
      {"Nobody <>, Name <no-at>", {}},
      {"Broken <a@X.org", {Person("", "broken <a@x.org")}},
      {"\"a \\\"q\\\" \\\\ b\" <q@x.org>", {Person("a \"q\" \\ b", "q@x.org")}},
      {"", {}},
      // An obsolete source route: the address after it is the one a reply reaches.
      {"Ann <@relay.a,@relay.b:ann@x.org>, <@r:b@y.org>",
       {Person("Ann", "ann@x.org"), Person("", "b@y.org")}},
      {"a@x.org,\xCC\x81 b@y.org", {Person("", "a@x.org,\xCC\x81 b@y.org")}},
      // Comments and obsolete blanks inside an address are no part of it; addresses side by
      // side without a comma are each an address.
      {"pete(his account)@silly.test(his host)", {Person("his host", "pete@silly.test")}},
      {"Pete <pete(his account)@silly.test(his host)>", {Person("Pete", "pete@silly.test")}},
      {"jdoe@test   . example", {Person("", "jdoe@test.example")}},
      {"John Doe <jdoe@machine(comment).  example>", {Person("John Doe", "jdoe@machine.example")}},
      {"a@x.test b@y.test", {Person("", "a@x.test"), Person("", "b@y.test")}},
      {"\"a b\"@x.test (A)", {Person("A", "\"a b\"@x.test")}},
      {"Bob <bob@x.org> Bobby <Bobby@x.org>",
       {Person("Bob", "bob@x.org"), Person("Bobby", "bobby@x.org")}},
      {"<a@x.org> \"B <c@x.org>\" <b@x.org>",
       {Person("", "a@x.org"), Person("B <c@x.org>", "b@x.org")}},
      // An address inside a comment is no address of the item.
      {"Bob <bob@x.test> (via <list@x.test>)", {Person("Bob", "bob@x.test")}},
      {"bob@x.test (Bobby <bobby@x.test>)", {Person("Bobby <bobby@x.test>", "bob@x.test")}},
      {"\"Bob\" <bob@x.test> (sent by \"Ann\" <ann@x.test>)", {Person("Bob", "bob@x.test")}},
      // ISO-2022-JP's shift back ("ESC ( B") stands bare in the Q form: no comment begins there.
      {"=?iso-2022-jp?Q?=1B$B%F%9%H=1B(B?= <t@x.test>",
       {Person("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "t@x.test")}},
      {"=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?= <t@x.test>",
       {Person("\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88", "t@x.test")}},
  };
  for (const auto& r : rows) EXPECT_EQ(AddressParser::parseList(r.in), r.out) << r.in;
  // An absent header arrives as nullopt and gives the same empty list as an empty header.
  EXPECT_TRUE(AddressParser::parseList(std::nullopt).empty());
}

TEST(AddressParser, MessageIds) {
  EXPECT_EQ(AddressParser::messageIds("<a@x> <b@y>"), (std::vector<std::string>{"<a@x>", "<b@y>"}));
  // An id counts once its closing bracket is there, so the cut-off "<b@y" is left out while the
  // complete id before it stays. The brackets are part of the returned text.
  EXPECT_EQ(AddressParser::messageIds("<a@x> <b@y"), (std::vector<std::string>{"<a@x>"}));
  EXPECT_TRUE(AddressParser::messageIds(std::nullopt).empty());
}

TEST(AddressParser, Formats) {
  EXPECT_EQ(AddressParser::format(Person("", "a@x.org")), "a@x.org");
  EXPECT_EQ(AddressParser::format(Person("Ann Lee", "a@x.org")), "Ann Lee <a@x.org>");
  // This name holds a full stop, quotes and a backslash, so it is written as a quoted string in
  // which each inner quote and backslash gains a backslash. The list parser undoes the same
  // escapes.
  EXPECT_EQ(AddressParser::format(Person("A. \"Q\" \\Lee", "a@x.org")),
            "\"A. \\\"Q\\\" \\\\Lee\" <a@x.org>");
  // The literal is split because "e" is a hex digit and would otherwise be taken into the escape
  // before it. The six UTF-8 bytes of the name fill two base64 groups exactly, so the encoded word
  // ends without padding.
  EXPECT_EQ(AddressParser::format(Person("Ren\xC3\xA9"
                                         "e",
                                         "r@x.org")),
            "=?UTF-8?B?UmVuw6ll?= <r@x.org>");
}

TEST(MailDate, ParsesTheUsualForms) {
  // That day was a Tuesday, so "Mon" shows that the weekday is not checked against the date.
  EXPECT_EQ(at("Mon, 2 Jan 2024 09:05:00 +0000 (UTC)"), k0905);
  EXPECT_EQ(at("2 Jan 2024 09:05:00 GMT"), k0905);
  // PST is eight hours behind UTC: 01:05 plus 8 hours is 09:05.
  EXPECT_EQ(at("Tue, 02 Jan 2024 01:05:00 PST"), k0905);
  EXPECT_EQ(at("2 Jan 2024 10:05:00 +0100"), k0905);
  EXPECT_EQ(at("2 jan 2024 09:05:00 gmt"), k0905);
  EXPECT_EQ(at("2 Jan 2024 01:05:00 Pst"), k0905);
  EXPECT_EQ(at("2 Jan 2024 09:05:00 Z"), k0905);
  EXPECT_EQ(at("2 Jan 2024 09:05:00 M"), k0905);  // military zones read as UTC
  // Without a zone the time is taken as UTC, not as the local time of the machine running the
  // test.
  EXPECT_EQ(at("2 Jan 2024 09:05:00"), k0905);
  EXPECT_EQ(at("2 Jan 2024 09:05"), k0905);
  EXPECT_EQ(at("2 Jan 2024 10:05 +0100"), k0905);
  EXPECT_EQ(at("2 Jan 24 10:05:00 +0100"), k0905);
  EXPECT_EQ(at("2 Jan 24 10:05 +0100"), k0905);
  EXPECT_EQ(at("  Tue,  2 Jan 2024  09:05:00   +0000 \r\n"), k0905);
  // 4 Jan 2024 was a Thursday, so what is refused here is the weekday written in full.
  EXPECT_EQ(at("Thursday, 4 Jan 2024 09:05:00 +0000"), -1);
  EXPECT_EQ(at("2 Jan 2024 09:05:00 XYZ"), -1);
  // Text after the zone spoils the whole date unless it is a comment in parentheses, as in the
  // first row.
  EXPECT_EQ(at("2 Jan 2024 09:05:00 +0000 trailing"), -1);
  EXPECT_EQ(at(""), -1);
  EXPECT_EQ(at("   "), -1);
  EXPECT_EQ(MailDate::parse(std::nullopt), std::nullopt);
}

TEST(MailDate, ReadsTheCommonFormAndItsLimitsAsThePatternsDo) {
  // Most mail is dated "d Mon yyyy hh:mm:ss +zzzz"; out-of-range values and other spellings of
  // it must come out as the general reading gives them.
  const struct {
    // The limits differ by field: hour 24, second 60 and offset minutes of 60 are refused, yet an
    // offset of 15 hours is accepted, and 23:30 at +1500 becomes 08:30 UTC. At the top of the
    // range, 23:59:59 at +1400 is 09:59:59 UTC on the last day of 9999.
    const char* date;
    double seconds;  // -1: not a date
  } rows[] = {
      {"Thu, 29 Feb 2024 23:59:59 -0000", 1709251199},  // leap day, negative zero zone
      {"29 Feb 2023 10:00:00 +0000", -1},
      {"31 Apr 2024 10:00:00 +0000", -1},
      {"2 Jan 2024 24:00:00 +0000", -1},
      {"2 Jan 2024 23:59:60 +0000", -1},
      {"2 Jan 2024 09:05:00 +0060", -1},
      {"2 Jan 2024 14:35:00 +0530", k0905},
      {"2 Jan 2024 09:05:00 -0930", 1704220500},
      {"2 Jan 2024 23:30:00 +1500", 1704184200},
      {"1 Jan 1900 00:00:00 +0000", -2208988800},
      {"31 Dec 1899 23:00:00 -0100", -2208988800},
      {"31 Dec 9999 23:59:59 +1400", 253402250399},
      {"02 JAN 2024 09:05:00 +0000", k0905},
      {"2 Jan 2024 9:05:00 +0000", k0905},
      {"Tue,\t2 Jan 2024\t10:05 +0100 (CET)", k0905},
  };
  for (const auto& r : rows) EXPECT_EQ(at(r.date), r.seconds) << r.date;
}

TEST(MailDate, ObsoleteYearsAreFixedWhateverTheDate) {
  // Two digits: 00-49 are 20xx, 50-99 are 19xx; three digits count from 1900.
  const struct {
    const char* date;
    // The number of digits picks the rule, not the value: "99" and "099" both give 1999, the first
    // by the two-digit rule and the second as 1900 + 99, while "124" gives 1900 + 124 = 2024.
    int year;
  } rows[] = {{"1 Jan 00 00:00:00 +0000", 2000}, {"1 Jan 48 00:00:00 +0000", 2048},
              {"1 Jan 49 00:00 +0000", 2049},    {"1 Jan 50 00:00:00 +0000", 1950},
              {"1 Jan 99 00:00 +0000", 1999},    {"1 Jan 124 00:00:00 +0000", 2024},
              {"1 Jan 099 00:00 +0000", 1999},   {"1 Jan 2048 00:00:00 +0000", 2048}};
  for (const auto& r : rows) {
    const auto d = MailDate::parse(r.date);
    // The next line dereferences the date, so a row that fails to parse must end the test here.
    ASSERT_TRUE(d) << r.date;
    // Each row is midnight at +0000, so a day taken in a zone west of UTC would come out as 31
    // December of the year before.
    EXPECT_EQ(MailDate::imapSearchDate(*d), "1-Jan-" + std::to_string(r.year)) << r.date;
  }
}

TEST(MailDate, SearchDatesAreTheUtcDayAcrossCalendarEdges) {
  const struct {
    // Fractions must round down to the day, on both sides of zero. Cutting -0.5 towards zero would
    // give 1-Jan-1970, and rounding 951868799.9 up would reach 1-Mar-2000.
    double seconds;
    const char* day;
  } rows[] = {
      {0, "1-Jan-1970"},
      {-0.5, "31-Dec-1969"},         // a fraction before the epoch is the day before
      {951868799.9, "29-Feb-2000"},  // leap day of a century divisible by 400
      {4107542400, "1-Mar-2100"},    // 2100 is no leap year
      {-2208988800, "1-Jan-1900"},
      {-2208988801, "31-Dec-1899"},
      {253402300799.9, "31-Dec-9999"},
      {253402300800, "1-Jan-10000"},
      {1709251199, "29-Feb-2024"},
      {1709251200, "1-Mar-2024"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(MailDate::imapSearchDate(dateFromSeconds(r.seconds)), r.day) << r.seconds;
}

TEST(MailDate, WritesDateFieldsAndImapForms) {
  const Date d = dateFromSeconds(k0905);
  EXPECT_EQ(MailDate::format(d, "UTC"), "Tue, 02 Jan 2024 09:05:00 +0000");
  EXPECT_EQ(MailDate::format(d, "Europe/Paris"), "Tue, 02 Jan 2024 10:05:00 +0100");
  // The local zone differs between machines, so the text itself cannot be fixed here; whatever
  // offset is written must lead back to the same instant.
  EXPECT_EQ(at(MailDate::format(d).c_str()), k0905);  // this computer's zone reads back
  EXPECT_EQ(MailDate::imapSearchDate(d), "2-Jan-2024");
  // A one-digit day may be padded with a space or, as in the next check, with a zero. Both lines
  // name the same instant, since 10:05 at +0100 is 09:05 UTC.
  EXPECT_EQ(MailDate::parseIMAPInternal(" 2-Jan-2024 10:05:00 +0100"), d);
  EXPECT_EQ(MailDate::parseIMAPInternal("02-Jan-2024 09:05:00 +0000"), d);
  EXPECT_EQ(MailDate::parseIMAPInternal("2024-01-02"), std::nullopt);
}
