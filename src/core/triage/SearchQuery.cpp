#include "core/triage/SearchQuery.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/util/Text.h"

namespace norl {
namespace {

// "yyyy-MM-dd" as the start of that day in the current locale and time zone; absent when the
// whole value does not parse.
std::optional<Date> parseDay(icu::SimpleDateFormat* format, std::string_view value) {
  if (format == nullptr) return std::nullopt;
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
  icu::ParsePosition pos(0);
  const UDate ms = format->parse(text, pos);
  if (pos.getErrorIndex() >= 0 || pos.getIndex() != text.length()) return std::nullopt;
  return dateFromSeconds(ms / 1000.0);
}

std::unique_ptr<icu::SimpleDateFormat> dayFormat() {
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyy-MM-dd"),
                                                        icu::Locale::getDefault(), status);
  if (U_FAILURE(status)) return nullptr;
  format->setLenient(false);
  return format;
}

}  // namespace

SearchQuery SearchQuery::parse(std::string_view whole) {
  SearchQuery q;
  std::unique_ptr<icu::SimpleDateFormat> format;  // made on the first date seen
  std::vector<std::string_view> words;
  const std::string bounded = text::truncateUtf8Bytes(whole, lineBytes);
  const std::string_view line = bounded;

  size_t i = 0;
  size_t tokens = 0;
  while (i < line.size()) {
    const size_t space = line.find(' ', i);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    if (end > i && ++tokens > termLimit) break;
    if (end > i) {
      const std::string_view token = line.substr(i, end - i);
      bool used = false;
      const size_t colon = token.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        const std::string key = text::toLower(token.substr(0, colon));
        const std::string_view value = token.substr(colon + 1);
        if (key == "from") {
          q.from.push_back(text::toLower(value));
          used = true;
        } else if (key == "to") {
          q.to.push_back(text::toLower(value));
          used = true;
        } else if (key == "in") {
          q.accountLabel = text::toLower(value);
          used = true;
        } else if (key == "is") {
          const std::string v = text::toLower(value);
          used = true;
          if (v == "unread")
            q.unreadOnly = true;
          else if (v == "needs")
            q.states.push_back(ConversationState::needsYou);
          else if (v == "waiting")
            q.states.push_back(ConversationState::waiting);
          else if (v == "fyi")
            q.states.push_back(ConversationState::fyi);
          else if (v == "done")
            q.states.push_back(ConversationState::done);
          else
            used = false;
        } else if (key == "has") {
          if (text::toLower(value).starts_with("attach")) {
            q.hasAttachment = true;
            used = true;
          }
        } else if (key == "before" || key == "after") {
          if (!format) format = dayFormat();
          (key == "before" ? q.before : q.after) = parseDay(format.get(), value);
          used = true;
        }
      }
      if (!used) words.push_back(token);
    }
    if (space == std::string_view::npos) break;
    i = space + 1;
  }

  for (size_t w = 0; w < words.size(); ++w) {
    if (w > 0) q.text += ' ';
    q.text += words[w];
  }
  return q;
}

namespace {

constexpr int64_t kTextHits = 500;
constexpr int64_t kNewestWithoutText = 5000;

bool participantMatches(const Conversation& c, const std::string& term) {
  for (const Person& p : c.participants)
    if (p.email.find(term) != std::string::npos ||
        text::toLower(p.name).find(term) != std::string::npos)
      return true;
  return false;
}

// A from: or to: term that can be looked for in a conversation's JSON bytes as it is: printable
// ASCII, neither quotation mark nor backslash (which the JSON would escape).
bool plainTerm(const std::string& term) {
  return !term.empty() && std::all_of(term.begin(), term.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
}

// Whether a stored conversation may have participants matching every plain term, read from its
// JSON bytes without decoding them: an address that holds a term holds it as it is, and a
// lower-cased name holds a term of printable ASCII only where the name holds it in ASCII letters
// of either case, so the ASCII-lowered bytes must hold every such term. Bytes that could hide a
// match that way are decoded as usual: an escaped character, or one of the two characters that
// lower-case to ASCII letters (capital I with dot above, the Kelvin sign).
bool mayHoldTerms(std::string_view json, const std::vector<const std::string*>& terms) {
  if (terms.empty() || json.find("\\u") != std::string_view::npos ||
      json.find("\xc4\xb0") != std::string_view::npos ||
      json.find("\xe2\x84\xaa") != std::string_view::npos)
    return true;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::all_of(terms.begin(), terms.end(), [&](const std::string* t) {
    return std::search(json.begin(), json.end(), t->begin(), t->end(),
                       [&](char a, char b) { return lower(a) == b; }) != json.end();
  });
}

}  // namespace

std::vector<Conversation> SearchQuery::run(NorlStore& store, size_t limit,
                                           std::stop_token stop) const {
  const std::vector<Account> accounts = store.all<Account>(true);

  std::unordered_map<std::string, const Account*> accountById;
  for (const Account& a : accounts) accountById.emplace(a.id, &a);
  auto keeps = [&](const Conversation& c) {
    if (c.trashed) return false;
    if (!std::all_of(from.begin(), from.end(),
                     [&](const auto& t) { return participantMatches(c, t); }))
      return false;
    if (!std::all_of(to.begin(), to.end(), [&](const auto& t) { return participantMatches(c, t); }))
      return false;
    if (accountLabel) {
      auto it = accountById.find(c.accountId);
      if (it == accountById.end()) return false;
      const Account& a = *it->second;
      if (text::toLower(a.label) != *accountLabel && !a.email.starts_with(*accountLabel))
        return false;
    }
    if (!states.empty() && std::find(states.begin(), states.end(), c.state) == states.end())
      return false;
    if (unreadOnly && !c.unread) return false;
    if (hasAttachment && !c.hasAttachments) return false;
    if (before && !(c.lastMessageAt < *before)) return false;
    if (after && c.lastMessageAt < *after) return false;
    return true;
  };

  std::vector<Conversation> kept;
  if (!text.empty()) {
    // The ranked hits of both kinds name the candidates; a message hit brings in its
    // conversation even when the conversation's own text misses. The search reads each hit's
    // parent and sort key (a conversation's is its last message's date), so no message is read
    // and the candidates are decoded newest first only until enough are kept.
    struct Candidate {
      std::string id;
      double sort;
    };
    std::vector<Candidate> candidates;
    std::unordered_set<std::string> seen;
    std::vector<std::vector<NorlStore::SearchHit>> hits =
        store.searchHitsByKind({Conversation::kind, Message::kind}, text, kTextHits, stop);
    if (stop.stop_requested()) return {};
    for (NorlStore::SearchHit& hit : hits[0])
      if (seen.insert(hit.id).second) candidates.push_back({std::move(hit.id), hit.sort});
    std::vector<std::string> parents;
    for (NorlStore::SearchHit& hit : hits[1])
      if (hit.parent && seen.insert(*hit.parent).second) parents.push_back(std::move(*hit.parent));
    const std::vector<std::optional<double>> parentSorts =
        store.sortKeys(Conversation::kind, parents);
    for (size_t i = 0; i < parents.size(); ++i)
      if (parentSorts[i]) candidates.push_back({std::move(parents[i]), *parentSorts[i]});
    // Newest first, equal dates in the order found: the order of the result.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.sort > b.sort; });
    const size_t chunk = std::max<size_t>(limit, 16);
    for (size_t at = 0; at < candidates.size() && kept.size() < limit && !stop.stop_requested();
         at += chunk) {
      std::vector<std::string> ids;
      for (size_t i = at; i < std::min(candidates.size(), at + chunk); ++i)
        ids.push_back(candidates[i].id);
      for (Conversation& c : store.documents<Conversation>(ids))
        if (kept.size() < limit && keeps(c)) kept.push_back(std::move(c));
    }
  } else {
    // The newest conversations in the store's order (newest first), read in one pass: once
    // `limit` are kept, the rest could only come after them. Conversations whose bytes cannot
    // hold the from: and to: terms are not decoded.
    std::vector<const std::string*> terms;
    for (const std::vector<std::string>* list : {&from, &to})
      for (const std::string& t : *list)
        if (plainTerm(t)) terms.push_back(&t);
    if (limit > 0)
      store.eachNewestData(Conversation::kind, kNewestWithoutText, [&](std::string_view row) {
        if (mayHoldTerms(row, terms))
          if (auto c = tryDecodeJson<Conversation>(row); c && keeps(*c))
            kept.push_back(std::move(*c));
        return kept.size() < limit && !stop.stop_requested();
      });
  }

  if (stop.stop_requested()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const Conversation& a, const Conversation& b) {
    return a.lastMessageAt > b.lastMessageAt;
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace norl
