#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norl::relay::test {

// A small HTTP/1.1 server on a free loopback port that answers each request with the next scripted
// answer and records what it received. One connection per request ("Connection: close").
class FakeHttpServer {
 public:
  struct Answer {
    Answer() = default;
    Answer(int status, std::string contentType, std::string body,
           std::vector<std::string> extraHeaders = {})
        : status(status),
          contentType(std::move(contentType)),
          body(std::move(body)),
          extraHeaders(std::move(extraHeaders)) {}

    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::string> extraHeaders;
    bool hang = false;  // accept the request and never answer
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  FakeHttpServer();
  ~FakeHttpServer();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string url(const std::string& path = "/mcp") const;
  void script(Answer answer);
  [[nodiscard]] std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int client);

  int listener_ = -1;
  int port_ = 0;
  int wakeRead_ = -1, wakeWrite_ = -1;
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::vector<Request> requests_;
  std::vector<int> held_;
  std::thread thread_;
};

// Holds a loopback port that refuses every connection (bound, never listening) for its lifetime.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  [[nodiscard]] int port() const { return port_; }

 private:
  int socket_ = -1;
  int port_ = 0;
};

}  // namespace norl::relay::test
