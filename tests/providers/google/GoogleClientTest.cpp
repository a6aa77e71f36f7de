/*
 * Checks how the built-in client is made from an id and a secret: blanks around the id are
 * trimmed, an empty secret becomes none, and an id without a name before
 * ".apps.googleusercontent.com" gives no client.
 */
#include "providers/google/GoogleClient.h"

#include <gtest/gtest.h>

namespace norl::google {
namespace {

TEST(GoogleClientTest, TheBuiltInClientNeedsAnInstalledAppId) {
  auto c = GoogleClient::bundled(" \t123-abc.apps.googleusercontent.com ", "");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, "123-abc.apps.googleusercontent.com");
  EXPECT_FALSE(c->secret);
  EXPECT_EQ(GoogleClient::bundled("x.apps.googleusercontent.com", "s")->secret, "s");
  EXPECT_FALSE(GoogleClient::bundled("", ""));
  EXPECT_FALSE(GoogleClient::bundled(".apps.googleusercontent.com", ""));
  EXPECT_FALSE(GoogleClient::bundled("123.example.com", "s"));
  EXPECT_FALSE(GoogleClient::bundled());  // nothing configured in this build
}

}  // namespace
}  // namespace norl::google
