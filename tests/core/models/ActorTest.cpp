/*
 * Pins the JSON form of Actor, its decoding errors, its labels and its equality. An actor is the
 * user, an agent or a rule, written as an object whose single known key names the case. Stored
 * records embed this form, so a change here affects reading them as well.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "core/models/Actor.h"

namespace norl {
namespace {

TEST(Actor, EncodesTheThreeForms) {
  EXPECT_EQ(encodeJson(Actor::user()), R"({"user":{}})");
  EXPECT_EQ(encodeJson(Actor::agent("a1", "Scout")), R"({"agent":{"id":"a1","name":"Scout"}})");
  // The rule's text has no name of its own and is stored under "_0".
  EXPECT_EQ(encodeJson(Actor::rule("Norl")), R"({"rule":{"_0":"Norl"}})");
}

TEST(Actor, Decodes) {
  struct Row {
    const char* text;
    Actor want;
  } rows[] = {
      {R"({"user":{}})", Actor::user()},
      {R"({"user":{"x":1}})", Actor::user()},
      {R"({"user":{},"other":5})", Actor::user()},
      {R"({"rule":{"_0":"Norl"}})", Actor::rule("Norl")},
      {R"({"agent":{"name":"Scout","id":"a1","more":true}})", Actor::agent("a1", "Scout")},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(decodeJson<Actor>(r.text), r.want) << r.text;
    // Encoding the result and decoding it again must give the same actor, although extra keys of
    // the input are lost on the way.
    EXPECT_EQ(decodeJson<Actor>(encodeJson(r.want)), r.want) << r.text;
  }
}

// Only known case names are counted: {} and {"User":{}} both give zero, and two or three known
// keys are too many, so all of these get the same message. Wrong payloads need only raise some
// DecodeError.
TEST(Actor, DecodingFailures) {
  struct Row {
    const char* text;
    const char* message;  // exact message, or null for any DecodeError
  } rows[] = {
      {R"({"user":{},"rule":{"_0":"x"}})", "Invalid number of keys found, expected one."},
      {R"({"user":{},"agent":{},"rule":{}})", "Invalid number of keys found, expected one."},
      {R"({})", "Invalid number of keys found, expected one."},
      {R"({"User":{}})", "Invalid number of keys found, expected one."},
      {R"({"user":null})", nullptr},
      {R"({"user":true})", nullptr},
      {R"({"agent":{"id":"a1"}})", nullptr},
      {R"({"agent":{"id":"a1","name":7}})", nullptr},
      {R"({"rule":{}})", nullptr},
      {R"({"rule":"Norl"})", nullptr},
      {R"("user")", nullptr},
  };
  for (const auto& r : rows) {
    try {
      (void)decodeJson<Actor>(r.text);
      // Reached only if decoding succeeded. An exception of another type isn't caught here and
      // fails the test through the framework.
      ADD_FAILURE() << "decoded " << r.text;
    } catch (const DecodeError& e) {
      if (r.message) {
        EXPECT_STREQ(e.what(), r.message) << r.text;
      }
    }
  }
}

TEST(Actor, LabelsAndAgentQueries) {
  EXPECT_EQ(Actor::user().label(), "You");
  EXPECT_EQ(Actor::agent("a1", "Scout").label(), "Scout");
  EXPECT_EQ(Actor::rule("GitHub").label(), "GitHub");
  EXPECT_EQ(Actor::rule("Norl").agentId(), std::nullopt);
  EXPECT_EQ(Actor::user().agentId(), std::nullopt);
  EXPECT_EQ(Actor::agent("a1", "Scout").agentId(), "a1");
  EXPECT_TRUE(Actor::agent("routine", "Claude").isRoutine());
  EXPECT_TRUE(Actor::agent("routine", "Codex").isRoutine());
  EXPECT_TRUE(Actor::agent("routine", "Codex").isAgent());
  // The id decides, not the name, and a rule with the same text doesn't count either.
  EXPECT_FALSE(Actor::agent("a1", "routine").isRoutine());
  EXPECT_FALSE(Actor::rule("routine").isRoutine());
  EXPECT_FALSE(Actor::user().isAgent());
}

TEST(Actor, EqualityNeedsCaseAndAllTexts) {
  EXPECT_NE(Actor::agent("routine", "Claude"), Actor::agent("routine", "Codex"));
  EXPECT_NE(Actor::rule("x"), Actor::agent("x", "x"));
  EXPECT_EQ(Actor(), Actor::user());
  // Five actors go in and the repeated user collapses, leaving 4. The two routine agents share an
  // id and differ only in name, so the name takes part in equality.
  std::unordered_set<Actor> set{Actor::user(), Actor::user(), Actor::rule("Norl"),
                                Actor::agent("routine", "Claude"),
                                Actor::agent("routine", "Codex")};
  EXPECT_EQ(set.size(), 4u);
}

}  // namespace
}  // namespace norl
