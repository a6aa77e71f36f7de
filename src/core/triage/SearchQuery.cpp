#include "core/triage/SearchQuery.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <string.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "core/models/Account.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/search/People.h"
#include "core/store/search/Tokenizer.h"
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
// How many of the newest conversations a from: or to: term without words is looked for in as
// it is, inside words too, before the full-text index names older candidates.
constexpr int64_t kNewestRead = 5000;

// A conversation's participants' addresses and names, folded as the full-text index folds its
// words (store_detail::foldedLikeIndex), which is how from: and to: terms are compared with them.
std::vector<std::string> foldedParticipants(const Conversation& c) {
  std::vector<std::string> out;
  out.reserve(c.participants.size() * 2);
  for (const Person& p : c.participants) {
    out.push_back(store_detail::foldedLikeIndex(p.email));
    out.push_back(store_detail::foldedLikeIndex(p.name));
  }
  return out;
}

// A participant matches a (folded) term when its folded address or name holds it.
bool participantMatches(const std::vector<std::string>& folded, const std::string& term) {
  return std::any_of(folded.begin(), folded.end(),
                     [&](const std::string& f) { return f.find(term) != std::string::npos; });
}

std::vector<std::string> foldedTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  out.reserve(terms.size());
  for (const std::string& t : terms) out.push_back(store_detail::foldedLikeIndex(t));
  return out;
}

// A from: or to: term that can be looked for in a conversation's JSON bytes as it is: printable
// ASCII, neither quotation mark nor backslash (which the JSON would escape).
bool plainTerm(const std::string& term) {
  return !term.empty() && std::all_of(term.begin(), term.end(), [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\';
  });
}

// A from: or to: term whose every match the full-text index can name, where a word of the name or
// the address begins with it: one that gives the index a word (an ASCII letter or digit, which
// its tokenizer always keeps) and holds no quotation mark (which a search drops from its words).
bool indexable(const std::string& term) {
  return term.find('"') == std::string::npos && std::any_of(term.begin(), term.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

// The bytes of a conversation's JSON that hold its participants: the array of the top-level key
// "participants", or the whole text where that cannot be told from the bytes alone. The array
// ends at the first ']' when nothing before it opens another array or escapes a character and
// its quotation marks pair up (so that ']' lies outside every string); else the whole text.
std::string_view participantsPart(std::string_view json) {
  static constexpr std::string_view key = "\"participants\":[";
  const void* found = memmem(json.data(), json.size(), key.data(), key.size());
  if (found == nullptr) return json;
  const size_t at = static_cast<size_t>(static_cast<const char*>(found) - json.data());
  // Only the top-level object may open before the key, or it could be a nested object's.
  if (at == 0 || json[at - 1] == '\\' || json.substr(1, at - 1).find('{') != std::string_view::npos)
    return json;
  const size_t begin = at + key.size();
  const size_t end = json.find(']', begin);
  if (end == std::string_view::npos) return json;
  const std::string_view part = json.substr(begin, end - begin);
  unsigned quotes = 0;  // its parity is the parity of the count of quotation marks
  bool plain = true;    // neither '[' nor '\\'
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), open = _mm_set1_epi8('['), escape = _mm_set1_epi8('\\');
  for (; i + 16 <= part.size(); i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(part.data() + i));
    quotes ^= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, quote)));
    plain = plain && _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, open),
                                                    _mm_cmpeq_epi8(chunk, escape))) == 0;
  }
#endif
  for (; i < part.size(); ++i) {
    quotes ^= part[i] == '"' ? 1U : 0U;
    plain = plain && part[i] != '[' && part[i] != '\\';
  }
  return plain && std::popcount(quotes) % 2 == 0 ? part : json;
}

// Whether `bytes` hold `term` (lower-case printable ASCII) with ASCII letters of either case.
bool holdsIgnoringAsciiCase(std::string_view bytes, std::string_view term) {
  if (term.size() > bytes.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto holdsAt = [&](size_t i) {
    for (size_t k = 1; k < term.size(); ++k)
      if (lower(bytes[i + k]) != term[k]) return false;
    return true;
  };
  // Setting bit 5 lower-cases an ASCII letter and keeps its lower-case form: candidates for a
  // first letter are the bytes equal to it with that bit set, any other first byte must match
  // as it is.
  const char first = term[0];
  const char fold = first >= 'a' && first <= 'z' ? 0x20 : 0;
  const size_t last = bytes.size() - term.size();  // the last place the term can begin
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi8(first);
  const __m128i foldBits = _mm_set1_epi8(fold);
  for (; i + 16 <= last + 1; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(chunk, foldBits), want)));
    for (; mask != 0; mask &= mask - 1)
      if (holdsAt(i + static_cast<size_t>(__builtin_ctz(mask)))) return true;
  }
#endif
  for (; i <= last; ++i)
    if ((bytes[i] | fold) == first && holdsAt(i)) return true;
  return false;
}

// Whether a stored conversation may have participants matching every plain (folded) term, read
// from the bytes of its participants (participantsPart) without decoding them: folding is done
// character by character and keeps what stands between words, so the folded bytes hold every
// term a folded name or address holds. Plain ASCII folds to its lower case, so those bytes need
// no folding; an escaped character is decoded as usual.
bool mayHoldTerms(std::string_view part, const std::vector<const std::string*>& terms) {
  if (part.find('\\') != std::string_view::npos) return true;
  if (std::any_of(part.begin(), part.end(), [](char b) { return (b & 0x80) != 0; })) {
    const std::string folded = store_detail::foldedLikeIndex(part);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string* t) { return folded.find(*t) != std::string::npos; });
  }
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string* t) { return holdsIgnoringAsciiCase(part, *t); });
}

// The participants' bytes (participantsPart) folded as names and addresses are compared: the
// store keeps these parts of the newest conversations while the file is unchanged, so each is
// folded once, not at every search. Valid until the next call on this thread, which is how the
// store reads a part.
std::string_view foldedParticipantsPart(std::string_view json) {
  thread_local std::string folded;
  folded = store_detail::foldedLikeIndex(participantsPart(json));
  return folded;
}

// mayHoldTerms for a part folded already.
bool foldedMayHoldTerms(std::string_view folded, const std::vector<const std::string*>& terms) {
  return folded.find('\\') != std::string_view::npos ||
         std::all_of(terms.begin(), terms.end(), [&](const std::string* t) {
           return folded.find(*t) != std::string_view::npos;
         });
}

}  // namespace

std::vector<Conversation> SearchQuery::run(NorlStore& store, size_t limit, std::stop_token stop,
                                           bool* partial) const {
  if (partial) *partial = false;
  const std::vector<Account> accounts = store.all<Account>(true);

  std::unordered_map<std::string, const Account*> accountById;
  for (const Account& a : accounts) accountById.emplace(a.id, &a);
  // from: and to: terms as participants are compared with them.
  const std::vector<std::string> foldedFrom = foldedTerms(from);
  const std::vector<std::string> foldedTo = foldedTerms(to);
  auto keeps = [&](const Conversation& c) {
    if (c.trashed) return false;
    if (!foldedFrom.empty() || !foldedTo.empty()) {
      const std::vector<std::string> folded = foldedParticipants(c);
      auto matches = [&](const std::string& t) { return participantMatches(folded, t); };
      if (!std::all_of(foldedFrom.begin(), foldedFrom.end(), matches) ||
          !std::all_of(foldedTo.begin(), foldedTo.end(), matches))
        return false;
    }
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
  if (limit == 0) return kept;
  // An in: term no account answers to keeps nothing: no need to read the store for it.
  if (accountLabel && std::none_of(accounts.begin(), accounts.end(), [&](const Account& a) {
        return text::toLower(a.label) == *accountLabel || a.email.starts_with(*accountLabel);
      }))
    return kept;

  // Decodes candidates newest first, equal dates in the order found (the order of the result),
  // a chunk at a time, only until enough are kept; `known` skips conversations kept already.
  struct Candidate {
    int64_t row;
    double sort;
  };
  // Conversations whose bytes cannot hold the `plain` terms are not decoded.
  auto keepNewest = [&](std::vector<Candidate>& candidates,
                        const std::unordered_set<std::string>& known,
                        const std::vector<const std::string*>& plain) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.sort > b.sort; });
    // Candidates named by a from: or to: term's words mostly hold the term, so their first chunk
    // is what the page still wants (each is a read of its own where the store's pages are not
    // in memory); where most fail, the chunks grow, each twice the last.
    const bool grows = !plain.empty();
    size_t chunk = std::max<size_t>(limit - std::min(limit, kept.size()), 16);
    for (size_t at = 0; at < candidates.size() && kept.size() < limit && !stop.stop_requested();
         at += chunk, chunk = grows ? std::max(chunk, std::min<size_t>(chunk * 2, 4096)) : chunk) {
      std::vector<int64_t> chosen;
      for (size_t i = at; i < std::min(candidates.size(), at + chunk); ++i)
        chosen.push_back(candidates[i].row);
      for (const std::string& row : store.documentDataOfRows(Conversation::kind, chosen)) {
        if (kept.size() >= limit) break;
        if (!plain.empty() && !mayHoldTerms(participantsPart(row), plain)) continue;
        if (std::optional<Conversation> c = tryDecodeJson<Conversation>(row);
            c && !known.contains(c->id) && keeps(*c))
          kept.push_back(std::move(*c));
      }
    }
  };

  if (!text.empty()) {
    // The ranked hits of both kinds name the candidates; a message hit brings in its
    // conversation even when the conversation's own text misses. The search takes each hit's
    // sort key (a conversation's is its last message's date) and parent by row, mostly from
    // what the store keeps in memory, so no message is read.
    std::vector<Candidate> candidates;
    std::unordered_set<int64_t> seen;
    const std::vector<std::vector<int64_t>> rows =
        store.searchRowsByKind({Conversation::kind, Message::kind}, text, kTextHits, stop,
                               NorlStore::WordEnds::open, partial);
    if (stop.stop_requested()) return {};
    const std::vector<std::optional<double>> sorts =
        store.sortKeysOfRows(Conversation::kind, rows[0], stop);
    for (size_t i = 0; i < rows[0].size(); ++i)
      if (sorts[i] && seen.insert(rows[0][i]).second) candidates.push_back({rows[0][i], *sorts[i]});
    const std::vector<std::optional<NorlStore::RowSort>> parents =
        store.parentsOfRows(Conversation::kind, rows[1], stop);
    for (const std::optional<NorlStore::RowSort>& parent : parents)
      if (parent && seen.insert(parent->row).second)
        candidates.push_back({parent->row, parent->sort});
    keepNewest(candidates, {}, {});
  } else {
    // Without words the whole store is looked at, newest first (the store's order), until
    // `limit` are kept: nothing after them could come before them.
    std::vector<const std::string*> plain;  // from: and to: terms the stored bytes can be read for
    std::string indexed;  // from: and to: terms the full-text index can name candidates for
    // The term the index of participants is asked for: the longest, which names the fewest.
    std::optional<std::string> person;
    for (const std::vector<std::string>* list : {&foldedFrom, &foldedTo})
      for (const std::string& t : *list) {
        if (plainTerm(t)) plain.push_back(&t);
        if (indexable(t)) indexed += (indexed.empty() ? "" : " ") + t;
        if (std::optional<std::string> key = store_detail::personKey(t);
            key && (!person || key->size() > person->size()))
          person = std::move(key);
      }
    // Past the newest conversations, the index of participants names the older candidates
    // newest first, a batch at a time, where it can (see NorlStore::conversationsOfPerson).
    constexpr int64_t kNewest = std::numeric_limits<int64_t>::max();
    const NorlStore::RowSort top{
        kNewest, before ? toSeconds(*before) : std::numeric_limits<double>::infinity()};
    const size_t firstBatch = std::max<size_t>(limit, 16) * 2;
    std::optional<std::vector<NorlStore::RowSort>> named =
        person ? store.conversationsOfPerson(*person, top, firstBatch, stop) : std::nullopt;
    bool older = false;  // the walk reached conversations older than after:
    auto each = [&](std::string_view row) {
      std::optional<Conversation> c = tryDecodeJson<Conversation>(row);
      if (c && after && c->lastMessageAt < *after) {
        older = true;
        return false;
      }
      if (c && keeps(*c)) kept.push_back(std::move(*c));
      return kept.size() < limit && !stop.stop_requested();
    };
    if (indexed.empty() && !named) {
      // Conversations whose bytes cannot hold the from: and to: terms are not decoded.
      auto walk = [&](std::string_view row) {
        if (!plain.empty() && !mayHoldTerms(participantsPart(row), plain))
          return !stop.stop_requested();
        return each(row);
      };
      if (!before) {
        store.eachNewestData(Conversation::kind, -1, walk);  // -1: no limit
      } else {
        // From before: back, a stretch of time at a time, each twice as long as the last, so
        // the newer conversations are never read and the older ones only as far as needed.
        const std::vector<std::string> first = store.allData(Conversation::kind, false, 1);
        const std::optional<Conversation> oldest =
            first.empty() ? std::nullopt : tryDecodeJson<Conversation>(first.front());
        if (first.empty()) return kept;
        double to = toSeconds(*before);
        double span = 7 * 86400.0;
        // Doubling from a week passes any date within these steps.
        for (int step = 0; step < 64 && kept.size() < limit && !older && !stop.stop_requested() &&
                           !(oldest && to <= oldest->sortKey());
             ++step, span *= 2) {
          const std::vector<std::string> rows = store.rangeData(Conversation::kind, to - span, to);
          for (auto row = rows.rbegin(); row != rows.rend() && walk(*row); ++row) {
          }
          to -= span;
        }
      }
    } else if (named) {
      // The index names the conversations where a word begins with the term, newest first; a
      // term found inside a word is looked for among the newest conversations, only as far back
      // as the page the index filled reaches.
      for (size_t batch = firstBatch;
           !named->empty() && kept.size() < limit && !stop.stop_requested();) {
        std::vector<Candidate> candidates;
        for (const NorlStore::RowSort& r : *named)
          if (!after || r.sort >= toSeconds(*after)) candidates.push_back({r.row, r.sort});
        const bool last = named->size() < batch || candidates.size() < named->size();
        const NorlStore::RowSort below = named->back();
        keepNewest(candidates, {}, plain);
        if (last) break;
        batch = std::min<size_t>(batch * 2, 4096);
        named = store.conversationsOfPerson(*person, below, batch, stop);
        if (!named) break;  // not to be read in this state: the newest are read in full below
      }
      // Where nobody holds the term but those the index named it for, the newest hold no
      // other match: they are read only where someone holds it inside a word, or where the
      // index could not name every conversation.
      if (!named || !store.everyoneHoldingIsNamed(*person)) {
        std::unordered_set<std::string> known;
        for (const Conversation& c : kept) known.insert(c.id);
        const std::optional<Date> floor = named && kept.size() >= limit
                                              ? std::optional(kept[limit - 1].lastMessageAt)
                                              : std::nullopt;
        size_t added = 0;
        store.eachNewestDataWhere(
            Conversation::kind, kNewestRead, &foldedParticipantsPart,
            [&](std::string_view part) { return foldedMayHoldTerms(part, plain); },
            [&](std::string_view row) {
              std::optional<Conversation> c = tryDecodeJson<Conversation>(row);
              if (c &&
                  ((after && c->lastMessageAt < *after) || (floor && c->lastMessageAt < *floor)))
                return false;
              if (c && !known.contains(c->id) && keeps(*c)) {
                kept.push_back(std::move(*c));
                ++added;
              }
              return added < limit && !stop.stop_requested();
            });
      }
    } else {
      // The newest conversations are read whole, from the participants' bytes the store keeps
      // while the file is unchanged, so the next keystroke's search reads only those that may
      // match; a term found inside a word is found there.
      store.eachNewestDataWhere(
          Conversation::kind, kNewestRead, &foldedParticipantsPart,
          [&](std::string_view part) { return foldedMayHoldTerms(part, plain); }, each);
      std::unordered_set<std::string> known;
      if (kept.size() < limit && !older && !stop.stop_requested()) {
        for (const Conversation& c : kept) known.insert(c.id);
        // Older ones are named by the full-text index, which holds every conversation's
        // participants word by word: there a term is found where a word of a name or an
        // address begins with it. A term that goes on past a word ("ann@") holds that word
        // whole, so only conversations with the very word are named: read as a beginning,
        // "sender1@" would name those of sender10 to sender199 too, only to read and drop them.
        std::vector<Candidate> candidates;
        const std::vector<int64_t> rows = std::move(
            store
                .searchRowsByKind({Conversation::kind}, indexed, NorlStore::searchRankedMatches,
                                  stop, NorlStore::WordEnds::asTyped, partial)
                .front());
        if (stop.stop_requested()) return {};
        const std::vector<std::optional<double>> sorts =
            store.sortKeysOfRows(Conversation::kind, rows, stop);
        for (size_t i = 0; i < rows.size(); ++i)
          if (sorts[i] && (!before || *sorts[i] < toSeconds(*before)) &&
              (!after || *sorts[i] >= toSeconds(*after)))
            candidates.push_back({rows[i], *sorts[i]});
        keepNewest(candidates, known, plain);
      }
    }
  }

  if (stop.stop_requested()) return {};
  std::stable_sort(kept.begin(), kept.end(), [](const Conversation& a, const Conversation& b) {
    return a.lastMessageAt > b.lastMessageAt;
  });
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace norl
