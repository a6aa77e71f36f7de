#include "providers/imap/SessionClock.h"

namespace norl::imap {
namespace {

class SteadyClock final : public SessionClock {
 public:
  [[nodiscard]] time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const SessionClock& SessionClock::steady() {
  static const SteadyClock clock;
  return clock;
}

}  // namespace norl::imap
