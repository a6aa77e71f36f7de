/*
 * Turns events, Today items, conversations and agent activity into the wording, order and
 * selection of the Today screen. The functions keep no state between calls, and where time matters
 * the present moment comes in as a parameter. agenda() splits a day into what is over and what is
 * ahead, then lets upcoming() merge meetings and timed items into one order. agentLine() builds a
 * single sentence line with an action, along one path when the routine is off and another when it
 * is on.
 */
#include "app/state/today/TodayRules.h"

#include <QStringList>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/state/calendar/CalendarDays.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/QtStrings.h"

namespace norl {

namespace {

// "a", "a and b", "a, b and c".
QString joinAnd(const QStringList& parts) {
  // value(0) gives an empty string for an empty list, so back() below is reached only with two or
  // more parts.
  if (parts.size() <= 1) return parts.value(0);
  return parts.mid(0, parts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
         parts.back();
}

// Only exactly 1 takes the singular; 0 takes the plural.
QString counted(long long n, const char* one, const char* many) {
  return QString::number(n) + QLatin1Char(' ') + QLatin1String(n == 1 ? one : many);
}

bool isToday(Date date, Date present) {
  return Labels::dayDifference(present, date) == 0;
}

}  // namespace

QString TodayRules::dayLabel(Date date, Date present) {
  const auto days = Labels::dayDifference(present, date);
  if (days == 0) return QStringLiteral("Today");
  if (days == 1) return QStringLiteral("Tomorrow");
  // Earlier days have a negative difference and also end up here.
  return Fmt::weekday(date);
}

QString TodayRules::greeting(Date present) {
  // An unavailable hour counts as 12 and so greets with "Good afternoon"; evening covers 18
  // through 4.
  const int hour = hourOfDay(present).value_or(12);
  if (hour >= 5 && hour <= 11) return QStringLiteral("Good morning");
  if (hour >= 12 && hour <= 17) return QStringLiteral("Good afternoon");
  return QStringLiteral("Good evening");
}

int TodayRules::meetingsAhead(const std::vector<Event>& events, Date present) {
  // The horizon is the start of tomorrow. Both comparisons are strict, so a meeting already
  // running, or one starting at midnight, is not counted.
  const Date horizon = addDays(startOfDay(present), 1);
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return !e.isAllDay && e.start > present && e.start < horizon;
  }));
}

QString TodayRules::dateLine(Date present, int rows, int meetings) {
  QStringList pieces{Fmt::fullDay(present)};
  // Zero rows are still spelled out as "0 things are your turn", whereas zero meetings drop their
  // piece entirely.
  pieces.push_back(rows == 1 ? QStringLiteral("1 thing is your turn")
                             : QString::number(rows) + QStringLiteral(" things are your turn"));
  if (meetings != 0)
    pieces.push_back(meetings == 1 ? QStringLiteral("1 meeting ahead")
                                   : QString::number(meetings) + QStringLiteral(" meetings ahead"));
  return pieces.join(QStringLiteral(" \u00B7 "));
}

QString TodayRules::rowTitle(const Conversation& conversation,
                             const std::set<std::string>& myEmails) {
  // The counterpart's name is preferred; the subject stands in when no counterpart is found for
  // these addresses.
  if (const auto person = conversation.counterpart(myEmails)) return qs(person->displayName());
  return qs(conversation.subject);
}

std::optional<RowChip> TodayRules::itemChip(const TodayItem& item) {
  // The chip shows the action label, so an item without one gets no chip whatever its tone.
  if (!item.actionLabel) return std::nullopt;
  return RowChip{qs(*item.actionLabel),
                 item.tone == TodayItem::toneAgent ? Tone::agent : Tone::needs};
}

QString TodayRules::rowTime(Date date, Date present) {
  const double minutes = (toSeconds(present) - toSeconds(date)) / 60.0;
  // Hours are rounded down: 151 minutes and 179 minutes both give "2 h", while exactly 150 still
  // goes to timeLabel(). A future date yields negative minutes and goes there too.
  if (isToday(date, present) && minutes > 150)
    return QString::number(static_cast<long long>(std::floor(minutes / 60.0))) +
           QStringLiteral(" h");
  return Labels::timeLabel(date, present);
}

std::optional<Event> TodayRules::nextEvent(const std::vector<Event>& events, Date present) {
  const Date tomorrow = addDays(startOfDay(present), 1);
  // A five-minute grace for meetings that have just begun: one that started at 10:00 still
  // qualifies at 10:04 but no longer at 10:05.
  const Date recently = addSeconds(present, -300);
  // The events of the rest of today, as a range read from the present would give them.
  std::vector<const Event*> rest;
  for (const auto& e : events)
    if (e.end > present && e.start < tomorrow) rest.push_back(&e);
  // The first match in input order wins, so events must arrive sorted by start for this to be the
  // nearest one. At 10:00, a meeting running since 9:00 is passed over for one at 14:00.
  for (const Event* e : rest)
    if (!e->isAllDay && e->myResponse != InviteResponse::declined && e->start > recently) return *e;
  // With no better candidate, the grace limit and the declined check are dropped, so a
  // long-running or declined meeting can still be returned.
  for (const Event* e : rest)
    if (!e->isAllDay && e->end > present) return *e;
  return std::nullopt;
}

QString TodayRules::howSoon(Date start, Date present) {
  // A start equal to the present already reads "now".
  return start > present ? Labels::relative(start, present) : QStringLiteral("now");
}

QString TodayRules::owner(const std::optional<CalendarInfo>& calendar,
                          const std::optional<Account>& account) {
  // Without a calendar the result is empty even if an account is given; otherwise the account's
  // label takes precedence over the calendar's name.
  if (!calendar) return {};
  return account ? qs(account->label) : qs(calendar->name);
}

QString TodayRules::peopleLine(const Event& event, const QString& owner) {
  QStringList names;
  for (const auto& a : event.attendees)
    if (!a.isMe) names.push_back(isolated(qs(a.person.displayName())));
  const QString tail =
      Labels::duration(event.start, event.end) + QStringLiteral(" \u00B7 ") + owner;
  // Returning the tail alone avoids a leading separator when nobody else attends.
  if (names.isEmpty()) return tail;
  return names.join(QStringLiteral(", ")) + QStringLiteral(" \u00B7 ") + tail;
}

QString TodayRules::agendaSubtitle(const Event& event, const std::optional<CalendarInfo>& calendar,
                                   const QString& owner) {
  // owner() falls back to the calendar's name when there is no account, so showing that name here
  // would print it twice; the duration takes its place.
  const QString lead = calendar && qs(calendar->name) != owner
                           ? isolated(qs(calendar->name))
                           : Labels::duration(event.start, event.end);
  return lead + QStringLiteral(" \u00B7 ") + isolated(owner);
}

AgendaDay TodayRules::agenda(const std::vector<Event>& dayEvents,
                             const std::vector<TodayItem>& timeline, Date present) {
  AgendaDay day;
  std::vector<Event> ahead;
  for (const auto& e : dayEvents) {
    // All-day events appear in neither list and do not count towards hasRows. A meeting ending
    // exactly now is over, while one still running stays ahead.
    if (e.isAllDay) continue;
    (e.end <= present ? day.overMeetings : ahead).push_back(e);
  }
  // The counterpart of the strict comparison in upcoming(): an item due exactly now is over, so a
  // timed item lands on one side only.
  for (const auto& item : timeline)
    if (item.at && *item.at <= present) day.overItems.push_back(item);
  // Stays true when everything is over, which lets an empty ahead list be told apart from a day
  // that had nothing.
  day.hasRows = !day.overMeetings.empty() || !ahead.empty() || !timeline.empty();
  day.ahead = upcoming(ahead, timeline, present);
  return day;
}

std::vector<AgendaEntry> TodayRules::upcoming(const std::vector<Event>& meetingsAhead,
                                              const std::vector<TodayItem>& timeline,
                                              Date present) {
  std::vector<std::pair<Date, AgendaEntry>> rows;
  // The "e:" and "t:" prefixes keep an event and an item with the same id distinct in the merged
  // list.
  for (const auto& e : meetingsAhead) rows.push_back({e.start, {"e:" + e.id, e}});
  for (const auto& item : timeline)
    if (item.at && *item.at > present) rows.push_back({*item.at, {"t:" + item.id, item}});
  // Meetings were pushed first, so the stable sort puts a meeting at 10:00 before an item at 10:00
  // and otherwise keeps input order for equal times.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<AgendaEntry> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(std::move(row.second));
  return out;
}

std::vector<Event> TodayRules::allClearMeetings(const std::vector<Event>& events, Date present) {
  // Two days past the start of today, so meetings from the rest of today and all of tomorrow
  // qualify.
  const Date horizon = addDays(startOfDay(present), 2);
  std::vector<Event> out;
  for (const auto& e : events) {
    // Takes the first three matches in input order, so the events need to be sorted by start to
    // get the earliest three.
    if (out.size() == 3) break;
    if (!e.isAllDay && e.start > present && e.start < horizon) out.push_back(e);
  }
  return out;
}

QString TodayRules::allClearSentence(const std::optional<Event>& first, Date present) {
  if (!first) return QStringLiteral("No meetings ahead.");
  const QString label = dayLabel(first->start, present);
  // Today needs no day word: "Next is Standup at ..." against "Next is Standup tomorrow at ...".
  // Lower case suits the middle of the sentence.
  const QString day =
      label == QStringLiteral("Today") ? QString() : label.toLower() + QLatin1Char(' ');
  QString relative = Labels::relative(first->start, present);
  relative.replace(QStringLiteral("min"), QStringLiteral("minutes"));
  return QStringLiteral("Next is ") + qs(first->title) + QLatin1Char(' ') + day +
         QStringLiteral("at ") + Fmt::time(first->start) + QStringLiteral(", ") + relative +
         QLatin1Char('.');
}

std::optional<AgentLineText> TodayRules::agentLine(const AgentLineInput& in) {
  // Absent activity or drafts are treated as empty; these statics give the references below
  // something to bind to.
  static const std::vector<ActivityEntry> noActivity;
  static const std::map<std::string, Draft> noDrafts;
  const auto& activity = in.activity ? *in.activity : noActivity;
  const auto& drafts = in.drafts ? *in.drafts : noDrafts;
  const QString name = QString::fromUtf8(assistantName(in.routine.client).data());

  // Today's entries by agents (the routine and hand-off runs act as agents too).
  std::vector<const ActivityEntry*> agentToday;
  for (const auto& entry : activity)
    if (entry.actor.isAgent() && isToday(entry.date, in.present)) agentToday.push_back(&entry);
  // Unlike agentToday, this counts agent drafts of any date.
  const long long agentDrafts = std::count_if(
      drafts.begin(), drafts.end(), [](const auto& d) { return d.second.author.isAgent(); });
  const auto countKind = [&](ActivityKind kind) {
    return static_cast<long long>(
        std::count_if(agentToday.begin(), agentToday.end(),
                      [&](const auto* e) { return e->activityKind == kind; }));
  };

  if (!in.routine.enabled) {
    // The offer returns at once and so hides the waiting, set-aside and activity lines below. It
    // appears until dismissed, but in a snapshot only when the routine is installed.
    if (!in.routine.offerDismissed && (!in.isSnapshot || in.routineInstalled))
      return AgentLineText{QStringLiteral("Sorted by simple rules. Claude or ChatGPT can sort it "
                                          "for you, with the subscription you already have."),
                           AgentLineAction::turnOn};
    QStringList pieces;
    // The waiting line is used only when no rows are left on Today, and the action chosen below
    // depends on the same condition.
    const bool theirTurn = in.todayRowsEmpty && in.theirTurnLine.has_value();
    if (theirTurn) pieces.push_back(*in.theirTurnLine);
    if (in.setAsideLine) pieces.push_back(*in.setAsideLine);
    if (!agentToday.empty()) {
      std::set<std::string> names;
      // Seeding from the front is allowed only because the list is not empty; min() then finds the
      // earliest entry whatever the order.
      Date since = agentToday.front()->date;
      for (const auto* e : agentToday) {
        names.insert(e->actor.asAgent()->name);
        since = std::min(since, e->date);
      }
      QStringList who;
      for (const auto& n : names) who.push_back(qs(n));  // std::set keeps byte order
      QStringList what;
      if (const auto n = countKind(ActivityKind::change))
        what.push_back(QStringLiteral("made ") + counted(n, "change", "changes"));
      if (const auto n = countKind(ActivityKind::send))
        what.push_back(QStringLiteral("sent ") + counted(n, "message", "messages"));
      if (agentDrafts > 0)
        what.push_back(QStringLiteral("wrote ") + counted(agentDrafts, "draft", "drafts"));
      // Covers agents whose entries today are neither changes nor sends, with no agent drafts
      // either, so the sentence always has a verb. With two agents, 2 changes and 1 send it reads
      // "A and B made 2 changes and sent 1 message since ...".
      if (what.isEmpty()) what.push_back(QStringLiteral("read your mail"));
      pieces.push_back(joinAnd(who) + QLatin1Char(' ') + joinAnd(what) + QStringLiteral(" since ") +
                       Fmt::time(since) + QLatin1Char('.'));
    }
    if (pieces.isEmpty()) return std::nullopt;
    // One action has to serve the joined sentence, so set-aside mail outranks waiting
    // conversations, and review is the fallback.
    const AgentLineAction action = in.setAsideLine ? AgentLineAction::lookFyi
                                   : theirTurn     ? AgentLineAction::lookWaiting
                                                   : AgentLineAction::review;
    return AgentLineText{pieces.join(QLatin1Char(' ')), action};
  }

  // A pause line replaces everything else, including backlog progress.
  if (in.pauseLine) return in.pauseLine;
  // A missing done count reads as 0, giving "0 of 40". Once done reaches the total, or when the
  // total is 0, the regular summary below takes over.
  const long long done = in.state.backlogDone.value_or(0);
  if (in.state.backlogTotal && done < *in.state.backlogTotal)
    return AgentLineText{name + QStringLiteral(" is sorting your last two weeks, ") +
                             QString::number(done) + QStringLiteral(" of ") +
                             QString::number(*in.state.backlogTotal) + QLatin1Char('.'),
                         AgentLineAction::none};
  QStringList pieces;
  if (in.todayRowsEmpty && in.theirTurnLine) pieces.push_back(*in.theirTurnLine);
  const int n = in.setAsideToday;
  if (n == 1)
    pieces.push_back(QStringLiteral("1 offer or newsletter set aside today."));
  else if (n >= 2)
    pieces.push_back(QString::number(n) +
                     QStringLiteral(" offers and newsletters set aside today."));
  // Sends come from today's agent entries, while drafts are counted regardless of date. With 2
  // sends and 1 draft, the line says the assistant "answered 2 and has 1 draft waiting."
  const long long answered = countKind(ActivityKind::send);
  const QString draftWord = agentDrafts == 1 ? QStringLiteral("draft") : QStringLiteral("drafts");
  if (answered > 0 && agentDrafts > 0)
    pieces.push_back(name +
                     QStringLiteral(" answered %1 and has %2 ").arg(answered).arg(agentDrafts) +
                     draftWord + QStringLiteral(" waiting."));
  else if (answered > 0)
    pieces.push_back(name + QStringLiteral(" answered %1.").arg(answered));
  else if (agentDrafts > 0)
    pieces.push_back(name + QStringLiteral(" has %1 ").arg(agentDrafts) + draftWord +
                     QStringLiteral(" waiting."));
  // Nothing to report still yields a line here, while the disabled path returns nullopt in that
  // case.
  if (pieces.isEmpty())
    return AgentLineText{name + QStringLiteral(" sorts new mail as it arrives."),
                         AgentLineAction::none};
  return AgentLineText{pieces.join(QLatin1Char(' ')),
                       n >= 1 ? AgentLineAction::lookFyi : AgentLineAction::review};
}

}  // namespace norl
