/*
 * Checks where tokens, secrets and the reason for a needed sign-in are kept, and how they relate
 * to the switches that turn sources on. Several checks read the backend or the store directly
 * under its literal key, so renaming a key fails here; values saved under the old name would no
 * longer be found.
 */
#include "sources/SourceState.h"

#include <gtest/gtest.h>

#include "core/secrets/MemorySecrets.h"
#include "sources/SourceCredentials.h"
#include "sources/support/SourceBed.h"

namespace norl {
namespace {

// The test keeps a share of the backend to read the raw entries. A token's key is built from its
// kind, as source.github, while setSecret uses the full name it is given. Setting a token twice
// replaces the first.
TEST(SourceCredentialsTest, KeyringTokensLiveUnderTheKindsName) {
  auto backend = std::make_shared<MemorySecrets>();
  Keychain keychain(backend);
  KeychainSourceCredentials credentials(keychain);
  EXPECT_EQ(credentials.token(SourceKind::github), std::nullopt);
  credentials.setToken("a", SourceKind::github);
  credentials.setToken("b", SourceKind::github);
  EXPECT_EQ(credentials.token(SourceKind::github), "b");
  EXPECT_EQ(backend->lookup("source.github").value, "b");
  credentials.deleteToken(SourceKind::github);
  EXPECT_EQ(credentials.token(SourceKind::github), std::nullopt);
  credentials.setSecret("r", "source.slack.refresh");
  EXPECT_EQ(backend->lookup("source.slack.refresh").value, "r");
  credentials.deleteSecret("source.slack.refresh");
  EXPECT_EQ(credentials.secret("source.slack.refresh"), std::nullopt);
}

TEST(SourceCredentialsTest, MemoryCredentialsStartWithTheGivenTokensOnly) {
  MemorySourceCredentials credentials({{SourceKind::slack, "xoxp-1"}});
  EXPECT_EQ(credentials.token(SourceKind::slack), "xoxp-1");
  EXPECT_EQ(credentials.token(SourceKind::github), std::nullopt);
  EXPECT_EQ(credentials.secret("source.slack.refresh"), std::nullopt);
  // Deleting a secret that was never set must pass without throwing.
  credentials.deleteSecret("absent");
}

TEST(SourceStateTest, NeedsSignInStoresTheReasonAndSwitchesTheSourceOff) {
  test::SourceBed bed;
  bed.store.updateSettings([](AppSettings& s) { s.sources.githubEnabled = true; });
  SourceState::markNeedsSignIn(SourceKind::github, bed.store, "GitHub refused the credential");
  EXPECT_FALSE(bed.store.settings().sources.githubEnabled);
  EXPECT_TRUE(SourceState::needsSignIn(SourceKind::github, bed.store));
  EXPECT_EQ(SourceState::signInReason(SourceKind::github, bed.store),
            "GitHub refused the credential");
  EXPECT_EQ(bed.store.value("sources.needsSignIn.github"), "GitHub refused the credential");

  // Calendar has no switch to turn off, so marking it stores the reason and leaves the settings
  // equal to this copy.
  const AppSettings before = bed.store.settings();
  SourceState::markNeedsSignIn(SourceKind::calendar, bed.store, "x");
  EXPECT_TRUE(SourceState::needsSignIn(SourceKind::calendar, bed.store));
  EXPECT_EQ(bed.store.settings().sources, before.sources);
}

// Kinds without a switch ignore setSourceEnabled: calendar reads as on even after being set to
// false, while mail and agent read as off even after being set to true.
TEST(SourceStateTest, Switches) {
  SourceSettings s;
  for (const SourceKind kind : kAllSourceKinds) setSourceEnabled(s, kind, true);
  EXPECT_TRUE(s.githubEnabled && s.slackEnabled && s.intercomEnabled && s.granolaEnabled);
  EXPECT_TRUE(isSourceEnabled(s, SourceKind::calendar));
  EXPECT_FALSE(isSourceEnabled(s, SourceKind::mail));
  EXPECT_FALSE(isSourceEnabled(s, SourceKind::agent));
  setSourceEnabled(s, SourceKind::calendar, false);
  EXPECT_TRUE(isSourceEnabled(s, SourceKind::calendar));
}

}  // namespace
}  // namespace norl
