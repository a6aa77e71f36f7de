#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agents/server/AgentServer.h"
#include "agents/support/AgentBed.h"
#include "agents/support/Loopback.h"
#include "core/secrets/Tokens.h"
#include "core/sync/ProviderRegistry.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/OwnerFirst.h"
#include "core/util/ThreadPriority.h"
#include "core/workspace/Workspace.h"
#include "core/workspace/WorkspaceError.h"
#include "support/LoopbackPorts.h"

namespace norl {
namespace {

using test::RawClient;

class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentServer::Options o;
    o.clock = &bed.clock;
    o.announcer = &announcer;
    o.relayPath = "/opt/norl/bin/norl-mcp-relay";
    o.tools = &test::standInTools();
    o.port = 0;
    server = AgentServer::make(*bed.store, nullptr, secrets, o);
    posted = announcer.subscribe([this] { ++posts; });
  }

  void startServer() {
    server->start();
    port = static_cast<int>(server->port());
    ASSERT_GT(port, 0);
  }

  HTTPRequest post(std::string token,
                   std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})") {
    HTTPRequest r;
    r.method = "POST";
    r.target = "/mcp";
    r.version = "HTTP/1.1";
    r.headers["authorization"] = "Bearer " + token;
    r.body = std::move(body);
    return r;
  }

  test::AgentBed bed;
  ServicesChanged announcer{bed.queue};
  int posts = 0;
  uint64_t posted = 0;
  std::shared_ptr<MemoryAgentSecrets> secrets = std::make_shared<MemoryAgentSecrets>();
  std::shared_ptr<AgentServer> server;
  int port = 0;
};

TEST_F(AgentServerTest, RoutingTable) {
  const std::string token = server->createAgent("Ann", AgentClient::other, AgentLevel::read).second;
  struct Row {
    const char* name;
    std::function<void(HTTPRequest&)> change;
    int status;
    const char* body;
    const char* extraHeader;  // name of the header after Content-Type, or null
  };
  const Row rows[] = {
      {"accepted", [](HTTPRequest&) {}, 200, R"({"id":1,"jsonrpc":"2.0","result":{}})", nullptr},
      {"trailing slash", [](HTTPRequest& r) { r.target = "/mcp/"; }, 200, nullptr, nullptr},
      {"query ignored", [](HTTPRequest& r) { r.target = "/mcp?x=1"; }, 200, nullptr, nullptr},
      {"upper-case path", [](HTTPRequest& r) { r.target = "/MCP"; }, 404, "Not found", nullptr},
      {"origin with port", [](HTTPRequest& r) { r.headers["origin"] = "http://localhost:3000"; },
       200, nullptr, nullptr},
      {"https origin", [](HTTPRequest& r) { r.headers["origin"] = "https://localhost"; }, 403,
       "Origin not allowed", nullptr},
      {"null origin", [](HTTPRequest& r) { r.headers["origin"] = "null"; }, 403,
       "Origin not allowed", nullptr},
      {"ipv6 origin", [](HTTPRequest& r) { r.headers["origin"] = "http://[::1]:4317"; }, 403,
       "Origin not allowed", nullptr},
      {"host upper case", [](HTTPRequest& r) { r.headers["host"] = "LOCALHOST:4317"; }, 200,
       nullptr, nullptr},
      {"host ipv6", [](HTTPRequest& r) { r.headers["host"] = "[::1]:4317"; }, 200, nullptr,
       nullptr},
      {"other host", [](HTTPRequest& r) { r.headers["host"] = "evil.test:4317"; }, 403,
       "Host not allowed", nullptr},
      {"host without port", [](HTTPRequest& r) { r.headers["host"] = "127.0.0.1"; }, 200, nullptr,
       nullptr},
      {"name after ipv6", [](HTTPRequest& r) { r.headers["host"] = "[::1].evil.example.com"; }, 403,
       "Host not allowed", nullptr},
      {"name after localhost",
       [](HTTPRequest& r) { r.headers["host"] = "localhost.evil.example.com"; }, 403,
       "Host not allowed", nullptr},
      {"port not a number", [](HTTPRequest& r) { r.headers["host"] = "localhost:evil"; }, 403,
       "Host not allowed", nullptr},
      {"leading colon", [](HTTPRequest& r) { r.headers["host"] = ":localhost"; }, 403,
       "Host not allowed", nullptr},
      {"GET with token", [](HTTPRequest& r) { r.method = "GET"; }, 405, "Use POST", "Allow"},
      {"GET without token",
       [](HTTPRequest& r) {
         r.method = "GET";
         r.headers.erase("authorization");
       },
       405, "Use POST", "Allow"},
      {"lower-case scheme",
       [&](HTTPRequest& r) { r.headers["authorization"] = "  bearer   " + token; }, 200, nullptr,
       nullptr},
      {"token only", [&](HTTPRequest& r) { r.headers["authorization"] = token; }, 401,
       "A valid bearer token is required", "WWW-Authenticate"},
      {"basic scheme", [&](HTTPRequest& r) { r.headers["authorization"] = "Basic " + token; }, 401,
       nullptr, "WWW-Authenticate"},
      {"no prefix",
       [&](HTTPRequest& r) { r.headers["authorization"] = "Bearer " + token.substr(5); }, 401,
       nullptr, "WWW-Authenticate"},
      {"no header", [](HTTPRequest& r) { r.headers.erase("authorization"); }, 401, nullptr,
       "WWW-Authenticate"},
      {"notification",
       [](HTTPRequest& r) { r.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"; },
       202, "", nullptr},
  };
  for (const Row& r : rows) {
    HTTPRequest req = post(token);
    r.change(req);
    const HTTPResponse resp = server->route(req);
    EXPECT_EQ(resp.status, r.status) << r.name;
    if (r.body) EXPECT_EQ(resp.body, r.body) << r.name;
    if (r.status == 200) {
      ASSERT_EQ(resp.headers.size(), 1u) << r.name;
      EXPECT_EQ(resp.headers[0],
                (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    } else if (r.status == 202) {
      EXPECT_TRUE(resp.headers.empty());
    } else {
      ASSERT_GE(resp.headers.size(), 1u) << r.name;
      EXPECT_EQ(resp.headers[0].second, "text/plain; charset=utf-8");
      if (r.extraHeader) {
        ASSERT_EQ(resp.headers.size(), 2u) << r.name;
        EXPECT_EQ(resp.headers[1].first, r.extraHeader);
        EXPECT_EQ(resp.headers[1].second,
                  std::string(r.extraHeader) == "Allow" ? "POST" : "Bearer realm=\"norl\"");
      }
    }
  }
}

TEST_F(AgentServerTest, RefusalsComeBeforeTheBodyIsRead) {
  startServer();
  const std::string token = server->createAgent("Ann", AgentClient::other, AgentLevel::read).second;
  const std::string big = "Content-Length: 15000000\r\n\r\n";
  struct Row {
    const char* name;
    std::string head;
    int status;
  };
  const Row rows[] = {
      {"no token", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big, 401},
      {"bad token", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer norl_xx_nope\r\n" + big, 401},
      {"other path", "POST /upload HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n" + big, 404},
      {"other origin",
       "POST /mcp HTTP/1.1\r\nOrigin: http://evil.test\r\nAuthorization: Bearer " + token + "\r\n" +
           big,
       403},
      {"other host",
       "POST /mcp HTTP/1.1\r\nHost: evil.test\r\nAuthorization: Bearer " + token + "\r\n" + big,
       403},
  };
  for (const Row& r : rows) {
    RawClient c(port);
    c.send(r.head);  // the body never comes: the answer must not wait for it
    auto resp = c.read(std::chrono::seconds(5));
    ASSERT_TRUE(resp) << r.name;
    EXPECT_EQ(resp->status, r.status) << r.name;
    EXPECT_TRUE(c.closedByPeer()) << r.name;
  }
  // A request that passes is read whole and answered.
  RawClient c(port);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  c.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  c.send(body);
  auto ok = c.read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  server->stop();
}

TEST_F(AgentServerTest, TokensRecordsAndRevocation) {
  const auto [agent, token] =
      server->createAgent("Desk", AgentClient::claudeDesktop, AgentLevel::draft);
  EXPECT_TRUE(token.starts_with("norl_cd_"));
  EXPECT_EQ(token.size(), 40u);
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  EXPECT_EQ(server->createAgent("X", AgentClient::other, AgentLevel::read).second.substr(0, 8),
            "norl_ag_");
  const auto stored = bed.store->get<AgentRecord>(agent.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tokenHash, Tokens::hash(token));
  EXPECT_FALSE(stored->isHandoff);
  EXPECT_EQ(server->token(agent.id), token);
  EXPECT_EQ(server->route(post(token)).status, 200);

  server->revokeAgent(agent.id);
  EXPECT_FALSE(server->token(agent.id));
  EXPECT_EQ(server->route(post(token)).status, 401);
  try {
    server->revokeAgent("nope");
    FAIL();
  } catch (const WorkspaceError& e) {
    EXPECT_EQ(std::string(e.what()), "Not found: agent nope");
  }
}

// The token check keeps the agent records it read while the store commits nothing; whatever
// changes them, through the server or not, counts for the very next request.
TEST_F(AgentServerTest, TheTokenCheckSeesEveryChangeToTheAgents) {
  ASSERT_TRUE(bed.store->changeStamp()) << "the records would be read on every request";
  const auto [ann, annToken] = bed.addAgent("Ann", AgentLevel::draft);
  auto check = [&](const std::string& token) {
    const std::string header = "Bearer " + token;
    return server->authenticate(&header);
  };
  ASSERT_TRUE(check(annToken));
  EXPECT_FALSE(check("norl_ag_unknown"));

  // An agent saved after the records were kept is let in at once.
  const auto [bo, boToken] = bed.addAgent("Bo", AgentLevel::read);
  ASSERT_TRUE(check(boToken));
  EXPECT_EQ(check(boToken)->name, "Bo");

  bed.store->update<AgentRecord>(ann.id, [](AgentRecord& a) {
    a.paused = true;
    a.pausedReason = "Too many changes";
  });
  ASSERT_TRUE(check(annToken));
  EXPECT_TRUE(check(annToken)->paused);
  const std::string sort = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                           R"({"name":"update_conversations","arguments":{"ids":["c1"]}}})";
  EXPECT_NE(server->route(post(annToken, sort)).body.find("Too many changes"), std::string::npos);

  bed.store->update<AgentRecord>(ann.id, [](AgentRecord& a) { a.level = AgentLevel::read; });
  EXPECT_EQ(check(annToken)->level, AgentLevel::read);

  bed.store->remove<AgentRecord>(bo.id);
  EXPECT_FALSE(check(boToken));
  EXPECT_EQ(server->route(post(boToken)).status, 401);
  server->revokeAgent(ann.id);
  EXPECT_FALSE(check(annToken));
  EXPECT_EQ(server->route(post(annToken)).status, 401);

  // Another program removes an agent from the store's file: refused at the next request.
  const auto [cy, cyToken] = bed.addAgent("Cy", AgentLevel::read);
  ASSERT_TRUE(check(cyToken));
  ASSERT_TRUE(check(cyToken));
  const std::string sql = "DELETE FROM docs WHERE kind='agent' AND id='" + cy.id + "'";
  ASSERT_EQ(
      std::system(
          ("sqlite3 -cmd '.timeout 10000' '" + bed.store->path() + "' \"" + sql + "\"").c_str()),
      0);
  EXPECT_FALSE(check(cyToken));
  EXPECT_EQ(server->route(post(cyToken)).status, 401);
}

// A page of a store's file, where it lies and what it held.
struct FilePage {
  off_t at = 0;
  std::string bytes;
};

// Writes bytes that are no page over the root page of the index `name` in the store at `file`,
// once every committed page is in the file; gives the page as it was.
FilePage spoilIndexRoot(const std::filesystem::path& file, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_busy_timeout(db, 10000);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto number = [&](const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return n;
  };
  const int64_t pageSize = number("PRAGMA page_size");
  const int64_t root = number("SELECT rootpage FROM sqlite_master WHERE name='" + name + "'");
  sqlite3_close(db);
  EXPECT_GT(root, 1);
  FilePage was{static_cast<off_t>((root - 1) * pageSize),
               std::string(static_cast<size_t>(pageSize), '\0')};
  const int fd = ::open(file.c_str(), O_RDWR);
  EXPECT_EQ(::pread(fd, was.bytes.data(), was.bytes.size(), was.at), pageSize);
  const std::string spoilt(was.bytes.size(), '\xff');
  EXPECT_EQ(::pwrite(fd, spoilt.data(), spoilt.size(), was.at), pageSize);
  ::close(fd);
  return was;
}

// A store whose agents' records cannot be read refuses no token: every agent is told that Norl
// could not check it and to try again, and once the store reads again the same token is let in.
TEST_F(AgentServerTest, AStoreThatCannotBeReadRefusesNoToken) {
  const auto [ann, annToken] = bed.addAgent("Ann", AgentLevel::read);
  const std::filesystem::path file = bed.dir / "norl.sqlite";
  // The records are read newest first, through the index of each kind's sort keys.
  const FilePage page = spoilIndexRoot(file, "docs_sort");
  bed.store->dropCachedPages();
  for (const std::string& token : {annToken, std::string("norl_ag_unknown")}) {
    const HTTPResponse response = server->route(post(token));
    EXPECT_EQ(response.status, 503) << token;
    EXPECT_EQ(response.body, "Norl could not read its store to check the token. Try again.");
    for (const auto& [header, value] : response.headers) EXPECT_NE(header, "WWW-Authenticate");
  }

  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_EQ(::pwrite(fd, page.bytes.data(), page.bytes.size(), page.at),
            static_cast<ssize_t>(page.bytes.size()));
  ::close(fd);
  bed.store->dropCachedPages();
  bed.addAgent("Bo", AgentLevel::read);
  EXPECT_EQ(server->route(post(annToken)).status, 200);
  EXPECT_EQ(server->route(post("norl_ag_unknown")).status, 401);
}

TEST_F(AgentServerTest, SeenIsWrittenAtMostOnceAMinute) {
  const auto [agent, token] = server->createAgent("Ann", AgentClient::other, AgentLevel::read);
  int writes = 0;
  auto sub = bed.store->subscribe(
      [&](const std::set<std::string>& kinds) { writes += kinds.count("agent"); });
  bed.queue.runReady();
  writes = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(server->route(post(token)).status, 200);
    server->handler().reads().flush();
    bed.clock.advance(2);
    bed.queue.runReady();
  }
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(bed.store->get<AgentRecord>(agent.id)->lastSeenAt,
            dateFromSeconds(toSeconds(agent.createdAt)));
  // A minute on, the request answers while another writer holds the store; the write follows.
  bed.clock.advance(30);
  std::future<HTTPResponse> answer;  // before the writer, which must go first should the test fail
  std::optional<NorlStore::Lock> writer(bed.store->lock());
  answer = std::async(std::launch::async, [&] { return server->route(post(token)); });
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the request waited for the writer";
  EXPECT_EQ(answer.get().status, 200);
  writer.reset();
  server->handler().reads().flush();
  bed.clock.advance(1);
  bed.queue.runReady();
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(bed.store->get<AgentRecord>(agent.id)->lastSeenAt,
            dateFromSeconds(toSeconds(agent.createdAt) + 70));
}

TEST_F(AgentServerTest, StartStopPortInUseAndAnnouncements) {
  EXPECT_FALSE(server->isRunning());
  server->stop();  // posts even when nothing ran
  bed.queue.runReady();
  EXPECT_EQ(posts, 1);

  startServer();
  EXPECT_TRUE(server->isRunning());
  EXPECT_EQ(server->endpoint(), "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  bed.queue.runReady();
  EXPECT_EQ(posts, 2);
  server->start();  // running: nothing happens, nothing posted
  bed.queue.runReady();
  EXPECT_EQ(posts, 2);

  // Over the socket: a refused request carries the exact texts.
  {
    RawClient c(port);
    c.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(r->header("Allow"), "POST");
  }
  server->stop();
  EXPECT_FALSE(server->isRunning());

  // Another program of the owner's holds the settings' port (this test's own listener): it is
  // named, not taken for a Norl.
  const test::LoopbackListener other;
  const int held = other.port();
  bed.store->updateSettings([&](AppSettings& s) { s.serverPort = held; });
  auto owners = AgentServer::make(*bed.store, nullptr, secrets);
  EXPECT_THROW(owners->start(), HTTPServerError);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_EQ(owners->lastError(), "Another program (" + self + ") is on port " +
                                     std::to_string(held) + "; choose another port for Norl");
  EXPECT_FALSE(owners->isRunning());
  EXPECT_EQ(owners->endpoint(), "http://127.0.0.1:" + std::to_string(held) + "/mcp");

  // The same listener held by a Norl.
  {
    AgentServer::Options o;
    o.holder = [](ino_t) { return std::optional<std::string>("norl"); };
    auto beside = AgentServer::make(*bed.store, nullptr, secrets, o);
    EXPECT_THROW(beside->start(), HTTPServerError);
    EXPECT_EQ(beside->lastError(),
              "Another Norl is already serving agents on port " + std::to_string(held));
  }

  // The listener is another user's: nothing says it is a Norl.
  AgentServer::Options o;
  o.sockets = [&] {
    char row[160];
    std::snprintf(row, sizeof row,
                  "   0: %08X:%04X 00000000:0000 0A 00000000:00000000 00:00000000 00000000 %5u "
                  "0 1 1 0000000000000000 100 0 0 10 0\n",
                  static_cast<unsigned>(htonl(INADDR_LOOPBACK)), static_cast<unsigned>(held),
                  static_cast<unsigned>(::getuid() + 1));
    return relay::SocketTable{std::string("  sl  local_address rem_address   st tx_queue "
                                          "rx_queue tr tm->when retrnsmt   uid  timeout inode\n") +
                                  row,
                              ""};
  };
  auto second = AgentServer::make(*bed.store, nullptr, secrets, o);
  EXPECT_THROW(second->start(), HTTPServerError);
  EXPECT_EQ(second->lastError(), "Another user of this computer has a program on port " +
                                     std::to_string(held) + "; choose another port for Norl");

  // Port 0 is a choice for callers of ours only, never the settings'.
  bed.store->updateSettings([](AppSettings& s) { s.serverPort = 0; });
  EXPECT_THROW(owners->start(), HTTPServerError);
  EXPECT_EQ(owners->lastError(), "The agent server did not start: Port 0 is not valid");
  EXPECT_FALSE(owners->isRunning());
}

// A quit stops the server and then lets the store go: stop must not return while a request is
// still inside the handler, or that request reads a store that is gone.
TEST_F(AgentServerTest, StopWaitsForTheRequestsInFlight) {
  std::vector<NorlTool> tools = test::standInTools();
  std::atomic<bool> entered{false}, stopReturned{false}, sawStopReturn{false}, done{false};
  tools[0].run = [&](const ToolArgs&, const ToolContext&) {
    entered = true;
    // A long call (longer than the transport's own wait for its threads): it ends once stop has
    // returned, or after a while when stop waits for it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!stopReturned && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sawStopReturn = stopReturned.load();
    done = true;
    return JSONValue::object({});
  };
  AgentServer::Options o;
  o.tools = &tools;
  o.port = 0;
  auto slow = AgentServer::make(*bed.store, nullptr, secrets, o);
  const std::string token = slow->createAgent("W", AgentClient::other, AgentLevel::read).second;
  slow->start();
  RawClient c(static_cast<int>(slow->port()));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})";
  c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  while (!entered) std::this_thread::yield();
  slow->stop();
  stopReturned = true;
  EXPECT_TRUE(done);
  EXPECT_FALSE(sawStopReturn);
  while (!done) std::this_thread::yield();  // the call uses this test's locals
  EXPECT_FALSE(slow->isRunning());
}

// A Stop in Settings right after Start, or a quit right after launch: a stop that comes while the
// start binds must leave nothing listening once it returns.
TEST_F(AgentServerTest, AStopDuringAStartLeavesNothingListening) {
  std::thread stopper;
  std::atomic<bool> stopReturned{false};
  bool listeningWhenStopReturned = true;
  AgentServer::Options o;
  o.tools = &test::standInTools();
  o.port = 0;
  std::shared_ptr<AgentServer> racing;
  o.onBound = [&](int bound) {
    port = bound;
    stopper = std::thread([&] {
      racing->stop();
      listeningWhenStopReturned = racing->isRunning() || RawClient(port).connected();
      stopReturned = true;
    });
    // Room for the stop to run while the start is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  racing = AgentServer::make(*bed.store, nullptr, secrets, o);
  racing->start();
  stopper.join();
  EXPECT_TRUE(stopReturned);
  EXPECT_FALSE(listeningWhenStopReturned);
  EXPECT_FALSE(racing->isRunning());
  EXPECT_FALSE(RawClient(port).connected());
}

// Any local user may open connections without a token: refused ones are closed at once and
// silent ones give up their slots to newcomers, so a real agent is still served.
TEST_F(AgentServerTest, TokenlessConnectionsCannotHoldTheAgentsSlots) {
  const std::string token = server->createAgent("A", AgentClient::other, AgentLevel::read).second;
  startServer();
  std::vector<std::unique_ptr<RawClient>> refused;
  for (int i = 0; i < 520; ++i) {
    refused.push_back(std::make_unique<RawClient>(port));
    refused.back()->send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  for (auto& c : refused) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    ASSERT_TRUE(c->closedByPeer(std::chrono::seconds(5)));
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 600; ++i) silent.push_back(std::make_unique<RawClient>(port));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (int i = 0; i < 5; ++i) {
    RawClient agent(port);
    agent.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
    auto r = agent.read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
}

// An agent with a valid token that leaves hundreds of connections open after one call each keeps
// no other agent out: past its own cap its longest idle connections are closed.
TEST_F(AgentServerTest, OneAgentCannotTakeEveryConnection) {
  const std::string greedy = server->createAgent("G", AgentClient::other, AgentLevel::read).second;
  const std::string other = server->createAgent("O", AgentClient::other, AgentLevel::read).second;
  startServer();
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto request = [&](const std::string& token) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 520; ++i) {
    held.push_back(std::make_unique<RawClient>(port));
    held.back()->send(request(greedy));
    auto r = held.back()->read();
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 200) << i;
  }
  // Its earliest connections went as it opened more; its latest are still kept.
  EXPECT_TRUE(held.front()->closedByPeer(std::chrono::seconds(5)));
  EXPECT_FALSE(held.back()->closedByPeer(std::chrono::milliseconds(0)));

  // The other agent's new connections are served, several at once.
  std::vector<std::unique_ptr<RawClient>> mine;
  for (int i = 0; i < 20; ++i) {
    mine.push_back(std::make_unique<RawClient>(port));
    mine.back()->send(request(other));
    auto r = mine.back()->read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  for (auto& c : mine) EXPECT_FALSE(c->closedByPeer(std::chrono::milliseconds(0)));
}

TEST_F(AgentServerTest, OverAWorkspaceToolsGetIt) {
  ProviderRegistry registry;
  Workspace workspace(*bed.store, registry, bed.clock);
  std::vector<NorlTool> tools = test::standInTools();
  tools[0].run = [&](const ToolArgs&, const ToolContext& ctx) {
    return JSONValue::object({{"same", ctx.workspace == &workspace}, {"folder", ctx.dataFolder}});
  };
  AgentServer::Options o;
  o.tools = &tools;
  auto over = AgentServer::make(workspace, secrets, o);
  const std::string token = over->createAgent("W", AgentClient::other, AgentLevel::read).second;
  const HTTPResponse r = over->route(post(
      token, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})"));
  const JSONValue text =
      JSONValue::parse(*(*JSONValue::parse(r.body).find("result")->find("content")->arrayValue())[0]
                            .find("text")
                            ->stringValue());
  EXPECT_EQ(text.find("same")->boolValue(), true);
  EXPECT_EQ(text.find("folder")->stringValue(), bed.dir.string());
}

// The agents' calls run below the window's thread: each connection's thread is at the lower
// priority, whichever thread started the server.
TEST_F(AgentServerTest, AgentsCallsRunBelowTheWindowsPriority) {
  std::vector<NorlTool> tools = test::standInTools();
  std::promise<ThreadScheduling> seen;
  tools[0].run = [&](const ToolArgs&, const ToolContext&) {
    seen.set_value(threadScheduling(currentThreadId()));
    return JSONValue::object({});
  };
  AgentServer::Options o;
  o.tools = &tools;
  o.port = 0;
  auto low = AgentServer::make(*bed.store, nullptr, secrets, o);
  const std::string token = low->createAgent("W", AgentClient::other, AgentLevel::read).second;
  low->start();
  RawClient c(static_cast<int>(low->port()));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})";
  c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body);
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const ThreadScheduling s = seen.get_future().get();
  EXPECT_EQ(s.nice, backgroundNice());
  EXPECT_EQ(s.policy, SCHED_OTHER);
  // The thread that started it (the window's, here the test's) keeps its own.
  EXPECT_EQ(threadScheduling().nice, threadScheduling(static_cast<int>(::getpid())).nice);
  low->stop();
}

// While the owner types, the connections' threads run in the idle class, lowered at the owner's
// key even while they wait for their next request; once the owner is quiet, the next request is
// served by a new thread at the agents' usual priority, on the same connection.
TEST_F(AgentServerTest, WhileTheOwnerTypesAgentsThreadsRunInTheIdleClass) {
  OwnerFirst gate;
  std::vector<NorlTool> tools = test::standInTools();
  std::mutex m;
  std::vector<std::pair<int, ThreadScheduling>> seen;
  tools[0].run = [&](const ToolArgs&, const ToolContext&) {
    std::lock_guard g(m);
    seen.emplace_back(currentThreadId(), threadScheduling());
    return JSONValue::object({});
  };
  AgentServer::Options o;
  o.tools = &tools;
  o.port = 0;
  o.ownerFirst = &gate;
  auto server = AgentServer::make(*bed.store, nullptr, secrets, o);
  const std::string token = server->createAgent("W", AgentClient::other, AgentLevel::read).second;
  server->start();
  RawClient c(static_cast<int>(server->port()));
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})";
  auto call = [&] {
    c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("isError\":true"), std::string::npos) << r->body;
  };
  auto last = [&] {
    std::lock_guard g(m);
    return seen.back();
  };

  call();  // nobody typed
  const auto [first, quiet] = last();
  EXPECT_EQ(quiet.policy, SCHED_OTHER);
  EXPECT_EQ(quiet.nice, backgroundNice());
  EXPECT_EQ(gate.givingWay(), 1u);

  // The owner's key lowers the thread that waits for the connection's next request.
  gate.setQuietAfter(std::chrono::seconds(60));
  gate.ownerActed();
  EXPECT_EQ(threadScheduling(first).policy, SCHED_IDLE);
  EXPECT_EQ(gate.lowered(), 1u);
  call();
  const auto [typing, lowered] = last();
  EXPECT_EQ(typing, first);
  EXPECT_EQ(lowered.policy, SCHED_IDLE);
  // The thread that pressed the key keeps its own.
  EXPECT_EQ(threadScheduling().policy, SCHED_OTHER);

  // The owner is quiet: the next request goes to a new thread at the agents' priority.
  gate.setQuietAfter(std::chrono::milliseconds(0));
  for (int round = 0; round < 2; ++round) {
    call();
    const auto [after, raised] = last();
    EXPECT_NE(after, first);
    EXPECT_EQ(raised.policy, SCHED_OTHER);
    EXPECT_EQ(raised.nice, backgroundNice());
  }
  // The lowered thread has ended; only the new one gives way.
  for (int i = 0; i < 2000 && (gate.givingWay() != 1 || gate.lowered() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gate.givingWay(), 1u);
  EXPECT_EQ(gate.lowered(), 0u);
  server->stop();
}

// While the owner types, agents' calls beyond the bound wait for a place, and every one is
// answered.
TEST_F(AgentServerTest, WhileTheOwnerTypesAgentsCallsWaitForAPlace) {
  OwnerFirst gate;
  gate.setBound(1);
  gate.setQuietAfter(std::chrono::seconds(60));
  gate.ownerActed();
  std::vector<NorlTool> tools = test::standInTools();
  std::mutex m;
  std::condition_variable cv;
  int inside = 0, most = 0, entered = 0;
  bool release = false;
  tools[0].run = [&](const ToolArgs&, const ToolContext&) {
    std::unique_lock g(m);
    ++entered;
    most = std::max(most, ++inside);
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    --inside;
    return JSONValue::object({});
  };
  AgentServer::Options o;
  o.tools = &tools;
  o.port = 0;
  o.ownerFirst = &gate;
  auto gated = AgentServer::make(*bed.store, nullptr, secrets, o);
  const std::string token = gated->createAgent("W", AgentClient::other, AgentLevel::read).second;
  gated->start();
  const std::string body =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_today"}})";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<RawClient>(static_cast<int>(gated->port())));
    clients.back()->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  {
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered == 1; }));
  }
  // The other two wait at the gate, not in the tool.
  for (int i = 0; i < 1000 && gate.waiting() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gate.waiting(), 2u);
  {
    std::lock_guard g(m);
    EXPECT_EQ(entered, 1);
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.find("isError\":true"), std::string::npos) << r->body;
  }
  EXPECT_EQ(most, 1);
  EXPECT_EQ(entered, 3);

  // Once the owner is quiet, the bound no longer holds calls back.
  gate.setQuietAfter(std::chrono::milliseconds(0));
  {
    std::lock_guard g(m);
    release = false;
    entered = 0;
    most = 0;
  }
  for (auto& c : clients)
    c->send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
  {
    std::unique_lock g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return entered == 3; }));
    release = true;
  }
  cv.notify_all();
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(most, 3);
  gated->stop();
}

TEST_F(AgentServerTest, ConnectSnippets) {
  // While running, the port listened on.
  startServer();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  EXPECT_EQ(server->connectSnippet(AgentClient::claudeCode, "norl_cc_T"),
            "claude mcp add --transport http --scope user norl " + url +
                " --header \"Authorization: Bearer norl_cc_T\"");
  const std::string codex = server->connectSnippet(AgentClient::codex, "norl_cx_T");
  EXPECT_EQ(std::count(codex.begin(), codex.end(), '\n'), 6);
  EXPECT_TRUE(codex.starts_with("# ~/.codex/config.toml\n[mcp_servers.norl]\nurl = \"" + url +
                                "\"\nbearer_token_env_var = \"NORL_TOKEN\"\n\n# In ~/."));
  EXPECT_TRUE(codex.ends_with("so Codex can read the token:\nexport NORL_TOKEN=\"norl_cx_T\""));
  EXPECT_EQ(
      server->connectSnippet(AgentClient::claudeDesktop, "norl_cd_T"),
      "// ~/.config/Claude/claude_desktop_config.json\n{\n  \"mcpServers\": {\n    \"norl\": {\n"
      "      \"command\": \"/opt/norl/bin/norl-mcp-relay\",\n      \"env\": {\n"
      "        \"NORL_TOKEN\": \"norl_cd_T\",\n        \"NORL_URL\": \"" +
          url + "\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(
      server->connectSnippet(AgentClient::other, "norl_ag_T"),
      "URL: " + url + "\nHeader: Authorization: Bearer norl_ag_T\nTransport: Streamable HTTP");
  server->stop();
  // The settings' port while stopped. By default the relay beside this program.
  bed.store->updateSettings([](AppSettings& s) { s.serverPort = 5999; });
  auto plain = AgentServer::make(*bed.store, nullptr, secrets);
  EXPECT_TRUE(plain->connectSnippet(AgentClient::other, "t")
                  .starts_with("URL: http://127.0.0.1:5999/mcp\n"));
  EXPECT_TRUE(plain->relayPath().ends_with("/norl-mcp-relay"));
}

}  // namespace
}  // namespace norl
