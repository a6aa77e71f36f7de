// Outgoing message from a draft: threading from stored messages, attachment files re-checked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/models/AgentRecord.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Log.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/mime/MIMETypes.h"
#include "providers/mime/OutgoingMessage.h"
#include "support/StoreFiles.h"

using namespace norl;
using namespace norl::mime;
namespace fs = std::filesystem;

namespace {

// Holds what each test passes to forDraft: a store in memory, a clock that stands still, one
// account, one conversation and a folder of its own on disk. The members depend on their order:
// the queue is built from the clock and the store from the queue, and C++ initialises members in
// the order they are declared.
struct Outgoing : ::testing::Test {
  FixedClock clock{dateFromSeconds(1'714'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  Account account{"acc",
                  AccountKind::icloud,
                  "Me@Example.COM",
                  "Me",
                  AccountColor::icloud,
                  AccountStatus::ok,
                  dateFromSeconds(0)};
  // "Lunch" is what an empty draft subject turns into, as "Re: Lunch", once the conversation is
  // passed to forDraft.
  Conversation conversation{"conv",
                            "acc",
                            "t1",
                            "Lunch",
                            {},
                            "",
                            dateFromSeconds(0),
                            false,
                            ConversationState::needsYou,
                            Actor::user(),
                            {},
                            false,
                            0,
                            false};
  fs::path dir;

  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's files.
    dir = fs::temp_directory_path() /
          ("norl-outgoing-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a folder under a reused process id; its files would mix
    // with this test's.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Builds a draft written by the user, so the owner's rules for attachment paths apply; tests of
  // an agent's paths build their Draft directly. Without a conversation id it is a new message,
  // with one a reply.
  Draft draft(std::optional<std::string> conv, std::string subject,
              std::vector<std::string> paths = {}) {
    return Draft("d1", std::move(conv), "acc", {Person("Ann", "ann@example.org")},
                 {Person("", "cc@example.org")}, std::move(subject), "Body", std::move(paths),
                 Actor::user(), clock);
  }
  // Stores a message in the fixture's conversation. Only what threading looks at varies: the date
  // in seconds, the Message-ID (nullopt for a message without one) and the list of references.
  void storeMessage(const std::string& id, double date, std::optional<std::string> mid,
                    std::vector<std::string> refs) {
    store.save(Message(id, "conv", "acc", "p" + id, std::move(mid), std::move(refs),
                       Person("", "ann@example.org"), {}, {}, dateFromSeconds(date), "Lunch", "",
                       std::nullopt, {}, false, std::nullopt));
  }
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned.
  std::string file(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return (dir / name).string();
  }
  // Gives the text of the ProviderError from building a new message with these paths, or "no
  // error" when it is built, so that refusal and success are both plain string comparisons. An
  // exception of another type is not caught and fails the test.
  std::string failure(const std::vector<std::string>& paths) {
    try {
      (void)OutgoingMessage::forDraft(draft(std::nullopt, "x", paths), account, std::nullopt, store,
                                      clock);
    } catch (const ProviderError& e) {
      return e.what();
    }
    return "no error";
  }
};

}  // namespace

// Without a conversation an empty subject stays empty: there is no "Re:" and nothing to thread on.
TEST_F(Outgoing, NewMessageKeepsItsSubjectAndHasNoThreading) {
  const auto m =
      OutgoingMessage::forDraft(draft(std::nullopt, ""), account, std::nullopt, store, clock);
  EXPECT_EQ(m.from, Person("", "me@example.com"));
  EXPECT_EQ(m.subject, "");
  EXPECT_EQ(m.inReplyTo, std::nullopt);
  EXPECT_TRUE(m.references.empty());
  EXPECT_EQ(m.date, clock.now());
  EXPECT_EQ(m.to, draft(std::nullopt, "").to);
  EXPECT_EQ(m.text, "Body");
  // "<", 36 characters of unique id, "@", the 11 of "example.com" and ">" make 50, so substr(37)
  // starts at the "@".
  ASSERT_EQ(m.messageId.size(), 1 + 36 + 1 + 11 + 1);
  EXPECT_EQ(m.messageId.substr(37), "@example.com>");
  // The clock stands still and the drafts are equal, so the difference between the two ids cannot
  // come from the date or the content.
  EXPECT_NE(m.messageId,
            OutgoingMessage::forDraft(draft(std::nullopt, ""), account, std::nullopt, store, clock)
                .messageId);
  // The domain has a fallback: nothing is left of "@@" once its signs are taken away, so
  // norl.local is used, while "a@b@" still yields b in spite of the trailing sign.
  EXPECT_EQ(OutgoingMessage::makeMessageId("@@").substr(37), "@norl.local>");
  EXPECT_EQ(OutgoingMessage::makeMessageId("a@b@").substr(37), "@b>");
}

// Candidates are weighed from the newest back: m5 has an unsafe id and m4 has none, so the choice
// falls to date 300, where m2 wins the tie over m3.
TEST_F(Outgoing, ReplyThreadsOnTheLatestStoredMessage) {
  storeMessage("m1", 100, "<old@x>", {});
  storeMessage("m2", 300, "<M@x>", {"<A@x>", "<M@x>", "<B@x>", "<A@x>"});
  storeMessage("m3", 300, "<later-but-same-date@x>", {});
  storeMessage("m4", 400, std::nullopt, {});
  storeMessage("m5", 500, "<bad\r\nBcc: x@y>", {});  // never threaded on
  const auto m = OutgoingMessage::forDraft(draft("conv", ""), account, conversation, store, clock);
  EXPECT_EQ(m.inReplyTo, "<M@x>");
  // The references are m2's own list with m2's id put last. That id also stood in the middle of
  // the list and is taken out there, so it appears once; the repeated <A@x> is left as it was.
  EXPECT_EQ(m.references, (std::vector<std::string>{"<A@x>", "<B@x>", "<A@x>", "<M@x>"}));
  EXPECT_EQ(m.subject, "Re: Lunch");
  // A subject that already starts with "re:" in any case gets no second prefix and only loses its
  // leading space.
  EXPECT_EQ(
      OutgoingMessage::forDraft(draft("conv", " re: Own"), account, conversation, store, clock)
          .subject,
      "re: Own");
  // "Fwd:" does not count as a reply prefix, so "Re: " still goes in front.
  EXPECT_EQ(OutgoingMessage::forDraft(draft("conv", "Fwd: x"), account, conversation, store, clock)
                .subject,
            "Re: Fwd: x");
}

TEST_F(Outgoing, ReplyWithoutStoredIdsHasSubjectOnly) {
  // The only stored message has no Message-ID, so there is nothing to refer to; the subject does
  // not depend on one.
  storeMessage("m1", 100, std::nullopt, {});
  const auto m = OutgoingMessage::forDraft(draft("conv", ""), account, conversation, store, clock);
  EXPECT_EQ(m.subject, "Re: Lunch");
  EXPECT_EQ(m.inReplyTo, std::nullopt);
  EXPECT_TRUE(m.references.empty());
}

TEST_F(Outgoing, InvalidAddressesFailFirst) {
  // The draft has two faults, a missing file and a bad address. The error must name the address,
  // which shows that addresses are checked before any attachment is opened.
  Draft d = draft(std::nullopt, "x", {"/no/such/file"});
  d.cc.push_back(Person("", "not an address"));
  try {
    (void)OutgoingMessage::forDraft(d, account, std::nullopt, store, clock);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "\"not an address\" is not a valid email address");
  }
}

TEST_F(Outgoing, LoadsAttachmentsWithTheirTypes) {
  // The type follows from the last extension, whatever its case: A.PDF is a PDF and b.tar.gz
  // counts as gz. A name without an extension falls back to application/octet-stream, and an empty
  // file is still attached.
  const auto m = OutgoingMessage::forDraft(
      draft(std::nullopt, "x", {file("A.PDF", "%PDF"), file("b.tar.gz", "gz"), file("noext", "")}),
      account, std::nullopt, store, clock);
  ASSERT_EQ(m.attachments.size(), 3u);
  EXPECT_EQ(m.attachments[0], OutgoingAttachment("A.PDF", "application/pdf", "%PDF"));
  EXPECT_EQ(m.attachments[1].mimeType, "application/gzip");
  EXPECT_EQ(m.attachments[2].mimeType, "application/octet-stream");
  EXPECT_EQ(MIMETypes::forExtension("DOCX"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST_F(Outgoing, TildeMeansHome) {
  const char* old = std::getenv("HOME");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  setenv("HOME", dir.c_str(), 1);
  file("home.txt", "h");
  const auto a = OutgoingAttachment::load("~/home.txt");
  // HOME is put back before the check, since it belongs to the whole process and later tests read
  // it too.
  setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(a.data, "h");
}

TEST_F(Outgoing, AttachmentsAreCheckedAgainWhenBuilt) {
  LogCapture log;
  const std::string good = file("good.txt", "g");
  // The first path that fails decides the error: "third" does not exist either but is not
  // mentioned. The text has the bare file name, not the folder.
  EXPECT_EQ(failure({good, (dir / "missing.txt").string(), (dir / "third").string()}),
            "Cannot read the attachment missing.txt");
  EXPECT_TRUE(log.contains("Cannot read attachment"));

  // The owner's own link is followed to its regular file.
  const std::string secret = file("secret", "s");
  // The attachment keeps the name and type of the link, link.txt, while its bytes come from the
  // target.
  fs::create_symlink(secret, dir / "link.txt");
  const auto linked = OutgoingMessage::forDraft(
      draft(std::nullopt, "x", {(dir / "link.txt").string()}), account, std::nullopt, store, clock);
  ASSERT_EQ(linked.attachments.size(), 1u);
  EXPECT_EQ(linked.attachments[0], OutgoingAttachment("link.txt", "text/plain", "s"));

  fs::create_directory(dir / "folder");
  EXPECT_EQ(failure({(dir / "folder").string()}), "Cannot read the attachment folder");

  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here. A
  // load that simply opened the path would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(failure({(dir / "pipe").string()}), "Cannot read the attachment pipe");

  const fs::path big = dir / "big.bin";
  std::ofstream(big, std::ios::binary).close();
  // Resizing sets the length without writing the 25 MB. One byte over the limit is refused;
  // exactly kMaxSize, tried below, is accepted.
  fs::resize_file(big, OutgoingAttachment::kMaxSize + 1);
  EXPECT_EQ(failure({big.string()}), "The attachment big.bin is larger than 25 MB");
  fs::resize_file(big, OutgoingAttachment::kMaxSize);
  EXPECT_EQ(OutgoingAttachment::load(big.string()).data.size(),
            static_cast<size_t>(OutgoingAttachment::kMaxSize));
}

// Neither the owner nor an agent sends a file of the store Norl has open, by any name or link:
// its bytes are the whole store, and reading it would close a descriptor of the file and so drop
// the locks SQLite keeps on it.
TEST_F(Outgoing, TheOpenStoreIsNeverReadAsAnAttachment) {
  LogCapture log;
  const fs::path storeFile = dir / "norl.sqlite";
  // A second store, this one on disk. The calls below still pass the fixture's store in memory to
  // forDraft, so the refusal cannot rest on the store given as argument.
  NorlStore open{storeFile.string(), queue};
  open.save(Message("m1", "conv", "acc", "p1", std::nullopt, {}, Person("", "ann@example.org"),
                    {}, {}, dateFromSeconds(1), "Lunch", "", std::nullopt, {}, false,
                    std::nullopt));
  (void)open.get<Message>("m1");
  // The later lock checks mean something only if the lock is held to begin with, so the test stops
  // here otherwise.
  ASSERT_TRUE(test::holdsLockOn(storeFile));
  // Collects the store's files under their own names and the links that lead to them; each must be
  // refused in the same way.
  std::vector<test::StoreLink> owners;
  for (const auto& f : test::storeFiles(storeFile)) owners.push_back({f.filename().string(), f});
  for (const auto& link : test::linksToStore(storeFile, dir, "owner")) owners.push_back(link);
  for (const auto& link : owners) {
    SCOPED_TRACE(link.name);
    EXPECT_EQ(failure({link.path.string()}),
              "The attachment " + link.path.filename().string() +
                  " is a file of Norl's own store, which cannot be read while Norl is running");
    // Checked after each attempt: on POSIX, closing any descriptor of a file drops the process's
    // record locks on it, even when another descriptor is still open.
    EXPECT_TRUE(test::holdsLockOn(storeFile));
  }
  // An agent's draft with a link to any of them in the attachment cache.
  const fs::path cache = NorlStore::defaultDirectory() / "attachments" / "m-store";
  fs::create_directories(cache);
  for (const auto& link : test::linksToStore(storeFile, cache, "agent")) {
    SCOPED_TRACE(link.name);
    // The author is an agent, so the stricter rules apply even though the links lie inside the
    // attachment cache.
    const Draft byAgent("d1", std::nullopt, "acc", {Person("Ann", "ann@example.org")}, {}, "x",
                        "Body", {link.path.string()}, Actor::agent("a1", "Ada"), clock);
    try {
      (void)OutgoingMessage::forDraft(byAgent, account, std::nullopt, store, clock);
      // Reached only when nothing was thrown. The failure is not fatal, so the remaining links are
      // still tried.
      ADD_FAILURE() << "sent";
    } catch (const ProviderError& e) {
      // The agent gets the plain text used for an unreadable file; unlike the owner's error, it
      // does not say that the file belongs to the store.
      EXPECT_EQ(std::string(e.what()),
                "Cannot read the attachment " + link.path.filename().string());
    }
    EXPECT_TRUE(test::holdsLockOn(storeFile));
  }
  fs::remove_all(cache);
  // Any other file of the folder is attached as before.
  EXPECT_EQ(failure({file("notes.txt", "n")}), "no error");
}

// An agent's paths are checked again when the message is built: only regular files inside the
// attachment cache, reached without a link.
TEST_F(Outgoing, AnAgentsAttachmentsStayInsideItsFolders) {
  LogCapture log;
  const fs::path cache = NorlStore::defaultDirectory() / "attachments" / "m1";
  fs::create_directories(cache);
  std::ofstream(cache / "ok.txt") << "k";
  // The canonical path has no link in any of its folders, so the accepted case cannot fail because
  // the data directory itself is reached through one.
  const std::string ok = fs::canonical(cache / "ok.txt").string();
  const std::string outside = file("secret", "s");
  // create_symlink throws when the name exists, so links left by an interrupted run are removed
  // first.
  fs::remove(cache / "out.txt");
  fs::remove(cache / "in.txt");
  fs::create_symlink(outside, cache / "out.txt");
  // This link leads to the very file that was accepted. It is refused all the same, so being a
  // link is enough, wherever it points.
  fs::create_symlink(ok, cache / "in.txt");
  auto agentDraft = [&](const std::string& path) {
    return Draft("d1", std::nullopt, "acc", {Person("Ann", "ann@example.org")}, {}, "x", "Body",
                 {path}, Actor::agent("a1", "Ada"), clock);
  };
  const auto m = OutgoingMessage::forDraft(agentDraft(ok), account, std::nullopt, store, clock);
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].data, "k");
  for (const std::string& bad :
       {(cache / "out.txt").string(), (cache / "in.txt").string(), outside}) {
    try {
      (void)OutgoingMessage::forDraft(agentDraft(bad), account, std::nullopt, store, clock);
      ADD_FAILURE() << bad;
    } catch (const ProviderError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot read the attachment " + fs::path(bad).filename().string());
    }
  }
  fs::remove_all(cache);
}

// Whether a path may be a link is decided by who gave it: an agent's path replaced by a link to
// a secret stays refused after the owner edits the draft, and after the owner's draft replaces
// the agent's; a path the owner adds beside it may still be a link.
TEST_F(Outgoing, AnAgentsPathKeepsItsChecksAfterTheOwnerEdits) {
  LogCapture log;
  ProviderRegistry registry;
  Workspace workspace(store, registry, clock);
  store.save(account);
  store.save(conversation);
  store.save(AgentRecord("a1", "Ada", AgentClient::claudeCode, AgentLevel::draft,
                         std::string(64, 'a'), false, clock));
  const fs::path cache = NorlStore::defaultDirectory() / "attachments" / "m-lineage";
  fs::create_directories(cache);
  std::ofstream(cache / "report.txt") << "r";
  const std::string given = fs::canonical(cache / "report.txt").string();
  const std::string secret = file("secret", "s");
  // The owner's own link leads to the same secret as the agent's will, so the two outcomes differ
  // only by who gave the path.
  fs::create_symlink(secret, dir / "mine.txt");
  const std::string owners = (dir / "mine.txt").string();

  struct Row {
    const char* name;
    bool newId;  // the owner's draft replaces the agent's under another id
  };
  for (const Row& row : {Row{"owner edits the draft", false}, Row{"owner replaces it", true}}) {
    SCOPED_TRACE(row.name);
    // In the second round report.txt is still the link made in the first. Without this removal the
    // stream below would write "r" through it into the secret.
    fs::remove(cache / "report.txt");
    std::ofstream(cache / "report.txt") << "r";
    // At this moment the path is a regular file inside the cache, so the agent's draft passes the
    // check at saving.
    const Draft byAgent = workspace.saveDraft(
        Draft("d-agent", std::string("conv"), "acc", {Person("Ann", "ann@example.org")}, {}, "x",
              "Body", {given}, Actor::agent("a1", "Ada"), clock),
        Actor::agent("a1", "Ada"));
    // The agent's file becomes a link to a secret after the check at saving.
    fs::remove(cache / "report.txt");
    fs::create_symlink(secret, cache / "report.txt");

    Draft edited = byAgent;
    if (row.newId) edited.id = "d-owner";
    // With the list emptied, saveDraft has to find out by itself which paths came from the agent.
    // In the second round it must do so although the draft's id is new.
    edited.agentAttachmentPaths.clear();  // the window builds its own copy
    edited.body = "Body, edited";
    edited.attachmentPaths.push_back(owners);
    const Draft saved = workspace.saveDraft(edited, Actor::user());
    // Only the agent's path is marked; the owner's mine.txt, added in the same edit, is not.
    EXPECT_EQ(saved.agentAttachmentPaths, std::vector<std::string>{given});
    // The draft is read back from the store, so the mark has to survive being stored as well.
    try {
      (void)OutgoingMessage::forDraft(*store.get<Draft>(saved.id), account, conversation, store,
                                      clock);
      ADD_FAILURE() << "the secret was attached";
    } catch (const ProviderError& e) {
      // The error names the agent's report.txt, not the owner's mine.txt, although both are links
      // to the same file.
      EXPECT_EQ(std::string(e.what()), "Cannot read the attachment report.txt");
    }
    // Without the agent's path, the owner's link is followed.
    Draft own = saved;
    own.attachmentPaths = {owners};
    const auto m = OutgoingMessage::forDraft(workspace.saveDraft(own, Actor::user()), account,
                                             conversation, store, clock);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].data, "s");
    // Deleted so that the second round does not start with the draft of the first.
    workspace.deleteDraft(saved.id, Actor::user());
  }
  fs::remove_all(cache);
}

// The outbox fixes the Message-ID before the first attempt; an unsafe one is never used.
TEST_F(Outgoing, TheDraftsMessageIdIsKept) {
  Draft d = draft(std::nullopt, "x");
  d.messageIdHeader = "<fixed@example.com>";
  EXPECT_EQ(OutgoingMessage::forDraft(d, account, std::nullopt, store, clock).messageId,
            "<fixed@example.com>");
  // The space makes this id unsafe, so a fresh one is made with the domain of the account, and the
  // send does not fail.
  d.messageIdHeader = "<a b@example.com>";
  const auto made = OutgoingMessage::forDraft(d, account, std::nullopt, store, clock).messageId;
  EXPECT_TRUE(made.ends_with("@example.com>"));
  EXPECT_NE(made, *d.messageIdHeader);
}

TEST(OutgoingMessageIds, SafeIds) {
  EXPECT_TRUE(OutgoingMessage::isSafeMessageId("<a.b@c>"));
  // Refused are the empty id, a space, a line break that would start a new header, a tab, DEL, the
  // Unicode line breaks U+0085 and U+2028 in UTF-8, and a byte that is not valid UTF-8.
  for (const char* bad : {"", "<a b@c>", "<a@c>\r\nX: y", "<a\t@c>", "<a\x7f@c>", "<a\xC2\x85@c>",
                          "<a\xE2\x80\xA8@c>", "<a\xFF@c>"})
    EXPECT_FALSE(OutgoingMessage::isSafeMessageId(bad)) << bad;
}
