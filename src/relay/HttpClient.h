#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "relay/Endpoint.h"
#include "relay/SocketOwner.h"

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
  // The listener on this computer belongs to another user: nothing was sent to it.
  bool notOwners = false;
};

// Sends each body as one POST to the endpoint, one at a time, over one reused connection.
// Nothing is kept on disk: no cache, cookies or stored credentials; redirects are not followed,
// so the token never goes to an address other than the one checked. On this computer the request
// goes out only to a listener of this user's own (the socket's owner in the kernel's tables).
class HttpClient {
 public:
  using Log = std::function<void(std::string_view)>;
  using Sockets = std::function<SocketTable()>;

  // sockets reads the socket tables; this computer's when empty.
  HttpClient(const Endpoint& endpoint, std::string token, Timeouts timeouts, Log log,
             Sockets sockets = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Why the last post came back with nothing.
  enum class Failure { unreachable, timedOut, clientGone };
  // Asked while a request waits: true ends the wait (the relay's client went away).
  void setClientGone(std::function<bool()> gone);
  [[nodiscard]] Failure lastFailure() const;

  // The answer, or nothing when the request failed (logged as "request failed: " + why). An
  // answer longer than kMaxAnswerBytes comes back marked tooLarge, without its body; one refused
  // before sending because another user owns the listener comes back marked notOwners.
  [[nodiscard]] std::optional<HttpAnswer> post(std::string_view body);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace norl::relay
