// tools/call over loopback: 16 keep-alive clients call the real tools (through a workspace over the
// store, as the program does) on the agent server; throughput and p50/p99 latency per request,
// against a sample-sized store, the sample store (the demo data set, for get_today too) and one of
// 100k conversations. A reply that is a tool error aborts the run, so no error path is timed.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "agents/server/AgentServer.h"
#include "core/demo/DemoData.h"
#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/workspace/Workspace.h"
#include "support/HttpAnswer.h"

namespace {

using namespace norl;
using Clock = std::chrono::steady_clock;

struct World {
  std::filesystem::path dir;
  LoopMainQueue queue;
  std::unique_ptr<NorlStore> store;
  ProviderRegistry registry;
  std::unique_ptr<Workspace> workspace;
  std::shared_ptr<AgentServer> server;
  std::string token;
  int port = 0;

  // conversations == 0: the sample store (the demo data set) instead of generated conversations.
  explicit World(size_t conversations) {
    std::string templ = (std::filesystem::temp_directory_path() / "norl-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
    if (conversations == 0) DemoData::seed(*store, SystemClock::shared().now());
    store->save(Account("acc", AccountKind::icloud, "me@example.test", "Work", AccountColor::work,
                        AccountStatus::ok, dateFromSeconds(1.7e9)));
    static const char* kWords[] = {"invoice",  "meeting", "launch", "offer",  "receipt", "question",
                                   "contract", "travel",  "report", "review", "budget",  "hiring"};
    static const char* kNames[] = {"Anna", "Bram", "Chen", "Dana", "Eli", "Fay", "Gus", "Hana"};
    std::mt19937 rng(7);
    std::vector<Conversation> batch;
    for (size_t i = 0; i < conversations; ++i) {
      Conversation c;
      c.id = "c" + std::to_string(i);
      c.accountId = "acc";
      c.subject =
          std::string(kWords[rng() % 12]) + " " + kWords[rng() % 12] + " " + std::to_string(i);
      c.snippet = std::string("About the ") + kWords[rng() % 12];
      const char* name = kNames[rng() % 8];
      c.participants = {Person(name, std::string(name) + "@example.test"),
                        Person("Me", "me@example.test")};
      c.lastMessageAt = dateFromSeconds(1.7e9 + static_cast<double>(i) * 60);
      c.state = static_cast<ConversationState>(rng() % 4);
      c.unread = rng() % 2;
      batch.push_back(std::move(c));
      if (batch.size() == 5000) {
        store->saveAll(batch);
        batch.clear();
      }
    }
    store->saveAll(batch);
    // As the program does at start-up: the search figures are kept in memory, read once here.
    store->keepSearchFiguresLoaded();
    store->waitForSearchFigures();
    workspace = std::make_unique<Workspace>(*store, registry);
    AgentServer::Options options;
    options.port = 0;
    server = AgentServer::make(*workspace, std::make_shared<MemoryAgentSecrets>(), options);
    server->start();
    port = static_cast<int>(server->port());
    token = server->createAgent("Bench", AgentClient::other, AgentLevel::read).second;
  }
  ~World() {
    server.reset();
    workspace.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

// Requests each client sends before timing: the first on a connection also starts its server
// thread and may open a pooled store connection, which a long-running server has done long before.
constexpr int kWarmUp = 5;

// One keep-alive connection; returns per-request latencies in microseconds.
std::vector<double> runClient(int port, const std::string& request, int count) {
  std::vector<double> latencies;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  std::string buf;
  for (int i = -kWarmUp; i < count; ++i) {
    const auto t0 = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      std::abort();
    const bench::HttpAnswer answer = bench::readHttpAnswer(fd, buf);
    if (buf.find("\"isError\":true", answer.body) < answer.end()) {
      std::fprintf(stderr, "tool error: %s\n", buf.substr(answer.body, answer.length).c_str());
      std::abort();
    }
    buf.erase(0, answer.end());
    if (i >= 0)
      latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  return latencies;
}

// besideWriter: meanwhile another thread keeps the store's write connection busy, as a sync does,
// with transactions of 500 conversations each.
void overLoopback(benchmark::State& state, size_t conversations, const std::string& body,
                  bool besideWriter = false) {
  World world(conversations);
  std::atomic<bool> writing{besideWriter};
  std::atomic<int64_t> writes{0};
  std::thread writer([&] {
    std::vector<Conversation> batch;
    for (int i = 0; i < 500; ++i) {
      Conversation c;
      c.id = "w" + std::to_string(i);
      c.accountId = "acc";
      c.subject = "Shipment notice " + std::to_string(i);
      c.participants = {Person("Ivo", "ivo@example.test")};
      c.lastMessageAt = dateFromSeconds(1.6e9 + i);
      batch.push_back(std::move(c));
    }
    while (writing) {
      for (Conversation& c : batch) c.unread = !c.unread;
      world.store->saveAll(batch);
      ++writes;
    }
  });
  const std::string request =
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + world.token +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const int kClients = static_cast<int>(state.range(1));
  const int perClient = static_cast<int>(state.range(0));
  std::vector<double> all;
  double seconds = 0;
  // The process's CPU time over the timed calls (server threads and the clients' own), beside the
  // wall figures, as other programs share the machine.
  auto cpuSeconds = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpu = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> results(kClients);
    const auto t0 = Clock::now();
    const double cpu0 = cpuSeconds();
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c)
      threads.emplace_back([&, c] { results[c] = runClient(world.port, request, perClient); });
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    cpu += cpuSeconds() - cpu0;
    for (auto& r : results) all.insert(all.end(), r.begin(), r.end());
  }
  writing = false;
  writer.join();
  if (besideWriter) state.counters["writer_tx_per_s"] = static_cast<double>(writes) / seconds;
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))] / 1000.0;
  };
  state.counters["calls_per_s"] =
      static_cast<double>(all.size() +
                          static_cast<size_t>(kClients * kWarmUp) * state.iterations()) /
      seconds;
  state.counters["cpu_ms_per_call"] =
      cpu * 1000.0 /
      static_cast<double>(all.size() +
                          static_cast<size_t>(kClients * kWarmUp) * state.iterations());
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["conversations"] = static_cast<double>(conversations);
  state.counters["clients"] = kClients;
}

std::string searchBody(const char* query) {
  return std::string(
             R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_conversations","arguments":{"query":")") +
         query + R"(","limit":20}}})";
}
void searchOverLoopback(benchmark::State& state, size_t conversations, const char* query) {
  overLoopback(state, conversations, searchBody(query));
}

std::string toolBody(const char* tool) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")") + tool +
         R"(","arguments":{}}})";
}

// The transport, the five checks and the handler alone.
void BM_Ping(benchmark::State& s) {
  overLoopback(s, 200, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
}
void BM_SearchSample(benchmark::State& s) {
  searchOverLoopback(s, 200, "invoice");
}
void BM_Search100k(benchmark::State& s) {
  searchOverLoopback(s, 100000, "invoice");
}
void BM_SearchFrom100k(benchmark::State& s) {
  searchOverLoopback(s, 100000, "launch from:anna");
}
void BM_SearchEmpty100k(benchmark::State& s) {
  searchOverLoopback(s, 100000, "");
}
// The sample store (the demo data set): what an agent asks first.
void BM_GetTodaySampleStore(benchmark::State& s) {
  overLoopback(s, 0, toolBody("get_today"));
}
void BM_SearchSampleStore(benchmark::State& s) {
  searchOverLoopback(s, 0, "invoice");
}
void BM_SearchSampleStoreBesideWriter(benchmark::State& s) {
  overLoopback(s, 0, searchBody("invoice"), true);
}

// Arguments: requests per client, clients.
BENCHMARK(BM_Ping)->Args({2000, 1})->Args({500, 16})->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_SearchSample)
    ->Args({500, 1})
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Search100k)
    ->Args({50, 1})
    ->Args({20, 16})
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFrom100k)
    ->Args({20, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchEmpty100k)
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetTodaySampleStore)
    ->Args({500, 1})
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSampleStore)
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchSampleStoreBesideWriter)
    ->Args({200, 16})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
