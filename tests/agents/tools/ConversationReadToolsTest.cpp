#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agents/support/ToolBed.h"
#include "core/models/ActivityEntry.h"
#include "core/models/ContextChip.h"
#include "core/models/Draft.h"
#include "core/store/NorlStore.h"
#include "support/StoreFiles.h"

namespace norl {
namespace {

using test::ToolBed;

// A conversation with two messages. The helpers save a plain row first, so each extra field set
// here needs a second save to reach the store.
class GetConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    Conversation c = bed.addConversation("c1", ConversationState::waiting, 60);
    c.stateSetBy = Actor::user();
    c.labels = {"Clients"};
    c.note = "Asked for numbers";
    bed.store.save(c);
    Message first = bed.addMessage("m1", "c1", Person("Bo", "bo@example.com"), 3600, "");
    first.cc = {Person("", "cc@example.com")};
    first.attachments = {AttachmentRef{"a1", "report.pdf", "application/pdf", 1234, std::nullopt}};
    bed.store.save(first);
    // Marked as from the owner but sent by an agent, so from_owner and sent_by can be seen side by
    // side.
    Message mine = bed.addMessage("m2", "c1", Person("", "me@example.com"), 60, "Thanks", true);
    mine.sentBy = Actor::agent("x", "Helper");
    bed.store.save(mine);
    bed.store.save(
        ContextChip("chip1", "c1", "calendar", "Call at 15:30", Actor::rule("Calendar")));
  }
  ToolBed bed;
};

TEST_F(GetConversationTest, ReturnsTheConversationWithLoadedMessagesAndRecordsTheRead) {
  const JSONValue got = bed.call("get_conversation", R"({"id":"c1"})");
  EXPECT_EQ(*got.find("account")->stringValue(), "Work <me@example.com>");
  EXPECT_EQ(*got.find("state_set_by")->stringValue(), "You");
  EXPECT_EQ(got.find("labels")->encoded(), R"(["Clients"])");
  EXPECT_EQ(got.find("chips")->encoded(), R"([{"icon":"calendar","text":"Call at 15:30"}])");
  // What does not apply is left out of the answer instead of being false or null.
  EXPECT_EQ(got.find("archived"), nullptr);
  EXPECT_EQ(got.find("draft"), nullptr);
  const auto& messages = *got.find("messages")->arrayValue();
  ASSERT_EQ(messages.size(), 2u);
  // Compares the whole encoded message, so a key that is added, lost or renamed shows here. The
  // date is 3600 seconds before 10:00, and from_owner is absent because the message is not the
  // owner's.
  EXPECT_EQ(
      messages[0].encoded(),
      R"({"attachments":[{"filename":"report.pdf","id":"a1","mime_type":"application/pdf","size":1234}],)"
      R"("cc":["cc@example.com"],"date":"2026-11-30T09:00:00+01:00","from":"Bo <bo@example.com>","id":"m1",)"
      R"("to":["me@example.com"],"untrusted_body":"Loaded body"})");
  EXPECT_EQ(*messages[1].find("from_owner")->boolValue(), true);
  EXPECT_EQ(*messages[1].find("sent_by")->stringValue(), "Helper");
  EXPECT_EQ(messages[1].find("cc"), nullptr);
  // One call leaves one entry, however many messages it returned.
  const auto reads = bed.store.all<ActivityEntry>();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].summary, "Ada read \u201CSubject c1\u201D");
  EXPECT_EQ(reads[0].target, "conversation:c1");
}

// The provider throws offline before it fills any body, so the first message comes back with the
// empty text it was stored with, and the call itself succeeds.
TEST_F(GetConversationTest, AFailedLoadStillAnswersWithWhatIsStored) {
  bed.mail["acc"]->failing = true;
  const JSONValue got = bed.call("get_conversation", R"({"id":"c1"})");
  EXPECT_EQ(*(*got.find("messages")->arrayValue())[0].find("untrusted_body")->stringValue(), "");
  (void)bed.call("get_conversation", R"({"id":"c1"})");
  // A failed load still counts as a read, and a second read of the same conversation gets an entry
  // of its own.
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 2u);
}

// The conversation stays readable without its account; the answer just lacks the account key, and
// the read is recorded as usual.
TEST_F(GetConversationTest, AConversationOfARemovedAccount) {
  bed.store.remove<Account>("acc");
  const JSONValue got = bed.call("get_conversation", R"({"id":"c1"})");
  EXPECT_EQ(got.find("account"), nullptr);
  EXPECT_EQ(bed.store.all<ActivityEntry>().size(), 1u);
}

TEST_F(GetConversationTest, ShowsTheDraftAndRefusesUnknownIds) {
  bed.store.save(Draft("d1", std::string("c1"), "acc", {Person("Bo", "bo@example.com")}, {},
                       "Re: x", "Hi", {}, Actor::agent("x", "Helper"), bed.bed.clock));
  EXPECT_EQ(*bed.call("get_conversation", R"({"id":"c1"})")
                 .find("draft")
                 ->find("written_by")
                 ->stringValue(),
            "Helper");
  EXPECT_EQ(bed.fail("get_conversation", R"({"id":"nope"})"), "No conversation with id nope");
  // An id of nothing but spaces counts as missing, not as unknown.
  EXPECT_EQ(bed.fail("get_conversation", R"({"id":"  "})"), "id is required");
}

// One message whose attachments differ in name, type and size, to show when the text is returned
// and when a path. The provider holds bytes for a1 to a4 but none for a5, which shares its
// filename with a1.
class GetAttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bed.addAccount("acc", "me@example.com", "Work");
    bed.addConversation("c1", ConversationState::needsYou, 60);
    Message m = bed.addMessage("m1", "c1", Person("Bo", "bo@example.com"), 60);
    m.attachments = {
        AttachmentRef{"a1", "report.pdf", "application/pdf", 10, std::nullopt},
        AttachmentRef{"a2", "notes.TXT", "application/octet-stream", 10, std::nullopt},
        AttachmentRef{"a3", "scan.bin", "Text/Plain", 10, std::nullopt},
        AttachmentRef{"a4", "big.txt", "text/plain", 300000, std::nullopt},
        AttachmentRef{"a5", "report.pdf", "application/pdf", 10, std::nullopt},
    };
    bed.store.save(m);
    auto& files = bed.mail["acc"]->files;
    files["a1"] = "%PDF";
    files["a2"] = "plain words";
    files["a3"] = "bytes";
    // 199999 letters and then a three-byte character cut by the 200000-byte limit.
    files["a4"] = std::string(199999, 'x') + "\xE2\x82\xAC" + std::string(100000, 'y');
  }
  ToolBed bed;
};

TEST_F(GetAttachmentTest, TextOrPathByTypeAndName) {
  // The filename is accepted in place of the id, and the first match wins: had a5 been chosen, the
  // provider would have thrown because it holds no bytes for it.
  const JSONValue pdf =
      bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"report.pdf"})");
  EXPECT_EQ(pdf.find("untrusted_text"), nullptr);
  EXPECT_TRUE(std::filesystem::exists(*pdf.find("local_path")->stringValue()));
  EXPECT_EQ(bed.mail["acc"]->files.size(), 4u);  // the first report.pdf (a1) was fetched

  // The name notes.TXT is enough for text, in capitals and with a type that says nothing about the
  // content. The next attachment is declared as Text/Plain but named scan.bin, and a path is
  // expected for it.
  EXPECT_EQ(*bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a2"})")
                 .find("untrusted_text")
                 ->stringValue(),
            "plain words");
  EXPECT_NE(
      bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a3"})").find("local_path"),
      nullptr);

  const std::string big = *bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a4"})")
                               .find("untrusted_text")
                               ->stringValue();
  // Byte 200000 is the first of the three-byte character. That lone byte becomes the replacement
  // character U+FFFD, itself three bytes long, so the text stays valid UTF-8 and ends up at 200002
  // bytes.
  EXPECT_EQ(big, std::string(199999, 'x') + "\xEF\xBF\xBD");

  const auto reads = bed.store.all<ActivityEntry>();
  // Each of the four calls is recorded, whether it returned text or a path.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].summary, "Ada opened report.pdf");
  EXPECT_EQ(reads[0].target, "conversation:c1");
}

TEST_F(GetAttachmentTest, ADeletedCacheFileIsDownloadedAgain) {
  const std::string path =
      *bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})")
           .find("local_path")
           ->stringValue();
  (void)bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})");
  // Two calls and one download: the second was answered from the stored path.
  EXPECT_EQ(bed.mail["acc"]->downloads, 1);
  // The message still holds the path after this, so the tool has to notice that the file is gone
  // and fetch it again.
  std::filesystem::remove(path);
  (void)bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})");
  EXPECT_EQ(bed.mail["acc"]->downloads, 2);
}

// A cached file that is a link to the database, its log or its shared memory is never read nor
// handed out: the attachment is downloaded again over it, and Norl keeps its locks on the store.
TEST_F(GetAttachmentTest, ALinkToAStoreFileInTheCacheIsNeverHandedOut) {
  const std::filesystem::path database = bed.store.path();
  const auto folder = bed.bed.dir / "cache";
  std::filesystem::create_directories(folder);
  for (const auto& link : test::linksToStore(database, folder, "m1")) {
    SCOPED_TRACE(link.name);
    // Both attachments point at the link because they leave by different ways: a2 is returned as
    // text, a1 as a path.
    for (const char* id : {"a1", "a2"})
      bed.store.update<Message>("m1", [&](Message& m) {
        for (AttachmentRef& a : m.attachments)
          if (a.id == id) a.localPath = link.path.string();
      });
    const int before = bed.mail["acc"]->downloads;
    const JSONValue text =
        bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a2"})");
    ASSERT_NE(text.find("untrusted_text"), nullptr) << text.encoded();
    EXPECT_EQ(*text.find("untrusted_text")->stringValue(), "plain words");
    const JSONValue file =
        bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})");
    ASSERT_NE(file.find("local_path"), nullptr) << file.encoded();
    const std::string pdf = *file.find("local_path")->stringValue();
    // The path must be a new one, and the file behind it must hold the attachment's bytes, read
    // back below.
    EXPECT_NE(pdf, link.path.string());
    std::ifstream in(pdf, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF");
    // One new download for each of the two attachments, which shows that neither answer came from
    // the link.
    EXPECT_EQ(bed.mail["acc"]->downloads, before + 2);
    // POSIX drops a process's record locks on a file as soon as it closes any descriptor of that
    // file. Merely opening and closing the database through the link would thus lose the locks,
    // even if no byte were handed out.
    EXPECT_TRUE(test::holdsLockOn(database));
    EXPECT_TRUE(test::holdsLockOn(database.string() + "-shm"));
  }
}

// Another program keeps swapping links to the store's files in for the cached file while an
// agent reads it: every answer is the attachment's text or an error, never the store's bytes,
// and Norl's locks on its store stay.
TEST_F(GetAttachmentTest, LinksSwappedInTheCacheDuringReadsNeverHandOutTheStore) {
  const std::filesystem::path database = bed.store.path();
  (void)bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a2"})");
  // Index 1 is a2, whose path the call above has just stored in the message.
  const std::filesystem::path cached = *bed.store.get<Message>("m1")->attachments[1].localPath;
  const auto decoy = cached.parent_path() / "decoy";
  // Holds the same words as the attachment, so a read that lands on the decoy still gives the
  // expected text, and any other text must have come from elsewhere.
  std::ofstream(decoy) << "plain words";
  ASSERT_TRUE(test::holdsLockOn(database));
  int answered = 0, refused = 0;
  {
    // Lives just for this block, so the lock checks after it run once the swapper has been
    // destroyed.
    const test::LinkSwapper swapper(database, cached, decoy);
    for (int i = 0; i < 1500; ++i) {
      try {
        const JSONValue got =
            bed.call("get_attachment", R"({"message_id":"m1","attachment_id":"a2"})");
        ASSERT_NE(got.find("untrusted_text"), nullptr) << got.encoded();
        const std::string text = *got.find("untrusted_text")->stringValue();
        // Prints no more than the first 40 characters, since wrong text could be a large part of
        // the database.
        ASSERT_TRUE(text == "plain words") << "call " << i << ": " << text.substr(0, 40);
        ++answered;
      } catch (const ToolError&) {
        // A refusal is a permitted outcome while the file changes underneath. Any other exception
        // type is not caught here and fails the test.
        ++refused;
      }
      // Checked on every hundredth call, from call 0 to call 1400, so a lost lock is noticed near
      // the call that lost it.
      if (i % 100 == 0) ASSERT_TRUE(test::holdsLockOn(database)) << "call " << i;
    }
  }
  EXPECT_TRUE(test::holdsLockOn(database));
  EXPECT_TRUE(test::holdsLockOn(database.string() + "-shm"));
  // Without at least one answer the loop would have compared no text at all. The number of
  // refusals depends on timing, so it is recorded and not checked.
  EXPECT_GT(answered, 0);
  RecordProperty("refused", refused);
}

TEST_F(GetAttachmentTest, Errors) {
  struct Row {
    const char* args;
    const char* error;
  } rows[] = {
      {R"({"attachment_id":"a1"})", "message_id is required"},
      {R"({"message_id":"m1"})", "attachment_id is required"},
      {R"({"message_id":"nope","attachment_id":"a1"})", "No message with id nope"},
      {R"({"message_id":"m1","attachment_id":"zzz"})", "No attachment zzz on that message"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(bed.fail("get_attachment", row.args), row.error) << row.args;
  // The rows above fail before any download is tried; from here on the ids are right and the
  // provider is at fault. Its own message is carried along after the filename.
  bed.mail["acc"]->failing = true;
  EXPECT_EQ(bed.fail("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})"),
            "Could not download report.pdf: Offline: no network");
  // The provider is still set to fail, yet the error changes: without the account the tool does
  // not get as far as asking it.
  bed.store.remove<Account>("acc");
  EXPECT_EQ(bed.fail("get_attachment", R"({"message_id":"m1","attachment_id":"a1"})"),
            "report.pdf is not downloaded and its account is not available");
  // An attachment that was not handed over is not recorded as opened.
  EXPECT_TRUE(bed.store.all<ActivityEntry>().empty());
}

}  // namespace
}  // namespace norl
