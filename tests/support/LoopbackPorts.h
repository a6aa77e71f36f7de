#pragma once

// Loopback ports a test holds itself from the moment the system picks them, so no test running
// beside it can take one between the choice and the use. Header-only: every test binary and peer
// helper can include it without a library of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace norl::test {

// A socket on a loopback port the system picked, closed when the value goes.
class LoopbackListener {
 public:
  enum class Mode {
    // Listening: a socket to hand to a peer, or a port shown in use to a server of ours.
    listening,
    // Bound only: connections to it are refused, and no other socket can take it.
    boundOnly,
  };

  // reusable: SO_REUSEADDR, so the port can be bound again (see below) while connections the
  // server had stay in TIME_WAIT.
  explicit LoopbackListener(Mode mode = Mode::listening, bool reusable = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || (reusable && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (mode == Mode::listening && ::listen(fd_, 128) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  // The given loopback port again (a server of the test's own, made reusable, that stopped),
  // bound with SO_REUSEADDR; throws when another socket holds it.
  LoopbackListener(int port, Mode mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (mode == Mode::listening && ::listen(fd_, 128) != 0)) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold loopback port " + std::to_string(port));
    }
    port_ = port;
  }
  ~LoopbackListener() { ::close(fd_); }
  // A bound-only socket starts listening (connections were refused until now).
  void listen() {
    if (::listen(fd_, 128) != 0) throw std::runtime_error("cannot listen on a loopback port");
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace norl::test
