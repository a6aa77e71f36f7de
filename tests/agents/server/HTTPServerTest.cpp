#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agents/server/HTTPParser.h"
#include "agents/server/HTTPServer.h"
#include "agents/support/Loopback.h"
#include "support/LoopbackPorts.h"

namespace norl {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

// Echoes what it parsed, so the tests see the request as the handler saw it.
HTTPResponse echo(const HTTPRequest& r) {
  HTTPResponse out;
  out.status = r.target == "/empty" ? 202 : 200;
  if (r.target != "/empty") out.body = r.method + " " + r.target + " " + r.body;
  return out;
}

class HTTPServerTest : public ::testing::Test {
 protected:
  void startServer(HTTPServer::Handler h = echo, HTTPServer::Limits limits = {},
                   HTTPServer::HeadCheck check = {}) {
    server = std::make_unique<HTTPServer>(0, std::move(h), limits, std::move(check));
    server->start();
    port = server->port();
  }
  // Waits until the server has taken in this many bytes in all, so the next write is a read of
  // its own.
  void waitReceived(uint64_t total) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (server->stats().bytesReceived < total && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::yield();
  }
  template <class Pred>
  void waitUntil(Pred pred) {
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (!pred() && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  }
  int port = 0;
  std::unique_ptr<HTTPServer> server;
};

TEST(HTTPServerStart, BadPortsAndPortInUse) {
  for (int bad : {-1, 65536}) {
    HTTPServer s(bad, echo);
    try {
      s.start();
      FAIL() << "started on " << bad;
    } catch (const HTTPServerError& e) {
      EXPECT_EQ(e.code(), HTTPServerErrorCase::badPort);
      EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(bad) + " is not valid");
    }
    EXPECT_FALSE(s.isRunning());
  }
  // Another process's listener on the port.
  const test::LoopbackListener other;
  HTTPServer s(other.port(), echo);
  try {
    s.start();
    FAIL();
  } catch (const HTTPServerError& e) {
    EXPECT_EQ(e.code(), HTTPServerErrorCase::portInUse);
    EXPECT_EQ(std::string(e.what()), "Port " + std::to_string(other.port()) + " is already in use");
  }
  EXPECT_FALSE(s.isRunning());
}

// Port 0 listens where the system picks and says where, so callers never choose a port that
// another program may take first.
TEST(HTTPServerStart, PortZeroTakesAPortTheSystemPicks) {
  HTTPServer s(0, echo);
  EXPECT_EQ(s.port(), 0);
  s.start();
  ASSERT_TRUE(s.isRunning());
  ASSERT_GT(s.port(), 0);
  RawClient c(s.port());
  c.send("GET /a HTTP/1.1\r\n\r\n");
  const auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /a ");
  // A second one gets a port of its own.
  HTTPServer t(0, echo);
  t.start();
  EXPECT_NE(t.port(), s.port());
}

TEST_F(HTTPServerTest, PipelinedRequestsAnswerInOrderOnOneConnection) {
  startServer();
  EXPECT_TRUE(server->isRunning());
  RawClient c(port);
  c.send("POST /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET /b HTTP/1.1\r\n\r\n");
  auto r1 = c.read();
  auto r2 = c.read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->body, "POST /a hi");
  EXPECT_EQ(r2->body, "GET /b ");
  EXPECT_EQ(r2->header("Connection"), "keep-alive");
  // Still open: a third request on the same connection.
  c.send("GET /empty HTTP/1.1\r\n\r\n");
  auto r3 = c.read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->statusLine, "HTTP/1.1 202 Accepted");
  EXPECT_EQ(r3->header("Content-Length"), "0");
}

TEST_F(HTTPServerTest, FailuresAreAnsweredAsTextAndClose) {
  startServer();
  struct Row {
    std::string bytes;
    const char* statusLine;
    const char* body;
  };
  const Row rows[] = {
      {"GET /mcp HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "Unsupported HTTP version"},
      {"GET / HTTP/1.1\r\nbad\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad header line"},
      {"POST / HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", "HTTP/1.1 413 Payload Too Large",
       "Body too large"},
      {std::string(65537, 'a'), "HTTP/1.1 431 Request Header Fields Too Large",
       "Headers too large"},
      // Framing a proxy in front might read differently from this server.
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Both Content-Length and Transfer-Encoding"},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad header line"},
      {"GET / HTTP/1.1\r\n: x\r\n\r\n", "HTTP/1.1 400 Bad Request", "Bad header line"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "Bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "Bad Transfer-Encoding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", "Transfer-Encoding not supported"},
  };
  for (const Row& r : rows) {
    RawClient c(port);
    c.send(r.bytes);
    auto resp = c.read();
    ASSERT_TRUE(resp) << r.body;
    EXPECT_EQ(resp->statusLine, r.statusLine);
    EXPECT_EQ(resp->body, r.body);
    EXPECT_EQ(resp->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(resp->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(HTTPServerTest, KeepAliveByVersionAndHalfClose) {
  // The half-closed request is held in the handler until its end of stream has reached the server,
  // which otherwise may answer before the end arrives.
  std::promise<void> halfClosed;
  std::shared_future<void> ended = halfClosed.get_future().share();
  startServer([ended](const HTTPRequest& r) {
    if (r.target == "/h") ended.wait();
    return echo(r);
  });
  {
    RawClient c(port);
    c.send("GET /x HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(port);
    c.send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    ASSERT_TRUE(c.read());
    c.send("GET /y HTTP/1.1\r\nConnection: Close\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /y ");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    RawClient c(port);
    c.send("POST /h HTTP/1.1\r\nContent-Length: 1\r\n\r\nz");
    c.shutdownWrite();
    halfClosed.set_value();
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /h z");
    EXPECT_EQ(r->header("Connection"), "close");
  }
}

TEST_F(HTTPServerTest, ContinueGoesOutOnceThenTheAnswer) {
  startServer();
  RawClient c(port);
  c.send("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(c.readBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("bo");
  c.send("dy");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /c body");
  // With the body sent at once there is no interim answer.
  c.send("POST /d HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nq");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HTTPServerTest, ChunkedBodyAcrossWrites) {
  startServer();
  RawClient c(port);
  c.send("POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab");
  c.send("cd\r\n0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /k abcd");
}

TEST_F(HTTPServerTest, IdleAndHeaderTimeOutsClose) {
  HTTPServer::Limits limits;
  limits.headerTimeout = 300ms;
  startServer(echo, limits);
  // A socket that never sends a byte holds its slot only for the header time-out, not the idle one.
  RawClient idle(port);
  RawClient slow(port);
  // A header block trickling in is cut at the header time-out even though bytes keep coming.
  for (int i = 0; i < 8; ++i) {
    slow.send("X");
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(slow.closedByPeer(2s));
  EXPECT_TRUE(idle.closedByPeer(2s));
}

TEST_F(HTTPServerTest, ConnectionCapAnswers503) {
  HTTPServer::Limits limits;
  limits.maxConnections = 2;
  startServer(echo, limits);
  RawClient a(port), b(port);
  a.send("GET /a HTTP/1.1\r\n\r\n");
  b.send("GET /b HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a.read());
  ASSERT_TRUE(b.read());
  RawClient c(port);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->body, "Too many connections");
}

TEST_F(HTTPServerTest, DefaultCapLeavesRoomForManyClients) {
  startServer();
  // A hundred open connections (fifty SDK clients keep about that many) and one more still works.
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 100; ++i) open.push_back(std::make_unique<RawClient>(port));
  RawClient c(port);
  c.send("GET /ok HTTP/1.1\r\n\r\n");
  // Its answer waits for a hundred connection threads to start, slow on a sanitized build; the
  // time-out only guards against a hang.
  auto r = c.read(5min);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(HTTPServerTest, RequestsThatCannotCompleteGet413AndClose) {
  // Parsing a mebibyte of one-byte chunks can take a slow build longer than a connection's
  // default time limits; here they only guard against a hang.
  HTTPServer::Limits patient;
  patient.untrustedLifetime = patient.headerTimeout = patient.bodyTimeout = 10min;
  startServer(echo, patient);
  const std::string head = "POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  {
    // A chunk-size line that never ends.
    RawClient c(port);
    c.send(head + std::string(HTTPParser::kMaxChunkLineBytes + 10, '1'));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_TRUE(c.closedByPeer());
  }
  {
    // One-byte chunks up to everything a connection holds: the body is under its limit but the
    // request can never fit.
    HTTPParser limits;
    std::string bytes = head;
    while (bytes.size() + 6 <= limits.maxBufferBytes()) bytes += "1\r\na\r\n";
    bytes += std::string(limits.maxBufferBytes() - bytes.size(), '1');
    RawClient c(port);
    c.send(bytes);
    auto r = c.read(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Payload Too Large");
    EXPECT_EQ(r->body, "Body too large");
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST_F(HTTPServerTest, StopClosesConnectionsAndDropsLateResults) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  startServer([&](const HTTPRequest& r) {
    std::unique_lock g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return echo(r);
  });
  RawClient idle(port);
  RawClient busy(port);
  busy.send("GET /slow HTTP/1.1\r\n\r\n");
  {
    std::unique_lock g(m);
    cv.wait(g, [&] { return entered; });
  }
  server->stop();
  EXPECT_FALSE(server->isRunning());
  EXPECT_TRUE(idle.closedByPeer(2s));
  {
    std::lock_guard g(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(busy.read(1s));
  EXPECT_FALSE(RawClient(port).connected());
  server.reset();  // waits for the handler's thread, which uses m and cv
}

// The parser's work is counted, not timed: every byte received is looked at a bounded number of
// times however the peer splits its writes.
TEST_F(HTTPServerTest, ParsingIsLinearInTheBytesReceived) {
  startServer();
  uint64_t sent = 0;
  auto sendOne = [&](RawClient& c, std::string_view bytes) {
    c.send(bytes);
    sent += bytes.size();
    waitReceived(sent);
  };
  {
    // One-byte chunks, ten to a write.
    const uint64_t before = server->stats().bytesExamined;
    const uint64_t sentBefore = sent;
    RawClient c(port);
    c.sendAtOnce();
    sendOne(c, "POST /k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += "1\r\na\r\n";
    for (int i = 0; i < 3000; ++i) sendOne(c, ten);
    sendOne(c, "0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /k " + std::string(30000, 'a'));
    EXPECT_LT(server->stats().bytesExamined - before, 8 * (sent - sentBefore));
  }
  {
    // A header line sent one byte at a time.
    const uint64_t before = server->stats().bytesExamined;
    const uint64_t sentBefore = sent;
    RawClient c(port);
    c.sendAtOnce();
    sendOne(c, "GET /slow HTTP/1.1\r\nX-Slow: ");
    for (int i = 0; i < 8000; ++i) sendOne(c, "v");
    sendOne(c, "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /slow ");
    EXPECT_LT(server->stats().bytesExamined - before, 8 * (sent - sentBefore));
  }
}

TEST_F(HTTPServerTest, PipelinedRequestsCostLinearWork) {
  startServer();
  const std::string one = "GET /p HTTP/1.1\r\n\r\n";
  constexpr int kRequests = 20000;
  std::string all;
  for (int i = 0; i < kRequests; ++i) all += one;
  RawClient c(port);
  std::thread writer([&] { c.send(all); });
  int answered = 0;
  for (; answered < kRequests; ++answered) {
    auto r = c.read();
    if (!r || r->body != "GET /p ") break;
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_LT(server->stats().bytesExamined, 8 * all.size());
}

TEST_F(HTTPServerTest, ARefusedRequestsBodyIsNeverHeld) {
  HTTPServer::Limits limits;
  limits.lingerTimeout = 20s;  // the refused bodies are drained, not cut off
  startServer(echo, limits, [](const HTTPRequest& head) -> std::optional<HTTPResponse> {
    if (!head.header("authorization"))
      return HTTPResponse::text(401, "A valid bearer token is required");
    return std::nullopt;
  });
  // Eight connections without a token, each sending a 15 MB body after its header block.
  constexpr size_t kBody = 15u << 20;
  const std::string body(kBody, 'x');
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    RawClient* c = clients.back().get();
    writers.emplace_back([c, &body] {
      c->send("POST /mcp HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
      c->send(body);
    });
  }
  for (auto& c : clients) {
    auto r = c->read(60s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("Connection"), "close");
  }
  for (auto& w : writers) w.join();
  for (auto& c : clients) EXPECT_TRUE(c->closedByPeer(30s));
  waitUntil([&] { return server->connectionCount() == 0; });
  // Each connection held at most a header block and one read, never a body.
  EXPECT_LT(server->stats().peakBytesHeld, 8u * (1u << 20));
  EXPECT_EQ(server->stats().bytesHeld, 0u);
  EXPECT_EQ(server->stats().bodyBytesReserved, 0u);
}

// The budget counts body bytes as they come: a request that announces the most a body may be and
// sends one byte holds nothing, so four of them do not keep out everyone else.
TEST_F(HTTPServerTest, AnnouncedBodiesHoldNoBudget) {
  startServer();
  const std::string big = "POST /big HTTP/1.1\r\nContent-Length: 16777216\r\n\r\nx";
  std::vector<std::unique_ptr<RawClient>> announcers;
  for (int i = 0; i < 4; ++i) {
    announcers.push_back(std::make_unique<RawClient>(port));
    announcers.back()->send(big);
  }
  waitReceived(4 * big.size());
  const std::string body(100000, 'q');
  RawClient c(port);
  c.send("POST /c HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_LT(server->stats().peakBytesHeld, 4u << 20);
  for (auto& a : announcers) EXPECT_FALSE(a->closedByPeer(0ms));
}

TEST_F(HTTPServerTest, BodiesReceivedAtOnceHaveACeiling) {
  HTTPServer::Limits limits;
  limits.maxBodyBytesHeld = 1u << 20;
  startServer(echo, limits);
  constexpr size_t kBody = 800000;
  const std::string head =
      "POST /a HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  RawClient a(port);
  a.send(head + std::string(kBody - 2, 'x'));
  waitUntil([&] { return server->stats().bodyBytesReserved >= kBody - 2; });
  // A second body passes the ceiling as its bytes come in.
  RawClient b(port);
  b.send(head + std::string(300000, 'b'));
  auto refused = b.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Too many requests at once");
  a.send("yy");
  auto first = a.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body.size(), std::string("POST /a ").size() + kBody);
  // Handled and answered, and the refused body dropped: the budget is free again.
  RawClient c(port);
  c.send(head + std::string(kBody, 'z'));
  auto third = c.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200) << third->body;
}

// A refused peer holds no slot to try again; a peer never answered with success holds one only
// briefly and is the first to give it up.
TEST_F(HTTPServerTest, RefusalsCloseTheConnection) {
  startServer([](const HTTPRequest& r) {
    return HTTPResponse::text(std::stoi(r.target.substr(1)), "no");
  });
  for (int status : {401, 403, 404, 405, 413, 431}) {
    RawClient c(port);
    c.send("POST /" + std::to_string(status) + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->header("Connection"), "close") << status;
    EXPECT_TRUE(c.closedByPeer()) << status;
  }
}

TEST_F(HTTPServerTest, UntrustedConnectionsLiveBrieflyAndGiveWayFirst) {
  HTTPServer::Limits limits;
  limits.maxConnections = 3;
  limits.headerTimeout = 60s;
  limits.untrustedLifetime = 20s;
  startServer(echo, limits);
  auto openSilent = [&](size_t count) {
    auto c = std::make_unique<RawClient>(port);
    waitUntil([&] { return server->connectionCount() == count; });
    return c;
  };
  RawClient trusted(port);
  trusted.send("GET /t HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(trusted.read());
  auto s1 = openSilent(2);
  auto s2 = openSilent(3);
  // Every slot is taken: newcomers take the oldest silent ones' slots, in order.
  RawClient n1(port);
  EXPECT_TRUE(s1->closedByPeer());
  n1.send("GET /n1 HTTP/1.1\r\n\r\n");
  auto r1 = n1.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  RawClient n2(port);
  EXPECT_TRUE(s2->closedByPeer());
  n2.send("GET /n2 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(n2.read());
  // Every one left has been answered: the next is turned away.
  RawClient n3(port);
  auto busy = n3.read();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->body, "Too many connections");
  EXPECT_FALSE(trusted.closedByPeer(0ms));

  // Alone, a silent connection goes after its short life although its header time-out is long.
  server.reset();
  limits.maxConnections = 512;
  limits.untrustedLifetime = 300ms;
  startServer(echo, limits);
  RawClient silent(port), answered(port);
  answered.send("GET /a HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(answered.read());
  EXPECT_TRUE(silent.closedByPeer(5s));
  EXPECT_FALSE(answered.closedByPeer(500ms));
}

}  // namespace
}  // namespace norl
