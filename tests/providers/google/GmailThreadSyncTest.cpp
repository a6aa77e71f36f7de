/*
 * Exercises how Gmail threads become stored conversations, using a fake Gmail server, a store and
 * a clock held together by one GmailBed. A test places threads in the fake server, runs
 * syncThread, then reads the store or the recorded calls to see what was written, removed or
 * fetched. Rules that need no store are checked through mapThread, which turns a thread into its
 * synced form directly. Tests build a new bed wherever an earlier conversation or cached label
 * would change the outcome.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/models/Message.h"
#include "providers/google/support/GmailBed.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/MailIndex.h"

namespace norl::google {
namespace {

namespace fs = std::filesystem;
using testing::FakeGmail;
using testing::GmailBed;
using Strings = std::vector<std::string>;

GmailMessage threadMsg(const std::string& id, Strings labels,
                       const std::string& from = "ana@x.com") {
  return FakeGmail::message(id, "t", std::move(labels), from, "Plans", 1'700'000'000'000);
}

// Goes from the thread id to the conversation id through the index, then loads the record. The
// result is empty both when the index has no entry and when the entry has no record.
std::optional<Conversation> stored(GmailBed& bed, const std::string& thread) {
  auto id = MailIndex::conversationId(bed.store, "acct", thread);
  return id ? bed.store.get<Conversation>(*id) : std::nullopt;
}

TEST(GmailThreadSyncTest, AThreadGoneFromTheServerTakesItsConversationAlong) {
  GmailBed bed;
  bed.gmail.add(FakeGmail::thread("t", {threadMsg("m1", {"INBOX"}), threadMsg("m2", {"INBOX"})}));
  const auto c = bed.provider.syncThread("t", bed.store, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(bed.store.children<Message>(c->id).size(), 2u);

  // Their bodies were read and an attachment downloaded.
  std::vector<std::string> ids;
  // Ids and folders are collected while the messages still exist; after the removal the store can
  // no longer list them.
  std::vector<fs::path> folders;
  for (const auto& m : bed.store.children<Message>(c->id)) {
    bed.store.setValue(std::string("1"), MailIndex::bodyKey(m.id));
    ids.push_back(m.id);
    folders.push_back(AttachmentFiles::baseDirectory() / AttachmentFiles::sanitize(m.id));
    fs::create_directories(folders.back());
    std::ofstream(folders.back() / "plan.pdf") << "%PDF";
  }

  // From here the fake server reports the thread as gone, so the next sync has to remove what the
  // first one stored.
  bed.gmail.gone = {"t"};
  EXPECT_FALSE(bed.provider.syncThread("t", bed.store, false));
  EXPECT_FALSE(bed.store.get<Conversation>(c->id));
  EXPECT_TRUE(bed.store.children<Message>(c->id).empty());
  // Nothing of its messages stays behind.
  for (const auto& id : ids) EXPECT_FALSE(bed.store.value(MailIndex::bodyKey(id))) << id;
  // The whole folder must be gone, not just the file in it.
  for (const auto& folder : folders) EXPECT_FALSE(fs::exists(folder)) << folder;
  // Gone and never known: nothing to do, no error.
  bed.gmail.gone.insert("never");
  EXPECT_FALSE(bed.provider.syncThread("never", bed.store, false));
}

TEST(GmailThreadSyncTest, ANewThreadIsTakenInOnlyWithInboxOrSentUnlessAskedFor) {
  // One case of the table: written says whether a conversation is expected at all, and archived is
  // compared only when it is.
  struct Row {
    const char* name;
    std::vector<GmailMessage> messages;
    bool createIfMissing;
    bool written;
    bool archived;
  };
  const Row rows[] = {
      {"only other labels", {threadMsg("m", {"IMPORTANT", "Label_1"})}, false, false, false},
      {"the same, found by search", {threadMsg("m", {"IMPORTANT", "Label_1"})}, true, true, true},
      {"sent only", {threadMsg("m", {"SENT"}, "me@example.org")}, false, true, true},
      {"the only INBOX message is a draft",
       {threadMsg("m1", {"SENT"}), threadMsg("d", {"DRAFT", "INBOX"})},
       false,
       true,
       true},
      {"every message a draft", {threadMsg("d", {"DRAFT", "INBOX"})}, false, false, false},
  };
  for (const auto& row : rows) {
    // A new bed for each row keeps the thread unknown; a conversation left by an earlier row would
    // make it an update, not a first sight.
    GmailBed bed;
    bed.gmail.add(FakeGmail::thread("t", row.messages));
    const auto c = bed.provider.syncThread("t", bed.store, row.createIfMissing);
    EXPECT_EQ(c.has_value(), row.written) << row.name;
    // An empty result must also mean an empty store, so a conversation written but not returned is
    // caught here.
    if (!c) {
      EXPECT_FALSE(stored(bed, "t")) << row.name;
      continue;
    }
    // A draft's labels do not count: with m1 in SENT and the draft d in INBOX, the thread still
    // maps as archived.
    EXPECT_EQ(bed.provider.mapThread(FakeGmail::thread("t", row.messages)).archived, row.archived)
        << row.name;
    // Drafts are left out of the stored messages as well, so of m1 and d only m1 may appear.
    for (const auto& m : bed.store.children<Message>(c->id))
      EXPECT_NE(m.providerMessageId, "d") << row.name;
  }
}

TEST(GmailThreadSyncTest, OnlyTheSentLabelMakesAMessageTheOwners) {
  GmailBed bed;
  GmailMessage unlabelled = threadMsg("none", {});
  // Clearing the optional makes the label list absent, which is a different input from the empty
  // list passed above.
  unlabelled.labelIds.reset();
  bed.gmail.add(FakeGmail::thread(
      "t", {threadMsg("sent", {"SENT"}, "Me <ME@Example.org>"),
            // A From that names the owner is the sender's to choose.
            threadMsg("forged", {"INBOX", "UNREAD"}, "me@example.org"), unlabelled}));
  const auto c = bed.provider.syncThread("t", bed.store, true);
  ASSERT_TRUE(c);
  std::map<std::string, Message> byId;
  // Keyed by the provider's id so that the checks do not depend on the order in which the store
  // returns messages.
  for (auto& m : bed.store.children<Message>(c->id)) byId[m.providerMessageId] = m;
  EXPECT_TRUE(byId.at("sent").isFromMe);
  EXPECT_FALSE(byId.at("forged").isFromMe);
  EXPECT_FALSE(byId.at("none").isFromMe);
  // One unread message is enough: only "forged" carries UNREAD.
  EXPECT_TRUE(c->unread);
}

TEST(GmailThreadSyncTest, AnUnknownUserLabelRefreshesTheCacheOnce) {
  GmailBed bed;
  // Fills the label cache before Label_9 exists on the server, which makes that label unknown to
  // the cache afterwards.
  bed.provider.refreshLabels();
  bed.gmail.labels.push_back({"Label_9", "Travel", "user"});
  bed.gmail.add(
      FakeGmail::thread("t", {threadMsg("m", {"INBOX", "Label_9", "Label_1", "Label_404"})}));
  // Drops the record of the refresh above, so the list below holds only what syncThread itself
  // requested.
  bed.gmail.clearCalls();
  const auto c = bed.provider.syncThread("t", bed.store, false);
  // Label_9 and Label_404 are both unknown, yet the labels are fetched once for the thread.
  EXPECT_EQ(bed.gmail.callLines(), (Strings{"GET /threads/t", "GET /labels"}));
  ASSERT_TRUE(c);
  std::set<std::string> labels(c->labels.begin(), c->labels.end());
  // Label_404 is still unknown after the refresh and is left out; INBOX gives no visible label
  // either.
  EXPECT_EQ(labels, (std::set<std::string>{"Travel", "Clients"}));

  // System labels the empty cache lacks never cause a refresh.
  GmailBed fresh;
  fresh.gmail.add(FakeGmail::thread("t", {threadMsg("m", {"INBOX", "CATEGORY_UPDATES"})}));
  const auto d = fresh.provider.syncThread("t", fresh.store, false);
  EXPECT_EQ(fresh.gmail.callLines(), (Strings{"GET /threads/t"}));
  EXPECT_TRUE(d->labels.empty());
}

TEST(GmailThreadSyncTest, MappingOfDatesSnippetsHintsAndContent) {
  GmailBed bed;
  GmailMessage dated = threadMsg("dated", {"INBOX"});
  dated.payload->headers->push_back({"Date", "Tue, 14 Nov 2023 22:13:20 +0000"});
  // Milliseconds as text: 1600000000123 becomes 1600000000.123 seconds. The Date header names
  // another moment, so the result shows that internalDate wins.
  dated.internalDate = "1600000000123";
  GmailMessage headerDate = threadMsg("header", {"INBOX"});
  headerDate.payload->headers->push_back({"Date", "Tue, 14 Nov 2023 22:13:20 +0000"});
  headerDate.internalDate = " 1600000000123";  // not a number as a whole
  GmailMessage undated = threadMsg("undated", {"INBOX"});
  // With neither an internalDate nor a Date header, the date falls back to the bed's clock.
  undated.internalDate.reset();
  GmailMessage mixed = threadMsg("mixed", {"INBOX"});
  // The type is matched regardless of case. There are no parts here, so the message gets an
  // attachment hint but no content.
  mixed.payload->mimeType = "MULTIPART/MIXED";
  GmailMessage full = threadMsg("full", {"INBOX"}, "ana@x.com");
  full.payload->mimeType = "multipart/mixed";
  full.payload->parts = std::vector<GmailPart>{FakeGmail::textPart("0", "Hello there")};
  full.snippet = "Tom &amp; Jerry";

  // Results are read by index below, so the messages have to come out in the order they went in.
  const SyncedThread t =
      bed.provider.mapThread(FakeGmail::thread("t", {dated, headerDate, undated, mixed, full}));
  ASSERT_EQ(t.messages.size(), 5u);
  EXPECT_EQ(toSeconds(t.messages[0].date), 1600000000.123);
  EXPECT_EQ(toSeconds(t.messages[1].date), 1700000000);
  EXPECT_EQ(t.messages[2].date, bed.clock.now());
  EXPECT_TRUE(t.messages[3].attachmentHint);
  EXPECT_FALSE(t.messages[3].content);
  ASSERT_TRUE(t.messages[4].content);
  EXPECT_EQ(t.messages[4].content->text, "Hello there");
  EXPECT_EQ(t.messages[4].snippet, "Tom & Jerry");
  EXPECT_EQ(t.messages[4].envelope.from->email, "ana@x.com");
  EXPECT_FALSE(t.partial);
  EXPECT_FALSE(t.unread);
  EXPECT_FALSE(t.archived);
  EXPECT_FALSE(t.trashed);
}

}  // namespace
}  // namespace norl::google
