// Connecting when some of a server's addresses drop every packet (a broken IPv6 route): the
// connection goes to one that answers, before the deadline. A lookup whose server never answers
// (a network with no way out) ends at the deadline, and a stop ends a lookup or a connection
// under way at once (a quit does not wait for the resolver's own time-outs).
#include "providers/imap/NetSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/sync/ProviderError.h"
#include "providers/imap/NWByteStream.h"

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

// A resolver that answers only when the test lets it, as one whose server never answers.
class SilentResolver {
 public:
  SilentResolver() {
    NetSocket::resolveWith([answer = answer_](const std::string&, uint16_t, auto&) {
      answer.wait();
      return EAI_AGAIN;
    });
  }
  ~SilentResolver() {
    release_.set_value();  // the lookups left behind end
    NetSocket::resolveWith({});
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> answer_ = release_.get_future().share();
};

std::chrono::steady_clock::duration timed(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

TEST(NetSocket, ALookupThatNeverAnswersEndsAtTheDeadlineOrAtAStop) {
  const SilentResolver silent;
  const auto took = timed([] {
    try {
      (void)NetSocket::connect("mail.example.test", 993, deadlineIn(0.3));
      ADD_FAILURE() << "connected without an address";
    } catch (const NetSocket::Failure& f) {
      EXPECT_EQ(f.kind(), NetSocket::Failure::Kind::timeout) << f.what();
      EXPECT_STREQ(f.what(), "looking up mail.example.test timed out");
    }
  });
  EXPECT_LT(took, std::chrono::seconds(10));

  const NetSocket::Stop stop;
  std::thread firing([&stop] { stop.fire(); });
  const auto stopped = timed([&stop] {
    EXPECT_THROW((void)NetSocket::connect("mail.example.test", 993, deadlineIn(60), &stop),
                 NetSocket::Failure);
  });
  firing.join();
  EXPECT_LT(stopped, std::chrono::seconds(10));

  // The mail connection's interrupt (a quit, a removed account) reaches its lookup.
  NWByteStream stream("mail.example.test", 993, true);
  std::thread interrupting([&stream] { stream.interrupt(); });
  const auto interrupted = timed([&stream] {
    try {
      stream.open(60);
      ADD_FAILURE() << "opened without an address";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), ProviderError::Case::offline);
      EXPECT_EQ(e.message(), "Connecting to mail.example.test:993 was stopped");
    }
  });
  interrupting.join();
  EXPECT_LT(interrupted, std::chrono::seconds(10));
}

TEST(NetSocket, AStopEndsAConnectionThatNeverAnswers) {
  const QueueListener silent(true);
  const NetSocket::Stop stop;
  std::thread firing([&stop] { stop.fire(); });
  const auto took = timed([&] {
    try {
      (void)NetSocket::connectFirst({loopbackAt(silent.port())}, deadlineIn(60),
                                    std::chrono::milliseconds(250), &stop);
      ADD_FAILURE() << "connected to a listener that answers nothing";
    } catch (const NetSocket::Failure& f) {
      EXPECT_STREQ(f.what(), "stopped");
    }
  });
  firing.join();
  EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace norl::imap
