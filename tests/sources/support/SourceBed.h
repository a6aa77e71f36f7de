#pragma once

// A real in-memory store with a fixed clock, and in-memory credentials, for source tests.

#include <memory>

#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "core/util/MonotonicClock.h"
#include "sources/SourceCatalog.h"
#include "sources/SourceCredentials.h"

namespace norl::test {

struct SourceBed {
  FixedClock clock{dateFromSeconds(1714557600)};  // 2024-05-01 10:00 UTC
  ManualMonotonicClock monotonic;
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
  std::shared_ptr<MemorySourceCredentials> credentials =
      std::make_shared<MemorySourceCredentials>();

  // The session, credentials and clocks above; hosts as given.
  [[nodiscard]] SourceContext context() {
    SourceContext c;
    c.session = SourceSession::shared();
    c.credentials = credentials;
    c.clock = &clock;
    c.monotonic = &monotonic;
    return c;
  }
  [[nodiscard]] Date at(double secondsFromStart) const {
    return dateFromSeconds(1714557600 + secondsFromStart);
  }
};

}  // namespace norl::test
