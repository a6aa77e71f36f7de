/*
 * Checks ConversationPatch on its own, without a workspace: the wording that verb() builds for
 * activity entries, the isReadOnly test, and the JSON form. The verb cases run as one
 * parameterised test, with patches built in place by make. All three parts rest on the difference
 * between a field that is absent and one that is set to false or to an empty text.
 */
#include "core/workspace/ConversationPatch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace norl {
namespace {

// Fills a default patch through a callable and returns it, so that a patch can be written as one
// expression inside the case table.
ConversationPatch make(auto&& fill) {
  ConversationPatch p;
  fill(p);
  return p;
}

// The name becomes the suffix of the generated test's name, so it has to be unique and made of
// letters, digits and underscores.
struct VerbCase {
  const char* name;
  ConversationPatch patch;
  const char* verb;
};

class PatchVerbTest : public ::testing::TestWithParam<VerbCase> {};

TEST_P(PatchVerbTest, NamesWhatThePatchDoes) {
  EXPECT_EQ(GetParam().patch.verb(), GetParam().verb);
}

// The last case sets its fields in the reverse of the spoken order, which shows that verb() fixes
// the order itself: state, archive, trash, snooze, read, then labels. A lone reason or trashed =
// false has no wording and falls back to "updated".
INSTANTIATE_TEST_SUITE_P(
    Verbs, PatchVerbTest,
    ::testing::Values(
        VerbCase{"empty", {}, "updated"},
        VerbCase{"reason_only", make([](auto& p) { p.reason = "x"; }), "updated"},
        VerbCase{"untrash_only", make([](auto& p) { p.trashed = false; }), "updated"},
        VerbCase{"your_turn", make([](auto& p) { p.state = ConversationState::needsYou; }),
                 "moved to Your turn"},
        VerbCase{"their_turn", make([](auto& p) { p.state = ConversationState::waiting; }),
                 "moved to Their turn"},
        VerbCase{"aside", make([](auto& p) { p.state = ConversationState::fyi; }), "set aside"},
        VerbCase{"done_and_read", make([](auto& p) {
                   p.state = ConversationState::done;
                   p.read = true;
                 }),
                 "marked done and marked read"},
        VerbCase{"inbox", make([](auto& p) { p.archived = false; }), "moved back to the inbox"},
        VerbCase{"trash", make([](auto& p) { p.trashed = true; }), "moved to trash"},
        VerbCase{"unsnooze",
                 make([](auto& p) { p.snoozedUntil = ConversationPatch::distantPast(); }),
                 "brought back"},
        VerbCase{"snooze", make([](auto& p) { p.snoozedUntil = dateFromSeconds(2e9); }),
                 "put off until later"},
        VerbCase{"everything_in_order", make([](auto& p) {
                   p.removeLabels = {"old"};
                   p.addLabels = {"a", "b"};
                   p.read = false;
                   p.archived = true;
                   p.trashed = true;
                   p.snoozedUntil = dateFromSeconds(2e9);
                   p.state = ConversationState::fyi;
                 }),
                 "set aside and archived and moved to trash and put off until later and marked "
                 "unread and labeled a, b and removed old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversationPatchTest, ReadOnlyIsExactlyMarkRead) {
  EXPECT_TRUE(make([](auto& p) { p.read = true; }).isReadOnly());
  EXPECT_FALSE(make([](auto& p) { p.read = false; }).isReadOnly());
  EXPECT_FALSE(make([](auto& p) {
                 p.read = true;
                 p.addLabels = {"x"};
               }).isReadOnly());
  // An empty patch is not a read-only one; read has to be set to true.
  EXPECT_FALSE(ConversationPatch().isReadOnly());
}

TEST(ConversationPatchTest, JsonLeavesOutEmptyOptionalsAndRequiresTheLabelLists) {
  const auto patch = make([](auto& p) {
    p.state = ConversationState::needsYou;
    // An empty reason must survive encoding, because it means "clear" while a missing key means
    // "leave alone".
    p.reason = "";
    p.snoozedUntil = dateFromSeconds(1.5);
  });
  const auto j = nlohmann::json::parse(encodeJson(patch));
  // Comparing parsed values makes key order irrelevant. The label lists are written even when
  // empty, since decoding refuses a patch that lacks either one; unknown keys such as x are
  // ignored.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"state":"needs_you","reason":"","snoozedUntil":1.5,
                                         "addLabels":[],"removeLabels":[]})"));
  EXPECT_EQ(decodeJson<ConversationPatch>(j.dump()), patch);
  EXPECT_FALSE(tryDecodeJson<ConversationPatch>(R"({"addLabels":[]})"));
  EXPECT_FALSE(tryDecodeJson<ConversationPatch>(R"({"removeLabels":[]})"));
  EXPECT_TRUE(tryDecodeJson<ConversationPatch>(R"({"addLabels":[],"removeLabels":[],"x":1})"));
}

}  // namespace
}  // namespace norl
