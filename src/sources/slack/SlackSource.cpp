#include "sources/slack/SlackSource.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SlackAuthCallbacks.h"
#include "sources/SourceText.h"

namespace norl {
namespace {

bool isBlank(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

}  // namespace

std::string SlackSource::trimBlanks(std::string_view text) {
  std::u32string s = text::scalars(text);
  size_t start = 0;
  size_t end = s.size();
  while (start < end && isBlank(s[start])) ++start;
  while (end > start && isBlank(s[end - 1])) --end;
  return text::fromScalars(std::u32string_view(s).substr(start, end - start));
}

namespace {

bool allNumbers(std::u32string_view text) {
  for (const char32_t c : text)
    if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) == 0) return false;
  return true;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

const std::vector<std::string> kRequiredScopes{"im:read",       "im:history",  "mpim:read",
                                               "channels:read", "groups:read", "users:read",
                                               "search:read"};
const std::vector<std::string> kReplyScopes{"channels:history", "groups:history", "mpim:history"};

}  // namespace

bool SlackSource::isAuthError(std::string_view code) {
  static constexpr std::string_view codes[] = {"invalid_auth", "not_authed", "token_revoked",
                                               "token_expired", "account_inactive"};
  for (const auto c : codes)
    if (c == code) return true;
  return false;
}

bool SlackSource::isFallbackError(std::string_view code) {
  static constexpr std::string_view codes[] = {
      "missing_scope",          "not_allowed_token_type", "unknown_method",
      "method_deprecated",      "deprecated_endpoint",    "no_permission",
      "feature_not_enabled",    "access_denied",          "assistant_search_context_disabled",
      "team_access_not_granted"};
  for (const auto c : codes)
    if (c == code) return true;
  return false;
}

SlackSource::SlackSource(SourceContext context, SlackRateBudget& budget,
                         SlackTokens::ClientId clientId)
    : context_(std::move(context)),
      http_(SourceKind::slack, context_.session),
      api_(SlackOAuth::apiBase(context_)),
      budget_(budget),
      tokens_(context_, std::move(clientId)) {}

SlackTokens::ClientId SlackSource::defaultClientId() {
  return []() -> std::optional<std::string> {
    if (auto client = SlackClient::bundled()) return client->id;
    return std::nullopt;
  };
}

// ---- Web API ----

std::string SlackSource::callBody(std::string_view method, const std::vector<QueryItem>& query,
                                  const std::string& token) {
  HttpRequest request;
  request.method = "GET";
  request.url = urlAdding(joinURL(api_, method), query);
  request.headers = {{"Authorization", "Bearer " + token}};
  request.timeout = 30;
  return perform(request, method);
}

std::string SlackSource::postBody(std::string_view method, const nlohmann::json& body,
                                  const std::string& token) {
  HttpRequest request;
  request.method = "POST";
  request.url = joinURL(api_, method);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"Content-Type", "application/json; charset=utf-8"}};
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  request.timeout = 30;
  return perform(request, method);
}

std::string SlackSource::perform(const HttpRequest& request, std::string_view method) {
  const HttpResponse response = http_.send(request, method, stop_);
  if (auto scopes = response.header("X-OAuth-Scopes")) lastScopes_ = std::move(scopes);
  if (response.status == 429) {
    const double wait = SourceHTTP::retryAfter(response).value_or(SourceHTTP::kDefaultRetryAfter);
    Log::sources.error("slack %{public}s rate limited: HTTP 429, retry in %ld s", method,
                       static_cast<long>(wait));
    throw ProviderError::rateLimited(wait);
  }
  http_.check(response, method, {200});
  const auto base = decodeRecord<slack::Base>(http_, response.body, method);
  if (base.ok) return response.body;

  const std::string code = base.error.value_or("unknown_error");
  if (code == "ratelimited" || code == "rate_limited") {
    const double wait = SourceHTTP::retryAfter(response).value_or(SourceHTTP::kDefaultRetryAfter);
    Log::sources.error("slack %{public}s rate limited, retry in %ld s", method,
                       static_cast<long>(wait));
    throw ProviderError::rateLimited(wait);
  }
  Log::sources.error("slack %{public}s failed: HTTP %ld, error %{public}s", method, response.status,
                     code);
  if (isAuthError(code)) throw ProviderError::needsSignIn("Slack refused the token (" + code + ")");
  throw SlackAPIError(std::string(method), code);
}

// ---- Pure helpers ----

std::string SlackSource::groupTitle(const std::optional<std::string>& name) {
  static constexpr std::string_view fallback = "Group message";
  if (!name || !name->starts_with("mpdm-")) return std::string(fallback);
  std::u32string rest = text::scalars(std::string_view(*name).substr(5));
  if (const auto dash = rest.rfind(U'-'); dash != std::u32string::npos) {
    if (allNumbers(std::u32string_view(rest).substr(dash + 1))) rest.resize(dash);
  }
  std::vector<std::string> pieces;
  std::u32string_view view(rest);
  while (true) {
    const auto split = view.find(U"--");
    const auto piece = view.substr(0, split);
    if (!piece.empty()) pieces.push_back(text::fromScalars(piece));
    if (split == std::u32string_view::npos) break;
    view.remove_prefix(split + 2);
  }
  for (auto& piece : pieces) piece = SourceText::name(piece, nameLimit);
  std::erase(pieces, std::string());
  if (pieces.empty()) return std::string(fallback);
  return SourceText::truncate("Group with " + joined(pieces, ", "), nameLimit);
}

std::string SlackSource::openLink(const std::string& channel,
                                  const std::optional<std::string>& team) {
  std::vector<QueryItem> items{{"channel", channel}};
  if (team) items.emplace_back("team", *team);
  return urlAdding("https://slack.com/app_redirect", items);
}

std::optional<std::string> SlackSource::threadTs(std::string_view permalink) {
  if (!webLink(std::string(permalink))) return std::nullopt;
  const auto question = permalink.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = permalink.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos)
    query = query.substr(0, hash);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    if (item.substr(0, eq) == "thread_ts") {
      if (eq == std::string_view::npos) return std::nullopt;
      const auto value = item.substr(eq + 1);
      return text::percentDecode(value).value_or(std::string(value));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

SlackSource::MissingScopes SlackSource::missingScopes(std::string_view granted) {
  std::set<std::string> have;
  while (true) {
    const auto comma = granted.find(',');
    const auto piece = trimBlanks(granted.substr(0, comma));
    if (!piece.empty()) have.insert(piece);
    if (comma == std::string_view::npos) break;
    granted.remove_prefix(comma + 1);
  }
  MissingScopes missing;
  for (const auto& scope : kRequiredScopes)
    if (!have.contains(scope)) missing.required.push_back(scope);
  for (const auto& scope : kReplyScopes)
    if (!have.contains(scope)) missing.reply.push_back(scope);
  return missing;
}

std::optional<std::string> SlackSource::messageLink(
    const std::string& channel, const std::string& ts, const std::string& externalId,
    const TodayItem* existing, const std::string& token, NorlStore& store, Bookkeeping& later) {
  const std::string linkKey = "slack.linkTs." + externalId;
  if (existing && existing->url && store.value(linkKey) == ts) return existing->url;
  const auto permalink = call<slack::Permalink>("chat.getPermalink",
                                                {{"channel", channel}, {"message_ts", ts}}, token);
  if (!isSlackPage(permalink.permalink)) return std::nullopt;
  later.emplace_back(linkKey, ts);
  return permalink.permalink;
}

bool SlackSource::isSlackPage(const std::string& link) {
  return link.starts_with("https://") && webLink(link).has_value();
}

std::optional<double> SlackSource::seconds(std::string_view ts) {
  if (ts.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(ts.data(), ts.data() + ts.size(), value);
  if (error != std::errc() || end != ts.data() + ts.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

slack::AuthTest SlackSource::validate(const std::string& token, const SourceContext& context) {
  SourceContext check = context;
  check.credentials = std::make_shared<MemorySourceCredentials>();
  SlackSource source(check, SlackRateBudget::shared());
  auto answer = source.call<slack::AuthTest>("auth.test", {}, token);
  if (!source.lastScopes()) return answer;
  const auto missing = missingScopes(*source.lastScopes());
  if (!missing.required.empty()) {
    Log::sources.error("slack token lacks scopes %{public}s", joined(missing.required, ","));
    throw ProviderError::failed("This Slack token is missing " + joined(missing.required, ", ") +
                                ". Add them under User Token Scopes, reinstall the app, and paste "
                                "the new token.");
  }
  if (!missing.reply.empty())
    Log::sources.info("slack token without %{public}s: mentions show without the reply check",
                      joined(missing.reply, ","));
  return answer;
}

SourceEntry SlackSource::entry() {
  SourceEntry entry;
  entry.kind = SourceKind::slack;
  entry.make = [](const SourceContext& context) {
    return std::make_shared<SlackSource>(context, SlackRateBudget::shared());
  };
  entry.check = [](const std::string& token, const SourceContext& context) {
    slack::AuthTest identity;
    try {
      identity = validate(token, context);
    } catch (const SlackAPIError& e) {
      throw ProviderError::failed("Slack did not accept this token (" + e.code() +
                                  "). Check the app's scopes and try again.");
    }
    ConnectPlan plan;
    plan.settings = [identity](SourceSettings& s) {
      s.slackUserId = identity.userId;
      s.slackTeamId = identity.teamId;
      s.slackTeamName = identity.team;
    };
    plan.removeValues = {"slack.mentionMethod", "slack.repliesBlocked.C", "slack.repliesBlocked.G",
                         "slack.repliesBlocked.D"};
    plan.deleteSecrets = {std::string(SlackTokens::refreshSecret),
                          std::string(SlackTokens::expirySecret)};
    plan.confirmation = "Connected as " + identity.user.value_or(identity.userId);
    if (identity.team) plan.confirmation += " in " + *identity.team;
    return plan;
  };
  return entry;
}

}  // namespace norl
