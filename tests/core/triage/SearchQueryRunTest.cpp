#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/search/Query.h"
#include "core/store/search/Tokenizer.h"
#include "core/support/SpawnSelf.h"
#include "core/triage/SearchQuery.h"
#include "core/util/MainQueue.h"
#include "core/util/Text.h"

namespace norl {
namespace {

using S = ConversationState;

// A store in a file, as the application has it: searches read on the store's read connections.
struct SearchRun : ::testing::Test {
  FixedClock clock{dateFromSeconds(1'714'000'000)};
  ManualMainQueue queue{clock};
  std::filesystem::path dir = [] {
    std::string name = (std::filesystem::temp_directory_path() / "norl-search-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(name.data()));
  }();
  NorlStore store{(dir / "s.sqlite").string(), queue};

  ~SearchRun() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void SetUp() override {
    store.saveAll(std::vector<Account>{
        Account("work", AccountKind::google, "ann@acme.com", "Work", AccountColor::work,
                AccountStatus::ok, dateFromSeconds(1)),
        Account("home", AccountKind::icloud, "workshop@me.example", "Home", AccountColor::personal,
                AccountStatus::ok, dateFromSeconds(2)),
        Account("misc", AccountKind::google, "misc@example.com", "Misc", AccountColor::work,
                AccountStatus::ok, dateFromSeconds(3)),
    });
  }

  Conversation add(const std::string& id, const std::string& account, const std::string& subject,
                   std::vector<Person> people, double at, S state = S::needsYou) {
    Conversation c(id, account, "t-" + id, subject, std::move(people), "", dateFromSeconds(at),
                   false, state, Actor::rule("Norl"), {}, false, 1, false);
    store.save(c);
    return c;
  }

  std::vector<std::string> ids(const std::string& line, size_t limit = 20) {
    std::vector<std::string> out;
    for (const Conversation& c : SearchQuery::parse(line).run(store, limit)) out.push_back(c.id);
    return out;
  }
};

TEST_F(SearchRun, FiltersTable) {
  const Person ann("Ann Lee", "ann@client.example"), bob("Bob", "bob@vendor.example"),
      carol("Carol Díaz", "carol@acme.com");
  add("c1", "work", "Quarterly report", {ann, carol}, 1000);
  add("c2", "home", "Dinner plans", {bob}, 2000, S::waiting);
  auto c3 = add("c3", "misc", "Invoice 42", {bob, carol}, 3000, S::fyi);
  c3.unread = true;
  c3.hasAttachments = true;
  store.save(c3);
  auto trashed = add("c4", "work", "Quarterly report draft", {ann}, 4000);
  trashed.trashed = true;
  store.save(trashed);

  struct Row {
    const char* line;
    std::vector<std::string> expected;
  } rows[] = {
      {"", {"c3", "c2", "c1"}},
      {"from:ann", {"c1"}},
      {"from:bob from:díaz", {"c3"}},
      {"to:CAROL", {"c3", "c1"}},
      {"in:WORK", {"c2", "c1"}},  // label Work, and an address starting with "work"
      {"in:nobody", {}},
      {"is:waiting is:fyi", {"c3", "c2"}},
      {"is:unread", {"c3"}},
      {"has:attachment", {"c3"}},
      {"quarterly", {"c1"}},
      {"quarterly is:done", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(ids(r.line), r.expected) << r.line;
  EXPECT_EQ(ids("", 2), (std::vector<std::string>{"c3", "c2"}));
}

// Without words the whole store is looked at: behind more than 5,000 newer conversations (trashed,
// so none of them is found), each filter alone still finds its conversations, newest first, from
// the newest ones to those far behind them, each once.
TEST_F(SearchRun, FiltersWithoutWordsLookAtTheWholeStore) {
  const double may2020 = toSeconds(*SearchQuery::parse("before:2020-05-01").before);
  const double day = 86400;
  const Person olga("Olga Ostrova", "olga@old.example"), pat("Pat", "pat@noise.example");
  std::vector<Conversation> newer;
  for (int i = 0; i < 5100; ++i) {
    Conversation c("n" + std::to_string(i), "work", "t-n" + std::to_string(i), "Noise", {pat}, "",
                   dateFromSeconds(may2020 + 100 * day + i), true, S::waiting, Actor::rule("Norl"),
                   {}, true, 1, false);
    c.trashed = true;
    newer.push_back(std::move(c));
  }
  store.saveAll(newer);
  add("recent", "work", "Hello", {olga}, may2020 + 200 * day);
  // Between them, conversations whose subject names Olga: the index names them for her terms too,
  // so they fill the first chunks of candidates read and are dropped there.
  std::vector<Conversation> namedInSubject;
  for (int i = 0; i < 70; ++i) {
    Conversation c("subject" + std::to_string(i), "work", "t-s" + std::to_string(i), "Olga", {pat},
                   "", dateFromSeconds(may2020 + 50 * day + i), false, S::waiting,
                   Actor::rule("Norl"), {}, false, 1, false);
    c.trashed = true;
    namedInSubject.push_back(std::move(c));
  }
  store.saveAll(namedInSubject);
  add("from", "work", "a", {olga}, may2020 + 10 * day);
  add("to", "work", "b", {pat, Person("Quentin", "quentin@far.example")}, may2020 + 9 * day);
  add("home", "home", "c", {pat}, may2020 + 8 * day);
  add("waiting", "work", "d", {pat}, may2020 + 7 * day, S::waiting);
  auto unread = add("unread", "work", "e", {pat}, may2020 + 6 * day);
  unread.unread = true;
  auto attached = add("attached", "work", "f", {pat}, may2020 + 5 * day);
  attached.hasAttachments = true;
  store.saveAll(std::vector<Conversation>{unread, attached});
  add("jean", "work", "h", {Person("Jean-Luc Picard", "jl@bridge.example")}, may2020 + 4 * day);
  add("jeanne", "work", "i", {Person("Jeanne-Marie Roy", "jm@bridge.example")}, may2020 + 3 * day);
  add("ancient", "work", "g", {pat}, may2020 - 400 * day);

  using V = std::vector<std::string>;
  const V afterMay{"recent", "from",     "to",   "home",  "waiting",
                   "unread", "attached", "jean", "jeanne"};
  V all = afterMay;
  all.push_back("ancient");
  struct Row {
    const char* line;
    V expected;
  } rows[] = {
      {"", all},
      {"from:olga", {"recent", "from"}},
      {"from:ostrova", {"recent", "from"}},
      {"to:quentin@far", {"to"}},
      {"from:olga to:old.example", {"recent", "from"}},
      {"in:home", {"home"}},
      {"is:waiting", {"waiting"}},
      {"is:unread", {"unread"}},
      {"has:attachment", {"attached"}},
      {"before:2020-05-01", {"ancient"}},
      {"after:2020-05-01", afterMay},
      {"from:olga before:2020-05-15", {"from"}},
      // A term that goes on past a word holds that word whole, in an address or a name.
      {"from:olga@", {"recent", "from"}},
      {"from:olga@old.ex", {"recent", "from"}},
      {"from:olg@", {}},
      {"to:@far.", {"to"}},
      {"from:olga@ to:@old.", {"recent", "from"}},
      {"from:jean", {"jean", "jeanne"}},
      {"from:jean-", {"jean"}},
      {"from:jean-l", {"jean"}},
      {"from:picard from:jean-luc", {"jean"}},
  };
  for (const Row& r : rows) EXPECT_EQ(ids(r.line), r.expected) << r.line;
  EXPECT_EQ(ids("from:olga", 1), V{"recent"});
  EXPECT_EQ(ids("", 3), (V{"recent", "from", "to"}));
  // A term inside a word, found among the newest conversations, comes before older ones the
  // index of participants names, however few the page holds.
  add("inword", "work", "j", {Person("Nolga Ray", "nolga@x.example")}, may2020 + 300 * day);
  EXPECT_EQ(ids("from:olga", 1), V{"inword"});
  EXPECT_EQ(ids("from:olga"), (V{"inword", "recent", "from"}));
  EXPECT_EQ(ids("from:olga after:2020-05-02", 2), (V{"inword", "recent"}));
}

// The command bar stops a search the owner typed past: a stopped search answers nothing, in the
// full-text path, the path without words and the store's own search alike.
TEST_F(SearchRun, AStoppedSearchFindsNothing) {
  const Person ann("Ann Lee", "ann@client.example");
  add("c1", "work", "Quarterly report", {ann}, 1000);
  add("c2", "work", "Quarterly plans", {ann}, 2000);
  std::stop_source stopped;
  stopped.request_stop();
  for (const char* line : {"quarterly", "quar from:ann", "from:ann", ""}) {
    const SearchQuery query = SearchQuery::parse(line);
    EXPECT_EQ(query.run(store, 10, std::stop_source().get_token()).size(), 2u) << line;
    EXPECT_TRUE(query.run(store, 10, stopped.get_token()).empty()) << line;
  }
  EXPECT_EQ(store.searchIds(Conversation::kind, "quar", 10).size(), 2u);
  EXPECT_TRUE(store.searchIds(Conversation::kind, "quar", 10, stopped.get_token()).empty());
}

TEST_F(SearchRun, DateBounds) {
  const Date may1 = *SearchQuery::parse("before:2024-05-01").before;
  add("early", "work", "a", {}, toSeconds(may1) - 1);
  add("edge", "work", "b", {}, toSeconds(may1));
  add("late", "work", "c", {}, toSeconds(may1) + 86400);
  EXPECT_EQ(ids("before:2024-05-01"), std::vector<std::string>{"early"});
  EXPECT_EQ(ids("after:2024-05-01"), (std::vector<std::string>{"late", "edge"}));
}

TEST_F(SearchRun, MessageHitsBringTheirConversationOnce) {
  add("c1", "work", "Lunch", {Person("Ann", "ann@x.example")}, 100);
  add("c2", "work", "Budget pineapple", {}, 200);
  auto gone = add("c3", "work", "Trash", {}, 300);
  gone.trashed = true;
  store.save(gone);
  auto msg = [](const std::string& id, const std::string& convo, const std::string& body) {
    return Message(id, convo, "work", "p-" + id, std::nullopt, {}, Person("Ann", "ann@x.example"),
                   {}, {}, dateFromSeconds(100), "Re", body, std::nullopt, {}, false, std::nullopt);
  };
  store.saveAll(std::vector<Message>{
      msg("m1", "c1", "bring a pineapple"), msg("m2", "c2", "pineapple again"),
      msg("m3", "c3", "pineapple in the trash"), msg("m4", "missing", "pineapple orphan")});
  EXPECT_EQ(ids("pineapple"), (std::vector<std::string>{"c2", "c1"}));
}

// The sort keys and parents the store keeps in memory for searches follow every write: a date
// changed without the searched text, a message moved to another conversation, a conversation
// removed and stored again under a new row, another store's commit to the file, and erasing.
// Twenty older conversations hold matches too, so a candidate taken at a wrong date is left
// out of the first conversations read.
TEST_F(SearchRun, RowsKeptInMemoryFollowEveryWrite) {
  auto msg = [](const std::string& id, const std::string& convo) {
    return Message(id, convo, "work", "p-" + id, std::nullopt, {}, Person("Ann", "ann@x.example"),
                   {}, {}, dateFromSeconds(100), "Re", "pineapple", std::nullopt, {}, false,
                   std::nullopt);
  };
  std::vector<Message> messages{msg("m1", "c1"), msg("m2", "c2"), msg("m3", "c3")};
  for (int i = 0; i < 20; ++i) {
    add("f" + std::to_string(i), "work", "Older", {}, 110 + i);
    messages.push_back(msg("fm" + std::to_string(i), "f" + std::to_string(i)));
  }
  add("c1", "work", "Lunch", {}, 100);
  add("c2", "work", "Budget", {}, 200);
  add("c3", "work", "Trip", {}, 300);
  store.saveAll(messages);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  using V = std::vector<std::string>;
  auto found = [&] { return ids("pineapple", 3); };
  EXPECT_EQ(found(), (V{"c3", "c2", "f19"}));

  add("c1", "work", "Lunch", {}, 400);
  EXPECT_EQ(found(), (V{"c1", "c3", "c2"}));
  store.save(msg("m2", "c3"));
  EXPECT_EQ(found(), (V{"c1", "c3", "f19"}));
  store.remove<Conversation>("c3");
  EXPECT_EQ(found(), (V{"c1", "f19", "f18"}));
  add("c3", "work", "Trip", {}, 250);
  EXPECT_EQ(found(), (V{"c1", "c3", "f19"}));

  {
    NorlStore other((dir / "s.sqlite").string(), queue);
    other.save(Conversation("f0", "work", "t-f0", "Older", {}, "", dateFromSeconds(700), false,
                            S::needsYou, Actor::rule("Norl"), {}, false, 1, false));
  }
  EXPECT_EQ(found(), (V{"f0", "c1", "c3"}));
  store.waitForSearchFigures();  // read again, as that search asked
  EXPECT_EQ(found(), (V{"f0", "c1", "c3"}));
  store.save(msg("m1", "c2"));
  add("c2", "work", "Budget", {}, 600);
  EXPECT_EQ(found(), (V{"f0", "c2", "c3"}));

  store.eraseAll();
  add("c4", "work", "Again", {}, 10);
  store.save(msg("m4", "c4"));
  EXPECT_EQ(found(), (V{"c4"}));
  store.waitForSearchFigures();
  EXPECT_EQ(found(), (V{"c4"}));
}

// from: and to: without words read only the conversations whose stored bytes can hold the terms;
// what they find is what reading every conversation finds, whatever case, escaping or letters
// that lower-case to ASCII the names hold.
TEST_F(SearchRun, ParticipantTermsFindWhatReadingEveryConversationFinds) {
  add("upper", "work", "a", {Person("JAMES Doe", "jd@x.example")}, 10);
  add("kelvin", "work", "b", {Person("\u212Aate", "k@x.example")}, 20);
  add("dotted", "work", "c", {Person("J\u0130M", "j@x.example")}, 30);
  add("quoted", "work", "d", {Person("Ann \"AJ\" Lee", "a@x.example")}, 40);
  add("email", "work", "e", {Person("Bob", "Bob.Smith@Vendor.example")}, 50);
  add("both", "work", "f", {Person("James", "j2@x.example"), Person("Kate", "k2@x.example")}, 60);
  // A name stored with an escaped letter still decodes to "Joe".
  Conversation joe("escaped", "work", "t-e", "g", {Person("Joe", "joe@x.example")}, "",
                   dateFromSeconds(70), false, S::needsYou, Actor::rule("Norl"), {}, false, 1,
                   false);
  std::string json = encodeJson(joe);
  json.replace(json.find("\"Joe\""), 5, "\"\\u004aoe\"");
  store.saveRows(Conversation::kind, {NorlStore::Row{joe.id, std::nullopt, joe.sortKey(), json}});
  // A bracket inside a name does not end the participants; a subject naming someone is no
  // participant.
  add("bracket", "work", "Notes for Quinn",
      {Person("Zoe ops]", "zoe@x.example"), Person("Ray", "r@x.example")}, 80);
  // Stored with its participants after a nested object, the conversation is still found.
  Conversation last("reordered", "work", "t-r", "h", {Person("Quinn", "q@x.example")}, "",
                    dateFromSeconds(90), false, S::needsYou, Actor::rule("Norl"), {}, false, 1,
                    false);
  json = encodeJson(last);
  const size_t from = json.find("\"participants\":[");
  const size_t to = json.find(']', from) + 2;
  json.insert(json.size() - 1, "," + json.substr(from, to - from - 1));
  json.erase(from, to - from);
  store.saveRows(Conversation::kind, {NorlStore::Row{last.id, std::nullopt, last.sortKey(), json}});

  struct Row {
    const char* line;
    std::vector<std::string> expected;
  } rows[] = {
      {"from:james", {"both", "upper"}}, {"from:kate", {"both", "kelvin"}},
      {"from:ji", {"dotted"}},           {"from:aj", {"quoted"}},
      {"from:\"aj\"", {"quoted"}},       {"from:smith", {"email"}},
      {"from:bob", {"email"}},           {"from:joe", {"escaped"}},
      {"from:james to:kate", {"both"}},  {"to:vendor", {"email"}},
      {"from:ray", {"bracket"}},         {"from:ops", {"bracket"}},
      {"from:quinn", {"reordered"}},
  };
  // The second pass reads the participants the store kept from the first.
  for (int pass = 0; pass < 2; ++pass)
    for (const Row& r : rows) EXPECT_EQ(ids(r.line), r.expected) << r.line << " pass " << pass;

  // What the store keeps follows its writes.
  add("upper", "work", "a", {Person("Jim Doe", "jd@x.example")}, 10);
  add("late", "work", "i", {Person("James Late", "late@x.example")}, 100);
  EXPECT_EQ(ids("from:james"), (std::vector<std::string>{"late", "both"}));
  EXPECT_EQ(ids("from:james", 1), (std::vector<std::string>{"late"}));
}

// from: and to: terms find the same conversations however the store was written to between two
// searches (new, changed, moved to an older date, removed, erased, another store's commit),
// against a model. The store holds more conversations than are read for a term inside a word, so
// writes fall inside and past those.
TEST_F(SearchRun, ParticipantTermsFollowEveryWriteAgainstAModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::printf("ParticipantTermsFollowEveryWriteAgainstAModel seed %u\n", seed);
  std::mt19937 rng(seed);
  const Person people[] = {
      Person("Olga Ostrova", "olga@old.example"), Person("Nolga Ray", "nolga@x.example"),
      Person("Pat", "pat@noise.example"),         Person("Bolga-Olga", "b@x.example"),
      Person("Rex Lgarde", "rex@lga.example"),    Person("Tom Nolgason", "tom@y.example"),
  };
  const char* terms[] = {"olga", "lga", "ostr", "x.ex", "pat", "rex@lga", "olga@old.example"};
  struct Held {
    std::vector<size_t> people;
    double at = 0;
  };
  std::map<std::string, Held> model;
  std::set<double> dates;
  auto freshDate = [&](double low, double high) {
    for (;;) {
      const double at = std::floor(std::uniform_real_distribution<double>(low, high)(rng));
      if (dates.insert(at).second) return at;
    }
  };
  auto make = [&](const std::string& id, const Held& h) {
    std::vector<Person> ps;
    for (size_t p : h.people) ps.push_back(people[p]);
    return Conversation(id, "work", "t-" + id, "s", ps, "", dateFromSeconds(h.at), false,
                        S::needsYou, Actor::rule("Norl"), {}, false, 1, false);
  };
  auto pick = [&] {
    std::vector<size_t> ps{2};  // someone no term inside a word finds
    if (rng() % 3 == 0) ps.push_back(rng() % std::size(people));
    return ps;
  };
  constexpr int kMany = 5200;
  std::vector<Conversation> first;
  for (int i = 0; i < kMany; ++i) {
    const std::string id = "k" + std::to_string(i);
    model[id] = Held{pick(), freshDate(1e6, 2e6)};
    first.push_back(make(id, model[id]));
  }
  store.saveAll(first);
  // What a term finds: a participant's address or name holds it; a conversation past the newest
  // that are read for a term inside a word only where a word there begins with it.
  auto expected = [&](const std::string& term, size_t limit) {
    std::vector<std::pair<double, std::string>> newest;
    for (const auto& [id, h] : model) newest.emplace_back(h.at, id);
    std::sort(newest.rbegin(), newest.rend());
    std::vector<std::string> out;
    for (size_t rank = 0; rank < newest.size() && out.size() < limit; ++rank) {
      const Held& h = model[newest[rank].second];
      bool inside = false, begins = false;
      for (size_t p : h.people)
        for (const std::string& text :
             {text::toLower(people[p].email), text::toLower(people[p].name)})
          for (size_t at = text.find(term); at != std::string::npos; at = text.find(term, at + 1)) {
            inside = true;
            begins = begins || at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
          }
      if (begins || (inside && rank < 5000)) out.push_back(newest[rank].second);
    }
    return out;
  };
  int next = kMany;
  for (int step = 0; step < 120; ++step) {
    const unsigned op = rng() % 16;
    const std::string id = "k" + std::to_string(rng() % (next + 1));
    // Dates among the newest, near the last of those kept, or long before.
    auto date = [&] {
      switch (rng() % 3) {
        case 0:
          return freshDate(2e6, 3e6);
        case 1:
          return freshDate(1e6 + 2e5, 1e6 + 3e5);
        default:
          return freshDate(0, 1e6);
      }
    };
    if (op < 6) {
      const std::string fresh = "k" + std::to_string(++next);
      model[fresh] = Held{pick(), date()};
      store.save(make(fresh, model[fresh]));
    } else if (op < 10 && model.contains(id)) {
      model[id] = Held{pick(), rng() % 2 ? date() : model[id].at};
      store.save(make(id, model[id]));
    } else if (op < 12 && model.contains(id)) {
      store.remove<Conversation>(id);
      model.erase(id);
    } else if (op == 12) {
      // Several in one commit, with a search's rows among them.
      std::vector<Conversation> batch;
      for (int n = 0; n < 5; ++n) {
        const std::string fresh = "k" + std::to_string(++next);
        model[fresh] = Held{pick(), date()};
        batch.push_back(make(fresh, model[fresh]));
      }
      store.saveAll(batch);
    } else if (op == 13 && rng() % 4 == 0) {
      NorlStore other((dir / "s.sqlite").string(), queue);
      const std::string fresh = "k" + std::to_string(++next);
      model[fresh] = Held{{0, 1}, date()};
      other.save(make(fresh, model[fresh]));
    } else if (op == 14 && rng() % 8 == 0) {
      // Erased, then filled again with fewer.
      store.eraseAll();
      SetUp();
      model.clear();
      std::vector<Conversation> again;
      for (int i = 0; i < 300; ++i) {
        const std::string fresh = "k" + std::to_string(++next);
        model[fresh] = Held{pick(), freshDate(0, 3e6)};
        again.push_back(make(fresh, model[fresh]));
      }
      store.saveAll(again);
    }
    const std::string term = terms[rng() % std::size(terms)];
    const size_t limit = rng() % 2 ? 20 : 3;
    ASSERT_EQ(ids("from:" + term, limit), expected(term, limit))
        << "from:" << term << " at step " << step;
  }
}

// A sender's conversations written while searches run (each its own commit, new ones and older
// ones moved to the newest date) are found by the next search, in their places: the dates kept
// in memory serve a search of a state the writer has just made, before they follow it.
TEST_F(SearchRun, ASendersConversationsWrittenDuringSearchesAreFoundInTheirPlaces) {
  store.keepSearchFiguresLoaded();
  std::vector<Conversation> many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(Conversation("o" + std::to_string(i), "work", "t-o" + std::to_string(i), "s",
                                {Person("Pat", "pat@noise.example")}, "", dateFromSeconds(i), false,
                                S::needsYou, Actor::rule("Norl"), {}, false, 1, false));
  store.saveAll(many);
  store.waitForSearchFigures();
  const Person zed("Zed Marr", "zed@x.example");
  std::mutex mutex;
  std::vector<std::pair<double, std::string>> log;  // every write: its date and conversation
  std::atomic<double> committed{0};                 // the date of the last write done
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(7);
    for (int n = 0; n < 400; ++n) {
      const double at = 10000 + n;
      const std::string id =
          n < 20 || rng() % 2 ? "z" + std::to_string(n) : log[rng() % log.size()].second;
      {
        std::lock_guard guard(mutex);
        log.emplace_back(at, id);
      }
      store.save(Conversation(id, "work", "t-" + id, "s", {zed}, "", dateFromSeconds(at), false,
                              S::needsYou, Actor::rule("Norl"), {}, false, 1, false));
      committed = at;
    }
    done = true;
  });
  int searches = 0;
  // Once five of the sender's conversations are stored.
  auto check = [&](const std::vector<Conversation>& found, double before, double after) {
    if (found.size() != 5u) return false;
    std::set<std::string> ids;
    for (size_t i = 0; i < found.size(); ++i) {
      ids.insert(found[i].id);
      if (i > 0 && !(found[i].lastMessageAt < found[i - 1].lastMessageAt)) return false;
    }
    if (toSeconds(found.front().lastMessageAt) < before) return false;
    // Every conversation last written before the search began, and not again until it ended,
    // newer than the last one found, is found.
    const double last = toSeconds(found.back().lastMessageAt);
    std::lock_guard guard(mutex);
    std::map<std::string, double> latest;
    for (const auto& [at, id] : log)
      if (at <= after) latest[id] = at;
    return std::all_of(latest.begin(), latest.end(), [&](const auto& entry) {
      return entry.second > before || entry.second <= last || ids.contains(entry.first);
    });
  };
  while (!done.load()) {
    const double before = committed.load();
    const std::vector<Conversation> found = SearchQuery::parse("from:zed").run(store, 5);
    const double after = committed.load();
    ++searches;
    if (before < 10004) continue;
    if (!check(found, before, after)) {
      std::string got;
      for (const Conversation& c : found)
        got += c.id + "@" + std::to_string(toSeconds(c.lastMessageAt)) + " ";
      ADD_FAILURE() << "written up to " << before << " before the search: found " << got;
      break;
    }
  }
  writer.join();
  EXPECT_GT(searches, 10);
}

// Candidates are read newest first only until enough are kept: equal dates keep the ranked
// order (conversation hits, then conversations of message hits), filters skip candidates across
// several reads, and a limit cuts the same list as without it.
TEST_F(SearchRun, NewestFirstWithEqualDatesInRankedOrder) {
  add("x1", "work", "pear", {}, 300);
  add("x2", "work", "pear pear pear", {}, 200);
  add("x3", "work", "pear and more words", {}, 200);
  add("x4", "work", "pear pear", {}, 100);
  add("x5", "work", "other", {}, 200);
  store.save(Message("m5", "x5", "work", "p-m5", std::nullopt, {}, Person("Ann", "ann@x.example"),
                     {}, {}, dateFromSeconds(200), "Re", "pear", std::nullopt, {}, false,
                     std::nullopt));
  for (int i = 0; i < 40; ++i) add("done" + std::to_string(i), "work", "pear", {}, 400, S::done);

  EXPECT_EQ(ids("pear is:needs"), (std::vector<std::string>{"x1", "x2", "x3", "x5", "x4"}));
  EXPECT_EQ(ids("pear is:needs", 3), (std::vector<std::string>{"x1", "x2", "x3"}));
  EXPECT_EQ(ids("pear is:needs is:waiting", 2), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(ids("pear", 42).back(), "x2");
}

// A search whose read began before the store's own later commits takes its own state's dates,
// though the dates kept in memory are of the later one but for the rows those commits wrote.
TEST_F(SearchRun, ASearchOfAStateBeforeTheLatestCommitsTakesThatStatesDates) {
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  std::vector<Conversation> pears;
  for (int i = 0; i < 60; ++i) pears.push_back(add("p" + std::to_string(i), "work", "pear", {}, i));
  const std::vector<std::string> newest = {"p59", "p58", "p57", "p56", "p55"};
  EXPECT_EQ(ids("pear", 5), newest);
  {
    const NorlStore::ReadScope scope = store.readScope();
    EXPECT_EQ(ids("pear", 5), newest);
    std::thread([&] {
      for (int i = 0; i < 10; ++i) {
        pears[i].lastMessageAt = dateFromSeconds(1000 + i);
        store.save(pears[i]);
      }
      EXPECT_EQ(ids("pear", 5), (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5"}));
    }).join();
    EXPECT_EQ(ids("pear", 5), newest);
  }
  EXPECT_EQ(ids("pear", 5), (std::vector<std::string>{"p9", "p8", "p7", "p6", "p5"}));
}

// The straightforward search beside the store: every searchable document's text in a full-text
// table of its own (kind, id and parent kept with it), its matches of every query word's prefix
// phrase ranked by bm25() over the newest ranked ones of each kind, the best of each named by
// conversation (its own hits, then those of its messages), newest first, equal dates in that order.
class Straightforward {
 public:
  Straightforward(const std::filesystem::path& store, const std::filesystem::path& file) {
    sqlite3_open(file.c_str(), &db_);
    store_detail::addTokenizer(db_);
    exec(
        "CREATE VIRTUAL TABLE plain USING fts5(kind UNINDEXED, id UNINDEXED, parent UNINDEXED, "
        "text, prefix='2 3', tokenize='" +
        std::string(store_detail::kTokenizerName) + "')");
    exec("ATTACH '" + store.string() + "' AS store");
    std::map<std::string, std::function<std::string(std::string_view)>> texts;
    for (NorlStore::SearchKind& kind : NorlStore::standardSearchKinds())
      texts.emplace(kind.kind, std::move(kind.text));
    sqlite3_stmt* rows = nullptr;
    sqlite3_stmt* add = nullptr;
    sqlite3_prepare_v2(db_, "SELECT rowid, kind, id, parent, data FROM store.docs", -1, &rows,
                       nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO plain(rowid, kind, id, parent, text) VALUES (?,?,?,?,?)",
                       -1, &add, nullptr);
    exec("BEGIN");
    while (sqlite3_step(rows) == SQLITE_ROW) {
      const auto text = texts.find(reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
      if (text == texts.end()) continue;
      const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 4));
      const std::string t = text->second(
          std::string_view(data ? data : "", static_cast<size_t>(sqlite3_column_bytes(rows, 4))));
      if (t.empty()) continue;
      sqlite3_bind_int64(add, 1, sqlite3_column_int64(rows, 0));
      for (int i = 1; i <= 3; ++i) sqlite3_bind_value(add, i + 1, sqlite3_column_value(rows, i));
      sqlite3_bind_text(add, 5, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      EXPECT_EQ(sqlite3_step(add), SQLITE_DONE);
      sqlite3_reset(add);
    }
    sqlite3_finalize(rows);
    sqlite3_finalize(add);
    exec("COMMIT");
  }
  ~Straightforward() { sqlite3_close(db_); }

  std::vector<std::string> ids(NorlStore& store, const std::string& line, size_t limit) {
    const SearchQuery q = SearchQuery::parse(line);
    std::string match;
    for (const std::string& w : store_detail::queryWords(q.text))
      match += (match.empty() ? "\"" : " \"") + w + "\"*";
    std::vector<std::string> named;
    std::unordered_set<std::string> seen;
    for (const char* kind : {"conversation", "message"}) {
      const std::string where = "plain MATCH ?1 AND kind='" + std::string(kind) + "'";
      const std::string newest = "SELECT min(rowid) FROM (SELECT rowid FROM plain WHERE " + where +
                                 " ORDER BY rowid DESC LIMIT " +
                                 std::to_string(NorlStore::searchRankedMatches) + ")";
      for (const std::string& id :
           column("SELECT " + std::string(kind[0] == 'c' ? "id" : "parent") + " FROM plain WHERE " +
                      where + " AND rowid>=(" + newest + ") ORDER BY rank LIMIT 500",
                  match))
        if (seen.insert(id).second) named.push_back(id);
    }
    std::vector<Conversation> kept;
    for (const std::string& id : named)
      if (std::optional<Conversation> c = store.get<Conversation>(id); c && !c->trashed)
        kept.push_back(std::move(*c));
    std::stable_sort(kept.begin(), kept.end(), [](const Conversation& a, const Conversation& b) {
      return a.lastMessageAt > b.lastMessageAt;
    });
    std::vector<std::string> out;
    for (size_t i = 0; i < std::min(limit, kept.size()); ++i) out.push_back(kept[i].id);
    return out;
  }

 private:
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  std::vector<std::string> column(const std::string& sql, const std::string& match) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    sqlite3_bind_text(st, 1, match.data(), static_cast<int>(match.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* db_ = nullptr;
};

// Words and phrases give what the straightforward search gives, the same conversations in the
// same order: over more matches than are ranked, many equal dates, a phrase of common words
// that seldom stand together, words of Chinese, Japanese and Thai inside longer runs, and a
// query with a control character.
TEST_F(SearchRun, WordsAndPhrasesFindWhatTheStraightforwardSearchFinds) {
  static const char* words[] = {"report",  "reports", "reporting", "budget",   "budgets",
                                "meeting", "review",  "plan",      "planning", "quarterly",
                                "notes",   "invoice", "repo",      "bud"};
  static const char* runs[] = {"关于明天会议的安排", "請求書を送付します", "明日の会議について",
                               "การประชุมพรุ่งนี้", "请查收附件中的发票"};
  std::mt19937 rng(20261218);
  std::vector<Conversation> conversations;
  std::vector<Message> messages;
  for (int i = 0; i < 1500; ++i) {
    std::string subject;
    for (int w = static_cast<int>(rng() % 6) + 1; w > 0; --w)
      subject +=
          std::string(words[std::min(rng() % std::size(words), rng() % std::size(words))]) + " ";
    if (i % 9 == 0) subject += runs[rng() % std::size(runs)];
    if (i % 97 == 0) subject += " budget-report";
    const std::string id = "c" + std::to_string(i);
    // Few dates, so many conversations share one.
    Conversation c(id, "work", "t-" + id, subject, {Person("Ann", "ann@x.example")}, "",
                   dateFromSeconds(1000 + (rng() % 40) * 100), false, S::needsYou,
                   Actor::rule("Norl"), {}, false, 1, false);
    c.trashed = i % 50 == 7;
    if (i % 4 == 0) {
      std::string body;
      for (int w = static_cast<int>(rng() % 12) + 1; w > 0; --w)
        body += std::string(words[rng() % std::size(words)]) + (rng() % 5 ? " " : "-");
      messages.emplace_back("m" + std::to_string(i), id, "work", "p" + std::to_string(i),
                            std::nullopt, std::vector<std::string>{},
                            Person("Ann", "ann@x.example"), std::vector<Person>{},
                            std::vector<Person>{}, c.lastMessageAt, subject, body, std::nullopt,
                            std::vector<AttachmentRef>{}, false, std::nullopt);
    }
    conversations.push_back(std::move(c));
  }
  store.saveAll(conversations);
  store.saveAll(messages);
  // Later commits write segments of their own, whose entries of a rewritten conversation hide
  // the older ones; a long body's positions run over several of the index's pages.
  for (int round = 0; round < 4; ++round) {
    std::vector<Conversation> changed;
    for (size_t i = static_cast<size_t>(round); i < conversations.size(); i += 11) {
      Conversation c = conversations[i];
      c.subject.clear();
      for (int w = static_cast<int>(rng() % 5) + 1; w > 0; --w)
        c.subject += std::string(words[rng() % std::size(words)]) + (rng() % 3 ? " " : "-");
      changed.push_back(std::move(c));
    }
    store.saveAll(changed);
  }
  std::string longBody;
  for (int w = 0; w < 20000; ++w)
    longBody += std::string(words[rng() % std::size(words)]) + (rng() % 4 ? " " : "-");
  store.save(Message("m-long", "c3", "work", "p-long", std::nullopt, std::vector<std::string>{},
                     Person("Ann", "ann@x.example"), std::vector<Person>{}, std::vector<Person>{},
                     conversations[3].lastMessageAt, "long", longBody, std::nullopt,
                     std::vector<AttachmentRef>{}, false, std::nullopt));
  Straightforward plain(dir / "s.sqlite", dir / "plain.sqlite");
  // The first searches run while what is kept for them is still being read (their matches'
  // pages fetched ahead by threads of their own), the later ones with it.
  store.keepSearchFiguresLoaded();

  for (const std::string line : {"report",
                                 "repo",
                                 "rep",
                                 "budget",
                                 "budg",
                                 "bud",
                                 "report budget",
                                 "repo budg plan",
                                 "budget-report",
                                 "budget-repo",
                                 "report-budget",
                                 "reporting-plan",
                                 "plan-meeting-review",
                                 "budget-report plan",
                                 "plan budget-report",
                                 "report-report",
                                 "notes-budget budget-repo",
                                 "review-plan-notes-meeting",
                                 "Quarterly-Notes",
                                 "-report",
                                 "budget:",
                                 "review-",
                                 "report\x01budget",
                                 "report\x7fplan",
                                 "会议",
                                 "明天",
                                 "会議",
                                 "送付",
                                 "发票",
                                 "ประชุม",
                                 "会议 report",
                                 "budget is:needs",
                                 "meeting-xyzzy",
                                 "xyzzy"})
    for (size_t limit : {size_t{5}, size_t{50}})
      EXPECT_EQ(ids(line, limit), plain.ids(store, line, limit)) << line << " " << limit;
}

// One write of another writer beside the searches, its own commit: a new conversation (some with
// a message), a conversation rewritten (other words, another date), one removed, or a message
// rewritten or moved to another conversation. Conversations are c<n> for n below `next`.
void writeBeside(NorlStore& store, std::mt19937& rng, int& next) {
  static const char* words[] = {"pear", "plum", "fig", "kiwi", "lime", "pearl"};
  auto subject = [&] {
    std::string t;
    for (int w = static_cast<int>(rng() % 4) + 1; w > 0; --w)
      t += std::string(words[rng() % std::size(words)]) + " ";
    return t;
  };
  auto conversation = [&](int n) {
    const std::string id = "c" + std::to_string(n);
    return Conversation(id, "work", "t-" + id, subject(), {Person("Ann", "ann@x.example")}, "",
                        dateFromSeconds(1000 + (rng() % 60) * 10), false, S::needsYou,
                        Actor::rule("Norl"), {}, false, 1, false);
  };
  auto message = [&](int n, int in) {
    return Message("m" + std::to_string(n), "c" + std::to_string(in), "work",
                   "p" + std::to_string(n), std::nullopt, {}, Person("Ann", "ann@x.example"), {},
                   {}, dateFromSeconds(1000), "Re", subject(), std::nullopt, {}, false,
                   std::nullopt);
  };
  const unsigned pick = rng() % 20;
  if (pick < 10 || next < 4) {
    const int n = next++;
    store.transaction([&] {
      store.save(conversation(n));
      if (n % 3 == 0) store.save(message(n, n));
    });
  } else if (pick < 15) {
    store.save(conversation(static_cast<int>(rng() % static_cast<unsigned>(next))));
  } else if (pick < 18) {
    store.remove<Conversation>("c" + std::to_string(rng() % static_cast<unsigned>(next)));
  } else {
    const int n = static_cast<int>(rng() % static_cast<unsigned>(next / 3 + 1)) * 3;
    store.save(message(n, static_cast<int>(rng() % static_cast<unsigned>(next))));
  }
}

// What is kept in memory for searches follows writes of the store's own connection, of another
// connection and of another process by reading only the rows they wrote, never everything
// again: the searches run beside the writes, and after each round of them give what the
// straightforward search gives.
TEST_F(SearchRun, KeptFiguresFollowEveryWriterByTheRowsItWrote) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int next = 0;
  for (int i = 0; i < 60; ++i) writeBeside(store, rng, next);
  // As in a store an earlier Norl wrote: no log of changes yet, until the next commit.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "s.sqlite").c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "DELETE FROM docs_changes", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  const uint64_t wholeReads = store.searchFiguresReadWhole();
  EXPECT_GT(wholeReads, 0u);

  int checks = 0;
  auto check = [&](const std::string& when) {
    Straightforward plain(dir / "s.sqlite", dir / ("plain" + std::to_string(checks++) + ".sqlite"));
    for (const std::string line : {"pear", "pe", "plum fig", "kiwi lime", "pearl", "fig is:needs"})
      EXPECT_EQ(ids(line, 15), plain.ids(store, line, 15)) << line << " " << when;
  };
  // Searches beside each round of writes, then their answers checked, before the figures kept
  // caught up (read from the rows the log of changes names) and after.
  auto besideWrites = [&](const std::string& writer, const std::function<void()>& writes) {
    for (int round = 0; round < 3; ++round) {
      std::atomic<bool> writing{true};
      std::thread searches([&] {
        const char* lines[] = {"pear", "fig", "plum kiwi", "li"};
        for (size_t n = 0; writing.load() || n < 8; ++n) ids(lines[n % std::size(lines)], 10);
      });
      writes();
      writing = false;
      searches.join();
      check(writer + " round " + std::to_string(round));
      store.waitForSearchFigures();
      check(writer + " round " + std::to_string(round) + ", caught up");
    }
  };
  besideWrites("own", [&] {
    for (int i = 0; i < 30; ++i) writeBeside(store, rng, next);
  });
  {
    NorlStore other((dir / "s.sqlite").string(), queue);
    besideWrites("another connection", [&] {
      for (int i = 0; i < 30; ++i) writeBeside(other, rng, next);
    });
  }
  besideWrites("another process", [&] {
    const pid_t child = test::spawnSelf("SearchFollowedBeside.AnotherProcessWrites",
                                        {"NORL_TEST_BESIDE_STORE=" + (dir / "s.sqlite").string(),
                                         "NORL_TEST_BESIDE_SEED=" + std::to_string(rng()),
                                         "NORL_TEST_BESIDE_NEXT=" + std::to_string(next)});
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    next += 30;  // at most as many new conversations as it wrote
  });
  EXPECT_EQ(store.searchFiguresReadWhole(), wholeReads);

  // An erase is followed by reading everything again.
  store.eraseAll();
  store.waitForSearchFigures();
  EXPECT_GT(store.searchFiguresReadWhole(), wholeReads);
}

// The lengths kept for searches are written to the store, and a store opened again reads them
// rather than the index's size table: a common word in 1,200 conversations (more than are
// ranked by their lengths), subjects of many lengths.
struct KeptLengths : SearchRun {
  void fill(int from, int to, unsigned seed) {
    static const char* words[] = {"pear", "plum", "fig", "kiwi", "lime", "pearl"};
    std::mt19937 rng(seed);
    std::vector<Conversation> conversations;
    std::vector<Message> messages;
    for (int i = from; i < to; ++i) {
      std::string subject;
      for (int w = static_cast<int>(rng() % 30) + 1; w > 0; --w)
        subject += std::string(words[rng() % std::size(words)]) + " ";
      const std::string id = "c" + std::to_string(i);
      conversations.emplace_back(id, "work", "t-" + id, subject,
                                 std::vector<Person>{Person("Ann", "ann@x.example")}, "",
                                 dateFromSeconds(1000 + (rng() % 40) * 100), false, S::needsYou,
                                 Actor::rule("Norl"), std::vector<std::string>{}, false, 1, false);
      if (i % 3 == 0)
        messages.emplace_back("m" + std::to_string(i), id, "work", "p" + std::to_string(i),
                              std::nullopt, std::vector<std::string>{},
                              Person("Ann", "ann@x.example"), std::vector<Person>{},
                              std::vector<Person>{}, dateFromSeconds(1000), "Re", subject,
                              std::nullopt, std::vector<AttachmentRef>{}, false, std::nullopt);
    }
    store.saveAll(conversations);
    store.saveAll(messages);
  }
  static std::vector<std::string> idsIn(NorlStore& s, const std::string& line, size_t limit) {
    std::vector<std::string> out;
    for (const Conversation& c : SearchQuery::parse(line).run(s, limit)) out.push_back(c.id);
    return out;
  }
  // A store opened again on the file: its first searches and those after its figures are read
  // give the straightforward search's answers; how often it read the lengths or sort keys whole.
  uint64_t openAgainAndCompare(const std::string& when, NorlStore::SearchFiguresCounts* counts) {
    Straightforward plain(dir / "s.sqlite",
                          dir / ("plain-" + std::to_string(++plains) + ".sqlite"));
    NorlStore again((dir / "s.sqlite").string(), queue);
    again.keepSearchFiguresLoaded();
    for (const std::string line : {"pear", "fig kiwi", "pe", "plum-lime"})
      EXPECT_EQ(idsIn(again, line, 15), plain.ids(again, line, 15)) << line << ", " << when;
    if (counts) *counts = again.searchFiguresCounts();
    again.waitForSearchFigures();
    for (const std::string line : {"pear", "lime fig"})
      EXPECT_EQ(idsIn(again, line, 15), plain.ids(again, line, 15))
          << line << ", " << when << ", read";
    return again.searchFiguresReadWhole();
  }
  int plains = 0;
};

TEST_F(KeptLengths, ServeTheFirstSearchAfterStartWithoutTheSizeTable) {
  fill(0, 1200, 7);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  EXPECT_EQ(store.searchFiguresCounts().copiesWritten, 1u);

  NorlStore::SearchFiguresCounts counts;
  // The sort keys are still read whole; the lengths are not.
  EXPECT_EQ(openAgainAndCompare("copy just written", &counts), 1u);
  EXPECT_EQ(counts.copiesLoaded, 1u);
  EXPECT_EQ(counts.lengthsReadBySearches, 0u);

  // Writes since the copy, of the store's own connection and of another, rewriting hundreds of
  // conversations with texts of other lengths: followed from the log of changes.
  fill(0, 400, 8);
  {
    NorlStore other((dir / "s.sqlite").string(), queue);
    std::vector<Conversation> changed;
    for (int i = 600; i < 900; ++i) {
      std::optional<Conversation> c = other.get<Conversation>("c" + std::to_string(i));
      ASSERT_TRUE(c);
      c->subject = i % 2 ? "pear" : c->subject + c->subject + "pear plum";
      changed.push_back(std::move(*c));
    }
    other.saveAll(changed);
    other.remove<Conversation>("c1000");
  }
  fill(1200, 1300, 9);
  EXPECT_EQ(openAgainAndCompare("after writes", &counts), 1u);
  EXPECT_EQ(counts.copiesLoaded, 1u);

  // Written again when asked (as every few minutes), of the state the store's own writes moved
  // the lengths to.
  store.saveSearchFigures();
  EXPECT_EQ(store.searchFiguresCounts().copiesWritten, 2u);
  EXPECT_EQ(openAgainAndCompare("copy written again", &counts), 1u);
  EXPECT_EQ(counts.copiesLoaded, 1u);
}

// A copy in the store that is changed, cut short or of a state the log cannot bring it from is
// not used: everything is read as without one, and the answers are the
// straightforward search's. A write cut short after its parts leaves the copy before it in use.
TEST_F(KeptLengths, ACopyThatDoesNotVerifyOrFollowIsNotUsed) {
  fill(0, 1200, 11);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  auto raw = [&](const std::function<void(sqlite3*)>& change) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "s.sqlite").c_str(), &db), SQLITE_OK);
    change(db);
    sqlite3_close(db);
  };
  auto exec = [](sqlite3* db, const std::string& sql) {
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  };
  // The part written last, which the copy in use names.
  const char* latest = "rowid=(SELECT max(rowid) FROM search_figures WHERE part>0)";
  // One byte of a row of the copy changed.
  auto flip = [&](sqlite3* db, const char* where, size_t at) {
    std::string data;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT data FROM search_figures WHERE " + std::string(where)).c_str(),
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    data.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_finalize(st);
    ASSERT_LT(at, data.size());
    data[at] = static_cast<char>(data[at] ^ 0x01);
    sqlite3_prepare_v2(db,
                       ("UPDATE search_figures SET data=?1 WHERE " + std::string(where)).c_str(),
                       -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  };
  struct Case {
    const char* name;
    std::function<void()> spoil;
    uint64_t wholeReads;  // 1: the copy served the lengths; 2: they were read whole
  } cases[] = {
      {"a length changed", [&] { raw([&](sqlite3* db) { flip(db, latest, 40); }); }, 2},
      {"the header changed", [&] { raw([&](sqlite3* db) { flip(db, "part=0", 20); }); }, 2},
      {"a part missing",
       [&] {
         raw([&](sqlite3* db) {
           exec(db, std::string("DELETE FROM search_figures WHERE ") + latest);
         });
       },
       2},
      {"a part of another copy",
       [&] {
         raw([&](sqlite3* db) {
           exec(db, std::string("UPDATE search_figures SET data=(SELECT data FROM search_figures "
                                "WHERE part>0 AND NOT (") +
                        latest + ") LIMIT 1) WHERE " + latest);
         });
       },
       2},
      {"writes the log no longer names",
       [&] {
         fill(0, 300, 12);
         raw([&](sqlite3* db) { exec(db, "DELETE FROM docs_changes"); });
       },
       2},
      {"a later copy's parts without its header",
       [&] {
         raw([&](sqlite3* db) {
           exec(db,
                "INSERT INTO search_figures(gen, part, data) SELECT gen+1000, part, x'00' FROM "
                "search_figures WHERE part>0");
         });
       },
       1},
  };
  for (const Case& c : cases) {
    store.saveSearchFigures();
    c.spoil();
    EXPECT_EQ(openAgainAndCompare(c.name, nullptr), c.wholeReads) << c.name;
  }
}

// A process killed while it writes a copy (its parts written, not yet its header; else at a
// moment its copies are written again and again) leaves the copy before it in use, brought to
// the process's writes by the log of changes.
TEST_F(KeptLengths, AKillWhileACopyIsWrittenLeavesTheOneBefore) {
  fill(0, 1200, 21);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "s.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  auto number = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    const int64_t first = number("SELECT max(gen) FROM search_figures WHERE part=0");
    const pid_t child = test::spawnSelf("SearchLengthsCopy.WrittenUntilKilled",
                                        {"NORL_TEST_COPY_STORE=" + (dir / "s.sqlite").string(),
                                         "NORL_TEST_COPY_SEED=" + std::to_string(round)});
    ASSERT_GT(child, 0);
    bool midWrite = false;
    for (;;) {
      midWrite = number(
                     "SELECT count(*) FROM search_figures WHERE part>0 AND gen>(SELECT "
                     "max(gen) FROM search_figures WHERE part=0)") > 0;
      if (midWrite || number("SELECT max(gen) FROM search_figures WHERE part=0") >= first + 20)
        break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(
        openAgainAndCompare(
            "killed in round " + std::to_string(round) + (midWrite ? ", mid-write" : ""), nullptr),
        1u);
  }
  sqlite3_close(db);
}

// The other process of the test above: rewrites conversations and writes the lengths kept to
// the store after each round, until it is killed.
TEST(SearchLengthsCopy, WrittenUntilKilled) {
  const char* path = std::getenv("NORL_TEST_COPY_STORE");
  if (!path) GTEST_SKIP() << "started by AKillWhileACopyIsWrittenLeavesTheOneBefore only";
  FixedClock clock{dateFromSeconds(1'714'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store(path, queue);
  store.keepSearchFiguresLoaded();
  store.waitForSearchFigures();
  std::mt19937 rng(static_cast<unsigned>(std::stoul(std::getenv("NORL_TEST_COPY_SEED"))));
  for (;;) {
    std::vector<Conversation> changed;
    for (int i = 0; i < 40; ++i) {
      std::optional<Conversation> c = store.get<Conversation>("c" + std::to_string(rng() % 1200));
      if (!c) continue;
      c->subject += rng() % 2 ? " pear plum" : " fig";
      changed.push_back(std::move(*c));
    }
    store.saveAll(changed);
    store.saveSearchFigures();
  }
}

// The other process of the test above: thirty writes to the store it is given, then it ends.
TEST(SearchFollowedBeside, AnotherProcessWrites) {
  const char* path = std::getenv("NORL_TEST_BESIDE_STORE");
  if (!path) GTEST_SKIP() << "started by KeptFiguresFollowEveryWriterByTheRowsItWrote only";
  FixedClock clock{dateFromSeconds(1'714'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store(path, queue);
  std::mt19937 rng(static_cast<unsigned>(std::stoul(std::getenv("NORL_TEST_BESIDE_SEED"))));
  int next = std::stoi(std::getenv("NORL_TEST_BESIDE_NEXT"));
  for (int i = 0; i < 30; ++i) writeBeside(store, rng, next);
}

}  // namespace
}  // namespace norl
