/*
 * Connects sources from pasted tokens or browser and device sign-ins, and disconnects them again.
 * Pasted and GitHub tokens pass through connect(), which checks them with the source's catalog
 * entry and hands them to storeConnection(). Slack's browser grant goes through completeSlack()
 * and Granola's is stored by its own method. In each path the credential is obtained and checked
 * first, then kept in the credential store, and only then is the source switched on in the
 * settings. A Slack approval that comes late arrives on another thread, guarded by the shared
 * Presence.
 */
#include "sources/SourceConnector.h"

#include <algorithm>

#include "core/models/ContextChip.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "sources/SourceFactory.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/TodayItemSync.h"
#include "sources/github/GitHubDeviceFlow.h"
#include "sources/granola/GranolaAuth.h"
#include "sources/granola/GranolaMCP.h"
#include "sources/slack/SlackSource.h"

namespace norl {
namespace {

// Pasted text often brings a line break or spaces along: " ab c\n" becomes "ab c". Blanks inside
// are kept, and text of nothing but blanks becomes empty, which connect() rejects.
std::string trimmed(const std::string& text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t start = 0;
  size_t end = text.size();
  while (start < end && blank(text[start])) ++start;
  while (end > start && blank(text[end - 1])) --end;
  return text.substr(start, end - start);
}

bool isConnectable(SourceKind kind) {
  return std::find(SourceFactory::connectable.begin(), SourceFactory::connectable.end(), kind) !=
         SourceFactory::connectable.end();
}

}  // namespace

SourceConnector::SourceConnector(NorlStore& store, SourceContext context, SourceCatalog catalog,
                                 SlackAuthCallbacks& slackCallbacks)
    : slackClientId(SlackSource::defaultClientId()),
      granolaCallbacks(&GranolaAuth::callbacks()),
      store_(store),
      context_(std::move(context)),
      catalog_(std::move(catalog)),
      slackCallbacks_(slackCallbacks),
      presence_(std::make_shared<Presence>()) {
  deviceFlowSleep = [this](double seconds, std::stop_token stop) {
    if (!context_.monotonic->sleep(seconds, stop)) throw Cancelled();
  };
  presence_->connector = this;
  // The callbacks object can outlive the connector and keeps this function, so it holds only a
  // weak pointer to the presence. The presence mutex stays locked while the late sign-in runs,
  // which keeps the connector from being destroyed halfway through it.
  slackCallbacks_.lateCompletion = [presence = std::weak_ptr<Presence>(presence_)](
                                       const std::string& code, const std::string& verifier) {
    const auto alive = presence.lock();
    if (!alive) return;
    std::lock_guard lock(alive->mutex);
    if (alive->connector) alive->connector->finishLateSlackSignIn(code, verifier);
  };
}

// Blocks until a late sign-in that is already running has finished; one that starts afterwards
// finds no connector and does nothing. Since onLateSlackConnect is called on that path with the
// mutex held, it must not destroy the connector.
SourceConnector::~SourceConnector() {
  std::lock_guard lock(presence_->mutex);
  presence_->connector = nullptr;
}

// A missing function, no id and an empty id all mean that only pasted tokens work.
bool SourceConnector::slackBrowserSignInAvailable() const {
  const auto id = slackClientId ? slackClientId() : std::nullopt;
  return id && !id->empty();
}

// Overwrites the whole identity, so a missing team id or name also clears the one of an earlier
// workspace. The removed keys hold what was noted under the previous connection, including its
// needs-sign-in reason, and would otherwise carry over to the new one.
void SourceConnector::prepareSlack(const std::string& userId,
                                   const std::optional<std::string>& teamId,
                                   const std::optional<std::string>& teamName) {
  store_.updateSettings([&](AppSettings& s) {
    s.sources.slackEnabled = true;
    s.sources.slackUserId = userId;
    s.sources.slackTeamId = teamId;
    s.sources.slackTeamName = teamName;
  });
  for (const char* key : {"slack.mentionMethod", "slack.repliesBlocked.C", "slack.repliesBlocked.G",
                          "slack.repliesBlocked.D", "sources.needsSignIn.slack"})
    store_.removeValue(key);
}

// Everything that can reject the grant comes before the save, so a refused grant leaves the
// existing connection as it was. When the grant lists no scopes, the scope check is skipped.
std::string SourceConnector::completeSlack(const SlackGrant& grant) {
  if (grant.scope) {
    const auto missing = SlackSource::missingScopes(*grant.scope).required;
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += (names.empty() ? "" : ",") + m;
      Log::sources.error("slack sign-in granted without %{public}s", names);
      throw ProviderError::failed(
          "Slack did not grant everything Norl needs to read your messages. Try again and allow "
          "all of it.");
    }
  }
  std::string userId;
  std::optional<std::string> teamId = grant.teamId;
  std::optional<std::string> teamName = grant.teamName;
  // Slack is asked for the identity unless the grant names both the user and the team. The user id
  // then comes from that answer, while a team id or name already in the grant is kept. A missing
  // team name alone does not cause the request; the confirmation is then just "Connected".
  if (grant.userId && grant.teamId) {
    userId = *grant.userId;
  } else {
    const auto identity = SlackSource::validate(grant.accessToken, context_);
    userId = identity.userId;
    if (!teamId) teamId = identity.teamId;
    if (!teamName) teamName = identity.team;
  }
  // The tokens go in before the settings: if saving throws, Slack is not switched on without a
  // token.
  SlackTokens::save(grant, *context_.credentials, context_.now());
  prepareSlack(userId, teamId, teamName);
  Log::sources.info("slack connected in the browser");
  return teamName ? "Connected to " + *teamName : "Connected";
}

std::string SourceConnector::connectSlackInBrowser(const OpenURL& openURL, std::stop_token stop) {
  const auto id = slackClientId ? slackClientId() : std::nullopt;
  if (!id || id->empty())
    throw ProviderError::failed(
        "This copy of Norl cannot connect Slack in the browser. Use a token instead.");
  return completeSlack(
      SlackOAuth::signIn(*id, context_, slackCallbacks_, SlackOAuth::signInTimeout, openURL, stop));
}

// Runs on a thread that has no caller to report to, and an exception leaving it would end the
// program. Errors are therefore caught here and passed on as an exception_ptr, which keeps their
// type for the receiver.
void SourceConnector::finishLateSlackSignIn(const std::string& code, const std::string& verifier) {
  const auto id = slackClientId ? slackClientId() : std::nullopt;
  if (!id || id->empty()) return;
  try {
    const std::string confirmation =
        completeSlack(SlackOAuth::exchange(code, verifier, *id, context_));
    Log::sources.info("slack connected from a late approval");
    if (onLateSlackConnect) onLateSlackConnect(confirmation);
  } catch (const std::exception& e) {
    Log::sources.error("slack late approval could not connect: %{public}s", e.what());
    if (onLateSlackConnect) onLateSlackConnect(std::current_exception());
  }
}

// The code must be shown before the polling starts, because the token is issued only once the
// owner has entered that code at GitHub. The token then takes the same path as a pasted one, so it
// is checked and stored by the same rules.
std::string SourceConnector::connectGitHub(const ShowCode& showCode, std::stop_token stop) {
  const std::string clientId = GitHubDeviceFlow::clientId();
  const auto code = GitHubDeviceFlow::requestCode(clientId, context_, stop);
  showCode(code.userCode, code.verificationURL);
  const std::string token =
      GitHubDeviceFlow::waitForToken(code, clientId, context_, deviceFlowSleep, stop);
  std::string confirmation = connect(SourceKind::github, token);
  Log::sources.info("github connected with the device flow");
  return confirmation;
}

// Signs in, tries the new token with a small search, then stores it. An exception from the sign-in
// or the trial leaves the stored credentials and settings untouched.
std::string SourceConnector::connectGranolaInBrowser(const OpenURL& openURL, std::stop_token stop) {
  const auto [clientId, grant] =
      GranolaAuth::signIn(context_, *granolaCallbacks, GranolaAuth::signInTimeout, openURL, stop);
  // The new token must work before anything is stored.
  GranolaMCPClient client(context_, grant.accessToken);
  client.initialize();
  // Asks for a single meeting, since only two things matter: that the call succeeds and that its
  // text may name the connected account, which the confirmation uses below.
  const std::string text = client.call("search_meetings", {{"limit", 1}, {"max_participants", 0}});
  const Date now = context_.now();
  auto& credentials = *context_.credentials;
  credentials.setSecret(clientId, std::string(GranolaAuth::clientSecret));
  credentials.setToken(grant.accessToken, SourceKind::granola);
  if (grant.refreshToken && !grant.refreshToken->empty())
    credentials.setSecret(*grant.refreshToken, std::string(GranolaAuth::refreshSecret));
  // The grant gives a lifetime, but a point in time is stored: at second 1000 with 3600 to live,
  // the secret reads 4600. Without a lifetime the old expiry is deleted, as it would otherwise be
  // applied to the new token.
  if (grant.expiresIn)
    credentials.setSecret(SourceText::decimal(toSeconds(now) + *grant.expiresIn),
                          std::string(GranolaAuth::expirySecret));
  else
    credentials.deleteSecret(std::string(GranolaAuth::expirySecret));
  store_.updateSettings([](AppSettings& s) { s.sources.granolaEnabled = true; });
  // The bookmark of an earlier connection goes, so that it does not carry over to the account
  // connected now.
  store_.removeValue("granola.highWater");
  store_.removeValue(SourceState::key(SourceKind::granola));
  Log::sources.info("granola connected in the browser");
  if (const auto email = GranolaMCPText::connectedEmail(text)) return "Connected as " + *email;
  return "Connected to Granola";
}

// disconnect() deletes exactly these names besides the token, so a secret that a source starts to
// keep must be added here or it stays behind after a disconnect.
std::vector<std::string> SourceConnector::secretNames(SourceKind kind) {
  switch (kind) {
    case SourceKind::slack:
      return {"source.slack.refresh", "source.slack.expiry"};
    case SourceKind::granola:
      return {"source.granola.client", "source.granola.refresh", "source.granola.expiry"};
    default:
      return {};
  }
}

// The cheap checks run first: a kind that cannot be connected and an empty paste both fail before
// the service is contacted.
std::string SourceConnector::connect(SourceKind kind, const std::string& credential) {
  const std::string token = trimmed(credential);
  const std::string name(title(kind));
  // A kind outside the connectable list is treated as absent even if the catalog has an entry for
  // it.
  const SourceEntry* entry = isConnectable(kind) ? catalog_.find(kind) : nullptr;
  if (!entry || !entry->check) throw ProviderError::failed(name + " has nothing to connect");
  const std::string label = credentialHelp(kind).label;
  if (token.empty()) throw ProviderError::failed("Paste the " + label + " first");

  ConnectPlan plan;
  try {
    plan = entry->check(token, context_);
  } catch (const ProviderError& e) {
    // Only a refused credential gets the friendlier wording. Other provider errors pass through
    // unchanged, so a failure of another sort is not blamed on the token.
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    throw ProviderError::needsSignIn(name + " did not accept this " + label +
                                     ". Check it and try again.");
  }
  storeConnection(kind, token, plan);
  Log::sources.info("%{public}s connected", enumText(kind));
  return plan.confirmation;
}

void SourceConnector::storeConnection(SourceKind kind, const std::string& token,
                                      const ConnectPlan& plan) {
  // The token first: when the keyring refuses it, nothing else has changed.
  context_.credentials->setToken(token, kind);
  // The identity and the switch change in one update, so the source is not seen as on with the
  // previous identity. The switch is set last and holds whatever the plan's function did.
  store_.updateSettings([&](AppSettings& s) {
    if (plan.settings) plan.settings(s.sources);
    setSourceEnabled(s.sources, kind, true);
  });
  for (const auto& key : plan.removeValues) store_.removeValue(key);
  for (const auto& name : plan.deleteSecrets) context_.credentials->deleteSecret(name);
  store_.removeValue(SourceState::key(kind));
}

// Order matters: the credentials and the switch go first, and the cleanup of items comes last, so
// a failure there still leaves the source disconnected.
void SourceConnector::disconnect(SourceKind kind) {
  context_.credentials->deleteToken(kind);
  for (const auto& name : secretNames(kind)) context_.credentials->deleteSecret(name);
  store_.updateSettings([kind](AppSettings& s) { setSourceEnabled(s.sources, kind, false); });
  store_.removeValue(SourceState::key(kind));
  // Matching on this actor spares entries that came from the source but were added by someone
  // else, such as the owner.
  const Actor owner = TodayItemSync::actor(kind);
  // The first failure ends the cleanup: entries not yet reached stay in the store, and the error
  // is only logged.
  try {
    for (const auto& item : store_.all<TodayItem>(true))
      if (item.source == kind && item.addedBy == owner) store_.remove<TodayItem>(item.id);
    for (const auto& chip : store_.all<ContextChip>())
      if (chip.addedBy == owner) store_.remove<ContextChip>(chip.id);
  } catch (const std::exception& e) {
    Log::sources.error("%{public}s disconnect cleanup failed: %{public}s", enumText(kind),
                       e.what());
  }
  Log::sources.info("%{public}s disconnected", enumText(kind));
}

// The switch is tested first, so the credential store is not read for a source that is off.
bool SourceConnector::isConnected(SourceKind kind) {
  if (!isConnectable(kind)) return false;
  return isSourceEnabled(store_.settings().sources, kind) &&
         context_.credentials->token(kind).has_value();
}

// connect() builds its error messages from the label, as in "Paste the GitHub token first", so a
// label must read well in the middle of a sentence.
SourceConnecting::CredentialHelp SourceConnector::credentialHelp(SourceKind kind) {
  switch (kind) {
    case SourceKind::github:
      return {"GitHub token", "Personal access token (classic) with the notifications scope",
              "https://github.com/settings/tokens/new?scopes=notifications&description=Norl"};
    case SourceKind::slack:
      return {"Slack user token",
              "User OAuth token (xoxp-...) of a Slack app you create for your own workspace (do "
              "not distribute it). User token scopes: im:read, im:history, mpim:read, "
              "channels:read, groups:read, users:read, search:read. Add channels:history, "
              "groups:history and mpim:history so Norl can tell when you already answered a "
              "mention.",
              "https://api.slack.com/apps"};
    case SourceKind::intercom:
      return {"Intercom access token",
              "Access token of an app in the Intercom Developer Hub with these permissions: read "
              "conversations, read admins, read users and companies",
              "https://developers.intercom.com/docs/build-an-integration/learn-more/"
              "authentication"};
    case SourceKind::granola:
      return {"Granola API key",
              "API key from Granola > Settings > Connectors > API keys (Business plan)",
              "https://docs.granola.ai/introduction"};
    // These kinds take no credential. They are listed without a default so that a compiler that
    // checks enum switches can point out a newly added kind.
    case SourceKind::mail:
    case SourceKind::calendar:
    case SourceKind::agent:
      break;
  }
  return {std::string(title(kind)), "Nothing to connect", ""};
}

}  // namespace norl
