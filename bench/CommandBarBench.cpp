// The command bar per keystroke on a store of 100k conversations built from the shared synthetic
// corpus: from the key to the rows that answer it, as the window sees them. The bar searches on a
// thread of its own and hands the rows back through the main loop, so every figure is timed
// around the main loop running until they are in. Aim: p99 under 30 ms, a key typed while a
// search runs stopping that search.
//
//   BM_CommandResultsPerKeystroke  one three-letter prefix typed into an empty bar
//   BM_TypingAWord                 a word typed letter by letter faster than the bar searches
//                                  (a key every 15 ms), timed from its last key
//
// The corpus generator writes a Maildir; its threads (headers, body text for the search index)
// are taken in once and repeated with new ids and older dates until the store holds the wanted
// number of conversations. Repeats keep the corpus's words, so a prefix matches more documents
// than in a real mailbox of that size: the figure errs on the slow side.
//
//   NORL_COMMANDBAR_CONVERSATIONS  conversations in the store (default 100000)
//   NORL_COMMANDBAR_MESSAGES       messages the generator writes (default 10000)
//   NORL_CORPUS_DIR                keep the Maildir there (default /tmp/norl-commandbar-corpus-N)
//   NORL_CORPUS_SCRIPT             the generator (default ../shared/bench/make_corpus.py beside
//                                  the source tree), run with the fixed seed 20261213

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/state/shared/AppEnvironment.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/triage/SearchQuery.h"
#include "core/util/MainQueue.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MIMEParser.h"
#include "providers/mime/MailEnvelope.h"
#include "support/AppWorld.h"

namespace fs = std::filesystem;

namespace norl {
namespace {

constexpr const char* kOwner = "owner@example.org";
constexpr double kTwoYears = 2 * 365 * 86400.0;

size_t envNumber(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoul(v, nullptr, 10) : fallback;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path corpus(size_t messages) {
  const char* dir = std::getenv("NORL_CORPUS_DIR");
  const fs::path maildir =
      dir ? fs::path(dir) : fs::path("/tmp/norl-commandbar-corpus-" + std::to_string(messages));
  if (fs::exists(maildir / "cur")) return maildir;
  const char* script = std::getenv("NORL_CORPUS_SCRIPT");
  const std::string generator =
      script ? script : std::string(NORL_SOURCE_DIR) + "/../shared/bench/make_corpus.py";
  const std::string command = "python3 '" + generator + "' '" + maildir.string() + "' -n " +
                              std::to_string(messages) + " --seed 20261213 > /dev/null";
  std::fprintf(stderr, "making the corpus: %s\n", command.c_str());
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "the corpus generator failed\n");
    std::abort();
  }
  return maildir;
}

struct CorpusMessage {
  mime::MailEnvelope envelope;
  std::string text;
  bool seen = false;
};

// The corpus's threads, each oldest message first.
std::vector<std::vector<CorpusMessage>> readThreads(const fs::path& maildir) {
  std::unordered_map<std::string, size_t> byRoot;
  std::vector<std::vector<CorpusMessage>> threads;
  for (const char* sub : {"cur", "new"}) {
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(maildir / sub)) files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
      const mime::MIMEPart part = mime::MIMEParser::parse(readFile(path));
      CorpusMessage m{mime::MailEnvelope(part.headers), mime::MIMEContent::extract(part).text};
      const std::string name = path.filename().string();
      const size_t flags = name.find(":2,");
      m.seen = flags != std::string::npos && name.find('S', flags) != std::string::npos;
      const auto& e = m.envelope;
      const std::string root = !e.references.empty() ? e.references.front()
                               : e.inReplyTo         ? *e.inReplyTo
                                                     : e.messageId.value_or(name);
      const auto [it, fresh] = byRoot.try_emplace(root, threads.size());
      if (fresh) threads.emplace_back();
      threads[it->second].push_back(std::move(m));
    }
  }
  for (auto& t : threads)
    std::stable_sort(t.begin(), t.end(), [](const CorpusMessage& a, const CorpusMessage& b) {
      return a.envelope.date.value_or(Date{}) < b.envelope.date.value_or(Date{});
    });
  return threads;
}

struct World : bench::AppWorld {
  size_t conversations = 0;
  size_t messages = 0;

  World() {
    const size_t wanted = envNumber("NORL_COMMANDBAR_CONVERSATIONS", 100'000);
    const auto threads = readThreads(corpus(envNumber("NORL_COMMANDBAR_MESSAGES", 10'000)));
    store.save(Account("acc", AccountKind::google, kOwner, "Work", AccountColor::work,
                       AccountStatus::ok, dateFromSeconds(1'700'000'000)));
    Date newest{};
    for (const auto& t : threads)
      newest = std::max(newest, t.back().envelope.date.value_or(Date{}));
    // The newest corpus mail is an hour old; every repeat is two years older than the one before.
    const double shift = toSeconds(clock.now()) - 3600 - toSeconds(newest);

    const ConversationState states[] = {ConversationState::needsYou, ConversationState::waiting,
                                        ConversationState::fyi, ConversationState::done};
    std::vector<Conversation> conversationBatch;
    std::vector<Message> messageBatch;
    const auto flush = [&] {
      store.saveAll(conversationBatch);
      store.saveAll(messageBatch);
      conversationBatch.clear();
      messageBatch.clear();
    };
    for (size_t n = 0; n < wanted && !threads.empty(); ++n) {
      const auto& thread = threads[n % threads.size()];
      const double back = shift - kTwoYears * static_cast<double>(n / threads.size());
      const std::string id = "c" + std::to_string(n);
      std::vector<Person> participants;
      bool unread = false;
      for (const auto& m : thread) {
        const auto& e = m.envelope;
        std::vector<Person> people = e.to;
        if (e.from) people.insert(people.begin(), *e.from);
        for (const auto& p : people)
          if (std::none_of(participants.begin(), participants.end(),
                           [&](const Person& q) { return q.email == p.email; }))
            participants.push_back(p);
        unread = unread || !m.seen;
        const std::string mid = id + "-m" + std::to_string(messageBatch.size());
        const bool mine = e.from && e.from->email == kOwner;
        messageBatch.emplace_back(
            mid, id, "acc", mid, e.messageId, e.references, e.from.value_or(Person()), e.to, e.cc,
            dateFromSeconds(toSeconds(e.date.value_or(Date{})) + back), e.subject, m.text,
            std::nullopt, std::vector<AttachmentRef>{}, mine, std::nullopt);
        ++messages;
      }
      const auto& last = thread.back();
      Conversation c(id, "acc", id, thread.front().envelope.subject, participants,
                     last.text.substr(0, 200),
                     dateFromSeconds(toSeconds(last.envelope.date.value_or(Date{})) + back), unread,
                     states[n % 4], Actor::user(), {}, false, static_cast<int64_t>(thread.size()),
                     last.envelope.from && last.envelope.from->email == kOwner);
      c.archived = c.state == ConversationState::done;
      conversationBatch.push_back(std::move(c));
      ++conversations;
      if (conversationBatch.size() == 2000) flush();
    }
    flush();
    // The application has the search index's text lengths read as it opens the store (see
    // Bootstrap); here the reading is waited for, untimed.
    store.keepSearchFiguresLoaded();
    store.waitForSearchFigures();
    openEnvironment();
    env->ui()->setCommandBarOpen(true);
  }
};

// One store for every benchmark of the program: building it takes the most time.
World& sharedWorld() {
  static World world;
  return world;
}

// Three-letter beginnings of words the generator writes often and seldom.
const std::vector<QString> kPrefixes = {"mee", "pro", "rep", "inv", "sch", "the",
                                        "wat", "cou", "pla", "sto", "qua", "del"};

// The p50, p99 and largest of the timed runs, in milliseconds.
void percentiles(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
}

template <class F>
double millis(F&& f) {
  const auto started = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// Types text into the bar and runs the main loop until the bar's rows answer it, as the window
// waits for them; the milliseconds that took.
double keystrokeToRows(World& world, const QString& text) {
  const std::string query = text.trimmed().toStdString();
  return millis([&] {
    world.env->ui()->setCommandText(text);
    while (world.env->commandRowsQuery() != query)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  });
}

void BM_CommandResultsPerKeystroke(benchmark::State& state) {
  World& world = sharedWorld();
  std::vector<double> ms;
  size_t i = 0, rows = 0;
  for (auto _ : state) {
    // Each keystroke changes the query, so the rows are searched afresh.
    ms.push_back(keystrokeToRows(world, kPrefixes[i++ % kPrefixes.size()]));
    const auto& results = world.env->commandResults();
    rows += results.conversations.size() + results.events.size();
    keystrokeToRows(world, QString());
  }
  percentiles(state, ms);
  state.counters["rows"] = ms.empty() ? 0.0 : static_cast<double>(rows) / ms.size();
  state.counters["conversations"] = static_cast<double>(world.conversations);
  state.counters["messages"] = static_cast<double>(world.messages);
}
BENCHMARK(BM_CommandResultsPerKeystroke)->Unit(benchmark::kMillisecond)->Iterations(240);

// Words of the corpus, typed letter by letter: one letter (no prefix index serves it), two and
// three (the prefix indexes), then longer beginnings.
const std::vector<QString> kWords = {"mountain", "science", "picture", "country",
                                     "children", "example", "paper",   "music",
                                     "question", "problem", "morning", "machine"};
constexpr qint64 kKeyGapMs = 15;

void BM_TypingAWord(benchmark::State& state) {
  World& world = sharedWorld();
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const QString word = kWords[i++ % kWords.size()];
    const std::string query = word.toStdString();
    QElapsedTimer typing;
    typing.start();
    // Key n arrives n - 1 gaps after the first; the window takes it once its main loop is free.
    for (qsizetype n = 1; n <= word.size(); ++n) {
      const qint64 arrives = (n - 1) * kKeyGapMs;
      while (typing.elapsed() < arrives)
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        static_cast<int>(arrives - typing.elapsed()));
      world.env->ui()->setCommandText(word.left(n));
      benchmark::DoNotOptimize(world.env->commandItems());  // the window reads the rows at once
    }
    while (world.env->commandRowsQuery() != query)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const double lastKey = static_cast<double>((word.size() - 1) * kKeyGapMs);
    ms.push_back(static_cast<double>(typing.nsecsElapsed()) / 1e6 - lastKey);
    keystrokeToRows(world, QString());
  }
  percentiles(state, ms);
}
BENCHMARK(BM_TypingAWord)->Unit(benchmark::kMillisecond)->Iterations(48);

// Its two parts: the owner's conversation search, and the event ids of the full-text index.
void BM_ConversationSearchPart(benchmark::State& state) {
  World& world = sharedWorld();
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const SearchQuery query = SearchQuery::parse(kPrefixes[i++ % kPrefixes.size()].toStdString());
    ms.push_back(millis([&] { benchmark::DoNotOptimize(query.run(world.store, 6)); }));
  }
  percentiles(state, ms);
}
BENCHMARK(BM_ConversationSearchPart)->Unit(benchmark::kMillisecond)->Iterations(48);

void BM_EventIndexPart(benchmark::State& state) {
  World& world = sharedWorld();
  std::vector<double> ms;
  size_t i = 0;
  for (auto _ : state) {
    const std::string prefix = kPrefixes[i++ % kPrefixes.size()].toStdString();
    ms.push_back(
        millis([&] { benchmark::DoNotOptimize(world.store.searchIds("event", prefix, 20)); }));
  }
  percentiles(state, ms);
}
BENCHMARK(BM_EventIndexPart)->Unit(benchmark::kMillisecond)->Iterations(48);

}  // namespace
}  // namespace norl
