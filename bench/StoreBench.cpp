// The document store under mail-sized load: saving messages with their search entries, reading
// one message and one conversation's messages, and the full-text query the search bar runs
// (kind "message", limit 500) over 100k and 1M stored messages.
//
// Databases are kept in $NORL_BENCH_DIR (else a temporary folder) between runs: the 1M one takes
// minutes to build. Latency benchmarks report p50/p99 in microseconds as counters.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/models/Account.h"
#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/triage/SearchQuery.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

// Bumped whenever the generated corpus changes, so kept databases are rebuilt.
constexpr const char* kCorpusVersion = "4";
constexpr size_t kConversationSize = 5;
constexpr int64_t kSearchLimit = 500;

fs::path benchDir() {
  if (const char* d = std::getenv("NORL_BENCH_DIR"); d && *d) {
    fs::create_directories(fs::path(d) / "store");
    return fs::path(d) / "store";
  }
  const fs::path d = fs::temp_directory_path() / "norl-store-bench";
  fs::create_directories(d);
  return d;
}

// A Zipf-distributed vocabulary of made-up words, so the index sees realistic term statistics.
class Corpus {
 public:
  Corpus() {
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

  [[nodiscard]] const std::string& word(size_t rank) const { return words_[rank]; }

  // Message number i, the same on every run.
  [[nodiscard]] Message message(size_t i) const {
    std::mt19937_64 rng(i * 7919 + 1);
    std::string subject;
    for (int w = 0; w < 6; ++w) appendWord(subject, rng);
    std::string body;
    body.reserve(2100);
    while (body.size() < 2048) {
      appendWord(body, rng);
      if (rng() % 12 == 0) body += ".\n";
    }
    const std::string conv = "conv-" + std::to_string(i / kConversationSize);
    Person from("Sender " + std::to_string(i % 997),
                "sender" + std::to_string(i % 997) + "@example.test");
    Message m("msg-" + std::to_string(i), conv, "acct-1", "prov-" + std::to_string(i),
              "<" + std::to_string(i) + "@example.test>", {}, from,
              {Person("Owner", "owner@example.test")}, {}, dateFromSeconds(1.7e9 + i * 60.0),
              subject, body, std::nullopt, {}, false, std::nullopt);
    return m;
  }

 private:
  void appendWord(std::string& out, std::mt19937_64& rng) const {
    std::uniform_real_distribution<double> u(0, cumulative_.back());
    const size_t r = static_cast<size_t>(
        std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng)) - cumulative_.begin());
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += words_[std::min(r, words_.size() - 1)];
  }

  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

std::vector<Message> messages(size_t from, size_t count) {
  std::vector<Message> out;
  out.reserve(count);
  for (size_t i = from; i < from + count; ++i) out.push_back(corpus().message(i));
  return out;
}

// The conversations of a run of whole conversations' messages, summarised from the newest.
std::vector<Conversation> conversations(const std::vector<Message>& batch) {
  std::vector<Conversation> out;
  for (size_t at = 0; at < batch.size(); at += kConversationSize) {
    const size_t end = std::min(batch.size(), at + kConversationSize);
    const Message& newest = batch[end - 1];
    std::vector<Person> people{newest.from};
    people.insert(people.end(), newest.to.begin(), newest.to.end());
    out.emplace_back(newest.conversationId, "acct-1", "thread-" + newest.conversationId,
                     newest.subject, people, newest.bodyText.substr(0, 160), newest.date, false,
                     ConversationState::needsYou, Actor::rule("Norl"), std::vector<std::string>{},
                     false, static_cast<int64_t>(end - at), false);
  }
  return out;
}

struct Fixture {
  FixedClock clock{dateFromSeconds(0)};
  ManualMainQueue queue{clock};
  std::unique_ptr<NorlStore> store;
  size_t count = 0;
};

void removeDatabase(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

// A store holding `count` generated messages, built once and kept on disk.
Fixture& stored(size_t count) {
  static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[count];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  const fs::path file = benchDir() / ("messages-" + std::to_string(count) + ".sqlite");
  {
    NorlStore probe(file.string(), slot->queue);
    if (probe.value("bench:complete") != std::string(kCorpusVersion)) {
      probe.eraseAll();
      for (size_t at = 0; at < count; at += 10000) {
        const std::vector<Message> batch = messages(at, std::min<size_t>(10000, count - at));
        probe.transaction([&] {
          probe.saveAll(batch);
          probe.saveAll(conversations(batch));
        });
      }
      probe.setValue(kCorpusVersion, "bench:complete");
    }
  }
  slot->store = std::make_unique<NorlStore>(file.string(), slot->queue);
  // The application has the search index's text lengths read as it opens the store; the reading
  // is waited for here, untimed (BM_SearchFirst times first searches without it too).
  slot->store->keepSearchFiguresLoaded();
  slot->store->waitForSearchFigures();
  slot->count = count;
  return *slot;
}

// Reports p50 and p99 of the timed operations, in microseconds.
class Latencies {
 public:
  template <class F>
  void time(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    samples_.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    auto at = [&](double q) {
      return samples_[std::min(samples_.size() - 1,
                               static_cast<size_t>(q * static_cast<double>(samples_.size())))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// ---- Saving ----

// saveAll of 100k messages with 2 KB bodies into a fresh database, in batches of range(0).
void BM_SaveMessages(benchmark::State& state) {
  const size_t total = 100000;
  const size_t batch = static_cast<size_t>(state.range(0));
  const std::vector<Message> all = messages(0, total);
  const fs::path file = benchDir() / "save.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase(file);
    Fixture f;
    f.store = std::make_unique<NorlStore>(file.string(), f.queue);
    std::vector<std::vector<Message>> batches;
    for (size_t at = 0; at < total; at += batch)
      batches.emplace_back(all.begin() + static_cast<long>(at),
                           all.begin() + static_cast<long>(std::min(total, at + batch)));
    state.ResumeTiming();
    for (const auto& b : batches) f.store->saveAll(b);
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsIterationInvariantRate);
  removeDatabase(file);
}
BENCHMARK(BM_SaveMessages)
    ->Arg(100000)
    ->Arg(100)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Where saving goes: JSON encoding, the search text (grapheme-counted body prefix), and the SQL
// work with and without the full-text entries, each for 100k messages.
void BM_SplitEncodeJson(benchmark::State& state) {
  const std::vector<Message> all = messages(0, 100000);
  for (auto _ : state)
    for (const auto& m : all) benchmark::DoNotOptimize(encodeJson(m));
  state.counters["messages_per_s"] =
      benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SplitEncodeJson)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_SplitSearchText(benchmark::State& state) {
  const std::vector<Message> all = messages(0, 100000);
  for (auto _ : state)
    for (const auto& m : all) benchmark::DoNotOptimize(m.searchText());
  state.counters["messages_per_s"] =
      benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SplitSearchText)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// state.range(0): 1 with search entries (their text made from the stored bytes), 0 without (a
// kind that is not searchable).
void BM_SplitSqlOnly(benchmark::State& state) {
  const std::vector<Message> all = messages(0, 100000);
  std::vector<NorlStore::Row> rows;
  rows.reserve(all.size());
  for (const auto& m : all)
    rows.push_back(NorlStore::Row{m.id, m.parentId(), m.sortKey(), encodeJson(m)});
  const fs::path file = benchDir() / "split.sqlite";
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase(file);
    Fixture f;
    f.store = std::make_unique<NorlStore>(file.string(), f.queue);
    state.ResumeTiming();
    f.store->saveRows(state.range(0) ? "message" : "bench_plain", rows);
  }
  state.counters["messages_per_s"] =
      benchmark::Counter(100000.0, benchmark::Counter::kIsIterationInvariantRate);
  removeDatabase(file);
}
BENCHMARK(BM_SplitSqlOnly)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// Replacing already stored messages (a sync pass that sees them again): the old search entries
// are removed first.
void BM_ResaveMessages(benchmark::State& state) {
  Fixture& f = stored(100000);
  std::mt19937_64 rng(5);
  std::vector<Message> again;
  for (int i = 0; i < 10000; ++i) again.push_back(corpus().message(rng() % f.count));
  for (auto _ : state) f.store->saveAll(again);
  state.counters["messages_per_s"] =
      benchmark::Counter(10000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ResaveMessages)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- Reading ----

void BM_Get(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(1);
  Latencies lat;
  for (auto _ : state) {
    const std::string id = "msg-" + std::to_string(rng() % f.count);
    lat.time([&] { benchmark::DoNotOptimize(f.store->get<Message>(id)); });
  }
  lat.report(state);
}
BENCHMARK(BM_Get)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_Children(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  std::mt19937_64 rng(2);
  Latencies lat;
  for (auto _ : state) {
    const std::string conv = "conv-" + std::to_string(rng() % (f.count / kConversationSize));
    lat.time([&] { benchmark::DoNotOptimize(f.store->children<Message>(conv, true)); });
  }
  lat.report(state);
}
BENCHMARK(BM_Children)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond)->Iterations(10000);

// The search bar's query: words of varied frequency (vocabulary ranks 50 to 5000), each a prefix
// term; range(1) words per query; at most 500 ids, best first.
void BM_Search(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  const int words = static_cast<int>(state.range(1));
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<size_t> rank(50, 5000);
  Latencies lat;
  size_t hits = 0;
  for (auto _ : state) {
    std::string query;
    for (int w = 0; w < words; ++w) {
      if (w) query += ' ';
      query += corpus().word(rank(rng));
    }
    lat.time([&] { hits += f.store->searchIds("message", query, kSearchLimit).size(); });
  }
  lat.report(state);
  state.counters["ids_per_query"] =
      static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Search)
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Args({1000000, 1})
    ->Args({1000000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Search results read back as documents, as the search feature does with the ids it gets.
void BM_SearchAndRead(benchmark::State& state) {
  Fixture& f = stored(100000);
  std::mt19937_64 rng(4);
  std::uniform_int_distribution<size_t> rank(50, 5000);
  Latencies lat;
  for (auto _ : state) {
    const std::string query = corpus().word(rank(rng));
    lat.time([&] {
      benchmark::DoNotOptimize(
          f.store->documents<Message>(f.store->searchIds("message", query, kSearchLimit)));
    });
  }
  lat.report(state);
}
BENCHMARK(BM_SearchAndRead)->Unit(benchmark::kMillisecond)->Iterations(200);

// The owner's search (SearchQuery::run, 50 conversations) per query class: a rare word, a word in
// about 10% and one in about half of the messages, two words, a two-letter prefix, a from: term.
// range(0) stored messages, range(1) the class.
void BM_SearchRun(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  static const char* classes[] = {"rare", "ten_percent", "half", "two_words", "prefix", "from"};
  const auto cls = static_cast<size_t>(state.range(1));
  state.SetLabel(classes[cls]);
  std::mt19937_64 rng(6);
  auto near = [&](size_t rank) { return corpus().word(rank + rng() % 5); };
  Latencies lat;
  size_t found = 0;
  for (auto _ : state) {
    std::string line;
    switch (cls) {
      case 0:
        line = near(5000);
        break;
      case 1:
        line = near(300);
        break;
      case 2:
        line = near(40);
        break;
      case 3:
        line = near(300) + " " + near(1000);
        break;
      case 4:
        line = near(300).substr(0, 2);
        break;
      default:
        line = "from:sender" + std::to_string(rng() % 997) + "@";
        break;
    }
    const SearchQuery q = SearchQuery::parse(line);
    lat.time([&] { found += q.run(*f.store, 50).size(); });
  }
  lat.report(state);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  std::error_code ec;
  const fs::path file = benchDir() / ("messages-" + std::to_string(f.count) + ".sqlite");
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file, ec)) / 1e6;
}
// NORL_SEARCH_ITERATIONS sets the iterations (100 by default), for comparing with a slower build.
BENCHMARK(BM_SearchRun)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("NORL_SEARCH_ITERATIONS")
                     ? std::max(1, std::atoi(std::getenv("NORL_SEARCH_ITERATIONS")))
                     : 100);

// The k-th query of a word class of BM_SearchRun (0 rare, 1 ten percent, 2 half, 3 two words,
// 4 prefix), a new word for each k (the half class has 40 of them).
std::string classQuery(size_t cls, size_t k) {
  switch (cls) {
    case 0:
      return corpus().word(5000 + k);
    case 1:
      return corpus().word(300 + k);
    case 2:
      return corpus().word(40 + k % 40);
    case 3:
      return corpus().word(300 + k) + " " + corpus().word(1000 + k);
    default:
      return corpus().word(300 + k).substr(0, 2);
  }
}

// The first search of each word in a store handle: BM_SearchRun's classes, every iteration a
// fresh handle (opened untimed) searching the class's next word, so each sample pays what a
// word's first search pays (the handle's page cache and the search figures it has not learnt).
// range(2) 1: the handle's text lengths were read first, as the application has them read when
// it opens the store (untimed); 0: searched at once, before any are read.
// The words cycle through the five BM_SearchRun draws from, so NORL_SEARCH_ITERATIONS=50 runs
// each ten times (for a profile).
void BM_SearchFirst(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  static const char* classes[] = {"rare", "ten_percent", "half", "two_words", "prefix"};
  const auto cls = static_cast<size_t>(state.range(1));
  const bool loaded = state.range(2) != 0;
  state.SetLabel(std::string(classes[cls]) + (loaded ? " lengths_read" : " at_once"));
  const fs::path file = benchDir() / ("messages-" + std::to_string(f.count) + ".sqlite");
  Latencies lat;
  size_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.store.reset();
    f.store = std::make_unique<NorlStore>(file.string(), f.queue);
    if (loaded) {
      f.store->keepSearchFiguresLoaded();
      f.store->waitForSearchFigures();
    }
    const SearchQuery q = SearchQuery::parse(classQuery(cls, i++ % 5));
    state.ResumeTiming();
    lat.time([&] { found += q.run(*f.store, 50).size(); });
  }
  lat.report(state);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SearchFirst)
    ->ArgsProduct({{100000, 1000000}, {0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("NORL_SEARCH_ITERATIONS")
                     ? std::max(1, std::atoi(std::getenv("NORL_SEARCH_ITERATIONS")))
                     : 5);

// Reads while another thread saves batches of messages (a sync): one get and one search per
// iteration. The reads run on their own connections, so they do not wait for the writes.
void BM_ReadsBesideWriter(benchmark::State& state) {
  Fixture& f = stored(100000);
  std::atomic<bool> stop{false};
  // Documents of a kind of their own, so the kept corpus and its search figures stay as built.
  std::jthread writer([&] {
    std::mt19937_64 rng(7);
    while (!stop) {
      std::vector<NorlStore::Row> rows;
      for (const Message& m : messages(rng() % (f.count - 500), 500))
        rows.push_back(NorlStore::Row{"scratch-" + std::to_string(rng() % 5000), m.parentId(),
                                      m.sortKey(), encodeJson(m)});
      f.store->saveRows("bench_scratch", rows);
    }
  });
  std::mt19937_64 rng(8);
  Latencies lat;
  for (auto _ : state) {
    const std::string id = "msg-" + std::to_string(rng() % f.count);
    const std::string word = corpus().word(1000 + rng() % 1000);
    lat.time([&] {
      benchmark::DoNotOptimize(f.store->get<Message>(id));
      benchmark::DoNotOptimize(f.store->searchIds("message", word, 20));
    });
  }
  stop = true;
  lat.report(state);
}
BENCHMARK(BM_ReadsBesideWriter)->Unit(benchmark::kMillisecond)->Iterations(300)->UseRealTime();


// ---- The store's own file system layers against SQLite's own reading and writing ----

// A handle on the kept store of `count` messages opened with or without the store's own layers
// (NorlStore::useFileLayers), its search figures read, as the application has them.
std::unique_ptr<NorlStore> withLayers(Fixture& f, NorlStore::FileLayers layers) {
  NorlStore::useFileLayers(layers);
  const fs::path file = benchDir() / ("messages-" + std::to_string(f.count) + ".sqlite");
  auto store = std::make_unique<NorlStore>(file.string(), f.queue);
  NorlStore::useFileLayers({});
  store->keepSearchFiguresLoaded();
  store->waitForSearchFigures();
  return store;
}

// The owner's search (SearchQuery::run, 50 conversations) through SQLite's own reads, with the
// store quiet (range(1) 0) or beside a sync's bulk writes (1). The word classes of BM_SearchRun
// in turn, each word a new one, so no answer comes from the search cache.
void BM_LayersSearch(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  const bool beside = state.range(1) != 0;
  state.SetLabel(beside ? "beside writes" : "quiet");
  f.store.reset();
  std::unique_ptr<NorlStore> store = withLayers(f, {.gatheredLogWrites = true});
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    std::mt19937_64 rng(7);
    while (beside && !stop) {
      std::vector<NorlStore::Row> rows;
      for (const Message& m : messages(rng() % (f.count - 500), 500))
        rows.push_back(NorlStore::Row{"scratch-" + std::to_string(rng() % 5000), m.parentId(),
                                      m.sortKey(), encodeJson(m)});
      store->saveRows("bench_scratch", rows);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  Latencies lat;
  size_t found = 0;
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++;
    const SearchQuery q = SearchQuery::parse(classQuery(k % 5, k));
    lat.time([&] { found += q.run(*store, 50).size(); });
  }
  stop = true;
  writer.join();
  lat.report(state);
  state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
  store.reset();
  f.store = withLayers(f, {});
}
BENCHMARK(BM_LayersSearch)
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(std::getenv("NORL_SEARCH_ITERATIONS")
                     ? std::max(1, std::atoi(std::getenv("NORL_SEARCH_ITERATIONS")))
                     : 200)
    ->UseRealTime();

// A sync's bulk write into the kept store: 2,000 new messages with their 400 conversations and
// search entries in one bulk transaction, the log written in SQLite's two calls a page (range(1)
// 0) or gathered into large writes (1). Taken out again afterwards, untimed.
void BM_LayersWrite(benchmark::State& state) {
  Fixture& f = stored(static_cast<size_t>(state.range(0)));
  const bool gathered = state.range(1) != 0;
  state.SetLabel(gathered ? "log writes gathered" : "SQLite's log writes");
  f.store.reset();
  std::unique_ptr<NorlStore> store = withLayers(f, {.gatheredLogWrites = gathered});
  constexpr size_t kBatch = 2000;
  std::vector<std::string> written;
  std::vector<std::string> writtenThreads;
  Latencies lat;
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Message> batch = messages(f.count + round * kBatch, kBatch);
    for (Message& m : batch) {
      m.id = "layers-" + m.id;
      m.conversationId = "layers-" + m.conversationId;
    }
    std::vector<Conversation> threads = conversations(batch);
    for (const Message& m : batch) written.push_back(m.id);
    for (const Conversation& c : threads) writtenThreads.push_back(c.id);
    ++round;
    state.ResumeTiming();
    lat.time([&] {
      NorlStore::Transaction tx = store->beginBulk();
      store->saveAll(batch);
      store->saveAll(threads);
      tx.commit();
    });
  }
  lat.report(state);
  state.counters["messages_per_s"] = benchmark::Counter(
      static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate);
  store->transaction([&] {
    for (const std::string& id : written) store->remove<Message>(id);
    for (const std::string& id : writtenThreads) store->remove<Conversation>(id);
  });
  store.reset();
  f.store = withLayers(f, {});
}
BENCHMARK(BM_LayersWrite)
    ->ArgsProduct({{1000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
}  // namespace norl
