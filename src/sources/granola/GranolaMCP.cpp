#include "sources/granola/GranolaMCP.h"

#include <unicode/regex.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceHTTP.h"
#include "sources/granola/GranolaAuth.h"

namespace norl {
namespace {

std::string decodeAttribute(std::string value) {
  const auto replace = [&](std::string_view from, std::string_view to) {
    for (size_t at = value.find(from); at != std::string::npos;
         at = value.find(from, at + to.size()))
      value.replace(at, from.size(), to);
  };
  replace("&lt;", "<");
  replace("&gt;", ">");
  replace("&quot;", "\"");
  replace("&apos;", "'");
  replace("&amp;", "&");
  return value;
}

std::string_view trimmedWhite(std::string_view text) {
  const auto white = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return text;
}

// A tool error is a rate limit only when it says so in so many words.
bool saysRateLimited(const std::string& text) {
  const std::string lower = text::asciiLower(text);
  for (const std::string_view phrase :
       {"rate limit", "rate-limit", "ratelimit", "rate_limit", "too many requests"})
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

}  // namespace

GranolaMCPClient::GranolaMCPClient(SourceContext context, std::string token)
    : context_(std::move(context)), token_(std::move(token)) {}

std::optional<nlohmann::json> GranolaMCPClient::message(
    std::string_view body, int64_t id, const std::optional<std::string>& contentType) {
  std::vector<std::string> candidates;
  if (contentType && contentType->find("text/event-stream") != std::string::npos) {
    const std::string text =
        text::isValidUtf8(body) ? std::string(body) : text::fromScalars(text::scalars(body));
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto newline = rest.find('\n');
      std::string_view line = rest.substr(0, newline);
      rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      candidates.emplace_back(line);
    }
  } else {
    candidates.emplace_back(body);
  }
  for (const auto& candidate : candidates) {
    nlohmann::json parsed;
    try {
      parsed = parseJsonText(candidate);
    } catch (const DecodeError&) {
      continue;
    }
    if (!parsed.is_object()) continue;
    const auto it = parsed.find("id");
    if (it == parsed.end() || !it->is_number_integer()) continue;
    if (it->is_number_unsigned() ? it->get<uint64_t>() == static_cast<uint64_t>(id)
                                 : it->get<int64_t>() == id)
      return parsed;
  }
  return std::nullopt;
}

std::optional<nlohmann::json> GranolaMCPClient::rpc(const std::string& method,
                                                    const nlohmann::json& params, bool notification,
                                                    std::stop_token stop) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  int64_t id = 0;
  if (!notification) {
    id = nextId_++;
    body["id"] = id;
  }
  HttpRequest request;
  request.method = "POST";
  request.url = GranolaAuth::mcpURL(context_);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"},
                     {"Authorization", "Bearer " + token_},
                     {"MCP-Protocol-Version", std::string(protocolVersion)}};
  if (sessionId_) request.headers.emplace_back("Mcp-Session-Id", *sessionId_);
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  request.timeout = timeout;
  if (!notification) {
    // An event stream may stay open after the answer: return as soon as it is in.
    // Only lines not yet looked at are read again, each once it is whole.
    request.complete = [id, scanned = size_t{0}](const HttpResponse& soFar) mutable {
      const auto type = soFar.header("Content-Type");
      if (soFar.status < 200 || soFar.status > 299 || !type ||
          type->find("text/event-stream") == std::string::npos)
        return false;
      const auto end = soFar.body.rfind('\n');
      if (end == std::string::npos || end < scanned) return false;
      const std::string_view whole =
          std::string_view(soFar.body).substr(scanned, end + 1 - scanned);
      scanned = end + 1;
      return message(whole, id, type).has_value();
    };
  }
  const HttpResponse response =
      SourceHTTP(SourceKind::granola, context_.session).send(request, "POST /mcp", stop);
  if (auto session = response.header("Mcp-Session-Id")) sessionId_ = std::move(session);

  const int status = response.status;
  if (status == 401 || status == 403) {
    Log::sources.error("granola mcp %{public}s refused the sign-in (HTTP %ld)", method, status);
    throw ProviderError::needsSignIn("Granola refused the sign-in. Connect Granola again.");
  }
  if (status == 429)
    throw ProviderError::rateLimited(SourceHTTP::retryAfter(response).value_or(rateLimitWait));
  if (status < 200 || status > 299) {
    Log::sources.error("granola mcp %{public}s answered HTTP %ld", method, status);
    throw ProviderError::failed("Granola did not answer (HTTP " + std::to_string(status) + ")");
  }
  if (notification) return std::nullopt;
  const auto answer = message(response.body, id, response.header("Content-Type"));
  if (!answer) {
    Log::sources.error("granola mcp %{public}s answer could not be read", method);
    throw ProviderError::failed("Granola sent an answer Norl could not read");
  }
  if (const auto error = answer->find("error"); error != answer->end() && error->is_object()) {
    const auto text = error->find("message");
    const bool hasText = text != error->end() && text->is_string();
    const std::string why = hasText ? text->get<std::string>() : "unknown error";
    Log::sources.error("granola mcp %{public}s error: %{public}s", method, why);
    throw ProviderError::failed("Granola refused the request: " + why);
  }
  if (const auto result = answer->find("result"); result != answer->end() && result->is_object())
    return *result;
  return std::nullopt;
}

void GranolaMCPClient::initialize(std::stop_token stop) {
  rpc("initialize",
      {{"protocolVersion", std::string(protocolVersion)},
       {"capabilities", nlohmann::json::object()},
       {"clientInfo", {{"name", "Norl"}, {"version", "dev"}}}},
      false, stop);
  rpc("notifications/initialized", nlohmann::json::object(), true, stop);
}

std::string GranolaMCPClient::call(const std::string& tool, const nlohmann::json& arguments,
                                   std::stop_token stop) {
  const auto result = rpc("tools/call", {{"name", tool}, {"arguments", arguments}}, false, stop)
                          .value_or(nlohmann::json::object());
  std::string text;
  bool first = true;
  if (const auto content = result.find("content"); content != result.end() && content->is_array()) {
    for (const auto& item : *content) {
      if (!item.is_object()) continue;
      const auto t = item.find("text");
      if (t == item.end() || !t->is_string()) continue;
      if (!first) text += '\n';
      text += t->get<std::string>();
      first = false;
    }
  }
  if (const auto isError = result.find("isError");
      isError != result.end() && isError->is_boolean() && isError->get<bool>()) {
    // The text may be meeting notes: kept out of the public log.
    Log::sources.error("granola tool %{public}s failed: %{private}s", tool,
                       text::graphemePrefix(text, 200));
    if (saysRateLimited(text)) throw ProviderError::rateLimited(rateLimitWait);
    throw ProviderError::failed("Granola could not answer (" + tool + ")");
  }
  return text;
}

// ---- Text ----

std::map<std::string, std::string> GranolaMCPText::attributes(std::string_view text) {
  std::map<std::string, std::string> out;
  const auto nameChar = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  size_t i = 0;
  while (i < text.size()) {
    if (!nameChar(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && nameChar(text[j])) ++j;
    if (text.substr(j, 2) == "=\"") {
      const auto close = text.find('"', j + 2);
      if (close == std::string_view::npos) break;
      out[std::string(text.substr(i, j - i))] =
          decodeAttribute(std::string(text.substr(j + 2, close - j - 2)));
      i = close + 1;
    } else {
      i = j;
    }
  }
  return out;
}

std::vector<std::string> GranolaMCPText::emails(std::string_view text) {
  static std::once_flag once;
  static std::unique_ptr<icu::RegexPattern> pattern;
  std::call_once(once, [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    pattern.reset(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(R"([A-Za-z0-9._%+'-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"), 0,
        parse, status));
    if (U_FAILURE(status)) pattern.reset();
  });
  std::vector<std::string> out;
  if (!pattern) return out;
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
  if (U_FAILURE(status)) return out;
  matcher->setTimeLimit(1000, status);
  while (matcher->find(status) && U_SUCCESS(status)) {
    std::string found;
    matcher->group(status).toUTF8String(found);
    out.push_back(text::asciiLower(found));
  }
  return out;
}

std::optional<std::string> GranolaMCPText::connectedEmail(std::string_view text) {
  std::string_view matched;
  static constexpr std::string_view attribute = "connected_user_email=\"";
  for (size_t at = text.find(attribute); at != std::string_view::npos;
       at = text.find(attribute, at + 1)) {
    const auto start = at + attribute.size();
    const auto close = text.find('"', start);
    if (close != std::string_view::npos && close > start) {
      matched = text.substr(at, close + 1 - at);
      break;
    }
  }
  if (matched.empty()) {
    static constexpr std::string_view open = "<connected_user_email>";
    static constexpr std::string_view closeTag = "</connected_user_email>";
    for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
      const auto start = at + open.size();
      const auto lt = text.find('<', start);
      if (lt != std::string_view::npos && lt > start && text.substr(lt).starts_with(closeTag)) {
        matched = text.substr(at, lt + closeTag.size() - at);
        break;
      }
    }
  }
  if (matched.empty()) return std::nullopt;
  const auto found = emails(matched);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::optional<std::string> GranolaMCPText::section(std::string_view name, std::string_view text) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trimmedWhite(text.substr(start + open.size(), end - start - open.size())));
}

std::vector<GranolaMCPText::Meeting> GranolaMCPText::meetings(std::string_view text) {
  const auto me = connectedEmail(text);
  std::vector<Meeting> out;
  std::string_view rest = text;
  while (true) {
    const auto open = rest.find("<meeting ");
    if (open == std::string_view::npos) break;
    const auto gt = rest.find('>', open);
    if (gt == std::string_view::npos) break;
    const auto attrs = attributes(rest.substr(open, gt + 1 - open));
    std::string_view body;
    const auto close = rest.find("</meeting>", gt + 1);
    if (close != std::string_view::npos) {
      body = rest.substr(gt + 1, close - gt - 1);
      rest = rest.substr(close + 10);
    } else {
      rest = rest.substr(gt + 1);
    }
    const auto id = attrs.find("id");
    if (id == attrs.end() || id->second.starts_with("evt_")) continue;
    const auto attr = [&](const char* name) -> std::optional<std::string> {
      const auto it = attrs.find(name);
      return it == attrs.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::set<std::string> people;
    if (const auto known = section("known_participants", body))
      for (auto& e : emails(*known)) people.insert(std::move(e));
    if (const auto organizer = attr("organizer"))
      for (auto& e : emails(*organizer)) people.insert(std::move(e));
    if (me) people.erase(*me);
    Meeting meeting;
    meeting.id = id->second;
    meeting.title = attr("title");
    meeting.meetingAt = attr("meeting_at");
    meeting.endsAt = attr("ends_at");
    meeting.createdAt = attr("created_at");
    meeting.url = attr("url");
    meeting.people.assign(people.begin(), people.end());
    if (auto summary = section("summary", body)) meeting.summary = decodeAttribute(*summary);
    out.push_back(std::move(meeting));
  }
  return out;
}

std::optional<std::string> GranolaMCPText::nextCursor(std::string_view text) {
  const auto open = text.find("<pagination");
  if (open == std::string_view::npos) return std::nullopt;
  const auto gt = text.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto attrs = attributes(text.substr(open, gt + 1 - open));
  const auto more = attrs.find("has_more");
  if (more == attrs.end() || more->second != "true") return std::nullopt;
  if (const auto next = attrs.find("next_cursor"); next != attrs.end()) return next->second;
  if (const auto cursor = attrs.find("cursor"); cursor != attrs.end()) return cursor->second;
  return std::nullopt;
}

}  // namespace norl
