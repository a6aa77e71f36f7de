#pragma once

// A small HTTP/1.1 server on 127.0.0.1 only. One thread accepts; every connection has a thread of
// its own that reads, parses, calls the handler (one request at a time per connection, connections
// in parallel) and writes the answer. It knows nothing of MCP, tokens or agents.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/server/HTTPMessage.h"
#include "core/util/Error.h"
#include "core/util/ThreadPriority.h"

namespace norl {

class OwnerFirst;

enum class HTTPServerErrorCase { badPort, portInUse, failed };

// What start() throws; what() is the text callers log and show.
class HTTPServerError : public TypedError<HTTPServerErrorCase> {
 public:
  using TypedError::TypedError;
  static HTTPServerError badPort(int port);
  static HTTPServerError portInUse(int port);
  static HTTPServerError failed(const std::string& message);
};

class HTTPServer {
 public:
  // Called on the connection's thread; several connections call it at once. It should not throw:
  // an escaped exception is answered with 500. A refusal it answers (401, 403, 404, 405, 413,
  // 431) closes the connection.
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;
  using ServerError = HTTPServerError;
  // Called on the connection's thread once a request's header block is parsed while its body has
  // still to come. A response refuses the request: it is answered with it and the connection
  // closes without the body being kept.
  using HeadCheck = std::function<std::optional<HTTPResponse>(const HTTPRequest& head)>;

  // Bounds that keep local processes from tying the server up.
  struct Limits {
    // A connection with nothing to do (or a peer that stops reading or sending) is closed after
    // this.
    std::chrono::milliseconds idleTimeout{60000};
    // A request's header block must be complete this long after its first byte; the first
    // request's clock starts when the connection is accepted, so a silent socket holds no slot.
    std::chrono::milliseconds headerTimeout{10000};
    // Its body must be complete this long after the header block.
    std::chrono::milliseconds bodyTimeout{60000};
    // A connection none of whose requests has been answered with success (2xx) or passed the
    // head check yet (one that has not shown the agent server a valid token) is closed this
    // long after it was accepted.
    std::chrono::milliseconds untrustedLifetime{10000};
    // When this many are open, a newcomer takes the slot of the oldest connection not answered
    // with success yet; only when every one has been is it answered 503 "Too many connections"
    // and closed. Room for many clients: the MCP SDK keeps about two connections open per
    // client.
    size_t maxConnections = 512;
    // The most connections one client (as the handler's answers name it) keeps open: when an
    // answer names a client with more, that client's longest idle connection is closed (or, when
    // none of the others is idle, the answered one), so one client cannot take every slot.
    size_t maxConnectionsPerClient = 64;
    // Request body bytes held at once over all connections, counted as they are received (a
    // request that announces much and sends little holds little); a request whose bytes would
    // go over gets 503 "Too many requests at once" and is closed.
    size_t maxBodyBytesHeld = 64u << 20;
    // After a refusal, what the peer still sends is read and dropped (until it stops for
    // lingerQuiet, at most lingerTimeout), so it reads the answer rather than a reset.
    std::chrono::milliseconds lingerTimeout{2000};
    std::chrono::milliseconds lingerQuiet{200};
    // Where the listener and the connections' threads run: the agent server's run below the
    // window's.
    ThreadPriority threads = ThreadPriority::normal;
    // When set, the connections' threads give way to the owner through it (the idle class
    // while the owner is active); a thread lowered for the owner hands its connection to a new
    // thread between requests once the owner is quiet.
    OwnerFirst* givesWayTo = nullptr;
  };

  // What the connections have done and hold, for tests and benchmarks.
  struct Stats {
    uint64_t bytesReceived = 0;
    uint64_t bytesExamined = 0;  // parser work: bytes looked at, copied or moved
    uint64_t bytesHeld = 0;      // buffers and request bodies held now
    uint64_t peakBytesHeld = 0;  // the most held at once since start
    uint64_t bodyBytesReserved = 0;
  };

  // Port 0 listens on a port the system picks; port() gives it once started.
  HTTPServer(int port, Handler handler);
  HTTPServer(int port, Handler handler, Limits limits, HeadCheck headCheck = {});
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Binds 127.0.0.1:port and starts accepting. Throws HTTPServerError. Called once per object.
  void start();
  // Stops accepting and closes every connection; a handler result that arrives later is dropped.
  void stop();
  [[nodiscard]] bool isRunning() const;
  // The port asked for, and once started the one listened on.
  [[nodiscard]] int port() const noexcept { return port_.load(); }
  [[nodiscard]] size_t connectionCount() const;
  [[nodiscard]] Stats stats() const;

  struct Shared;

 private:
  std::atomic<int> port_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace norl
