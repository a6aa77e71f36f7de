#pragma once

#include <string>
#include <utility>

namespace norl::google {

// Where the REST client gets its bearer token.
class AccessTokenProviding {
 public:
  virtual ~AccessTokenProviding() = default;
  // The token to send; may block while a refresh runs. Its errors reach the caller unchanged.
  [[nodiscard]] virtual std::string accessToken() = 0;
  // The token last given was rejected: the next accessToken() yields a fresh one. Never throws.
  virtual void invalidate() = 0;
};

// One fixed token (the sign-in's identity lookup); invalidating it changes nothing.
class StaticAccessToken final : public AccessTokenProviding {
 public:
  explicit StaticAccessToken(std::string token) : token_(std::move(token)) {}
  [[nodiscard]] std::string accessToken() override { return token_; }
  void invalidate() override {}

 private:
  std::string token_;
};

}  // namespace norl::google
