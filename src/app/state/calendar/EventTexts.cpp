/*
 * Turns one event, with the present and the records it names, into the short strings and marks the
 * calendar's views show. heldLine words a hold for both the drawn block and its spoken form, while
 * guestNames and holderName feed the people lines of list and panel. listSections builds the event
 * list on joinEvent and dayLabel; its rows point into the caller's event vector, so that vector
 * must outlive them unchanged. Between calls nothing is kept except in a TimeTexts, which the
 * caller holds for one pass.
 */
#include "app/state/calendar/EventTexts.h"

#include <cmath>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/QtStrings.h"
#include "core/util/LocalDay.h"

namespace norl {

namespace {

QString q(const std::string& s) {
  return QString::fromStdString(s);
}

// Names set side by side in one line, each run in its own direction.
QString joinIsolated(const QStringList& names) {
  QStringList runs;
  for (const auto& n : names) runs.push_back(isolated(n));
  return runs.join(QStringLiteral(", "));
}

QString firstWord(const QString& name) {
  const qsizetype blank = name.indexOf(QLatin1Char(' '));
  // A name with no blank, such as a mail address, comes back whole.
  return blank < 0 ? name : name.left(blank);
}

}  // namespace

QString agentShortName(AgentClient client) {
  return client == AgentClient::codex ? QStringLiteral("Codex") : QStringLiteral("Claude");
}

QString holderName(const std::optional<Actor>& heldBy, const QString& nobody) {
  if (!heldBy) return nobody;
  // Only a real name is isolated, so that a right-to-left name cannot reorder the sentence around
  // it.
  return isolated(q(heldBy->label()));
}

bool heldLook(const Event& event) {
  // A pending approval that carries an answer does not count, only one without. heldLine makes no
  // such distinction, so a block can say "Held for you" without having this look.
  return event.isHold || (event.pendingApproval() && !event.pendingResponse);
}

// createDefault hands over a new object that the caller must delete; zone_ takes it. A later
// change of the default zone does not reach it.
TimeTexts::TimeTexts() : zone_(icu::TimeZone::createDefault()) {}
TimeTexts::~TimeTexts() = default;

// Looks the text up by minute of the local day and formats only on a miss. 09:30 has key 9 * 60 +
// 30 = 570, whatever the date, so a second event at 09:30 finds the first one's text.
QString TimeTexts::time2(Date date) {
  // The text names only the local hour and minute: times at the same minute of the local day
  // read the same whatever their day.
  const double ms = std::floor(toSeconds(date) * 1000.0);
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0;
  int32_t dst = 0;
  zone_->getOffset(ms, false, raw, dst, status);
  // Without a usable offset or a finite time there is no valid key, so the text is formatted
  // directly and not stored.
  if (U_FAILURE(status) || !std::isfinite(ms)) return Fmt::time2(date);
  constexpr long long kDay = 24LL * 60;
  const auto minute = static_cast<long long>(std::floor((ms + raw + dst) / 60000.0));
  // C++'s remainder keeps the sign, so times before 1970 need the second step: minute -30 gives
  // -30, then 1410, which is 23:30.
  const long long key = ((minute % kDay) + kDay) % kDay;
  const auto found = texts_.find(key);
  if (found != texts_.end()) return found->second;
  return texts_.emplace(key, Fmt::time2(date)).first->second;
}

// What a block's second line says of a hold in place of the time; nothing for any other event.
static std::optional<QString> heldLine(const Event& event) {
  // Tested before isHold, so an event that is both reads "Held for you".
  if (event.pendingApproval()) return QStringLiteral("Held for you");
  if (event.isHold)
    return QStringLiteral("Held by %1").arg(holderName(event.heldBy, QStringLiteral("an agent")));
  return std::nullopt;
}

BlockText blockText(const Event& event, double height) {
  // Fine for a single block; a loop over many should share one TimeTexts through the other
  // overload, or nothing is reused.
  TimeTexts times;
  return blockText(event, height, times);
}

BlockText blockText(const Event& event, double height, TimeTexts& times) {
  BlockText out;
  // Height decides in steps: below 24 one title line and padding 1, from 24 to below 34 one title
  // line and padding 4, from 34 two title lines, padding 4 and the second line. A block of 30 thus
  // shows its title alone.
  out.titleLines = height < 34 ? 1 : 2;
  out.topPadding = height < 24 ? 1 : 4;
  if (height < 34) return out;
  out.secondLine = heldLine(event);
  if (!out.secondLine)
    out.secondLine =
        QStringLiteral("%1 to %2").arg(times.time2(event.start), times.time2(event.end));
  return out;
}

QString dayLabel(Date date, Date present, const icu::Calendar& calendar) {
  const auto a = julianDay(calendar, present);
  const auto b = julianDay(calendar, date);
  // Julian day numbers run on across month and year ends, so "one more" is enough for tomorrow. If
  // either day cannot be computed, or the date is in the past, the weekday name is used.
  if (a && b && *a == *b) return QStringLiteral("Today");
  if (a && b && *b == *a + 1) return QStringLiteral("Tomorrow");
  return Fmt::weekday(date);
}

const Event* joinEvent(const std::vector<Event>& events, Date present,
                       const icu::Calendar& calendar) {
  // The first match in the vector's order wins, so this is the next meeting only if the events are
  // sorted by start.
  for (const auto& e : events)
    if (e.joinURL && e.start > present && isSameDay(e.start, present, calendar)) return &e;
  // Start counts as running, end does not: at 10:00 a meeting from 9:00 to 10:00 no longer
  // matches.
  for (const auto& e : events)
    if (e.joinURL && e.start <= present && present < e.end) return &e;
  return nullptr;
}

// Walks at most seven days from rangeStart, stopping at rangeEnd if that comes first. An event
// gets a row under each day it belongs to, so one event can appear in several sections.
std::vector<ListSection> listSections(const std::vector<Event>& events, Date rangeStart,
                                      Date rangeEnd, Date present, const icu::Calendar& calendar) {
  std::vector<ListSection> sections;
  const Event* join = joinEvent(events, present, calendar);
  for (int i = 0; i < 7; ++i) {
    const Date day = addDays(rangeStart, i, calendar);
    if (day >= rangeEnd) break;
    // Days are stepped through the calendar rather than by adding 24 hours, since a day with a
    // clock change is shorter or longer.
    const Date next = addDays(day, 1, calendar);
    ListSection section;
    section.day = day;
    section.isToday = isSameDay(day, present, calendar);
    for (const auto& e : events) {
      if (!belongsToDay(e, day, next)) continue;
      const bool past = section.isToday && e.end <= present;
      // The join mark is matched by address, so `e` must stay a reference into the vector
      // joinEvent searched; a copy would never match.
      ListRow row{&e, past, !past && &e == join};
      (section.isToday && !past ? section.after : section.before).push_back(row);
    }
    if (section.before.empty() && section.after.empty()) continue;
    section.label = dayLabel(day, present, calendar);
    // A label equal to the weekday name means dayLabel chose neither Today nor Tomorrow; those two
    // do not name the weekday, so their date text has to.
    section.dateText = section.label == Fmt::weekday(day) ? Fmt::monthDay(day) : Fmt::fullDay(day);
    sections.push_back(std::move(section));
  }
  return sections;
}

QString listTimeText(const Event& event) {
  if (event.isAllDay) return QStringLiteral("All day");
  return QStringLiteral("%1 to %2").arg(Fmt::time(event.start), Fmt::time(event.end));
}

QString spokenWhen(Date day, const Event& event) {
  return Fmt::fullDay(day) + QStringLiteral(", ") + listTimeText(event);
}

QString spokenBlockWhen(Date day, const Event& event) {
  QString said = spokenWhen(day, event);
  if (const auto held = heldLine(event)) said += QStringLiteral(", ") + *held;
  return said;
}

QString peopleLine(const Event& event, const std::optional<CalendarInfo>& calendar) {
  if (event.isHold)
    return QStringLiteral("Held by ") + holderName(event.heldBy, QStringLiteral("an agent"));
  const QStringList names = guestNames(event);
  // Without guests and without a known calendar the line is empty.
  if (names.isEmpty()) return calendar ? q(calendar->name) : QString();
  if (names.size() <= 2) return joinIsolated(names);
  QStringList words;
  for (const auto& n : names) words.push_back(firstWord(n));
  return joinIsolated(words);
}

std::vector<EventChip> listChips(const Event& event, bool past) {
  std::vector<EventChip> chips;
  // Chips appear in the order they are pushed. A pending approval takes the place of the hold
  // chip, so the two never show together.
  if (event.pendingApproval())
    chips.push_back({QStringLiteral("Held for you"), QStringLiteral("needs")});
  else if (event.isHold)
    chips.push_back({QStringLiteral("Hold"), QStringLiteral("agent")});
  if (event.waitsForServer())
    chips.push_back({event.serverRefusal ? QStringLiteral("Refused by its calendar")
                                         : QStringLiteral("Not yet at its calendar"),
                     QStringLiteral("needs")});
  // A brief is offered only until the event is past; the notes chip below stays.
  if (event.brief && !past)
    chips.push_back({QStringLiteral("Brief ready"), QStringLiteral("agent")});
  if (event.meetingNote)
    chips.push_back({QStringLiteral("Notes from ") + Fmt::dayMonth(event.meetingNote->date),
                     QStringLiteral("neutral")});
  if (event.myResponse == InviteResponse::needsAction)
    chips.push_back({QStringLiteral("Reply to invite"), QStringLiteral("needs")});
  return chips;
}

QStringList guestNames(const Event& event) {
  QStringList names;
  for (const auto& a : event.attendees)
    if (!a.isMe) names.push_back(q(a.person.displayName()));
  return names;
}

std::optional<InviteResponse> ownerAnswer(const Event& event) {
  // Any value set here wins, even needsAction over an attendee entry that says accepted.
  if (event.myResponse) return event.myResponse;
  for (const auto& a : event.attendees)
    if (a.isMe) return a.response;
  return std::nullopt;
}

QString responseText(std::optional<InviteResponse> answer) {
  // No known answer is treated like needsAction: both leave the switch and read "Reply".
  // responseSymbol pairs its symbols the same way, so change the two together.
  switch (answer.value_or(InviteResponse::needsAction)) {
    case InviteResponse::accepted:
      return QStringLiteral("Going");
    case InviteResponse::declined:
      return QStringLiteral("Not going");
    case InviteResponse::tentative:
      return QStringLiteral("Maybe");
    case InviteResponse::needsAction:
      break;
  }
  return QStringLiteral("Reply");
}

QString responseSymbol(std::optional<InviteResponse> answer) {
  switch (answer.value_or(InviteResponse::needsAction)) {
    case InviteResponse::accepted:
      return QStringLiteral("checkmark");
    case InviteResponse::declined:
      return QStringLiteral("xmark");
    case InviteResponse::tentative:
      return QStringLiteral("questionmark");
    case InviteResponse::needsAction:
      break;
  }
  return QStringLiteral("envelope");
}

bool offersAnswers(const Event& event) {
  // Needs at least one attendee, and excludes exactly the events heldLook marks. A held answer
  // still leaves the buttons on offer.
  return !event.attendees.empty() && !event.isHold &&
         !(event.pendingApproval() && !event.pendingResponse);
}

QString panelTimeLine(const Event& event, const QString& accountName, Date present,
                      const icu::Calendar& calendar) {
  // All four values go into one arg call; chained calls would take a "%1" inside an account name
  // for a placeholder.
  return QStringLiteral("%1 \u00B7 %2 to %3 \u00B7 %4")
      .arg(dayLabel(event.start, present, calendar), Fmt::time2(event.start), Fmt::time2(event.end),
           accountName);
}

std::optional<QString> panelPeopleLine(const Event& event) {
  const QStringList names = guestNames(event);
  // Guests come before the hold here, the reverse of peopleLine, so a hold with guests lists them.
  if (!names.isEmpty()) return joinIsolated(names);
  if (event.isHold)
    return QStringLiteral("Held by %1. No guests.")
        .arg(holderName(event.heldBy, QStringLiteral("an agent")));
  return std::nullopt;
}

std::optional<QString> startsChip(const Event& event, Date present) {
  // An event starting exactly now already has no chip.
  if (!(event.start > present)) return std::nullopt;
  QString text = Labels::relative(event.start, present);
  // The chip stands alone, so its first letter is raised; an empty text has no first letter to
  // touch.
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

QStringList summaryLines(const std::string& summary) {
  QStringList lines;
  // Only pieces of zero length are dropped: "a\n\nb" gives two lines, while a line of blanks
  // stays.
  for (const auto& piece : q(summary).split(QLatin1Char('\n')))
    if (!piece.isEmpty()) lines.push_back(piece);
  return lines;
}

QString briefAuthor(const Event& event, const std::vector<ActivityEntry>& activity,
                    AgentClient client) {
  const std::string target = "event:" + event.id;
  // The first match is taken, so the newest entry is found only if the list runs newest first. The
  // search is case-sensitive: "Brief" alone does not match.
  for (const auto& entry : activity)
    if (entry.target == target && entry.summary.find("brief") != std::string::npos)
      return q(entry.actor.label());
  return agentShortName(client);
}

QString heldDetail(const Event& event) {
  QString text = holderName(event.heldBy, QStringLiteral("An agent"));
  if (!event.pendingResponse) {
    text += QStringLiteral(" wanted to send the invites.");
  } else {
    // Every answer other than accepted or declined reads "maybe".
    const char* word = "maybe";
    if (*event.pendingResponse == InviteResponse::accepted) word = "yes";
    if (*event.pendingResponse == InviteResponse::declined) word = "no";
    text += QStringLiteral(" wanted to answer ") + QLatin1String(word) + QLatin1Char('.');
  }
  // The full stop is added here, so the reason is expected without one.
  if (event.pendingReason) text += QLatin1Char(' ') + q(*event.pendingReason) + QLatin1Char('.');
  return text;
}

QString heldSendLabel(const Event& event) {
  return event.pendingResponse ? QStringLiteral("Send answer") : QStringLiteral("Send invites");
}

QString calendarOptionText(const QString& calendarName, const QString& accountLabel) {
  return QStringLiteral("%1 \u00B7 %2").arg(calendarName, accountLabel);
}

}  // namespace norl
