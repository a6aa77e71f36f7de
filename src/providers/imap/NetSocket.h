#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace norl::imap {

using Deadline = std::chrono::steady_clock::time_point;

[[nodiscard]] Deadline deadlineIn(double seconds);

// Whom a TLS connection trusts. Certificates and host names are always checked; only the anchors
// can change (tests bring their own certificate authority).
struct TLSTrust {
  std::string caFile;  // PEM file of trusted authorities; empty: the system's trust store
};

// A TCP connection that may switch to TLS in place, with a deadline on every wait. Blocking
// calls; one thread uses a socket at a time. The mail transports (IMAP and SMTP) build on it.
class NetSocket {
 public:
  // What went wrong, for the transports to word in their own terms.
  class Failure : public std::runtime_error {
   public:
    // untrusted: the server's certificate did not verify (its chain or its name); nothing was
    // sent over the connection.
    enum class Kind { timeout, failed, untrusted };
    Failure(Kind kind, const std::string& description)
        : std::runtime_error(description), kind_(kind) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

   private:
    Kind kind_;
  };

  // What the owner is told when a server's certificate did not verify: where, and the reason
  // the check gave ("certificate not trusted: ..." or a library's own words).
  [[nodiscard]] static std::string untrustedServerText(const std::string& where,
                                                       const std::string& reason);

  NetSocket(NetSocket&&) noexcept;
  NetSocket& operator=(NetSocket&&) noexcept;
  ~NetSocket();

  // One address of a server, as the resolver gives it.
  struct Address {
    sockaddr_storage address{};
    socklen_t length = 0;
  };

  // Ends a connect under way on another thread: the name's lookup and the connection attempts
  // end at once when it fires (from any thread, any time); once fired it stays fired.
  class Stop {
   public:
    Stop();
    ~Stop();
    Stop(const Stop&) = delete;
    Stop& operator=(const Stop&) = delete;
    void fire() const noexcept;
    [[nodiscard]] int fd() const noexcept { return fd_; }

   private:
    int fd_ = -1;
  };

  // Resolves the host and connects before the deadline, which bounds the lookup too (a resolver
  // whose server never answers, as on a network without a way out, waits its own time-outs).
  [[nodiscard]] static NetSocket connect(const std::string& host, uint16_t port, Deadline deadline,
                                         const Stop* stop = nullptr);
  // How names are looked up: the system's resolver, or what a test puts in its place (an empty
  // function puts the system's back). Returns 0 or a getaddrinfo error code.
  using Resolver =
      std::function<int(const std::string& host, uint16_t port, std::vector<Address>& out)>;
  static void resolveWith(Resolver resolver);
  // Connects to the first of the addresses to answer. An address that has not answered within
  // nextAfter (one whose packets are dropped, as on a broken IPv6 route) does not hold up the
  // rest: the next is tried beside it, the families taken in turn.
  [[nodiscard]] static NetSocket connectFirst(
      std::vector<Address> addresses, Deadline deadline,
      std::chrono::milliseconds nextAfter = std::chrono::milliseconds(250),
      const Stop* stop = nullptr);

  // Completes a TLS handshake that checks the server's certificate against the trust and the host
  // name (or IP address). Any failure leaves the socket closed.
  void startTLS(const std::string& host, const TLSTrust& trust, Deadline deadline);
  // Waits for bytes; returns how many were read, 0 when the peer ended the stream.
  [[nodiscard]] size_t readSome(char* buffer, size_t capacity, Deadline deadline);
  void writeAll(std::string_view bytes, Deadline deadline);
  void close() noexcept;
  // Shuts the connection down under a wait on another thread, which then fails; the socket stays
  // to be closed by its owner.
  void interrupt() noexcept;
  [[nodiscard]] bool isOpen() const noexcept;
  [[nodiscard]] bool isTLS() const noexcept;

 private:
  struct State;
  explicit NetSocket(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace norl::imap
