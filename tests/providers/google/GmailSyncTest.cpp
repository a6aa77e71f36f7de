#include <gtest/gtest.h>

#include <sqlite3.h>
#include <algorithm>

#include "core/models/Message.h"
#include "providers/google/support/GmailBed.h"
#include "providers/support/CommittedRows.h"
#include "providers/support/MailIndex.h"
#include "providers/support/TempDir.h"

namespace norl::google {
namespace {

using testing::FakeGmail;
using testing::GmailBed;
using Strings = std::vector<std::string>;

GmailThread simple(const std::string& id, Strings labels, const std::string& from = "ana@x.com") {
  return FakeGmail::thread(id, {FakeGmail::message(id + "m1", id, std::move(labels), from,
                                                   "About " + id, 1'700'000'000'000)});
}

GmailHistoryMessage added(const std::string& thread) {
  return {GmailMessageRef{"m-" + thread, thread}};
}
GmailHistoryLabel labelled(const std::string& thread) {
  return {GmailMessageRef{"m-" + thread, thread}, Strings{"STARRED"}};
}

ProviderErrorCase caseOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    return e.code();
  }
  ADD_FAILURE() << "no ProviderError";
  return ProviderErrorCase::failed;
}

Strings threadFetches(const FakeGmail& gmail) {
  Strings out;
  for (const auto& c : gmail.calls())
    if (c.path.rfind("/threads/", 0) == 0) out.push_back(c.path.substr(9));
  return out;
}

TEST(GmailSyncTest, FullSyncListsInboxThenSentAndSavesTheProfilesHistoryId) {
  GmailBed bed;
  bed.gmail.add(simple("both", {"INBOX", "SENT"}));
  bed.gmail.add(simple("in1", {"INBOX", "UNREAD"}));
  bed.gmail.add(simple("out1", {"SENT"}, "me@example.org"));
  bed.gmail.historyId = "4242";
  bed.setCursor("1");  // full asked for: the stored cursor is replaced

  bed.provider.sync(bed.store, true, {});

  const auto calls = bed.gmail.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(bed.gmail.callLines(),
            (Strings{"GET /profile", "GET /labels", "GET /threads", "GET /threads",
                     "GET /threads/both", "GET /threads/in1", "GET /threads/out1"}));
  std::vector<int> units;
  for (const auto& c : calls) units.push_back(c.units);
  EXPECT_EQ(units, (std::vector<int>{1, 1, 5, 5, 40, 40, 40}));

  const auto requests = bed.gmail.server.requests();
  EXPECT_EQ(requests[2].query, "labelIds=INBOX&maxResults=100");
  EXPECT_EQ(requests[3].query, "labelIds=SENT&q=newer_than:30d&maxResults=100");
  EXPECT_EQ(requests[4].query,
            "format=metadata&metadataHeaders=From&metadataHeaders=To&metadataHeaders=Cc&"
            "metadataHeaders=Subject&metadataHeaders=Date&metadataHeaders=Message-ID&"
            "metadataHeaders=References&metadataHeaders=In-Reply-To&"
            "metadataHeaders=List-Unsubscribe&metadataHeaders=List-Id&"
            "metadataHeaders=Precedence&metadataHeaders=Content-Type");
  EXPECT_EQ(bed.account().syncCursor, "4242");

  const auto in1 = MailIndex::conversationId(bed.store, "acct", "in1");
  ASSERT_TRUE(in1);
  const auto c = *bed.store.get<Conversation>(*in1);
  EXPECT_TRUE(c.unread);
  EXPECT_FALSE(c.archived);
  const auto out1 =
      bed.store.get<Conversation>(*MailIndex::conversationId(bed.store, "acct", "out1"));
  EXPECT_TRUE(out1->lastFromMe);
}

TEST(GmailSyncTest, InboxStopsAtThreeHundredWhileSentPagesAreAllFollowed) {
  GmailBed bed;
  for (int i = 0; i < 1000; ++i) bed.gmail.add(simple("i" + std::to_string(i), {"INBOX"}));
  for (int i = 0; i < 250; ++i) bed.gmail.add(simple("s" + std::to_string(i), {"SENT"}));
  bed.provider.sync(bed.store, false, {});

  const auto requests = bed.gmail.server.requests();
  Strings listings;
  for (const auto& r : requests)
    if (r.rawPath.ends_with("/threads")) listings.push_back(r.query);
  EXPECT_EQ(listings, (Strings{"labelIds=INBOX&maxResults=100",
                               "labelIds=INBOX&maxResults=100&pageToken=p100",
                               "labelIds=INBOX&maxResults=100&pageToken=p200",
                               "labelIds=SENT&q=newer_than:30d&maxResults=100",
                               "labelIds=SENT&q=newer_than:30d&maxResults=100&pageToken=p100",
                               "labelIds=SENT&q=newer_than:30d&maxResults=100&pageToken=p200"}));
  EXPECT_EQ(threadFetches(bed.gmail).size(), 550u);
  EXPECT_EQ(threadFetches(bed.gmail)[299], "i299");
  EXPECT_EQ(threadFetches(bed.gmail)[300], "s0");
}

TEST(GmailSyncTest, RepeatedIdsAreDroppedAndTheNextPageAsksForThePlacesLeft) {
  GmailBed bed;
  int page = 0;
  bed.gmail.server.setHandler([&](const testing::FakeRequest& r)
                                  -> std::optional<testing::FakeResponse> {
    if (r.path.ends_with("/profile"))
      return testing::FakeResponse::json(R"({"emailAddress":"me@example.org","historyId":"7"})");
    if (r.path.ends_with("/labels")) return testing::FakeResponse::json(R"({"labels":[]})");
    if (r.path.ends_with("/threads") && r.param("labelIds") == "INBOX") {
      ++page;
      std::string threads;
      // Page 1: t0..t99; page 2: t50..t249 (150 ids, 50 repeats); page 3 asks for the 50 left.
      const int from = page == 1 ? 0 : page == 2 ? 50 : 1000;
      const int to = page == 1 ? 100 : page == 2 ? 250 : 1000 + std::stoi(*r.param("maxResults"));
      for (int i = from; i < to; ++i)
        threads +=
            std::string(threads.empty() ? "" : ",") + R"({"id":"t)" + std::to_string(i) + R"("})";
      return testing::FakeResponse::json(R"({"threads":[)" + threads + R"(],"nextPageToken":"n)" +
                                         std::to_string(page) + R"("})");
    }
    if (r.path.ends_with("/threads")) return testing::FakeResponse::json("{}");
    if (r.path.find("/threads/") != std::string::npos)
      return testing::FakeResponse::json(R"({"id":"x"})");
    return std::nullopt;
  });
  bed.provider.sync(bed.store, true, {});
  Strings maxResults;
  for (const auto& r : bed.gmail.server.requests())
    if (r.rawPath.ends_with("/threads") && r.param("labelIds") == "INBOX")
      maxResults.push_back(*r.param("maxResults"));
  EXPECT_EQ(maxResults, (Strings{"100", "100", "50"}));
  EXPECT_EQ(bed.account().syncCursor, "7");
}

TEST(GmailSyncTest, EmptyMailboxLogsNoThreadsAndStillSavesTheCursor) {
  GmailBed bed;
  LogCapture log;
  bed.provider.sync(bed.store, false, {});  // no cursor yet: a full sync
  EXPECT_TRUE(log.contains("Gmail full sync of 0 threads for acct"));
  EXPECT_EQ(bed.account().syncCursor, "1000");
  EXPECT_EQ(threadFetches(bed.gmail).size(), 0u);
}

TEST(GmailSyncTest, IncrementalSyncFollowsHistoryPagesAndFetchesEachThreadOnce) {
  GmailBed bed;
  for (const char* id : {"a", "b", "c", "d"}) bed.gmail.add(simple(id, {"INBOX"}));
  bed.setCursor("1000");
  GmailHistoryRecord r1{"1001", std::vector{added("a"), added("b")}, std::nullopt,
                        std::vector{labelled("c")}, std::nullopt};
  GmailHistoryRecord deletedOnly{"1002", std::nullopt, std::vector{added("x")}, std::nullopt,
                                 std::nullopt};
  GmailHistoryRecord r2{"1003", std::vector{added("b")}, std::nullopt, std::nullopt,
                        std::vector{labelled("d"), labelled("a")}};
  bed.gmail.history = {GmailHistoryList{std::vector{r1, deletedOnly}, "1500", std::nullopt},
                       GmailHistoryList{std::vector{r2}, std::nullopt, std::nullopt}};

  bed.provider.sync(bed.store, false, {});

  EXPECT_EQ(bed.gmail.callLines(), (Strings{"GET /history", "GET /history", "GET /threads/a",
                                            "GET /threads/b", "GET /threads/c", "GET /threads/d"}));
  const auto requests = bed.gmail.server.requests();
  EXPECT_EQ(requests[0].query,
            "startHistoryId=1000&historyTypes=messageAdded&historyTypes=messageDeleted&"
            "historyTypes=labelAdded&historyTypes=labelRemoved&maxResults=500");
  EXPECT_EQ(requests[1].query,
            "startHistoryId=1000&historyTypes=messageAdded&historyTypes=messageDeleted&"
            "historyTypes=labelAdded&historyTypes=labelRemoved&maxResults=500&pageToken=h1");
  EXPECT_EQ(bed.gmail.calls()[0].units, 2);
  // Only the first page named a history id: the cursor becomes it.
  EXPECT_EQ(bed.account().syncCursor, "1500");
}

// Google sends "nextPageToken": "" on the last page of some lists: the list ends there, for the
// full sync's listings, the history a sync follows and the history a change is checked against.
TEST(GmailSyncTest, AnEmptyPageTokenEndsTheList) {
  GmailBed bed;
  bed.gmail.emptyLastPageToken = true;
  for (const char* id : {"a", "b"}) bed.gmail.add(simple(id, {"INBOX", "UNREAD"}));
  bed.gmail.add(simple("out", {"SENT"}, "me@example.org"));
  bed.provider.sync(bed.store, true, {});
  EXPECT_EQ(bed.store.all<Conversation>().size(), 3u);

  bed.gmail.relabel("a", {}, {"UNREAD"});
  bed.provider.sync(bed.store, false, {});
  EXPECT_FALSE(
      bed.store.get<Conversation>(*MailIndex::conversationId(bed.store, "acct", "a"))->unread);
  EXPECT_EQ(bed.account().syncCursor, bed.gmail.historyId);

  const auto b = *bed.store.get<Conversation>(*MailIndex::conversationId(bed.store, "acct", "b"));
  RemoteMailChange read;
  read.read = true;
  read.messageIds = bed.store.childIds(Message::kind, b.id);
  read.since = "gmail-history " + bed.gmail.historyId;
  bed.provider.apply(read, b, bed.store);
  std::lock_guard lock(bed.gmail.mutex);
  EXPECT_EQ(*bed.gmail.find("b")->messages->at(0).labelIds, Strings{"INBOX"});
}

TEST(GmailSyncTest, HistoryWithoutRecordsMovesTheCursorOnlyWhenItChanged) {
  GmailBed bed;
  bed.setCursor("1000");
  bed.gmail.history = {GmailHistoryList{std::nullopt, "1000", std::nullopt}};
  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(bed.account().syncCursor, "1000");
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"GET /history"}));

  bed.gmail.history = {GmailHistoryList{std::nullopt, "1200", std::nullopt}};
  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(bed.account().syncCursor, "1200");
}

TEST(GmailSyncTest, ExpiredHistoryMidwayIsCursorExpiredWithNothingFetched) {
  GmailBed bed;
  bed.gmail.add(simple("a", {"INBOX"}));
  bed.setCursor("1000");
  bed.gmail.history = {
      GmailHistoryList{std::vector{GmailHistoryRecord{"1", std::vector{added("a")}, {}, {}, {}}},
                       "1100", std::nullopt},
      GmailHistoryList{}};
  bed.gmail.historyGoneAtPage = 1;
  LogCapture log;
  EXPECT_EQ(caseOf([&] { bed.provider.sync(bed.store, false, {}); }),
            ProviderErrorCase::cursorExpired);
  EXPECT_TRUE(log.contains("Gmail history 1000 expired for acct"));
  EXPECT_TRUE(threadFetches(bed.gmail).empty());
  EXPECT_EQ(bed.account().syncCursor, "1000");
}

TEST(GmailSyncTest, AThreadFailingMidwayEndsTheSyncWithoutMovingTheCursor) {
  GmailBed bed;
  bed.gmail.add(simple("a", {"INBOX"}));
  bed.gmail.add(simple("b", {"INBOX"}));
  bed.setCursor("1000");
  bed.gmail.history = {
      GmailHistoryList{std::vector{GmailHistoryRecord{
                           "1", std::vector{added("a"), added("b"), added("c")}, {}, {}, {}}},
                       "1100", std::nullopt}};
  bed.gmail.failing = {"b"};
  try {
    bed.provider.sync(bed.store, false, {});
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(), "Google returned 500: Backend Error");
  }
  EXPECT_TRUE(MailIndex::conversationId(bed.store, "acct", "a"));
  EXPECT_EQ(bed.account().syncCursor, "1000");
  bed.gmail.failing.clear();
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(threadFetches(bed.gmail), (Strings{"a", "b", "c"}));
  EXPECT_EQ(bed.account().syncCursor, "1100");
}

// A full sync writes its threads in batches: whatever stops it midway (a failed request, a
// thread the store refuses), every thread before it is committed and the refused one leaves
// nothing behind.
TEST(GmailSyncTest, AFullSyncStoppedMidwayKeepsTheThreadsBeforeAndNoHalfThread) {
  test::TempDir dir;
  const auto file = dir.path() / "norl.sqlite";
  GmailBed bed(file.string());
  const Strings all{"a", "b", "c", "d", "e"};
  for (const auto& id : all) bed.gmail.add(simple(id, {"INBOX"}));
  bed.gmail.historyId = "4242";
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  auto committed = [&](const std::string& sql) { return test::committedCount(file, sql); };
  auto stored = [&] {
    Strings out;
    for (const auto& id : all)
      if (MailIndex::conversationId(bed.store, "acct", id)) out.push_back(id);
    return out;
  };

  bed.gmail.failing = {"d"};
  EXPECT_THROW(bed.provider.sync(bed.store, true, {}), ProviderError);
  EXPECT_EQ(stored(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='conversation'"), 3);
  EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='message'"), 3);
  EXPECT_FALSE(bed.account().syncCursor);

  // The store refuses the fifth thread's message after its conversation was written.
  bed.gmail.failing.clear();
  sqlite3_exec(raw,
               "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.kind = 'message' AND "
               "CAST(NEW.data AS TEXT) LIKE '%About e%' "
               "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
               nullptr, nullptr, nullptr);
  EXPECT_THROW(bed.provider.sync(bed.store, true, {}), StoreError);
  EXPECT_EQ(stored(), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='conversation'"), 4);
  EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE CAST(data AS TEXT) LIKE '%About e%'"), 0);
  EXPECT_EQ(committed("SELECT count(*) FROM kv WHERE key='thread:acct:e'"), 0);
  EXPECT_FALSE(bed.account().syncCursor);

  sqlite3_exec(raw, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr);
  bed.provider.sync(bed.store, true, {});
  EXPECT_EQ(stored(), all);
  EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='message'"), 5);
  EXPECT_EQ(bed.store.searchIds(Message::kind, "about", 10).size(), 5u);
  EXPECT_EQ(bed.account().syncCursor, "4242");
  sqlite3_close(raw);
}

Strings threadsInStore(GmailBed& bed) {
  Strings out;
  for (const auto& c : bed.store.children<Conversation>("acct")) out.push_back(c.providerThreadId);
  std::sort(out.begin(), out.end());
  return out;
}

Conversation conversationOf(GmailBed& bed, const std::string& threadId) {
  return *bed.store.get<Conversation>(*MailIndex::conversationId(bed.store, "acct", threadId));
}

// The laptop was closed for a holiday: Gmail's history expired, and meanwhile threads were
// archived, trashed, labelled and deleted for good on the phone. The full sync that follows
// lists only the newest inbox and sent threads; the stored ones it left out are read again by
// ids and labels and follow the server, and one that did not change costs nothing more.
TEST(GmailSyncTest, AfterHistoryExpiresStoredThreadsTheListingLeftOutFollowTheServer) {
  GmailBed bed;
  for (const char* id : {"keep", "arch", "trash", "gone", "label", "quiet"})
    bed.gmail.add(simple(id, {"INBOX"}));
  bed.provider.sync(bed.store, false, {});
  bed.gmail.relabel("quiet", {}, {"INBOX"});
  bed.provider.sync(bed.store, false, {});  // history mirrors the archive
  ASSERT_TRUE(conversationOf(bed, "quiet").archived);

  bed.gmail.relabel("arch", {}, {"INBOX"});
  bed.gmail.relabel("trash", {"TRASH"}, {"INBOX"});
  bed.gmail.deleteForever("gonem1");
  bed.gmail.relabel("label", {"Label_1"}, {"INBOX"});
  bed.gmail.expireHistory();
  EXPECT_EQ(caseOf([&] { bed.provider.sync(bed.store, false, {}); }),
            ProviderErrorCase::cursorExpired);
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, true, {});  // what the engine asks for next

  EXPECT_EQ(threadsInStore(bed), (Strings{"arch", "keep", "label", "quiet", "trash"}));
  EXPECT_TRUE(conversationOf(bed, "arch").archived);
  EXPECT_FALSE(conversationOf(bed, "arch").trashed);
  EXPECT_TRUE(conversationOf(bed, "trash").trashed);
  EXPECT_TRUE(conversationOf(bed, "label").archived);
  EXPECT_EQ(conversationOf(bed, "label").labels, Strings{"Clients"});
  EXPECT_FALSE(conversationOf(bed, "keep").archived);
  // Listed: one fetch. Left out: a cheap read, and the headers only where something changed.
  EXPECT_EQ(threadFetches(bed.gmail),
            (Strings{"keep", "arch", "arch", "gone", "label", "label", "quiet", "trash", "trash"}));
  for (const auto& c : bed.gmail.calls())
    if (c.path == "/threads/quiet") EXPECT_EQ(c.units, 10);
  EXPECT_EQ(bed.account().syncCursor, bed.gmail.historyId);
  EXPECT_FALSE(bed.store.value(GmailProvider::fullSyncKey("acct")));

  // The next incremental pass has nothing left to mend.
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(bed.gmail.callLines(), Strings{"GET /history"});
}

// Delete forever, a deleting filter, an emptied trash: the history names the messages, and what
// is stored of them goes, with a conversation left empty; deleted mail never stored costs nothing.
TEST(GmailSyncTest, MailDeletedForGoodLeavesTheStore) {
  GmailBed bed;
  auto two = simple("two", {"INBOX"});
  two.messages->push_back(
      FakeGmail::message("twom2", "two", {"INBOX"}, "bo@x.com", "Re: two", 1'700'000'100'000));
  bed.gmail.add(two);
  bed.gmail.add(simple("one", {"INBOX"}));
  bed.gmail.add(simple("old", {"Label_1"}));  // never listed, never stored
  bed.provider.sync(bed.store, false, {});
  ASSERT_EQ(conversationOf(bed, "two").messageCount, 2);

  bed.gmail.deleteForever("twom2");
  bed.gmail.deleteForever("onem1");
  bed.gmail.deleteForever("oldm1");
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});

  EXPECT_EQ(threadsInStore(bed), Strings{"two"});
  EXPECT_EQ(conversationOf(bed, "two").messageCount, 1);
  const auto left = bed.store.children<Message>(conversationOf(bed, "two").id);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].providerMessageId, "twom1");
  EXPECT_EQ(threadFetches(bed.gmail), (Strings{"two", "one"}));
}

// Labelling hundreds of old archived threads must not hold new mail back: the history says each
// message's labels, so threads that would not be stored are not fetched to be dropped.
TEST(GmailSyncTest, ALabelStormOnOldMailFetchesOnlyThreadsThatWillBeStored) {
  GmailBed bed;
  bed.gmail.add(simple("inbox", {"INBOX"}));
  for (int i = 0; i < 40; ++i)
    bed.gmail.add(simple("old" + std::to_string(i), {"CATEGORY_UPDATES"}));
  bed.gmail.add(simple("back", {"CATEGORY_UPDATES"}));
  bed.provider.sync(bed.store, false, {});

  for (int i = 0; i < 40; ++i) bed.gmail.relabel("old" + std::to_string(i), {"Label_1"}, {});
  bed.gmail.relabel("inbox", {"Label_1"}, {});  // stored: relabelled from the history alone
  bed.gmail.relabel("back", {"INBOX"}, {});     // moved back to the inbox: taken in
  bed.gmail.deliver(FakeGmail::message("newm1", "new", {"INBOX", "UNREAD"}, "cy@x.com", "Hello",
                                       1'700'000'200'000));
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});

  EXPECT_EQ(threadFetches(bed.gmail), (Strings{"back", "new"}));
  EXPECT_EQ(threadsInStore(bed), (Strings{"back", "inbox", "new"}));
  EXPECT_EQ(conversationOf(bed, "inbox").labels, Strings{"Clients"});
  EXPECT_EQ(bed.account().syncCursor, bed.gmail.historyId);
}

// Stored threads relabelled elsewhere take their labels from the history records, without a
// fetch each, so new mail is not held back behind them. Where the records cannot tell (a message
// they do not name may still carry the label), the thread is fetched.
TEST(GmailSyncTest, StoredThreadsRelabelledElsewhereNeedNoFetch) {
  GmailBed bed;
  for (int i = 0; i < 30; ++i) bed.gmail.add(simple("s" + std::to_string(i), {"INBOX", "UNREAD"}));
  bed.gmail.add(FakeGmail::thread(
      "pair",
      {FakeGmail::message("p1", "pair", {"INBOX"}, "ana@x.com", "Pair", 1'700'000'000'000),
       FakeGmail::message("p2", "pair", {"INBOX"}, "bo@x.com", "Pair", 1'700'000'100'000)}));
  bed.provider.sync(bed.store, false, {});

  for (int i = 0; i < 30; ++i)
    bed.gmail.relabel("s" + std::to_string(i), {"Label_1"}, {"INBOX", "UNREAD"});
  bed.gmail.relabel("s0", {"TRASH"}, {});
  {
    // One message of the pair archived alone: the other may still be in the inbox.
    std::lock_guard lock(bed.gmail.mutex);
    auto& p1 = bed.gmail.find("pair")->messages->at(0);
    std::erase(*p1.labelIds, "INBOX");
    bed.gmail.log.push_back(
        GmailHistoryRecord{std::to_string(std::stoull(bed.gmail.historyId) + 1),
                           {},
                           {},
                           {},
                           std::vector<GmailHistoryLabel>{
                               {GmailMessageRef{"p1", "pair", p1.labelIds}, Strings{"INBOX"}}}});
    bed.gmail.historyId = bed.gmail.log.back().id;
  }
  bed.gmail.deliver(FakeGmail::message("newm1", "new", {"INBOX", "UNREAD"}, "cy@x.com", "Hello",
                                       1'700'000'200'000));
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});

  EXPECT_EQ(threadFetches(bed.gmail), (Strings{"pair", "new"}));
  const Conversation s1 = conversationOf(bed, "s1");
  EXPECT_TRUE(s1.archived);
  EXPECT_FALSE(s1.unread);
  EXPECT_FALSE(s1.trashed);
  EXPECT_EQ(s1.labels, Strings{"Clients"});
  EXPECT_TRUE(conversationOf(bed, "s0").trashed);
  EXPECT_FALSE(conversationOf(bed, "pair").archived);
  EXPECT_EQ(bed.account().syncCursor, bed.gmail.historyId);

  // Taken back into the inbox and the label removed: from the records too.
  bed.gmail.relabel("s1", {"INBOX"}, {"Label_1"});
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});
  EXPECT_TRUE(threadFetches(bed.gmail).empty());
  EXPECT_FALSE(conversationOf(bed, "s1").archived);
  EXPECT_TRUE(conversationOf(bed, "s1").labels.empty());
}

// One 503 in every few requests, and a burst of dropped connections: the pass rides them out
// with growing waits instead of failing and starting over.
// After a start (no label list read yet), another device takes a label off one message of a
// conversation whose other message keeps it: the conversation keeps the label.
TEST(GmailSyncTest, ALabelOnAnotherMessageStaysWhenOneLosesItAfterAStart) {
  GmailBed bed;
  bed.gmail.add(
      FakeGmail::thread("pair", {FakeGmail::message("p1", "pair", {"INBOX", "Label_1"}, "ana@x.com",
                                                    "Pair", 1'700'000'000'000),
                                 FakeGmail::message("p2", "pair", {"INBOX", "Label_1"}, "bo@x.com",
                                                    "Pair", 1'700'000'100'000)}));
  bed.provider.sync(bed.store, false, {});
  ASSERT_EQ(conversationOf(bed, "pair").labels, Strings{"Clients"});

  GmailProvider started("acct",
                        std::make_shared<const GoogleAPI>(
                            std::make_shared<HttpSession>(),
                            std::make_shared<StaticAccessToken>("tok"), bed.throttle, Log::mail),
                        bed.gmail.base(), bed.clock);
  bed.gmail.relabelMessages("pair", {"p2"}, {}, {"Label_1"});
  started.sync(bed.store, false, {});
  EXPECT_EQ(conversationOf(bed, "pair").labels, Strings{"Clients"});

  bed.gmail.relabelMessages("pair", {"p1"}, {}, {"Label_1"});
  started.sync(bed.store, false, {});
  EXPECT_TRUE(conversationOf(bed, "pair").labels.empty());
}

TEST(GmailSyncTest, PassingServerFaultsAreRiddenOutWithinThePass) {
  GmailBed bed;
  for (int i = 0; i < 60; ++i) bed.gmail.add(simple("t" + std::to_string(i), {"INBOX"}));
  bed.gmail.unavailableEvery = 7;
  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(threadsInStore(bed).size(), 60u);
  EXPECT_EQ(bed.account().syncCursor, "1000");
  EXPECT_GE(bed.backoffs.size(), 9u);

  bed.gmail.unavailableEvery = 0;
  bed.gmail.relabel("t3", {}, {"INBOX"});
  bed.gmail.drops = 3;
  bed.gmail.unavailable = 1;
  bed.backoffs.clear();
  bed.provider.sync(bed.store, false, {});
  EXPECT_TRUE(conversationOf(bed, "t3").archived);
  EXPECT_FALSE(bed.backoffs.empty());
}

// A full sync that fails part way (a long outage) or is stopped keeps what it did: the next pass
// neither lists nor fetches again what was written, and ends with the cursor of the first start,
// so what changed meanwhile comes with the next incremental pass.
TEST(GmailSyncTest, AFullSyncGoesOnWhereAFailedOrStoppedPassEnded) {
  GmailBed bed;
  for (int i = 0; i < 120; ++i) bed.gmail.add(simple("t" + std::to_string(i), {"INBOX"}));
  bed.gmail.failing = {"t70"};
  EXPECT_EQ(caseOf([&] { bed.provider.sync(bed.store, false, {}); }), ProviderErrorCase::failed);
  EXPECT_EQ(threadsInStore(bed).size(), 70u);
  EXPECT_FALSE(bed.account().syncCursor);

  bed.gmail.failing.clear();
  bed.gmail.deliver(
      FakeGmail::message("newm1", "new", {"INBOX"}, "cy@x.com", "Hello", 1'700'000'200'000));
  bed.gmail.clearCalls();
  std::stop_source stop;
  bed.gmail.onRequest = [&](const std::string& path) {
    if (path == "/threads/t100") stop.request_stop();
  };
  try {
    bed.provider.sync(bed.store, false, stop.get_token());
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderErrorCase::offline);  // the stop caught the request in flight
  }
  const Strings second = threadFetches(bed.gmail);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second.front(), "t70");
  EXPECT_EQ(second.back(), "t100");
  for (const auto& line : bed.gmail.callLines())
    EXPECT_TRUE(line.starts_with("GET /labels") || line.starts_with("GET /threads/")) << line;
  EXPECT_FALSE(bed.account().syncCursor);

  bed.gmail.onRequest = nullptr;
  bed.gmail.clearCalls();
  bed.provider.sync(bed.store, false, {});
  const Strings third = threadFetches(bed.gmail);
  ASSERT_FALSE(third.empty());
  EXPECT_TRUE(third.front() == "t100" || third.front() == "t101") << third.front();
  EXPECT_EQ(third.back(), "t119");
  EXPECT_EQ(threadsInStore(bed).size(), 120u);
  EXPECT_EQ(bed.account().syncCursor, "1000");  // where the first pass began

  bed.provider.sync(bed.store, false, {});
  EXPECT_EQ(threadsInStore(bed).size(), 121u);
}

TEST(GmailSyncTest, MissingAccountFailsBeforeAnyRequest) {
  GmailBed bed;
  bed.store.remove<Account>("acct");
  try {
    bed.provider.sync(bed.store, false, {});
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.message(), "Account not found");
  }
  EXPECT_TRUE(bed.gmail.calls().empty());
}

}  // namespace
}  // namespace norl::google
