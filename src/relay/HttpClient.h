#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/Endpoint.h"

namespace norl::relay {

// Every network wait of a POST is bounded by these.
struct Timeouts {
  std::chrono::seconds connect{60};
  std::chrono::seconds idle{60};    // no byte moved for this long
  std::chrono::seconds total{600};  // the whole request and answer
};

// The most of one answer the relay reads; a longer one is dropped and reported.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string contentType;
  // The answer went past kMaxAnswerBytes: body holds nothing.
  bool tooLarge = false;
};

// Sends each body as one POST to the endpoint, one at a time, over one reused connection.
// Nothing is kept on disk: no cache, cookies or stored credentials; redirects are not followed,
// so the token never goes to an address other than the one checked.
class HttpClient {
 public:
  using Log = std::function<void(std::string_view)>;

  HttpClient(const Endpoint& endpoint, std::string token, Timeouts timeouts, Log log);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The answer, or nothing when the request failed (logged as "request failed: " + why). An
  // answer longer than kMaxAnswerBytes comes back marked tooLarge, without its body.
  [[nodiscard]] std::optional<HttpAnswer> post(std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace norl::relay
