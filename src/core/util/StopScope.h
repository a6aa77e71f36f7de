#pragma once

#include <stop_token>

namespace norl {

// While it lives, work on this thread that takes no stop token of its own (a request, a mail
// connection) stops with `stop`: a loop's pass opens one, so the providers and helpers under it
// need not carry the token. Scopes nest; the innermost holds.
class StopScope {
 public:
  explicit StopScope(std::stop_token stop);
  ~StopScope();
  // The innermost open scope's token on this thread; none outside every scope.
  [[nodiscard]] static std::stop_token current();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  std::stop_token outer_;
};

}  // namespace norl
