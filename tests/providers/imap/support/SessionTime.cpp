/*
 * Ends a read by moving the test's clock first and throwing the offline error after, so whoever
 * catches it already sees the time as run out.
 */
#include "providers/imap/support/SessionTime.h"

#include "core/sync/ProviderError.h"

namespace norl::test {

void timeOutRead(SteppedClock& clock, std::optional<imap::SessionClock::time_point> limit,
                 const std::string& label, double readTimeout) {
  if (limit)
    clock.advanceTo(*limit);
  else
    clock.advance(readTimeout);
  throw ProviderError::offline("Reading from " + label + " timed out after " +
                               std::to_string(static_cast<int64_t>(readTimeout)) + " s");
}

}  // namespace norl::test
