/*
 * Checks two small value types of the sync layer, the error that providers throw and the change
 * sent to a mail server. Errors are built through named factories and then read back as text,
 * case, wait and equality, so wording shown to the owner cannot shift unnoticed. No store, queue
 * or thread is involved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/sync/ProviderError.h"
#include "core/sync/RemoteMailChange.h"

namespace norl {
namespace {

TEST(ProviderError, DescriptionsAreExact) {
  EXPECT_STREQ(ProviderError::needsSignIn("Token revoked").what(), "Needs sign-in: Token revoked");
  // The fraction is dropped, not rounded: 12.9 reads as 12, where rounding would give 13.
  EXPECT_STREQ(ProviderError::rateLimited(12.9).what(), "Rate limited, retry in 12 s");
  EXPECT_STREQ(ProviderError::rateLimited(3).what(), "Rate limited, retry in 3 s");
  EXPECT_STREQ(ProviderError::offline("No route").what(), "Offline: No route");
  EXPECT_STREQ(ProviderError::failed("").what(), "");
  EXPECT_STREQ(ProviderError::failed("Server said no").what(), "Server said no");
  EXPECT_STREQ(ProviderError::cursorExpired().what(), "Sync cursor expired");
  EXPECT_EQ(ProviderError::offline("x").code(), ProviderErrorCase::offline);
}

TEST(ProviderError, ServerWaitIsClampedBeforeAnyConversion) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with every number, so a bare range check can let it through, and converting
  // it or 1e300 to an integer is undefined in C++.
  EXPECT_EQ(ProviderError::rateLimited(nan).retryAfter(), 0);
  EXPECT_STREQ(ProviderError::rateLimited(nan).what(), "Rate limited, retry in 0 s");
  EXPECT_EQ(ProviderError::rateLimited(-4).retryAfter(), 0);
  EXPECT_EQ(ProviderError::rateLimited(inf).retryAfter(), ProviderError::kMaxRetryAfter);
  EXPECT_EQ(ProviderError::rateLimited(1e300).retryAfter(), ProviderError::kMaxRetryAfter);
  EXPECT_STREQ(ProviderError::rateLimited(1e300).what(), "Rate limited, retry in 86400 s");
}

TEST(ProviderError, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(ProviderError::failed("a"), ProviderError::failed("a"));
  EXPECT_FALSE(ProviderError::failed("a") == ProviderError::failed("b"));
  EXPECT_FALSE(ProviderError::failed("a") == ProviderError::offline("a"));
  EXPECT_EQ(ProviderError::rateLimited(2.5), ProviderError::rateLimited(2.5));
  // Both would print as 2 s, so comparing the texts alone would miss this difference.
  EXPECT_FALSE(ProviderError::rateLimited(2.5) == ProviderError::rateLimited(2.0));
  EXPECT_EQ(ProviderError::cursorExpired(), ProviderError::cursorExpired());
}

TEST(RemoteMailChange, EmptinessAndEquality) {
  EXPECT_TRUE(RemoteMailChange{}.isEmpty());
  // Setting read to false is itself a change; emptiness asks whether a field is set, not whether
  // it is true.
  EXPECT_FALSE(RemoteMailChange{.read = false}.isEmpty());
  EXPECT_FALSE(RemoteMailChange{.removeLabels = {"x"}}.isEmpty());
  // Same labels in another order: the lists are compared element by element.
  RemoteMailChange a{.addLabels = {"a", "b"}}, b{.addLabels = {"b", "a"}};
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a, (RemoteMailChange{.addLabels = {"a", "b"}}));
}

}  // namespace
}  // namespace norl
