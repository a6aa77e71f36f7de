#pragma once

// Loopback ports a test holds itself from the moment the system picks them, so no test running
// beside it can take one between the choice and the use. Header-only: every test binary and peer
// helper can include it without a library of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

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

  explicit LoopbackListener(Mode mode = Mode::listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (mode == Mode::listening && ::listen(fd_, 128) != 0) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace norl::test
