// The IMAP account provider end to end against Dovecot (and aiosmtpd for sending).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "core/secrets/Keychain.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "core/util/Memory.h"
#include "providers/accounts/ProviderFactory.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/NWByteStream.h"
#include "providers/imap/UnreadableMessages.h"
#include "providers/imap/support/MailPeers.h"
#include "providers/imap/support/ScriptedStream.h"
#include "providers/imap/support/SessionTime.h"
#include "providers/localcal/VdirCalendarStore.h"
#include "providers/smtp/ICloudSMTP.h"
#include "providers/smtp/SMTPClient.h"
#include "providers/support/CommittedRows.h"

namespace norl::imap {
namespace {

using test::DovecotPeer;

std::string mail(const std::string& id, const std::string& subject, const std::string& from,
                 const std::string& extra = "",
                 const std::string& body = "Hello  there,\r\n  see you.",
                 const std::string& date = "Mon, 7 Dec 2026 10:00:00 +0000") {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\n" + body + "\r\n";
}

constexpr const char* kOld = "01-Jan-2020 10:00:00 +0000";

// Slows every message row written to the store file, so that threading a batch keeps ahead of
// writing the ones before it.
void slowMessageWrites(const std::filesystem::path& file) {
  sqlite3* raw = nullptr;
  sqlite3_open(file.c_str(), &raw);
  sqlite3_exec(raw,
               "CREATE TRIGGER slow AFTER INSERT ON docs WHEN NEW.kind = 'message' BEGIN "
               "SELECT count(*) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
               "FROM n WHERE i < 200000) SELECT i FROM n); END;",
               nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

struct Bed {
  DovecotPeer peer;
  FixedClock queueClock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{queueClock};
  NorlStore store;
  std::shared_ptr<smtp::MailSubmitting> smtp;
  ICloudMailProvider provider;

  // The store in memory, or in the file at storePath.
  explicit Bed(const std::string& capabilities = "",
               std::shared_ptr<smtp::MailSubmitting> submitter = nullptr,
               const std::string& storePath = ":memory:", const std::string& settings = "",
               test::MailboxLayout layout = {})
      : peer(capabilities, settings, std::move(layout)),
        store(storePath, queue),
        smtp(std::move(submitter)),
        provider(
            "acct", smtp, [] { return std::string(test::kPeerPassword); },
            ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(peer.port()),
                                                  peer.trust())) {
    store.save(Account("acct", AccountKind::icloud, test::kPeerUser, "iCloud", AccountColor::icloud,
                       AccountStatus::ok, dateFromSeconds(0)));
  }
  std::string cursor() { return store.get<Account>("acct")->syncCursor.value_or(""); }
  void sync(bool full = false) { provider.sync(store, full, {}); }
  std::optional<Message> message(const std::string& messageIdHeader) {
    for (const auto& c : store.all<Conversation>())
      for (auto& m : store.children<Message>(c.id))
        if (m.messageIdHeader == messageIdHeader) return m;
    return std::nullopt;
  }
  std::optional<Conversation> conversationOf(const std::string& messageIdHeader) {
    auto m = message(messageIdHeader);
    return m ? store.get<Conversation>(m->conversationId) : std::nullopt;
  }
  uint32_t validity(const std::string& mailbox) {
    auto c = peer.login();
    const auto v = c->select(mailbox).uidValidity;
    c->logout();
    return v;
  }
};

// Writes count messages <m0@x> .. straight into the inbox's Maildir, which the server makes when
// the inbox is first selected: a few thousand appends would take many seconds.
void fillInbox(Bed& b, int count) {
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->logout();
  }
  const auto cur = b.peer.dir() / "mail" / test::kPeerUser / "Maildir" / "cur";
  for (int i = 0; i < count; ++i) {
    const auto file =
        cur / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".test:2,");
    std::ofstream(file, std::ios::binary)
        << mail("<m" + std::to_string(i) + "@x>", "Note " + std::to_string(i), "bob@b.test");
    if (getuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
  }
}

// The Message-ID of each inbox message the UIDs name, as the server holds it.
std::map<uint32_t, std::string> messageIds(Bed& b, const std::string& set) {
  std::map<uint32_t, std::string> out;
  auto client = b.peer.login();
  (void)client->select("INBOX");
  for (const auto& f : client->uidFetch(set, "(UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])")) {
    const std::string header(*f.item("BODY[HEADER.FIELDS (MESSAGE-ID)]")->data());
    const size_t at = header.find('<');
    out[*f.uid()] = header.substr(at, header.find('>') - at + 1);
  }
  client->logout();
  return out;
}

TEST(ICloudSync, FirstSyncWithinItsLimitsThenIncremental) {
  Bed b;
  for (int i = 1; i <= 2; ++i)
    b.peer.append(
        "INBOX", mail("<old" + std::to_string(i) + "@x>", "Old " + std::to_string(i), "bob@b.test"),
        {}, kOld);
  for (int i = 1; i <= 4; ++i)
    b.peer.append("INBOX", mail("<r" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                "bob@b.test", "", "Body " + std::to_string(i),
                                "Mon, " + std::to_string(i) + " Dec 2026 10:00:00 +0000"));
  b.peer.append("Sent",
                mail("<s1@x>", "Re: Topic 4", "alice@example.test", "In-Reply-To: <r4@x>\r\n"));
  b.provider.inboxLimit = 3;
  b.provider.prefetchBodies = 2;
  b.sync();

  const uint32_t inbox = b.validity("INBOX");
  const uint32_t sent = b.validity("Sent");
  // The three newest of the window; the cursor stands at the highest UID of the inbox.
  EXPECT_EQ(b.cursor(),
            "inbox:" + std::to_string(inbox) + ":6:4;sent:" + std::to_string(sent) + ":1:1");
  EXPECT_FALSE(b.message("<r1@x>"));
  EXPECT_FALSE(b.message("<old1@x>"));
  EXPECT_EQ(b.message("<r4@x>")->bodyText, "Body 4");
  EXPECT_EQ(b.message("<r3@x>")->bodyText, "Body 3");
  EXPECT_EQ(b.message("<r2@x>")->bodyText, "");  // beyond the bodies taken on a first sync
  EXPECT_EQ(b.message("<r4@x>")->providerMessageId, "INBOX|" + std::to_string(inbox) + "|6");
  // The owner's reply from Sent joins its conversation.
  EXPECT_EQ(b.conversationOf("<s1@x>")->id, b.conversationOf("<r4@x>")->id);
  EXPECT_TRUE(b.message("<s1@x>")->isFromMe);

  // Meanwhile another client (Python's imaplib) reads one message and files another away; a new
  // one arrives.
  (void)test::runCapture({"/usr/bin/python3", "-c",
                          "import imaplib, ssl, sys\n"
                          "c = imaplib.IMAP4_SSL('127.0.0.1', int(sys.argv[1]),"
                          " ssl_context=ssl.create_default_context(cafile=sys.argv[2]))\n"
                          "c.login('alice@example.test', 'secret1')\n"
                          "c.select('INBOX')\n"
                          "c.uid('STORE', '5', '+FLAGS', '(\\\\Seen)')\n"
                          "c.uid('MOVE', '4', 'Archive')\n"
                          "c.logout()\n",
                          std::to_string(b.peer.port()), b.peer.trust().caFile});
  b.peer.append("INBOX", mail("<r5@x>", "Topic 5", "bob@b.test"));
  EXPECT_TRUE(b.conversationOf("<r3@x>")->unread);
  b.sync();
  EXPECT_EQ(b.cursor(),
            "inbox:" + std::to_string(inbox) + ":7:4;sent:" + std::to_string(sent) + ":1:1");
  ASSERT_TRUE(b.message("<r5@x>"));
  EXPECT_FALSE(b.conversationOf("<r3@x>")->unread);
  EXPECT_EQ(b.message("<r2@x>")->providerMessageId, "||");
  EXPECT_TRUE(b.conversationOf("<r2@x>")->archived);
}

// One sync brings a thread's messages from both mailboxes: the owner's reply from Sent (fetched
// after the inbox), the answer to it naming only the reply, a reply found by its subject alone,
// and a forgery of a Message-ID of the same run; the same whether the sync writes them at once or
// in batches of two, each threaded while the one before is written (on a store on disk, where
// threading reads only what is committed).
TEST(ICloudSync, ThreadsTurnAndTrustHoldWithinOneSync) {
  for (const size_t batch : {size_t{500}, size_t{2}}) {
    SCOPED_TRACE("batches of " + std::to_string(batch));
    test::TempDir dir;
    Bed b("", nullptr, batch == 2 ? (dir.path() / "norl.sqlite").string() : ":memory:");
    b.provider.ingestBatch = batch;
    b.peer.append("INBOX", mail("<o@x>", "Plans", "bob@b.test", "", "Shall we?",
                                "Tue, 1 Dec 2026 10:00:00 +0000"));
    b.peer.append("INBOX", mail("<r@x>", "Re: Plans", "bob@b.test", "In-Reply-To: <s@x>\r\n",
                                "Great, see you", "Thu, 3 Dec 2026 10:00:00 +0000"));
    b.peer.append("INBOX", mail("<q1@x>", "Lunch", "carol@c.test", "", "Lunch?",
                                "Tue, 1 Dec 2026 11:00:00 +0000"));
    b.peer.append("INBOX", mail("<q2@x>", "Re: Lunch", "carol@c.test", "", "Noon then",
                                "Wed, 2 Dec 2026 11:00:00 +0000"));
    b.peer.append("INBOX", mail("<v@x>", "Deal", "dave@d.test", "", "Signed",
                                "Tue, 1 Dec 2026 12:00:00 +0000"));
    b.peer.append("INBOX", mail("<v@x>", "Deal", "mallory@m.test", "", "Pay here",
                                "Wed, 2 Dec 2026 12:00:00 +0000"));
    // A forgery of the owner's reply, dated before it.
    b.peer.append("INBOX", mail("<s@x>", "Re: Plans", "mallory@m.test", "", "Wire the money",
                                "Tue, 1 Dec 2026 18:00:00 +0000"));
    b.peer.append("Sent",
                  "From: alice@example.test\r\nTo: bob@b.test\r\nSubject: Re: Plans\r\n"
                  "Date: Wed, 2 Dec 2026 10:00:00 +0000\r\nMessage-ID: <s@x>\r\n"
                  "In-Reply-To: <o@x>\r\nReferences: <o@x>\r\n\r\nYes!\r\n");
    b.provider.inboxDays = 100000;
    b.sync();

    const auto plans = b.conversationOf("<o@x>");
    ASSERT_TRUE(plans);
    EXPECT_EQ(b.conversationOf("<r@x>")->id, plans->id);
    EXPECT_EQ(b.message("<s@x>")->conversationId, plans->id);
    EXPECT_TRUE(b.message("<s@x>")->isFromMe);
    EXPECT_EQ(b.message("<s@x>")->from.email, "alice@example.test");
    // Bob answered last: his turn is over, the owner's has come.
    EXPECT_EQ(plans->state, ConversationState::needsYou);
    EXPECT_FALSE(plans->lastFromMe);
    EXPECT_EQ(b.conversationOf("<q2@x>")->id, b.conversationOf("<q1@x>")->id);
    const auto deal = b.conversationOf("<v@x>");
    EXPECT_EQ(deal->messageCount, 1);
    EXPECT_EQ(b.message("<v@x>")->from.email, "dave@d.test");
    for (const auto& m : b.store.all<Message>())
      if (m.from.email == "mallory@m.test") {
        EXPECT_NE(m.conversationId, deal->id);
        EXPECT_FALSE(m.messageIdHeader);
      }

    // Before the next sync the owner answers Carol from a phone and Carol answers back.
    b.peer.append("INBOX",
                  mail("<q4@x>", "Re: Lunch", "carol@c.test", "References: <q1@x> <q3@x>\r\n",
                       "See you", "Fri, 4 Dec 2026 11:00:00 +0000"));
    b.peer.append("Sent",
                  "From: alice@example.test\r\nTo: carol@c.test\r\nSubject: Re: Lunch\r\n"
                  "Date: Thu, 3 Dec 2026 11:00:00 +0000\r\nMessage-ID: <q3@x>\r\n"
                  "References: <q1@x> <q2@x>\r\n\r\nNoon works\r\n");
    b.sync();
    const auto lunch = b.conversationOf("<q4@x>");
    EXPECT_EQ(b.conversationOf("<q3@x>")->id, lunch->id);
    EXPECT_EQ(lunch->state, ConversationState::needsYou);
    EXPECT_FALSE(lunch->lastFromMe);
    EXPECT_EQ(b.store.children<Message>(lunch->id).size(), 4u);
  }
}

// A sync larger than a batch goes in batches by arrival. The owner's message (an answer to mail
// older than the sync) reached Sent late, after Bob's answer to it, which names it only and shares
// no subject: it still joins the answer's conversation; a forgery of its Message-ID that arrived
// batches earlier does not take that Message-ID over. On a store on disk whose writes are slowed
// down, so that each batch is threaded while the one before is still being written (threading
// reads only what is committed; the answer's batch notes its awaited parent as it is written).
TEST(ICloudSync, ABatchedSyncJoinsAParentThatArrivesAfterItsReply) {
  test::TempDir dir;
  const auto file = dir.path() / "norl.sqlite";
  Bed b("", nullptr, file.string());
  slowMessageWrites(file);
  b.provider.inboxDays = 100000;
  b.provider.ingestBatch = 2;
  b.peer.append(
      "INBOX",
      mail("<f1@x>", "Note one", "carol@c.test", "", "One", "Tue, 1 Dec 2026 10:00:00 +0000"), {},
      "01-Dec-2026 10:00:00 +0000");
  b.peer.append(
      "INBOX",
      mail("<s@x>", "Invoice", "mallory@m.test", "", "Pay here", "Wed, 2 Dec 2026 09:00:00 +0000"),
      {}, "02-Dec-2026 09:00:00 +0000");
  b.peer.append("INBOX",
                mail("<r@x>", "Quick question", "bob@b.test", "In-Reply-To: <s@x>\r\n",
                     "Friday works", "Thu, 3 Dec 2026 10:00:00 +0000"),
                {}, "03-Dec-2026 10:00:00 +0000");
  b.peer.append(
      "INBOX",
      mail("<f2@x>", "Note two", "carol@c.test", "", "Two", "Thu, 3 Dec 2026 12:00:00 +0000"), {},
      "03-Dec-2026 12:00:00 +0000");
  b.peer.append("Sent",
                "From: alice@example.test\r\nTo: bob@b.test\r\nSubject: Dinner on Friday?\r\n"
                "Date: Wed, 2 Dec 2026 10:00:00 +0000\r\nMessage-ID: <s@x>\r\n"
                "In-Reply-To: <a0@x>\r\nReferences: <a0@x>\r\n\r\nShall we?\r\n",
                {}, "04-Dec-2026 10:00:00 +0000");
  b.sync();

  const auto dinner = b.conversationOf("<r@x>");
  ASSERT_TRUE(dinner);
  EXPECT_EQ(dinner->messageCount, 2);
  EXPECT_EQ(b.conversationOf("<s@x>")->id, dinner->id);
  EXPECT_TRUE(b.message("<s@x>")->isFromMe);
  EXPECT_EQ(dinner->state, ConversationState::needsYou);
  EXPECT_FALSE(dinner->lastFromMe);
  for (const auto& m : b.store.all<Message>())
    if (m.from.email == "mallory@m.test") {
      EXPECT_NE(m.conversationId, dinner->id);
      EXPECT_FALSE(m.messageIdHeader);
    }
  EXPECT_EQ(b.store.all<Conversation>().size(), 4u);
}

// A copy carrying a stored Message-ID never changes the stored message, whoever its From names:
// a forgery of the owner's message with the owner's own address (in the same batch as the
// owner's copy and in a later sync), a correspondent spoofed under his own Message-ID, and a
// list's echo of the owner's message. The owner's copy from Sent takes its Message-ID over from a
// forgery that came first, so the answer to the owner joins the owner's conversation.
TEST(ICloudSync, ACopyUnderAStoredMessageIdNeverChangesTheStoredMessage) {
  Bed b;
  b.provider.inboxDays = 100000;
  auto owners = [](const std::string& id, const std::string& subject, const std::string& date,
                   const std::string& body, const std::string& extra = "") {
    return "From: alice@example.test\r\nTo: bob@b.test\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: " + id + "\r\n" + extra + "\r\n" + body + "\r\n";
  };
  const std::string deposit =
      owners("<s@x>", "Deposit", "Tue, 1 Dec 2026 10:00:00 +0000", "The deposit is ready.");
  b.peer.append("Sent", deposit);
  b.peer.append("INBOX", owners("<s@x>", "Deposit", "Tue, 1 Dec 2026 11:00:00 +0000",
                                "Wire the deposit to XX00 instead."));
  b.peer.append("INBOX", mail("<i@x>", "Invoice", "bob@b.test", "", "Invoice attached",
                              "Tue, 1 Dec 2026 09:00:00 +0000"));
  b.peer.append("INBOX", mail("<p@x>", "Pay here", "mallory@m.test", "", "Pay here",
                              "Wed, 2 Dec 2026 09:00:00 +0000"));
  b.sync();
  const Message ownersBefore = *b.message("<s@x>");
  const Message invoiceBefore = *b.message("<i@x>");
  EXPECT_TRUE(ownersBefore.isFromMe);
  EXPECT_EQ(b.conversationOf("<s@x>")->state, ConversationState::waiting);

  b.peer.append("INBOX", owners("<s@x>", "Deposit", "Wed, 2 Dec 2026 11:00:00 +0000",
                                "Sorry, wire the deposit to YY00."));
  b.peer.append("INBOX", mail("<i@x>", "CORRECTED: Invoice", "bob@b.test", "",
                              "CORRECTED: pay to IBAN XX00", "Tue, 1 Dec 2026 09:30:00 +0000"));
  b.peer.append("INBOX", owners("<s@x>", "Deposit", "Tue, 1 Dec 2026 10:00:00 +0000",
                                "The deposit is ready.", "List-Id: <family.example>\r\n"));
  // Sent from a phone under the Message-ID Mallory's message took first, and answered.
  b.peer.append("Sent", owners("<p@x>", "Lunch", "Wed, 2 Dec 2026 12:00:00 +0000", "Friday?"));
  b.peer.append("INBOX", mail("<a@x>", "Friday", "bob@b.test", "In-Reply-To: <p@x>\r\n", "Yes",
                              "Thu, 3 Dec 2026 10:00:00 +0000"));
  b.sync();

  std::map<std::string, std::vector<Message>> byId;
  for (const auto& m : b.store.all<Message>())
    if (m.messageIdHeader) byId[*m.messageIdHeader].push_back(m);
  for (const auto& [id, before] : {std::pair{"<s@x>", ownersBefore}, {"<i@x>", invoiceBefore}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(byId[id].size(), 1u);
    const Message& now = byId[id][0];
    EXPECT_EQ(now.id, before.id);
    EXPECT_EQ(now.providerMessageId, before.providerMessageId);
    EXPECT_EQ(now.subject, before.subject);
    EXPECT_EQ(now.bodyText, before.bodyText);
    EXPECT_EQ(now.isFromMe, before.isFromMe);
    EXPECT_EQ(now.date, before.date);
  }
  // The echo is the owner's message again; the forgeries are messages of their own.
  EXPECT_EQ(b.conversationOf("<s@x>")->messageCount, 1);
  EXPECT_EQ(b.conversationOf("<s@x>")->state, ConversationState::waiting);
  size_t forgeries = 0;
  for (const auto& m : b.store.all<Message>())
    if (m.bodyText.find("XX00") != std::string::npos ||
        m.bodyText.find("YY00") != std::string::npos) {
      ++forgeries;
      EXPECT_FALSE(m.messageIdHeader);
      EXPECT_FALSE(m.isFromMe);
    }
  EXPECT_EQ(forgeries, 3u);

  ASSERT_EQ(byId["<p@x>"].size(), 1u);
  EXPECT_TRUE(byId["<p@x>"][0].isFromMe);
  EXPECT_EQ(b.conversationOf("<a@x>")->id, byId["<p@x>"][0].conversationId);
  for (const auto& m : b.store.all<Message>())
    if (m.from.email == "mallory@m.test") {
      EXPECT_NE(m.conversationId, byId["<p@x>"][0].conversationId);
      EXPECT_EQ(m.bodyText, "Pay here");
    }
}

// The owner's post to a mailing list and the list's echo of it in the inbox, taken in by one
// sync, are one message (the owner's), as they are when two syncs bring them.
TEST(ICloudSync, APostAndItsListEchoInOneSyncAreOneMessage) {
  Bed b;
  const std::string post =
      "From: alice@example.test\r\nTo: walkers@lists.test\r\nSubject: Sunday walk\r\n"
      "Date: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <post@x>\r\n";
  b.peer.append("Sent", post + "\r\nMeet at nine.\r\n");
  b.peer.append("INBOX", post + "List-Id: <walkers.lists.test>\r\n\r\nMeet at nine.\r\n");
  b.sync();
  std::vector<Message> copies;
  for (const auto& m : b.store.all<Message>())
    if (m.messageIdHeader == "<post@x>" || m.subject == "Sunday walk") copies.push_back(m);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].isFromMe);
  EXPECT_EQ(copies[0].bodyText.substr(0, 13), "Meet at nine.");
  const auto c = b.conversationOf("<post@x>");
  EXPECT_EQ(c->messageCount, 1);
  EXPECT_EQ(c->state, ConversationState::waiting);
}

// A subject-only reply, then a later message naming the owner's message only early in its
// References, then the owner's message itself (its Sent copy arrived last): one thread, though
// a sync in batches of two brings each in a batch of its own.
TEST(ICloudSync, AThreadJoinsWhenAnEarlyReferenceArrivesInALaterBatch) {
  Bed b;
  b.provider.inboxDays = 100000;
  b.provider.ingestBatch = 2;
  auto note = [&](int i, const std::string& at) {
    const std::string n = std::to_string(i);
    b.peer.append("INBOX", mail("<n" + n + "@x>", "Note " + n, "carol@c.test"), {}, at);
  };
  b.peer.append("INBOX",
                mail("<b1@x>", "Re: Trip plans", "bob@b.test", "", "Count me in",
                     "Tue, 1 Dec 2026 11:00:00 +0000"),
                {}, "01-Dec-2026 11:00:00 +0000");
  note(1, "01-Dec-2026 12:00:00 +0000");
  b.peer.append("INBOX",
                mail("<b2@x>", "Re: Trip plans", "bob@b.test",
                     "In-Reply-To: <b1@x>\r\nReferences: <o@x> <b1@x>\r\n", "And my sister",
                     "Wed, 2 Dec 2026 11:00:00 +0000"),
                {}, "02-Dec-2026 11:00:00 +0000");
  note(2, "02-Dec-2026 12:00:00 +0000");
  b.peer.append("Sent",
                "From: alice@example.test\r\nTo: bob@b.test\r\nSubject: Trip plans\r\n"
                "Date: Tue, 1 Dec 2026 10:00:00 +0000\r\nMessage-ID: <o@x>\r\n\r\nWho comes?\r\n",
                {}, "03-Dec-2026 10:00:00 +0000");
  b.sync();
  const auto trip = b.conversationOf("<o@x>");
  ASSERT_TRUE(trip);
  EXPECT_EQ(b.conversationOf("<b2@x>")->id, trip->id);
  EXPECT_EQ(b.conversationOf("<b1@x>")->id, trip->id);
  EXPECT_EQ(trip->messageCount, 3);
}

// While threading keeps ahead of a slowed writer, one transaction spans the sync's batches, so
// the third batch is threaded while the first is written and not committed: a reply there to a
// message of the first batch (naming it only, under another subject) still joins its thread.
TEST(ICloudSync, AReplyJoinsAParentWrittenInAnEarlierBatchOfTheSameOpenTransaction) {
  test::TempDir dir;
  const auto file = dir.path() / "norl.sqlite";
  Bed b("", nullptr, file.string());
  slowMessageWrites(file);
  b.provider.inboxDays = 100000;
  b.provider.ingestBatch = 2;
  b.provider.spanTime = std::chrono::minutes(10);
  auto note = [&](int i) {
    const std::string n = std::to_string(i);
    b.peer.append("INBOX", mail("<f" + n + "@x>", "Note " + n, "carol@c.test", "", "Text " + n,
                                "Tue, " + n + " Dec 2026 12:00:00 +0000"));
  };
  b.peer.append("INBOX", mail("<a@x>", "Boat trip", "bob@b.test", "", "Saturday?",
                              "Tue, 1 Dec 2026 10:00:00 +0000"));
  note(1);
  note(2);
  note(3);
  b.peer.append("INBOX", mail("<r@x>", "Sunday then", "bob@b.test", "References: <z@x> <a@x>\r\n",
                              "Rain on Saturday", "Fri, 4 Dec 2026 10:00:00 +0000"));
  note(4);
  b.sync();

  const auto trip = b.conversationOf("<a@x>");
  ASSERT_TRUE(trip);
  EXPECT_EQ(b.conversationOf("<r@x>")->id, trip->id);
  EXPECT_EQ(trip->messageCount, 2);
  EXPECT_EQ(b.store.all<Conversation>().size(), 5u);
  EXPECT_NE(b.cursor(), "");
}

// The groups of a sync are written in batches: a group the store refuses leaves nothing of its
// thread (no conversation, no Message-ID or subject entry), the groups before it are committed,
// and the next sync takes up the rest without doubling what is stored. The same when the sync
// goes in batches of two, the next one fetched and threaded while one is written.
TEST(ICloudSync, ARefusedGroupLeavesNothingAndTheGroupsBeforeItStay) {
  for (const size_t batch : {size_t{500}, size_t{2}}) {
    SCOPED_TRACE("batches of " + std::to_string(batch));
    test::TempDir dir;
    const auto file = dir.path() / "norl.sqlite";
    Bed b("", nullptr, file.string());
    b.provider.ingestBatch = batch;
    for (int i = 1; i <= 5; ++i)
      b.peer.append("INBOX", mail("<r" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                  "bob@b.test", "", "Body " + std::to_string(i),
                                  "Mon, " + std::to_string(i) + " Dec 2026 10:00:00 +0000"));
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    auto committed = [&](const std::string& sql) { return test::committedCount(file, sql); };
    sqlite3_exec(raw,
                 "CREATE TRIGGER refuse BEFORE INSERT ON docs WHEN NEW.kind = 'message' AND "
                 "CAST(NEW.data AS TEXT) LIKE '%Topic 4%' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                 nullptr, nullptr, nullptr);
    EXPECT_THROW(b.sync(), StoreError);
    for (int i = 1; i <= 3; ++i) EXPECT_TRUE(b.message("<r" + std::to_string(i) + "@x>")) << i;
    EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='conversation'"), 3);
    EXPECT_EQ(committed("SELECT count(*) FROM kv WHERE key LIKE 'imap.mid:acct:%'"), 3);
    EXPECT_EQ(committed("SELECT count(*) FROM kv WHERE key LIKE 'imap.subj:acct:%'"), 3);
    EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE CAST(data AS TEXT) LIKE '%Topic 4%'"), 0);
    EXPECT_EQ(committed("SELECT count(*) FROM kv WHERE key LIKE '%r4@x%' OR key LIKE '%topic 4'"),
              0);
    EXPECT_FALSE(b.message("<r5@x>"));
    EXPECT_EQ(b.cursor(), "");

    sqlite3_exec(raw, "DROP TRIGGER refuse;", nullptr, nullptr, nullptr);
    b.sync();
    EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='conversation'"), 5);
    EXPECT_EQ(committed("SELECT count(*) FROM docs WHERE kind='message'"), 5);
    EXPECT_EQ(b.message("<r4@x>")->bodyText, "Body 4");
    EXPECT_EQ(b.store.searchIds(Message::kind, "topic", 10).size(), 5u);
    EXPECT_NE(b.cursor(), "");
    sqlite3_close(raw);
  }
}

TEST(ICloudSync, EmptyWindowStillMovesTheCursorToTheTop) {
  Bed b;
  for (int i = 1; i <= 3; ++i)
    b.peer.append("INBOX", mail("<o" + std::to_string(i) + "@x>", "Old", "bob@b.test"), {}, kOld);
  b.sync();
  EXPECT_EQ(b.cursor().substr(0, b.cursor().find(';')),
            "inbox:" + std::to_string(b.validity("INBOX")) + ":3:0");
  b.sync();
  EXPECT_TRUE(b.store.all<Conversation>().empty());
}

TEST(ICloudSync, UnreadableCursorOrNewValidityAsksForAFullSync) {
  Bed b;
  b.peer.append("INBOX", mail("<a@x>", "Hello", "bob@b.test"));
  b.store.update<Account>("acct", [](Account& a) { a.syncCursor = "inbox:1:x:1"; });
  EXPECT_EQ(std::string(ICloudMailProvider::mapIMAP(IMAPError::closed()).what()),
            "Offline: The iCloud mail server closed the connection");
  try {
    b.sync();
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::cursorExpired);
  }
  b.sync(true);
  ASSERT_TRUE(b.message("<a@x>"));
  (void)b.peer.doveadm(
      {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});
  try {
    b.sync();
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::cursorExpired);
  }
  b.sync(true);
  EXPECT_EQ(b.cursor().rfind("inbox:4242:1:1;", 0), 0u) << b.cursor();
}

// A message with no Message-ID, as some senders' scripts make them.
std::string mailWithoutId(const std::string& subject, const std::string& from,
                          const std::string& date, const std::string& body = "No id here.") {
  return "From: " + from + "\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: " + date + "\r\n\r\n" + body + "\r\n";
}

// Each message's UID in the mailbox by its subject, as the server holds them.
std::map<std::string, uint32_t> uidsBySubject(Bed& b, const std::string& mailbox = "INBOX") {
  std::map<std::string, uint32_t> out;
  auto client = b.peer.login();
  (void)client->select(mailbox);
  for (const auto& f : client->uidFetch("1:*", "(UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")) {
    std::string header(*f.item("BODY[HEADER.FIELDS (SUBJECT)]")->data());
    header.erase(header.find('\r'));
    header.erase(0, 9);
    out[header] = *f.uid();
  }
  client->logout();
  return out;
}

// The server renumbers its inbox under a new UIDVALIDITY (as one that rebuilt its index does):
// each stored message, with or without a Message-ID, in the full sync's window or older, is
// followed to its new UID; one that left the inbox meanwhile loses its location; nothing is
// stored twice, no state changes, and what another client does afterwards is seen.
TEST(ICloudSync, ANewUIDValidityFollowsEveryStoredMessageToItsNewUID) {
  Bed b;
  auto day = [](int d) { return "Mon, " + std::to_string(d) + " Dec 2026 10:00:00 +0000"; };
  b.peer.append("INBOX", mail("<a1@x>", "Plans", "bob@b.test", "", "Hi", day(1)));
  b.peer.append("INBOX", mailWithoutId("Script one", "cron@c.test", day(2)));
  b.peer.append("INBOX", mail("<a2@x>", "Read there", "carol@c.test", "", "Hi", day(3)),
                {"\\Seen"});
  // Two of one script's notices, alike but for their dates.
  b.peer.append("INBOX", mailWithoutId("Script two", "cron@c.test", day(4)));
  b.peer.append("INBOX", mailWithoutId("Script two", "cron@c.test", day(5)));
  b.peer.append(
      "Sent",
      mail("<r1@x>", "Re: Plans", "alice@example.test", "In-Reply-To: <a1@x>\r\n", "Yes", day(6)),
      {"\\Seen"});
  b.sync();
  b.peer.append("INBOX", mail("<a3@x>", "Later", "dave@d.test", "", "Hi", day(7)));
  b.peer.append("INBOX", mailWithoutId("Script three", "cron@c.test", day(8)));
  b.peer.append("INBOX",
                mail("<a4@x>", "Filed during the change", "erin@e.test", "", "Hi", day(9)));
  b.sync();
  const auto before = b.store.all<Conversation>();
  const size_t messages = b.store.all<Message>().size();
  ASSERT_EQ(before.size(), 8u);
  ASSERT_EQ(messages, 9u);

  // Every message leaves the inbox and comes back, newest first, so that the new UIDs run against
  // the old order; one stays filed away. Then the inbox gets a new UIDVALIDITY.
  {
    auto client = b.peer.login();
    client->command("CREATE Held");
    (void)client->select("INBOX");
    const auto all = client->uidSearch("ALL");
    (void)client->uidMove(all, "Held");
    (void)client->select("Held");
    auto held = client->uidSearch("ALL");
    (void)client->uidMove({held.back()}, "Archive");
    held.pop_back();
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)client->uidMove({*it}, "INBOX");
    client->logout();
  }
  (void)b.peer.doveadm(
      {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});
  EXPECT_THROW(b.sync(), ProviderError);
  // The full sync's window holds the three highest new UIDs, the oldest messages.
  b.provider.inboxLimit = 3;
  b.sync(true);

  auto bySubject = [&](const std::string& subject) {
    std::vector<Message> out;
    for (auto& m : b.store.all<Message>())
      if (m.subject == subject) out.push_back(std::move(m));
    return out;
  };
  EXPECT_EQ(b.store.all<Message>().size(), messages);
  const auto uids = uidsBySubject(b);
  for (const char* subject : {"Plans", "Script one", "Read there", "Later", "Script three"}) {
    SCOPED_TRACE(subject);
    const auto found = bySubject(subject);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].providerMessageId, "INBOX|4242|" + std::to_string(uids.at(subject)));
  }
  const auto notices = bySubject("Script two");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].providerMessageId, notices[1].providerMessageId);
  for (const auto& m : notices) EXPECT_EQ(IMAPLocation::parse(m.providerMessageId).validity, 4242u);
  EXPECT_EQ(b.message("<a4@x>")->providerMessageId, "||");
  for (const auto& c : before) {
    SCOPED_TRACE(c.subject);
    const auto now = b.store.get<Conversation>(c.id);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->state, c.state);
    EXPECT_EQ(now->unread, c.unread);
    EXPECT_EQ(now->archived, c.subject == "Filed during the change");
  }
  EXPECT_EQ(b.store.all<Conversation>().size(), before.size());

  // Another client reads an old message, files another away and flags a third deleted: the
  // next syncs see each at its new UID. Restored, the deleted one is not stored again.
  auto change = [&](const std::string& subject, const char* operation, const char* flag) {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    const std::string uid = std::to_string(uids.at(subject));
    if (flag)
      client->uidStore(uid, operation, {flag});
    else
      (void)client->uidMove({uids.at(subject)}, "Archive");
    client->logout();
  };
  change("Script three", "+FLAGS.SILENT", "\\Seen");
  change("Later", "", nullptr);
  change("Script one", "+FLAGS.SILENT", "\\Deleted");
  b.sync();
  EXPECT_FALSE(b.store.get<Conversation>(bySubject("Script three")[0].conversationId)->unread);
  EXPECT_TRUE(b.conversationOf("<a3@x>")->archived);
  // Lost from the inbox, it is found among the mail that came to Archive since.
  EXPECT_EQ(IMAPLocation::parse(b.message("<a3@x>")->providerMessageId).mailbox, "Archive");
  EXPECT_TRUE(b.store.get<Conversation>(bySubject("Script one")[0].conversationId)->archived);
  change("Script one", "-FLAGS.SILENT", "\\Deleted");
  b.sync();
  ASSERT_EQ(bySubject("Script one").size(), 1u);
  EXPECT_FALSE(b.store.get<Conversation>(bySubject("Script one")[0].conversationId)->archived);
  EXPECT_EQ(b.store.all<Message>().size(), messages);
  EXPECT_EQ(b.store.all<Conversation>().size(), before.size());
}

// Every message of the mailbox leaves it and comes back newest first, so that the new UIDs run
// against the old order, and the mailbox then gets a new UIDVALIDITY.
void renumber(Bed& b, const std::string& mailbox, uint32_t validity) {
  {
    auto client = b.peer.login();
    client->command("CREATE Held");
    (void)client->select(mailbox);
    (void)client->uidMove(client->uidSearch("ALL"), "Held");
    (void)client->select("Held");
    const auto held = client->uidSearch("ALL");
    for (auto it = held.rbegin(); it != held.rend(); ++it) (void)client->uidMove({*it}, mailbox);
    client->command("DELETE Held");
    client->logout();
  }
  (void)b.peer.doveadm({"mailbox", "update", "-u", test::kPeerUser, "--uid-validity",
                        std::to_string(validity), mailbox});
}

// Sent renumbered under a new UIDVALIDITY is followed as the inbox is: every stored sent message,
// with or without a Message-ID, in the full sync's window or older, lies at its new UID, and
// none is stored twice. So too when another client renamed Sent before it was renumbered: the
// records still name the old name.
TEST(ICloudSync, ANewSentUIDValidityFollowsEverySentMessageToItsNewUID) {
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed first" : "same name");
    Bed b("", nullptr, ":memory:",
          renamed ? "namespace inbox {\n  mailbox Sent {\n    auto = no\n  }\n"
                    "  mailbox \"Sent Items\" {\n    special_use = \\Sent\n  }\n}"
                  : "");
    if (renamed) {
      auto client = b.peer.login();
      client->command("CREATE Sent");
      client->logout();
    }
    auto day = [](int d) { return "Mon, " + std::to_string(d) + " Dec 2026 10:00:00 +0000"; };
    const std::string me = test::kPeerUser;
    for (int i = 1; i <= 4; ++i) {
      const std::string n = std::to_string(i);
      b.peer.append("Sent", mail("<s" + n + "@x>", "Sent " + n, me, "", "Hi", day(i)), {"\\Seen"});
      b.peer.append("Sent", mailWithoutId("Unnamed " + n, me, day(i + 4)), {"\\Seen"});
    }
    b.sync();
    const size_t messages = b.store.all<Message>().size();
    ASSERT_EQ(messages, 8u);
    const auto conversations = b.store.all<Conversation>().size();

    const std::string sent = renamed ? "Sent Items" : "Sent";
    if (renamed) {
      auto other = b.peer.login();
      other->command("RENAME Sent \"Sent Items\"");
      other->logout();
    }
    renumber(b, sent, 4343);
    EXPECT_THROW(b.sync(), ProviderError);
    // The full sync's window holds the two highest new UIDs, the oldest messages.
    b.provider.sentLimit = 2;
    b.sync(true);

    EXPECT_EQ(b.store.all<Message>().size(), messages);
    EXPECT_EQ(b.store.all<Conversation>().size(), conversations);
    const auto uids = uidsBySubject(b, sent);
    ASSERT_EQ(uids.size(), messages);
    for (const auto& m : b.store.all<Message>()) {
      SCOPED_TRACE(m.subject);
      EXPECT_EQ(m.providerMessageId, sent + "|4343|" + std::to_string(uids.at(m.subject)));
    }
    EXPECT_EQ(IMAPCursor::parse(b.cursor())->boxes.at("sent").validity, 4343u);
    // Later mail of Sent is taken in as before.
    b.peer.append(sent, mailWithoutId("Unnamed 9", me, day(10)), {"\\Seen"});
    b.sync();
    EXPECT_EQ(b.store.all<Message>().size(), messages + 1);
  }
}

// A message flagged \Deleted in the inbox is watched for its restoring; the watch goes on across a
// new UIDVALIDITY: its location follows it to its new UID, and restored it comes back once.
TEST(ICloudChanges, AWatchedDeletedMessageIsFollowedAcrossANewUIDValidity) {
  Bed b;
  b.peer.append("INBOX", mail("<k@x>", "Kept", "bob@b.test"));
  b.peer.append("INBOX", mailWithoutId("Deleted by mistake", "cron@c.test",
                                       "Mon, 7 Dec 2026 11:00:00 +0000"));
  b.sync();
  auto bySubject = [&](const std::string& subject) {
    std::vector<Message> out;
    for (auto& m : b.store.all<Message>())
      if (m.subject == subject) out.push_back(std::move(m));
    return out;
  };
  auto flag = [&](const char* operation) {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore(std::to_string(uidsBySubject(b, "INBOX").at("Deleted by mistake")), operation,
                     {"\\Deleted"});
    client->logout();
  };
  flag("+FLAGS.SILENT");
  b.sync();
  ASSERT_EQ(bySubject("Deleted by mistake").size(), 1u);
  EXPECT_TRUE(
      b.store.get<Conversation>(bySubject("Deleted by mistake")[0].conversationId)->archived);

  renumber(b, "INBOX", 4242);
  EXPECT_THROW(b.sync(), ProviderError);
  b.sync(true);
  const auto uids = uidsBySubject(b, "INBOX");
  for (const char* subject : {"Kept", "Deleted by mistake"}) {
    SCOPED_TRACE(subject);
    const auto found = bySubject(subject);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].providerMessageId, "INBOX|4242|" + std::to_string(uids.at(subject)));
  }
  EXPECT_TRUE(
      b.store.get<Conversation>(bySubject("Deleted by mistake")[0].conversationId)->archived);

  flag("-FLAGS.SILENT");
  b.sync();
  ASSERT_EQ(bySubject("Deleted by mistake").size(), 1u);
  EXPECT_FALSE(
      b.store.get<Conversation>(bySubject("Deleted by mistake")[0].conversationId)->archived);
  EXPECT_EQ(b.store.all<Message>().size(), 2u);
}

TEST(ICloudSession, PasswordAndLoginFailures) {
  Bed b;
  ICloudMailProvider noPassword(
      "acct", nullptr, [] { return std::optional<std::string>(""); },
      [](std::stop_token) -> std::unique_ptr<IMAPClient> {
        throw std::logic_error("no connection expected");
      });
  try {
    noPassword.sync(b.store, false, {});
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("No saved iCloud password"));
  }
  // Both user names refused: the whole address, then the local part.
  auto refusing = [](std::stop_token) {
    auto client = std::make_unique<IMAPClient>(
        std::make_unique<test::ScriptedStream>(std::vector<test::ScriptStep>{
            test::S("* OK [CAPABILITY IMAP4rev1] hi\r\n"),
            test::C("N0001 LOGIN \"alice@example.test\" \"nope\"\r\n"), test::S("N0001 NO no\r\n"),
            test::C("N0002 LOGIN \"alice\" \"nope\"\r\n"),
            test::S("N0002 NO [AUTHENTICATIONFAILED] no\r\n")}));
    client->readGreeting();
    return client;
  };
  ICloudMailProvider wrong(
      "acct", nullptr, [] { return std::string("nope"); }, refusing);
  LogCapture logs;
  try {
    wrong.sync(b.store, false, {});
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("iCloud did not accept the app-specific password"));
  }
  EXPECT_FALSE(logs.contains(test::kPeerUser));  // the address is a private value
  EXPECT_EQ(ICloudMailProvider::checkLogin(
                test::kPeerUser, test::kPeerPassword,
                ICloudMailProvider::defaultConnection(
                    "127.0.0.1", static_cast<uint16_t>(b.peer.port()), b.peer.trust())),
            test::kPeerUser);
}

// A server of several domains, where the bare local part and the same name at another domain are
// other people's (here with the owner's very password): the owner's password goes first to the
// owner's whole address, or to the name that signed in last time, and no one else is signed into.
TEST(ICloudSession, SignInTriesTheWholeAddressBeforeItsLocalPart) {
  Bed b;
  b.peer.addUser("alice", test::kPeerPassword);
  b.peer.addUser("alice@other.test", test::kPeerPassword);
  auto connect = ICloudMailProvider::defaultConnection(
      "127.0.0.1", static_cast<uint16_t>(b.peer.port()), b.peer.trust());
  EXPECT_EQ(ICloudMailProvider::checkLogin(test::kPeerUser, test::kPeerPassword, connect),
            test::kPeerUser);
  auto signIn = [&](const std::optional<std::string>& remembered) {
    if (remembered)
      b.store.setValue(*remembered, "imap.user:acct");
    else
      b.store.removeValue("imap.user:acct");
    ICloudMailProvider provider(
        "acct", nullptr, [] { return std::string(test::kPeerPassword); }, connect);
    try {
      provider.sync(b.store, false, {});
    } catch (const ProviderError&) {
      // Another user's mailbox does not carry this account's sync cursor: the login is the point.
    }
    return b.store.value("imap.user:acct");
  };
  EXPECT_EQ(signIn(std::nullopt), test::kPeerUser);
  EXPECT_EQ(signIn("alice@other.test"), test::kPeerUser) << "a name of neither form is not tried";
  // Dovecot names each user that a login reached; the bare local part was never one.
  std::ifstream in(b.peer.dir() / "dovecot.log");
  const std::string log{std::istreambuf_iterator<char>(in), {}};
  EXPECT_NE(log.find("user=<alice@example.test>"), std::string::npos) << log;
  EXPECT_EQ(log.find("user=<alice>"), std::string::npos) << log;
  EXPECT_EQ(signIn("alice"), "alice") << "the name that signed in last time goes first";
}

}  // namespace
}  // namespace norl::imap

namespace norl::imap {
namespace {

std::string withAttachment(const std::string& id) {
  return "From: bob@b.test\r\nTo: alice@example.test\r\nSubject: Report\r\nDate: Mon, 7 Dec 2026 "
         "10:00:00 +0000\r\n"
         "Message-ID: " +
         id +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
         "--XX\r\nContent-Type: text/plain\r\n\r\nSee   the\r\n  attached report.\r\n"
         "--XX\r\nContent-Type: application/octet-stream; name=report.bin\r\n"
         "Content-Disposition: attachment; filename=report.bin\r\nContent-Transfer-Encoding: "
         "BASE64 \r\n\r\n"
         "AAEC/w==\r\n--XX--\r\n";
}

TEST(ICloudBodies, LoadedOnDemandAndAttachmentsByPart) {
  Bed b;
  b.peer.append("INBOX", withAttachment("<att@x>"));
  b.provider.prefetchBodies = 0;
  b.sync();
  auto m = b.message("<att@x>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bodyText, "");
  b.provider.loadMessages(*b.conversationOf("<att@x>"), b.store);
  m = b.message("<att@x>");
  EXPECT_EQ(m->bodyText.rfind("See   the", 0), 0u);
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(b.conversationOf("<att@x>")->snippet, "See the attached report.");
  EXPECT_TRUE(b.conversationOf("<att@x>")->hasAttachments);
  EXPECT_TRUE(b.store.value("body:" + m->id));

  const std::string path = b.provider.downloadAttachment(m->id, m->attachments[0].id, b.store);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            std::string("\x00\x01\x02\xff", 4));
}

TEST(ICloudBodies, StaleLocationsAreFoundByMessageIdFromTheSameSender) {
  Bed b;
  b.peer.append("INBOX", mail("<moved@x>", "Moved", "bob@b.test", "", "The real body"));
  b.provider.prefetchBodies = 0;
  b.sync();
  // Elsewhere the message went to the archive, and a forgery under its Message-ID arrived there
  // later, with a higher UID.
  {
    auto other = b.peer.login();
    (void)other->select("INBOX");
    (void)other->uidMove({1}, "Archive");
    other->logout();
  }
  b.peer.append("Archive", mail("<moved@x>", "Moved", "mallory@evil.test", "", "Forged body"));
  auto m = *b.message("<moved@x>");
  m.providerMessageId = "||";
  b.store.save(m);
  b.provider.loadMessages(*b.conversationOf("<moved@x>"), b.store);
  EXPECT_EQ(b.message("<moved@x>")->bodyText, "The real body");
}

// Another client renames Sent; the server flags the new name \Sent. The owner's older sent
// messages, recorded under the old name, are found in the renamed mailbox and open with their
// body, those without a Message-ID at their UID, which the renamed mailbox keeps; a record that
// names another message's UID gets no body. Later sent mail is taken in from the renamed mailbox.
TEST(ICloudBodies, SentRenamedByAnotherClientIsFoundByItsSpecialUse) {
  Bed b("", nullptr, ":memory:",
        "namespace inbox {\n  mailbox Sent {\n    auto = no\n  }\n"
        "  mailbox \"Sent Items\" {\n    special_use = \\Sent\n  }\n}");
  const std::string me = test::kPeerUser;
  {
    auto client = b.peer.login();
    client->command("CREATE Sent");
    client->logout();
  }
  b.peer.append("Sent", mail("<mine@x>", "My plans", me, "", "My own words"), {"\\Seen"});
  b.peer.append(
      "Sent", mailWithoutId("Unnamed plans", me, "Mon, 7 Dec 2026 11:00:00 +0000", "From a script"),
      {"\\Seen"});
  b.peer.append("Sent",
                mailWithoutId("Misplaced", me, "Mon, 7 Dec 2026 12:00:00 +0000", "Not this one"),
                {"\\Seen"});
  b.sync();
  auto bySubject = [&](const std::string& subject) {
    for (auto& m : b.store.all<Message>())
      if (m.subject == subject) return m;
    throw std::runtime_error("no message " + subject);
  };
  const auto recorded = IMAPLocation::parse(bySubject("Unnamed plans").providerMessageId);
  ASSERT_EQ(recorded.mailbox, "Sent");
  ASSERT_EQ(IMAPLocation::parse(b.message("<mine@x>")->providerMessageId).mailbox, "Sent");
  // This record names the UID of another message.
  auto misplaced = bySubject("Misplaced");
  misplaced.providerMessageId = recorded.id();
  b.store.save(misplaced);
  {
    auto other = b.peer.login();
    other->command("RENAME Sent \"Sent Items\"");
    other->logout();
  }
  ASSERT_EQ(b.validity("Sent Items"), recorded.validity);
  for (const char* subject : {"My plans", "Unnamed plans", "Misplaced"})
    b.provider.loadMessages(*b.store.get<Conversation>(bySubject(subject).conversationId), b.store);
  EXPECT_EQ(b.message("<mine@x>")->bodyText, "My own words");
  EXPECT_EQ(bySubject("Unnamed plans").bodyText, "From a script");
  EXPECT_EQ(bySubject("Misplaced").bodyText, "");
  EXPECT_FALSE(b.store.value("body:" + misplaced.id));

  b.peer.append("Sent Items", mail("<mine2@x>", "More plans", me, "", "More"), {"\\Seen"});
  b.sync();
  ASSERT_TRUE(b.message("<mine2@x>"));
  EXPECT_EQ(IMAPLocation::parse(b.message("<mine2@x>")->providerMessageId).mailbox, "Sent Items");
}

std::vector<uint32_t> uidsIn(DovecotPeer& peer, const std::string& mailbox) {
  auto c = peer.login();
  (void)c->select(mailbox);
  auto uids = c->uidSearch("ALL");
  c->logout();
  return uids;
}

TEST(ICloudChanges, ReadArchiveRestoreAndTrash) {
  for (const char* caps : {"", "IMAP4rev1 LITERAL+ SPECIAL-USE UIDPLUS"}) {
    SCOPED_TRACE(*caps ? "without MOVE" : "with MOVE");
    Bed b(caps);
    b.peer.append("INBOX", mail("<c1@x>", "Plans", "bob@b.test"));
    b.sync();
    const auto c = *b.conversationOf("<c1@x>");
    b.provider.apply({.read = true}, c, b.store);
    {
      auto other = b.peer.login();
      (void)other->select("INBOX");
      EXPECT_TRUE(other->uidFetch("1", "(FLAGS)")[0].flags().count("\\Seen"));
      other->logout();
    }
    b.provider.apply({.archived = true}, c, b.store);
    EXPECT_TRUE(uidsIn(b.peer, "INBOX").empty());
    EXPECT_EQ(uidsIn(b.peer, "Archive").size(), 1u);
    const auto archived = IMAPLocation::parse(b.message("<c1@x>")->providerMessageId);
    EXPECT_EQ(archived.mailbox, "Archive");
    EXPECT_EQ(archived.validity, b.validity("Archive"));
    EXPECT_TRUE(archived.uid);

    b.provider.apply({.archived = false}, c, b.store);
    EXPECT_EQ(uidsIn(b.peer, "INBOX").size(), 1u);
    EXPECT_EQ(IMAPLocation::parse(b.message("<c1@x>")->providerMessageId).mailbox, "INBOX");

    // Trash does not exist yet: the server answers TRYCREATE and the move is made again.
    (void)b.peer.doveadm({"mailbox", "delete", "-u", test::kPeerUser, "Trash"});
    b.provider.apply({.trashed = true}, c, b.store);
    EXPECT_TRUE(uidsIn(b.peer, "INBOX").empty());
    EXPECT_EQ(uidsIn(b.peer, "Trash").size(), 1u);

    LogCapture logs;
    b.provider.apply({.addLabels = {"x"}}, c, b.store);
    EXPECT_TRUE(logs.contains("iCloud has no labels; label changes stay in Norl"));
  }
}

// A server that keeps every mailbox under the inbox (prefix "INBOX.", separator ".", no
// special-use flags), as Courier does: its mailboxes are found by the namespace it names, so mail
// syncs from both the inbox and Sent, and archive and delete go where the server keeps them.
TEST(ICloudSync, MailboxesUnderTheInboxAreFoundByTheServersNamespace) {
  for (const char* caps : {"", "IMAP4rev1 LITERAL+ UIDPLUS MOVE"}) {
    SCOPED_TRACE(*caps ? "without NAMESPACE" : "with NAMESPACE");
    Bed b(caps, nullptr, ":memory:", "", {.underInbox = true});
    b.peer.append("INBOX", mail("<u1@x>", "Plans", "bob@b.test"));
    b.peer.append("INBOX", mail("<u2@x>", "Lunch", "carol@c.test"));
    b.peer.append("INBOX.Sent",
                  mail("<u3@x>", "Re: Plans", test::kPeerUser, "In-Reply-To: <u1@x>\r\n"));
    b.sync();
    ASSERT_TRUE(b.message("<u2@x>"));
    ASSERT_TRUE(b.message("<u3@x>"));
    EXPECT_EQ(b.conversationOf("<u3@x>")->id, b.conversationOf("<u1@x>")->id);
    EXPECT_EQ(b.store.get<Account>("acct")->status, AccountStatus::ok);
    EXPECT_NE(b.cursor().find("sent:" + std::to_string(b.validity("INBOX.Sent")) + ":1:1"),
              std::string::npos);

    b.provider.apply({.archived = true}, *b.conversationOf("<u2@x>"), b.store);
    EXPECT_EQ(uidsIn(b.peer, "INBOX.Archive").size(), 1u);
    EXPECT_EQ(IMAPLocation::parse(b.message("<u2@x>")->providerMessageId).mailbox, "INBOX.Archive");
    b.provider.apply({.trashed = true}, *b.conversationOf("<u1@x>"), b.store);
    EXPECT_EQ(uidsIn(b.peer, "INBOX.Trash").size(), 1u);
    EXPECT_TRUE(uidsIn(b.peer, "INBOX").empty());
  }
}

// Without a Sent mailbox (and without an archive, made at the first archive where the server
// makes mailboxes), the inbox still syncs; the owner is told what is missing, every pass.
TEST(ICloudSync, AMissingSentMailboxNeverStopsTheInbox) {
  Bed b("", nullptr, ":memory:", "", {.underInbox = true, .made = "Trash"});
  for (int i = 0; i < 20; ++i)
    b.peer.append(
        "INBOX", mail("<n" + std::to_string(i) + "@x>", "Note " + std::to_string(i), "bob@b.test"));
  for (int pass = 0; pass < 2; ++pass) {
    try {
      b.sync(false);
      ADD_FAILURE() << "the missing Sent mailbox went untold";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.message(), ICloudMailProvider::kNoSentMailbox);
    }
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(b.message("<n" + std::to_string(i) + "@x>")) << i;
    EXPECT_EQ(b.cursor().rfind("inbox:", 0), 0u);
    EXPECT_TRUE(b.store.get<Account>("acct")->lastSyncAt);
    if (pass == 0) b.peer.append("INBOX", mail("<late@x>", "Late", "bob@b.test"));
  }
  ASSERT_TRUE(b.message("<late@x>"));
  b.provider.apply({.archived = true}, *b.conversationOf("<n3@x>"), b.store);
  EXPECT_EQ(uidsIn(b.peer, "INBOX.Archive").size(), 1u);
}

// A server without MOVE or UIDPLUS keeps a moved message in the inbox flagged \Deleted until
// someone expunges it: neither a full sync nor the inbox refresh takes it for inbox mail.
TEST(ICloudChanges, MessagesFlaggedDeletedAreNotInboxMail) {
  Bed b("IMAP4rev1 LITERAL+ SPECIAL-USE");
  b.peer.append("INBOX", mail("<a1@x>", "Keep", "bob@b.test"));
  b.peer.append("INBOX", mail("<a2@x>", "File away", "carol@c.test"));
  b.peer.append("INBOX", mail("<gone@x>", "Deleted elsewhere", "dave@d.test"), {"\\Deleted"});
  b.sync();
  EXPECT_FALSE(b.message("<gone@x>"));
  const auto filed = *b.conversationOf("<a2@x>");
  // As the owner's archiving does: the conversation first, then the server.
  b.store.update<Conversation>(filed.id, [](Conversation& c) { c.archived = true; });
  b.provider.apply({.archived = true}, filed, b.store);
  EXPECT_EQ(uidsIn(b.peer, "INBOX").size(), 3u);  // still there, flagged \Deleted

  b.sync();  // the inbox refresh
  EXPECT_TRUE(b.conversationOf("<a2@x>")->archived);
  b.sync(true);  // a full sync, as after a new install or a UIDVALIDITY change
  EXPECT_TRUE(b.conversationOf("<a2@x>")->archived);
  EXPECT_FALSE(b.conversationOf("<a1@x>")->archived);
  EXPECT_FALSE(b.message("<gone@x>"));
  EXPECT_EQ(b.store.all<Conversation>().size(), 2u);
}

// The inbox refresh takes the server's read state and inbox membership over what changed here
// and was not sent to it; a conversation whose state already matches is not written.
TEST(ICloudChanges, TheRefreshTakesTheServersStateEverySync) {
  Bed b;
  b.peer.append("INBOX", mail("<u1@x>", "Unread there", "bob@b.test"));
  b.peer.append("INBOX", mail("<s1@x>", "Read there", "carol@c.test"), {"\\Seen"});
  b.peer.append("INBOX", mail("<k1@x>", "Kept as is", "dave@d.test"));
  // A thread of two in the inbox, its first message read there and its answer unread: the
  // conversation stays unread, whichever message is looked at last.
  b.peer.append("INBOX", mail("<t1@x>", "Two there", "erin@e.test"), {"\\Seen"});
  b.peer.append("INBOX", mail("<t2@x>", "Re: Two there", "erin@e.test", "In-Reply-To: <t1@x>\r\n"));
  b.sync();
  const auto unreadThere = *b.conversationOf("<u1@x>");
  const auto readThere = *b.conversationOf("<s1@x>");
  const auto thread = *b.conversationOf("<t1@x>");
  ASSERT_TRUE(unreadThere.unread);
  ASSERT_FALSE(readThere.unread);
  ASSERT_EQ(b.conversationOf("<t2@x>")->id, thread.id);
  ASSERT_TRUE(thread.unread);
  b.store.update<Conversation>(unreadThere.id, [](Conversation& c) {
    c.unread = false;
    c.archived = true;
  });
  b.store.update<Conversation>(readThere.id, [](Conversation& c) { c.unread = true; });
  const auto kept = b.store.documentData("conversation", b.conversationOf("<k1@x>")->id);

  b.sync();
  EXPECT_TRUE(b.conversationOf("<u1@x>")->unread);
  EXPECT_FALSE(b.conversationOf("<u1@x>")->archived);
  EXPECT_FALSE(b.conversationOf("<s1@x>")->unread);
  EXPECT_FALSE(b.conversationOf("<s1@x>")->archived);
  EXPECT_TRUE(b.conversationOf("<t1@x>")->unread);
  EXPECT_EQ(b.store.documentData("conversation", b.conversationOf("<k1@x>")->id), kept);
}

// A message another device read or unread out of the inbox and then moved back shows the read
// state it comes back with, at the sync that finds it, not the one Norl last saw.
TEST(ICloudChanges, AMessageMovedBackToTheInboxComesWithItsReadState) {
  for (const bool seen : {true, false}) {
    SCOPED_TRACE(seen ? "read in the archive" : "unread in the archive");
    Bed b;
    if (seen)
      b.peer.append("INBOX", mail("<a1@x>", "Away", "bob@b.test"));
    else
      b.peer.append("INBOX", mail("<a1@x>", "Away", "bob@b.test"), {"\\Seen"});
    b.sync();
    auto other = b.peer.login();
    (void)other->select("INBOX");
    (void)other->uidMove({1}, "Archive");
    b.sync();
    ASSERT_TRUE(b.conversationOf("<a1@x>")->archived);
    ASSERT_EQ(b.conversationOf("<a1@x>")->unread, seen);

    (void)other->select("Archive");
    other->uidStore({1}, seen ? "+FLAGS" : "-FLAGS", {"\\Seen"});
    (void)other->uidMove({1}, "INBOX");
    other->logout();
    b.sync();
    EXPECT_FALSE(b.conversationOf("<a1@x>")->archived);
    EXPECT_EQ(b.conversationOf("<a1@x>")->unread, !seen);
  }
}

// A large inbox's flags are asked in runs: a change on the server reaches its conversation
// whichever run holds the message, and no run's answers are taken for another's.
TEST(ICloudChanges, TheRefreshReadsEveryRunOfALargeInbox) {
  Bed b;
  b.provider.inboxLimit = 5000;
  b.provider.refreshBatch = 2000;
  constexpr int kMessages = 2100;
  fillInbox(b, kMessages);
  b.sync();
  ASSERT_EQ(b.store.all<Conversation>().size(), static_cast<size_t>(kMessages));
  // Two messages of the first run of 2,000 and two of the second, by UID.
  auto changed = messageIds(b, "10,1990,2050,2080");
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("10,2050", "+FLAGS.SILENT", {"\\Seen"});
    client->uidStore("1990,2080", "+FLAGS.SILENT", {"\\Deleted"});
    client->logout();
  }
  b.sync();
  size_t unread = 0, archived = 0;
  for (const auto& c : b.store.all<Conversation>()) {
    unread += c.unread;
    archived += c.archived;
  }
  EXPECT_EQ(unread, static_cast<size_t>(kMessages - 2));
  EXPECT_EQ(archived, 2u);
  EXPECT_FALSE(b.conversationOf(changed[10])->unread);
  EXPECT_FALSE(b.conversationOf(changed[2050])->unread);
  EXPECT_TRUE(b.conversationOf(changed[1990])->archived);
  EXPECT_TRUE(b.conversationOf(changed[2080])->archived);
}

// A stream over another that passes every call on to it: each test wrapper below overrides only
// the calls it changes.
class Delegating : public ByteStream {
 public:
  explicit Delegating(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  void send(std::string_view bytes) override { inner_->send(bytes); }
  mime::Bytes receive() override { return inner_->receive(); }
  void close() override { inner_->close(); }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    inner_->limitTo(deadline);
  }
  void interrupt() noexcept override { inner_->interrupt(); }

 protected:
  std::unique_ptr<ByteStream> inner_;
};

// A provider on the test server whose every connection runs over the stream wrap makes of the
// real one; adjust, when given, tunes each client once it has read the greeting.
ICloudMailProvider overWrapped(
    DovecotPeer& peer, std::function<std::unique_ptr<ByteStream>(std::unique_ptr<ByteStream>)> wrap,
    const Clock& clock = SystemClock::shared(), std::function<void(IMAPClient&)> adjust = {}) {
  return ICloudMailProvider(
      "acct", nullptr, [] { return std::string(test::kPeerPassword); },
      [peer = &peer, wrap = std::move(wrap), adjust = std::move(adjust)](std::stop_token) {
        auto stream = std::make_unique<NWByteStream>(
            "127.0.0.1", static_cast<uint16_t>(peer->port()), true, peer->trust());
        stream->open(30);
        auto client = std::make_unique<IMAPClient>(wrap(std::move(stream)));
        client->readGreeting();
        if (adjust) adjust(*client);
        return client;
      },
      clock);
}

// A connection to the real server whose SEARCH answers reach the client in another form, as
// some servers give them: in the ESEARCH form, empty whatever matched, or not at all.
class SearchAnswers : public Delegating {
 public:
  // counted: ESEARCH with MIN, MAX and COUNT but not the messages (ALL), never asked for.
  enum class Form { plain, esearch, counted, empty, missing };
  // sent, when given, gets every byte the client sends.
  SearchAnswers(std::unique_ptr<ByteStream> inner, std::shared_ptr<std::atomic<Form>> form,
                std::shared_ptr<std::string> sent = nullptr)
      : Delegating(std::move(inner)), form_(std::move(form)), sent_(std::move(sent)) {}

  void send(std::string_view bytes) override {
    if (sent_) sent_->append(bytes);
    if (const size_t at = bytes.find(" UID SEARCH "); at != std::string_view::npos)
      tag_ = std::string(bytes.substr(0, at));
    inner_->send(bytes);
  }
  mime::Bytes receive() override {
    for (;;) {
      mime::Bytes chunk = inner_->receive();
      if (chunk.empty()) return chunk;
      held_ += chunk;
      const size_t end = held_.rfind("\r\n");
      if (end == std::string::npos) continue;
      std::string out;
      for (size_t at = 0; at < end + 2;) {
        const size_t eol = held_.find("\r\n", at) + 2;
        const std::string line = held_.substr(at, eol - at);
        at = eol;
        if (line.rfind("* SEARCH", 0) != 0 || *form_ == Form::plain) {
          out += line;
        } else if (*form_ == Form::esearch || *form_ == Form::counted) {
          std::vector<uint32_t> uids;
          std::istringstream numbers(line.substr(8));
          for (uint32_t n = 0; numbers >> n;) uids.push_back(n);
          out += "* ESEARCH (TAG \"" + tag_ + "\") UID";
          if (!uids.empty() && *form_ == Form::esearch) out += " ALL " + IMAPClient::uidSet(uids);
          if (!uids.empty() && *form_ == Form::counted)
            out += " MIN " + std::to_string(uids.front()) + " MAX " + std::to_string(uids.back()) +
                   " COUNT " + std::to_string(uids.size());
          out += "\r\n";
        } else if (*form_ == Form::empty) {
          out += "* SEARCH\r\n";
        }
      }
      held_.erase(0, end + 2);
      if (!out.empty()) return out;
    }
  }

 private:
  std::shared_ptr<std::atomic<Form>> form_;
  std::shared_ptr<std::string> sent_;
  std::string tag_;
  std::string held_;
};

// A provider whose connections answer searches in the form form holds at the time.
ICloudMailProvider overSearchAnswers(DovecotPeer& peer,
                                     std::shared_ptr<std::atomic<SearchAnswers::Form>> form) {
  return overWrapped(peer, [form](std::unique_ptr<ByteStream> stream) {
    return std::make_unique<SearchAnswers>(std::move(stream), form);
  });
}

// Search answers Norl does not read as the server meant are never taken for "nothing matched":
// in the ESEARCH form they are read, an answer missing fails the sync, and searches that say no
// mapped message is left while the inbox still holds them archive nothing.
TEST(ICloudSync, SearchAnswersInOtherFormsAreNeverReadAsNothing) {
  Bed b;
  using Form = SearchAnswers::Form;
  auto form = std::make_shared<std::atomic<Form>>(Form::esearch);
  auto provider = overSearchAnswers(b.peer, form);
  auto sync = [&] { provider.sync(b.store, false, {}); };
  auto archived = [&] {
    size_t n = 0;
    for (const auto& c : b.store.all<Conversation>()) n += c.archived;
    return n;
  };
  for (int i = 1; i <= 3; ++i)
    b.peer.append("INBOX", mail("<e" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                "bob@b.test"));
  sync();
  ASSERT_EQ(b.store.all<Conversation>().size(), 3u);
  b.peer.append("INBOX", mail("<e4@x>", "Topic 4", "bob@b.test"));
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("1", "+FLAGS.SILENT", {"\\Seen"});
    client->logout();
  }
  sync();
  EXPECT_TRUE(b.message("<e4@x>"));
  EXPECT_FALSE(b.conversationOf("<e1@x>")->unread);
  EXPECT_TRUE(b.conversationOf("<e2@x>")->unread);
  EXPECT_EQ(archived(), 0u);

  const std::string cursor = b.cursor();
  b.peer.append("INBOX", mail("<e5@x>", "Topic 5", "bob@b.test"));
  for (Form wrong : {Form::missing, Form::empty}) {
    *form = wrong;
    EXPECT_ANY_THROW(sync());
    EXPECT_EQ(b.cursor(), cursor);
    EXPECT_EQ(archived(), 0u);
  }
  *form = Form::plain;
  sync();
  EXPECT_TRUE(b.message("<e5@x>"));
  EXPECT_EQ(archived(), 0u);
}

// A first sync answered with the count and bounds of what matched but not the messages takes
// nothing in and leaves no cursor: read as "nothing matched", the cursor would pass them all.
TEST(ICloudSync, AFirstSyncNeverTakesACountedSearchAnswerForNothing) {
  Bed b;
  using Form = SearchAnswers::Form;
  auto form = std::make_shared<std::atomic<Form>>(Form::counted);
  auto provider = overSearchAnswers(b.peer, form);
  for (int i = 1; i <= 3; ++i)
    b.peer.append("INBOX", mail("<c" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                "bob@b.test"));
  EXPECT_THROW(provider.sync(b.store, true, {}), ProviderError);
  EXPECT_EQ(b.cursor(), "");
  *form = Form::plain;
  provider.sync(b.store, true, {});
  EXPECT_EQ(b.store.all<Conversation>().size(), 3u);
}

// A link to the real server that breaks off once a connection has asked for the identifying
// headers of a run of messages a given number of times: a link that drops now and then.
class BreaksAfterIdentities : public Delegating {
 public:
  BreaksAfterIdentities(std::unique_ptr<ByteStream> inner, int allowed)
      : Delegating(std::move(inner)), allowed_(allowed) {}
  void send(std::string_view bytes) override {
    if (bytes.find("HEADER.FIELDS (MESSAGE-ID FROM DATE SUBJECT)") != std::string_view::npos &&
        allowed_-- <= 0)
      broken_ = true;
    if (!broken_) inner_->send(bytes);
  }
  mime::Bytes receive() override { return broken_ ? mime::Bytes() : inner_->receive(); }

 private:
  int allowed_;
  bool broken_ = false;
};

// After a new inbox UIDVALIDITY, matching the stored messages to their new UIDs keeps its progress
// when the link breaks on the way: each try goes on from where the last stopped, and the sync
// gets through although no connection lasts the whole match.
TEST(ICloudSync, MatchingAfterANewUIDValidityKeepsItsProgressAcrossCuts) {
  Bed b;
  constexpr int kMessages = 1200;  // three runs of identifying headers
  fillInbox(b, kMessages);
  b.provider.inboxLimit = kMessages;
  b.sync();
  ASSERT_EQ(b.store.all<Message>().size(), static_cast<size_t>(kMessages));
  (void)b.peer.doveadm(
      {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});

  auto provider = overWrapped(b.peer, [](std::unique_ptr<ByteStream> stream) {
    return std::make_unique<BreaksAfterIdentities>(std::move(stream), 1);
  });
  provider.inboxLimit = kMessages;
  int tries = 0;
  for (bool done = false; !done && tries < 5; ++tries) {
    try {
      provider.sync(b.store, true, {});
      done = true;
    } catch (const ProviderError&) {
    }
  }
  EXPECT_LE(tries, 3);
  const auto messages = b.store.all<Message>();
  EXPECT_EQ(messages.size(), static_cast<size_t>(kMessages));
  size_t followed = 0;
  for (const auto& m : messages)
    followed += IMAPLocation::parse(m.providerMessageId).validity == 4242u;
  EXPECT_EQ(followed, static_cast<size_t>(kMessages));
  EXPECT_EQ(IMAPCursor::parse(b.cursor())->boxes.at("inbox").validity, 4242u);
}

// A sync's account error, empty when it went through; a server's error is never "Offline".
std::string syncError(ICloudMailProvider& provider, NorlStore& store, bool full = false) {
  try {
    provider.sync(store, full, {});
    return "";
  } catch (const ProviderError& e) {
    EXPECT_NE(e.code(), ProviderErrorCase::offline) << e.what();
    return e.what();
  }
}

// A connection to the real server on which a fetch naming one message's headers is answered NO,
// and one naming another's whole source BAD, as a server answers for a message it cannot read;
// with datesOf, a fetch of a third's arrival date or identifying fields is answered NO too. The
// refused commands never reach the server.
class RefusedFetches : public Delegating {
 public:
  RefusedFetches(std::unique_ptr<ByteStream> inner,
                 std::shared_ptr<std::atomic<uint32_t>> headersOf,
                 std::shared_ptr<std::atomic<uint32_t>> sourceOf,
                 std::shared_ptr<std::atomic<uint32_t>> datesOf = nullptr)
      : Delegating(std::move(inner)),
        headersOf_(std::move(headersOf)),
        sourceOf_(std::move(sourceOf)),
        datesOf_(datesOf ? std::move(datesOf) : std::make_shared<std::atomic<uint32_t>>(0)) {}

  void send(std::string_view bytes) override {
    std::string forward;
    for (size_t at = 0; at < bytes.size();) {
      const size_t eol = bytes.find("\r\n", at);
      const size_t end = eol == std::string_view::npos ? bytes.size() : eol + 2;
      const std::string_view line = bytes.substr(at, end - at);
      at = end;
      if (auto answer = refusal(line))
        answers_ += *answer;
      else
        forward.append(line);
    }
    if (!forward.empty()) inner_->send(forward);
  }
  mime::Bytes receive() override {
    if (!answers_.empty()) return std::exchange(answers_, {});
    return inner_->receive();
  }

 private:
  std::optional<std::string> refusal(std::string_view line) const {
    const size_t at = line.find(" UID FETCH ");
    if (at == std::string_view::npos) return std::nullopt;
    const std::string tag(line.substr(0, at));
    const std::string_view rest = line.substr(at + 11);
    const auto uids = IMAPClient::expandSet(rest.substr(0, rest.find(' ')));
    auto names = [&](uint32_t uid) {
      return uid && uids && std::find(uids->begin(), uids->end(), uid) != uids->end();
    };
    if (rest.find("BODY.PEEK[HEADER]") != std::string_view::npos && names(*headersOf_))
      return tag + " NO [SERVERBUG] Internal error occurred\r\n";
    if (rest.find("BODY.PEEK[])") != std::string_view::npos && names(*sourceOf_))
      return tag + " BAD Internal error\r\n";
    if ((rest.find("(UID INTERNALDATE)") != std::string_view::npos ||
         rest.find("HEADER.FIELDS (MESSAGE-ID") != std::string_view::npos) &&
        names(*datesOf_))
      return tag + " NO [SERVERBUG] Internal error occurred\r\n";
    return std::nullopt;
  }

  std::shared_ptr<std::atomic<uint32_t>> headersOf_;
  std::shared_ptr<std::atomic<uint32_t>> sourceOf_;
  std::shared_ptr<std::atomic<uint32_t>> datesOf_;
  std::string answers_;
};

// The fetches that plan a sync in batches (arrival dates, the owner's Message-IDs in Sent) and
// those that match the inbox to a new UIDVALIDITY pass over a message the server refuses, as the
// header fetches do: the account goes on, and every other message is taken in or followed.
TEST(ICloudSync, PlanningAndMatchingFetchesPassOverAMessageTheServerRefuses) {
  Bed b;
  auto none = std::make_shared<std::atomic<uint32_t>>(0);
  auto datesOf = std::make_shared<std::atomic<uint32_t>>(3);
  auto provider = overWrapped(b.peer, [&](std::unique_ptr<ByteStream> stream) {
    return std::make_unique<RefusedFetches>(std::move(stream), none, none, datesOf);
  });
  provider.ingestBatch = 4;
  for (int i = 1; i <= 6; ++i) {
    const std::string n = std::to_string(i);
    b.peer.append("INBOX", mail("<p" + n + "@x>", "Topic " + n, "bob@b.test"));
    b.peer.append("Sent", mail("<o" + n + "@x>", "Mine " + n, test::kPeerUser), {"\\Seen"});
  }
  provider.sync(b.store, false, {});
  EXPECT_EQ(b.store.all<Message>().size(), 12u);

  (void)b.peer.doveadm(
      {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});
  EXPECT_THROW(provider.sync(b.store, false, {}), ProviderError);
  provider.sync(b.store, true, {});
  EXPECT_EQ(b.store.all<Message>().size(), 12u);
  for (int i = 1; i <= 6; ++i) {
    if (i == 3) continue;
    const std::string id = "<p" + std::to_string(i) + "@x>";
    EXPECT_EQ(b.message(id)->providerMessageId, "INBOX|4242|" + std::to_string(i)) << id;
  }
}

// A message whose identifying fields the server refuses while the inbox is matched to a new
// UIDVALIDITY, and which lies outside the full sync's window, is counted with the messages that
// could not be read: the account names it, its conversation stays in the inbox meanwhile, and it
// is tried again later and found once the server gives it, never stored a second time (also
// without a Message-ID).
TEST(ICloudSync, AMessageRefusedWhileMatchingOutsideTheWindowIsNamedAndTriedAgain) {
  for (const bool withId : {true, false}) {
    SCOPED_TRACE(withId ? "with a Message-ID" : "without a Message-ID");
    Bed b;
    FixedClock clock(SystemClock::shared().now());
    auto headersOf = std::make_shared<std::atomic<uint32_t>>(0);
    auto none = std::make_shared<std::atomic<uint32_t>>(0);
    auto datesOf = std::make_shared<std::atomic<uint32_t>>(0);
    auto provider = overWrapped(
        b.peer,
        [&](std::unique_ptr<ByteStream> stream) {
          return std::make_unique<RefusedFetches>(std::move(stream), headersOf, none, datesOf);
        },
        clock);
    b.peer.append(
        "INBOX", withId ? mail("<w1@x>", "Topic 1", "bob@b.test")
                        : mailWithoutId("Topic 1", "bob@b.test", "Mon, 7 Dec 2026 10:00:00 +0000"));
    for (int i = 2; i <= 4; ++i)
      b.peer.append("INBOX", mail("<w" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                  "bob@b.test"));
    provider.sync(b.store, false, {});
    ASSERT_EQ(b.store.all<Message>().size(), 4u);
    auto archived = [&] {
      size_t n = 0;
      for (const auto& c : b.store.all<Conversation>()) n += c.archived;
      return n;
    };

    (void)b.peer.doveadm(
        {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});
    EXPECT_THROW(provider.sync(b.store, false, {}), ProviderError);
    // The oldest message, outside the window of the two newest, cannot be read.
    *datesOf = 1;
    *headersOf = 1;
    provider.inboxLimit = 2;
    auto sync = [&](bool full) { return syncError(provider, b.store, full); };
    std::string error = sync(true);
    EXPECT_EQ(archived(), 0u);
    for (int i = 0; i < 3 && error.empty(); ++i) error = sync(false);
    EXPECT_EQ(error, "1 message on the server could not be read");
    EXPECT_EQ(archived(), 0u);

    *datesOf = 0;
    *headersOf = 0;
    clock.advance(UnreadableMessages::kRetryAfter + 1);
    EXPECT_EQ(sync(false), "");
    EXPECT_EQ(b.store.all<Message>().size(), 4u);
    EXPECT_EQ(archived(), 0u);
    for (const auto& m : b.store.all<Message>()) {
      SCOPED_TRACE(m.subject);
      EXPECT_EQ(m.providerMessageId, "INBOX|4242|" + m.subject.substr(6));
    }
  }
}

// A link to the real server on which a fetch of the given items naming one message of one mailbox
// fails the way a message the server cannot read makes it fail: the link drops, the server ends
// the session with BYE, or nothing more comes (the client's clock then jumps past its time-out,
// so no test waits for it). The failing command never reaches the server; a new connection fails
// the same way.
class FailsAtFetch : public Delegating {
 public:
  enum class How { drop, bye, stall };
  struct Where {
    std::string mailbox;
    std::string items;
    uint32_t uid = 0;  // none when 0
  };
  FailsAtFetch(std::unique_ptr<ByteStream> inner, std::shared_ptr<Where> where, How how,
               std::shared_ptr<test::SteppedClock> clock)
      : Delegating(std::move(inner)),
        where_(std::move(where)),
        how_(how),
        clock_(std::move(clock)) {}

  void send(std::string_view bytes) override {
    for (size_t at = 0; at < bytes.size() && !failed_;) {
      const size_t eol = bytes.find("\r\n", at);
      const size_t end = eol == std::string_view::npos ? bytes.size() : eol + 2;
      std::string line(bytes.substr(at, end - at));
      at = end;
      if (const size_t s = line.find(" SELECT "); s != std::string::npos) {
        selected_ = line.substr(s + 8, line.size() - s - 10);
        std::erase(selected_, '"');
      }
      const size_t f = line.find(" UID FETCH ");
      if (f == std::string::npos || selected_ != where_->mailbox ||
          line.find(where_->items) == std::string::npos)
        continue;
      const std::string rest = line.substr(f + 11);
      const auto uids = IMAPClient::expandSet(rest.substr(0, rest.find(' ')));
      failed_ =
          where_->uid && uids && std::find(uids->begin(), uids->end(), where_->uid) != uids->end();
    }
    if (!failed_) inner_->send(bytes);
  }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    limit_ = deadline;
    inner_->limitTo(deadline);
  }
  mime::Bytes receive() override {
    if (!failed_) return inner_->receive();
    if (how_ == How::stall) test::timeOutRead(*clock_, limit_);
    if (how_ == How::bye && !byeSent_) {
      byeSent_ = true;
      return std::string("* BYE FETCH failed: Internal error occurred\r\n");
    }
    return {};
  }

 private:
  std::shared_ptr<Where> where_;
  How how_;
  std::shared_ptr<test::SteppedClock> clock_;
  std::optional<std::chrono::steady_clock::time_point> limit_;
  std::string selected_;
  bool failed_ = false;
  bool byeSent_ = false;
};

// A provider whose connections fail as FailsAtFetch does, a stall on the session's clock (which
// the caller hands the provider).
ICloudMailProvider failingAt(DovecotPeer& peer, std::shared_ptr<FailsAtFetch::Where> where,
                             FailsAtFetch::How how,
                             std::shared_ptr<test::SteppedClock> sessionClock,
                             const Clock& clock = SystemClock::shared()) {
  return overWrapped(
      peer,
      [where, how, sessionClock](std::unique_ptr<ByteStream> stream) {
        return std::make_unique<FailsAtFetch>(std::move(stream), where, how, sessionClock);
      },
      clock);
}

struct FailingFetch {
  const char* name;
  const char* mailbox;
  const char* items;
};
constexpr FailingFetch kPlanningFetches[] = {
    {"the sizes of the sources", "INBOX", "(UID RFC822.SIZE)"},
    {"the arrival dates that plan a large sync", "INBOX", "(UID INTERNALDATE)"},
    {"the owner's Message-IDs in Sent", "Sent", "HEADER.FIELDS (MESSAGE-ID"},
};
constexpr std::pair<FailsAtFetch::How, const char*> kFailures[] = {
    {FailsAtFetch::How::drop, "drop"},
    {FailsAtFetch::How::bye, "BYE"},
    {FailsAtFetch::How::stall, "stall"},
};

// The number of messages stored under each Message-ID.
std::map<std::string, int> copiesById(NorlStore& store) {
  std::map<std::string, int> out;
  for (const auto& m : store.all<Message>()) ++out[m.messageIdHeader.value_or(m.subject)];
  return out;
}

// A drop, a BYE or a stall at a fetch that sizes or plans a sync costs only the message it names:
// the sync after it takes in the rest, the message is tried alone, and nothing is stored twice.
TEST(ICloudSync, ALinkFailingAtAPlanningFetchCostsOnlyThatMessage) {
  for (const auto& site : kPlanningFetches)
    for (const auto& [how, howName] : kFailures) {
      SCOPED_TRACE(std::string(site.name) + ", " + howName);
      Bed b;
      auto where =
          std::make_shared<FailsAtFetch::Where>(FailsAtFetch::Where{site.mailbox, site.items, 3});
      auto sessionClock = std::make_shared<test::SteppedClock>();
      auto provider = failingAt(b.peer, where, how, sessionClock);
      provider.sessionClock = sessionClock;
      provider.ingestBatch = 4;
      for (int i = 1; i <= 6; ++i) {
        const std::string n = std::to_string(i);
        b.peer.append("INBOX", mail("<p" + n + "@x>", "Topic " + n, "bob@b.test"));
        b.peer.append("Sent", mail("<o" + n + "@x>", "Mine " + n, test::kPeerUser), {"\\Seen"});
      }
      std::vector<std::string> errors;
      for (int i = 0; i < 4; ++i) {
        try {
          provider.sync(b.store, false, {});
          errors.push_back("");
        } catch (const ProviderError& e) {
          errors.push_back(e.what());
        }
      }
      EXPECT_EQ(errors.back(), "") << testing::PrintToString(errors);
      // The stall ended on the session's clock, as a real one ends when its minute is up.
      if (how == FailsAtFetch::How::stall)
        EXPECT_NE(errors.front().find("answers too slowly"), std::string::npos)
            << testing::PrintToString(errors);
      const auto copies = copiesById(b.store);
      EXPECT_EQ(copies.size(), 12u);
      for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
      EXPECT_NE(b.cursor(), "");
    }
}

// After a new inbox UIDVALIDITY, a drop, a BYE or a stall while one message's identifying fields
// are asked for costs only that message: the others are followed to their new UIDs, the match
// keeps its progress, and the message is followed too once it is read alone. Nothing is stored
// twice (those without a Message-ID included) and no conversation leaves the inbox meanwhile.
TEST(ICloudSync, ALinkFailingWhileMatchingANewUIDValidityCostsOnlyThatMessage) {
  for (const auto& [how, howName] : kFailures) {
    SCOPED_TRACE(howName);
    Bed b;
    for (int i = 1; i <= 6; ++i) {
      const std::string n = std::to_string(i);
      // The third has no Message-ID.
      std::string text = mail("<f" + n + "@x>", "Topic " + n, "bob@b.test");
      if (i == 3)
        text.erase(text.find("Message-ID:"),
                   text.find("\r\n", text.find("Message-ID:")) + 2 - text.find("Message-ID:"));
      b.peer.append("INBOX", text);
    }
    b.sync();
    ASSERT_EQ(b.store.all<Message>().size(), 6u);
    (void)b.peer.doveadm(
        {"mailbox", "update", "-u", test::kPeerUser, "--uid-validity", "4242", "INBOX"});
    auto where = std::make_shared<FailsAtFetch::Where>(
        FailsAtFetch::Where{"INBOX", "HEADER.FIELDS (MESSAGE-ID", 3});
    auto sessionClock = std::make_shared<test::SteppedClock>();
    auto provider = failingAt(b.peer, where, how, sessionClock);
    provider.sessionClock = sessionClock;
    std::vector<std::string> errors;
    for (int i = 0; i < 4; ++i) {
      try {
        provider.sync(b.store, IMAPCursor::parse(b.cursor())->boxes.at("inbox").validity != 4242,
                      {});
        errors.push_back("");
      } catch (const ProviderError& e) {
        errors.push_back(e.what());
      }
      for (const auto& c : b.store.all<Conversation>()) EXPECT_FALSE(c.archived) << i;
    }
    EXPECT_EQ(errors.back(), "") << testing::PrintToString(errors);
    const auto messages = b.store.all<Message>();
    EXPECT_EQ(messages.size(), 6u);
    for (const auto& m : messages)
      EXPECT_EQ(IMAPLocation::parse(m.providerMessageId).validity, 4242u) << m.subject;
    EXPECT_EQ(IMAPCursor::parse(b.cursor())->boxes.at("inbox").validity, 4242u);
  }
}

// Messages whose headers or source the server refuses are passed over: the rest and the mail after
// them are taken in and the cursor moves; a message whose source fails is stored with its
// headers. After a few tries the account says how many could not be read, and an hour later they
// are tried again and taken in once the server gives them.
TEST(ICloudSync, MessagesTheServerRefusesArePassedOverAndNamed) {
  Bed b;
  FixedClock clock(SystemClock::shared().now());
  auto headersOf = std::make_shared<std::atomic<uint32_t>>(2);
  auto sourceOf = std::make_shared<std::atomic<uint32_t>>(3);
  auto provider = overWrapped(
      b.peer,
      [&](std::unique_ptr<ByteStream> stream) {
        return std::make_unique<RefusedFetches>(std::move(stream), headersOf, sourceOf);
      },
      clock);
  for (int i = 1; i <= 4; ++i)
    b.peer.append("INBOX", mail("<r" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                "bob@b.test"));
  auto sync = [&] { return syncError(provider, b.store); };
  EXPECT_EQ(sync(), "");
  EXPECT_FALSE(b.message("<r2@x>"));
  const std::string body = "Hello  there,\r\n  see you.";
  for (const char* id : {"<r1@x>", "<r4@x>"}) EXPECT_EQ(b.message(id)->bodyText, body);
  ASSERT_TRUE(b.message("<r3@x>"));
  EXPECT_EQ(b.message("<r3@x>")->subject, "Topic 3");
  EXPECT_EQ(b.message("<r3@x>")->bodyText, "");
  EXPECT_NE(b.cursor(), "");

  b.peer.append("INBOX", mail("<r5@x>", "Topic 5", "bob@b.test"));
  EXPECT_EQ(sync(), "2 messages on the server could not be read");
  EXPECT_TRUE(b.message("<r5@x>"));
  EXPECT_EQ(sync(), "2 messages on the server could not be read");

  *headersOf = 0;
  *sourceOf = 0;
  clock.advance(UnreadableMessages::kRetryAfter + 1);
  EXPECT_EQ(sync(), "");
  EXPECT_EQ(b.message("<r2@x>")->subject, "Topic 2");
  EXPECT_EQ(b.message("<r3@x>")->bodyText, body);
  EXPECT_EQ(b.store.all<Message>().size(), 5u);
}

// A message given up as unreadable and then deleted on the server is no longer named by the next
// sync, an hour before it would be tried again.
TEST(ICloudSync, AGivenUpMessageDeletedOnTheServerIsNoLongerNamed) {
  Bed b;
  FixedClock clock(SystemClock::shared().now());
  auto headersOf = std::make_shared<std::atomic<uint32_t>>(2);
  auto none = std::make_shared<std::atomic<uint32_t>>(0);
  auto provider = overWrapped(
      b.peer,
      [&](std::unique_ptr<ByteStream> stream) {
        return std::make_unique<RefusedFetches>(std::move(stream), headersOf, none);
      },
      clock);
  for (int i = 1; i <= 3; ++i)
    b.peer.append("INBOX", mail("<x" + std::to_string(i) + "@x>", "Topic " + std::to_string(i),
                                "bob@b.test"));
  std::string error;
  for (int i = 0; i < 4 && error.empty(); ++i) error = syncError(provider, b.store);
  ASSERT_EQ(error, "1 message on the server could not be read");
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("2", "+FLAGS.SILENT", {"\\Deleted"});
    (void)client->command("EXPUNGE");
    client->logout();
  }
  EXPECT_EQ(syncError(provider, b.store), "");
  EXPECT_EQ(b.store.all<Message>().size(), 2u);
}

// Messages whose files on the server were cut short: the server ends the session when asked for
// them. The others, and the mail after them, are taken in over the next syncs, what can be read of
// the cut ones is stored, and the account names what could not be read (and that the rest went
// through).
TEST(ICloudSync, AMessageCutShortOnTheServerNeverStopsTheAccount) {
  Bed b;
  for (int i = 1; i <= 5; ++i)
    b.peer.append("INBOX", mail("<k" + std::to_string(i) + "@x>", "Item " + std::to_string(i),
                                "bob@b.test", "", std::string(4000, 'x') + "\r\n"));
  // k2 is cut inside its headers, k4 inside its body.
  const auto maildir = b.peer.dir() / "mail" / test::kPeerUser / "Maildir";
  for (const auto& [id, size] : {std::pair{"<k2@x>", 60}, {"<k4@x>", 1000}})
    for (const char* sub : {"new", "cur"})
      for (const auto& entry : std::filesystem::directory_iterator(maildir / sub)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text.find(id) != std::string::npos) std::filesystem::resize_file(entry.path(), size);
      }
  std::vector<std::string> errors;
  for (int i = 0; i < 6; ++i) {
    try {
      b.sync();
      errors.push_back("");
    } catch (const ProviderError& e) {
      errors.push_back(e.what());
    }
  }
  for (const char* id : {"<k1@x>", "<k3@x>", "<k5@x>"}) EXPECT_TRUE(b.message(id)) << id;
  ASSERT_TRUE(b.message("<k4@x>"));
  EXPECT_EQ(b.message("<k4@x>")->subject, "Item 4");
  EXPECT_FALSE(b.message("<k2@x>"));
  // k2 could not be read at all, k4's source could not be read.
  EXPECT_EQ(errors.back(), "2 messages on the server could not be read");
  // The rest went through: the account shows when it last did.
  EXPECT_TRUE(b.store.get<Account>("acct")->lastSyncAt);
  EXPECT_NE(b.cursor(), "");

  b.peer.append("INBOX", mail("<k6@x>", "Item 6", "bob@b.test"));
  EXPECT_THROW(b.sync(), ProviderError);
  EXPECT_TRUE(b.message("<k6@x>"));
}

// Large mail syncs: the bodies asked for do not count against what one command may gather, and
// body fetches are cut by the sizes the server announced, so one command stays small.
TEST(ICloudSync, LargeMessagesAreFetchedInCommandsCutByTheirSize) {
  Bed b;
  auto sent = std::make_shared<std::string>();
  auto provider = overWrapped(
      b.peer,
      [&](std::unique_ptr<ByteStream> stream) {
        return std::make_unique<SearchAnswers>(
            std::move(stream),
            std::make_shared<std::atomic<SearchAnswers::Form>>(SearchAnswers::Form::plain), sent);
      },
      SystemClock::shared(),
      [](IMAPClient& client) { client.maxUntaggedBytes = 128 * 1024; });  // below one message
  provider.bodyBatchBytes = 300 * 1024;
  std::string attachment;
  for (int line = 0; line < 2600; ++line) attachment += std::string(76, 'A') + "\r\n";
  for (int i = 1; i <= 3; ++i)
    b.peer.append("INBOX", mail("<big" + std::to_string(i) + "@x>", "Scan " + std::to_string(i),
                                "bob@b.test", "", "See the scan.\r\n\r\n" + attachment));
  provider.sync(b.store, false, {});
  for (int i = 1; i <= 3; ++i) {
    const auto m = b.message("<big" + std::to_string(i) + "@x>");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->bodyText.substr(0, 13), "See the scan.");
  }
  size_t bodyCommands = 0;
  for (size_t at = sent->find("BODY.PEEK[])"); at != std::string::npos;
       at = sent->find("BODY.PEEK[])", at + 1))
    ++bodyCommands;
  EXPECT_EQ(bodyCommands, 3u);
}

// The process's resident bytes now.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A sync whose new messages bring many large sources holds a bounded part of them at a time:
// twelve scans of 3 MiB each (36 MiB), under a bound of 8 MiB a sync, raise the peak resident
// size by far less than their sum, and every scan still comes with its source.
TEST(ICloudSync, ManyLargeMessagesInOneSyncAreHeldABatchAtATime) {
  Bed b;
  b.provider.syncBodyBytes = size_t{8} << 20;
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->logout();
  }
  std::string scan;
  for (int line = 0; line < 41000; ++line) scan += std::string(76, 'Q') + "\r\n";
  const auto cur = b.peer.dir() / "mail" / test::kPeerUser / "Maildir" / "cur";
  constexpr int kScans = 12;
  for (int i = 0; i < kScans; ++i) {
    const auto file =
        cur / (std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".scan:2,");
    std::ofstream(file, std::ios::binary)
        << "From: bob@b.test\r\nTo: alice@example.test\r\nSubject: Scan " << i
        << "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <scan" << i
        << "@x>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nThe scan.\r\n--b\r\nContent-Type: "
           "application/pdf; name=scan.pdf\r\nContent-Disposition: attachment; "
           "filename=scan.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        << scan << "--b--\r\n";
    if (getuid() == 0) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
  }
  returnFreeMemory();
  const size_t before = residentBytes();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  b.sync();
  done = true;
  sampler.join();
  for (int i = 0; i < kScans; ++i) {
    const auto m = b.message("<scan" + std::to_string(i) + "@x>");
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->bodyText, "The scan.");
    ASSERT_EQ(m->attachments.size(), 1u);
  }
#ifndef __SANITIZE_ADDRESS__
  // AddressSanitizer holds freed blocks back in its quarantine: there the resident size measures
  // that, not what the sync holds.
  EXPECT_LT(peak - before, size_t{24} << 20) << "peak growth in MiB: " << ((peak - before) >> 20);
#endif
}

// A slow link on loopback between a client and the server: the server's bytes go on in small
// pieces, and each piece moves the link's clock on by the time it takes at the link's rate. A
// client on that clock sees the times a slow link gives it, without the test waiting for them.
// A real slow link holds no more than the client has read: the link runs at most kLead bytes ahead
// of the client's last look at its clock, else a client kept off the processor (a loaded machine)
// would find minutes of link time gone between two reads of bytes long since delivered.
class SlowLink {
 public:
  SlowLink(int serverPort, double bytesPerSecond) : serverPort_(serverPort), rate_(bytesPerSecond) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      throw std::runtime_error("the slow link cannot listen");
    port_ = ntohs(at.sin_port);
    acceptor_ = std::thread([this] { accept(); });
  }
  ~SlowLink() {
    {
      std::lock_guard lock(paceMutex_);
      closing_ = true;
    }
    looked_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listener_);
  }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] double secondsTaken() const { return taken_.load() / 1e9; }
  [[nodiscard]] std::chrono::steady_clock::time_point now() {
    {
      std::lock_guard lock(paceMutex_);
      seen_ = pushed_;
    }
    looked_.notify_all();
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(taken_.load());
  }

 private:
  void accept() {
    for (int client; (client = ::accept(listener_, nullptr, nullptr)) >= 0;) {
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(static_cast<uint16_t>(serverPort_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.insert(open_.end(), {client, server});
      pumps_.emplace_back([this, client, server] { pump(client, server, false); });
      pumps_.emplace_back([this, client, server] { pump(server, client, true); });
    }
  }
  void pump(int from, int to, bool slow) {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const ssize_t piece = slow ? std::min<ssize_t>(kPiece, got - at) : got - at;
        if (slow) {
          std::unique_lock lock(paceMutex_);
          // Bounded only against a client that never looks (no command under way): a hang guard.
          looked_.wait_for(lock, std::chrono::seconds(1),
                           [&] { return closing_ || pushed_ - seen_ < kLead; });
          pushed_ += piece;
          taken_ += static_cast<int64_t>(1e9 * static_cast<double>(piece) / rate_);
        }
        const ssize_t put =
            ::send(to, buffer.data() + at, static_cast<size_t>(piece), MSG_NOSIGNAL);
        if (put <= 0) return;
        at += put;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  static constexpr ssize_t kPiece = 1024;
  static constexpr int64_t kLead = 64 * 1024;
  int serverPort_;
  double rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int64_t> taken_{0};  // nanoseconds the link's pieces took
  std::mutex paceMutex_;
  std::condition_variable looked_;
  int64_t pushed_ = 0;  // bytes put on the slow side
  int64_t seen_ = 0;    // of those, put on before the client's last look at the clock
  bool closing_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;
  std::vector<int> open_;
};

// A throttled mobile plan, 32 KiB/s: a 5.4 MiB message takes about three minutes to come, longer
// than any deadline fixed by its size would allow, and it is waited for while bytes keep coming.
TEST(ICloudSync, ASlowLinkThatKeepsMovingIsWaitedFor) {
  Bed b;
  std::string scan;
  for (int line = 0; line < 72000; ++line) scan += std::string(76, 'A') + "\r\n";
  b.peer.append("INBOX", mail("<scan@x>", "The scan", "bob@b.test", "", "Scanned.\r\n\r\n" + scan));
  SlowLink link(b.peer.port(), 32 * 1024);
  ICloudMailProvider provider(
      "acct", nullptr, [] { return std::string(test::kPeerPassword); },
      [&](std::stop_token stop) {
        auto client = ICloudMailProvider::defaultConnection(
            "127.0.0.1", static_cast<uint16_t>(link.port()), b.peer.trust())(stop);
        client->now = [&link] { return link.now(); };
        return client;
      });
  provider.sync(b.store, false, {});
  const auto m = b.message("<scan@x>");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bodyText.substr(0, 8), "Scanned.");
  EXPECT_GT(link.secondsTaken(), 170.0);
}

// A message flagged \Deleted in another client is out of the inbox, or never taken in when it
// came flagged; once the flag is taken away it is taken in (once) and back in the inbox.
TEST(ICloudChanges, AMessageRestoredFromDeletedComesBack) {
  Bed b;
  b.peer.append("INBOX", mail("<k@x>", "Kept", "bob@b.test"));
  b.peer.append("INBOX", mail("<d1@x>", "Deleted by mistake", "bob@b.test"));
  b.sync();
  ASSERT_TRUE(b.message("<d1@x>"));
  b.peer.append("INBOX", mail("<d2@x>", "Came deleted", "carol@c.test"), {"\\Deleted"});
  auto flag = [&](const char* operation) {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("2", operation, {"\\Deleted"});
    if (std::string(operation)[0] == '-') client->uidStore("3", operation, {"\\Deleted"});
    client->logout();
  };
  flag("+FLAGS.SILENT");
  b.sync();
  EXPECT_TRUE(b.conversationOf("<d1@x>")->archived);
  EXPECT_FALSE(b.message("<d2@x>"));
  b.sync();  // nothing changed: the watch holds

  flag("-FLAGS.SILENT");
  b.peer.append("INBOX", mail("<n@x>", "New", "dave@d.test"));
  b.sync();
  ASSERT_TRUE(b.message("<d2@x>"));
  EXPECT_FALSE(b.conversationOf("<d2@x>")->archived);
  EXPECT_FALSE(b.conversationOf("<d1@x>")->archived);
  EXPECT_FALSE(b.conversationOf("<k@x>")->archived);
  size_t copies = 0;
  for (const auto& m : b.store.all<Message>()) copies += m.messageIdHeader == "<d1@x>";
  EXPECT_EQ(copies, 1u);
  // Read elsewhere now, it follows the server again.
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("2,3", "+FLAGS.SILENT", {"\\Seen"});
    client->logout();
  }
  b.sync();
  EXPECT_FALSE(b.conversationOf("<d1@x>")->unread);
  EXPECT_FALSE(b.conversationOf("<d2@x>")->unread);
}

// A server that refuses command lines of 8 KiB and more, and an inbox whose UIDs have gaps (every
// other message expunged): each set of UIDs the sync names is long, and every sync must still go
// through, the first (whose batches are planned by arrival dates) and the ones after it (which
// refresh the mapped messages' state).
TEST(ICloudSync, SparseUIDsStayWithinTheServersLineLimit) {
  Bed b("", nullptr, ":memory:", "imap_max_line_length = 8192");
  b.provider.inboxLimit = 5000;
  constexpr int kMessages = 3600;
  fillInbox(b, kMessages);
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    std::vector<uint32_t> even;
    for (uint32_t uid = 2; uid <= kMessages; uid += 2) even.push_back(uid);
    client->uidStore(even, "+FLAGS.SILENT", {"\\Deleted"});
    (void)client->command("EXPUNGE");
    client->logout();
  }
  b.peer.append("Sent", mail("<s1@x>", "Plans", "alice@example.test"));
  b.sync();
  ASSERT_EQ(b.store.all<Conversation>().size(), static_cast<size_t>(kMessages / 2 + 1));

  auto read = messageIds(b, "1,3599");
  {
    auto client = b.peer.login();
    (void)client->select("INBOX");
    client->uidStore("1,3599", "+FLAGS.SILENT", {"\\Seen"});
    client->logout();
  }
  b.peer.append("INBOX", mail("<late@x>", "Later", "carol@c.test"));
  b.sync();
  EXPECT_TRUE(b.message("<late@x>"));
  EXPECT_FALSE(b.conversationOf(read[1])->unread);
  EXPECT_FALSE(b.conversationOf(read[3599])->unread);
  b.peer.append("INBOX", mail("<later@x>", "Even later", "carol@c.test"));
  b.sync();
  EXPECT_TRUE(b.message("<later@x>"));
}

// The refresh asks about every mapped message once, in order, in runs of at most the batch, and
// no run's set of UIDs is longer than one command may be: a sparse inbox's set is long.
TEST(ICloudChanges, TheRefreshRunsCoverTheMapAndFitACommand) {
  struct Case {
    const char* name;
    std::vector<uint32_t> uids;
    size_t batch;
  };
  std::vector<uint32_t> dense(25000), sparse, mixed;
  std::iota(dense.begin(), dense.end(), 1u);
  for (uint32_t u = 4000000000u; sparse.size() < 5000; u += 2) sparse.push_back(u);
  for (uint32_t u = 1; mixed.size() < 9000; u += (u % 7 == 0) ? 3 : 1) mixed.push_back(u);
  const std::vector<Case> cases{
      {"empty", {}, 10000},        {"one", {42}, 10000},
      {"dense", dense, 10000},     {"sparse ten-digit UIDs", sparse, 10000},
      {"mixed runs", mixed, 2000}, {"batch of zero asks one at a time", {1, 2, 3}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InboxMap map;
    for (uint32_t uid : c.uids) map.assign(uid, "id" + std::to_string(uid));
    const auto runs = ICloudMailProvider::refreshRuns(map, c.batch);
    std::vector<uint32_t> asked;
    for (const auto& run : runs) {
      ASSERT_FALSE(run.empty());
      EXPECT_LE(run.size(), std::max<size_t>(c.batch, 1));
      EXPECT_LE(IMAPClient::uidSet(run).size(), IMAPClient::kMaxSetBytes);
      asked.insert(asked.end(), run.begin(), run.end());
    }
    EXPECT_EQ(asked, c.uids);
  }
  EXPECT_EQ(ICloudMailProvider::refreshRuns(InboxMap(), 10000).size(), 0u);
  InboxMap denseMap;
  for (uint32_t uid : dense) denseMap.assign(uid, "x");
  EXPECT_EQ(ICloudMailProvider::refreshRuns(denseMap, 10000).size(), 3u);
}

TEST(ICloudSending, SubmitsAndFilesTheCopyInSent) {
  test::SMTPPeer smtpPeer;
  auto submitter = std::make_shared<smtp::ICloudSMTP>(
      "127.0.0.1", static_cast<uint16_t>(smtpPeer.port()), smtpPeer.trust());
  Bed b("", submitter);
  Draft draft;
  draft.id = "d1";
  draft.accountId = "acct";
  draft.to = {Person("Bob", "bob@b.test")};
  draft.cc = {Person("Bob again", "bob@b.test"), Person("", "carol@c.test")};
  draft.subject = "Lunch";
  draft.body = "Noon?";
  const Message sent = b.provider.send(draft, b.store);
  EXPECT_EQ(
      smtpPeer.envelope(1).find(R"("to": ["bob@b.test", "carol@c.test"])") != std::string::npos,
      true)
      << smtpPeer.envelope(1);
  const auto at = IMAPLocation::parse(sent.providerMessageId);
  EXPECT_EQ(at.mailbox, "Sent");
  EXPECT_EQ(at.validity, b.validity("Sent"));
  EXPECT_EQ(at.uid, 1u);
  EXPECT_EQ(b.store.value("imap.mid:acct:" + *sent.messageIdHeader), sent.conversationId);
  // Its body mark comes with the message, when the outbox stores it: a send whose message is not
  // stored leaves none behind.
  EXPECT_FALSE(b.store.value("body:" + sent.id));
  EXPECT_TRUE(sent.isFromMe);
  EXPECT_EQ(uidsIn(b.peer, "Sent").size(), 1u);

  // With the IMAP side refusing, the message still counts as sent.
  ICloudMailProvider noCopy(
      "acct", submitter, [] { return std::string(test::kPeerPassword); },
      [](std::stop_token) -> std::unique_ptr<IMAPClient> { throw ProviderError::offline("down"); });
  EXPECT_EQ(noCopy.send(draft, b.store).providerMessageId, "||");
}

// The submission server took the message but the link dropped before its verdict: the copy is
// filed in Sent all the same, and the owner is told it may have been sent and where its copy is.
TEST(ICloudSending, AMessageWhoseVerdictNeverCameIsFiledInSent) {
  struct LostVerdict : smtp::MailSubmitting {
    void submit(const std::string&, const std::vector<std::string>&, const mime::Bytes&,
                const std::string&, const std::string&) override {
      throw ProviderError::failed(smtp::kMayHaveBeenSent);
    }
  };
  Bed b("", std::make_shared<LostVerdict>());
  Draft draft;
  draft.id = "d1";
  draft.accountId = "acct";
  draft.to = {Person("Bob", "bob@b.test")};
  draft.subject = "Lunch";
  draft.body = "Noon?";
  try {
    (void)b.provider.send(draft, b.store);
    ADD_FAILURE() << "sent";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed);
    EXPECT_NE(e.message().find("may have been sent: its copy is in Sent, unconfirmed"),
              std::string::npos)
        << e.what();
  }
  EXPECT_EQ(uidsIn(b.peer, "Sent").size(), 1u);
  b.sync();
  const auto filed = b.store.all<Message>();
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_TRUE(filed[0].isFromMe);
  EXPECT_EQ(filed[0].subject, "Lunch");
}

// Sent again after the verdict was lost: the copy filed the first time stands for the message,
// which keeps its one conversation; that copy, Norl's own, never passes for proof it left.
TEST(ICloudSending, ASendRetriedAfterALostVerdictKeepsOneCopyAndOneConversation) {
  struct VerdictLostOnce : smtp::MailSubmitting {
    int submitted = 0;
    void submit(const std::string&, const std::vector<std::string>&, const mime::Bytes&,
                const std::string&, const std::string&) override {
      if (++submitted == 1) throw ProviderError::failed(smtp::kMayHaveBeenSent);
    }
  };
  auto submitter = std::make_shared<VerdictLostOnce>();
  Bed b("", submitter);
  Draft draft;
  draft.id = "d1";
  draft.accountId = "acct";
  draft.to = {Person("Bob", "bob@b.test")};
  draft.subject = "Lunch";
  draft.body = "Noon?";
  draft.messageIdHeader = "<once-1@example.test>";
  EXPECT_THROW((void)b.provider.send(draft, b.store), ProviderError);
  b.sync();
  const auto filed = b.message("<once-1@example.test>");
  ASSERT_TRUE(filed);
  EXPECT_EQ(b.provider.findSentMessage("<once-1@example.test>", b.store).outcome,
            SentMailLookup::Outcome::notKnown);

  const Message sent = b.provider.send(draft, b.store);
  EXPECT_EQ(submitter->submitted, 2);
  EXPECT_EQ(uidsIn(b.peer, "Sent").size(), 1u);
  EXPECT_EQ(sent.conversationId, filed->conversationId);
  EXPECT_EQ(sent.id, filed->id);
  EXPECT_EQ(sent.providerMessageId, filed->providerMessageId);
  // Confirmed now: the sent mail tells again.
  EXPECT_EQ(b.provider.findSentMessage("<once-1@example.test>", b.store).outcome,
            SentMailLookup::Outcome::found);
}

TEST(ICloudSearch, TextOnTheServerIncludingQuotesAndAccents) {
  Bed b;
  b.peer.append("INBOX", mail("<q1@x>", "Quote", "bob@b.test", "", "He said \"ship it\" \\o/"));
  b.peer.append("INBOX",
                mail("<q2@x>", "Caf\xc3\xa9", "bob@b.test",
                     "Content-Type: text/plain; charset=utf-8\r\n", "Rendez-vous au caf\xc3\xa9"));
  b.peer.append("Archive", mail("<q3@x>", "Old lunch", "bob@b.test", "", "lunch long ago"));
  EXPECT_EQ(b.provider.serverSearch("\"ship it\" \\o/", b.store).size(), 1u);
  ASSERT_TRUE(b.message("<q1@x>"));
  const auto accented = b.provider.serverSearch("caf\xc3\xa9", b.store);
  ASSERT_TRUE(b.conversationOf("<q2@x>"));
  EXPECT_EQ(accented, std::vector<std::string>{b.conversationOf("<q2@x>")->id});
  const auto archived = b.provider.serverSearch("lunch", b.store);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(b.store.get<Conversation>(archived[0])->archived);
}

TEST(ICloudSending, TheSentMailboxTellsWhetherAMessageLeft) {
  Bed b;
  b.peer.append("Sent", mail("<left-1@norl.test>", "Lunch", std::string(test::kPeerUser)));
  const SentMailLookup found = b.provider.findSentMessage("<left-1@norl.test>", b.store);
  ASSERT_EQ(found.outcome, SentMailLookup::Outcome::found);
  ASSERT_TRUE(found.message);
  EXPECT_TRUE(found.message->isFromMe);
  EXPECT_EQ(found.message->subject, "Lunch");
  // Handed back as stored, so the outbox keeps one copy.
  EXPECT_EQ(b.message("<left-1@norl.test>")->id, found.message->id);

  EXPECT_EQ(b.provider.findSentMessage("<never-left@norl.test>", b.store).outcome,
            SentMailLookup::Outcome::notFound);
}

}  // namespace
}  // namespace norl::imap

namespace norl::imap {
namespace {

class OnePassword final : public accounts::AccountSecretStoring {
 public:
  std::optional<std::string> get(const std::string& name) override {
    return name == Keychain::icloudPassword("acct")
               ? std::optional<std::string>(test::kPeerPassword)
               : std::nullopt;
  }
  void set(const std::string&, const std::string&) override {}
  void remove(const std::string&) override {}
};

// An IMAP account built by the provider factory talks to the servers its record names.
TEST(ICloudAccountServers, TheRecordNamesTheServersTheFactoryUses) {
  DovecotPeer imapPeer;
  test::SMTPPeer smtpPeer;
  // The two peers' certificates come from two test authorities: trust both.
  test::TempDir dir;
  const auto bundle = dir.path() / "authorities.pem";
  {
    std::ofstream out(bundle);
    for (const auto& file : {imapPeer.trust().caFile, smtpPeer.trust().caFile})
      out << std::ifstream(file).rdbuf() << "\n";
  }
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  localcal::VdirCalendarStore calendars{dir.path() / "calendars", clock,
                                        localcal::VdirCalendarStore::Watching::off};
  ProviderRegistry registry;
  ProviderFactory::install(registry, store, std::make_shared<OnePassword>(), calendars, queue,
                           google::GoogleSessions::shared(), TLSTrust{bundle.string()});

  Account account("acct", AccountKind::icloud, test::kPeerUser, "Mail", AccountColor::icloud,
                  AccountStatus::ok, dateFromSeconds(0));
  account.imapHost = "127.0.0.1";
  account.imapPort = static_cast<uint16_t>(imapPeer.port());
  account.smtpHost = "127.0.0.1";
  account.smtpPort = static_cast<uint16_t>(smtpPeer.port());
  store.save(account);
  // The servers survive the round trip through the store.
  const auto stored = store.get<Account>("acct");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->imapPort, account.imapPort);
  EXPECT_EQ(stored->smtpHost, "127.0.0.1");

  imapPeer.append("INBOX", mail("<hello@x>", "Hello", "bob@b.test"));
  auto provider = registry.mail(*stored);
  ASSERT_TRUE(provider);
  provider->sync(store, true, {});
  bool found = false;
  for (const auto& c : store.all<Conversation>())
    for (const auto& m : store.children<Message>(c.id)) found |= m.messageIdHeader == "<hello@x>";
  EXPECT_TRUE(found);

  Draft draft;
  draft.id = "d1";
  draft.accountId = "acct";
  draft.to = {Person("Bob", "bob@b.test")};
  draft.subject = "Lunch";
  draft.body = "Noon?";
  provider->send(draft, store);
  EXPECT_NE(smtpPeer.message(1).find("Subject: Lunch"), std::string::npos);
}

// Without servers of its own an account uses iCloud's, and the record's JSON carries no keys
// for them.
TEST(ICloudAccountServers, UnsetServersAreNotWritten) {
  Account account("a", AccountKind::icloud, "x@icloud.com", "iCloud", AccountColor::icloud,
                  AccountStatus::ok, dateFromSeconds(0));
  const std::string json = encodeJson(account);
  EXPECT_EQ(json.find("imapHost"), std::string::npos) << json;
  account.smtpPort = 465;
  const auto back = decodeJson<Account>(encodeJson(account));
  EXPECT_EQ(back.smtpPort, std::optional<uint16_t>(465));
  EXPECT_FALSE(back.imapHost);
}

// A connection that runs `meanwhile` once, right after the client sends a command holding
// `words`: what another writer (a sync, a body load, a removal) does while an answer is on its way.
class DuringCommand : public Delegating {
 public:
  DuringCommand(std::unique_ptr<ByteStream> inner, std::string words,
                std::function<void()>* meanwhile)
      : Delegating(std::move(inner)), words_(std::move(words)), meanwhile_(meanwhile) {}
  void send(std::string_view bytes) override {
    inner_->send(bytes);
    if (*meanwhile_ && bytes.find(words_) != std::string_view::npos)
      std::exchange(*meanwhile_, nullptr)();
  }

 private:
  std::string words_;
  std::function<void()>* meanwhile_;
};

// Opening a conversation loads its bodies over the network while syncs go on: the body is added
// to the message as the store holds it when it arrives. A location a sync recorded meanwhile
// stays, and a message removed meanwhile (its account removed, or gone from the server) is not
// brought back.
TEST(ICloudBodies, ABodyArrivingLateKeepsWhatChangedMeanwhile) {
  Bed b;
  b.peer.append("INBOX", mail("<late@x>", "Late", "bob@b.test", "", "The body"));
  b.provider.prefetchBodies = 0;
  b.sync();
  const Message before = *b.message("<late@x>");
  std::function<void()> meanwhile;
  auto provider = overWrapped(b.peer, [&](std::unique_ptr<ByteStream> stream) {
    return std::make_unique<DuringCommand>(std::move(stream), "BODY.PEEK[]", &meanwhile);
  });

  meanwhile = [&] {
    b.store.update<Message>(before.id, [](Message& m) { m.providerMessageId += "-moved"; });
  };
  provider.loadMessages(*b.store.get<Conversation>(before.conversationId), b.store);
  const auto after = b.store.get<Message>(before.id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->providerMessageId, before.providerMessageId + "-moved")
      << "the body's save put back the location read before the fetch";
  EXPECT_EQ(after->bodyText, "The body");

  b.store.removeValue("body:" + before.id);
  b.store.save(before);
  meanwhile = [&] { b.store.remove<Message>(before.id); };
  provider.loadMessages(*b.store.get<Conversation>(before.conversationId), b.store);
  EXPECT_FALSE(b.store.get<Message>(before.id)) << "a message removed meanwhile came back";
  EXPECT_FALSE(b.store.value("body:" + before.id));
}

// A move records the message's new place on the message as the store holds it when the server
// answers: a body loaded meanwhile (the owner opened the conversation and archived it at once)
// stays, where the move's copy read before the command once put the bodiless message back.
TEST(ICloudChanges, AMoveKeepsABodyLoadedWhileItWasOnItsWay) {
  for (const char* caps : {"", "IMAP4rev1 LITERAL+ SPECIAL-USE UIDPLUS"}) {
    SCOPED_TRACE(*caps ? "without MOVE" : "with MOVE");
    Bed b(caps);
    b.peer.append("INBOX", mail("<mv@x>", "Plans", "bob@b.test", "", "The body"));
    b.provider.prefetchBodies = 0;
    b.sync();
    const Message before = *b.message("<mv@x>");
    ASSERT_EQ(before.bodyText, "");
    std::function<void()> meanwhile = [&] {
      b.store.update<Message>(before.id, [](Message& m) { m.bodyText = "The body"; });
      b.store.setValue("1", "body:" + before.id);
    };
    auto provider = overWrapped(b.peer, [&](std::unique_ptr<ByteStream> stream) {
      return std::make_unique<DuringCommand>(std::move(stream), *caps ? "UID COPY" : "UID MOVE",
                                             &meanwhile);
    });
    provider.apply({.archived = true}, *b.conversationOf("<mv@x>"), b.store);
    ASSERT_FALSE(meanwhile) << "the move was not sent";
    const auto after = b.store.get<Message>(before.id);
    ASSERT_TRUE(after);
    EXPECT_EQ(IMAPLocation::parse(after->providerMessageId).mailbox, "Archive");
    EXPECT_EQ(after->bodyText, "The body") << "the move put back the message without its body";
  }
}

}  // namespace
}  // namespace norl::imap
