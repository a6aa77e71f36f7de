#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/AgentClient.h"
#include "core/models/AgentLevel.h"
#include "core/util/Json.h"

namespace norl {

// The undo window and the limits that keep what agents send and change safe.
struct SendingRules {
  bool askBeforeSend = false;
  bool newRecipientsWait = true;
  int64_t undoSeconds = 10;
  int64_t sendCapPerHour = 30;
  int64_t changeCapPerHour = 200;

  bool operator==(const SendingRules&) const = default;
};

// How hand-offs to agent programs run. Every key may be missing in stored settings written before
// it existed; a missing key reads as its default.
struct HandoffSettings {
  AgentClient client = AgentClient::claudeCode;
  std::vector<std::string> allowedServers;
  int64_t maxConcurrent = 3;
  int64_t timeoutMinutes = 10;
  std::optional<std::string> model;
  AgentLevel level = AgentLevel::draft;

  // The levels offered for hand-offs: a plain hand-off never sends.
  static constexpr std::array levelChoices{AgentLevel::read, AgentLevel::draft};

  // The level runs get: read stays read, anything higher becomes draft.
  [[nodiscard]] AgentLevel runLevel() const {
    return level == AgentLevel::read ? AgentLevel::read : AgentLevel::draft;
  }

  bool operator==(const HandoffSettings&) const = default;
};

// The background sorting routine. Keys may be missing, as for HandoffSettings.
struct RoutineSettings {
  bool enabled = false;
  AgentClient client = AgentClient::claudeCode;
  AgentLevel level = AgentLevel::draft;
  std::optional<std::string> sortModel;
  int64_t returnDays = 3;
  bool offerDismissed = false;

  // The owner's model trimmed of spaces and tabs; else "haiku" for Claude Code and absent for the
  // others (their program picks its own default).
  [[nodiscard]] std::optional<std::string> effectiveSortModel() const;

  bool operator==(const RoutineSettings&) const = default;
};

inline constexpr std::string_view kDefaultIntercomHost = "https://api.intercom.io";

// Which sources are connected, with the identities learned when connecting.
struct SourceSettings {
  bool granolaEnabled = false;
  bool githubEnabled = false;
  bool slackEnabled = false;
  bool intercomEnabled = false;
  std::string intercomHost{kDefaultIntercomHost};
  std::optional<std::string> intercomAppId;
  std::optional<std::string> intercomAdminId;
  std::optional<std::string> slackUserId;
  std::optional<std::string> slackTeamId;
  std::optional<std::string> slackTeamName;
  std::optional<bool> slackDirectMessages;
  std::optional<bool> slackGroupMessages;
  std::optional<bool> slackMentions;
  std::optional<std::string> githubLogin;

  // The Slack switches count as on until the owner turns them off.
  [[nodiscard]] bool showsSlackDirectMessages() const { return slackDirectMessages.value_or(true); }
  [[nodiscard]] bool showsSlackGroupMessages() const { return slackGroupMessages.value_or(true); }
  [[nodiscard]] bool showsSlackMentions() const { return slackMentions.value_or(true); }

  bool operator==(const SourceSettings&) const = default;
};

// The one settings document. Readers get it from the store, which gives AppSettings() when it is
// missing or unreadable; writers change it only through the store's settings update.
struct AppSettings {
  static constexpr std::string_view kind = "settings";
  static constexpr std::string_view kId = "app";
  static constexpr int64_t kDefaultServerPort = 4317;
  static constexpr int64_t kDemoServerPort = 4318;

  std::string id{kId};
  SendingRules rules;
  HandoffSettings handoff;
  SourceSettings sources;
  int64_t serverPort = kDefaultServerPort;
  bool serverEnabled = true;
  bool dockBadge = true;
  bool launchAtLogin = false;
  bool onboardingDone = false;
  bool demoMode = false;
  std::optional<std::string> googleClientId;
  std::optional<std::vector<std::string>> remoteContentSenders;
  std::optional<RoutineSettings> routine;

  [[nodiscard]] std::optional<std::string> parentId() const { return std::nullopt; }
  [[nodiscard]] double sortKey() const { return 0; }
  [[nodiscard]] std::string searchText() const { return {}; }

  // The routine's settings, or its defaults before it was ever set.
  [[nodiscard]] RoutineSettings routineSettings() const {
    return routine.value_or(RoutineSettings());
  }
  // Days before unanswered waiting mail comes back to the owner: the routine's value, at least 1.
  [[nodiscard]] int64_t returnDays() const;
  // Whether remote content of this sender shows without asking. The address is lower-cased; the
  // stored entries are compared as they are.
  [[nodiscard]] bool allowsRemoteContent(std::string_view fromAddress) const;
};

void toJson(JsonOut& out, const SendingRules& v);
void fromJson(const JsonIn& in, SendingRules& v);
void toJson(JsonOut& out, const HandoffSettings& v);
void fromJson(const JsonIn& in, HandoffSettings& v);
void toJson(JsonOut& out, const RoutineSettings& v);
void fromJson(const JsonIn& in, RoutineSettings& v);
void toJson(JsonOut& out, const SourceSettings& v);
void fromJson(const JsonIn& in, SourceSettings& v);
void toJson(JsonOut& out, const AppSettings& v);
void fromJson(const JsonIn& in, AppSettings& v);

}  // namespace norl
