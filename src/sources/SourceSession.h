#pragma once

// The one HTTP session of the sources: libcurl with a 30-second limit on every request, at most
// four requests at a time to one host, no cookies and no cache. Shared by every source object and
// the source connector, and safe to use from any thread.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/Error.h"

namespace norl {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the answer, as received
  std::string body;

  // The first header of that name, compared without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
  // Every answer of the sources' services is small: lists, a page of notes, a token.
  static constexpr size_t kMaxAnswerBytes = size_t{8} << 20;

  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::string body;
  double timeout = 30;  // seconds for the whole request
  // The most answer bytes read, counted after content decoding (a packed body too); more is
  // AnswerRefused.
  size_t maxBytes = kMaxAnswerBytes;
  // Asked after each piece of the body arrives (the answer's status and headers are there): true
  // ends the transfer and returns the answer as read so far, for a stream the server may keep
  // open after the part the caller waits for.
  std::function<bool(const HttpResponse& soFar)> complete;
};

// The request could not be carried out: no network, a time-out, a name that does not resolve, a
// refused connection, a TLS failure. what() describes it for the owner; code() is libcurl's.
class TransportError : public NorlError {
 public:
  TransportError(int code, const std::string& description) : NorlError(description), code_(code) {}
  [[nodiscard]] int code() const noexcept { return code_; }

 private:
  int code_;
};

// An answer the session does not take: larger than the request's limit, or a redirect (requests
// follow none; a 3xx names where it pointed, by origin only). what() never quotes the answer.
class AnswerRefused : public NorlError {
 public:
  using NorlError::NorlError;
};

// The caller's stop token asked a blocking operation to end before it finished.
class Cancelled : public NorlError {
 public:
  Cancelled() : NorlError("The operation was cancelled.") {}
};

class SourceSession {
 public:
  static constexpr double kRequestTimeout = 30;
  static constexpr int kMaxConnectionsPerHost = 4;

  SourceSession();
  virtual ~SourceSession();
  SourceSession(const SourceSession&) = delete;
  SourceSession& operator=(const SourceSession&) = delete;

  // The session of the whole process, made on first use.
  static std::shared_ptr<SourceSession> shared();

  // Sends the request and returns the answer whatever its status, a redirect excepted. Throws
  // TransportError when no HTTP answer arrived, AnswerRefused for a redirect or an answer over
  // the request's limit, and Cancelled when `stop` was requested meanwhile.
  virtual HttpResponse perform(const HttpRequest& request, std::stop_token stop = {});

 private:
  struct Shared;
  class HostSlot;
  std::unique_ptr<Shared> shared_;
  std::mutex hostsMutex_;
  std::condition_variable hostsChanged_;
  std::map<std::string, int, std::less<>> busyHosts_;
};

}  // namespace norl
