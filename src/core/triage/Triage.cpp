/*
 * Sorts conversations into the owner's turn, waiting or set aside, and later words the reason.
 * sortWithTextSign gathers signs of bulk mail from labels, headers, address and text, then lets
 * the first rule that applies decide. Its result reaches a conversation through apply, which start
 * and onNewMessage both use. apply stores the rule as raw text in sortRule, and why reads that
 * text back, so both depend on the same raw names. returnDate counts from the waitingSince that
 * apply maintains.
 */
#include "core/triage/Triage.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/util/LocalDay.h"
#include "core/util/Text.h"

namespace norl {
namespace {

// Ties a provider label to the rule it triggers and the sign recorded for it.
struct Category {
  std::string_view label;
  TriageRule rule;
  std::string_view sign;
};
// Order is priority: the first sign found names the rule. A mail labelled both promotions and
// updates is sorted as gmailPromotions.
constexpr std::array<Category, 4> kCategories{{
    {"CATEGORY_PROMOTIONS", TriageRule::gmailPromotions, "gmail:promotions"},
    {"CATEGORY_SOCIAL", TriageRule::gmailSocial, "gmail:social"},
    {"CATEGORY_UPDATES", TriageRule::gmailUpdates, "gmail:updates"},
    {"CATEGORY_FORUMS", TriageRule::gmailForums, "gmail:forums"},
}};

constexpr std::array<std::string_view, 10> kNoReplyMarkers{
    "noreply",      "no-reply",       "no_reply",      "donotreply",    "do-not-reply",
    "do_not_reply", "notifications@", "notification@", "mailer-daemon", "newsletter"};

// Compared with lower-cased text. Cut-off stems such as "desabonn" cover several word endings, and
// the forms without accents catch text written that way.
constexpr std::array<std::string_view, 11> kUnsubscribePhrases{"unsubscribe",
                                                               "d\u00e9sabonn",
                                                               "desabonn",
                                                               "d\u00e9sinscri",
                                                               "desinscri",
                                                               "opt out",
                                                               "opt-out",
                                                               "email preferences",
                                                               "manage preferences",
                                                               "manage your preferences",
                                                               "notification settings"};

// Characters that may follow a role name, as in support-eu or info+x.
constexpr std::array<char, 4> kRoleSeparators{'-', '.', '+', '_'};

// Labels that can stand before a country ending, such as co in example.co.uk, and so don't name
// the company.
constexpr std::array<std::string_view, 7> kSecondLevel{"co", "com", "org", "net",
                                                       "ac", "gov", "edu"};

// Splits at sep, dropping empty pieces.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // The pieces are views into s, so the string behind it must outlive them.
  std::vector<std::string_view> out;
  size_t i = 0;
  // With i equal to the size, after a trailing separator, find returns npos and the loop ends
  // without adding a piece.
  while (i <= s.size()) {
    const size_t j = s.find(sep, i);
    const size_t end = j == std::string_view::npos ? s.size() : j;
    if (end > i) out.push_back(s.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// memmem, since the phrases are looked for in whole message bodies and string_view::find
// compares at every place the first letter occurs.
bool contains(std::string_view hay, std::string_view needle) {
  // An empty needle matches, as with string_view::find, without handing memmem a possibly null
  // pointer.
  if (needle.empty()) return true;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// One formatter per thread: an ICU formatter changes its own calendar while it formats, so it
// cannot be shared between threads as it stands.
std::string format(Date date, const char* pattern) {
  struct Formatters {
    std::unique_ptr<icu::SimpleDateFormat> monthDay, weekday;
  };
  thread_local Formatters f = [] {
    Formatters made;
    UErrorCode status = U_ZERO_ERROR;
    made.monthDay = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("MMMM d"),
                                                            icu::Locale("en_US"), status);
    if (U_FAILURE(status)) made.monthDay.reset();
    status = U_ZERO_ERROR;
    made.weekday = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("EEEE"),
                                                           icu::Locale("en_US"), status);
    if (U_FAILURE(status)) made.weekday.reset();
    return made;
  }();
  // Any pattern other than "MMMM d" gets the weekday formatter, so a new pattern needs its own
  // formatter here.
  icu::SimpleDateFormat* fmt =
      std::string_view(pattern) == "MMMM d" ? f.monthDay.get() : f.weekday.get();
  // A formatter ICU could not build gives an empty string rather than a failure.
  if (fmt == nullptr) return {};
  // Follow the system's time zone as it is now, as a shared formatter made at start would not.
  fmt->adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString out;
  // ICU dates are milliseconds since the epoch, hence the factor.
  fmt->format(toSeconds(date) * 1000.0, out);
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}


}  // namespace

std::array<TriageRule, 14> allTriageRules() {
  std::array<TriageRule, 14> out{};
  // The array's size bounds the copy, so an entry past the fourteenth in the enum's table would be
  // left out until the return type grows.
  for (size_t i = 0; i < out.size(); ++i) out[i] = EnumNames<TriageRule>::values[i].first;
  return out;
}

// True for the rules that sortWithTextSign derives from signs in the mail. A rule not listed here
// counts as not bulk.
bool isBulk(TriageRule r) {
  switch (r) {
    case TriageRule::gmailPromotions:
    case TriageRule::gmailSocial:
    case TriageRule::gmailUpdates:
    case TriageRule::gmailForums:
    case TriageRule::unsubscribeHeader:
    case TriageRule::noReply:
    case TriageRule::unsubscribeText:
    case TriageRule::roleAddress:
      return true;
    default:
      return false;
  }
}

std::optional<std::string> kindLabel(TriageRule r) {
  switch (r) {
    case TriageRule::gmailPromotions:
      return "Offer";
    case TriageRule::gmailSocial:
      return "Notification";
    case TriageRule::gmailUpdates:
    case TriageRule::noReply:
    case TriageRule::roleAddress:
      return "Automatic";
    case TriageRule::gmailForums:
      return "Digest";
    case TriageRule::unsubscribeHeader:
    case TriageRule::unsubscribeText:
      return "Newsletter";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> TriageResult::kindLabel() const {
  // The label describes mail that was set aside, so a result with another state has none even if
  // its rule does.
  if (state != ConversationState::fyi) return std::nullopt;
  // The qualification is needed: a plain kindLabel would find this member and not the free
  // function.
  return norl::kindLabel(rule);
}

// Built once, on first use. std::less<> lets a string_view be looked up without making a string.
const std::set<std::string, std::less<>>& Triage::roles() {
  static const std::set<std::string, std::less<>> set{
      "support", "hello",   "contact",  "info",      "automated",  "alumni",
      "team",    "news",    "sales",    "marketing", "billing",    "service",
      "help",    "updates", "receipts", "orders",    "shipping",   "welcome",
      "notify",  "digest",  "mailer",   "bounce",    "postmaster", "accounts"};
  return set;
}

bool Triage::isNoReply(std::string_view address) {
  const std::string lower = text::toLower(address);
  for (std::string_view m : kNoReplyMarkers)
    if (contains(lower, m)) return true;
  return false;
}

bool Triage::isRoleAddress(std::string_view address) {
  const std::string lower = text::toLower(address);
  const auto pieces = split(lower, '@');
  // Empty input, or nothing but @, leaves no pieces, and front() would then be undefined.
  if (pieces.empty()) return false;
  const std::string_view local = pieces.front();
  if (roles().contains(local)) return true;
  for (const std::string& role : roles()) {
    // The size check keeps local[role.size()] in range. "support-eu" matches through its '-',
    // while "supporter" fails on 'e'.
    if (local.size() > role.size() && local.starts_with(role)) {
      const char next = local[role.size()];
      for (char sep : kRoleSeparators)
        if (next == sep) return true;
    }
  }
  return false;
}

bool Triage::isCompanyAddress(std::string_view address) {
  const std::string lower = text::toLower(address);
  const auto pieces = split(lower, '@');
  if (pieces.size() != 2 || text::graphemeCount(pieces[0]) < 2) return false;
  auto labels = split(pieces[1], '.');
  const size_t count = labels.size();
  if (!labels.empty()) labels.pop_back();
  if (count >= 3 && !labels.empty()) {
    for (std::string_view sl : kSecondLevel) {
      if (labels.back() == sl) {
        labels.pop_back();
        break;
      }
    }
  }
  for (std::string_view label : labels)
    if (label == pieces[0]) return true;
  return false;
}

bool Triage::hasUnsubscribeText(std::string_view text) {
  // Lower-cased once for the whole list of phrases, since the text may be a long body.
  const std::string lowerText = text::toLower(text);
  return std::any_of(kUnsubscribePhrases.begin(), kUnsubscribePhrases.end(),
                     [&](std::string_view phrase) { return contains(lowerText, phrase); });
}

TriageResult Triage::sort(const std::set<std::string>& providerLabels, bool lastFromMe, bool unread,
                          std::string_view fromAddress, const std::set<std::string>& headers,
                          std::string_view text, const std::map<std::string, SenderRule>& senders) {
  // The text is scanned before any rule is weighed, even when the owner wrote last. A caller that
  // already knows the answer can call sortWithTextSign directly.
  return sortWithTextSign(providerLabels, lastFromMe, unread, fromAddress, headers,
                          hasUnsubscribeText(text), senders);
}

TriageResult Triage::sortWithTextSign(const std::set<std::string>& providerLabels,
                                      bool lastFromMe, bool unread, std::string_view fromAddress,
                                      const std::set<std::string>& headers, bool unsubscribeText,
                                      const std::map<std::string, SenderRule>& senders) {
  // The senders map is searched with this form, so its keys must be lower-case addresses.
  const std::string address = text::toLower(fromAddress);
  // Kept in order of priority, since the front pair decides the rule when signs do.
  std::vector<std::pair<TriageRule, std::string>> pairs;
  for (const Category& c : kCategories)
    if (providerLabels.contains(std::string(c.label))) pairs.emplace_back(c.rule, c.sign);
  // Header names are compared exactly, so the set must hold them in lower-case.
  if (headers.contains("list-unsubscribe"))
    pairs.emplace_back(TriageRule::unsubscribeHeader, "list-unsubscribe");
  if (headers.contains("list-id")) pairs.emplace_back(TriageRule::unsubscribeHeader, "list-id");
  if (isNoReply(address)) pairs.emplace_back(TriageRule::noReply, "no-reply");
  if (unsubscribeText) pairs.emplace_back(TriageRule::unsubscribeText, "unsubscribe-text");
  // At most one of the two signs is added, as both stand for the same rule.
  if (isRoleAddress(address))
    pairs.emplace_back(TriageRule::roleAddress, "role-address");
  else if (isCompanyAddress(address))
    pairs.emplace_back(TriageRule::roleAddress, "company-address");

  TriageResult result;
  // Every sign is recorded before a decision is made, so the result lists them even when the
  // owner's reply or a sender rule wins.
  for (const auto& [rule, sign] : pairs) result.signs.push_back(sign);

  auto decide = [&](ConversationState s, TriageRule r) {
    result.state = s;
    result.rule = r;
    return result;
  };
  if (lastFromMe) return decide(ConversationState::waiting, TriageRule::ownerWroteLast);
  // A sender rule outranks the signs. One that neither sets aside nor keeps falls through to them.
  if (auto it = senders.find(address); it != senders.end()) {
    const SenderRule& rule = it->second;
    if (rule.setsAside()) return decide(ConversationState::fyi, TriageRule::senderAside);
    if (rule.keeps()) return decide(ConversationState::needsYou, TriageRule::senderKept);
  }
  // Any sign sets the mail aside, so the unread and IMPORTANT checks below see only mail without
  // signs.
  if (!pairs.empty()) return decide(ConversationState::fyi, pairs.front().first);
  if (unread) return decide(ConversationState::needsYou, TriageRule::fromPerson);
  if (providerLabels.contains("IMPORTANT"))
    return decide(ConversationState::needsYou, TriageRule::gmailImportant);
  return decide(ConversationState::fyi, TriageRule::alreadyRead);
}

void Triage::apply(const TriageResult& result, Conversation& c, Date at) {
  // Must run before c.state is overwritten, as it compares the old state. A conversation that
  // stays waiting keeps its first date, so sorting it again doesn't push back returnDate; leaving
  // the waiting state clears it.
  if (c.state != result.state || !c.waitingSince)
    c.waitingSince =
        result.state == ConversationState::waiting ? std::optional<Date>(at) : std::nullopt;
  c.state = result.state;
  c.stateSetBy = Actor::rule(std::string(ruleActorName));
  c.sortRule = std::string(rawValue(result.rule));
  c.kindLabel = result.kindLabel();
  // These belong to the earlier state. A reason left behind would be returned by why ahead of the
  // new rule.
  c.cameBackAt.reset();
  c.reason.reset();
  c.actionLabel.reset();
}

void Triage::start(Conversation& c, const TriageResult& result) {
  // Waiting is counted from the last message, not from the moment of sorting.
  apply(result, c, c.lastMessageAt);
}

void Triage::onNewMessage(Conversation& c, bool fromMe, const TriageResult& suggested, Date at) {
  // The owner's message only turns needsYou into waiting. A conversation already waiting keeps its
  // date, and one set aside or done stays so.
  if (fromMe) {
    if (c.state == ConversationState::needsYou)
      apply(TriageResult{ConversationState::waiting, TriageRule::ownerWroteLast, {}}, c, at);
    return;
  }
  // Conversations that are needsYou or fyi and not archived keep their state when a message
  // arrives. The others come back.
  if (c.state == ConversationState::waiting || c.state == ConversationState::done || c.archived) {
    // Anything but fyi becomes needsYou, so an incoming message never leaves the conversation
    // waiting or done.
    const ConversationState state = suggested.state == ConversationState::fyi
                                        ? ConversationState::fyi
                                        : ConversationState::needsYou;
    apply(TriageResult{state, suggested.rule, suggested.signs}, c, at);
    c.archived = false;
  }
}

std::string Triage::monthDay(Date date) {
  return format(date, "MMMM d");
}
std::string Triage::weekday(Date date) {
  return format(date, "EEEE");
}

// Counts calendar days, not spans of 24 hours: 23:50 seen at 00:10 is "yesterday".
std::string Triage::dayPhrase(Date date, Date now, const icu::Calendar& calendar) {
  const auto from = julianDay(calendar, date);
  const auto to = julianDay(calendar, now);
  if (!from || !to) return "today";
  const int64_t days = int64_t(*to) - int64_t(*from);
  // Also covers dates after now, where the difference is negative.
  if (days < 1) return "today";
  if (days == 1) return "yesterday";
  // Stops at six days, because seven would name today's weekday again.
  if (days <= 6) return "on " + weekday(date);
  return "on " + monthDay(date);
}

// Tries the sources in order: a stored reason, the owner's own move, the stored rule, then general
// phrases. No match gives no text.
std::optional<std::string> Triage::why(const Conversation& c, const SenderRule* sender, Date now,
                                       const icu::Calendar& calendar) {
  if (c.reason && !c.reason->empty()) return c.reason;
  const auto wrote = [&] { return "You wrote " + dayPhrase(c.lastMessageAt, now, calendar); };

  // Comes before the rule, so a sortRule still stored from an earlier sort doesn't explain a move
  // the owner made.
  if (c.stateSetBy.which() == Actor::Case::user) {
    switch (c.state) {
      case ConversationState::needsYou:
        return "You moved it to Your turn";
      case ConversationState::waiting:
        return c.lastFromMe ? wrote() : std::string("You are waiting on them");
      case ConversationState::fyi:
        return "You set it aside";
      case ConversationState::done:
        return std::nullopt;
    }
  }

  // Raw text that names no known rule falls through to the general phrases below.
  if (const auto rule = c.sortRule ? triageRuleFromRaw(*c.sortRule) : std::nullopt) {
    switch (*rule) {
      case TriageRule::ownerWroteLast:
        return wrote();
      case TriageRule::senderAside:
        // The date comes from the sender's record, so without one the shorter sentence is used.
        if (sender) return "You set this sender aside on " + monthDay(sender->createdAt);
        return "You set this sender aside";
      case TriageRule::senderKept:
        return "You asked to see this sender";
      case TriageRule::gmailPromotions:
        return "Gmail filed it under Promotions";
      case TriageRule::gmailSocial:
        return "Gmail filed it under Social";
      case TriageRule::gmailUpdates:
        return "Gmail filed it under Updates";
      case TriageRule::gmailForums:
        return "Gmail filed it under Forums";
      case TriageRule::unsubscribeHeader:
        return "Newsletter with an unsubscribe link";
      case TriageRule::noReply:
        return "Sent from a no-reply address";
      case TriageRule::unsubscribeText:
        return "It has an unsubscribe link";
      case TriageRule::roleAddress:
        return "Sent from a shared address, not a person";
      case TriageRule::fromPerson:
        // Reads the present unread flag, so the wording changes once the mail is read, though the
        // rule stays.
        return c.unread ? "New, from a person" : "From a person, not answered yet";
      case TriageRule::gmailImportant:
        return "Gmail marks it important";
      case TriageRule::alreadyRead:
        return "You already read it";
    }
  }

  if (c.stateSetBy.which() == Actor::Case::rule && c.state == ConversationState::fyi)
    return "Set aside when it arrived";
  if (c.state == ConversationState::waiting && c.lastFromMe) return wrote();
  return std::nullopt;
}

std::optional<Date> Triage::returnDate(const Conversation& c, int64_t returnDays) {
  if (c.state != ConversationState::waiting || !c.waitingSince) return std::nullopt;
  // A day is a fixed 86400 seconds: three days add 259200, so the local hour can shift across a
  // clock change.
  return addSeconds(*c.waitingSince, double(returnDays) * 86400.0);
}

}  // namespace norl
