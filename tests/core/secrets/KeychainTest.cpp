/*
 * Exercises the Keychain front over in-memory backends, one of which can refuse on demand. The
 * front turns backend results into simple answers, remembers a failed read per name, and logs
 * failures without the secret. The tests therefore switch a refusal on, look at the answer, the
 * remembered failure and the log, then lift it and look again. The wording shown to the owner, the
 * item names and the replaceable shared backend are checked last.
 */
#include "core/secrets/Keychain.h"

#include <gtest/gtest.h>

#include "core/secrets/MemorySecrets.h"
#include "core/util/Log.h"

namespace norl {
namespace {

// A backend that can be told to refuse, standing in for a keyring that is locked or gone.
class RefusingSecrets final : public SecretStoring {
 public:
  std::optional<SecretFailure> refuseReads;
  // Covers both storing and erasing; while it is set neither reaches the inner store.
  std::optional<SecretFailure> refuseWrites;
  // Holds the real contents, which a refusal leaves untouched, so they can be read again once it
  // is lifted.
  MemorySecrets inner;

  SecretLookup lookup(const std::string& name) override {
    // No value plus a failure is how a refused read is told apart from a missing item, which has
    // no failure.
    if (refuseReads) return SecretLookup{std::nullopt, refuseReads};
    return inner.lookup(name);
  }
  std::optional<SecretFailure> store(const std::string& name, const std::string& value) override {
    if (refuseWrites) return refuseWrites;
    return inner.store(name, value);
  }
  std::optional<SecretFailure> erase(const std::string& name) override {
    if (refuseWrites) return refuseWrites;
    return inner.erase(name);
  }
};

TEST(Keychain, ReadsWritesAndDeletes) {
  Keychain keychain(std::make_shared<MemorySecrets>());
  LogCapture log;
  EXPECT_FALSE(keychain.get("google.refresh.a"));
  EXPECT_FALSE(keychain.lastReadFailure("google.refresh.a"));
  // The front takes the value first and the name second, the reverse of the backend's store; both
  // are strings, so a swap would compile.
  EXPECT_TRUE(keychain.set("one", "google.refresh.a"));
  EXPECT_EQ(keychain.get("google.refresh.a"), "one");
  EXPECT_TRUE(keychain.set("two", "google.refresh.a"));
  EXPECT_EQ(keychain.get("google.refresh.a"), "two");
  keychain.remove("google.refresh.a");
  EXPECT_FALSE(keychain.get("google.refresh.a"));
  keychain.remove("never.set");
  EXPECT_TRUE(log.records().empty()) << "a missing item is no failure and logs nothing";
}

TEST(Keychain, FailedReadsAreRecordedUntilTheNextReadAnswers) {
  // The test keeps its own pointer so that it can change the refusals after the Keychain has been
  // given the backend.
  auto backend = std::make_shared<RefusingSecrets>();
  Keychain keychain(backend);
  // Stored before any refusal, so the failed read below concerns an item that does exist.
  ASSERT_TRUE(keychain.set("token", "icloud.password.x"));

  LogCapture log;
  backend->refuseReads = SecretFailure{2, "Cannot create an item in a locked collection"};
  EXPECT_FALSE(keychain.get("icloud.password.x"));
  EXPECT_EQ(keychain.lastReadFailure("icloud.password.x"), backend->refuseReads);
  EXPECT_FALSE(keychain.lastReadFailure("other")) << "per name";
  // The log line carries the item name, the code and the message, in that order.
  EXPECT_EQ(log.messages("core"),
            std::vector<std::string>{"Keyring read failed for icloud.password.x: 2 Cannot create "
                                     "an item in a locked collection"});
  EXPECT_FALSE(log.contains("token"));

  backend->refuseReads.reset();
  EXPECT_EQ(keychain.get("icloud.password.x"), "token");
  EXPECT_FALSE(keychain.lastReadFailure("icloud.password.x")) << "cleared by a good read";

  backend->refuseReads = SecretFailure{5, "gone"};
  EXPECT_FALSE(keychain.get("google.refresh.y"));
  backend->refuseReads.reset();
  // The backend answers again but has no such item; that is a valid answer, so it clears the
  // earlier failure even though get still returns nothing.
  EXPECT_FALSE(keychain.get("google.refresh.y"));  // no such item
  EXPECT_FALSE(keychain.lastReadFailure("google.refresh.y")) << "cleared by a missing item";
}

TEST(Keychain, AFailedWriteKeepsTheEarlierSecretAndIsReported) {
  auto backend = std::make_shared<RefusingSecrets>();
  Keychain keychain(backend);
  ASSERT_TRUE(keychain.set("old-secret", "agent.token.a1"));

  LogCapture log;
  backend->refuseWrites = SecretFailure{1, "The name org.freedesktop.secrets was not provided"};
  EXPECT_FALSE(keychain.set("new-secret", "agent.token.a1"));
  // A failed delete is visible only in the log here, and the item stays in place.
  keychain.remove("agent.token.a1");
  backend->refuseWrites.reset();
  EXPECT_EQ(keychain.get("agent.token.a1"), "old-secret");
  EXPECT_EQ(log.messages("core"),
            (std::vector<std::string>{
                "Keyring write failed for agent.token.a1: 1 The name org.freedesktop.secrets was "
                "not provided",
                "Keyring delete failed for agent.token.a1: 1 The name org.freedesktop.secrets was "
                "not provided"}));
  EXPECT_FALSE(log.contains("secret-"));
}

TEST(Keychain, ProblemsForTheOwnerAndItemNames) {
  EXPECT_EQ(Keychain::readProblem("Google sign-in", std::nullopt), "No saved Google sign-in");
  EXPECT_EQ(Keychain::readProblem("Google sign-in", SecretFailure{-25293, "Locked"}),
            "Norl could not open the saved Google sign-in in the keyring (Locked, -25293)");
  // An empty message is replaced by "unknown error" so the sentence still reads well; the code is
  // kept.
  EXPECT_EQ(Keychain::readProblem("iCloud password", SecretFailure{3, ""}),
            "Norl could not open the saved iCloud password in the keyring (unknown error, 3)");

  // Stored secrets are found by these exact names, so changing one would leave existing items
  // unreachable.
  const std::pair<std::string, std::string> names[] = {
      {Keychain::googleRefreshToken("X"), "google.refresh.X"},
      {Keychain::googleClientSecret(), "google.client.secret"},
      {Keychain::icloudPassword("X"), "icloud.password.X"},
      {Keychain::agentToken("Y"), "agent.token.Y"},
      {Keychain::sourceKey("github"), "source.github"},
      {Keychain::slackRefreshToken(), "source.slack.refresh"},
      {Keychain::slackTokenExpiry(), "source.slack.expiry"},
  };
  for (const auto& [got, want] : names) EXPECT_EQ(got, want);
}

TEST(Keychain, SharedFrontTakesAnotherBackend) {
  auto memory = std::make_shared<MemorySecrets>(std::map<std::string, std::string>{{"a", "1"}});
  // The shared front lives for the whole process, so the earlier backend is kept and put back at
  // the end. EXPECT is used in between because a failed ASSERT would return before that.
  auto previous = Keychain::shared().useBackend(memory);
  EXPECT_EQ(Keychain::shared().get("a"), "1");
  Keychain::shared().useBackend(previous);
}

}  // namespace
}  // namespace norl
