#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/models/Conversation.h"
#include "core/models/Event.h"
#include "core/models/Message.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

Message kindsMessage(const std::string& words) {
  // The invalid byte is stored as U+FFFD, so the stored bytes' text differs from the message's;
  // the combining accents make the body's cut count graphemes, not bytes.
  std::string body = words + " \xff ";
  for (int i = 0; i < 5000; ++i) body += "e\u0301 ";
  return Message("m1", "c1", "a1", "p1", "<m1@example.test>", {},
                 Person("Ann " + words, "ann@example.test"), {}, {}, dateFromSeconds(1000),
                 "Subject " + words, body, std::nullopt, {}, false, std::nullopt);
}

Conversation kindsConversation(const std::string& words) {
  return Conversation("c1", "a1", "t1", "Subject " + words,
                      {Person("Bo " + words, "bo@example.test")}, "snippet " + words,
                      dateFromSeconds(1000), false, ConversationState::needsYou,
                      Actor::rule("Norl"), std::vector<std::string>{}, false, 1, false);
}

Event kindsEvent(const std::string& words) {
  Event e("e1", "cal1", "", "Title " + words, dateFromSeconds(1000), dateFromSeconds(2000), false,
          {Attendee{Person("Cy " + words, "cy@example.test")}}, std::nullopt, false);
  e.location = "Room " + words;
  e.notes = "Notes " + words;
  return e;
}

TodayItem today(const std::string& words) {
  return TodayItem("t1", SourceKind::agent, "x1", "Title " + words, "Detail " + words, std::nullopt,
                   "needs", std::nullopt, dateFromSeconds(1000), Actor::rule("Norl"));
}

struct KindCase {
  std::string kind;
  std::string id;
  std::function<void(NorlStore&, const std::string&)> save;
  std::function<void(NorlStore&)> remove;
  std::function<std::string(const std::string&)> storedText;  // of the stored bytes
};

template <Document T>
KindCase kindCase(std::string id, T (*make)(const std::string&)) {
  return {std::string(T::kind), id, [make](NorlStore& s, const std::string& w) { s.save(make(w)); },
          [id](NorlStore& s) { s.remove<T>(id); },
          [make](const std::string& w) {
            return NorlStore::searchKind<T>().text(encodeJson(make(w)));
          }};
}

// Every searchable kind of the program, through the store as the program opens it: the entry
// made from a document's stored bytes is taken out exactly when the document changes or goes
// (the old words stop finding it), and the index stays whole.
TEST(StandardSearchKinds, EntriesFollowEachKindsDocuments) {
  std::string tmpl = (fs::temp_directory_path() / "norl-kinds-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path file = dir / "kinds.sqlite";
  FixedClock clock(dateFromSeconds(0));
  ManualMainQueue queue(clock);
  {
    NorlStore store(file.string(), queue);
    const KindCase cases[] = {kindCase("m1", &kindsMessage), kindCase("c1", &kindsConversation),
                              kindCase("e1", &kindsEvent), kindCase("t1", &today)};
    for (const KindCase& c : cases) {
      const std::vector<std::string> one{c.id};
      c.save(store, "alpha bravo");
      EXPECT_EQ(store.searchIds(c.kind, "alpha", 10), one) << c.kind;
      c.save(store, "alpha bravo");  // the same again
      c.save(store, "charlie delta");
      EXPECT_TRUE(store.searchIds(c.kind, "alpha", 10).empty()) << c.kind;
      EXPECT_TRUE(store.searchIds(c.kind, "bravo", 10).empty()) << c.kind;
      EXPECT_EQ(store.searchIds(c.kind, "charlie", 10), one) << c.kind;
      c.remove(store);
      EXPECT_TRUE(store.searchIds(c.kind, "charlie", 10).empty()) << c.kind;
      c.save(store, "echo");
      EXPECT_EQ(store.searchIds(c.kind, "echo", 10), one) << c.kind;
    }
  }
  RawDb(file).exec("INSERT INTO search(search) VALUES ('integrity-check')");
  fs::remove_all(dir);
}

// What each kind's stored bytes give as search text. A change here changes what existing
// entries were made from, so it must come with a raised NorlStore::searchTextVersion (the index
// is then built again when a store opens).
TEST(StandardSearchKinds, TextsOfStoredBytesAreThoseTheIndexWasBuiltWith) {
  EXPECT_EQ(NorlStore::searchTextVersion, 1);
  std::string body = "w \xef\xbf\xbd ";
  for (int i = 0; i < 5000; ++i) body += "e\u0301 ";
  body.resize(std::string("w \xef\xbf\xbd ").size() +
              (4000 - 4) / 2 * std::string("e\u0301 ").size());
  const struct {
    KindCase c;
    std::string text;
  } cases[] = {
      {kindCase("m1", &kindsMessage), "Subject w Ann w ann@example.test " + body},
      {kindCase("c1", &kindsConversation), "Subject w snippet w Bo w bo@example.test"},
      {kindCase("e1", &kindsEvent), "Title w Room w Notes w Cy w cy@example.test"},
      {kindCase("t1", &today), "Title w Detail w"},
  };
  for (const auto& [c, text] : cases) EXPECT_EQ(c.storedText("w"), text) << c.kind;
}

}  // namespace
}  // namespace norl
