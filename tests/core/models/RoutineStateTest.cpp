/*
 * Covers the stored form of RoutineState and the progress question answered from its two backlog
 * counters. States are built field by field, encoded and decoded, and compared as whole values,
 * while malformed JSON goes through the non-throwing decoder. A final check covers the text form
 * of the assistant status enum.
 */
#include <gtest/gtest.h>

#include "core/models/Document.h"
#include "core/models/RoutineState.h"
#include "core/support/RecordJson.h"

namespace norl {
namespace {

static_assert(Document<RoutineState>);

TEST(RoutineState, FreshStateIsIdAndFailuresOnly) {
  // Comparing parsed JSON ignores key order; what matters is that unset optionals are left out
  // instead of written as null.
  EXPECT_EQ(nlohmann::json::parse(encodeJson(RoutineState())),
            nlohmann::json::parse(R"({"id":"state","failures":0})"));
  EXPECT_FALSE(RoutineState().backlogRunning());
  EXPECT_EQ(RoutineState::kind, "routine_state");
}

TEST(RoutineState, RoundTripsAndDecodingFailures) {
  RoutineState full;
  // A quarter second is exact in binary, so the date can be compared for equality after the round
  // trip.
  full.since = dateFromSeconds(1765619655.25);
  full.backlogTotal = 12;
  full.backlogDone = 5;
  full.pause = RoutinePause::signedOut;
  full.resumeAt = dateFromSeconds(1765620000);
  full.failures = 3;
  full.lastError = "Claude stopped: rate limited";
  full.lastRunAt = dateFromSeconds(-0.5);
  EXPECT_EQ(decodeJson<RoutineState>(encodeJson(full)), full);
  EXPECT_EQ(nlohmann::json::parse(encodeJson(full))["pause"], "signedOut");
  testing::expectKeyRules<RoutineState>(testing::toJsonValue(full), {"id", "failures"});

  RoutineState limited;
  limited.failures = 2;
  limited.pause = RoutinePause::limit;
  EXPECT_EQ(decodeJson<RoutineState>(R"({"id":"state","failures":2,"pause":"limit"})"), limited);
  // The id is read as stored, not forced to "state", and a null optional is accepted.
  EXPECT_EQ(decodeJson<RoutineState>(R"({"id":"other","failures":0,"since":null})").id, "other");

  // One rule is broken per row: a required key is missing, a pause text is unknown, or a value has
  // the wrong type.
  const char* failures[] = {
      R"({"failures":0})",
      R"({"id":"state"})",
      R"({"id":"state","failures":0,"pause":"tired"})",
      R"({"id":"state","failures":0,"pause":"signed_out"})",
      R"({"id":"state","failures":"1"})",
      R"({"id":"state","failures":0,"since":"yesterday"})",
  };
  for (const char* json : failures) EXPECT_FALSE(tryDecodeJson<RoutineState>(json)) << json;
}

TEST(RoutineState, BacklogRunning) {
  struct Row {
    std::optional<int64_t> total, done;
    bool running;
  };
  // Work is running when a total is known and done is below it. A missing done does not stop that,
  // so 3 with no done is running, while 0 of 0 is not.
  const Row rows[] = {{12, 12, false},          {12, 5, true},
                      {3, std::nullopt, true},  {std::nullopt, std::nullopt, false},
                      {std::nullopt, 2, false}, {0, 0, false}};
  for (const auto& r : rows) {
    RoutineState s;
    s.backlogTotal = r.total;
    s.backlogDone = r.done;
    EXPECT_EQ(s.backlogRunning(), r.running) << r.total.value_or(-1) << "/" << r.done.value_or(-1);
  }
}

TEST(AssistantStatus, Texts) {
  EXPECT_EQ(enumFromText<AssistantStatus>("signedOut"), AssistantStatus::signedOut);
  EXPECT_EQ(enumFromText<AssistantStatus>("Ready"), std::nullopt);
  EXPECT_EQ(enumText(AssistantStatus::unknown), "unknown");
}

}  // namespace
}  // namespace norl
