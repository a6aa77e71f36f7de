#include "agents/server/HTTPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "agents/server/HTTPParser.h"
#include "core/util/Log.h"
#include "core/util/OwnerFirst.h"

namespace norl {

HTTPServerError HTTPServerError::badPort(int port) {
  return HTTPServerError(HTTPServerErrorCase::badPort,
                         "Port " + std::to_string(port) + " is not valid");
}
HTTPServerError HTTPServerError::portInUse(int port) {
  return HTTPServerError(HTTPServerErrorCase::portInUse,
                         "Port " + std::to_string(port) + " is already in use");
}
HTTPServerError HTTPServerError::failed(const std::string& message) {
  return HTTPServerError(HTTPServerErrorCase::failed, message);
}

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr size_t kReadSize = HTTPParser::kReadBytes;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Answers after which the connection is closed: a peer refused once holds no slot to try again.
bool closesConnection(int status) {
  switch (status) {
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 431:
      return true;
    default:
      return false;
  }
}

std::string errnoText(int err) {
  return std::strerror(err);
}

class Connection;

// The server of the thread running now, so a destructor reached from one of its own connection
// threads does not wait for itself.
thread_local const void* tCurrentServer = nullptr;

}  // namespace

struct HTTPServer::Shared : std::enable_shared_from_this<HTTPServer::Shared> {
  Handler handler;
  HeadCheck headCheck;
  Limits limits;

  std::atomic<uint64_t> examined{0};
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> peakHeld{0};
  std::atomic<int64_t> bodyReserved{0};

  void addHeld(int64_t delta) {
    const int64_t now = held.fetch_add(delta) + delta;
    int64_t peak = peakHeld.load();
    while (now > peak && !peakHeld.compare_exchange_weak(peak, now)) {
    }
  }
  // Takes delta bytes of the body budget; false (and nothing taken) when it would go over.
  bool reserve(int64_t delta) {
    const auto limit = static_cast<int64_t>(limits.maxBodyBytesHeld);
    if (bodyReserved.fetch_add(delta) + delta <= limit) return true;
    bodyReserved.fetch_sub(delta);
    return false;
  }

  mutable std::mutex lock;  // guards connections, listenFd, listening
  std::map<const void*, std::shared_ptr<Connection>> connections;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread listener;
  std::atomic<bool> listening{false};

  std::mutex threadsLock;
  std::condition_variable threadsDone;
  size_t liveThreads = 0;

  // The descriptors are passed in: stop() clears the fields before it wakes the loop.
  void acceptLoop(int listenFd, int wakeFd);
  void accept(int fd);
  // Serves one connection on the calling thread, or hands it on to a new one (resumed: between
  // two requests).
  void serve(std::shared_ptr<Connection> conn, bool resumed);
  void removeConnection(const void* id) {
    std::lock_guard g(lock);
    connections.erase(id);
  }
  // Names the connection's client and keeps that client within its cap; false when the
  // connection itself must close after its answer.
  bool countClient(Connection& connection, const std::string& client);
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, HTTPServer::Handler handler, HTTPServer::HeadCheck headCheck,
             HTTPServer::Limits limits)
      : fd_(fd),
        handler_(std::move(handler)),
        headCheck_(std::move(headCheck)),
        limits_(limits),
        acceptedAt_(SteadyClock::now()) {
    parser_.reportHead = true;
  }
  ~Connection() { closeFd(); }

  enum class Ended { closed, moving };
  // Serves requests until the connection closes, or until the thread that gives way (`way`) is
  // to hand it on between two requests; `resumed` goes on after such a hand-over.
  Ended run(const std::shared_ptr<HTTPServer::Shared>& server, OwnerFirst::GivesWay* way,
            bool resumed);

  // Once a request of it has been answered with success.
  [[nodiscard]] bool trusted() const { return trusted_; }
  // Who its answered requests came from; guarded by the server's lock.
  std::string client;
  // Since when it has waited between requests, as steady ticks; 0 while a request is under way.
  [[nodiscard]] SteadyClock::rep idleSince() const { return idleSince_; }
  [[nodiscard]] SteadyClock::time_point acceptedAt() const { return acceptedAt_; }

  // Stop: wakes the thread out of any wait; the thread then closes the socket.
  void cancel() {
    closed_ = true;
    std::lock_guard g(fdLock_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  enum class Wait { ready, timedOut, failed };

  // Waits until the socket is readable (or writable) or the deadline passes.
  Wait waitFor(short events, SteadyClock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Wait::timedOut;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r > 0) return Wait::ready;
      if (r == 0) return Wait::timedOut;
      if (errno != EINTR) return Wait::failed;
    }
  }

  // Reads what the socket has (waiting until the deadline when block is set). Marks peerClosed on
  // end of stream or an error. Returns false on a time-out.
  bool receive(bool block, SteadyClock::time_point deadline) {
    if (block) {
      const Wait w = waitFor(POLLIN, deadline);
      if (w == Wait::timedOut) return false;
      if (w == Wait::failed) {
        Log::server.error("MCP connection failed: %{public}s", errnoText(errno));
        peerClosed_ = true;
        return true;
      }
    }
    // Only what the parser can still need is read: the rest waits in the socket.
    while (!peerClosed_) {
      const size_t room = std::min(parser_.readRoom(), kReadSize);
      if (room == 0) break;
      char* dst = readBuf_.get();
      const ssize_t n = ::recv(fd_, dst, room, block ? 0 : MSG_DONTWAIT);
      if (n > 0) {
        parser_.append(std::string_view(dst, static_cast<size_t>(n)));
        server_->received += static_cast<uint64_t>(n);
        if (block) return true;
        continue;
      }
      if (n == 0) {
        peerClosed_ = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno != ECONNRESET && !closed_)
        Log::server.error("MCP connection failed: %{public}s", errnoText(errno));
      peerClosed_ = true;
    }
    return true;
  }

  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (closed_) return false;
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A peer that stops reading is given the idle time-out to start again.
        if (waitFor(POLLOUT, SteadyClock::now() + limits_.idleTimeout) == Wait::ready) continue;
        Log::server.error("MCP response send failed: %{public}s", "timed out");
        return false;
      }
      if (!closed_) Log::server.error("MCP response send failed: %{public}s", errnoText(errno));
      return false;
    }
    return true;
  }

  HTTPResponse callHandler(const HTTPRequest& req) {
    try {
      return handler_(req);
    } catch (const std::exception& e) {
      Log::server.error("MCP request handler failed: %{public}s", e.what());
    } catch (...) {
      Log::server.error("MCP request handler failed");
    }
    return HTTPResponse::text(500, "Internal Server Error");
  }

  void closeFd() {
    std::lock_guard g(fdLock_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Brings the server's counters up to date with this connection's parser.
  void account() {
    const uint64_t examined = parser_.examined();
    server_->examined += examined - examinedReported_;
    examinedReported_ = examined;
    const auto held = static_cast<int64_t>(parser_.heldBytes() + bodyInHandler_);
    server_->addHeld(held - heldReported_);
    heldReported_ = held;
  }

  // Holds the body budget for want bytes of this connection's request.
  bool reserveBody(size_t want) {
    const auto w = static_cast<int64_t>(want);
    if (w <= reserved_) return true;
    if (!server_->reserve(w - reserved_)) return false;
    reserved_ = w;
    return true;
  }

  void releaseBody() {
    server_->bodyReserved.fetch_sub(reserved_);
    reserved_ = 0;
  }

  // Answers with a refusal and closes. What the peer still sends is read into a small sink and
  // dropped, never kept, until it goes quiet.
  void refuse(const HTTPResponse& response) {
    // What the refused request holds goes now, not after the linger.
    releaseBody();
    parser_.release();
    account();
    if (closed_ || !writeAll(response.serialized(false))) return;
    {
      std::lock_guard g(fdLock_);
      if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    }
    char sink[16384];
    const auto until = SteadyClock::now() + limits_.lingerTimeout;
    while (!closed_) {
      const auto deadline = std::min(until, SteadyClock::now() + limits_.lingerQuiet);
      if (waitFor(POLLIN, deadline) != Wait::ready) break;
      const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      break;
    }
  }

  std::mutex fdLock_;
  int fd_;
  HTTPServer::Handler handler_;
  HTTPServer::HeadCheck headCheck_;
  HTTPServer::Limits limits_;
  HTTPServer::Shared* server_ = nullptr;
  uint64_t examinedReported_ = 0;
  int64_t heldReported_ = 0;
  int64_t reserved_ = 0;
  size_t bodyInHandler_ = 0;
  SteadyClock::time_point acceptedAt_;
  HTTPParser parser_;
  std::unique_ptr<char[]> readBuf_{new char[kReadSize]};
  bool peerClosed_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<bool> trusted_{false};
  std::atomic<SteadyClock::rep> idleSince_{0};
};

Connection::Ended Connection::run(const std::shared_ptr<HTTPServer::Shared>& server,
                                  OwnerFirst::GivesWay* way, bool resumed) {
  server_ = server.get();
  const HTTPResponse busy = HTTPResponse::text(503, "Too many requests at once");
  // The first request is under way from the accept: its header block is due within the header
  // time-out even when not one byte comes.
  auto requestStart = acceptedAt_;
  auto headersDoneAt = SteadyClock::time_point::max();
  bool inRequest = !resumed;
  bool firstRequest = !resumed;
  for (;;) {
    if (closed_) break;
    HTTPParser::Outcome outcome = parser_.next();
    account();
    if (std::holds_alternative<HTTPParser::HeadReady>(outcome)) {
      // Refused before its body is read: path, origin, host, method, token. A request that has
      // come whole is left to the handler, which refuses it on a connection kept open.
      if (headCheck_ && parser_.bodyWaiting()) {
        if (std::optional<HTTPResponse> refusal = headCheck_(parser_.head())) {
          refuse(*refusal);
          break;
        }
        trusted_ = true;  // its header block passed every check, its token among them
      }
      continue;
    }
    if (std::holds_alternative<HTTPParser::SendContinue>(outcome)) {
      if (!writeAll(kContinue)) break;
      outcome = HTTPParser::NeedMore{};
    }
    if (auto* failure = std::get_if<HTTPParser::Failure>(&outcome)) {
      refuse(HTTPResponse::text(failure->status, failure->message));
      break;
    }
    if (auto* complete = std::get_if<HTTPRequest>(&outcome)) {
      HTTPRequest req = std::move(*complete);
      outcome = HTTPParser::NeedMore{};
      idleSince_ = 0;  // a pipelined request comes without a wait
      if (!reserveBody(HTTPParser::heapBytes(req.body))) {
        refuse(busy);
        break;
      }
      bodyInHandler_ = HTTPParser::heapBytes(req.body);
      account();
      HTTPResponse response = callHandler(req);
      if (response.status >= 200 && response.status < 300) trusted_ = true;
      bool keepAlive = req.keepAlive() && !closesConnection(response.status);
      if (!response.client.empty() && !server->countClient(*this, response.client))
        keepAlive = false;
      req = HTTPRequest{};
      bodyInHandler_ = 0;
      releaseBody();
      // Bytes that came meanwhile (a pipelined request, or the peer's end) are taken in now.
      if (!peerClosed_) receive(false, {});
      account();
      if (closed_) break;
      const bool keep = keepAlive && !peerClosed_;
      if (!writeAll(response.serialized(keep)) || !keep) break;
      idleSince_ = SteadyClock::now().time_since_epoch().count();
      inRequest = false;
      firstRequest = false;
      // Lowered for the owner, who is quiet now: a new thread at the server's level goes on.
      if (way && !way->keepsItsLevel()) return Ended::moving;
      continue;  // a request already in the buffer is handled without a new read
    }
    // More bytes are needed; the body received so far is held against the budget.
    if (!reserveBody(HTTPParser::heapBytes(parser_.head().body))) {
      refuse(busy);
      break;
    }
    if (peerClosed_) break;  // a partly received request gets no response
    const auto now = SteadyClock::now();
    if (!parser_.midRequest() && !firstRequest) {
      inRequest = false;
    } else if (!inRequest) {
      inRequest = true;
      requestStart = now;
      headersDoneAt = SteadyClock::time_point::max();
    }
    SteadyClock::time_point deadline = now + limits_.idleTimeout;
    if (!trusted_) deadline = std::min(deadline, acceptedAt_ + limits_.untrustedLifetime);
    if (inRequest) {
      const bool headersDone = parser_.headComplete();
      if (headersDone && headersDoneAt == SteadyClock::time_point::max()) headersDoneAt = now;
      deadline = std::min(deadline, headersDone ? headersDoneAt + limits_.bodyTimeout
                                                : requestStart + limits_.headerTimeout);
    }
    if (!receive(true, deadline)) break;  // timed out
    idleSince_ = 0;
    account();
    // A new request came to a thread lowered while the owner typed, who is quiet now.
    if (way && !inRequest && !way->keepsItsLevel()) return Ended::moving;
  }
  closed_ = true;
  closeFd();
  releaseBody();
  parser_.release();
  bodyInHandler_ = 0;
  account();
  server->removeConnection(this);
  return Ended::closed;
}

}  // namespace

void HTTPServer::Shared::acceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      Log::server.error("MCP listener failed: %{public}s", errnoText(errno));
      listening = false;
      return;
    }
    if (fds[1].revents) return;  // stop
    if (!(fds[0].revents & POLLIN)) {
      if (fds[0].revents & (POLLERR | POLLNVAL)) {
        listening = false;
        return;
      }
      continue;
    }
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors for now: let connections finish instead of spinning.
        pollfd w{wakeFd, POLLIN, 0};
        if (::poll(&w, 1, 100) > 0) return;
        continue;
      }
      Log::server.error("MCP listener failed: %{public}s", errnoText(errno));
      listening = false;
      return;
    }
    accept(fd);
  }
}

void HTTPServer::Shared::accept(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::shared_ptr<Connection> conn, evicted;
  {
    std::lock_guard g(lock);
    if (connections.size() >= limits.maxConnections) {
      // The oldest connection that has not been answered with success gives up its slot, so
      // peers that never show a token cannot keep out one that does.
      auto oldest = connections.end();
      for (auto it = connections.begin(); it != connections.end(); ++it)
        if (!it->second->trusted() && (oldest == connections.end() ||
                                       it->second->acceptedAt() < oldest->second->acceptedAt()))
          oldest = it;
      if (oldest != connections.end()) {
        evicted = std::move(oldest->second);
        connections.erase(oldest);
      }
    }
    if (connections.size() < limits.maxConnections) {
      conn = std::make_shared<Connection>(fd, handler, headCheck, limits);
      connections.emplace(conn.get(), conn);
    }
  }
  if (evicted) evicted->cancel();
  if (!conn) {
    const std::string busy = HTTPResponse::text(503, "Too many connections").serialized(false);
    [[maybe_unused]] ssize_t n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
    return;
  }
  {
    std::lock_guard g(threadsLock);
    ++liveThreads;
  }
  // The thread keeps the shared state alive until it has removed itself.
  startThread(limits.threads, [conn, self = shared_from_this()]() mutable {
    self->serve(std::move(conn), false);
  }).detach();
}

void HTTPServer::Shared::serve(std::shared_ptr<Connection> conn, bool resumed) {
  tCurrentServer = this;
  std::shared_ptr<Shared> self = shared_from_this();
  std::optional<OwnerFirst::GivesWay> way;
  if (limits.givesWayTo) way.emplace(*limits.givesWayTo);
  while (conn->run(self, way ? &*way : nullptr, resumed) == Connection::Ended::moving) {
    resumed = true;
    // Out of the gate before the new thread takes over this one's place: once that place is
    // given back, the server (and its gate) may be gone while this thread still returns.
    way.reset();
    try {
      // The new thread takes over this one's place among the live threads.
      startThread(limits.threads, [conn, self]() mutable {
        self->serve(std::move(conn), true);
      }).detach();
      return;
    } catch (const std::exception& e) {
      // No thread to be had: this one goes on where it is, lowered.
      Log::server.error("MCP connection stays on its thread: %{public}s", e.what());
    }
  }
  conn.reset();
  way.reset();
  std::lock_guard g(threadsLock);
  --liveThreads;
  threadsDone.notify_all();
}

bool HTTPServer::Shared::countClient(Connection& connection, const std::string& client) {
  std::shared_ptr<Connection> evicted;
  {
    std::lock_guard g(lock);
    connection.client = client;
    size_t count = 0;
    Connection* longestIdle = nullptr;
    for (const auto& [id, other] : connections) {
      if (other->client != client) continue;
      ++count;
      if (other.get() == &connection || other->idleSince() == 0) continue;
      if (!longestIdle || other->idleSince() < longestIdle->idleSince()) longestIdle = other.get();
    }
    if (count <= limits.maxConnectionsPerClient) return true;
    if (!longestIdle) return false;
    auto it = connections.find(longestIdle);
    evicted = std::move(it->second);
    connections.erase(it);
  }
  evicted->cancel();
  return true;
}

HTTPServer::HTTPServer(int port, Handler handler)
    : HTTPServer(port, std::move(handler), Limits{}) {}

HTTPServer::HTTPServer(int port, Handler handler, Limits limits, HeadCheck headCheck)
    : port_(port), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->headCheck = std::move(headCheck);
  shared_->limits = limits;
}

HTTPServer::~HTTPServer() {
  stop();
  if (tCurrentServer == shared_.get()) return;
  // Give handlers under way a moment to finish; their threads keep what they use alive anyway.
  std::unique_lock g(shared_->threadsLock);
  shared_->threadsDone.wait_for(g, std::chrono::seconds(5),
                                [&] { return shared_->liveThreads == 0; });
}

void HTTPServer::start() {
  const int port = port_.load();
  if (port < 0 || port > 65535) throw HTTPServerError::badPort(port);
  {
    std::lock_guard g(shared_->lock);
    if (shared_->listenFd >= 0) return;
  }
  const std::string where = "127.0.0.1:" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw HTTPServerError::failed("Could not listen on " + where + ": " + errnoText(errno));
  // Lets a restart bind while old connections linger in TIME_WAIT; a live listener still refuses.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EADDRINUSE) throw HTTPServerError::portInUse(port);
    throw HTTPServerError::failed("Could not listen on " + where + ": " + errnoText(err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    throw HTTPServerError::failed("Could not listen on " + where + ": " + errnoText(err));
  }
  port_ = ntohs(addr.sin_port);
  std::lock_guard g(shared_->lock);
  shared_->listenFd = fd;
  shared_->wakeFd = wake;
  shared_->listening = true;
  shared_->listener = startThread(shared_->limits.threads,
                                  [s = shared_.get(), fd, wake] { s->acceptLoop(fd, wake); });
}

void HTTPServer::stop() {
  std::thread listener;
  std::map<const void*, std::shared_ptr<Connection>> connections;
  int listenFd = -1, wakeFd = -1;
  {
    std::lock_guard g(shared_->lock);
    listener = std::move(shared_->listener);
    connections.swap(shared_->connections);
    listenFd = std::exchange(shared_->listenFd, -1);
    wakeFd = std::exchange(shared_->wakeFd, -1);
    shared_->listening = false;
  }
  if (wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }
  if (listener.joinable()) listener.join();
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
  for (auto& [id, conn] : connections) conn->cancel();
}

bool HTTPServer::isRunning() const {
  std::lock_guard g(shared_->lock);
  return shared_->listenFd >= 0 && shared_->listening;
}

HTTPServer::Stats HTTPServer::stats() const {
  Stats s;
  s.bytesExamined = shared_->examined.load();
  s.bytesReceived = shared_->received.load();
  s.bytesHeld = static_cast<uint64_t>(std::max<int64_t>(0, shared_->held.load()));
  s.peakBytesHeld = static_cast<uint64_t>(std::max<int64_t>(0, shared_->peakHeld.load()));
  s.bodyBytesReserved = static_cast<uint64_t>(std::max<int64_t>(0, shared_->bodyReserved.load()));
  return s;
}

size_t HTTPServer::connectionCount() const {
  std::lock_guard g(shared_->lock);
  return shared_->connections.size();
}

}  // namespace norl
