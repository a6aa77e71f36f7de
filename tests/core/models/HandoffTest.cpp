/*
 * Checks how handoffs, their targets and their steps are stored and read back. New and fully
 * filled handoffs are encoded and compared with the expected JSON or decoded again, and
 * hand-written JSON shows which records are refused. A target is an object whose one known key
 * names its case and holds the id under "_0"; a handoff carries a list of these, so a bad target
 * makes the whole handoff unreadable.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/models/Document.h"
#include "core/models/Handoff.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

// Stops the build if Handoff no longer meets the Document concept, before a test can run.
static_assert(Document<Handoff>);

// Comparing parsed values makes key order and spacing irrelevant, so the expected JSON can be laid
// out freely.
nlohmann::json parsed(const std::string& s) {
  return nlohmann::json::parse(s);
}

TEST(Handoff, NewHandoffEncodesAsStored) {
  const Handoff h("h1", AgentClient::codex, "Handle this.", {HandoffTarget::conversation("c1")},
                  FixedClock(dateFromSeconds(1.5)));
  EXPECT_EQ(parsed(encodeJson(h)),
            parsed(R"({"id":"h1","client":"codex","instruction":"Handle this.",
                "targets":[{"conversation":{"_0":"c1"}}],"status":"queued","createdAt":1.5,
                "steps":[]})"));
  EXPECT_EQ(h.sortKey(), 1.5);
  EXPECT_FALSE(h.isRoutine());
}

TEST(Handoff, FullRecordRoundTrips) {
  // Three targets of different cases, in no sorted order, show that the list comes back in the
  // order it was given.
  Handoff h("h2", AgentClient::claudeCode, "Draft replies.",
            {HandoffTarget::todayItem("t1"), HandoffTarget::event("e1"),
             HandoffTarget::conversation("c9")},
            FixedClock(dateFromSeconds(100)));
  h.status = HandoffStatus::failed;
  h.startedAt = dateFromSeconds(101.25);
  h.endedAt = dateFromSeconds(160);
  h.steps = {{"Reading the thread", true, dateFromSeconds(102)},
             {"Writing a draft", true, dateFromSeconds(130.5)}};
  h.resultNote = "Drafted two replies.";
  h.error = "The run took longer than 10 minutes.";
  h.agentId = "a9";
  h.handoffKind = HandoffKind::routine;

  const auto j = parsed(encodeJson(h));
  // The member handoffKind is stored under the shorter key "kind".
  EXPECT_EQ(j["kind"], "routine");
  EXPECT_EQ(j["status"], "failed");
  const auto back = decodeJson<Handoff>(encodeJson(h));
  EXPECT_EQ(back.targets, h.targets);
  EXPECT_EQ(back.steps, h.steps);
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.startedAt, h.startedAt);
  EXPECT_EQ(back.endedAt, h.endedAt);
  EXPECT_EQ(back.resultNote, h.resultNote);
  EXPECT_EQ(back.error, h.error);
  EXPECT_EQ(back.agentId, h.agentId);
  EXPECT_TRUE(back.isRoutine());
  testing::expectKeyRules<Handoff>(
      j, {"id", "client", "instruction", "targets", "status", "createdAt", "steps"});
}

TEST(Handoff, DecodingFailures) {
  const std::string base =
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"status":"queued",
          "createdAt":1,"steps":[])";
  // base has no closing brace, so that extra keys can be appended before it is added here.
  auto with = [&](const char* extra) { return base + extra + "}"; };
  // A missing or null kind stays unset and counts as not routine; the stored text "handoff" is
  // kept as a value of its own.
  EXPECT_FALSE(decodeJson<Handoff>(with("")).handoffKind.has_value());
  EXPECT_FALSE(decodeJson<Handoff>(with(R"(,"kind":null,"agentId":null)")).isRoutine());
  EXPECT_TRUE(decodeJson<Handoff>(with(R"(,"kind":"routine")")).isRoutine());
  EXPECT_EQ(decodeJson<Handoff>(with(R"(,"kind":"handoff")")).handoffKind, HandoffKind::handoff);

  // The first three rows each leave out a required key: steps, targets, status. Then come a client
  // in the wrong case, a status and a kind that are not known, a step without its time, and a
  // target whose id is not wrapped in an object.
  const char* failures[] = {
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"status":"queued","createdAt":1})",
      R"({"id":"h1","client":"codex","instruction":"x","status":"queued","createdAt":1,"steps":[]})",
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"createdAt":1,"steps":[]})",
      R"({"id":"h1","client":"Codex","instruction":"x","targets":[],"status":"queued","createdAt":1,"steps":[]})",
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"status":"done","createdAt":1,"steps":[]})",
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"status":"queued","createdAt":1,"steps":[],"kind":"owner"})",
      R"({"id":"h1","client":"codex","instruction":"x","targets":[],"status":"queued","createdAt":1,"steps":[{"text":"a","done":false}]})",
      R"({"id":"h1","client":"codex","instruction":"x","targets":[{"conversation":"c1"}],"status":"queued","createdAt":1,"steps":[]})",
  };
  for (const char* json : failures) EXPECT_FALSE(tryDecodeJson<Handoff>(json)) << json;
}

TEST(HandoffTarget, OneKeyForm) {
  const auto t = decodeJson<HandoffTarget>(R"({"todayItem":{"_0":"t1"}})");
  EXPECT_EQ(t, HandoffTarget::todayItem("t1"));
  // The prefix is "today", although the JSON key for the same case is "todayItem".
  EXPECT_EQ(t.ref(), "today:t1");
  EXPECT_EQ(HandoffTarget::conversation("c1").ref(), "conversation:c1");
  EXPECT_EQ(HandoffTarget::event("e1").ref(), "event:e1");
  // Unknown keys are ignored, both beside the case key and inside its object.
  EXPECT_EQ(decodeJson<HandoffTarget>(R"({"event":{"_0":"e1","x":2},"note":1})"),
            HandoffTarget::event("e1"));

  // The number of known keys must be exactly one. The first row has two; the other two have none,
  // since "note" is not counted.
  for (const char* bad :
       {R"({"event":{"_0":"e1"},"conversation":{"_0":"c1"}})", R"({})", R"({"note":{"_0":"x"}})"}) {
    // Caught by hand because the message is checked too. Reaching ADD_FAILURE means that decoding
    // did not throw.
    try {
      (void)decodeJson<HandoffTarget>(bad);
      ADD_FAILURE() << bad;
    } catch (const DecodeError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << bad;
    }
  }
  // Here the one known key is present but its content is unusable: a bare text, no "_0", a number
  // as the id, or null.
  for (const char* bad : {R"({"conversation":"c1"})", R"({"conversation":{}})",
                          R"({"conversation":{"_0":7}})", R"({"conversation":null})"})
    EXPECT_FALSE(tryDecodeJson<HandoffTarget>(bad)) << bad;
}

TEST(HandoffTarget, EqualityAndHashingFollowCaseAndId) {
  // The case is part of a target's identity, so the same id as a conversation and as an event
  // makes two different targets.
  EXPECT_NE(HandoffTarget::conversation("x"), HandoffTarget::event("x"));
  std::unordered_set<HandoffTarget> set{HandoffTarget::conversation("x"), HandoffTarget::event("x"),
                                        HandoffTarget::conversation("x")};
  EXPECT_EQ(set.size(), 2u);

  // The steps differ in their time alone, and that keeps them apart both in comparison and in the
  // set.
  const HandoffStep a{"Reading", false, dateFromSeconds(1)};
  const HandoffStep b{"Reading", false, dateFromSeconds(2)};
  EXPECT_NE(a, b);
  EXPECT_EQ(std::unordered_set<HandoffStep>({a, b, a}).size(), 2u);
}

}  // namespace
}  // namespace norl
