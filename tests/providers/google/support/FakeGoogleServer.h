#pragma once

// A small HTTP/1.1 server on 127.0.0.1 that a test scripts to answer as Google's REST services
// would: scripted answers go out in order (one per request), a handler may answer the rest
// (a stateful fake), and every request is recorded. Keeps connections alive as Google does, so
// the client's connection reuse is exercised too.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norl::testing {

struct FakeRequest {
  std::string method;
  std::string target;                                           // path and query as sent
  std::string path;                                             // percent-decoded
  std::string rawPath;                                          // as sent
  std::string query;                                            // as sent, without "?"
  std::vector<std::pair<std::string, std::string>> queryItems;  // decoded, in order
  std::vector<std::pair<std::string, std::string>> headers;     // names lower-cased
  std::string body;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // The value of the first query item of that name.
  [[nodiscard]] std::optional<std::string> param(std::string_view name) const;
  // Every value of that name, in order.
  [[nodiscard]] std::vector<std::string> params(std::string_view name) const;
  // The form fields of an application/x-www-form-urlencoded body.
  [[nodiscard]] std::map<std::string, std::string> form() const;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type JSON unless given
  bool drop = false;  // close the connection without answering (the request has left)

  static FakeResponse json(std::string body, int status = 200) {
    return FakeResponse{status, std::move(body), {}, false};
  }
  static FakeResponse dropped() { return FakeResponse{0, {}, {}, true}; }
};

// The segments of a path as sent, each percent-decoded (an id holding "/" stays one segment).
std::vector<std::string> pathSegments(std::string_view rawPath);

class FakeGoogleServer {
 public:
  using Handler = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

  FakeGoogleServer();
  ~FakeGoogleServer();
  FakeGoogleServer(const FakeGoogleServer&) = delete;
  FakeGoogleServer& operator=(const FakeGoogleServer&) = delete;

  // "http://127.0.0.1:PORT"
  [[nodiscard]] std::string base() const;
  [[nodiscard]] int port() const { return port_; }

  // Queues answers, served in order before the handler is asked.
  void enqueue(FakeResponse response);
  void enqueue(int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {});
  // Answers whatever the queue does not; nothing from it (or no handler) is a 599 that names
  // the unexpected request.
  void setHandler(Handler handler);

  [[nodiscard]] std::vector<FakeRequest> requests() const;
  [[nodiscard]] size_t requestCount() const;
  void clearRequests();
  // Scripted answers not yet used.
  [[nodiscard]] size_t pending() const;
  // While set, the port refuses connections (as a server that is down does) and the open ones
  // are cut; the port stays the server's, so clearing it listens there again.
  void refuseConnections(bool refuse);

 private:
  void acceptLoop();
  void serve(int fd);
  FakeResponse answer(const FakeRequest& request);

  int listenFd_ = -1;  // -1 while connections are refused; guarded by mutex_
  int wakeFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  int holdFd_ = -1;  // holds the port while connections are refused; guarded by mutex_
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::deque<FakeResponse> script_;
  Handler handler_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
  // Workers whose connection ended, joined at the next accept: a long run opens tens of
  // thousands of connections, and each thread left unjoined keeps its stack.
  std::vector<std::thread::id> finished_;
  std::vector<int> connections_;
};

}  // namespace norl::testing
