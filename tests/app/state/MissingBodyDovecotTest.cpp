// A message whose body the first sync left on the IMAP server (Dovecot), opened: the pane says it
// is downloading, then why not while the server is away, and shows the body once Try again
// reaches the server.
#include <gtest/gtest.h>

#include "app/state/mail/ConversationPane.h"
#include "app/support/AppFixture.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/support/MailPeers.h"

namespace norl {
namespace {

class MissingBodyDovecot : public AppFixture {
 protected:
  void settle() {
    for (int round = 0; round < 3; ++round) {
      env->waitForWorkers();
      QCoreApplication::sendPostedEvents();
      deliver();
    }
  }
  std::string conversationOf(const std::string& messageIdHeader) {
    for (const auto& c : store.all<Conversation>())
      for (const auto& m : store.children<Message>(c.id))
        if (m.messageIdHeader == messageIdHeader) return c.id;
    return {};
  }
  static std::string mail(const std::string& id, const std::string& subject,
                          const std::string& body, const std::string& date) {
    return "From: Bob <bob@b.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: " + date + "\r\nMessage-ID: " + id +
           "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body +
           "\r\n";
  }
};

TEST_F(MissingBodyDovecot, OpeningSaysDownloadingThenWhyNotUntilTryAgainReachesTheServer) {
  test::DovecotPeer peer;
  peer.append("INBOX", mail("<old@x>", "Old", "The old body", "Mon, 7 Dec 2026 10:00:00 +0000"));
  peer.append("INBOX", mail("<new@x>", "New", "The new body", "Tue, 8 Dec 2026 10:00:00 +0000"));
  store.save(Account("acct", AccountKind::icloud, test::kPeerUser, "iCloud", AccountColor::icloud,
                     AccountStatus::ok, addSeconds(start(), -86400)));
  auto provider = std::make_shared<imap::ICloudMailProvider>(
      "acct", nullptr, [] { return std::string(test::kPeerPassword); },
      imap::ICloudMailProvider::defaultConnection("127.0.0.1", static_cast<uint16_t>(peer.port()),
                                                  peer.trust()));
  // The first sync brings the newest body only.
  provider->prefetchBodies = 1;
  provider->sync(store, false, {});
  registry.makeMail = [&](const Account&) -> std::shared_ptr<MailProvider> { return provider; };
  const std::string oldId = conversationOf("<old@x>");
  const std::string newId = conversationOf("<new@x>");
  ASSERT_FALSE(oldId.empty());
  ASSERT_FALSE(newId.empty());
  makeEnv();
  deliver();

  const auto first = [](ConversationPane& pane) {
    return pane.shown()->data(pane.shown()->index(0), MessagesModel::MessageRole).toMap();
  };
  ConversationPane fresh;
  fresh.setEnv(env.get());
  fresh.setConversationId(QString::fromStdString(newId));
  ASSERT_EQ(fresh.shown()->count(), 1);
  EXPECT_FALSE(first(fresh).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_EQ(first(fresh).value(QStringLiteral("text")).toString(), QStringLiteral("The new body"));

  ConversationPane pane;
  pane.setEnv(env.get());
  pane.setConversationId(QString::fromStdString(oldId));
  ASSERT_EQ(pane.shown()->count(), 1);
  EXPECT_TRUE(first(pane).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_EQ(first(pane).value(QStringLiteral("text")).toString(), QString());

  // The server is away: the open's load fails, and the line says why.
  peer.stop();
  env->select(oldId, true);
  EXPECT_EQ(pane.bodyLine(), QStringLiteral("Downloading\u2026"));
  settle();
  EXPECT_EQ(pane.bodyLine(), QStringLiteral("Not downloaded: Norl could not reach the server. "
                                            "Check your connection and try again."));
  EXPECT_TRUE(pane.canLoadAgain());
  EXPECT_TRUE(first(pane).value(QStringLiteral("bodyMissing")).toBool());

  // Back again: Try again brings the body in the line's place.
  peer.start();
  pane.loadAgain();
  settle();
  EXPECT_FALSE(first(pane).value(QStringLiteral("bodyMissing")).toBool());
  EXPECT_EQ(first(pane).value(QStringLiteral("text")).toString(), QStringLiteral("The old body"));
}

}  // namespace
}  // namespace norl
