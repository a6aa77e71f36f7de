/*
 * Speaks JSON-RPC over HTTP POST to Granola's MCP endpoint, and reads meetings, addresses and page
 * cursors out of tagged text. A client is first initialized, then asked to call tools; both go
 * through rpc, which numbers the requests, carries the session id from one answer to the next
 * request and turns failures into ProviderError. The answer may be plain JSON or an event stream,
 * and message finds the matching response in either. The text functions keep no state and use
 * plain searches instead of an XML parser, so text with unclosed tags still yields what can be
 * read.
 */
#include "sources/granola/GranolaMCP.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceHTTP.h"
#include "sources/SourceSession.h"
#include "sources/granola/GranolaAuth.h"

namespace norl {
namespace {

// One pass: every entity is decoded once, so "&amp;lt;" reads "&lt;".
std::string decodeAttribute(std::string_view value) {
  // No replacement is ever scanned again, which is what keeps this to one pass.
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
  std::string out;
  out.reserve(value.size());
  size_t at = 0;
  for (size_t amp = value.find('&'); amp != std::string_view::npos; amp = value.find('&', at)) {
    out.append(value.substr(at, amp - at));
    at = amp + 1;
    // A plain "&" is assumed first and overwritten if a known entity starts here. For "&amp;lt;"
    // the output gets "&" and the search goes on at 5, so "lt;" is copied as it stands. An unknown
    // entity such as "&#39;" passes through unchanged.
    out += '&';
    for (const auto& [entity, c] : entities)
      if (value.substr(amp).starts_with(entity)) {
        out.back() = c;
        at = amp + entity.size();
        break;
      }
  }
  out.append(value.substr(at));
  return out;
}

// Plain ASCII ranges, here and in the two tests below: the bytes of a multi-byte UTF-8 character
// match none of them, and no locale or negative char value can change the result.
bool isLocalChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '%' || c == '+' || c == '\'' || c == '-';
}

bool isDomainChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The result is a view into the argument and must not outlive it; section copies it into a string.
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

// The token is sent as given on each request. Nothing in this class renews it, so a refused token
// surfaces as needsSignIn.
GranolaMCPClient::GranolaMCPClient(SourceContext context, std::string token)
    : context_(std::move(context)), token_(std::move(token)) {}

// Returns the whole response object, error or result, whose id equals the given one, or nothing
// when the body holds none. answerArrived also calls it on parts of a stream, so finding nothing
// is an ordinary outcome.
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
      // Event names, ids, comments and blank lines of the stream are passed over. Each data line
      // is taken as one message of its own.
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      // Lines are split at "\n", so a stream with "\r\n" endings leaves a "\r" to cut here.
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
      // One unreadable candidate does not end the search; a later line may still hold the answer.
      continue;
    }
    // Only a response answers: a request of the server's own may carry the same id.
    if (!parsed.is_object() || parsed.contains("method") ||
        (!parsed.contains("result") && !parsed.contains("error")))
      continue;
    const auto it = parsed.find("id");
    if (it == parsed.end() || !it->is_number_integer()) continue;
    // Compared in the type the number was parsed as: 18446744073709551615 read as signed would
    // turn into -1. An id sent as a string does not match.
    if (it->is_number_unsigned() ? it->get<uint64_t>() == static_cast<uint64_t>(id)
                                 : it->get<int64_t>() == id)
      return parsed;
  }
  return std::nullopt;
}

// Builds the test that tells, while a body is still arriving, whether the answer to this id is
// already in it. The test carries its own position between calls: "scanned" is the start of the
// first line not yet read, "looked" the end of the bytes already searched for a newline. It
// therefore belongs to one request and expects a body that only grows.
std::function<bool(const HttpResponse&)> GranolaMCPClient::answerArrived(int64_t id) {
  // Each line is read once it is whole; bytes already looked at for a line's end are not looked
  // at again, however long a line goes on without one.
  return [id, scanned = size_t{0}, looked = size_t{0}](const HttpResponse& soFar) mutable {
    // A failure status or a plain JSON body never completes early; such a response is read to its
    // end.
    const auto type = soFar.header("Content-Type");
    if (soFar.status < 200 || soFar.status > 299 || !type ||
        type->find("text/event-stream") == std::string::npos)
      return false;
    // The minimum keeps substr within the body, since a start past the end would throw.
    const auto fresh = std::string_view(soFar.body).substr(std::min(looked, soFar.body.size()));
    const auto newline = fresh.rfind('\n');
    looked = soFar.body.size();
    if (newline == std::string_view::npos) return false;
    // Turns the newline's place in the fresh bytes into one in the body. If 7 bytes were looked at
    // and the body is now 20 long with its newline last, fresh holds 13 bytes, the newline is at
    // 12 in it, and end is 20 - 13 + 12 = 19. Bytes 0 to 19 are then read and scanned becomes 20.
    const size_t end = soFar.body.size() - fresh.size() + newline;
    const std::string_view whole = std::string_view(soFar.body).substr(scanned, end + 1 - scanned);
    scanned = end + 1;
    return message(whole, id, type).has_value();
  };
}

// Sends one message and returns the "result" object of its answer. Nothing comes back for a
// notification, or when the result is not an object; every refusal, by HTTP status or in the JSON,
// is thrown.
std::optional<nlohmann::json> GranolaMCPClient::rpc(const std::string& method,
                                                    const nlohmann::json& params, bool notification,
                                                    std::stop_token stop) {
  nlohmann::json body = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  int64_t id = 0;
  // JSON-RPC tells a notification from a request by the absence of an id, so none is set and no
  // number is used up.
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
  // With the strict handler, text that is not valid UTF-8 makes dump throw nlohmann's own
  // exception before anything is sent, instead of being altered silently.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  request.timeout = timeout;
  // An event stream may stay open after the answer: return as soon as it is in.
  if (!notification) request.complete = answerArrived(id);
  const HttpResponse response =
      SourceHTTP(SourceKind::granola, context_.session).send(request, "POST /mcp", stop);
  // Taken before the status is judged, so a failed answer can update the session too. An answer
  // without the header keeps the id already held.
  if (auto session = response.header("Mcp-Session-Id")) sessionId_ = std::move(session);

  const int status = response.status;
  if (status == 401 || status == 403) {
    Log::sources.error("granola mcp %{public}s refused the sign-in (HTTP %ld)", method, status);
    throw ProviderError::needsSignIn("Granola refused the sign-in. Connect Granola again.");
  }
  // The server's own waiting time wins; rateLimitWait stands in when it gives none.
  if (status == 429)
    throw ProviderError::rateLimited(SourceHTTP::retryAfter(response).value_or(rateLimitWait));
  if (status < 200 || status > 299) {
    Log::sources.error("granola mcp %{public}s answered HTTP %ld", method, status);
    throw ProviderError::failed("Granola did not answer (HTTP " + std::to_string(status) + ")");
  }
  // A notification gets no JSON-RPC answer, so its body, often empty, must not reach the parsing
  // below.
  if (notification) return std::nullopt;
  const auto answer = message(response.body, id, response.header("Content-Type"));
  if (!answer) {
    Log::sources.error("granola mcp %{public}s answer could not be read", method);
    throw ProviderError::failed("Granola sent an answer Norl could not read");
  }
  // JSON-RPC reports errors inside a successful HTTP answer, so this check is needed even after a
  // 2xx status.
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

// Runs the MCP handshake, which has to come before any tool call. The order of the two messages
// matters: a session id received with the first answer is already sent along with the
// notification.
void GranolaMCPClient::initialize(std::stop_token stop) {
  rpc("initialize",
      {{"protocolVersion", std::string(protocolVersion)},
       {"capabilities", nlohmann::json::object()},
       {"clientInfo", {{"name", "Norl"}, {"version", "dev"}}}},
      false, stop);
  rpc("notifications/initialized", nlohmann::json::object(), true, stop);
}

// Returns the text parts of the tool's answer joined by newlines; parts of other kinds are
// skipped, and an answer with no text gives an empty string.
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
      // The flag, not the emptiness of the text, decides on the separator, so an empty first part
      // still counts: "" and "a" give "\na".
      if (!first) text += '\n';
      text += t->get<std::string>();
      first = false;
    }
  }
  // A failing tool answers with an ordinary result marked isError, its text being the explanation,
  // so rpc does not catch this case.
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
  // Finds name="value" pairs by scanning, with names made of lower-case letters and underscores.
  // In <meeting id="a" title="B &amp; C"> the word "meeting" has no =" after it and is skipped,
  // then id gives "a" and title gives "B & C". When a name occurs twice the later value stays.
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
      // A value that never closes ends the scan; the pairs found before it are kept.
      if (close == std::string_view::npos) break;
      out[std::string(text.substr(i, j - i))] =
          decodeAttribute(std::string(text.substr(j + 2, close - j - 2)));
      // Continues after the closing quote, so words inside a value are not taken for names.
      i = close + 1;
    } else {
      i = j;
    }
  }
  return out;
}

// Addresses come back in lower case, in the order of the text and with repeats; meetings relies on
// the lower case when it compares them.
std::vector<std::string> GranolaMCPText::emails(std::string_view text) {
  // local@domain.tld, as [A-Za-z0-9._%+'-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,} finds them, read
  // around each "@" so every byte is looked at a bounded number of times (a pattern tried from
  // every start of a long run of name characters is quadratic).
  std::vector<std::string> out;
  size_t from = 0;  // the end of the last address: the next one starts after it
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    size_t start = at;
    while (start > from && isLocalChar(text[start - 1])) --start;
    if (start == at) continue;
    size_t run = at + 1;
    while (run < text.size() && isDomainChar(text[run])) ++run;
    // The last dot with a domain character before it and two letters after it; the address
    // ends where the letters after it do.
    size_t end = std::string_view::npos;
    for (size_t dot = run; dot-- > at + 2;) {
      if (text[dot] != '.' || dot + 2 >= run || !isLetter(text[dot + 1]) ||
          !isLetter(text[dot + 2]))
        continue;
      end = dot + 1;
      while (end < run && isLetter(text[end])) ++end;
      break;
    }
    if (end == std::string_view::npos) continue;
    out.push_back(text::asciiLower(text.substr(start, end - start)));
    from = end;
  }
  return out;
}

// Looks for the owner's address as an attribute first and as an element only if no filled
// attribute is found. Empty values are passed over and the search goes on.
std::optional<std::string> GranolaMCPText::connectedEmail(std::string_view text) {
  std::string_view matched;
  static constexpr std::string_view attribute = "connected_user_email=\"";
  for (size_t at = text.find(attribute); at != std::string_view::npos;
       at = text.find(attribute, at + 1)) {
    const auto start = at + attribute.size();
    const auto close = text.find('"', start);
    if (close == std::string_view::npos) break;  // no later one closes either
    if (close > start) {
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
      if (lt == std::string_view::npos) break;
      // The value has to run straight to its own closing tag; if another tag comes first, the next
      // opening is tried.
      if (lt > start && text.substr(lt).starts_with(closeTag)) {
        matched = text.substr(at, lt + closeTag.size() - at);
        break;
      }
    }
  }
  if (matched.empty()) return std::nullopt;
  // The match still includes the attribute name or the tags. Quotes and angle brackets cannot be
  // part of an address, so they bound it.
  const auto found = emails(matched);
  if (found.empty()) return std::nullopt;
  return found.front();
}

// Returns the trimmed inside of the first such element, whose opening tag must carry no
// attributes. An unopened or unclosed element gives nothing, a blank one an empty string. Entities
// are left encoded.
std::optional<std::string> GranolaMCPText::section(std::string_view name, std::string_view text) {
  const std::string open = "<" + std::string(name) + ">";
  const std::string close = "</" + std::string(name) + ">";
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trimmedWhite(text.substr(start + open.size(), end - start - open.size())));
}

// Reads each meeting's attributes and, when it is closed, its body. An unclosed meeting is still
// listed, from its attributes alone.
std::vector<GranolaMCPText::Meeting> GranolaMCPText::meetings(std::string_view text,
                                                             std::stop_token stop) {
  const auto me = connectedEmail(text);
  std::vector<Meeting> out;
  std::string_view rest = text;
  // Once no "</meeting>" follows, none follows a later meeting either: the text is not searched
  // to its end again for each unclosed one.
  bool closesLeft = true;
  while (true) {
    // Checked once per meeting; a stop throws and discards the meetings read so far.
    if (stop.stop_requested()) throw Cancelled();
    // The space after the name keeps a tag such as "<meetings>" from matching.
    const auto open = rest.find("<meeting ");
    if (open == std::string_view::npos) break;
    const auto gt = rest.find('>', open);
    if (gt == std::string_view::npos) break;
    const auto attrs = attributes(rest.substr(open, gt + 1 - open));
    std::string_view body;
    const auto close = closesLeft ? rest.find("</meeting>", gt + 1) : std::string_view::npos;
    closesLeft = close != std::string_view::npos;
    if (close != std::string_view::npos) {
      body = rest.substr(gt + 1, close - gt - 1);
      // 10 is the length of "</meeting>".
      rest = rest.substr(close + 10);
    } else {
      rest = rest.substr(gt + 1);
    }
    const auto id = attrs.find("id");
    // Entries without an id, or with one that starts with "evt_", are left out. The rest of the
    // text has already moved past this tag, so the loop still advances.
    if (id == attrs.end() || id->second.starts_with("evt_")) continue;
    const auto attr = [&](const char* name) -> std::optional<std::string> {
      const auto it = attrs.find(name);
      return it == attrs.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    // The set merges participants with the organizer and sorts them, so a person named in both
    // appears once.
    std::set<std::string> people;
    if (const auto known = section("known_participants", body))
      for (auto& e : emails(*known)) people.insert(std::move(e));
    if (const auto organizer = attr("organizer"))
      for (auto& e : emails(*organizer)) people.insert(std::move(e));
    // Works as an exact comparison because both sides came through emails and are in lower case.
    if (me) people.erase(*me);
    Meeting meeting;
    meeting.id = id->second;
    meeting.title = attr("title");
    meeting.meetingAt = attr("meeting_at");
    meeting.endsAt = attr("ends_at");
    meeting.createdAt = attr("created_at");
    meeting.url = attr("url");
    meeting.people.assign(people.begin(), people.end());
    // Decoded only after the section is cut out, so an encoded "&lt;/summary&gt;" inside the notes
    // cannot end it early.
    if (auto summary = section("summary", body)) meeting.summary = decodeAttribute(*summary);
    out.push_back(std::move(meeting));
  }
  return out;
}

// Gives a cursor only when has_more is exactly "true", preferring next_cursor to cursor. With
// neither present the result is empty, just as on the last page.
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
