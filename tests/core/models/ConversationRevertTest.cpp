/*
 * Checks how two versions of a conversation become a revert, how that revert is applied to a later
 * version, and how it is stored. Built from an earlier and a later version, a revert lists the
 * changed fields and carries the earlier values; apply writes the listed ones over the
 * conversation it is given. Two stored forms can be read, told apart by the presence of a "fields"
 * key. The cases start from copies of one conversation, base(), and change those.
 */
#include <gtest/gtest.h>

#include "core/models/ConversationRevert.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {
using testing::decodes;
using testing::toJsonValue;
using F = ConversationRevert::Field;

Conversation base() {
  Conversation c("c1", "acc", "thr", "Lunch?", {Person("Bo", "bo@x.org")}, "Free?",
                 dateFromSeconds(10), true, ConversationState::needsYou, Actor::rule("Norl"),
                 {"a", "b"}, false, 1, false);
  c.reason = "Bo asks";
  return c;
}

// Sorts the labels and drops repeats before encoding, so conversations that differ just in label
// order or repetition give equal JSON: b, a, b becomes a, b.
nlohmann::json withLabelSet(Conversation c) {
  const std::set<std::string> labels(c.labels.begin(), c.labels.end());
  c.labels.assign(labels.begin(), labels.end());
  return toJsonValue(c);
}

TEST(ConversationRevert, FieldsInFixedOrder) {
  // The order in want is the revert's own, not that of the assignments: the second row touches
  // labels first, yet kindLabel is listed before it.
  struct Row {
    const char* name;
    void (*change)(Conversation&);
    std::vector<F> want;
  } rows[] = {
      {"nothing", [](Conversation&) {}, {}},
      {"kind label and labels",
       [](Conversation& c) {
         c.labels.push_back("z");
         c.kindLabel = "Newsletter";
       },
       {F::kindLabel, F::labels}},
      {"state, read, trashed",
       [](Conversation& c) {
         c.state = ConversationState::done;
         c.unread = false;
         c.trashed = true;
       },
       {F::state, F::read, F::trashed}},
      {"agent renamed",
       [](Conversation& c) {
         c.stateSetBy = Actor::agent("routine", "Claude");
         c.noteBy = Actor::agent("routine", "Codex");
       },
       {F::stateSetBy, F::noteBy}},
      {"reordered and repeated labels",
       [](Conversation& c) {
         // As a set this is still a and b, so no field may be listed although the vector differs
         // in order and length.
         c.labels = {"b", "a", "b"};
       },
       {}},
      {"every field",
       [](Conversation& c) {
         c.state = ConversationState::waiting;
         c.stateSetBy = Actor::user();
         c.reason.reset();
         c.actionLabel = "Reply";
         c.note = "n";
         c.noteBy = Actor::user();
         c.unread = false;
         c.archived = true;
         c.trashed = true;
         c.snoozedUntil = dateFromSeconds(1);
         c.labels.clear();
         c.sortRule = "senderAside";
         c.waitingSince = dateFromSeconds(2);
         c.cameBackAt = dateFromSeconds(3);
         c.kindLabel = "Receipt";
       },
       {F::state, F::stateSetBy, F::reason, F::actionLabel, F::note, F::noteBy, F::read,
        F::archived, F::trashed, F::snoozedUntil, F::sortRule, F::waitingSince, F::cameBackAt,
        F::kindLabel, F::labels}},
  };
  for (const auto& r : rows) {
    Conversation after = base();
    r.change(after);
    const ConversationRevert revert(base(), after);
    EXPECT_EQ(revert.fields, r.want) << r.name;
    EXPECT_EQ(revert.isEmpty(), r.want.empty()) << r.name;
    // Undo brings back the earlier version (labels as a set: a reordering is no change), and the
    // revert survives storage.
    EXPECT_EQ(withLabelSet(revert.apply(after)), withLabelSet(base())) << r.name;
    EXPECT_EQ(decodeJson<ConversationRevert>(encodeJson(revert)), revert) << r.name;
  }
}

TEST(ConversationRevert, LabelsAsSets) {
  Conversation before = base(), after = base();
  // The label a stands on both sides and drops out, repeats included. That leaves c, new in after,
  // as added and b, gone from after, as removed.
  before.labels = {"b", "a", "a"};
  after.labels = {"c", "a"};
  ConversationRevert r(before, after);
  EXPECT_EQ(r.labelsAdded, std::vector<std::string>{"c"});
  EXPECT_EQ(r.labelsRemoved, std::vector<std::string>{"b"});
  EXPECT_EQ(r.fields.back(), F::labels);

  // The lists get new values while fields still names labels, so apply must work from the lists: b
  // was added and is taken out, a was removed and is put back. From x, b, x the result is a, x,
  // sorted and without the repeated x.
  r.labelsAdded = {"b"};
  r.labelsRemoved = {"a"};
  Conversation now = base();
  now.labels = {"x", "b", "x"};
  EXPECT_EQ(r.apply(now).labels, (std::vector<std::string>{"a", "x"}));
}

TEST(ConversationRevert, AppliesOnlyListedFieldsKeepingOthersChanges) {
  Conversation after = base();
  after.unread = false;
  after.state = ConversationState::done;
  ConversationRevert r(base(), after);
  // Narrowing the list keeps the earlier state out of the undo: unread returns to true while state
  // stays done.
  r.fields = {F::read};
  Conversation now = after;
  now.note = "someone else's note";
  const Conversation undone = r.apply(now);
  EXPECT_TRUE(undone.unread);
  EXPECT_EQ(undone.state, ConversationState::done);
  EXPECT_EQ(undone.note, "someone else's note");
}

TEST(ConversationRevert, CurrentFormKeyRules) {
  Conversation before = base();
  before.note = "n";
  before.noteBy = Actor::agent("a", "Scout");
  before.actionLabel = "Reply";
  before.snoozedUntil = dateFromSeconds(5.5);
  before.sortRule = "senderAside";
  before.waitingSince = dateFromSeconds(6);
  before.cameBackAt = dateFromSeconds(7);
  before.kindLabel = "Offer";
  Conversation after = base();
  after.labels = {"q"};
  const auto j = toJsonValue(ConversationRevert(before, after));
  // Two ids, fourteen field values (labels has none of its own), the field list and the two label
  // lists make 19.
  EXPECT_EQ(j.size(), 19u);
  // The label lists fall back to empty; "fields" itself must never be missing here, since its
  // absence means the older form.
  auto rest = j;
  rest.erase("fields");
  // These seven may be neither missing nor null. The other eleven keys in rest, the two label
  // lists among them, may be either and the revert still decodes.
  std::set<std::string> required{"id",     "accountId", "state",  "stateSetBy",
                                 "unread", "archived",  "trashed"};
  for (auto it = rest.begin(); it != rest.end(); ++it) {
    auto without = j;
    without.erase(it.key());
    auto nulled = j;
    nulled[it.key()] = nullptr;
    EXPECT_EQ(decodes<ConversationRevert>(without), !required.contains(it.key())) << it.key();
    EXPECT_EQ(decodes<ConversationRevert>(nulled), !required.contains(it.key())) << it.key();
  }
  auto noLists = j;
  noLists.erase("labelsAdded");
  noLists["labelsRemoved"] = nullptr;
  const auto r = decodeJson<ConversationRevert>(noLists.dump());
  EXPECT_TRUE(r.labelsAdded.empty());
  EXPECT_TRUE(r.labelsRemoved.empty());

  // A null "fields" is refused and not taken for the older form. One misspelt name, Read, spoils a
  // list whose other entry is valid, and state needs its stored text, needs_you.
  struct Row {
    const char* key;
    const char* value;
  } bad[] = {{"fields", "null"},       {"fields", R"(["state","Read"])"},
             {"fields", R"("state")"}, {"state", R"("needsYou")"},
             {"stateSetBy", R"({})"},  {"labelsAdded", R"([1])"}};
  for (const auto& b : bad) {
    auto broken = j;
    broken[b.key] = nlohmann::json::parse(b.value);
    EXPECT_FALSE(decodes<ConversationRevert>(broken)) << b.key << "=" << b.value;
  }
}

TEST(ConversationRevert, EmptyFieldsRestoreNothing) {
  auto j = toJsonValue(ConversationRevert(base(), base()));
  // An empty list is written as an empty array. Leaving the key out would turn the record into the
  // older form on reading.
  EXPECT_EQ(j["fields"], nlohmann::json::array());
  const auto r = decodeJson<ConversationRevert>(j.dump());
  Conversation now = base();
  now.state = ConversationState::fyi;
  now.labels = {"z"};
  EXPECT_EQ(toJsonValue(r.apply(now)), toJsonValue(now));
}

TEST(ConversationRevert, LegacyFormIsAStoredConversation) {
  Conversation old = base();
  old.state = ConversationState::waiting;
  old.kindLabel = "Digest";
  old.sortRule = "senderAside";
  // A stored conversation has no "fields" key, so the reader supplies a fixed list of ten.
  // sortRule, waitingSince, cameBackAt, kindLabel and labels stay off it, even where the
  // conversation holds a value for them.
  const auto legacy = decodeJson<ConversationRevert>(encodeJson(old));
  EXPECT_EQ(legacy.fields,
            (std::vector<F>{F::state, F::stateSetBy, F::reason, F::actionLabel, F::note, F::noteBy,
                            F::read, F::archived, F::trashed, F::snoozedUntil}));
  EXPECT_EQ(legacy.id, "c1");
  EXPECT_EQ(legacy.accountId, "acc");
  EXPECT_EQ(legacy.kindLabel, "Digest");

  Conversation now = base();
  now.state = ConversationState::done;
  now.reason.reset();
  now.labels = {"new"};
  // The revert carries Digest here, but kindLabel is not listed, so apply leaves Offer in place.
  now.kindLabel = "Offer";
  now.sortRule.reset();
  const Conversation undone = legacy.apply(now);
  EXPECT_EQ(undone.state, ConversationState::waiting);
  EXPECT_EQ(undone.reason, "Bo asks");
  EXPECT_EQ(undone.labels, std::vector<std::string>{"new"});
  EXPECT_EQ(undone.kindLabel, "Offer");
  EXPECT_FALSE(undone.sortRule);

  // Saving moves the older form to the current one, with an explicit field list. The field is
  // named "read" there, while its value sits under the key "unread".
  const auto rewritten = toJsonValue(legacy);
  EXPECT_EQ(rewritten["fields"],
            nlohmann::json::parse(R"(["state","stateSetBy","reason","actionLabel","note","noteBy",
                                      "read","archived","trashed","snoozedUntil"])"));
  EXPECT_EQ(rewritten["labelsAdded"], nlohmann::json::array());
  EXPECT_EQ(rewritten["labelsRemoved"], nlohmann::json::array());
  EXPECT_FALSE(rewritten.contains("participants"));
  EXPECT_EQ(decodeJson<ConversationRevert>(rewritten.dump()), legacy);

  // An incomplete conversation is no legacy revert.
  auto partial = toJsonValue(old);
  partial.erase("snippet");
  EXPECT_FALSE(decodes<ConversationRevert>(partial));
}

}  // namespace
}  // namespace norl
