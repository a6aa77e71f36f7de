#pragma once

// A small HTTP/1.1 server on a free loopback port that a test scripts: each request gets the
// first scripted answer meant for its path (or for any path), in the order scripted, and every
// request is recorded. A request with no answer left gets 500 and shows up in unanswered(). One
// connection per request ("Connection: close"). Start one per test; it stops when destroyed.
//
//   FakeHttpService service;
//   service.script(Answer::json(R"({"ok":true})"));                    // the next request
//   service.script("/api/users.info", Answer::json(R"({"ok":true})"));  // the next to that path
//   ... point the client at service.url() ...
//   EXPECT_EQ(service.requests()[0].query("cursor"), std::nullopt);

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace norl::test {

class FakeHttpService {
 public:
  struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool hang = false;  // read the request and never answer (the client's time-out or stop ends it)
    bool close = false;  // close the connection without answering

    static Answer json(std::string body, int status = 200);
    static Answer withStatus(int status, std::string body = {});
    Answer& header(std::string name, std::string value);
  };

  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    // The first query item of that name, percent-decoded.
    [[nodiscard]] std::optional<std::string> query(const std::string& name) const;
    // Every query item in order, percent-decoded.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> queryItems() const;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
  };

  FakeHttpService();
  ~FakeHttpService();
  FakeHttpService(const FakeHttpService&) = delete;
  FakeHttpService& operator=(const FakeHttpService&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  [[nodiscard]] std::string url(const std::string& path = "") const;

  // The answer for the next request, whatever its path.
  void script(Answer answer);
  // The answer for the next request to this path (without query).
  void script(const std::string& path, Answer answer);
  // Answers every request to this path that no scripted answer took (for calls a scenario makes
  // any number of times).
  void route(const std::string& path, std::function<Answer(const Request&)> handler);

  // Looked at before any answer: an answer it gives takes the request's place (a service's rate
  // limit, say). The request is recorded either way.
  void gate(std::function<std::optional<Answer>(const Request&)> check);

  [[nodiscard]] std::vector<Request> requests() const;
  // The requests to one path, in order.
  [[nodiscard]] std::vector<Request> requests(const std::string& path) const;
  // Requests that found no answer.
  [[nodiscard]] std::vector<Request> unanswered() const;
  // Scripted answers no request has taken yet.
  [[nodiscard]] size_t pending() const;

 private:
  struct Scripted {
    std::optional<std::string> path;
    Answer answer;
  };
  void serve();
  void handle(int client);

  int listener_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  mutable std::mutex mutex_;
  std::deque<Scripted> script_;
  std::map<std::string, std::function<Answer(const Request&)>> routes_;
  std::function<std::optional<Answer>(const Request&)> gate_;
  std::vector<Request> requests_;
  std::vector<Request> unanswered_;
  std::vector<int> held_;
  std::thread thread_;
};

// Holds a loopback port that refuses every connection for its lifetime.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "") const;

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace norl::test
