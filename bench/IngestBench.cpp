// Ingest of a generated Maildir through MIME parsing, envelope and content extraction, the
// conversation writer and the store, side by side with `mu index` and `notmuch new` on the same
// Maildir in the same run. Each of the three runs as its own process, so wall time and peak
// resident memory (from wait4) are measured the same way for all of them.
//
//   NORL_INGEST_MESSAGES   number of messages (default 20000)
//   NORL_INGEST_DIR        keep the Maildir there instead of a throw-away folder
//   NORL_CORPUS_SCRIPT     the shared corpus generator (default ../shared/bench/make_corpus.py
//                          beside the source tree), run with the fixed seed 20261213
//   NORL_INGEST_ALONE      set: run only our ingest (for profiling), not mu and notmuch

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/triage/SearchQuery.h"
#include "core/util/MainQueue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/IngestBatch.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace norl;

namespace {

constexpr const char* kOwner = "owner@example.org";

// How far below the writer's the parser threads' priority is (a nice value).
constexpr int kParserNice = 10;

// ---------------------------------------------------------------------------------------------
// Our ingest.

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Just the header block: reading stops at the first blank line.
std::string readHeader(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.empty() || line == "\r") break;
    out += line;
    out += '\n';
  }
  return out;
}

std::string threadRoot(const mime::MailEnvelope& e, const std::string& fallback) {
  if (!e.references.empty()) return e.references.front();
  if (e.inReplyTo) return *e.inReplyTo;
  return e.messageId.value_or(fallback);
}

size_t ingest(const fs::path& maildir, const fs::path& dbFile) {
  ManualMainQueue queue(SystemClock::shared());
  NorlStore store(dbFile.string(), queue);
  store.save(Account("bench", AccountKind::icloud, "me@example.org", "Bench", AccountColor::icloud,
                     AccountStatus::ok, SystemClock::shared().now()));
  ConversationWriter writer("bench", store);

  // Pass 1: headers only, to group the files into threads; read on several threads.
  struct Entry {
    fs::path path;
    bool seen;
    std::string root;
  };
  std::vector<Entry> files;
  for (const char* sub : {"cur", "new"})
    for (const auto& f : fs::directory_iterator(maildir / sub)) {
      const std::string name = f.path().filename().string();
      const size_t flags = name.find(":2,");
      const bool seen = flags != std::string::npos && name.find('S', flags) != std::string::npos;
      files.push_back({f.path(), seen, {}});
    }
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
  {
    // Nothing else runs yet: every core reads headers.
    const size_t headerReaders = std::max<size_t>(std::thread::hardware_concurrency(), 2);
    std::atomic<size_t> next{0};
    std::vector<std::jthread> readers;
    for (size_t r = 0; r < headerReaders; ++r)
      readers.emplace_back([&] {
        for (size_t i = next++; i < files.size(); i = next++) {
          const mime::MailEnvelope env(mime::MIMEHeaders::parseBytes(readHeader(files[i].path)));
          files[i].root = threadRoot(env, files[i].path.filename().string());
        }
      });
  }
  std::unordered_map<std::string, std::vector<size_t>> threads;
  std::vector<std::string> order;
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = threads.try_emplace(files[i].root);
    if (fresh) order.push_back(files[i].root);
    it->second.push_back(i);
  }

  // Pass 2: parser threads turn files into synced threads while this thread writes them, many
  // threads to a transaction. The queue between them is bounded, so memory holds a few hundred
  // threads' bodies at most.
  std::mutex mutex;
  std::condition_variable filled, space;
  std::deque<SyncedThread> ready;
  constexpr size_t kQueued = 256;
  std::atomic<size_t> next{0};
  size_t parsersLeft = workers;
  std::atomic<size_t> count{0};
  std::vector<std::jthread> parsers;
  for (size_t p = parsersLeft; p > 0; --p)
    parsers.emplace_back([&] {
      // The writer sets the pace and the parsers need only stay ahead of it: where they share
      // cores with it they give way to it instead of taking turns with it.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kParserNice);
      for (size_t at = next++; at < order.size(); at = next++) {
        SyncedThread t;
        t.providerThreadId = order[at];
        for (size_t i : threads.at(order[at])) {
          const std::string raw = readFile(files[i].path);
          const mime::MIMEPart part = mime::MIMEParser::parse(raw);
          SyncedMessage m;
          const std::string name = files[i].path.filename().string();
          m.providerMessageId = name.substr(0, name.find(':'));
          m.envelope = mime::MailEnvelope(part.headers);
          m.date = m.envelope.date.value_or(Date{});
          m.content = mime::MIMEContent::extract(part);
          m.snippet = m.content->text.substr(0, 200);
          m.unread = !files[i].seen;
          m.isFromMe = m.envelope.from && m.envelope.from->email == kOwner;
          t.messages.push_back(std::move(m));
          ++count;
        }
        ConversationWriter::prepare(t);
        std::unique_lock lock(mutex);
        space.wait(lock, [&] { return ready.size() < kQueued; });
        ready.push_back(std::move(t));
        filled.notify_one();
      }
      std::lock_guard lock(mutex);
      if (--parsersLeft == 0) filled.notify_one();
    });

  // The writer takes every thread ready at once: one hand-over (and one wake of the parsers
  // waiting for room) per queue's worth instead of one per thread.
  IngestBatch batch(writer, store);
  std::deque<SyncedThread> taken;
  for (;;) {
    {
      std::unique_lock lock(mutex);
      if (ready.empty() && parsersLeft > 0) {
        // Nothing to write: commit what is open rather than hold the lock while waiting.
        lock.unlock();
        batch.flush();
        lock.lock();
      }
      filled.wait(lock, [&] { return !ready.empty() || parsersLeft == 0; });
      if (ready.empty()) break;
      taken.swap(ready);
      space.notify_all();
    }
    for (const SyncedThread& t : taken) batch.add(t);
    taken.clear();
  }
  batch.flush();
  return count;
}

// ---------------------------------------------------------------------------------------------
// Running each contender as its own process.

struct Outcome {
  double seconds = 0;
  double peakMB = 0;
  bool ok = false;
};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Outcome finish(pid_t pid, double started) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return {};
  return Outcome{now() - started, static_cast<double>(usage.ru_maxrss) / 1024.0,
                 WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Output goes to log (kept for a look when a run fails).
Outcome runCommand(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const double started = now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return finish(pid, started);
}

Outcome runIngest(const fs::path& maildir, const fs::path& db) {
  const double started = now();
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      ingest(maildir, db);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  if (pid < 0) return {};
  return finish(pid, started);
}

struct Setup {
  fs::path root;
  fs::path maildir;
  size_t count = 0;
  bool owned = false;
  Setup() {
    const char* n = std::getenv("NORL_INGEST_MESSAGES");
    count = n ? std::strtoul(n, nullptr, 10) : 20000;
    if (const char* d = std::getenv("NORL_INGEST_DIR")) {
      root = d;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "norl-ingest-XXXXXX").string();
      if (!mkdtemp(tmpl.data())) std::abort();
      root = tmpl;
      owned = true;
    }
    maildir = root / "Maildir";
    if (!fs::exists(maildir / "cur")) {
      const char* script = std::getenv("NORL_CORPUS_SCRIPT");
      const std::string generator =
          script ? script : std::string(NORL_SOURCE_DIR) + "/../shared/bench/make_corpus.py";
      const Outcome made = runCommand({"python3", generator, maildir.string(), "-n",
                                       std::to_string(count), "--seed", "20261213"},
                                      root / "corpus.log");
      if (!made.ok) {
        std::fprintf(stderr, "the corpus generator failed; see %s\n",
                     (root / "corpus.log").c_str());
        std::abort();
      }
    }
  }
  ~Setup() {
    std::error_code ec;
    if (owned) fs::remove_all(root, ec);
  }
};

// One corpus for every benchmark of the run.
Setup& corpusSetup() {
  static Setup setup;
  return setup;
}

void BM_Ingest(benchmark::State& state) {
  Setup& setup = corpusSetup();
  Outcome ours, mu, notmuch;
  for (auto _ : state) {
    std::error_code ec;
    for (const char* leftover : {"norl.sqlite", "norl.sqlite-wal", "norl.sqlite-shm"})
      fs::remove(setup.root / leftover, ec);
    ours = runIngest(setup.maildir, setup.root / "norl.sqlite");
    state.SetIterationTime(ours.seconds);
    if (std::getenv("NORL_INGEST_ALONE")) continue;

    fs::remove_all(setup.root / "mu", ec);
    const std::string muhome = (setup.root / "mu").string();
    runCommand({"mu", "init", "--muhome=" + muhome, "--maildir=" + setup.maildir.string(),
                "--my-address=" + std::string(kOwner)},
               setup.root / "mu-init.log");
    mu = runCommand({"mu", "index", "--muhome=" + muhome}, setup.root / "mu-index.log");
    if (!mu.ok)
      std::fprintf(stderr, "mu index failed; see %s\n", (setup.root / "mu-index.log").c_str());

    fs::remove_all(setup.root / "notmuch", ec);
    fs::create_directories(setup.root / "notmuch" / "db");
    const fs::path config = setup.root / "notmuch" / "config";
    std::ofstream(config) << "[database]\npath=" << (setup.root / "notmuch" / "db").string()
                          << "\nmail_root=" << setup.maildir.string()
                          << "\n[user]\nname=Owner\nprimary_email=" << kOwner
                          << "\n[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
    notmuch =
        runCommand({"notmuch", "--config=" + config.string(), "new"}, setup.root / "notmuch.log");
    if (!notmuch.ok)
      std::fprintf(stderr, "notmuch new failed; see %s\n", (setup.root / "notmuch.log").c_str());
  }
  const double n = static_cast<double>(setup.count);
  state.counters["messages"] = n;
  state.counters["msgs_per_s"] = ours.ok ? n / ours.seconds : 0;
  state.counters["peak_MB"] = ours.peakMB;
  state.counters["mu_msgs_per_s"] = mu.ok ? n / mu.seconds : 0;
  state.counters["mu_peak_MB"] = mu.peakMB;
  state.counters["notmuch_msgs_per_s"] = notmuch.ok ? n / notmuch.seconds : 0;
  state.counters["notmuch_peak_MB"] = notmuch.peakMB;
  state.counters["x_mu"] = mu.ok && ours.ok ? mu.seconds / ours.seconds : 0;
  state.counters["x_notmuch"] = notmuch.ok && ours.ok ? notmuch.seconds / ours.seconds : 0;
  state.counters["mem_vs_mu"] = mu.peakMB > 0 ? ours.peakMB / mu.peakMB : 0;
  state.counters["mem_vs_notmuch"] = notmuch.peakMB > 0 ? ours.peakMB / notmuch.peakMB : 0;
  if (!ours.ok) state.SkipWithError("the ingest failed");
}

BENCHMARK(BM_Ingest)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------------------------------------
// The owner's search (SearchQuery::run, 50 conversations) beside `notmuch search --limit=50` on
// the same ingested corpus, per query class. notmuch runs as a process per query, as an owner
// would run it; both are timed from the call to the full answer.

struct Indexed {
  fs::path norl;
  fs::path notmuchConfig;
  bool notmuchOk = false;
};

const Indexed& indexed(const Setup& setup) {
  static const Indexed done = [&] {
    Indexed i;
    i.norl = setup.root / "norl.sqlite";
    i.notmuchConfig = setup.root / "notmuch" / "config";
    if (!fs::exists(i.norl)) runIngest(setup.maildir, i.norl);
    if (!fs::exists(i.notmuchConfig)) {
      fs::create_directories(setup.root / "notmuch" / "db");
      std::ofstream(i.notmuchConfig)
          << "[database]\npath=" << (setup.root / "notmuch" / "db").string()
          << "\nmail_root=" << setup.maildir.string() << "\n[user]\nname=Owner\nprimary_email="
          << kOwner << "\n[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
      runCommand({"notmuch", "--config=" + i.notmuchConfig.string(), "new"},
                 setup.root / "notmuch.log");
    }
    i.notmuchOk = runCommand({"notmuch", "--config=" + i.notmuchConfig.string(), "count", "*"},
                             setup.root / "notmuch-count.log")
                      .ok;
    return i;
  }();
  return done;
}

// Words of the corpus's vocabulary with how many messages hold them, from the store's own index.
std::vector<std::pair<int64_t, std::string>> wordFrequencies(const fs::path& db) {
  static const char* candidates[] = {
      "the",      "and",     "meeting",  "budget",   "invoice",  "deadline",  "project",
      "release",  "schedule", "review",  "draft",    "report",   "quarter",   "customer",
      "contract", "proposal", "agenda",  "update",   "team",     "manager",   "office",
      "travel",   "expense",  "approval", "account", "password", "server",    "deploy",
      "backup",   "outage",   "ticket",  "support",  "feedback", "design",    "prototype",
      "launch",   "roadmap",  "hiring",  "interview", "candidate", "salary",  "holiday",
      "vacation", "conference", "slides", "presentation", "quarterly", "revenue", "forecast",
      "pipeline", "migration", "database", "latency", "incident", "postmortem", "security",
      "audit",    "compliance", "vendor", "shipment", "delivery", "warehouse", "refund",
      "receipt",  "payment",  "subscription", "renewal", "license", "itinerary", "airport",
      "venue",    "reservation", "booking", "hotel",  "flight",   "weekend",   "dinner",
      "lunch",    "invite",   "calendar", "noun",    "vowel",    "numeral",   "equate"};
  ManualMainQueue queue(SystemClock::shared());
  NorlStore store(db.string(), queue);
  std::vector<std::pair<int64_t, std::string>> out;
  for (const char* w : candidates)
    out.emplace_back(static_cast<int64_t>(store.searchIds("message", w, 1000000).size()), w);
  std::sort(out.begin(), out.end());
  return out;
}

// The candidate whose share of the messages is nearest to `share`.
std::string wordNear(const std::vector<std::pair<int64_t, std::string>>& freq, double share,
                     double messages, size_t skip = 0) {
  std::vector<std::pair<double, std::string>> byDistance;
  for (const auto& [n, w] : freq)
    if (n > 0) byDistance.emplace_back(std::abs(static_cast<double>(n) / messages - share), w);
  std::sort(byDistance.begin(), byDistance.end());
  return byDistance.at(std::min(skip, byDistance.size() - 1)).second;
}

void BM_SearchBesideNotmuch(benchmark::State& state) {
  const Setup& setup = corpusSetup();
  const Indexed& idx = indexed(setup);
  static const auto freq = wordFrequencies(idx.norl);
  const double n = static_cast<double>(setup.count);
  static const char* classes[] = {"rare", "common", "two_words", "prefix", "from"};
  const auto cls = static_cast<size_t>(state.range(0));
  std::string ours, theirs;
  switch (cls) {
    case 0:
      ours = theirs = wordNear(freq, 0.002, n);
      break;
    case 1:
      ours = theirs = wordNear(freq, 0.10, n);
      break;
    case 2:
      ours = theirs = wordNear(freq, 0.10, n) + " " + wordNear(freq, 0.10, n, 1);
      break;
    case 3:
      ours = wordNear(freq, 0.10, n).substr(0, 2);
      theirs = ours + "*";
      break;
    default:
      ours = theirs = "from:james";
      break;
  }
  state.SetLabel(std::string(classes[cls]) + " '" + ours + "'");
  ManualMainQueue queue(SystemClock::shared());
  NorlStore store(idx.norl.string(), queue);
  const SearchQuery query = SearchQuery::parse(ours);
  std::vector<double> mine, notmuch;
  size_t found = 0;
  for (auto _ : state) {
    const double t0 = now();
    found = query.run(store, 50).size();
    mine.push_back((now() - t0) * 1000);
    if (idx.notmuchOk) {
      const Outcome o = runCommand({"notmuch", "--config=" + idx.notmuchConfig.string(), "search",
                                    "--limit=50", theirs},
                                   setup.root / "notmuch-search.log");
      if (o.ok) notmuch.push_back(o.seconds * 1000);
    }
  }
  auto p = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["found"] = static_cast<double>(found);
  state.counters["p50_ms"] = p(mine, 0.5);
  state.counters["p99_ms"] = p(mine, 0.99);
  state.counters["notmuch_p50_ms"] = p(notmuch, 0.5);
  state.counters["x_notmuch"] = p(mine, 0.5) > 0 && !notmuch.empty() ? p(notmuch, 0.5) / p(mine, 0.5) : 0;
}
BENCHMARK(BM_SearchBesideNotmuch)->DenseRange(0, 4)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
