/*
 * Pins the default settings, their stored form and the values derived from them. Decoding is
 * tolerant in some sections and strict in others, and a single bad section makes the whole
 * document fail to decode. The later tests cover the accessors that limit or clean up a stored
 * value when it is read: the run level, the sort model, the return days and the remote content
 * senders.
 */
#include <gtest/gtest.h>

#include "core/models/AppSettings.h"
#include "core/models/Document.h"

namespace norl {
namespace {

static_assert(Document<AppSettings>);

// Parsed back so that comparisons look at keys and values, not at key order or spacing.
nlohmann::json encoded(const AppSettings& s) {
  return nlohmann::json::parse(encodeJson(s));
}

TEST(AppSettings, DefaultsEncodeExactly) {
  const auto expected = nlohmann::json::parse(R"({
    "id": "app",
    "rules": {"askBeforeSend": false, "newRecipientsWait": true, "undoSeconds": 10,
              "sendCapPerHour": 30, "changeCapPerHour": 200},
    "handoff": {"client": "claudeCode", "allowedServers": [], "maxConcurrent": 3,
                "timeoutMinutes": 10, "level": "draft"},
    "sources": {"granolaEnabled": false, "githubEnabled": false, "slackEnabled": false,
                "intercomEnabled": false, "intercomHost": "https://api.intercom.io"},
    "serverPort": 4317, "serverEnabled": true, "dockBadge": true, "launchAtLogin": false,
    "onboardingDone": false, "demoMode": false})");
  // Unset optional parts such as routine, slackMentions and googleClientId have no key at all, so
  // an extra null would fail here too.
  EXPECT_EQ(encoded(AppSettings()), expected);
  EXPECT_EQ(AppSettings::kind, "settings");
  EXPECT_EQ(AppSettings().searchText(), "");
}

TEST(AppSettings, EveryFieldRoundTrips) {
  AppSettings s;
  // Filled by position, so the order of the members matters. The 0 and -1 show that storing
  // doesn't clamp unusual numbers.
  s.rules = {true, false, 0, -1, 5};
  s.handoff.client = AgentClient::codex;
  s.handoff.allowedServers = {"linear", "notion"};
  s.handoff.maxConcurrent = 0;
  s.handoff.model = "o3";
  s.handoff.level = AgentLevel::read;
  s.sources.slackEnabled = true;
  s.sources.intercomHost = "https://api.eu.intercom.io";
  s.sources.slackMentions = false;
  s.sources.githubLogin = "owner";
  s.serverPort = 4318;
  s.demoMode = true;
  // The surrounding spaces must survive: encoding and decoding don't trim.
  s.googleClientId = " id.apps ";
  s.remoteContentSenders = std::vector<std::string>{"news@example.com"};
  s.routine = RoutineSettings{true, AgentClient::codex, AgentLevel::send, "gpt", 0, true};

  const auto back = decodeJson<AppSettings>(encodeJson(s));
  EXPECT_EQ(back.rules, s.rules);
  EXPECT_EQ(back.handoff, s.handoff);
  EXPECT_EQ(back.sources, s.sources);
  EXPECT_EQ(back.routine, s.routine);
  EXPECT_EQ(back.serverPort, 4318);
  EXPECT_TRUE(back.demoMode);
  EXPECT_EQ(back.googleClientId, " id.apps ");
  EXPECT_EQ(back.remoteContentSenders, s.remoteContentSenders);
}

// Stored settings written by earlier versions: which missing keys read as defaults, and which
// make the whole document unreadable (the store then gives AppSettings()).
TEST(AppSettings, TolerantDecoding) {
  // Replaces a whole top-level section, so any inner key left out of the value is really missing
  // and not filled from the defaults by the test itself.
  auto withPart = [](const char* key, const char* value) {
    auto j = encoded(AppSettings());
    j[key] = nlohmann::json::parse(value);
    return j.dump();
  };
  auto without = [](const char* key) {
    auto j = encoded(AppSettings());
    j.erase(key);
    return j.dump();
  };

  // handoff and routine fill in each missing inner key from their defaults, so an empty object
  // equals a default one.
  EXPECT_EQ(decodeJson<AppSettings>(withPart("handoff", "{}")).handoff, HandoffSettings());
  EXPECT_EQ(decodeJson<AppSettings>(withPart("routine", "{}")).routine, RoutineSettings());
  // A null inner key counts as missing as well and reads as the default, 3.
  EXPECT_EQ(decodeJson<AppSettings>(withPart("handoff", R"({"maxConcurrent":null})"))
                .handoff.maxConcurrent,
            3);
  EXPECT_EQ(
      decodeJson<AppSettings>(withPart("handoff", R"({"level":"read","allowedServers":["x"]})"))
          .handoff,
      (HandoffSettings{AgentClient::claudeCode, {"x"}, 3, 10, std::nullopt, AgentLevel::read}));
  // A null routine means no routine settings, unlike {}, which gives a default set.
  EXPECT_FALSE(decodeJson<AppSettings>(withPart("routine", "null")).routine.has_value());

  const auto noMentions = decodeJson<AppSettings>(
      withPart("sources", R"({"granolaEnabled":false,"githubEnabled":false,"slackEnabled":true,
                     "intercomEnabled":false,"intercomHost":"https://h"})"));
  // The missing key stays unset in the decoded value, and only the accessor treats it as true. An
  // explicit false hides mentions but leaves direct messages on.
  EXPECT_TRUE(noMentions.sources.showsSlackMentions());
  EXPECT_FALSE(noMentions.sources.slackMentions.has_value());
  const auto mentionsOff = decodeJson<AppSettings>(
      withPart("sources", R"({"granolaEnabled":false,"githubEnabled":false,"slackEnabled":true,
                     "intercomEnabled":false,"intercomHost":"https://h","slackMentions":false})"));
  EXPECT_FALSE(mentionsOff.sources.showsSlackMentions());
  EXPECT_TRUE(mentionsOff.sources.showsSlackDirectMessages());

  struct Row {
    const char* name;
    std::string json;
  };
  // Tolerance stops at wrong values: a present key of the wrong type or with an unknown text fails
  // even in handoff and routine. The rules section has no fallback for missing keys, sources needs
  // its intercomHost, and top-level keys such as handoff, demoMode and id must be present.
  const Row failures[] = {
      {"rules empty", withPart("rules", "{}")},
      {"rules without undoSeconds",
       withPart("rules", R"({"askBeforeSend":false,"newRecipientsWait":true,"sendCapPerHour":30,
                             "changeCapPerHour":200})")},
      {"sources without intercomHost",
       withPart("sources", R"({"granolaEnabled":false,"githubEnabled":false,"slackEnabled":false,
                               "intercomEnabled":false})")},
      {"handoff level not a level", withPart("handoff", R"({"level":"admin"})")},
      {"handoff client of the wrong case", withPart("handoff", R"({"client":"ClaudeCode"})")},
      {"handoff maxConcurrent of the wrong type", withPart("handoff", R"({"maxConcurrent":"3"})")},
      {"routine returnDays fractional", withPart("routine", R"({"returnDays":2.5})")},
      {"routine not an object", withPart("routine", "[]")},
      {"handoff missing", without("handoff")},
      {"demoMode missing", without("demoMode")},
      {"id missing", without("id")},
      {"serverPort null", withPart("serverPort", "null")},
      {"remote senders not strings", withPart("remoteContentSenders", "[1]")},
  };
  for (const auto& r : failures) {
    EXPECT_FALSE(tryDecodeJson<AppSettings>(r.json).has_value()) << r.name;
  }
}

TEST(AppSettings, RunLevelAndChoices) {
  // The first value is the chosen level, the second the one a run gets. send is lowered to draft,
  // so a stored send never lets a handoff run send.
  const std::pair<AgentLevel, AgentLevel> rows[] = {{AgentLevel::read, AgentLevel::read},
                                                    {AgentLevel::draft, AgentLevel::draft},
                                                    {AgentLevel::send, AgentLevel::draft}};
  for (auto [chosen, run] : rows) {
    HandoffSettings h;
    h.level = chosen;
    EXPECT_EQ(h.runLevel(), run) << enumText(chosen);
  }
  // Only the levels that a run can have are offered, which is why send is missing.
  EXPECT_EQ(std::vector(HandoffSettings::levelChoices.begin(), HandoffSettings::levelChoices.end()),
            (std::vector{AgentLevel::read, AgentLevel::draft}));
}

TEST(AppSettings, EffectiveSortModel) {
  struct Row {
    const char* name;
    AgentClient client;
    std::optional<std::string> sortModel;
    std::optional<std::string> expected;
  };
  // Spaces and tabs are trimmed from both ends, so " \tgpt-5 \t" gives "gpt-5". If nothing
  // remains, claudeCode falls back to "haiku" and codex gets no model. A line break isn't trimmed,
  // so "\n" counts as a model name and doesn't trigger the fallback.
  const Row rows[] = {
      {"trimmed", AgentClient::codex, " \tgpt-5 \t", "gpt-5"},
      {"blank falls back to haiku", AgentClient::claudeCode, "  \t ", "haiku"},
      {"blank for codex", AgentClient::codex, "   ", std::nullopt},
      {"absent for codex", AgentClient::codex, std::nullopt, std::nullopt},
      {"absent for claude code", AgentClient::claudeCode, std::nullopt, "haiku"},
      {"line break is kept", AgentClient::claudeCode, "\n", "\n"},
      {"inner spaces kept", AgentClient::claudeCode, " my model ", "my model"},
  };
  for (const auto& r : rows) {
    RoutineSettings s;
    s.client = r.client;
    s.sortModel = r.sortModel;
    EXPECT_EQ(s.effectiveSortModel(), r.expected) << r.name;
  }
}

TEST(AppSettings, ReturnDaysHasALowerBoundOfOne) {
  AppSettings s;
  // Without routine settings the default of 3 days applies.
  EXPECT_EQ(s.returnDays(), 3);
  EXPECT_EQ(s.routineSettings(), RoutineSettings());
  // Values below 1 read as 1, so 0 and -5 both give 1, while 7 passes unchanged.
  for (auto [stored, read] : {std::pair<int64_t, int64_t>{0, 1}, {-5, 1}, {7, 7}}) {
    s.routine = RoutineSettings();
    s.routine->returnDays = stored;
    EXPECT_EQ(s.returnDays(), read) << stored;
  }
}

TEST(AppSettings, AllowsRemoteContent) {
  AppSettings s;
  EXPECT_FALSE(s.allowsRemoteContent("ann@example.com"));
  s.remoteContentSenders = std::vector<std::string>{"ann@example.com", "Bob@Example.com"};
  EXPECT_TRUE(s.allowsRemoteContent("ann@example.com"));
  EXPECT_TRUE(s.allowsRemoteContent("AnN@ExAmple.COM"));
  EXPECT_FALSE(s.allowsRemoteContent("ann@example.org"));
  EXPECT_FALSE(s.allowsRemoteContent("Bob@Example.com"));
  EXPECT_FALSE(s.allowsRemoteContent("bob@example.com"));
  // Unicode lower-casing, not ASCII only.
  s.remoteContentSenders->push_back("\u00e9mile@example.com");
  // The capital U+00C9 has to become the stored U+00E9, which ASCII lower-casing would leave
  // alone.
  EXPECT_TRUE(s.allowsRemoteContent("\u00c9MILE@example.com"));
}

}  // namespace
}  // namespace norl
