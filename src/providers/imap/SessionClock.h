#pragma once

#include <chrono>

namespace norl::imap {

// What a session's time-outs count in: how long a command has waited for its server. Norl counts
// the steady clock; a test gives one it moves on itself, so an answer it holds back times out at
// once, on the same road a real wait takes when its time runs out.
class SessionClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~SessionClock() = default;
  [[nodiscard]] virtual time_point now() const = 0;
  // The steady clock itself.
  [[nodiscard]] static const SessionClock& steady();
};

}  // namespace norl::imap
