#pragma once

// A loopback HTTP/1.1 server that answers as a hostile or broken web service would, for the
// tests of both web paths (the Google clients and the sources): bodies packed with gzip (a bomb
// too), chunked, cut short, left open, dripped a few bytes at a time; redirects to another host;
// deep JSON; repeated page tokens (through a route). Each request gets the next scripted reply, or
// its path's route; every request is recorded. One connection per request ("Connection: close").
//
//   HostileServer server;
//   server.script(HostileServer::Reply::json(R"({"ok":true})").gzipped());
//   server.route("/history", [](const auto&) { return Reply::json(R"({"nextPageToken":"same"})");
//   });

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace norl::test {

class HostileServer {
 public:
  struct Reply {
    enum class Framing { length, chunked, closeEnds };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Framing framing = Framing::length;
    bool gzip = false;                       // body packed with gzip, Content-Encoding: gzip
    std::optional<size_t> cutAfter;          // send this many body bytes, then close mid-answer
    bool holdOpen = false;                   // after the body, keep the connection open, unended
    size_t dripBytes = 0;                    // send the body this many bytes at a time...
    std::chrono::milliseconds dripPause{0};  // ...with this pause between
    std::optional<std::string> rawBody;      // bytes sent as the body as they are (already packed)

    static Reply json(std::string body, int status = 200);
    // A 3xx pointing at location.
    static Reply redirect(int status, std::string location);
    Reply& header(std::string name, std::string value);
    Reply& gzipped();
    Reply& chunked();
    Reply& cut(size_t bytes);
    Reply& leftOpen();
    Reply& drip(size_t bytes, std::chrono::milliseconds pause);
  };

  struct Request {
    std::string method;
    std::string target;                          // path and query as sent
    std::string path;                            // without the query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    // The first query item of that name, percent-decoded.
    [[nodiscard]] std::optional<std::string> query(const std::string& name) const;
  };

  using Handler = std::function<Reply(const Request&)>;

  // An HTML error page that quotes the request as received, head and body, as some proxies do.
  [[nodiscard]] static Reply echo(const Request& request, int status = 502);

  HostileServer();
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  // "http://127.0.0.1:PORT" + path.
  [[nodiscard]] std::string url(const std::string& path = "") const;
  // The next request's reply, whatever its path.
  void script(Reply reply);
  // Replies to every request to this path (without query) that no scripted reply took.
  void route(const std::string& path, Handler handler);
  [[nodiscard]] std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int fd);
  [[nodiscard]] Reply replyTo(const Request& request);

  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  std::map<std::string, Handler> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// bytes packed as one gzip member.
[[nodiscard]] std::string gzipped(std::string_view bytes);
// A gzip member that unpacks to `size` zero bytes (a bomb: about a thousandth of that on the wire).
[[nodiscard]] std::string gzipBomb(size_t size);
// `depth` nested arrays around inner: "[[[...inner...]]]".
[[nodiscard]] std::string nestedArrays(size_t depth, std::string_view inner = "");

}  // namespace norl::test
