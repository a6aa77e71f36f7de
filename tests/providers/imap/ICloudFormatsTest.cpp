// The provider's small formats and rules: cursor and location ids, user names, mailbox roles,
// and threading by subject, as pure tables.
#include <gtest/gtest.h>

#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/IMAPCursor.h"
#include "providers/imap/IMAPMailboxes.h"
#include "providers/imap/IMAPParser.h"

namespace norl::imap {
namespace {

// The text is a list of entries split by ";", each a box name and three numbers, the first its
// validity. The empty entry between two semicolons is skipped, and writing puts inbox before sent
// whatever the order read, so the same cursor gives the same text.
TEST(IMAPCursor, ReadsAndWritesTheCursorText) {
  const auto c = IMAPCursor::parse("sent:7:20:11;;inbox:9:40:3;");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->boxes.at("inbox"), (IMAPCursor::Box{9, 40, 3}));
  EXPECT_EQ(c->string(), "inbox:9:40:3;sent:7:20:11");
  // A box named twice keeps its last entry: validity 4, not 1.
  EXPECT_EQ(IMAPCursor::parse("inbox:1:2:3;inbox:4:5:6")->boxes.at("inbox").validity, 4u);
  // Nothing comes back, rather than a cursor without boxes, for text with no entry, too few or too
  // many numbers, a stray letter, or 4294967296, which is 2^32 and one more than 32 bits hold.
  for (const char* unreadable :
       {"", ";;", "inbox:9:40", "inbox:9:4x:3", "inbox:9:40:3:1", "inbox:9:4294967296:3"})
    EXPECT_FALSE(IMAPCursor::parse(unreadable)) << unreadable;
}

TEST(IMAPLocation, ReadsAndWritesIds) {
  struct Row {
    const char* id;
    IMAPLocation want;
  };
  // A mailbox name may itself hold "|", so the id is split at its last two bars: "A|rc|hive|9|77"
  // gives the name "A|rc|hive". With a single bar there is no such split and even the name is
  // dropped, while a part that is no valid number costs just that number.
  const Row rows[] = {
      {"INBOX|9|77", {"INBOX", 9, 77}},
      {"A|rc|hive|9|77", {"A|rc|hive", 9, 77}},
      {"Sent||", {"Sent", std::nullopt, std::nullopt}},
      {"||", {"", std::nullopt, std::nullopt}},
      {"INBOX|77", {"", std::nullopt, std::nullopt}},
      {"INBOX|x|-1", {"INBOX", std::nullopt, std::nullopt}},
  };
  for (const auto& r : rows) EXPECT_EQ(IMAPLocation::parse(r.id), r.want) << r.id;
  EXPECT_EQ((IMAPLocation{"A|rc", 9, 77}).id(), "A|rc|9|77");
  // The empty location still writes both bars, so that it reads back as itself, as the "||" row
  // shows.
  EXPECT_EQ(IMAPLocation{}.id(), "||");
}

// The second argument moves a matching form to the front; "bob" is neither the address nor its
// local part, so it changes nothing. An address without "@" gives the same name twice, as the list
// is not stripped of duplicates. For "@ann@x" the leading "@" is passed over, or the local part
// would be empty.
TEST(ICloudMailProvider, UserNamesToTry) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ICloudMailProvider::usernames("ann@icloud.com", std::nullopt),
            (V{"ann@icloud.com", "ann"}));
  EXPECT_EQ(ICloudMailProvider::usernames("ann@icloud.com", "ann"), (V{"ann", "ann@icloud.com"}));
  EXPECT_EQ(ICloudMailProvider::usernames("ann@icloud.com", "bob"), (V{"ann@icloud.com", "ann"}));
  EXPECT_EQ(ICloudMailProvider::usernames("ann", std::nullopt), (V{"ann", "ann"}));
  EXPECT_EQ(ICloudMailProvider::usernames("@ann@x", std::nullopt), (V{"@ann@x", "ann"}));
}

TEST(IMAPMailboxes, ResolvedByFlagThenNameThenFallback) {
  auto box = [](std::set<std::string> flags, std::string name, std::string separator = "/") {
    return IMAPMailbox{std::move(flags), std::move(separator), std::move(name)};
  };
  using Set = std::set<std::string>;
  // The flag beats the plain name "Archive" listed before it, and of two mailboxes flagged alike
  // the first listed wins.
  const auto flagged =
      IMAPMailboxes::resolve({box({}, "Archive"), box({"\\archive"}, "Old"),
                              box({"\\archive"}, "Older"), box({"\\sent"}, "Out")});
  // In order: inbox, archive, trash, sent, then the set of those the server lacks. No trash was
  // listed, so its fallback name is used and also put in the set.
  EXPECT_EQ(flagged,
            (IMAPMailboxes{"INBOX", "Old", "Deleted Messages", "Out", Set{"Deleted Messages"}}));
  // Names match whatever their case and keep the server's spelling. "archive" wins although
  // "Archives" is listed before it.
  const auto named =
      IMAPMailboxes::resolve({box({}, "Archives"), box({}, "archive"), box({}, "TRASH")});
  EXPECT_EQ(named,
            (IMAPMailboxes{"INBOX", "archive", "TRASH", "Sent Messages", Set{"Sent Messages"}}));

  // Every mailbox under the inbox, as Courier keeps them: found under the namespace's prefix (or,
  // where the server names none, under the inbox and its separator); one that is missing is made
  // where the namespace says mailboxes are made.
  const std::vector<IMAPMailbox> underInbox{box({}, "INBOX", "."), box({}, "INBOX.Sent", "."),
                                            box({}, "INBOX.Trash", "."),
                                            box({}, "INBOX.Drafts", ".")};
  const IMAPNamespace courier{"INBOX.", "."};
  EXPECT_EQ(
      IMAPMailboxes::resolve(underInbox, [&] { return std::optional(courier); }),
      (IMAPMailboxes{"INBOX", "INBOX.Archive", "INBOX.Trash", "INBOX.Sent", Set{"INBOX.Archive"}}));
  // Without a namespace, Trash and Sent are still found through the inbox's own separator, but the
  // missing archive gets its bare name, since nothing says where mailboxes are made.
  EXPECT_EQ(IMAPMailboxes::resolve(underInbox),
            (IMAPMailboxes{"INBOX", "Archive", "INBOX.Trash", "INBOX.Sent", Set{"Archive"}}));
  // A prefix named without its separator gets it.
  EXPECT_EQ(IMAPMailboxes::resolve({box({}, "INBOX", ".")},
                                   [] {
                                     return std::optional(IMAPNamespace{"INBOX", "."});
                                   })
                .sent,
            "INBOX.Sent Messages");
  // A mailbox at the top wins over one of the same name under the inbox.
  EXPECT_EQ(IMAPMailboxes::resolve({box({}, "INBOX/Sent"), box({}, "Sent"), box({}, "INBOX")}).sent,
            "Sent");
  // Special-use flags settle it all: the namespace is not asked.
  bool asked = false;
  (void)IMAPMailboxes::resolve(
      {box({"\\archive"}, "A"), box({"\\trash"}, "T"), box({"\\sent"}, "S")}, [&] {
        // All three roles are flagged, so any call of this callback shows up in the check below.
        asked = true;
        return std::optional(courier);
      });
  EXPECT_FALSE(asked);
}

// Threading without a server: fetched headers go straight into ingest.
class Threading : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so both the store and the account are
  // ready.
  Threading() { store.save(account); }

  // Keep this order: the queue is built on the clock, and the store on the queue, so each must
  // exist before the next and outlive it.
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  // The connection factory yields a null client, which is enough because the tests hand their
  // headers to ingest directly.
  ICloudMailProvider provider{"acct", nullptr, [] { return std::string("pw"); },
                              [](std::stop_token) { return std::unique_ptr<IMAPClient>(); }, clock};
  // The address is the one in the To line that headers() writes, so the owner is on every message
  // and cannot count as a shared participant.
  Account account{"acct",
                  AccountKind::icloud,
                  "me@example.test",
                  "iCloud",
                  AccountColor::icloud,
                  AccountStatus::ok,
                  dateFromSeconds(0)};
  // Goes up with each fetch, so no two messages of a test share a UID.
  uint32_t nextUid = 1;

  // A FETCH response as the server sends it.
  IMAPFetch fetch(const std::string& headers, const std::string& flags = "") {
    // The number in braces is an IMAP literal's length in bytes and must match the headers
    // exactly, since the parser takes that many bytes as they stand before it looks for the
    // closing bracket. The sequence number stays 1; the UID tells messages apart.
    const std::string frame = "* 1 FETCH (UID " + std::to_string(nextUid++) + " FLAGS (" + flags +
                              ") BODY[HEADER] {" + std::to_string(headers.size()) + "}\r\n" +
                              headers + ")";
    const IMAPResponse r = IMAPParser::parse(frame);
    return IMAPFetch(r.untagged.number, r.untagged.values);
  }
  // Returns the ids of the conversations the messages went to. The map is new on each call and
  // then dropped, so it carries nothing from one call to the next.
  std::vector<std::string> ingest(std::vector<IMAPFetch> fetched, bool isSent = false) {
    ICloudMailProvider::InboxMap map;
    return provider.ingest(fetched, {}, isSent ? "Sent" : "INBOX", 5, isSent, !isSent, account,
                           store, map);
  }
};

// An empty id leaves the Message-ID line out. Any extra lines must end in their own CRLF, because
// the last one added here makes the blank line that closes the headers.
std::string headers(const std::string& id, const std::string& subject, const std::string& from,
                    const std::string& date, const std::string& extra = "") {
  return "From: " + from + "\r\nTo: me@example.test\r\nSubject: " + subject + "\r\nDate: " + date +
         (id.empty() ? "" : "\r\nMessage-ID: " + id) + "\r\n" + extra + "\r\n";
}

TEST_F(Threading, RepliesJoinByIdsAndPrefixedSubjectsBySharedPeople) {
  const auto first = ingest(
      {fetch(headers("<a@x>", "Budget plan", "ann@x.test", "Tue, 1 Dec 2026 10:00:00 +0000")),
       fetch(headers("<b@x>", "Re: Budget plan", "ann@x.test", "Tue, 1 Dec 2026 11:00:00 +0000",
                     "In-Reply-To: <a@x>\r\n"))});
  // Two messages in one conversation give one id, not two.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(store.get<Conversation>(first[0])->providerThreadId, "<a@x>");
  EXPECT_EQ(store.children<Message>(first[0]).size(), 2u);

  struct Row {
    const char* name;
    std::string headers;
    bool joins;
  };
  // The rows run in order against one store: the first joins, so the thread's last message is then
  // of 11 December for the rows after it. The last row shares neither subject nor sender with the
  // thread and joins through its known reference alone.
  const Row rows[] = {
      {"prefixed, 10 days on, a participant",
       headers("<c@x>", "RE: budget plan", "ann@x.test", "Fri, 11 Dec 2026 11:00:00 +0000"), true},
      {"31 days after the last message",
       headers("<d@x>", "Re: Budget plan", "ann@x.test", "Tue, 12 Jan 2027 11:00:00 +0000"), false},
      {"nobody shared but the owner",
       headers("<e@x>", "Fwd: Budget plan", "zed@y.test", "Fri, 11 Dec 2026 11:00:00 +0000"),
       false},
      {"plain subject never matches",
       headers("<f@x>", "Budget plan", "ann@x.test", "Fri, 11 Dec 2026 11:00:00 +0000"), false},
      {"a known parent decides over an unknown root",
       headers("<g@x>", "Other", "zed@y.test", "Fri, 11 Dec 2026 11:00:00 +0000",
               "References: <nowhere@x> <b@x>\r\n"),
       true},
  };
  for (const auto& r : rows) {
    // Each row is ingested by itself, so a join can't come from messages fetched together.
    const auto ids = ingest({fetch(r.headers)});
    ASSERT_EQ(ids.size(), 1u) << r.name;
    EXPECT_EQ(ids[0] == first[0], r.joins) << r.name;
  }
}

TEST_F(Threading, OwnershipAndForgedMessageIds) {
  // A From of the owner's address in the inbox proves nothing; the Sent mailbox does.
  const auto inbox =
      ingest({fetch(headers("<m1@x>", "Hello", "me@example.test", "Tue, 1 Dec 2026 10:00:00 +0000"),
                    "\\Flagged")});
  const auto stored = store.children<Message>(inbox[0]);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_FALSE(stored[0].isFromMe);
  const auto sent = ingest(
      {fetch(headers("<m2@x>", "New plan", "me@example.test", "Tue, 1 Dec 2026 10:00:00 +0000"))},
      true);
  EXPECT_TRUE(store.children<Message>(sent[0])[0].isFromMe);

  // Someone else reusing a stored Message-ID neither joins that thread nor replaces the message.
  const auto forged = ingest(
      {fetch(headers("<m1@x>", "Hello", "mallory@evil.test", "Tue, 1 Dec 2026 12:00:00 +0000"))});
  // The message is still stored, in a conversation of its own, rather than dropped as a duplicate.
  ASSERT_EQ(forged.size(), 1u);
  EXPECT_NE(forged[0], inbox[0]);
  EXPECT_EQ(store.children<Message>(inbox[0])[0].from.email, "me@example.test");
}

TEST_F(Threading, ShortSubjectsAreNeverKeys) {
  const auto ids =
      ingest({fetch(headers("<s1@x>", "Re: ok", "ann@x.test", "Tue, 1 Dec 2026 10:00:00 +0000"))});
  ASSERT_EQ(ids.size(), 1u);
  // The key is made of the account id and the subject in lower case without its prefix; "ok" is
  // too short to get one.
  EXPECT_FALSE(store.value("imap.subj:acct:ok"));
  // Same sender, same prefixed subject, an hour later: with a longer subject, such as "Budget
  // plan" above, this would join.
  const auto again =
      ingest({fetch(headers("<s2@x>", "Re: ok", "ann@x.test", "Tue, 1 Dec 2026 11:00:00 +0000"))});
  EXPECT_NE(again[0], ids[0]);
}

}  // namespace
}  // namespace norl::imap
