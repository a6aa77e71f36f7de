// The TLS byte stream's time-outs, end of stream and certificate checks, against loopback peers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/imap/AsyncMutex.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/NWByteStream.h"
#include "providers/imap/support/MailPeers.h"

namespace norl::imap {
namespace {

// A loopback listener that the test drives by hand (accepting or not).
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
  }
  ~Listener() { ::close(fd_); }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] int accept() const { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_;
  uint16_t port_;
};

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::offline);
    return e.message();
  }
  return "no error";
}

TEST(NWByteStream, EndOfStreamIsEmptyNotAnError) {
  Listener l;
  NWByteStream s("127.0.0.1", l.port(), false);
  s.open(5);
  const int peer = l.accept();
  ASSERT_EQ(::write(peer, "hi", 2), 2);
  ::close(peer);
  EXPECT_EQ(s.receive(), "hi");
  EXPECT_EQ(s.receive(), "");
}

TEST(NWByteStream, TimeOuts) {
  Listener l;  // connections complete in the backlog but nobody ever answers
  const std::string label = "127.0.0.1:" + std::to_string(l.port());

  NWByteStream tls("127.0.0.1", l.port(), true);
  EXPECT_EQ(failure([&] { tls.open(1); }), "Connecting to " + label + " timed out after 1 s");

  NWByteStream silent("127.0.0.1", l.port(), false);
  silent.open(5);
  silent.readTimeout = 1;
  EXPECT_EQ(failure([&] { (void)silent.receive(); }),
            "Reading from " + label + " timed out after 1 s");

  // A peer that takes nothing: the write gives up instead of holding its caller for ever.
  NWByteStream stalled("127.0.0.1", l.port(), false);
  stalled.open(5);
  stalled.writeTimeout = 1;
  const std::string lots(64 << 20, 'x');
  EXPECT_EQ(failure([&] { stalled.send(lots); }), "Sending to " + label + " timed out after 1 s");
}

// A stop (quit, the account removed) ends a command whose server says nothing, at once and not
// after the read time-out.
TEST(NWByteStream, AStopEndsACommandWaitingOnTheServer) {
  Listener listener;
  auto stream = std::make_unique<NWByteStream>("127.0.0.1", listener.port(), false);
  stream->open(5);
  stream->readTimeout = 3600;
  const int server = listener.accept();
  IMAPClient client(std::move(stream));
  client.idleSeconds = 3600;
  std::stop_source stop;
  client.stopOn(stop.get_token());
  std::optional<IMAPError> failure;
  std::thread waiting([&] {
    try {
      client.command("NOOP");
    } catch (const IMAPError& e) {
      failure = e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  char buf[64];
  EXPECT_GT(::recv(server, buf, sizeof buf, 0), 0);  // the command left; no answer comes
  stop.request_stop();
  waiting.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code(), IMAPError::Case::closed);
  ::close(server);
}

// A stop ends the opening of a connection whose server took it and says nothing (its TLS
// handshake never answered), whether it comes during the opening or before it began.
TEST(NWByteStream, AStopEndsTheOpeningOfAConnectionTheServerNeverAnswers) {
  Listener listener;
  std::stop_source stop;
  std::string during;
  std::thread opening([&] {
    during = failure(
        [&] { (void)IMAPClient::connect("127.0.0.1", listener.port(), {}, stop.get_token()); });
  });
  const int server = listener.accept();  // the connection is there; its handshake gets no answer
  ASSERT_GE(server, 0);
  char buf[64];
  EXPECT_GT(::recv(server, buf, sizeof buf, 0), 0);  // the client's hello came
  stop.request_stop();
  opening.join();
  const std::string label = "127.0.0.1:" + std::to_string(listener.port());
  EXPECT_EQ(during, "Connecting to " + label + " was stopped");
  ::close(server);

  EXPECT_EQ(failure([&] {
              (void)IMAPClient::connect("127.0.0.1", listener.port(), {}, stop.get_token());
            }),
            "Connecting to " + label + " was stopped");
}

TEST(NWByteStream, RefusedConnection) {
  LogCapture logs;
  // Held but not listening: refused, and no test beside this one can start listening there.
  const test::LoopbackListener held(test::LoopbackListener::Mode::boundOnly);
  const int port = held.port();
  NWByteStream s("127.0.0.1", static_cast<uint16_t>(port), true);
  const std::string label = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(failure([&] { s.open(5); }), "Cannot reach " + label + ": Connection refused");
  EXPECT_TRUE(logs.contains("Connection to " + label + " failed: Connection refused"));
}

TEST(NWByteStream, NameMustMatchTheCertificate) {
  test::TestCertificates certs;
  // Port 0: the server binds a port of its own and names it, which it does only without -quiet;
  // it then stops at the end of its input, so that input is a pipe that stays open.
  test::PeerProcess server(
      {"/bin/sh", "-c",
       "sleep 3600 | exec /usr/bin/openssl s_server -accept 127.0.0.1:0 -cert \"$0\" -key \"$1\"",
       (certs.dir() / "other-cert.pem").string(), (certs.dir() / "other-key.pem").string()},
      certs.dir() / "s_server.log");
  const auto accepting = test::waitForLogLine(server, certs.dir() / "s_server.log", "ACCEPT ");
  ASSERT_TRUE(accepting);
  const int port = std::stoi(accepting->substr(accepting->rfind(':') + 1));
  NWByteStream s("127.0.0.1", static_cast<uint16_t>(port), true, certs.trust());
  // A failure the owner sees, never "offline": nothing was sent to that server.
  try {
    s.open(5);
    ADD_FAILURE() << "opened a connection to a server of another name";
  } catch (const ProviderError& e) {
    EXPECT_EQ(e.code(), ProviderError::Case::failed);
    EXPECT_EQ(e.message(), "The certificate of 127.0.0.1:" + std::to_string(port) +
                               " is not trusted (IP address mismatch), so Norl sent it nothing. A "
                               "network that inspects secure connections, or a wrong server "
                               "address, does this.");
  }
}

TEST(AsyncMutex, FirstComeFirstServed) {
  AsyncMutex m;
  m.lock();
  std::vector<int> order;
  std::mutex orderLock;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      m.lock();
      {
        std::lock_guard g(orderLock);
        order.push_back(i);
      }
      m.unlock();
    });
    // Each waiter queues before the next one starts.
    while (m.waiting() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  EXPECT_TRUE(m.locked());
  m.unlock();
  waiters.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace norl::imap
