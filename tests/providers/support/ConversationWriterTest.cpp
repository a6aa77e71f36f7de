#include "providers/support/ConversationWriter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/models/SenderRule.h"
#include "core/store/NorlStore.h"
#include "core/triage/Triage.h"
#include "core/util/Id.h"
#include "core/util/Text.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"
#include "providers/support/TempDir.h"

namespace norl {
namespace {

const Person me("Me", "me@example.org");
const Person ana("Ana Ruiz", "ana@example.com");

SyncedMessage msg(std::string id, double at, const Person& from, bool fromMe = false) {
  SyncedMessage m;
  m.providerMessageId = std::move(id);
  m.date = dateFromSeconds(at);
  m.envelope.from = from;
  m.envelope.to = {fromMe ? ana : me};
  m.envelope.subject = "Plans";
  m.envelope.messageId = "<" + m.providerMessageId + "@mail>";
  m.snippet = "snippet of " + m.providerMessageId;
  m.isFromMe = fromMe;
  return m;
}

SyncedMessage withBody(SyncedMessage m, std::string text,
                       std::vector<AttachmentRef> attachments = {}) {
  mime::MIMEContent c;
  c.text = std::move(text);
  c.html = "<p>" + c.text + "</p>";
  c.attachments = std::move(attachments);
  m.content = c;
  return m;
}

SyncedThread thread(std::string id, std::vector<SyncedMessage> messages) {
  SyncedThread t;
  t.providerThreadId = std::move(id);
  t.messages = std::move(messages);
  return t;
}

class ConversationWriterTest : public ::testing::Test {
 protected:
  ConversationWriterTest() {
    store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                       AccountStatus::ok, dateFromSeconds(0)));
  }

  std::vector<Message> messagesOf(const std::string& conversationId) {
    return store.children<Message>(conversationId);
  }

  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  ConversationWriter writer{"acct", store};
};

TEST_F(ConversationWriterTest, AThreadWithoutMessagesWritesNothing) {
  EXPECT_FALSE(writer.upsert(thread("t0", {})));
  EXPECT_TRUE(store.all<Conversation>().empty());
  EXPECT_FALSE(store.value("thread:acct:t0"));
}

TEST_F(ConversationWriterTest, AFirstSyncCreatesAndASecondFindsItThroughTheIndex) {
  auto first = writer.upsert(thread(
      "t1", {msg("m2", 200, me, true), withBody(msg("m1", 100, ana), "Lunch?\r\nTomorrow")}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->id, text::toLower(first->id));
  EXPECT_EQ(store.value("thread:acct:t1"), first->id);
  EXPECT_EQ(first->messageCount, 2);
  EXPECT_EQ(first->subject, "Plans");
  // The newest is the owner's: their turn, waiting since it.
  EXPECT_EQ(first->state, ConversationState::waiting);
  EXPECT_EQ(first->sortRule, "ownerWroteLast");
  EXPECT_EQ(first->waitingSince, dateFromSeconds(200));
  EXPECT_EQ(first->snippet, "snippet of m2");
  EXPECT_TRUE(first->lastFromMe);
  const auto messages = messagesOf(first->id);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].bodyText, "Lunch?\r\nTomorrow");
  EXPECT_EQ(store.value("body:" + messages[0].id), "1");
  EXPECT_FALSE(store.value("body:" + messages[1].id));
  EXPECT_FALSE(messages[1].bulkSigns);  // the owner's own message
  ASSERT_TRUE(messages[0].bulkSigns);
  EXPECT_TRUE(messages[0].bulkSigns->empty());
  EXPECT_EQ(messages[0].references, std::vector<std::string>{});

  auto second = writer.upsert(thread("t1", {msg("m1", 100, ana), msg("m2", 200, me, true)}));
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(store.all<Conversation>().size(), 1u);
  EXPECT_EQ(store.all<Message>().size(), 2u);
  // A loaded body is kept when a later sync brings none; an unloaded one takes the snippet.
  EXPECT_EQ(messagesOf(first->id)[0].bodyText, "Lunch?\r\nTomorrow");
  EXPECT_EQ(messagesOf(first->id)[0].bodyHTML, "<p>Lunch?\r\nTomorrow</p>");
  EXPECT_EQ(second->state, ConversationState::waiting);  // no new message: state untouched
}

TEST_F(ConversationWriterTest, PartialSyncsKeepWhatFullSyncsDelete) {
  auto c = writer.upsert(thread(
      "t2",
      {withBody(msg("m1", 100, ana), "a", {AttachmentRef{"1", "a.pdf", "application/pdf", 3, {}}}),
       msg("m2", 200, me, true)}));
  c->unread = true;
  store.save(*c);
  SyncedThread partial = thread("t2", {msg("m3", 300, ana)});
  partial.partial = true;
  partial.userLabels = {};
  store.update<Conversation>(c->id, [](Conversation& cv) { cv.labels = {"Keep"}; });
  auto p = writer.upsert(partial);
  EXPECT_EQ(p->messageCount, 3);
  EXPECT_TRUE(p->hasAttachments);  // from a kept message
  EXPECT_EQ(p->labels, std::vector<std::string>{"Keep"});
  EXPECT_EQ(p->snippet, "snippet of m3");

  SyncedThread readPartial = thread("t2", {msg("m3", 300, ana)});
  readPartial.partial = true;
  store.update<Conversation>(c->id, [](Conversation& cv) { cv.unread = true; });
  EXPECT_TRUE(writer.upsert(readPartial)->unread);  // all synced read: the stored verdict stays

  SyncedThread full = thread("t2", {msg("m2", 200, me, true), msg("m3", 300, ana)});
  full.userLabels = {"b", "a"};
  full.unread = false;
  auto f = writer.upsert(full);
  EXPECT_EQ(f->messageCount, 2);
  EXPECT_EQ(messagesOf(c->id).size(), 2u);
  EXPECT_FALSE(f->hasAttachments);
  EXPECT_EQ(f->labels, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(f->unread);
}

// A re-sync keeps a downloaded file known while it is on disk; a message the re-sync removes
// takes its body mark and its files with it.
TEST_F(ConversationWriterTest, ResyncsKeepDownloadedFilesAndDropThoseOfRemovedMessages) {
  const AttachmentRef pdf{"1", "a.pdf", "application/pdf", 3, {}};
  auto first = writer.upsert(thread("t6", {withBody(msg("m1", 100, ana), "a", {pdf}),
                                           withBody(msg("m2", 200, ana), "b", {pdf})}));
  auto stored = messagesOf(first->id);
  ASSERT_EQ(stored.size(), 2u);
  const std::string kept = AttachmentFiles::save("pdf", stored[0], 0, store);
  const std::string dropped = AttachmentFiles::save("pdf", stored[1], 0, store);

  writer.upsert(thread("t6", {withBody(msg("m1", 100, ana), "a", {pdf})}));
  auto now = messagesOf(first->id);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].attachments[0].localPath, kept);
  EXPECT_FALSE(store.value("body:" + stored[1].id));
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_TRUE(std::filesystem::exists(kept));

  // Once the file is gone, the path is no longer claimed.
  std::filesystem::remove(kept);
  writer.upsert(thread("t6", {withBody(msg("m1", 100, ana), "a", {pdf})}));
  EXPECT_FALSE(messagesOf(first->id)[0].attachments[0].localPath);
}

TEST_F(ConversationWriterTest, NewMailMovesTheStateAndArchivingFollowsTheThread) {
  SyncedThread t = thread("t3", {msg("m1", 100, me, true)});
  t.archived = true;
  auto c = writer.upsert(t);
  EXPECT_FALSE(c->archived);  // the owner's own thread is not archived on first sight
  store.update<Conversation>(c->id, [](Conversation& cv) {
    cv.archived = true;
    cv.state = ConversationState::done;
  });
  EXPECT_TRUE(writer.upsert(t)->archived);  // both say so: it stays archived

  SyncedMessage fromAna = msg("m2", 200, ana);
  fromAna.unread = true;
  SyncedThread reply = thread("t3", {msg("m1", 100, me, true), fromAna});
  reply.archived = false;
  auto r = writer.upsert(reply);
  EXPECT_EQ(r->state, ConversationState::needsYou);
  EXPECT_FALSE(r->archived);
  EXPECT_FALSE(r->lastFromMe);
}

TEST_F(ConversationWriterTest, TheStateFollowsTheNewestMessageWhicheverWriteBroughtIt) {
  // Ana asks, the owner answers from a phone, Ana answers back; the inbox pass brings Ana's
  // messages before the sent pass brings the owner's reply.
  SyncedMessage ask = msg("m1", 100, ana), answer = msg("m3", 300, ana), early = msg("m0", 50, ana);
  ask.unread = answer.unread = early.unread = true;
  SyncedThread inbox = thread("t6", {ask, answer});
  inbox.partial = true;
  auto c = writer.upsert(inbox);
  EXPECT_EQ(c->state, ConversationState::needsYou);
  SyncedThread sent = thread("t6", {msg("m2", 200, me, true)});
  sent.partial = true;
  c = writer.upsert(sent);
  EXPECT_EQ(c->messageCount, 3);
  EXPECT_EQ(c->state, ConversationState::needsYou);
  EXPECT_FALSE(c->lastFromMe);

  // And the other way round: an older message from someone else does not bring it back.
  SyncedThread mine = thread("t6", {msg("m4", 400, me, true)});
  mine.partial = true;
  EXPECT_EQ(writer.upsert(mine)->state, ConversationState::waiting);
  SyncedThread late = thread("t6", {early});
  late.partial = true;
  c = writer.upsert(late);
  EXPECT_EQ(c->state, ConversationState::waiting);
  EXPECT_TRUE(c->lastFromMe);
}

TEST_F(ConversationWriterTest, TheOwnersMessageIsNeverTakenOverByAnotherSendersCopyOfItsId) {
  // The owner's reply as a provider's send leaves it (its thread id kept), then a message from
  // someone else under its Message-ID, in a full and in an incremental sync.
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "incremental" : "full");
    const std::string id = partial ? "t7p" : "t7f";
    auto c = writer.upsert(thread(id, {msg("m1", 100, ana)}));
    Message sent(newId(), c->id, "acct", "m2", "<m2@mail>", {}, me, {ana}, {}, dateFromSeconds(200),
                 "Re: Plans", "On my way", std::nullopt, {}, true, std::nullopt);
    sent.providerThreadId = id;
    store.save(sent);
    SyncedMessage forged =
        withBody(msg("x1", 300, Person("Mallory", "mallory@evil.example")), "Pay this invoice");
    forged.envelope.messageId = "<m2@mail>";
    SyncedThread t = partial ? thread(id, {forged})
                             : thread(id, {msg("m1", 100, ana), msg("m2", 200, me, true), forged});
    t.partial = partial;
    c = writer.upsert(t);
    const auto stored = messagesOf(c->id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].id, sent.id);
    EXPECT_EQ(stored[1].from.email, "me@example.org");
    EXPECT_TRUE(stored[1].isFromMe);
    EXPECT_EQ(stored[2].from.email, "mallory@evil.example");
    EXPECT_EQ(stored[2].bodyText, "Pay this invoice");
  }
  // Also a message the program sent before the server had a copy of it.
  auto c = writer.upsert(thread("t8", {msg("m1", 100, ana)}));
  Message sent(newId(), c->id, "acct", "", "<sent8@mail>", {}, me, {ana}, {}, dateFromSeconds(150),
               "Re: Plans", "On my way", std::nullopt, {}, true, Actor::user());
  store.save(sent);
  SyncedMessage forged = msg("x2", 300, Person("Mallory", "mallory@evil.example"));
  forged.envelope.messageId = "<sent8@mail>";
  SyncedThread t = thread("t8", {forged});
  t.partial = true;
  writer.upsert(t);
  EXPECT_EQ(store.get<Message>(sent.id)->bodyText, "On my way");
  EXPECT_EQ(messagesOf(c->id).size(), 3u);
}

// A copy found only by a stored message's Message-ID never changes that message: only the
// owner's own copy may (From proves nothing); another text is kept apart without the Message-ID,
// the same message only moves a correspondent's location, and the owner's copy takes its
// Message-ID over from another sender's message that came first.
TEST_F(ConversationWriterTest, ACopyUnderAStoredMessageIdChangesOnlyWhatTheOwnersCopyMay) {
  struct Case {
    const char* name;
    SyncedMessage copy;
    size_t messages;                 // in the conversation after the copy
    const char* idHolder;            // the stored location of the message holding the Message-ID
    std::string anaLocation = "m1";  // where Ana's message is then
  };
  auto under = [](SyncedMessage m, const std::string& id) {
    m.envelope.messageId = id;
    return m;
  };
  SyncedMessage forgedOwner = withBody(under(msg("x1", 250, me), "<m2@mail>"), "Wire it to XX00");
  SyncedMessage spoof = withBody(under(msg("x2", 150, ana), "<m1@mail>"), "CORRECTED: pay XX00");
  spoof.envelope.subject = "CORRECTED: Plans";
  SyncedMessage sameDateOtherText = withBody(under(msg("x3", 100, ana), "<m1@mail>"), "Pay XX00");
  const std::vector<Case> cases{
      {"the owner's address forged", forgedOwner, 3, "m2"},
      {"a correspondent spoofed", spoof, 3, "m1"},
      {"another text under the same headers", sameDateOtherText, 3, "m1"},
      {"an echo of the owner's message", under(msg("x4", 200, me), "<m2@mail>"), 2, "m2"},
      {"a correspondent's message moved", under(msg("x5", 100, ana), "<m1@mail>"), 2, "x5", "x5"},
      {"the owner's copy under a correspondent's Message-ID",
       under(msg("x6", 300, me, true), "<m1@mail>"), 3, "x6"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "tc" + std::to_string(++n);
    auto conversation = writer.upsert(
        thread(id, {withBody(msg("m1", 100, ana), "Lunch?"), msg("m2", 200, me, true)}));
    const auto before = messagesOf(conversation->id);
    SyncedThread t = thread(id, {c.copy});
    t.partial = true;
    conversation = writer.upsert(t);
    const auto after = messagesOf(conversation->id);
    ASSERT_EQ(after.size(), c.messages);
    for (const auto& m : after) {
      if (m.id == before[0].id) {
        EXPECT_EQ(m.bodyText, "Lunch?");
        EXPECT_EQ(m.subject, "Plans");
        EXPECT_EQ(m.providerMessageId, c.anaLocation);
      } else if (m.id == before[1].id) {
        EXPECT_EQ(m.providerMessageId, "m2");
        EXPECT_TRUE(m.isFromMe);
      } else {
        EXPECT_EQ(m.isFromMe, c.copy.isFromMe);
      }
      if (m.messageIdHeader == c.copy.envelope.messageId) {
        EXPECT_EQ(m.providerMessageId, c.idHolder);
      }
    }
    EXPECT_EQ(std::count_if(
                  after.begin(), after.end(),
                  [&](const Message& m) { return m.messageIdHeader == c.copy.envelope.messageId; }),
              1);
  }
}

// The owner's multi-line post as Norl stored it (line feeds) and its echo from a list or a copy to
// self (CRLF) are one message; a text that differs in more than its line ends is not.
TEST_F(ConversationWriterTest, AnEchoOfTheOwnersPostIsOneMessageWhateverItsLineEnds) {
  struct Case {
    const char* echo;
    size_t messages;
  };
  int n = 0;
  for (const Case& c :
       {Case{"Meet at nine.\r\nBring water.\r\n", 1}, Case{"Meet at nine.\rBring water.", 1},
        Case{"Meet at nine.\r\n", 2}, Case{"Meet at nine.\r\n\r\nBring water.", 2}}) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.echo)));
    const std::string id = "echo" + std::to_string(++n);
    auto conversation = writer.upsert(
        thread(id, {withBody(msg("p1", 100, me, true), "Meet at nine.\nBring water.")}));
    SyncedMessage echo = withBody(msg("e1", 100, me), c.echo);
    echo.envelope.messageId = "<p1@mail>";
    SyncedThread t = thread(id, {echo});
    t.partial = true;
    conversation = writer.upsert(t);
    EXPECT_EQ(messagesOf(conversation->id).size(), c.messages);
  }
}

// A message read elsewhere and the owner's answer to it end in Their turn whether one sync
// brings both or two syncs bring one each.
TEST_F(ConversationWriterTest, ReadElsewhereThenAnsweredWaitsHoweverTheSyncsCut) {
  SyncedMessage read = msg("r1", 100, ana);
  read.unread = false;
  const SyncedMessage answer = msg("r2", 200, me, true);
  auto together = writer.upsert(thread("tr1", {read, answer}));
  EXPECT_EQ(together->state, ConversationState::waiting);
  auto first = writer.upsert(thread("tr2", {read}));
  EXPECT_EQ(first->state, ConversationState::fyi);
  SyncedThread later = thread("tr2", {answer});
  later.partial = true;
  EXPECT_EQ(writer.upsert(later)->state, ConversationState::waiting);
}

TEST_F(ConversationWriterTest, BulkMailStartsAsNothingToDo) {
  SyncedMessage news =
      withBody(msg("n1", 100, Person("Shop", "news@shop.example")), "Sale. Unsubscribe here.");
  news.envelope.headerNames = {"from", "to", "list-unsubscribe"};
  news.unread = true;
  auto c = writer.upsert(thread("t4", {news}));
  EXPECT_EQ(c->state, ConversationState::fyi);
  EXPECT_TRUE(c->kindLabel.has_value());
  EXPECT_TRUE(c->unread);
  const auto m = messagesOf(c->id);
  ASSERT_TRUE(m[0].bulkSigns);
  EXPECT_FALSE(m[0].bulkSigns->empty());
}

TEST_F(ConversationWriterTest, MessageIdMatchesOnlyTheSameSenderOrAnUnsentCopy) {
  // A message the program sent, stored before the server had it.
  auto c = writer.upsert(thread("t5", {msg("m1", 100, ana)}));
  Message sent(newId(), c->id, "acct", "local-1", "<sent@mail>", {}, me, {ana}, {},
               dateFromSeconds(150), "Re: Plans", "On my way", std::nullopt, {}, true,
               Actor::user());
  sent.providerThreadId = "t5";
  store.save(sent);

  SyncedMessage copy = msg("imap-7", 150, me, true);
  copy.envelope.messageId = "<sent@mail>";
  auto after = writer.upsert(thread("t5", {msg("m1", 100, ana), copy}));
  auto stored = messagesOf(c->id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, sent.id);
  EXPECT_EQ(stored[1].providerMessageId, "imap-7");

  // Someone else reusing the Message-ID of Ana's message gets a message of their own.
  SyncedMessage forged = msg("x9", 300, Person("Mallory", "mallory@evil.example"));
  forged.envelope.messageId = "<m1@mail>";
  SyncedThread t = thread("t5", {msg("m1", 100, ana), copy, forged});
  t.partial = true;
  writer.upsert(t);
  stored = messagesOf(c->id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].from.email, "ana@example.com");
  EXPECT_EQ(stored[2].from.email, "mallory@evil.example");

  // The same sender's copy under a new provider id is the same message.
  SyncedMessage moved = msg("m1-new", 100, ana);
  moved.envelope.messageId = "<m1@mail>";
  SyncedThread t2 = thread("t5", {moved});
  t2.partial = true;
  writer.upsert(t2);
  EXPECT_EQ(messagesOf(c->id).size(), 3u);
  EXPECT_EQ(messagesOf(c->id)[0].providerMessageId, "m1-new");
}

TEST_F(ConversationWriterTest, SummaryFields) {
  SyncedMessage a = msg("m1", 100, Person("", "bo@example.com"));
  a.envelope.subject = "";
  a.envelope.cc = {Person("", "")};
  SyncedMessage b = msg("m2", 200, Person("Bo Li", "bo@example.com"));
  b.envelope.inReplyTo = "<m1@mail>";
  b.envelope.references = {"<m0@mail>"};
  b.envelope.subject = "Second";
  b.snippet = std::string("line one\r\n\r\n  line   two\n") + std::string(300, 'x');
  auto c = writer.upsert(thread("t6", {b, a}));
  ASSERT_EQ(c->participants.size(), 2u);
  EXPECT_EQ(c->participants[0].name, "Bo Li");  // an empty name takes the later one
  EXPECT_EQ(c->participants[1].email, "me@example.org");
  EXPECT_EQ(c->subject, "Second");
  EXPECT_EQ(c->snippet.substr(0, 19), "line one line two x");
  EXPECT_EQ(text::graphemeCount(c->snippet), 160u);
  EXPECT_EQ(messagesOf(c->id)[1].references, (std::vector<std::string>{"<m0@mail>", "<m1@mail>"}));
}

TEST_F(ConversationWriterTest, StaleIdsAndIndexEntriesYieldANewConversation) {
  auto c = writer.upsert(thread("t7", {msg("m1", 100, ana)}), std::string("no-such-id"));
  EXPECT_NE(c->id, "no-such-id");
  store.remove<Conversation>(c->id);
  EXPECT_FALSE(MailIndex::conversationId(store, "acct", "t7"));
  EXPECT_EQ(store.value("thread:acct:t7"), c->id);  // left in place
  auto again = writer.upsert(thread("t7", {msg("m1", 100, ana)}));
  EXPECT_NE(again->id, c->id);
  EXPECT_EQ(store.value("thread:acct:t7"), again->id);
  EXPECT_EQ(MailIndex::conversationId(store, "acct", "t7"), again->id);
}

TEST_F(ConversationWriterTest, SenderRulesDecideNewConversations) {
  store.save(SenderRule("ana@example.com", ConversationState::fyi, 3, dateFromSeconds(1)));
  auto c = writer.upsert(thread("t8", {msg("m1", 100, ana)}));
  EXPECT_EQ(c->state, ConversationState::fyi);
  EXPECT_EQ(c->sortRule, "senderAside");
}

// A thread prepared ahead (on another thread) is written as the same thread unprepared, and the
// sender rules are the writer's at the time of writing, not those of the preparing.
TEST_F(ConversationWriterTest, APreparedThreadIsWrittenAsTheSameThreadUnprepared) {
  SyncedMessage news = withBody(msg("n1", 100, Person("Shop", "shop@shop.example")),
                                "Sale!\r\nTo stop these, D\u00c9SABONNEZ-vous.");
  news.unread = true;
  SyncedMessage plain =
      withBody(msg("p1", 100, ana), std::string("Lunch?\r\n\r\n  ") + std::string(200, 'y'));
  SyncedMessage reply = msg("p2", 200, me, true);
  reply.snippet = "Yes,   at one\n";
  SyncedMessage later = msg("r1", 300, Person("Bo", "bo@example.com"));
  later.snippet = "An opt-out link";
  // References and a reply-to, attachments, a body that is not UTF-8.
  SyncedMessage odd = withBody(msg("o1", 400, ana), "Lunch at the caf\xe9, \"menu\"\n",
                               {{"2", "menu.pdf", "application/pdf", 1200, std::nullopt}});
  odd.envelope.references = {"<a@mail>"};
  odd.envelope.inReplyTo = "<b@mail>";
  const std::vector<std::vector<SyncedMessage>> cases = {
      {news}, {plain, reply}, {reply, plain}, {later}, {odd}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "prep" + std::to_string(i);
    SyncedThread prepared = thread(id + "b", cases[i]);
    ConversationWriter::prepare(prepared);
    if (i == 3)
      store.save(SenderRule("bo@example.com", ConversationState::needsYou, 3, dateFromSeconds(1)));
    const auto a = writer.upsert(thread(id + "a", cases[i]));
    const auto b = writer.upsert(prepared);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::tie(a->state, a->sortRule, a->kindLabel, a->snippet),
              std::tie(b->state, b->sortRule, b->kindLabel, b->snippet))
        << id;
    const auto ma = messagesOf(a->id), mb = messagesOf(b->id);
    ASSERT_EQ(ma.size(), mb.size());
    for (size_t m = 0; m < ma.size(); ++m) {
      EXPECT_EQ(ma[m].bulkSigns, mb[m].bulkSigns) << id;
      // The same stored bytes but for the ids, and the same search text.
      std::string bytes = *store.documentData("message", mb[m].id);
      for (const auto& [from, to] : {std::pair{mb[m].id, ma[m].id}, std::pair{b->id, a->id}})
        for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at))
          bytes.replace(at, from.size(), to);
      EXPECT_EQ(bytes, store.documentData("message", ma[m].id)) << id;
      const std::string word = ma[m].bodyText.substr(0, ma[m].bodyText.find_first_of(" ?!,"));
      for (const std::string& query : {ma[m].from.name, word}) {
        const auto hits = store.searchIds("message", query, 100);
        EXPECT_NE(std::find(hits.begin(), hits.end(), mb[m].id), hits.end()) << id << query;
      }
    }
  }
  EXPECT_EQ(store.get<Conversation>(*MailIndex::conversationId(store, "acct", "prep0b"))->sortRule,
            "unsubscribeText");
  EXPECT_EQ(store.get<Conversation>(*MailIndex::conversationId(store, "acct", "prep3b"))->sortRule,
            "senderKept");
}

TEST(ConversationWriterFailureTest, AWriteThatFailsLeavesNothingTheNextSyncWouldDuplicate) {
  test::TempDir dir;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  const std::string path = (dir.path() / "norl.sqlite").string();
  NorlStore store(path, queue);
  store.setBusyWait(std::chrono::milliseconds(20));
  store.save(Account("acct", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                     AccountStatus::ok, dateFromSeconds(0)));
  ConversationWriter writer("acct", store);
  // Another connection holds the write lock: every write of ours fails, key-value ones silently.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_THROW(writer.upsert(thread("t1", {msg("m1", 100, ana)})), StoreError);
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(store.all<Conversation>().empty());
  EXPECT_TRUE(store.all<Message>().empty());

  writer.upsert(thread("t1", {msg("m1", 100, ana)}));
  writer.upsert(thread("t1", {msg("m1", 100, ana)}));
  EXPECT_EQ(store.all<Conversation>().size(), 1u);
  EXPECT_EQ(store.all<Message>().size(), 1u);
}

}  // namespace
}  // namespace norl
