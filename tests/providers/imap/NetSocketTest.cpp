// Connecting when some of a server's addresses drop every packet (a broken IPv6 route): the
// connection goes to one that answers, before the deadline.
#include "providers/imap/NetSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace norl::imap {
namespace {

NetSocket::Address loopbackAt(uint16_t port) {
  NetSocket::Address out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::memcpy(&out.address, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

// A loopback listener; a full one (its queue of connections never accepted) drops every new
// connection's first packet, so a client's connect to it waits unanswered.
class QueueListener {
 public:
  explicit QueueListener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    NetSocket::Address a = loopbackAt(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a.address), a.length), 0);
    socklen_t len = sizeof a.address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a.address), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a.address)->sin_port);
    EXPECT_EQ(::listen(fd_, full ? 0 : 8), 0);
    // Connections until one is left waiting: the queue is full from then on.
    while (full) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      const NetSocket::Address to = loopbackAt(port_);
      const int r = ::connect(c, reinterpret_cast<const sockaddr*>(&to.address), to.length);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (r != 0 && ::poll(&p, 1, 200) == 0) break;
      EXPECT_LT(fillers_.size(), 64u) << "the listener's queue never filled";
      if (fillers_.size() >= 64) break;
    }
  }
  ~QueueListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  [[nodiscard]] uint16_t port() const { return port_; }
  // Whether a connection waits to be accepted.
  [[nodiscard]] bool reached() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 2000) == 1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST(NetSocket, AnAddressThatNeverAnswersDoesNotHoldUpTheNext) {
  const QueueListener silent(true);
  const QueueListener open(false);
  NetSocket socket = NetSocket::connectFirst({loopbackAt(silent.port()), loopbackAt(open.port())},
                                             deadlineIn(5), std::chrono::milliseconds(100));
  EXPECT_TRUE(socket.isOpen());
  EXPECT_TRUE(open.reached());
}

TEST(NetSocket, EveryAddressSilentTimesOutAndNoneRefusesQuietly) {
  const QueueListener silent(true);
  try {
    (void)NetSocket::connectFirst({loopbackAt(silent.port()), loopbackAt(silent.port())},
                                  deadlineIn(0.4), std::chrono::milliseconds(100));
    ADD_FAILURE() << "connected to a listener that answers nothing";
  } catch (const NetSocket::Failure& f) {
    EXPECT_EQ(f.kind(), NetSocket::Failure::Kind::timeout);
  }
  try {
    (void)NetSocket::connectFirst({}, deadlineIn(1));
    ADD_FAILURE() << "connected to no address";
  } catch (const NetSocket::Failure& f) {
    EXPECT_EQ(f.kind(), NetSocket::Failure::Kind::failed);
    EXPECT_STREQ(f.what(), "no address");
  }
}

}  // namespace
}  // namespace norl::imap
