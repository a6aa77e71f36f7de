/*
 * Marks open conversations with the next calendar event their counterpart is invited to. A poll
 * runs one refresh, which gathers the enabled calendars' current and coming events, finds the
 * earliest one for each conversation and builds a short text from title, day and time. The full
 * set of wanted chips then goes to ChipSync, which adds, replaces and removes stored chips to
 * match, so nothing about earlier polls is remembered here. Text building is separate from the
 * store and depends only on the arguments passed in.
 */
#include "sources/calendar/CalendarChipsSource.h"

#include <unicode/calendar.h>
#include <unicode/regex.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <map>
#include <memory>

#include "core/models/CalendarInfo.h"
#include "core/store/NorlStore.h"
#include "core/util/LocalDay.h"
#include "core/util/Text.h"
#include "sources/SourceText.h"
#include "sources/TodayItemSync.h"

namespace norl {
namespace {

constexpr double kDay = 86400;
constexpr double kWeek = 604800;
constexpr int64_t kCalendarConversationLimit = 2000;
constexpr size_t kTitleLimit = 32;

// An empty id means the computer's zone. For an id ICU doesn't know, it returns a zone that
// behaves like GMT, not null.
std::unique_ptr<icu::TimeZone> zone(const std::string& id) {
  if (id.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
  return std::unique_ptr<icu::TimeZone>(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
}

std::string trimSpacesTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// The name escaped for a regular expression: every character but letters and digits quoted.
icu::UnicodeString escaped(const std::string& name) {
  icu::UnicodeString out;
  for (const char32_t c : text::scalars(name)) {
    // A name like "J. (Jo)" would otherwise be read as pattern syntax. Characters beyond ASCII
    // have no special meaning there, and the c < 128 test also keeps the isalnum argument in its
    // valid range.
    if (c < 128 && !std::isalnum(static_cast<int>(c))) out.append(u'\\');
    out.append(static_cast<UChar32>(c));
  }
  return out;
}

// Removes every whole-word occurrence of name (optionally followed by "'s"); false when none.
bool removeName(std::string& title, const std::string& name) {
  // Empty and one-character names are skipped; a contact called "A" would otherwise change "Plan
  // A" to "Plan".
  if (text::scalars(name).size() <= 1) return false;
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse{};
  // The word boundaries keep "Ann" from cutting into "Annual", while "Ann's review" loses "Ann's"
  // as a whole.
  const icu::UnicodeString pattern = u"\\b" + escaped(name) + u"('s)?\\b";
  std::unique_ptr<icu::RegexPattern> regex(
      icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse, status));
  // On an ICU error the title is left untouched and the name counts as not found.
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(title);
  std::unique_ptr<icu::RegexMatcher> matcher(regex->matcher(input, status));
  if (U_FAILURE(status) || !matcher->find()) return false;
  matcher->reset();
  const icu::UnicodeString result = matcher->replaceAll(u"", status);
  if (U_FAILURE(status)) return false;
  title.clear();
  result.toUTF8String(title);
  return true;
}

// Cutting a name out of the middle leaves two spaces side by side, which become one here. A single
// space may remain at either end for the caller to trim.
std::string squeezeWhiteSpace(const std::string& text) {
  std::string out;
  bool inSpace = false;
  for (const char32_t c : text::scalars(text)) {
    if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out += text::fromScalars(std::u32string_view(&c, 1));
      inSpace = false;
    }
  }
  return out;
}

// The suffix must be given in lower case. The size test comes first because the subtraction would
// wrap around for a shorter text.
bool endsWithLower(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text::asciiLower(std::string_view(text).substr(text.size() - suffix.size())) == suffix;
}

}  // namespace

CalendarChipsSource::CalendarChipsSource(const Clock& clock, std::string timeZone)
    : clock_(clock), timeZone_(std::move(timeZone)) {}

SourceEntry CalendarChipsSource::entry() {
  SourceEntry entry;
  entry.kind = SourceKind::calendar;
  entry.make = [](const SourceContext& context) {
    return std::make_shared<CalendarChipsSource>(*context.clock);
  };
  return entry;
}

double CalendarChipsSource::poll(NorlStore& store, std::stop_token) {
  refresh(store);
  return interval;
}

void CalendarChipsSource::refresh(NorlStore& store) {
  const Date now = clock_.now();
  const auto mine = Conversations::myEmails(store);
  std::set<std::string> enabled;
  for (const auto& calendar : store.all<CalendarInfo>())
    if (calendar.enabled) enabled.insert(calendar.id);
  // The range starts a day back so that events already under way are included; those that have
  // ended are dropped next.
  auto events = store.range<Event>(toSeconds(now) - kDay, toSeconds(now) + kWeek);
  std::erase_if(events, [&](const Event& e) {
    // An event ending exactly now counts as over.
    return !enabled.contains(e.calendarId) || !(e.end > now) || e.isHold ||
           e.myResponse == InviteResponse::declined;
  });
  // The search below takes the first match, so this order makes it the earliest event. Events with
  // equal starts keep the store's order.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.start < b.start; });

  std::map<std::string, std::string> desired;
  for (const auto& [conversation, email] :
       Conversations::open(store, kCalendarConversationLimit, now)) {
    const auto event = std::find_if(events.begin(), events.end(), [&](const Event& e) {
      return !mine.contains(email) && e.guestEmails().contains(email);
    });
    if (event == events.end()) continue;
    // If no participant has this address, the name stays empty and shortTitle cuts no name from
    // the title.
    std::string name;
    for (const auto& person : conversation.participants) {
      if (person.email == email) {
        name = person.name;
        break;
      }
    }
    desired[conversation.id] = chipText(*event, name, now, timeZone_);
  }
  // This is called even when desired is empty; that is how the last chips are removed once their
  // events are over.
  ChipSync::sync(std::string(icon), TodayItemSync::actor(SourceKind::calendar), desired, store);
}

std::string CalendarChipsSource::chipText(const Event& event, std::string_view counterpartName,
                                          Date now, const std::string& timeZone) {
  const auto tz = zone(timeZone);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(*tz, status));
  std::string day = "today";
  // Days are compared in the given zone, not by hours apart: on Monday at 23:00, an event at 00:30
  // says "Tuesday". An event that began on an earlier day and is still running says "today", as
  // does any event when the ICU calendar can't be created.
  if (U_SUCCESS(status) && julianDay(*calendar, event.start) != julianDay(*calendar, now) &&
      !(event.start < now))
    day = SourceText::format("EEEE", event.start, timeZone);
  std::string text = shortTitle(event.title, counterpartName) + " " + day;
  // An all-day event has no meaningful start time, so its chip ends with the day.
  if (!event.isAllDay) text += " " + SourceText::format("HH:mm", event.start, timeZone);
  return text;
}

std::string CalendarChipsSource::shortTitle(std::string_view title, std::string_view name) {
  std::string text(title);
  const std::string fullName = trimSpacesTabs(name);
  std::string firstName;
  // Finds the first non-empty piece between spaces, so repeated spaces inside the name do no harm.
  for (size_t start = 0; start < fullName.size();) {
    const auto space = fullName.find(' ', start);
    const auto piece = fullName.substr(start, space - start);
    if (!piece.empty()) {
      firstName = piece;
      break;
    }
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // The full name is tried first; starting with the first name would turn "Ann Lee sync" into "Lee
  // sync".
  if (!removeName(text, fullName)) removeName(text, firstName);

  text = trimSpacesTabs(squeezeWhiteSpace(text));
  // Drops the connecting word a removed name leaves behind: "Budget with Ann Lee" is "Budget with"
  // by now and becomes "Budget". The leading space in each suffix keeps the "x" of "Fix". Each
  // suffix is tried once, in this order.
  for (const std::string_view suffix : {" with", " and", " &", " /", " -", " x", " <>"}) {
    if (endsWithLower(text, suffix))
      text = trimSpacesTabs(text.substr(0, text.size() - suffix.size()));
  }
  // The same at the front, where the trailing space protects words like "Android". substr shortens
  // its range by itself when the text is shorter than the prefix.
  for (const std::string_view prefix : {"with ", "and ", "& ", "/ ", "- ", "x "}) {
    if (text::asciiLower(std::string_view(text).substr(0, prefix.size())) == prefix)
      text = trimSpacesTabs(std::string_view(text).substr(prefix.size()));
  }
  // Trimming works on whole characters because the middle dot takes two bytes in UTF-8. "Budget:"
  // ends up as "Budget".
  std::u32string scalars = text::scalars(text);
  const auto trimmed = [](char32_t c) {
    return c == U' ' || c == U':' || c == U',' || c == U'-' || c == U'/' || c == U'&' ||
           c == U'\u00B7';
  };
  size_t start = 0;
  size_t end = scalars.size();
  while (start < end && trimmed(scalars[start])) ++start;
  while (end > start && trimmed(scalars[end - 1])) --end;
  text = text::fromScalars(std::u32string_view(scalars).substr(start, end - start));
  // A title that was nothing but the name, such as "Ann Lee", has no text left at this point.
  if (text.empty()) return "Meeting";
  // A longer title is cut to 31 characters plus the ellipsis, so it stays within kTitleLimit.
  if (text::graphemeCount(text) > kTitleLimit)
    text = trimSpacesTabs(text::graphemePrefix(text, kTitleLimit - 1)) + "\u2026";
  // Takes the first user-perceived character, not the first byte, so an initial "é" is capitalised
  // whole. The rest is cut by the old length, since the capital may have a different number of
  // bytes.
  const std::string first = text::graphemePrefix(text, 1);
  return text::toUpper(first) + text.substr(first.size());
}

}  // namespace norl
