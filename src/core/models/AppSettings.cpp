#include "core/models/AppSettings.h"

#include <algorithm>

#include "core/util/Text.h"

namespace norl {

namespace {
// Spaces and tabs only: a line break is kept, as a name the owner typed.
std::string_view trimSpacesAndTabs(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}
}  // namespace

std::optional<std::string> RoutineSettings::effectiveSortModel() const {
  if (sortModel) {
    const auto trimmed = trimSpacesAndTabs(*sortModel);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (client == AgentClient::claudeCode) return std::string("haiku");
  return std::nullopt;
}

int64_t AppSettings::returnDays() const {
  const int64_t days = routine ? routine->returnDays : RoutineSettings().returnDays;
  return std::max<int64_t>(days, 1);
}

bool AppSettings::allowsRemoteContent(std::string_view fromAddress) const {
  if (!remoteContentSenders) return false;
  const std::string lowered = text::toLower(fromAddress);
  return std::find(remoteContentSenders->begin(), remoteContentSenders->end(), lowered) !=
         remoteContentSenders->end();
}

void toJson(JsonOut& out, const SendingRules& v) {
  out.put("askBeforeSend", v.askBeforeSend)
      .put("newRecipientsWait", v.newRecipientsWait)
      .put("undoSeconds", v.undoSeconds)
      .put("sendCapPerHour", v.sendCapPerHour)
      .put("changeCapPerHour", v.changeCapPerHour);
}

void fromJson(const JsonIn& in, SendingRules& v) {
  v.askBeforeSend = in.get<bool>("askBeforeSend");
  v.newRecipientsWait = in.get<bool>("newRecipientsWait");
  v.undoSeconds = in.get<int64_t>("undoSeconds");
  v.sendCapPerHour = in.get<int64_t>("sendCapPerHour");
  v.changeCapPerHour = in.get<int64_t>("changeCapPerHour");
}

void toJson(JsonOut& out, const HandoffSettings& v) {
  out.put("client", v.client)
      .put("allowedServers", v.allowedServers)
      .put("maxConcurrent", v.maxConcurrent)
      .put("timeoutMinutes", v.timeoutMinutes)
      .put("model", v.model)
      .put("level", v.level);
}

// Settings stored before a key existed read its default; a present key of the wrong shape fails.
void fromJson(const JsonIn& in, HandoffSettings& v) {
  const HandoffSettings d;
  v.client = in.getOr("client", d.client);
  v.allowedServers = in.getOr("allowedServers", d.allowedServers);
  v.maxConcurrent = in.getOr("maxConcurrent", d.maxConcurrent);
  v.timeoutMinutes = in.getOr("timeoutMinutes", d.timeoutMinutes);
  v.model = in.opt<std::string>("model");
  v.level = in.getOr("level", d.level);
}

void toJson(JsonOut& out, const RoutineSettings& v) {
  out.put("enabled", v.enabled)
      .put("client", v.client)
      .put("level", v.level)
      .put("sortModel", v.sortModel)
      .put("returnDays", v.returnDays)
      .put("offerDismissed", v.offerDismissed);
}

void fromJson(const JsonIn& in, RoutineSettings& v) {
  const RoutineSettings d;
  v.enabled = in.getOr("enabled", d.enabled);
  v.client = in.getOr("client", d.client);
  v.level = in.getOr("level", d.level);
  v.sortModel = in.opt<std::string>("sortModel");
  v.returnDays = in.getOr("returnDays", d.returnDays);
  v.offerDismissed = in.getOr("offerDismissed", d.offerDismissed);
}

void toJson(JsonOut& out, const SourceSettings& v) {
  out.put("granolaEnabled", v.granolaEnabled)
      .put("githubEnabled", v.githubEnabled)
      .put("slackEnabled", v.slackEnabled)
      .put("intercomEnabled", v.intercomEnabled)
      .put("intercomHost", v.intercomHost)
      .put("intercomAppId", v.intercomAppId)
      .put("intercomAdminId", v.intercomAdminId)
      .put("slackUserId", v.slackUserId)
      .put("slackTeamId", v.slackTeamId)
      .put("slackTeamName", v.slackTeamName)
      .put("slackDirectMessages", v.slackDirectMessages)
      .put("slackGroupMessages", v.slackGroupMessages)
      .put("slackMentions", v.slackMentions)
      .put("githubLogin", v.githubLogin);
}

void fromJson(const JsonIn& in, SourceSettings& v) {
  v.granolaEnabled = in.get<bool>("granolaEnabled");
  v.githubEnabled = in.get<bool>("githubEnabled");
  v.slackEnabled = in.get<bool>("slackEnabled");
  v.intercomEnabled = in.get<bool>("intercomEnabled");
  v.intercomHost = in.get<std::string>("intercomHost");
  v.intercomAppId = in.opt<std::string>("intercomAppId");
  v.intercomAdminId = in.opt<std::string>("intercomAdminId");
  v.slackUserId = in.opt<std::string>("slackUserId");
  v.slackTeamId = in.opt<std::string>("slackTeamId");
  v.slackTeamName = in.opt<std::string>("slackTeamName");
  v.slackDirectMessages = in.opt<bool>("slackDirectMessages");
  v.slackGroupMessages = in.opt<bool>("slackGroupMessages");
  v.slackMentions = in.opt<bool>("slackMentions");
  v.githubLogin = in.opt<std::string>("githubLogin");
}

void toJson(JsonOut& out, const AppSettings& v) {
  out.put("id", v.id)
      .put("rules", v.rules)
      .put("handoff", v.handoff)
      .put("sources", v.sources)
      .put("serverPort", v.serverPort)
      .put("serverEnabled", v.serverEnabled)
      .put("dockBadge", v.dockBadge)
      .put("launchAtLogin", v.launchAtLogin)
      .put("onboardingDone", v.onboardingDone)
      .put("demoMode", v.demoMode)
      .put("googleClientId", v.googleClientId)
      .put("remoteContentSenders", v.remoteContentSenders)
      .put("routine", v.routine);
}

void fromJson(const JsonIn& in, AppSettings& v) {
  v.id = in.get<std::string>("id");
  v.rules = in.get<SendingRules>("rules");
  v.handoff = in.get<HandoffSettings>("handoff");
  v.sources = in.get<SourceSettings>("sources");
  v.serverPort = in.get<int64_t>("serverPort");
  v.serverEnabled = in.get<bool>("serverEnabled");
  v.dockBadge = in.get<bool>("dockBadge");
  v.launchAtLogin = in.get<bool>("launchAtLogin");
  v.onboardingDone = in.get<bool>("onboardingDone");
  v.demoMode = in.get<bool>("demoMode");
  v.googleClientId = in.opt<std::string>("googleClientId");
  v.remoteContentSenders = in.opt<std::vector<std::string>>("remoteContentSenders");
  v.routine = in.opt<RoutineSettings>("routine");
}

}  // namespace norl
