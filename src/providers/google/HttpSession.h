#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/util/Error.h"
#include "core/util/StopScope.h"

namespace norl::google {

// One HTTP request as the Google clients send it.
struct HttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  double timeout = 60;  // seconds, for the whole exchange
  // On a new connection of its own: the transport then never repeats the request by itself (it
  // does on a reused connection that dies unanswered), for requests that must not go out twice.
  bool freshConnection = false;
  // The most answer bytes read, counted after any content decoding (so a packed body cannot grow
  // past it either); more is HttpAnswerRefused.
  size_t maxBytes = kMaxAnswerBytes;

  // Lists, metadata, events and tokens: a few MB at most.
  static constexpr size_t kMaxAnswerBytes = size_t{8} << 20;
};

// One answer; headers keep the server's order, names as sent.
struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The request never got an HTTP answer (no connection, a time-out, a TLS failure): what() is the
// transport's own description, fit for the owner.
class HttpTransportError : public NorlError {
 public:
  HttpTransportError(const std::string& message, bool requestSent = false, bool dropped = false)
      : NorlError(message), requestSent_(requestSent), dropped_(dropped) {}
  // Some of the request had gone out: the server may have acted on it.
  [[nodiscard]] bool requestSent() const noexcept { return requestSent_; }
  // The connection broke or closed after the request had gone out and before the whole answer
  // was in (not a time-out, not a failure to connect): a passing fault worth another try.
  [[nodiscard]] bool dropped() const noexcept { return dropped_; }

 private:
  bool requestSent_;
  bool dropped_;
};

// The server's certificate did not verify: nothing was sent. what() is the owner's sentence,
// naming the server. Caught as a transport error where nothing more is known of it.
class HttpUntrusted : public HttpTransportError {
 public:
  using HttpTransportError::HttpTransportError;
};

// An answer the client does not take: larger than the request's limit, or a redirect (API and
// token requests follow none; a 3xx names where it pointed, by origin only). what() is fit for
// the owner and never quotes the answer.
class HttpAnswerRefused : public NorlError {
 public:
  using NorlError::NorlError;
};

// The caller's stop token ended the request before its answer was in.
class HttpCancelled : public NorlError {
 public:
  HttpCancelled() : NorlError("The request was stopped.") {}
};

// The shared session every Google request goes through: libcurl over one share of connections,
// DNS answers and TLS sessions, with certificate and host checks on and a time-out on every
// request. Safe to use from any number of threads.
class HttpSession {
 public:
  HttpSession();
  virtual ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Sends the request and waits for the whole answer; HttpTransportError when none came,
  // HttpAnswerRefused when it was too large or a redirect, HttpCancelled when stop (else the
  // thread's StopScope) was requested meanwhile: within about a second, whatever the time-out.
  [[nodiscard]] virtual HttpResponse perform(const HttpRequest& request, std::stop_token stop = {});

  // While it lives, every request this thread sends without a stop token of its own stops with
  // the scope's token: a sync pass opens one, so the helpers and the token refresh under it need
  // not carry the token.
  using StopScope = norl::StopScope;

  // The process's one session.
  static std::shared_ptr<HttpSession> shared();

 private:
  struct Share;
  std::unique_ptr<Share> share_;
};

}  // namespace norl::google
