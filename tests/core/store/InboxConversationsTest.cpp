#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/store/NorlStore.h"
#include "core/util/MainQueue.h"
#include "core/store/RawDb.h"

namespace norl {
namespace {

Conversation inboxConversation(const std::string& id, ConversationState state, double at) {
  return Conversation(id, "acc", "t-" + id, "Subject", {}, "", dateFromSeconds(at), false, state,
                      Actor::rule("Norl"), {}, false, 1, false);
}

std::vector<std::string> inboxIdsOf(const std::vector<Conversation>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(InboxConversations, ByStateNewestFirstWithoutArchivedOrTrashed) {
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  NorlStore store(":memory:", queue);
  std::vector<Conversation> all;
  for (int i = 0; i < 5; ++i)
    all.push_back(inboxConversation("n" + std::to_string(i), ConversationState::needsYou, i));
  all.push_back(inboxConversation("w", ConversationState::waiting, 10));
  Conversation archived = inboxConversation("a", ConversationState::needsYou, 11);
  archived.archived = true;
  Conversation trashed = inboxConversation("t", ConversationState::needsYou, 12);
  trashed.trashed = true;
  all.push_back(archived);
  all.push_back(trashed);
  store.saveAll(all);
  // A row that is not JSON neither fails the save nor shows up.
  store.saveRows("conversation", {NorlStore::Row{"junk", std::nullopt, 99, "not json"}});

  EXPECT_EQ(inboxIdsOf(store.inboxConversations(ConversationState::needsYou, 10)),
            (std::vector<std::string>{"n4", "n3", "n2", "n1", "n0"}));
  EXPECT_EQ(inboxIdsOf(store.inboxConversations(ConversationState::needsYou, 2, 2)),
            (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(inboxIdsOf(store.inboxConversations(ConversationState::waiting, 10)),
            std::vector<std::string>{"w"});

  // A change of state moves the conversation between the lists.
  all[0].state = ConversationState::done;
  all[0].archived = true;
  store.save(all[0]);
  EXPECT_EQ(store.inboxConversations(ConversationState::needsYou, 10).size(), 4u);
  EXPECT_TRUE(store.inboxConversations(ConversationState::done, 10).empty());
}

// How the lists were read from the stored JSON before each row held its own: the queries the
// store's lists must keep answering.
constexpr const char* kJson = "(CASE WHEN json_valid(CAST(data AS TEXT)) THEN CAST(data AS TEXT) END)";

std::string jsonInbox(std::string_view state) {
  return std::string("kind='conversation' AND json_extract(") + kJson +
         ",'$.state','$.archived','$.trashed')='[\"" + std::string(state) + "\",false,false]'";
}

std::string jsonToSort() {
  const std::string j = kJson;
  return "kind='conversation' AND json_extract(" + j +
         ",'$.archived','$.trashed','$.lastFromMe')='[false,false,false]' AND json_extract(" + j +
         ",'$.stateSetBy.user') IS NULL AND coalesce(json_extract(" + j +
         ",'$.sortRule'),'')<>'senderAside' AND coalesce(json_extract(" + j +
         ",'$.sortedAt')<json_extract(" + j + ",'$.lastMessageAt'),1)";
}

std::string jsonToDraft() {
  const std::string j = kJson;
  return "kind='conversation' AND json_extract(" + j +
         ",'$.state','$.archived','$.trashed')='[\"needs_you\",false,false]' AND json_extract(" + j +
         ",'$.handoffId') IS NULL AND (json_extract(" + j +
         ",'$.cameBackAt') IS NOT NULL OR (json_extract(" + j +
         ",'$.stateSetBy.agent.id')='routine' AND json_extract(" + j +
         ",'$.lastFromMe')=0)) AND coalesce(json_extract(" + j +
         ",'$.draftTriedAt')<max(json_extract(" + j + ",'$.lastMessageAt'),coalesce(json_extract(" +
         j + ",'$.cameBackAt'),0)),1)";
}

// Conversations over every condition of the lists, with the dates that decide them equal to,
// just before and just after the last message; distinct sort keys (shifted by less than their
// step) keep the orders definite.
std::vector<Conversation> variedConversations(uint32_t seed = 20261214, double shift = 0) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return rng() % n; };
  const std::vector<Actor> setters{Actor::user(), Actor::agent("routine", "Claude"),
                                   Actor::agent("other", "Helper"), Actor::rule("Norl")};
  std::vector<Conversation> out;
  for (int i = 0; i < 600; ++i) {
    const double last = 1000 + 10 * i + shift;
    Conversation c =
        inboxConversation("v" + std::to_string(i), kAllConversationStates[pick(4)], last);
    c.archived = pick(5) == 0;
    c.trashed = pick(6) == 0;
    c.lastFromMe = pick(3) == 0;
    c.stateSetBy = setters[pick(4)];
    if (const auto r = pick(3); r > 0) c.sortRule = r == 1 ? "senderAside" : "replyNeeded";
    if (const auto r = pick(4); r > 0) c.sortedAt = dateFromSeconds(last - 2 + 2 * r);
    if (pick(5) == 0) c.handoffId = "h";
    if (const auto r = pick(3); r > 0) c.cameBackAt = dateFromSeconds(last + (r == 1 ? -3 : 3));
    if (const auto r = pick(5); r > 0) c.draftTriedAt = dateFromSeconds(last - 2 + r);
    out.push_back(std::move(c));
  }
  return out;
}

// The conversations to sort, newest first, read one at a time: a caller wanting a few decodes no
// more than it looks at, and stops where it says.
TEST(InboxConversations, TheFewNewestToSortAreReadWithoutTheRest) {
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  NorlStore store(":memory:", queue);
  std::vector<Conversation> all;
  for (int i = 0; i < 2000; ++i)
    all.push_back(inboxConversation("u" + std::to_string(i), ConversationState::needsYou, i));
  store.saveAll(all);
  ASSERT_EQ(store.unsortedConversations().size(), 2000u);

  int looked = 0;
  const auto odd = store.unsortedConversations(3, [&](const Conversation& c) {
    ++looked;
    return static_cast<int>(toSeconds(c.lastMessageAt)) % 2 != 0 ? NorlStore::Take::yes
                                                                  : NorlStore::Take::no;
  });
  EXPECT_EQ(inboxIdsOf(odd), (std::vector<std::string>{"u1999", "u1997", "u1995"}));
  EXPECT_EQ(looked, 5);

  looked = 0;
  const auto recent = store.unsortedConversations(100, [&](const Conversation& c) {
    ++looked;
    return toSeconds(c.lastMessageAt) < 1998 ? NorlStore::Take::stop : NorlStore::Take::yes;
  });
  EXPECT_EQ(inboxIdsOf(recent), (std::vector<std::string>{"u1999", "u1998"}));
  EXPECT_EQ(looked, 3);
}

// The store's lists are the ones the JSON queries give on its file.
void expectListsAsJsonSays(NorlStore& store, RawDb& raw) {
  auto json = [&](const std::string& where) {
    return raw.column("SELECT id FROM docs WHERE " + where + " ORDER BY sort DESC");
  };
  size_t listed = 0;
  for (ConversationState state : kAllConversationStates) {
    const auto want = json(jsonInbox(enumText(state)));
    EXPECT_EQ(inboxIdsOf(store.inboxConversations(state, 10000)), want) << enumText(state);
    listed += want.size();
  }
  const auto toSort = json(jsonToSort());
  const auto toDraft = json(jsonToDraft());
  EXPECT_EQ(inboxIdsOf(store.unsortedConversations()), toSort);
  EXPECT_EQ(inboxIdsOf(store.draftableConversations()), toDraft);
  // The fixture reaches every list, and leaves conversations out of each.
  EXPECT_GT(listed, 0u);
  EXPECT_GT(toSort.size(), 0u);
  EXPECT_GT(toDraft.size(), 0u);
}

struct InboxTempDir {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("norl-lists-" + std::to_string(::getpid()));
  InboxTempDir() {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~InboxTempDir() { std::filesystem::remove_all(dir); }
};

TEST(InboxConversations, ListsAreTheJsonQueriesWhateverWroteTheRow) {
  InboxTempDir tmp;
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  const std::vector<Conversation> all = variedConversations();
  const std::vector<Conversation> first(all.begin(), all.begin() + 300);
  const std::vector<Conversation> rest(all.begin() + 300, all.end());
  NorlStore store((tmp.dir / "norl.sqlite").string(), queue);
  RawDb raw(tmp.dir / "norl.sqlite");
  // As documents, and as rows already encoded (decoded again for their lists).
  store.saveAll(first);
  std::vector<NorlStore::Row> rows;
  for (const Conversation& c : rest)
    rows.push_back({c.id, c.parentId(), c.sortKey(), encodeJson(c)});
  store.saveRows("conversation", rows);
  store.saveRows("conversation", {NorlStore::Row{"junk", std::nullopt, 99, "not json"}});
  expectListsAsJsonSays(store, raw);

  // Rewritten with other conditions, each moves between the lists, whether its row is looked
  // up or taken as just made.
  const std::vector<Conversation> other = variedConversations(99, 5);
  std::vector<Conversation> again;
  for (size_t i = 0; i < 300; i += 3) again.push_back(other[i]);
  store.saveAll(again);
  for (size_t i = 300; i < other.size(); i += 3) {
    const Conversation& c = other[i];
    store.saveAllRows<Conversation>({NorlStore::Row{c.id, c.parentId(), c.sortKey(), encodeJson(c)}},
                                    [&](size_t) { return c.searchText(); }, {}, &c);
  }
  expectListsAsJsonSays(store, raw);
}

TEST(InboxConversations, AnOlderStoreGetsItsListsOnOpen) {
  InboxTempDir tmp;
  const auto file = tmp.dir / "norl.sqlite";
  FixedClock clock(dateFromSeconds(1000));
  ManualMainQueue queue(clock);
  const std::vector<Conversation> all = variedConversations();
  {
    // The table and indexes as a store made before the lists had columns held them.
    RawDb old(file);
    old.exec(
        "CREATE TABLE docs (kind TEXT NOT NULL, id TEXT NOT NULL, parent TEXT, sort REAL NOT NULL "
        "DEFAULT 0, data BLOB NOT NULL, PRIMARY KEY (kind, id));"
        "CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT);");
    old.exec(std::string("CREATE INDEX docs_turn ON docs(json_extract(") + kJson +
             ",'$.state','$.archived','$.trashed'), sort) WHERE kind='conversation';"
             "CREATE INDEX docs_unsorted ON docs(sort) WHERE " +
             jsonToSort() + ";CREATE INDEX docs_draftable ON docs(sort) WHERE " + jsonToDraft() +
             ";");
    old.exec("BEGIN");
    for (const Conversation& c : all)
      old.exec("INSERT INTO docs(kind,id,parent,sort,data) VALUES ('conversation','" + c.id +
               "','acc'," + std::to_string(c.sortKey()) + ",'" + encodeJson(c) + "')");
    old.exec("INSERT INTO docs(kind,id,sort,data) VALUES ('conversation','junk',5,'not json')");
    old.exec("COMMIT");
  }
  RawDb raw(file);
  {
    NorlStore store(file.string(), queue);
    expectListsAsJsonSays(store, raw);
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND name IN "
                         "('docs_turn','docs_unsorted','docs_draftable','docs_inbox',"
                         "'docs_to_sort','docs_to_draft') ORDER BY name"),
              (std::vector<std::string>{"docs_inbox", "docs_to_draft", "docs_to_sort"}));
  }
  // An earlier version of the program opens it again, makes its index and archives a
  // conversation without touching the columns; the next open lists the store afresh.
  raw.exec(std::string("CREATE INDEX docs_turn ON docs(json_extract(") + kJson +
           ",'$.state','$.archived','$.trashed'), sort) WHERE kind='conversation';");
  const std::vector<std::string> inbox = raw.column(
      "SELECT id FROM docs WHERE inbox IS NOT NULL ORDER BY sort DESC LIMIT 1");
  ASSERT_EQ(inbox.size(), 1u);
  raw.exec("UPDATE docs SET data=json_set(CAST(data AS TEXT),'$.archived',json('true')) WHERE id='" +
           inbox[0] + "'");
  NorlStore store(file.string(), queue);
  expectListsAsJsonSays(store, raw);
  raw.expectWhole();
}

}  // namespace
}  // namespace norl
