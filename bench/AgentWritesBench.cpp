// Writes under load: 32 agents, each an MCP client (initialize, then tool calls) on its own
// keep-alive connection to the agent server, sort conversations (update_conversations), write a
// reply (save_draft) and send it (send_draft) as fast as the server answers, while the owner
// changes a conversation every 100 ms the way the window does (Workspace::update on a worker
// thread). The owner's figure is "stored" (the update returned) and "shown" (the store's change
// notification reached the main queue and the store then read the owner's state, which is what the
// window's reload shows). The account is a Gmail account with its mail provider, first synced from
// the tests' local fake Gmail service (5,000 threads), so every change is told to that server over
// HTTP as in use; the store also holds an hour of Activity as 32 busy agents leave it.
//
//   NORL_AGENT_ROUNDS   rounds per agent (each: update_conversations, save_draft, send_draft)
//   NORL_SERVER_MS      a wait the fake Gmail service adds to every answer, one answer at a time
//                       (a slow mail server; default 0)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "agents/server/AgentServer.h"
#include "core/models/Account.h"
#include "core/models/ActivityEntry.h"
#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "providers/google/AccessTokenProviding.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/HttpSession.h"
#include "providers/google/support/FakeGmail.h"
#include "support/HttpAnswer.h"

namespace {

using namespace norl;
using Steady = std::chrono::steady_clock;

constexpr int kConversations = 5000;
constexpr int kAgents = 32;
// Activity entries of the last hour already stored when the run starts: 32 agents that have
// been reading and sorting for a while.
constexpr int kEarlierEntries = 20000;

// The conversations to sort, and one per agent for its drafts; filled once the account is synced.
std::vector<std::string> gSorted;
std::vector<std::string> gDrafts;

const std::string& convId(int i) {
  return gSorted[static_cast<size_t>(i)];
}

// A mailbox of recent conversations with a stranger, each answered by the owner: a first sync
// takes every thread the owner wrote in lately.
void fill(testing::FakeGmail& gmail, int threads) {
  using testing::FakeGmail;
  const auto nowMs = static_cast<int64_t>(toSeconds(SystemClock::shared().now()) * 1000);
  for (int i = 0; i < threads; ++i) {
    const std::string t = "t" + std::to_string(i);
    const int64_t at = nowMs - int64_t{i + 1} * 120'000;
    gmail.add(FakeGmail::thread(
        t, {FakeGmail::message(t + "a", t, {"INBOX", "UNREAD"},
                               "Bo <bo" + std::to_string(i % 97) + "@example.test>",
                               "Question " + std::to_string(i), at),
            FakeGmail::message(t + "b", t, {"SENT"}, "me@example.org",
                               "Re: Question " + std::to_string(i), at + 60'000)}));
  }
}

struct World {
  std::filesystem::path dir;
  LoopMainQueue queue;
  std::thread mainThread;
  testing::FakeGmail gmail{nullptr};
  std::unique_ptr<NorlStore> store;
  ProviderRegistry registry;
  std::shared_ptr<google::GmailProvider> provider;
  std::unique_ptr<Workspace> workspace;
  std::shared_ptr<AgentServer> server;
  std::vector<AgentRecord> agents;
  std::vector<std::string> tokens;
  int port = 0;

  World() {
    std::string templ = (std::filesystem::temp_directory_path() / "norl-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    mainThread = std::thread([this] { queue.run(); });
    store = std::make_unique<NorlStore>((dir / "norl.sqlite").string(), queue);
    const Date now = SystemClock::shared().now();
    store->save(Account("acc", AccountKind::google, "me@example.org", "Work", AccountColor::work,
                        AccountStatus::ok, dateFromSeconds(1.7e9)));
    store->updateSettings([](AppSettings& s) {
      s.rules.newRecipientsWait = false;
      s.rules.askBeforeSend = false;
      s.rules.changeCapPerHour = 1'000'000;
      s.rules.sendCapPerHour = 1'000'000;
    });
    fill(gmail, kConversations + kAgents);
    if (const char* ms = std::getenv("NORL_SERVER_MS"); ms && std::atoi(ms) > 0) {
      const auto wait = std::chrono::milliseconds(std::atoi(ms));
      gmail.onRequest = [wait](const std::string&) { std::this_thread::sleep_for(wait); };
    }
    provider = std::make_shared<google::GmailProvider>(
        "acc",
        std::make_shared<const google::GoogleAPI>(
            std::make_shared<google::HttpSession>(),
            std::make_shared<google::StaticAccessToken>("tok"), nullptr, Log::mail),
        gmail.base());
    registry.makeMail = [this](const Account& a) -> std::shared_ptr<MailProvider> {
      return a.id == "acc" ? provider : nullptr;
    };
    {
      // The first sync runs without the added wait.
      auto slow = std::exchange(gmail.onRequest, nullptr);
      provider->sync(*store, true, {});
      gmail.onRequest = std::move(slow);
    }
    auto synced = store->all<Conversation>();
    if (synced.size() < static_cast<size_t>(kConversations + kAgents)) std::abort();
    std::mt19937 rng(11);
    std::vector<Conversation> sorted;
    for (size_t i = 0; i < synced.size(); ++i) {
      if (i < static_cast<size_t>(kAgents)) {
        gDrafts.push_back(synced[i].id);
        continue;
      }
      synced[i].state = static_cast<ConversationState>(rng() % 4);
      gSorted.push_back(synced[i].id);
      sorted.push_back(std::move(synced[i]));
    }
    store->saveAll(sorted);
    store->keepSearchFiguresLoaded();
    store->waitForSearchFigures();

    workspace = std::make_unique<Workspace>(*store, registry);
    AgentServer::Options options;
    options.port = 0;
    server = AgentServer::make(*workspace, std::make_shared<MemoryAgentSecrets>(), options);
    server->start();
    port = static_cast<int>(server->port());
    for (int i = 0; i < kAgents; ++i) {
      auto [record, token] =
          server->createAgent("Agent " + std::to_string(i), AgentClient::other, AgentLevel::send);
      agents.push_back(record);
      tokens.push_back(token);
    }

    std::vector<ActivityEntry> entries;
    for (int i = 0; i < kEarlierEntries; ++i) {
      const AgentRecord& a = agents[static_cast<size_t>(i) % agents.size()];
      const Actor actor = Actor::agent(a.id, a.name);
      const Date at = addSeconds(now, -3500.0 + 3400.0 * i / kEarlierEntries);
      if (i % 4 == 0) {
        const Conversation& before = sorted[static_cast<size_t>(i % kConversations)];
        Conversation after = before;
        after.state = ConversationState::fyi;
        after.reason = "A newsletter";
        entries.emplace_back(newId(), at, actor, ActivityKind::change,
                             a.name + " set aside \u201C" + before.subject + "\u201D",
                             "conversation:" + before.id,
                             UndoPayload::conversations({ConversationRevert(before, after)}), 1);
      } else {
        entries.emplace_back(
            newId(), at, actor, ActivityKind::read, a.name + " read \u201CQuestion\u201D",
            "conversation:" + convId(i % kConversations), std::nullopt, std::nullopt);
      }
    }
    store->saveAll(entries);
  }
  ~World() {
    server.reset();
    workspace.reset();
    registry.makeMail = nullptr;
    provider.reset();
    store.reset();
    queue.stop();
    mainThread.join();
    std::filesystem::remove_all(dir);
  }
};

// One keep-alive connection; answers one request at a time.
class Client {
 public:
  Client(int port, std::string token) : token_(std::move(token)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  }
  ~Client() { ::close(fd_); }

  // What an MCP client says first: initialize, then the initialized notification.
  void handshake() {
    post(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":)"
         R"("2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Calls the tool; returns false on a tool error (printed once).
  bool call(const std::string& tool, const std::string& arguments) {
    const bench::HttpAnswer answer = post(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) +
                                          R"(,"method":"tools/call","params":{"name":")" + tool +
                                          R"(","arguments":)" + arguments + "}}");
    const bool failed = buf_.find("\"isError\":true", answer.body) < answer.end();
    if (failed) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        std::fprintf(stderr, "tool error: %s\n", buf_.substr(answer.body, answer.length).c_str());
    }
    buf_.erase(0, answer.end());
    return !failed;
  }

 private:
  // Sends one message as the MCP clients do and reads the answer (left in buf_ up to its end).
  bench::HttpAnswer post(const std::string& body) {
    buf_.clear();
    const std::string request =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:4317\r\nAuthorization: Bearer " + token_ +
        "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream"
        "\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      std::abort();
    return bench::readHttpAnswer(fd_, buf_);
  }

  int64_t id_ = 0;
  std::string token_;
  int fd_ = -1;
  std::string buf_;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double msSince(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Arguments: rounds per agent (each round: update_conversations, save_draft, send_draft);
// NORL_AGENT_ROUNDS replaces it.
void BM_AgentsWriting(benchmark::State& state) {
  World world;
  const char* given = std::getenv("NORL_AGENT_ROUNDS");
  const int rounds = given ? std::atoi(given) : static_cast<int>(state.range(0));

  // The owner's probe: the conversation and state the window waits to see.
  std::mutex probeMutex;
  std::condition_variable probeSeen;
  std::optional<std::pair<std::string, ConversationState>> probe;
  bool seen = false;
  std::vector<double> readMs;  // the window's read of the owner's state, each time it looked
  StoreSubscription subscription = world.store->subscribe([&](const std::set<std::string>& kinds) {
    if (!kinds.contains("conversation")) return;
    std::optional<std::pair<std::string, ConversationState>> want;
    {
      std::lock_guard g(probeMutex);
      want = probe;
    }
    if (!want) return;
    const auto readStart = Steady::now();
    const auto c = world.store->get<Conversation>(want->first);
    {
      std::lock_guard g(probeMutex);
      readMs.push_back(msSince(readStart));
    }
    if (!c || c->state != want->second || c->stateSetBy != Actor::user()) return;
    std::lock_guard g(probeMutex);
    if (probe == want) seen = true;
    probeSeen.notify_all();
  });

  std::map<std::string, std::vector<double>> agentMs;
  std::vector<double> storedMs, shownMs;
  double worstShown = -1, worstShownAt = 0;  // the slowest change, and when in the run it came
  int64_t errors = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> running{kAgents};
    std::vector<std::map<std::string, std::vector<double>>> perAgent(kAgents);
    std::vector<int64_t> perAgentErrors(kAgents, 0);
    const auto t0 = Steady::now();
    std::vector<std::thread> threads;
    for (int a = 0; a < kAgents; ++a) {
      threads.emplace_back([&, a] {
        Client client(world.port, world.tokens[static_cast<size_t>(a)]);
        client.handshake();
        std::mt19937 rng(static_cast<unsigned>(a + 1));
        static const char* kStates[] = {"needs_you", "waiting", "fyi", "done"};
        const std::string& mine = gDrafts[static_cast<size_t>(a)];
        auto timed = [&](const std::string& tool, const std::string& args) {
          const auto start = Steady::now();
          if (!client.call(tool, args)) ++perAgentErrors[static_cast<size_t>(a)];
          perAgent[static_cast<size_t>(a)][tool].push_back(msSince(start));
        };
        for (int r = 0; r < rounds; ++r) {
          const int first = static_cast<int>(rng() % kConversations);
          const int second = static_cast<int>(rng() % kConversations);
          timed("update_conversations", R"({"ids":[")" + convId(first) + R"(",")" + convId(second) +
                                            R"("],"state":")" + kStates[rng() % 4] +
                                            R"(","reason":"Sorted by the bench"})");
          timed("save_draft", R"({"conversation_id":")" + mine + R"(","body":"Reply )" +
                                  std::to_string(r) + R"(","to":["Bo <bo@example.test>"]})");
          timed("send_draft", R"({"conversation_id":")" + mine + R"("})");
        }
        --running;
      });
    }
    // The owner: every 100 ms, Done or back to Your turn on a conversation the agents also sort.
    std::mt19937 ownerRng(99);
    for (int i = 0; running > 0; ++i) {
      const std::string id = convId(static_cast<int>(ownerRng() % kConversations));
      const auto current = world.store->get<Conversation>(id);
      ConversationPatch patch;
      patch.state = current && current->state == ConversationState::done
                        ? ConversationState::needsYou
                        : ConversationState::done;
      {
        std::lock_guard g(probeMutex);
        probe.emplace(id, *patch.state);
        seen = false;
      }
      const auto start = Steady::now();
      (void)world.workspace->update({id}, patch, Actor::user());
      storedMs.push_back(msSince(start));
      {
        std::unique_lock g(probeMutex);
        if (probeSeen.wait_for(g, std::chrono::seconds(30), [&] { return seen; }))
          shownMs.push_back(msSince(start));
        else
          shownMs.push_back(30000);
        if (shownMs.back() > worstShown) {
          worstShown = shownMs.back();
          worstShownAt = std::chrono::duration<double>(start - t0).count();
        }
        probe.reset();
      }
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100));
    }
    for (auto& t : threads) t.join();
    seconds += std::chrono::duration<double>(Steady::now() - t0).count();
    for (int a = 0; a < kAgents; ++a) {
      errors += perAgentErrors[static_cast<size_t>(a)];
      for (auto& [tool, ms] : perAgent[static_cast<size_t>(a)])
        agentMs[tool].insert(agentMs[tool].end(), ms.begin(), ms.end());
    }
  }
  subscription.cancel();

  std::vector<double> allAgent;
  for (auto& [tool, ms] : agentMs) allAgent.insert(allAgent.end(), ms.begin(), ms.end());
  state.counters["agent_calls_per_s"] = static_cast<double>(allAgent.size()) / seconds;
  state.counters["agent_p50_ms"] = percentile(allAgent, 0.50);
  state.counters["agent_p99_ms"] = percentile(allAgent, 0.99);
  state.counters["agent_max_ms"] = percentile(allAgent, 1.0);
  state.counters["update_p99_ms"] = percentile(agentMs["update_conversations"], 0.99);
  state.counters["save_p99_ms"] = percentile(agentMs["save_draft"], 0.99);
  state.counters["send_p99_ms"] = percentile(agentMs["send_draft"], 0.99);
  state.counters["owner_stored_p99_ms"] = percentile(storedMs, 0.99);
  state.counters["owner_shown_p50_ms"] = percentile(shownMs, 0.50);
  state.counters["owner_shown_p99_ms"] = percentile(shownMs, 0.99);
  state.counters["owner_changes"] = static_cast<double>(shownMs.size());
  state.counters["owner_read_p99_ms"] = percentile(readMs, 0.99);
  state.counters["owner_worst_at_s"] = worstShownAt;
  state.counters["owner_read_max_ms"] = percentile(readMs, 1.0);
  state.counters["tool_errors"] = static_cast<double>(errors);
  state.counters["rounds"] = rounds;
}

BENCHMARK(BM_AgentsWriting)->Arg(40)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
