// The owner's conversation changes on an IMAP account whose server is stopped or refuses them:
// against a real Dovecot, through the workspace as the window calls it.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/NWByteStream.h"
#include "providers/imap/support/MailPeers.h"
#include "providers/mime/TextRules.h"

namespace norl::imap {
namespace {

using test::DovecotPeer;

// Commands the stream below answers with NO itself, by the first words after the tag.
struct IMAPRefusals {
  std::mutex mutex;
  std::vector<std::string> commands;  // upper case, such as "UID MOVE"
  std::string answer;                 // the status text after the tag, such as "NO [CANNOT] ..."
};

// A connection to the real server that answers NO to the commands named in IMAPRefusals without
// passing them on; everything else goes through.
class RefusingStream final : public ByteStream {
 public:
  RefusingStream(std::unique_ptr<ByteStream> inner, std::shared_ptr<IMAPRefusals> refusals)
      : inner_(std::move(inner)), refusals_(std::move(refusals)) {}
  void send(std::string_view bytes) override {
    const size_t space = bytes.find(' ');
    if (space != std::string_view::npos) {
      const std::string command = mime::detail::upper(std::string(bytes.substr(space + 1)));
      std::lock_guard lock(refusals_->mutex);
      for (const auto& refused : refusals_->commands)
        if (command.starts_with(refused + " ")) {
          answers_ += std::string(bytes.substr(0, space)) + " " + refusals_->answer + "\r\n";
          return;
        }
    }
    inner_->send(bytes);
  }
  mime::Bytes receive() override {
    if (!answers_.empty()) return std::exchange(answers_, {});
    return inner_->receive();
  }
  void close() override { inner_->close(); }
  void limitTo(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    inner_->limitTo(deadline);
  }
  void interrupt() noexcept override { inner_->interrupt(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  std::shared_ptr<IMAPRefusals> refusals_;
  std::string answers_;
};

std::string pendingMail(const std::string& id, const std::string& subject) {
  return "From: bob@b.test\r\nTo: alice@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: " + id + "\r\n\r\nHello\r\n";
}

struct PendingIMAPBed {
  DovecotPeer peer;
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  ProviderRegistry registry;
  std::shared_ptr<IMAPRefusals> refusals = std::make_shared<IMAPRefusals>();
  std::shared_ptr<ICloudMailProvider> provider;
  Workspace workspace{store, registry, clock};

  PendingIMAPBed() {
    store.save(Account("acct", AccountKind::icloud, test::kPeerUser, "iCloud", AccountColor::icloud,
                       AccountStatus::ok, dateFromSeconds(0)));
    provider = std::make_shared<ICloudMailProvider>(
        "acct", nullptr, [] { return std::string(test::kPeerPassword); },
        [this] {
          auto stream = std::make_unique<NWByteStream>(
              "127.0.0.1", static_cast<uint16_t>(peer.port()), true, peer.trust());
          stream->open(10);
          auto client = std::make_unique<IMAPClient>(
              std::make_unique<RefusingStream>(std::move(stream), refusals));
          client->readGreeting();
          return client;
        });
    registry.makeMail = [this](const Account&) -> std::shared_ptr<MailProvider> {
      return provider;
    };
  }
  void refuse(std::vector<std::string> commands, std::string answer) {
    std::lock_guard lock(refusals->mutex);
    refusals->commands = std::move(commands);
    refusals->answer = std::move(answer);
  }
  void sync() { provider->sync(store, false, {}); }
  Conversation conversation() { return store.all<Conversation>().at(0); }
  // What Norl shows: "inbox" or "archive" or "trash", then "read" or "unread".
  std::string shown() {
    const auto c = conversation();
    return std::string(c.trashed    ? "trash"
                       : c.archived ? "archive"
                                    : "inbox") +
           (c.unread ? " unread" : " read");
  }
  // What the server holds: the mailbox of the one message, then its \Seen flag.
  std::string onServer() {
    auto client = peer.login();
    std::string out;
    for (const char* box : {"INBOX", "Archive", "Trash"}) {
      (void)client->select(box);
      const auto fetched = client->uidFetch("1:*", "(FLAGS)");
      if (fetched.empty()) continue;
      out = mime::detail::lower(box) == "inbox" ? "inbox" : mime::detail::lower(box);
      out += fetched[0].flags().count("\\Seen") ? " read" : " unread";
    }
    client->logout();
    return out;
  }
};

struct PendingAction {
  const char* name;
  ConversationPatch patch;
  bool startArchived;
  const char* refused;  // the command that carries it
  const char* before;   // shown and on the server before the change
  const char* after;    // shown and on the server once the server took it
};

ConversationPatch imapPatch(std::function<void(ConversationPatch&)> fill) {
  ConversationPatch p;
  fill(p);
  return p;
}

const PendingAction kPendingActions[] = {
    {"archive", imapPatch([](auto& p) { p.archived = true; }), false, "UID MOVE", "inbox unread",
     "archive unread"},
    {"mark read", imapPatch([](auto& p) { p.read = true; }), false, "UID STORE", "inbox unread",
     "inbox read"},
    {"delete", imapPatch([](auto& p) { p.trashed = true; }), false, "UID MOVE", "inbox unread",
     "trash unread"},
    {"move back to the inbox", imapPatch([](auto& p) { p.archived = false; }), true, "UID MOVE",
     "archive unread", "inbox unread"},
};

void preparePending(PendingIMAPBed& b, const PendingAction& action) {
  b.peer.append("INBOX", pendingMail("<c1@x>", "Plans"));
  b.sync();
  if (action.startArchived)
    b.workspace.update({b.conversation().id}, imapPatch([](auto& p) { p.archived = true; }),
                       Actor::user());
  b.workspace.waitForServerPushes();
  ASSERT_EQ(b.shown(), action.before);
  ASSERT_EQ(b.onServer(), action.before);
}

// Dovecot stopped, or answering "try again later": the change is shown, survives the syncs made
// meanwhile, and reaches the server on a later pass.
TEST(ICloudPendingChanges, AChangeTheServerCouldNotTakeIsSentOnALaterPass) {
  for (const bool stopped : {true, false}) {
    for (const PendingAction& action : kPendingActions) {
      SCOPED_TRACE(std::string(action.name) + (stopped ? ", server stopped" : ", NO UNAVAILABLE"));
      PendingIMAPBed b;
      preparePending(b, action);
      if (stopped)
        b.peer.stop();
      else
        b.refuse({action.refused}, "NO [UNAVAILABLE] Try again later");
      const auto id = b.conversation().id;
      b.workspace.update({id}, action.patch, Actor::user());
      b.workspace.waitForServerPushes();
      EXPECT_EQ(b.shown(), action.after);
      EXPECT_TRUE(b.store.get<PendingMailChange>(id));

      if (stopped) b.peer.start();
      b.sync();
      EXPECT_EQ(b.shown(), action.after) << "after the next sync";
      EXPECT_EQ(b.onServer(), action.before);

      b.refuse({}, "");
      b.clock.advance(3600);
      EXPECT_FALSE(b.workspace.sendPendingChanges("acct"));
      EXPECT_FALSE(b.store.get<PendingMailChange>(id));
      EXPECT_EQ(b.onServer(), action.after);
      b.sync();
      EXPECT_EQ(b.shown(), action.after);
      const auto entries = b.store.all<ActivityEntry>();
      EXPECT_FALSE(entries.back().summary.ends_with(Workspace::kWaitingNote))
          << entries.back().summary;
    }
  }
}

// A permanent NO: the conversation shows what the server holds, and the owner reads why in the
// account's status and the Activity entry.
TEST(ICloudPendingChanges, APermanentRefusalShowsTheServersStateAndSaysSo) {
  for (const PendingAction& action : kPendingActions) {
    SCOPED_TRACE(action.name);
    PendingIMAPBed b;
    preparePending(b, action);
    b.refuse({action.refused}, "NO [CANNOT] Not allowed here");
    const auto id = b.conversation().id;
    b.workspace.update({id}, action.patch, Actor::user());
    b.workspace.waitForServerPushes();
    EXPECT_EQ(b.shown(), action.before);
    EXPECT_FALSE(b.store.get<PendingMailChange>(id));
    const auto account = *b.store.get<Account>("acct");
    EXPECT_EQ(account.status, AccountStatus::error);
    EXPECT_NE(account.statusDetail.value_or("").find("Not allowed here"), std::string::npos);
    const auto entry = b.store.all<ActivityEntry>().back();
    EXPECT_NE(entry.summary.find("(the server did not take it: IMAP NO: [CANNOT] Not allowed here"),
              std::string::npos)
        << entry.summary;

    b.sync();
    EXPECT_EQ(b.shown(), action.before);
    EXPECT_EQ(b.onServer(), action.before);
  }
}

// Moving a message the server already moved (the answer lost on the way) finds nothing left to
// move and records where it went, so sending the change again is safe.
TEST(ICloudPendingChanges, AMoveSentTwiceLeavesTheMessageWhereTheFirstPutIt) {
  PendingIMAPBed b;
  preparePending(b, kPendingActions[0]);
  const auto conversation = b.conversation();
  const auto stale = b.store.children<Message>(conversation.id);
  RemoteMailChange archive;
  archive.archived = true;
  b.provider->apply(archive, conversation, b.store);
  // As though the first answer never came: the message's old place again.
  for (const auto& m : stale) b.store.save(m);
  b.provider->apply(archive, conversation, b.store);
  EXPECT_EQ(b.onServer(), "archive unread");
  const auto moved =
      IMAPLocation::parse(b.store.children<Message>(conversation.id)[0].providerMessageId);
  EXPECT_EQ(moved.mailbox, "Archive");
  RemoteMailChange back;
  back.archived = false;
  b.provider->apply(back, conversation, b.store);
  EXPECT_EQ(b.onServer(), "inbox unread");
}

}  // namespace
}  // namespace norl::imap
