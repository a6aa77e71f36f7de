// The owner's search (the command bar's grammar, SearchQuery::run, a page of 50) over two kept
// stores: a million conversations of one message each from about a thousand senders, and the
// shared corpus maker's Maildir taken in as a sync would. Warm p50/p99 of each kind of query,
// the same beside one writer, and the first search of a store just opened.
//
//   NORL_BENCH_DIR          where the stores are kept between runs (they take minutes to make)
//   NORL_CORPUS_SCRIPT      the shared corpus maker (default ../shared/bench/make_corpus.py
//                           beside the source tree), run with the fixed seed 20261213
//   NORL_SCALE_CORPUS       messages of the corpus store (default 100000)
//   NORL_SCALE_CONVERSATIONS  conversations of the generated store (default 1000000)
//   NORL_SEARCH_ITERATIONS  timed searches per kind (default 200), after 30 untimed ones
//   NORL_SEARCH_SLOW_MS     when set, each timed search at least this slow is printed
//   NORL_SEARCH_REPEAT      each timed search asked this many times and its quickest kept
//                           (default 1): the code's own time on a machine others load
//   NORL_SCALE_CJK          messages of the Chinese and Japanese store (bench/make_cjk_corpus.py,
//                           default 20000), for the index's size only
//
// Counters: p50_ms, p99_ms, found (rows over the timed searches), whole_reads (how often the
// figures kept for searches were read whole meanwhile) and others_cpu_pct (the store's own
// threads' share of a core, every thread but the searching one and the writer's); for the first
// search, open_ms and first_ms (warm, or cold: the store's pages dropped from the system's cache
// first), copy_loaded (the lengths kept in the store read at start) and lengths_read (those
// the search read from the index itself); for BM_LengthsCopy, see there.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/search/Tokenizer.h"
#include "core/triage/SearchQuery.h"
#include "core/util/Clock.h"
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

constexpr const char* kMade = "bench:scale-made";
constexpr const char* kMadeVersion = "1";
constexpr size_t kPage = 50;

size_t envSize(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

fs::path benchDir() {
  fs::path d = fs::temp_directory_path() / "norl-scale-bench";
  if (const char* e = std::getenv("NORL_BENCH_DIR"); e && *e) d = fs::path(e) / "scale";
  fs::create_directories(d);
  return d;
}

// ---- The generated store: a Zipf vocabulary of made-up words, one message a conversation ----

class Words {
 public:
  Words() {
    static const char* syllables[] = {"ka",  "lo",  "mi",  "ne",   "ru",  "sa",  "te",  "vo",
                                      "qui", "dra", "pel", "ston", "ber", "gan", "lix", "mor",
                                      "tan", "wel", "zor", "fi",   "ho",  "jy",  "ce",  "bri"};
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<size_t> syl(0, std::size(syllables) - 1);
    std::uniform_int_distribution<int> len(2, 4);
    while (words_.size() < 20000) {
      std::string w;
      for (int i = len(rng); i > 0; --i) w += syllables[syl(rng)];
      words_.push_back(w);
    }
    double sum = 0;
    for (size_t r = 0; r < words_.size(); ++r) {
      sum += 1.0 / static_cast<double>(r + 1);
      cumulative_.push_back(sum);
    }
  }
  // The r-th most common word.
  [[nodiscard]] const std::string& at(size_t r) const { return words_[r]; }
  void append(std::string& out, std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    const auto r = static_cast<size_t>(
        std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng)) - cumulative_.begin());
    if (!out.empty()) out += ' ';
    out += words_[std::min(r, words_.size() - 1)];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

const Words& words() {
  static const Words w;
  return w;
}

constexpr double kStart = 1.6e9;

std::pair<Message, Conversation> generated(size_t i, std::string_view prefix = "") {
  std::mt19937_64 rng(i * 7919 + 3);
  std::string subject;
  for (int w = 0; w < 6; ++w) words().append(subject, rng);
  std::string body;
  while (body.size() < 400) words().append(body, rng);
  const std::string n = std::string(prefix) + std::to_string(i);
  const size_t sender = (i * 2654435761U) % 1000;
  Person from("Sender " + std::to_string(sender),
              "sender" + std::to_string(sender) + "@example.test");
  const Date date = dateFromSeconds(kStart + static_cast<double>(i) * 30.0);
  Message m("m" + n, "c" + n, "acct", "p" + n, "<" + n + "@example.test>", {}, from,
            {Person("Owner", "owner@example.org")}, {}, date, subject, body, std::nullopt, {},
            false, std::nullopt);
  const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                      ConversationState::fyi, ConversationState::done};
  Conversation c("c" + n, "acct", "t" + n, subject, {from, Person("Owner", "owner@example.org")},
                 body.substr(0, 160), date, i % 3 == 0, states[i % 4], Actor::rule("Norl"), {},
                 i % 10 == 0, 1, false);
  return {std::move(m), std::move(c)};
}

void makeGenerated(NorlStore& store, size_t count) {
  store.save(Account("acct", AccountKind::icloud, "owner@example.org", "Bench",
                     AccountColor::icloud, AccountStatus::ok, dateFromSeconds(kStart)));
  constexpr size_t kBatch = 5000;
  for (size_t at = 0; at < count; at += kBatch) {
    std::vector<Message> ms;
    std::vector<Conversation> cs;
    for (size_t i = at; i < std::min(count, at + kBatch); ++i) {
      auto [m, c] = generated(i);
      ms.push_back(std::move(m));
      cs.push_back(std::move(c));
    }
    store.transaction([&] {
      store.saveAll(ms);
      store.saveAll(cs);
    });
    if (at % 100000 == 0) std::fprintf(stderr, "made %zu of %zu conversations\n", at, count);
  }
}

// ---- The corpus store: the shared corpus maker's Maildir through parsing and the writer ----

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string threadRoot(const mime::MailEnvelope& e, const std::string& fallback) {
  if (!e.references.empty()) return e.references.front();
  if (e.inReplyTo) return *e.inReplyTo;
  return e.messageId.value_or(fallback);
}

bool runCommand(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void makeCorpus(NorlStore& store, size_t count, bool cjk) {
  const fs::path maildir =
      benchDir() / (std::string(cjk ? "cjk-maildir-" : "maildir-") + std::to_string(count));
  if (!fs::exists(maildir / "cur")) {
    const char* script = std::getenv("NORL_CORPUS_SCRIPT");
    const std::string maker =
        cjk      ? std::string(NORL_SOURCE_DIR) + "/bench/make_cjk_corpus.py"
        : script ? script
                 : std::string(NORL_SOURCE_DIR) + "/../shared/bench/make_corpus.py";
    if (!runCommand(
            {"python3", maker, maildir.string(), "-n", std::to_string(count), "--seed", "20261213"},
            benchDir() / "corpus.log")) {
      std::fprintf(stderr, "the corpus maker failed; see %s\n",
                   (benchDir() / "corpus.log").c_str());
      std::abort();
    }
  }
  store.save(Account("bench", AccountKind::icloud, "me@example.org", "Bench", AccountColor::icloud,
                     AccountStatus::ok, SystemClock::shared().now()));
  ConversationWriter writer("bench", store);
  std::vector<fs::path> files;
  for (const char* sub : {"cur", "new"})
    for (const auto& f : fs::directory_iterator(maildir / sub)) files.push_back(f.path());
  std::sort(files.begin(), files.end());
  // Grouped into threads by their headers first, then parsed a thread at a time.
  std::unordered_map<std::string, std::vector<size_t>> threads;
  std::vector<std::string> order;
  for (size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string header, line;
    while (std::getline(in, line) && !line.empty() && line != "\r") header += line + "\n";
    const mime::MailEnvelope env(mime::MIMEHeaders::parseBytes(header));
    auto [it, fresh] = threads.try_emplace(threadRoot(env, files[i].filename().string()));
    if (fresh) order.push_back(it->first);
    it->second.push_back(i);
  }
  auto parsed = [&](const fs::path& file) {
    const mime::MIMEPart part = mime::MIMEParser::parse(readFile(file));
    SyncedMessage m;
    const std::string name = file.filename().string();
    m.providerMessageId = name.substr(0, name.find(':'));
    m.envelope = mime::MailEnvelope(part.headers);
    m.date = m.envelope.date.value_or(Date{});
    m.content = mime::MIMEContent::extract(part);
    m.snippet = m.content->text.substr(0, 200);
    const size_t flags = name.find(":2,");
    m.unread = flags == std::string::npos || name.find('S', flags) == std::string::npos;
    return m;
  };
  IngestBatch batch(writer, store);
  for (const std::string& root : order) {
    SyncedThread t;
    t.providerThreadId = root;
    for (const size_t i : threads[root]) t.messages.push_back(parsed(files[i]));
    ConversationWriter::prepare(t);
    batch.add(t);
  }
  batch.flush();
}

// ---- The stores and their queries ----

struct Kept {
  FixedClock clock{dateFromSeconds(0)};
  ManualMainQueue queue{clock};
  fs::path file;
  std::unique_ptr<NorlStore> store;
  // What queries are made of: conversations from the newest, the middle and the oldest.
  std::vector<Conversation> sample;
};

const char* kStoreNames[] = {"million", "corpus", "cjk"};

size_t storeSize(int which) {
  return which == 0   ? envSize("NORL_SCALE_CONVERSATIONS", 1000000)
         : which == 1 ? envSize("NORL_SCALE_CORPUS", 100000)
                      : envSize("NORL_SCALE_CJK", 20000);
}

fs::path storeFile(int which) {
  const size_t n = storeSize(which);
  return benchDir() / (std::string(kStoreNames[which]) + "-" + std::to_string(n) + ".sqlite");
}

Kept& kept(int which) {
  static std::map<int, std::unique_ptr<Kept>> all;
  auto& slot = all[which];
  if (slot) return *slot;
  slot = std::make_unique<Kept>();
  slot->file = storeFile(which);
  {
    NorlStore probe(slot->file.string(), slot->queue);
    if (probe.value(kMade) != std::string(kMadeVersion)) {
      probe.eraseAll();
      if (which == 0)
        makeGenerated(probe, storeSize(0));
      else
        makeCorpus(probe, storeSize(which), which == 2);
      probe.setValue(kMadeVersion, kMade);
    }
  }
  slot->store = std::make_unique<NorlStore>(slot->file.string(), slot->queue);
  slot->store->keepSearchFiguresLoaded();
  slot->store->waitForSearchFigures();
  NorlStore& s = *slot->store;
  // The writer's conversations (see Writer) are left out, so every run asks the same queries.
  for (auto&& part : {s.all<Conversation>(true, 2000), s.all<Conversation>(false, 2000)})
    for (const Conversation& c : part)
      if (!c.id.starts_with("cw")) slot->sample.push_back(c);
  return *slot;
}

// The query words of a subject: letters only, at least four.
std::vector<std::string> wordsOf(const std::string& subject) {
  std::vector<std::string> out;
  std::string w;
  auto flush = [&] {
    if (w.size() >= 4) out.push_back(w);
    w.clear();
  };
  for (char c : subject) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      w += c;
    else
      flush();
  }
  flush();
  return out;
}

const char* kClasses[] = {"one word", "two words", "phrase", "from", "filters"};

// The n-th query of a kind, the same in every run and build.
std::string queryOf(const Kept& k, int kind, size_t n) {
  std::mt19937_64 rng(n * 131 + static_cast<size_t>(kind));
  for (int tries = 0; tries < 1000; ++tries) {
    const Conversation& c = k.sample[rng() % k.sample.size()];
    const std::vector<std::string> ws = wordsOf(c.subject);
    switch (kind) {
      case 0:
        if (!ws.empty()) return ws[rng() % ws.size()];
        break;
      case 1:
        if (ws.size() >= 2) {
          const size_t a = rng() % ws.size();
          size_t b = rng() % ws.size();
          if (b == a) b = (a + 1) % ws.size();
          return ws[a] + " " + ws[b];
        }
        break;
      case 2: {
        // Two words side by side in the subject, as one word joined by a hyphen.
        std::vector<std::string> all;
        std::string w;
        for (char ch : c.subject + " ") {
          if (ch == ' ') {
            if (!w.empty()) all.push_back(w);
            w.clear();
          } else {
            w += ch;
          }
        }
        std::vector<std::string> pairs;
        for (size_t i = 0; i + 1 < all.size(); ++i)
          if (wordsOf(all[i]).size() == 1 && wordsOf(all[i]).front() == all[i] &&
              wordsOf(all[i + 1]).size() == 1 && wordsOf(all[i + 1]).front() == all[i + 1])
            pairs.push_back(all[i] + "-" + all[i + 1]);
        if (!pairs.empty()) return pairs[rng() % pairs.size()];
        break;
      }
      case 3:
        for (const Person& p : c.participants)
          if (p.email != "owner@example.org" && p.email != "me@example.org" && !p.email.empty())
            return "from:" + p.email;
        break;
      default: {
        const char* fixed[] = {"is:unread", "has:attachment", "is:waiting"};
        const size_t pick = n % 4;
        if (pick < 3) return fixed[pick];
        std::time_t t = static_cast<std::time_t>(toSeconds(c.lastMessageAt));
        std::tm tm{};
        localtime_r(&t, &tm);
        char day[32];
        std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
        return std::string("before:") + day;
      }
    }
  }
  return "kalo";
}

// The CPU time (clock ticks) of each of this process's threads, by thread id.
std::map<pid_t, long> threadTicks() {
  std::map<pid_t, long> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    // Past the name in parentheses: state, then 10 fields, then utime and stime.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::stol(field);
      if (i == 12) stime = std::stol(field);
    }
    out[static_cast<pid_t>(std::stol(task.path().filename().string()))] = utime + stime;
  }
  return out;
}

// A sync beside the searches: a new conversation of one message every 10 ms, each its own commit.
class Writer {
 public:
  explicit Writer(NorlStore& store) : store_(store) {
    thread_ = std::jthread([this](std::stop_token stop) {
      tid = gettid();
      size_t i = static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      while (!stop.stop_requested()) {
        auto [m, c] = generated(i++ % 1000000, "w");
        store_.transaction([&] {
          store_.save(m);
          store_.save(c);
        });
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::atomic<size_t> written{0};
  std::atomic<pid_t> tid{0};

 private:
  NorlStore& store_;
  std::jthread thread_;
};

void report(benchmark::State& state, std::vector<double> ms, size_t found) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["found"] = static_cast<double>(found);
}

// range(0): the store; range(1): the kind of query; range(2): 1 beside a writer.
void BM_Search(benchmark::State& state) {
  Kept& k = kept(static_cast<int>(state.range(0)));
  const int kind = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kStoreNames[state.range(0)]) + ", " + kClasses[kind] +
                 (state.range(2) ? ", beside a writer" : ""));
  const size_t iterations = envSize("NORL_SEARCH_ITERATIONS", 200);
  const size_t slowMs = envSize("NORL_SEARCH_SLOW_MS", 0);
  std::unique_ptr<Writer> writer;
  if (state.range(2)) writer = std::make_unique<Writer>(*k.store);
  std::vector<double> ms;
  size_t found = 0;
  // The store's own threads' time beside the searches and the writer (the figures kept in
  // memory read on one of them), and how often those figures were read whole.
  const std::map<pid_t, long> ticksBefore = threadTicks();
  const uint64_t wholeBefore = k.store->searchFiguresReadWhole();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t n = 0; n < 30; ++n)
      benchmark::DoNotOptimize(
          SearchQuery::parse(queryOf(k, kind, 100000 + n)).run(*k.store, kPage));
    for (size_t n = 0; n < iterations; ++n) {
      const SearchQuery q = SearchQuery::parse(queryOf(k, kind, n));
      std::vector<Conversation> rows;
      double best = 1e18;
      for (size_t r = 0; r < envSize("NORL_SEARCH_REPEAT", 1); ++r) {
        const auto start = std::chrono::steady_clock::now();
        rows = q.run(*k.store, kPage);
        best = std::min(best, std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
      }
      ms.push_back(best);
      found += rows.size();
      if (slowMs > 0 && ms.back() >= slowMs)
        std::fprintf(stderr, "slow: %.1f ms, %zu rows: %s\n", ms.back(), rows.size(),
                     queryOf(k, kind, n).c_str());
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  long others = 0;
  for (const auto& [tid, ticks] : threadTicks()) {
    if (tid == gettid() || (writer && tid == writer->tid.load())) continue;
    const auto before = ticksBefore.find(tid);
    others += ticks - (before == ticksBefore.end() ? 0 : before->second);
  }
  state.counters["whole_reads"] =
      static_cast<double>(k.store->searchFiguresReadWhole() - wholeBefore);
  state.counters["others_cpu_pct"] =
      100.0 * static_cast<double>(others) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  writer.reset();
  report(state, ms, found);
}
BENCHMARK(BM_Search)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Three of the dozen commonest words of the generated store, with the search's time budget made
// 20 ms: how long past it the answer comes (aim: a few ms), and how many answers say they are
// partial. range(0): 1 beside a writer.
void BM_BudgetedSearch(benchmark::State& state) {
  Kept& k = kept(0);
  state.SetLabel(std::string("million, three common words, 20 ms budget") +
                 (state.range(0) ? ", beside a writer" : ""));
  const size_t iterations = envSize("NORL_SEARCH_ITERATIONS", 200);
  const size_t slowMs = envSize("NORL_SEARCH_SLOW_MS", 0);
  auto queryAt = [](size_t n) {
    std::mt19937_64 rng(n * 977 + 5);
    std::string q;
    for (int i = 0; i < 3; ++i) q += (q.empty() ? "" : " ") + words().at(rng() % 12);
    return q;
  };
  k.store->setSearchBudget({std::chrono::milliseconds(20), 0});
  std::unique_ptr<Writer> writer;
  if (state.range(0)) writer = std::make_unique<Writer>(*k.store);
  std::vector<double> ms;
  size_t found = 0, partials = 0;
  for (auto _ : state) {
    for (size_t n = 0; n < 10; ++n)
      benchmark::DoNotOptimize(SearchQuery::parse(queryAt(100000 + n)).run(*k.store, kPage));
    for (size_t n = 0; n < iterations; ++n) {
      const SearchQuery q = SearchQuery::parse(queryAt(n));
      bool partial = false;
      const auto start = std::chrono::steady_clock::now();
      const std::vector<Conversation> rows = q.run(*k.store, kPage, {}, &partial);
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
      found += rows.size();
      partials += partial;
      if (slowMs > 0 && ms.back() >= slowMs)
        std::fprintf(stderr, "slow: %.1f ms, %zu rows%s: %s\n", ms.back(), rows.size(),
                     partial ? " (partial)" : "", queryAt(n).c_str());
    }
  }
  writer.reset();
  k.store->setSearchBudget({});
  report(state, ms, found);
  state.counters["max_ms"] = *std::max_element(ms.begin(), ms.end());
  state.counters["partial"] = static_cast<double>(partials);
}
BENCHMARK(BM_BudgetedSearch)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Drops the store's pages from the system's cache (only this file's, so other programs on the
// machine keep theirs), as after a restart of the computer.
void dropCached(const fs::path& file) {
  for (const char* end : {"", "-wal"}) {
    const int fd = ::open((file.string() + end).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // Dirty pages are not dropped: written out first.
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// The first search of a store just opened as the program opens it (its search figures read on
// the store's own thread meanwhile); the file's pages are in the system's cache from the runs
// before, or with range(2) 1 dropped from it first (cold). range(0): the store; range(1): the
// kind of query.
void BM_FirstSearch(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const bool cold = state.range(2) == 1;
  Kept& k = kept(which);  // made, and its queries chosen
  state.SetLabel(std::string(kStoreNames[which]) + ", " + kClasses[kind] + (cold ? ", cold" : ""));
  double openMs = 0, firstMs = 0;
  size_t found = 0;
  uint64_t copyLoaded = 0, lengthsRead = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      // The kept store's own connections would read their pages back meanwhile.
      k.store.reset();
      dropCached(k.file);
      state.ResumeTiming();
    }
    FixedClock clock{dateFromSeconds(0)};
    ManualMainQueue queue{clock};
    const auto start = std::chrono::steady_clock::now();
    NorlStore store(k.file.string(), queue);
    store.keepSearchFiguresLoaded();
    const auto opened = std::chrono::steady_clock::now();
    found = SearchQuery::parse(queryOf(k, kind, 5000)).run(store, kPage).size();
    const auto done = std::chrono::steady_clock::now();
    const NorlStore::SearchFiguresCounts counts = store.searchFiguresCounts();
    copyLoaded = counts.copiesLoaded;
    lengthsRead = counts.lengthsReadBySearches;
    openMs = std::chrono::duration<double, std::milli>(opened - start).count();
    firstMs = std::chrono::duration<double, std::milli>(done - opened).count();
  }
  if (cold) {
    k.store = std::make_unique<NorlStore>(k.file.string(), k.queue);
    k.store->keepSearchFiguresLoaded();
    k.store->waitForSearchFigures();
  }
  state.counters["open_ms"] = openMs;
  state.counters["first_ms"] = firstMs;
  state.counters["found"] = static_cast<double>(found);
  state.counters["copy_loaded"] = static_cast<double>(copyLoaded);
  state.counters["lengths_read"] = static_cast<double>(lengthsRead);
}
BENCHMARK(BM_FirstSearch)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Opens a kept store and waits until an index of another version in it was made again and the
// old one's tables emptied (a store made by an earlier build), so the runs after measure the
// store as it is then. range(0): the store.
void BM_Ready(benchmark::State& state) {
  Kept& k = kept(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (;;) {
      sqlite3* db = nullptr;
      int64_t left = -1;
      if (sqlite3_open_v2(k.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT (SELECT count(*) FROM kv WHERE key='store:searchRebuild') + "
                               "(SELECT count(*) FROM sqlite_master WHERE name LIKE 'search%old%')",
                               -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
          left = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      if (left == 0) break;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    k.store->waitForSearchFigures();
  }
}
BENCHMARK(BM_Ready)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The search entries' lengths written to the store for the next start (what a first search
// reads in place of the index's size table), beside a writer committing a conversation every
// 10 ms: the copy's bytes, the time of a write of it, the longest one of its transactions held
// the store's write lock, and the writer's commits (p50 / longest) while copies are written
// against the same time without. range(0): the store.
void BM_LengthsCopy(benchmark::State& state) {
  Kept& k = kept(static_cast<int>(state.range(0)));
  state.SetLabel(kStoreNames[state.range(0)]);
  std::vector<double> quiet, beside;
  std::atomic<std::vector<double>*> into{&quiet};
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    size_t i = static_cast<size_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    while (writing.load()) {
      auto [m, c] = generated(i++ % 1000000, "w");
      const auto began = std::chrono::steady_clock::now();
      k.store->transaction([&] {
        k.store->save(m);
        k.store->save(c);
      });
      into.load()->push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double saveMs = 0;
  int64_t longestNs = 0;
  for (auto _ : state) {
    into = &beside;
    const auto began = std::chrono::steady_clock::now();
    k.store->saveSearchFigures();
    saveMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    into = &quiet;
    longestNs =
        std::max<int64_t>(longestNs, k.store->searchFiguresCounts().longestCopyCommit.count());
  }
  writing = false;
  writer.join();
  sqlite3* db = nullptr;
  double bytes = 0;
  if (sqlite3_open_v2(k.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sum(length(data)) FROM search_figures", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      bytes = sqlite3_column_double(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  auto pick = [](std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
  };
  state.counters["copy_mb"] = bytes / 1e6;
  state.counters["save_ms"] = saveMs;
  state.counters["longest_commit_ms"] = static_cast<double>(longestNs) / 1e6;
  state.counters["last_commits_ms"] =
      static_cast<double>(k.store->searchFiguresCounts().lastCopyCommits.count()) / 1e6;
  state.counters["writer_p50_ms"] = pick(quiet, 0.5);
  state.counters["writer_max_ms"] = pick(quiet, 1.0);
  state.counters["writer_beside_p50_ms"] = pick(beside, 0.5);
  state.counters["writer_beside_max_ms"] = pick(beside, 1.0);
}
BENCHMARK(BM_LengthsCopy)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The bytes of the search index's tables on a store (the full-text index's own and the index
// of participants, as SQLite's page statistics count them), beside the same documents' texts in
// two full-text tables made alike in a database of their own: one cutting words at spaces and
// punctuation only (SQLite's unicode61), as the index did before it cut words script by script,
// and one with the store's own tokenizer. range(0): the store.
int64_t tableBytes(sqlite3* db, std::initializer_list<const char*> names) {
  int64_t bytes = 0;
  for (const char* name : names) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sum(pgsize) FROM dbstat WHERE name=?1", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
      if (sqlite3_step(st) == SQLITE_ROW) bytes += sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  return bytes;
}

int64_t madeAgain(sqlite3* db, const fs::path& file, const std::string& tokenizer) {
  fs::remove(file);
  sqlite3* out = nullptr;
  sqlite3_open(file.c_str(), &out);
  store_detail::addTokenizer(out);
  const std::string make =
      "CREATE VIRTUAL TABLE search USING fts5(text, content='', "
      "prefix='2 3', tokenize='" +
      tokenizer +
      "'); INSERT INTO search(search, rank) VALUES ('hashsize', 8388608);"
      " BEGIN;";
  sqlite3_exec(out, make.c_str(), nullptr, nullptr, nullptr);
  std::map<std::string, std::function<std::string(std::string_view)>> texts;
  for (NorlStore::SearchKind& kind : NorlStore::standardSearchKinds())
    texts.emplace(kind.kind, std::move(kind.text));
  std::map<std::string, int64_t> numbers;
  int64_t number = 0;
  for (const auto& entry : texts) numbers[entry.first] = ++number;
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* add = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid, kind, data FROM docs ORDER BY rowid", -1, &rows, nullptr);
  sqlite3_prepare_v2(out, "INSERT INTO search(rowid, text) VALUES (?, ?)", -1, &add, nullptr);
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const std::string kind(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
    const auto text = texts.find(kind);
    if (text == texts.end()) continue;
    const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 2));
    const std::string t = text->second(
        std::string_view(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(rows, 2))));
    if (t.empty()) continue;
    sqlite3_bind_int64(add, 1, (numbers[kind] << 48) + sqlite3_column_int64(rows, 0));
    sqlite3_bind_text(add, 2, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    sqlite3_step(add);
    sqlite3_reset(add);
  }
  sqlite3_finalize(rows);
  sqlite3_finalize(add);
  sqlite3_exec(out, "COMMIT;", nullptr, nullptr, nullptr);
  const int64_t bytes =
      tableBytes(out, {"search_data", "search_idx", "search_docsize", "search_config"});
  sqlite3_close(out);
  fs::remove(file);
  return bytes;
}

void BM_IndexSize(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  Kept& k = kept(which);
  state.SetLabel(kStoreNames[which]);
  int64_t index = 0, people = 0, plain = 0, own = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(k.file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    index = tableBytes(db, {"search_data", "search_idx", "search_docsize", "search_config"});
    people = tableBytes(db, {"search_people", "search_persons", "sqlite_autoindex_search_persons_1",
                             "search_person_terms"});
    plain = madeAgain(db, benchDir() / "plain-index.sqlite", "unicode61 remove_diacritics 2");
    own = madeAgain(db, benchDir() / "own-index.sqlite", "norl");
    sqlite3_close(db);
  }
  state.counters["store_index_MB"] = static_cast<double>(index) / 1e6;
  state.counters["people_MB"] = static_cast<double>(people) / 1e6;
  state.counters["plain_MB"] = static_cast<double>(plain) / 1e6;
  state.counters["own_MB"] = static_cast<double>(own) / 1e6;
  state.counters["own_ratio"] = static_cast<double>(own) / static_cast<double>(plain);
  state.counters["with_people_ratio"] =
      static_cast<double>(own + people) / static_cast<double>(plain);
}
BENCHMARK(BM_IndexSize)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
