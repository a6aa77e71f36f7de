// The client's exact dialogue, over a scripted in-memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/support/ScriptedStream.h"

namespace norl::imap {
namespace {

using test::C;
using test::S;
using test::ScriptedStream;

struct ClientBed {
  ScriptedStream* stream;
  IMAPClient client;
  explicit ClientBed(std::vector<test::ScriptStep> steps)
      : ClientBed(std::make_unique<ScriptedStream>(std::move(steps))) {}
  explicit ClientBed(std::unique_ptr<ScriptedStream> s) : stream(s.get()), client(std::move(s)) {}
  void done() const { EXPECT_EQ(stream->remaining(), 0u); }
};

template <class F>
IMAPError imapError(F&& f) {
  try {
    f();
  } catch (const IMAPError& e) {
    return e;
  }
  ADD_FAILURE() << "no IMAPError";
  return IMAPError::closed();
}

TEST(IMAPClient, GreetingCapabilitiesAndTags) {
  ClientBed b({S("* OK [CAPABILITY IMAP4rev1 MOVE uidplus] ready\r\n"), C("N0001 NOOP\r\n"),
               S("N0001 BAD what\r\n"), C("N0002 CAPABILITY\r\n"),
               S("* CAPABILITY IMAP4rev1 IDLE\r\nN0002 OK done\r\n"), C("N0003 NOOP\r\n"),
               S("N0003 OK\r\n")});
  b.client.readGreeting();
  EXPECT_EQ(b.client.capabilities(), (std::set<std::string>{"IMAP4REV1", "MOVE", "UIDPLUS"}));
  EXPECT_EQ(imapError([&] { b.client.command("NOOP"); }), IMAPError::bad("what"));
  EXPECT_EQ(b.client.capability(), (std::set<std::string>{"IMAP4REV1", "IDLE"}));
  b.client.command("NOOP");
  b.done();
}

TEST(IMAPClient, BadGreetings) {
  ClientBed bye({S("* BYE go away\r\n")});
  EXPECT_EQ(imapError([&] { bye.client.readGreeting(); }), IMAPError::closed());
  ClientBed taggedFirst({S("A1 OK hello\r\n")});
  EXPECT_EQ(imapError([&] { taggedFirst.client.readGreeting(); }),
            IMAPError::protocolError("no greeting"));
  ClientBed silent(std::vector<test::ScriptStep>{});
  EXPECT_EQ(imapError([&] { silent.client.readGreeting(); }), IMAPError::closed());
}

// A connection that ends in the middle of an answer is gone as any close is, the link's failure and
// not the server's refusal; a server that says BYE first ended the session itself.
TEST(IMAPClient, AConnectionEndingMidAnswerIsClosed) {
  const auto fetch = C("N0001 UID FETCH 3 (UID BODY.PEEK[])\r\n");
  ClientBed cut({fetch, S("* 1 FETCH (UID 3 BODY[] {40}\r\nFrom: a\r\n")});
  EXPECT_EQ(imapError([&] { (void)cut.client.uidFetch("3", "(UID BODY.PEEK[])"); }),
            IMAPError::closed());
  ClientBed bye({fetch, S("* BYE FETCH failed\r\n")});
  EXPECT_EQ(imapError([&] { (void)bye.client.uidFetch("3", "(UID BODY.PEEK[])"); }),
            IMAPError::no("the server ended the session: FETCH failed"));
}

TEST(IMAPClient, LoginQuotesAndUsesLiterals) {
  ClientBed quoted({S("* OK hi\r\n"), C("N0001 LOGIN \"al\\\\ice\" \"p\\\"w\"\r\n"),
                    S("N0001 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n")});
  quoted.client.readGreeting();
  quoted.client.login("al\\ice", "p\"w");
  EXPECT_EQ(quoted.client.capabilities(), (std::set<std::string>{"IMAP4REV1", "MOVE"}));
  quoted.done();

  ClientBed literal({S("* OK hi\r\n"), C("N0001 LOGIN \"alice\" {5}\r\n"), S("+ go\r\n"),
                     C("p\xc3\xa4ss\r\n"), S("N0001 OK in\r\n")});
  literal.client.readGreeting();
  literal.client.login("alice", "p\xc3\xa4ss");
  literal.done();
  // The literal's bytes leave together with the rest of the line.
  EXPECT_EQ(literal.stream->sends().back(), "p\xc3\xa4ss\r\n");
}

TEST(IMAPClient, LoginFailures) {
  ClientBed refusedLiteral({S("* OK hi\r\n"), C("N0001 LOGIN \"alice\" {2}\r\n"),
                            S("* OK noted\r\nN0001 NO not now\r\n")});
  refusedLiteral.client.readGreeting();
  EXPECT_EQ(imapError([&] { refusedLiteral.client.login("alice", "\xc3\xa4"); }),
            IMAPError::authenticationFailed("not now"));
  refusedLiteral.done();

  // After the login, only the response code says so, in any case; the word in the answer's text
  // is no such code.
  ClientBed plainNo({S("* OK hi\r\n"), C("N0001 LOGIN \"a\" \"b\"\r\n"), S("N0001 NO nope\r\n"),
                     C("N0002 SELECT \"x\"\r\n"), S("N0002 NO [AUTHENTICATIONFAILED] gone\r\n"),
                     C("N0003 SELECT \"x\"\r\n"), S("N0003 NO [authenticationFailed] gone\r\n"),
                     C("N0004 SELECT \"x\"\r\n"),
                     S("N0004 NO [UNAVAILABLE] AUTHENTICATIONFAILED from a backend, retry\r\n")});
  plainNo.client.readGreeting();
  EXPECT_EQ(imapError([&] { plainNo.client.login("a", "b"); }),
            IMAPError::authenticationFailed("nope"));
  EXPECT_EQ(imapError([&] { (void)plainNo.client.select("x"); }),
            IMAPError::authenticationFailed("[AUTHENTICATIONFAILED] gone"));
  EXPECT_EQ(imapError([&] { (void)plainNo.client.select("x"); }),
            IMAPError::authenticationFailed("[authenticationFailed] gone"));
  const auto busy = imapError([&] { (void)plainNo.client.select("x"); });
  EXPECT_EQ(busy, IMAPError::no("[UNAVAILABLE] AUTHENTICATIONFAILED from a backend, retry"));
  EXPECT_TRUE(busy.hasCode("UNAVAILABLE"));
  EXPECT_FALSE(busy.hasCode("AUTHENTICATIONFAILED"));
  plainNo.done();
}

// A SEARCH answered in the ESEARCH form is read as such; an answer in neither form, or one
// correlated to another command, is an error, never "nothing matched".
TEST(IMAPClient, SearchAnswerForms) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::vector<uint32_t>> uids;  // none: the search fails
  };
  const std::vector<Case> cases{
      {"plain", "* SEARCH 4 2\r\n", std::vector<uint32_t>{2, 4}},
      {"plain, nothing matched", "* SEARCH\r\n", std::vector<uint32_t>{}},
      {"esearch", "* ESEARCH (TAG \"N0001\") UID ALL 2,4:6\r\n", std::vector<uint32_t>{2, 4, 5, 6}},
      {"esearch, nothing matched", "* ESEARCH (TAG \"N0001\") UID\r\n", std::vector<uint32_t>{}},
      {"esearch, other items around ALL", "* ESEARCH (TAG \"N0001\") UID COUNT 2 ALL 8,7 MAX 8\r\n",
       std::vector<uint32_t>{7, 8}},
      {"esearch without a correlator", "* ESEARCH UID ALL 3\r\n", std::vector<uint32_t>{3}},
      {"another command's esearch", "* ESEARCH (TAG \"X9\") UID ALL 3\r\n", std::nullopt},
      {"no answer", "", std::nullopt},
      {"only an unrelated response", "* 3 EXISTS\r\n", std::nullopt},
      {"a hostile range", "* ESEARCH UID ALL 1:4294967295\r\n", std::nullopt},
      // Items never asked for that say something matched without saying what.
      {"esearch, MIN and MAX only", "* ESEARCH (TAG \"N0001\") UID MIN 2 MAX 9\r\n", std::nullopt},
      {"esearch, COUNT only", "* ESEARCH (TAG \"N0001\") UID COUNT 3\r\n", std::nullopt},
      {"esearch, COUNT 0 only", "* ESEARCH (TAG \"N0001\") UID COUNT 0\r\n",
       std::vector<uint32_t>{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientBed b({C("N0001 UID SEARCH UNSEEN\r\n"), S(c.answer + "N0001 OK done\r\n")});
    if (c.uids)
      EXPECT_EQ(b.client.uidSearch("UNSEEN"), *c.uids);
    else
      EXPECT_EQ(imapError([&] { (void)b.client.uidSearch("UNSEEN"); }).code(),
                IMAPError::Case::protocolError);
    b.done();
  }
}

// Sets of sparse UIDs are cut by the length of their text, and a command line a server would
// refuse as too long is never sent.
TEST(IMAPClient, CommandLinesStayWithinServersLimits) {
  std::vector<uint32_t> sparse;
  for (uint32_t u = 4000000000u; sparse.size() < 3000; u += 2) sparse.push_back(u);
  std::vector<uint32_t> mixed{9, 1, 2, 3, 3, 7, 8};
  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    size_t count;
    size_t runs;
  };
  for (const auto& c : std::vector<Case>{{"sparse ten-digit UIDs", sparse, 100000, 5},
                                         {"by count", mixed, 2, 3},
                                         {"empty", {}, 10, 0}}) {
    SCOPED_TRACE(c.name);
    const auto runs = IMAPClient::uidRuns(c.uids, c.count);
    EXPECT_EQ(runs.size(), c.runs);
    std::vector<uint32_t> all;
    for (const auto& run : runs) {
      EXPECT_LE(run.size(), c.count);
      EXPECT_LE(IMAPClient::uidSet(run).size(), IMAPClient::kMaxSetBytes);
      all.insert(all.end(), run.begin(), run.end());
    }
    auto want = c.uids;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(all, want);
  }
  ClientBed b(std::vector<test::ScriptStep>{});
  EXPECT_EQ(imapError([&] {
              (void)b.client.uidSearch("UID " + IMAPClient::uidSet(sparse) + " UNDELETED");
            }).code(),
            IMAPError::Case::protocolError);
  EXPECT_EQ(imapError([&] {
              (void)b.client.sendFetches({IMAPClient::uidSet(sparse)}, "(UID FLAGS)");
            }).code(),
            IMAPError::Case::protocolError);
  EXPECT_TRUE(b.stream->written().empty());
}

TEST(IMAPClient, RawArgumentsCannotCarryLineBreaks) {
  ClientBed b(std::vector<test::ScriptStep>{});
  EXPECT_EQ(imapError([&] { (void)b.client.uidSearch("ALL\r\nN0002 DELETE INBOX"); }).code(),
            IMAPError::Case::protocolError);
  EXPECT_TRUE(b.stream->written().empty());
}

TEST(IMAPClient, PersonalNamespace) {
  ClientBed b({C("N0001 NAMESPACE\r\n"),
               S("* NAMESPACE ((\"INBOX.\" \".\")) NIL ((\"#shared.\" \".\"))\r\nN0001 OK\r\n"),
               C("N0002 NAMESPACE\r\n"), S("* NAMESPACE NIL NIL NIL\r\nN0002 OK\r\n"),
               C("N0003 NAMESPACE\r\n"), S("* NAMESPACE ((\"\" NIL)) NIL NIL\r\nN0003 OK\r\n")});
  EXPECT_EQ(b.client.personalNamespace(), (IMAPNamespace{"INBOX.", "."}));
  EXPECT_EQ(b.client.personalNamespace(), std::nullopt);
  EXPECT_EQ(b.client.personalNamespace(), (IMAPNamespace{"", std::nullopt}));
}

TEST(IMAPClient, ListSelectSearchFetch) {
  ClientBed b(
      {C("N0001 LIST \"\" \"*\"\r\n"),
       S("* LIST (\\HasNoChildren \\Sent) \"/\" \"Sent Messages\"\r\n"
         "* LIST (\\Noselect) NIL {4}\r\nA|rc\r\n* LIST () \"/\" NIL\r\n* LIST (x)\r\n"
         "N0001 OK\r\n"),
       C("N0002 SELECT \"INBOX\"\r\n"),
       S("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n* 4 EXISTS\r\n* OK [UIDNEXT x] n\r\n"
         "N0002 OK [READ-WRITE] sel\r\n"),
       C("N0003 UID SEARCH SINCE 1-Dec-2026\r\n"),
       S("* SEARCH 9 3\r\n* SEARCH 5 x\r\nN0003 OK\r\n"), C("N0004 UID FETCH 3:5 (UID FLAGS)\r\n"),
       S("* 1 FETCH (UID 3 FLAGS (\\Seen))\r\n* 2 EXPUNGE\r\n* 9 FETCH (FLAGS ())\r\nN0004 "
         "OK\r\n"),
       // A server repeating a UID, and answering UIDs not asked for.
       C("N0005 UID FETCH 3,5:* (UID FLAGS BODY.PEEK[HEADER])\r\n"),
       S("* 1 FETCH (UID 3 FLAGS ())\r\n* 1 FETCH (UID 3 BODY[HEADER] {4}\r\nA: b)\r\n"
         "* 7 FETCH (UID 1 FLAGS ())\r\n* 8 FETCH (UID 4 FLAGS ())\r\n"
         "* 9 FETCH (UID 6 FLAGS (\\Seen))\r\n* 9 FETCH (UID 6 FLAGS ())\r\nN0005 OK\r\n")});
  const auto boxes = b.client.list();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (IMAPMailbox{{"\\hasnochildren", "\\sent"}, "/", "Sent Messages"}));
  EXPECT_EQ(boxes[1], (IMAPMailbox{{"\\noselect"}, std::nullopt, "A|rc"}));
  EXPECT_EQ(b.client.select("INBOX"), (IMAPSelectInfo{9, std::nullopt, 4}));
  EXPECT_EQ(b.client.uidSearch("SINCE 1-Dec-2026"), (std::vector<uint32_t>{3, 5, 9}));
  const auto fetched = b.client.uidFetch("3:5", "(UID FLAGS)");
  // The EXPUNGE is not a fetch; the unsolicited one names no UID.
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].uid(), 3u);
  const auto again = b.client.uidFetch("3,5:*", "(UID FLAGS BODY.PEEK[HEADER])");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].uid(), 3u);
  EXPECT_EQ(again[0].header(), "A: b");
  EXPECT_EQ(again[1].uid(), 6u);
  EXPECT_TRUE(again[1].flags().empty());  // the later answer holds
  EXPECT_TRUE(b.client.uidFetch("", "(UID)").empty());
  b.client.uidStore("", "+FLAGS", {"\\Seen"});
  EXPECT_TRUE(b.client.uidMove({}, "Archive").empty());
  b.done();
}

// Fetches sent ahead go out in one write; their answers count for the command under way or a
// later one whose set names the UID (a server may interleave them), others are left out. A failing
// command fails the collection only once every answer is read, so the next command's are its own.
TEST(IMAPClient, FetchesSentAheadAreCollectedTogether) {
  ClientBed b({C("N0001 UID FETCH 1:2 (UID FLAGS)\r\nN0002 UID FETCH 3 (UID FLAGS)\r\n"),
               S("* 1 FETCH (UID 1 FLAGS (\\Seen))\r\n* 3 FETCH (UID 3 FLAGS ())\r\n"
                 "* 8 FETCH (UID 8 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS ())\r\n"
                 "* 1 FETCH (UID 1 FLAGS ())\r\nN0001 OK\r\n"
                 "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\nN0002 OK\r\n"),
               C("N0003 UID FETCH 4 (UID FLAGS)\r\nN0004 UID FETCH 5 (UID FLAGS)\r\n"),
               S("N0003 NO gone\r\n* 5 FETCH (UID 5 FLAGS ())\r\nN0004 OK\r\n"),
               C("N0005 UID FETCH 6 (UID FLAGS)\r\n"),
               S("* 6 FETCH (UID 6 FLAGS ())\r\nN0005 OK\r\n")});
  const auto sent = b.client.sendFetches({"1:2", "", "3"}, "(UID FLAGS)");
  EXPECT_EQ(b.stream->sends().size(), 1u);
  const auto fetched = b.client.collect(sent);
  ASSERT_EQ(fetched.size(), 3u);
  EXPECT_EQ(fetched[0].uid(), 1u);
  // A later answer for the same UID holds; one after its command ended is not the next one's.
  EXPECT_TRUE(fetched[0].flags().empty());
  EXPECT_EQ(fetched[1].uid(), 3u);
  EXPECT_EQ(fetched[2].uid(), 2u);

  const auto failing = b.client.sendFetches({"4", "5"}, "(UID FLAGS)");
  EXPECT_EQ(imapError([&] { (void)b.client.collect(failing); }).code(), IMAPError::Case::no);
  ASSERT_EQ(b.client.uidFetch("6", "(UID FLAGS)").size(), 1u);
  b.done();
}

// A server streaming responses to one command, by count or by size, fails it instead of
// growing memory without end.
TEST(IMAPClient, WhatOneCommandGathersIsBounded) {
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += "* 1 EXISTS\r\n";
  ClientBed count({C("N0001 UID SEARCH ALL\r\n"), S(flood), S(flood), S(flood)});
  count.client.maxUntagged = 250;
  EXPECT_EQ(imapError([&] { (void)count.client.uidSearch("ALL"); }).code(),
            IMAPError::Case::protocolError);

  // The bodies asked for are not counted (the caller bounds what it asks for); a body repeated
  // or not asked for is.
  const std::string big(4000, 'x');
  auto body = [&](int uid) {
    const std::string n = std::to_string(uid);
    return S("* " + n + " FETCH (UID " + n + " BODY[] {4000}\r\n" + big + ")\r\n");
  };
  ClientBed asked(
      {C("N0001 UID FETCH 1:2 (UID BODY.PEEK[])\r\n"), body(1), body(2), S("N0001 OK\r\n")});
  asked.client.maxUntaggedBytes = 6000;
  EXPECT_EQ(asked.client.uidFetch("1:2", "(UID BODY.PEEK[])").size(), 2u);
  for (const auto& extra : {body(1), body(3)}) {
    ClientBed more(
        {C("N0001 UID FETCH 1:2 (UID BODY.PEEK[])\r\n"), body(1), body(2), extra, extra});
    more.client.maxUntaggedBytes = 6000;
    EXPECT_EQ(imapError([&] { (void)more.client.uidFetch("1:2", "(UID BODY.PEEK[])"); }).code(),
              IMAPError::Case::protocolError);
  }
}

// A command fails when its server goes quiet for a minute, or drips a byte every ten seconds;
// an answer that keeps flowing may take as long as its data needs, on a slow link too.
TEST(IMAPClient, ACommandFailsWhenItsAnswerStopsMoving) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  auto ticking = [clock](double seconds) {
    return [clock, seconds] {
      *clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds));
      return *clock;
    };
  };
  std::vector<test::ScriptStep> drip{C("N0001 NOOP\r\n")};
  for (char c : std::string("* OK still here\r\nN0001 OK\r\n"))
    drip.push_back(S(std::string(1, c)));
  ClientBed slow(drip);
  slow.client.now = ticking(10);
  EXPECT_EQ(imapError([&] { slow.client.command("NOOP"); }).code(), IMAPError::Case::protocolError);

  std::vector<test::ScriptStep> flow{C("N0001 UID FETCH 1 (UID BODY.PEEK[])\r\n"),
                                     S("* 1 FETCH (UID 1 BODY[] {13107200}\r\n")};
  for (int i = 0; i < 200; ++i) flow.push_back(S(std::string(65536, 'x')));
  flow.push_back(S(")\r\nN0001 OK\r\n"));
  ClientBed large(flow);
  large.client.now = ticking(0.5);  // about 200 s in all, at 64 KiB a second
  const auto fetched = large.client.uidFetch("1", "(UID BODY.PEEK[])");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0].body()->size(), 13107200u);
  large.done();

  // 5.4 MiB at 32 KiB a second (a throttled mobile plan): about three minutes.
  std::vector<test::ScriptStep> thin{C("N0001 UID FETCH 1 (UID BODY.PEEK[])\r\n"),
                                     S("* 1 FETCH (UID 1 BODY[] {5662310}\r\n")};
  for (size_t left = 5662310; left > 0; left -= std::min<size_t>(left, 32768))
    thin.push_back(S(std::string(std::min<size_t>(left, 32768), 'x')));
  thin.push_back(S(")\r\nN0001 OK\r\n"));
  ClientBed slowLink(thin);
  slowLink.client.now = ticking(0.5);
  EXPECT_EQ(slowLink.client.uidFetch("1", "(UID BODY.PEEK[])").size(), 1u);
  slowLink.done();

  ClientBed quiet({C("N0001 NOOP\r\n"), S("* OK working\r\n"), S("N0001 OK\r\n")});
  quiet.client.now = ticking(61);
  EXPECT_EQ(imapError([&] { quiet.client.command("NOOP"); }).code(),
            IMAPError::Case::protocolError);

  // A server that says nothing more: the wait ends when the minute has passed on the session's
  // clock, which the silence moves on at once.
  ClientBed silent({C("N0001 NOOP\r\n"), S("* OK working\r\n"), test::Silence()});
  auto sessionClock = std::make_shared<test::SteppedClock>();
  silent.stream->clock = sessionClock;
  silent.client.countOn(*sessionClock);
  EXPECT_EQ(imapError([&] { silent.client.command("NOOP"); }),
            IMAPError::protocolError("the server answers too slowly"));
  EXPECT_GE(sessionClock->skippedSeconds(), 59.0);
  EXPECT_LE(sessionClock->skippedSeconds(), 60.0);
}

TEST(IMAPClient, MoveWithAndWithoutTheExtensions) {
  ClientBed move({S("* OK [CAPABILITY IMAP4rev1 MOVE] hi\r\n"),
                  C("N0001 UID MOVE 1:2,7 \"Archive\"\r\n"),
                  S("* OK [COPYUID 99 1:2,7 10:12] moved\r\n* 1 EXPUNGE\r\nN0001 OK done\r\n")});
  move.client.readGreeting();
  EXPECT_EQ(move.client.uidMove({7, 2, 1}, "Archive"),
            (std::map<uint32_t, uint32_t>{{1, 10}, {2, 11}, {7, 12}}));
  move.done();

  ClientBed uidplus({S("* OK [CAPABILITY IMAP4rev1 UIDPLUS] hi\r\n"),
                     C("N0001 UID COPY 4 \"Trash\"\r\n"), S("N0001 OK [COPYUID 5 4 40] copied\r\n"),
                     C("N0002 UID STORE 4 +FLAGS.SILENT (\\Deleted)\r\n"), S("N0002 OK\r\n"),
                     C("N0003 UID EXPUNGE 4\r\n"), S("* 1 EXPUNGE\r\nN0003 OK\r\n")});
  uidplus.client.readGreeting();
  EXPECT_EQ(uidplus.client.uidMove({4}, "Trash"), (std::map<uint32_t, uint32_t>{{4, 40}}));
  uidplus.done();

  // No plain EXPUNGE: it would also remove what another client only marked \Deleted.
  ClientBed neither({S("* OK [CAPABILITY IMAP4rev1] hi\r\n"), C("N0001 UID COPY 4 \"Trash\"\r\n"),
                     S("N0001 OK copied\r\n"), C("N0002 UID STORE 4 +FLAGS.SILENT (\\Deleted)\r\n"),
                     S("N0002 OK\r\n")});
  neither.client.readGreeting();
  EXPECT_TRUE(neither.client.uidMove({4}, "Trash").empty());
  neither.done();
}

TEST(IMAPClient, AppendWaitsForTheContinuation) {
  const std::string message = "Subject: x\r\n\r\nhi\r\n";
  ClientBed b({C("N0001 APPEND \"Sent\" (\\Seen) {18}\r\n"), S("+ Ready\r\n"), C(message + "\r\n"),
               S("N0001 OK [APPENDUID 12 345] done\r\n"), C("N0002 APPEND \"Sent\" () {18}\r\n"),
               S("+\r\n"), C(message + "\r\n"), S("N0002 OK done\r\n")});
  EXPECT_EQ(b.client.append("Sent", {"\\Seen"}, message), (std::pair<uint32_t, uint32_t>{12, 345}));
  EXPECT_FALSE(b.client.append("Sent", {}, message));
  b.done();
}

TEST(IMAPClient, LogoutNeverFails) {
  LogCapture logs;
  ClientBed b({C("N0001 LOGOUT\r\n")});
  b.client.logout();
  EXPECT_TRUE(b.stream->closed());
  EXPECT_EQ(logs.messages("mail"),
            std::vector<std::string>{"IMAP LOGOUT ended with IMAP connection closed"});
}

TEST(IMAPClient, SetsAndCopyUID) {
  EXPECT_EQ(IMAPClient::uidSet({9, 3, 4, 5, 10, 1, 9}), "1,3:5,9:10");
  EXPECT_EQ(IMAPClient::uidSet({7}), "7");
  EXPECT_EQ(IMAPClient::uidSet({}), "");
  EXPECT_EQ(IMAPClient::uidSet({4294967295u, 4294967294u}), "4294967294:4294967295");
  EXPECT_EQ(IMAPClient::expandSet("1:3,7"), (std::vector<uint32_t>{1, 2, 3, 7}));
  EXPECT_EQ(IMAPClient::expandSet("5:3,,"), (std::vector<uint32_t>{3, 4, 5}));
  EXPECT_EQ(IMAPClient::expandSet("2:*"), (std::vector<uint32_t>{2}));
  EXPECT_EQ(IMAPClient::expandSet("4294967290:4294967295")->size(), 6u);
  EXPECT_FALSE(IMAPClient::expandSet("1:4294967295"));  // a hostile range is not expanded
  EXPECT_EQ(IMAPClient::copyUID("[COPYUID 99 1:2 10:11] Done"),
            (std::map<uint32_t, uint32_t>{{1, 10}, {2, 11}}));
  EXPECT_FALSE(IMAPClient::copyUID("[COPYUID 99 1:3 10:11]"));
  EXPECT_FALSE(IMAPClient::copyUID("[COPYUID 99 1:4000000000 1:4000000000]"));
  EXPECT_FALSE(IMAPClient::copyUID("Done"));
  EXPECT_EQ(IMAPClient::astring(""), IMAPArg::raw("\"\""));
  EXPECT_EQ(IMAPClient::astring("a\tb"), IMAPArg::literal("a\tb"));
}

TEST(IMAPClient, OversizedResponseFailsTheConnection) {
  ClientBed b({C("N0001 UID FETCH 1 (BODY[])\r\n"), S("* 1 FETCH (BODY[] {99999999999}\r\n")});
  EXPECT_EQ(imapError([&] { (void)b.client.uidFetch("1", "(BODY[])"); }).code(),
            IMAPError::Case::protocolError);
}

}  // namespace
}  // namespace norl::imap
