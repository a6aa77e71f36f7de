// IMAP against a local Dovecot over loopback TLS, side by side with mbsync pulling the same
// mailbox in the same run. Each contender runs as its own process, so wall time and peak
// resident memory (from wait4) are measured the same way for both.
//
//   BM_FetchBodies       every message body of an INBOX of NORL_IMAP_MESSAGES (default 20000)
//   BM_IncrementalSync   a first provider sync taking in the whole INBOX (its limits opened),
//                        then one taking in NORL_IMAP_NEW (default 5000) new messages; beside
//                        mbsync's first and second pulls of the same mailbox. Before each timed
//                        run one untimed session reads the mailbox's list of messages, so the
//                        server's index is as warm for each contender.
//   BM_ReplayWaitingChanges  NORL_IMAP_WAITING (default 1000) conversations archived (then moved
//                        back, by turns) while the server could not be reached, replayed by one
//                        sendPendingChanges as a mail pass runs it once the server answers.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/LoopbackPorts.h"
#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "core/workspace/Workspace.h"
#include "providers/imap/ICloudMailProvider.h"
#include "providers/imap/IMAPClient.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace norl;

namespace {

constexpr const char* kUser = "alice@example.test";
constexpr const char* kPassword = "secret1";

struct Outcome {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system
  double peakMB = 0;
  double systemSeconds = 0;
  double minorFaults = 0;
  bool ok = false;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Outcome finish(pid_t pid, double started) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return {};
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return Outcome{now() - started,
                 seconds(usage.ru_utime) + seconds(usage.ru_stime),
                 static_cast<double>(usage.ru_maxrss) / 1024.0,
                 seconds(usage.ru_stime),
                 static_cast<double>(usage.ru_minflt),
                 WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// A listener, when given, is the child's descriptor 3, announced the systemd way (LISTEN_FDS=1).
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, int listener = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).substr(0, 7) != "LISTEN_") environment.emplace_back(*e);
  if (listener >= 0) {
    posix_spawn_file_actions_adddup2(&actions, listener, 3);
    environment.emplace_back("LISTEN_FDS=1");
  }
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

Outcome run(const std::vector<std::string>& argv, const fs::path& log) {
  const double started = now();
  const pid_t pid = spawn(argv, log);
  if (pid < 0) return {};
  return finish(pid, started);
}

template <class F>
Outcome inChild(F&& work) {
  const double started = now();
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      work();
      _exit(0);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "benchmark child failed: %s\n", e.what());
      _exit(1);
    }
  }
  if (pid < 0) return {};
  return finish(pid, started);
}

// Writes n plain messages (about 4 KB each) into the Maildir folder sub ("cur" or "new").
void deliver(const fs::path& maildir, const std::string& sub, size_t n, size_t start) {
  std::mt19937 random(20261213 + static_cast<unsigned>(start));
  const char* words[] = {"meeting", "budget", "tomorrow", "report",  "lunch", "plan",   "review",
                         "draft",   "thanks", "please",   "numbers", "team",  "update", "call"};
  fs::create_directories(maildir / sub);
  for (size_t i = start; i < start + n; ++i) {
    std::string body;
    while (body.size() < 4000) {
      body += words[random() % 14];
      body += (random() % 12 == 0) ? "\r\n" : " ";
    }
    const std::string name = std::to_string(1700000000 + i) + ".M" + std::to_string(i) + ".bench" +
                             (sub == "cur" ? ":2,S" : "");
    std::ofstream(maildir / sub / name, std::ios::binary)
        << "From: Sender " << i % 97 << " <sender" << i % 97 << "@example.org>\r\nTo: " << kUser
        << "\r\nSubject: Note " << i
        << "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0000\r\nMessage-ID: <bench" << i
        << "@example.org>\r\n\r\n"
        << body << "\r\n";
  }
}

// A throw-away Dovecot with one user whose INBOX holds `messages` messages.
struct Server {
  fs::path root;
  int port = 0;
  pid_t pid = -1;
  fs::path maildir;

  explicit Server(size_t messages) {
    std::string tmpl = (fs::temp_directory_path() / "norl-imapbench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    const std::string peers = std::string(NORL_SOURCE_DIR) + "/tests/peers/";
    if (!run({"/bin/sh", peers + "test-ca.sh", root.string()}, root / "setup.log").ok) std::abort();
    maildir = root / "mail" / kUser / "Maildir";
    deliver(maildir, "cur", messages, 0);
    own();
    // Dovecot serves a socket held from the system's pick on, so no other program takes the port.
    const norl::test::LoopbackListener listener;
    port = listener.port();
    pid = spawn({"/bin/sh", peers + "dovecot.sh", root.string(), std::to_string(port)},
                root / "dovecot.out", listener.fd());
    for (int i = 0; i < 500 && !started(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Server() {
    if (pid > 0) {
      kill(-pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  [[nodiscard]] bool started() const {
    std::ifstream in(root / "dovecot.log");
    for (std::string line; std::getline(in, line);)
      if (line.find(") starting up for imap") != std::string::npos) return true;
    return false;
  }
  void own() const {
    if (getuid() == 0)
      std::system(("chown -R 65534:65534 '" + (root / "mail").string() + "'").c_str());
  }
  [[nodiscard]] imap::TLSTrust trust() const { return {(root / "ca.pem").string()}; }

  // One session listing every message's flags, size and arrival, untimed. In a process of its
  // own: what it allocates would otherwise count in the memory of every contender forked later.
  // Dovecot trusts a Maildir folder's listing only once the folder has been unchanged for a
  // moment, and replays what the sessions before wrote into its index at the next SELECT: until
  // both have settled, a SELECT takes up to 0.8 s at 20,000 messages, which the contender timed
  // first paid and the one timed seconds later did not. So the session runs again, once the
  // folders are a few seconds old, until its SELECT is quick: each contender finds the index clean.
  void warm() const {
    const fs::path took = root / "warm-select";
    auto session = [&](bool list) {
      (void)inChild([&] {
        auto client = imap::IMAPClient::connect("127.0.0.1", static_cast<uint16_t>(port), trust());
        client->login(kUser, kPassword);
        const double started = now();
        (void)client->select("INBOX");
        std::ofstream(took) << now() - started;
        if (list) (void)client->uidFetch("1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE)");
        client->logout();
      });
      double seconds = 1;
      std::ifstream(took) >> seconds;
      return seconds;
    };
    session(true);
    time_t changed = 0;
    for (const char* sub : {"cur", "new"}) {
      struct stat st {};
      if (::stat((maildir / sub).c_str(), &st) == 0) changed = std::max(changed, st.st_mtime);
    }
    while (std::time(nullptr) < changed + 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 8 && session(true) > 0.02; ++i) {
    }
    // Listing writes to the index as well: the last session only selects.
    for (int i = 0; i < 8 && session(false) > 0.02; ++i) {
    }
  }

  // An mbsync configuration pulling INBOX into near/, without fsync (as our store syncs only at
  // checkpoints).
  fs::path mbsyncConfig(const fs::path& near) const {
    const fs::path config = root / "mbsyncrc";
    std::ofstream(config) << "FSync no\n\nIMAPAccount bench\nHost 127.0.0.1\nPort " << port
                          << "\nUser " << kUser << "\nPass " << kPassword
                          << "\nSSLType IMAPS\nCertificateFile " << (root / "ca.pem").string()
                          << "\n\nIMAPStore far\nAccount bench\n\n"
                          << "MaildirStore near\nPath " << near.string() << "/\nInbox "
                          << near.string()
                          << "/INBOX\n\nChannel pull\nFar :far:\nNear :near:\nPatterns INBOX\n"
                          << "Create Near\nSync Pull\nSyncState *\n";
    return config;
  }
};

size_t fromEnv(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoul(v, nullptr, 10) : fallback;
}

void BM_FetchBodies(benchmark::State& state) {
  const size_t n = fromEnv("NORL_IMAP_MESSAGES", 20000);
  Server server(n);
  Outcome ours, mbsync;
  size_t bytes = 0;
  for (auto _ : state) {
    const fs::path count = server.root / "bytes";
    ours = inChild([&] {
      auto client = imap::IMAPClient::connect("127.0.0.1", static_cast<uint16_t>(server.port),
                                              server.trust());
      client->login(kUser, kPassword);
      (void)client->select("INBOX");
      size_t total = 0;
      for (uint32_t first = 1; first <= n; first += 500) {
        const uint32_t last = std::min<uint32_t>(static_cast<uint32_t>(n), first + 499);
        for (const auto& f : client->uidFetch(std::to_string(first) + ":" + std::to_string(last),
                                              "(UID BODY.PEEK[])"))
          if (auto body = f.body()) total += body->size();
      }
      client->logout();
      std::ofstream(count) << total;
    });
    state.SetIterationTime(ours.seconds);
    std::ifstream(count) >> bytes;

    std::error_code ec;
    fs::remove_all(server.root / "near", ec);
    fs::create_directories(server.root / "near");
    mbsync = run({"mbsync", "-q", "-c", server.mbsyncConfig(server.root / "near").string(), "-a"},
                 server.root / "mbsync.log");
  }
  state.counters["messages"] = static_cast<double>(n);
  state.counters["msgs_per_s"] = ours.ok ? n / ours.seconds : 0;
  state.counters["MB_per_s"] = ours.ok ? bytes / 1048576.0 / ours.seconds : 0;
  state.counters["peak_MB"] = ours.peakMB;
  state.counters["mbsync_msgs_per_s"] = mbsync.ok ? n / mbsync.seconds : 0;
  state.counters["mbsync_peak_MB"] = mbsync.peakMB;
  state.counters["x_mbsync"] = mbsync.ok && ours.ok ? mbsync.seconds / ours.seconds : 0;
}

void BM_IncrementalSync(benchmark::State& state) {
  const size_t initial = fromEnv("NORL_IMAP_MESSAGES", 20000);
  const size_t fresh = fromEnv("NORL_IMAP_NEW", 5000);
  Outcome first, mbsyncFirst, ours, mbsync;
  for (auto _ : state) {
    Server server(initial);
    const fs::path db = server.root / "norl.sqlite";
    auto withProvider = [&](bool seed) {
      ManualMainQueue queue(SystemClock::shared());
      NorlStore store(db.string(), queue);
      if (seed) {
        store.save(Account("acct", AccountKind::icloud, kUser, "iCloud", AccountColor::icloud,
                           AccountStatus::ok, std::chrono::system_clock::now()));
        // The user name the server accepted, as signing in keeps it.
        store.setValue(std::string(kUser), "imap.user:acct");
      }
      imap::ICloudMailProvider provider(
          "acct", nullptr, [] { return std::string(kPassword); },
          imap::ICloudMailProvider::defaultConnection(
              "127.0.0.1", static_cast<uint16_t>(server.port), server.trust()));
      provider.inboxLimit = static_cast<int>(initial + fresh);
      provider.sync(store, false, {});
    };
    const fs::path config = server.mbsyncConfig(server.root / "near");
    fs::create_directories(server.root / "near");
    server.warm();
    first = inChild([&] { withProvider(true); });
    server.warm();
    mbsyncFirst = run({"mbsync", "-q", "-c", config.string(), "-a"}, server.root / "mbsync.log");

    deliver(server.maildir, "new", fresh, initial);
    server.own();
    server.warm();
    ours = inChild([&] { withProvider(false); });
    state.SetIterationTime(ours.seconds);
    server.warm();
    mbsync = run({"mbsync", "-q", "-c", config.string(), "-a"}, server.root / "mbsync.log");
  }
  auto report = [&](const std::string& prefix, const Outcome& o, size_t n) {
    state.counters[prefix + "msgs_per_s"] = o.ok ? n / o.seconds : 0;
    state.counters[prefix + "cpu_s"] = o.cpuSeconds;
    state.counters[prefix + "peak_MB"] = o.peakMB;
    state.counters[prefix + "sys_s"] = o.systemSeconds;
    state.counters[prefix + "minflt"] = o.minorFaults;
  };
  state.counters["new_messages"] = static_cast<double>(fresh);
  report("", ours, fresh);
  report("mbsync_", mbsync, fresh);
  state.counters["x_mbsync"] = mbsync.ok && ours.ok ? mbsync.seconds / ours.seconds : 0;
  report("first_", first, initial);
  report("mbsync_first_", mbsyncFirst, initial);
  state.counters["first_x_mbsync"] =
      mbsyncFirst.ok && first.ok ? mbsyncFirst.seconds / first.seconds : 0;
}

void BM_ReplayWaitingChanges(benchmark::State& state) {
  const size_t n = fromEnv("NORL_IMAP_WAITING", 1000);
  Server server(n);
  ManualMainQueue queue(SystemClock::shared());
  NorlStore store(":memory:", queue);
  store.save(Account("acct", AccountKind::icloud, kUser, "iCloud", AccountColor::icloud,
                     AccountStatus::ok, std::chrono::system_clock::now()));
  store.setValue(std::string(kUser), "imap.user:acct");
  int connections = 0;
  const auto connect = imap::ICloudMailProvider::defaultConnection(
      "127.0.0.1", static_cast<uint16_t>(server.port), server.trust());
  auto provider = std::make_shared<imap::ICloudMailProvider>(
      "acct", nullptr, [] { return std::string(kPassword); },
      [&](std::stop_token stop) {
        ++connections;
        return connect(stop);
      });
  provider->inboxLimit = static_cast<int>(n + 10);
  provider->sync(store, false, {});
  ProviderRegistry registry;
  registry.makeMail = [&](const Account&) -> std::shared_ptr<MailProvider> { return provider; };
  Workspace workspace(store, registry, SystemClock::shared());
  bool archive = true;
  int64_t order = 0;
  size_t left = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each conversation's change as kept while the server could not be reached.
    store.transaction([&] {
      for (Conversation c : store.all<Conversation>()) {
        PendingMailChange pending;
        pending.id = c.id;
        pending.accountId = "acct";
        pending.subject = c.subject;
        pending.madeAt = std::chrono::system_clock::now();
        pending.order = ++order;
        RemoteMailChange change;
        change.archived = archive;
        auto seen = store.childIds(Message::kind, c.id);
        std::sort(seen.begin(), seen.end());
        pending.fold(change, c, seen);
        c.archived = archive;
        store.save(c);
        store.save(pending);
      }
    });
    connections = 0;
    state.ResumeTiming();
    (void)workspace.sendPendingChanges("acct");
    state.PauseTiming();
    left += store.all<PendingMailChange>().size();
    archive = !archive;
    state.ResumeTiming();
  }
  state.counters["changes"] = static_cast<double>(n);
  state.counters["changes_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["connections"] = connections;
  state.counters["left_waiting"] = static_cast<double>(left);
}

}  // namespace

BENCHMARK(BM_FetchBodies)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IncrementalSync)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplayWaitingChanges)->Iterations(4)->Unit(benchmark::kMillisecond);
