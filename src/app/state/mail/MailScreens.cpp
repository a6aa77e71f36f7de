/*
 * Works out the texts, groups and layouts of the Mail place from plain arguments and keeps no
 * state between calls. The first part sorts rows into day groups and builds tabs, footers, empty
 * texts and menu items; the second decides on the cards, foot, toolbar, note, fold and timers of
 * an open conversation; the last judges what an HTML body measures or tries to open. The present
 * time comes in as an argument, while day bounds also depend on the default time zone of the ICU
 * calendar. Missing or unusable input gives neutral results, such as an empty string or the
 * current height, instead of an error.
 */
#include "app/state/mail/MailScreens.h"

#include <unicode/calendar.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/state/calendar/CalendarRules.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/QtStrings.h"
#include "core/sync/ProviderError.h"

namespace norl {

// ---- The mail list ----

std::vector<MailGroup> mailGroups(const std::vector<const Conversation*>& rows, MailFilter filter,
                                  Date now) {
  if (filter == MailFilter::waiting) {
    // Keeps the rule that no group is empty: without this an empty list would still show a title.
    if (rows.empty()) return {};
    MailGroup all{QStringLiteral("Waiting on them"), {}};
    all.rows.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) all.rows.push_back(i);
    return {all};
  }

  // One calendar for the whole pass: the bounds of today and yesterday, then two comparisons a
  // row (placing each row's date on its day through the calendar took most of a rebuild).
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  // When ICU gives no calendar the three bounds stay empty, within answers false, and dated rows
  // all land in the Earlier group instead of being lost.
  if (U_FAILURE(status)) calendar.reset();
  std::optional<Date> yesterdayStart, todayStart, tomorrowStart;
  if (calendar) {
    todayStart = startOfDay(now, *calendar);
    // The step goes through the calendar and not by 24 hours, because a day on which the clocks
    // change lasts 23 or 25. Taking the start of the day again puts the bound on that day's first
    // moment.
    yesterdayStart = startOfDay(addDays(*todayStart, -1, *calendar), *calendar);
    tomorrowStart = startOfDay(addDays(*todayStart, 1, *calendar), *calendar);
  }
  // The window includes its start and excludes its end, so neighbouring days never share a row: a
  // message dated exactly at todayStart is today's, not yesterday's.
  const auto within = [](Date d, const std::optional<Date>& from, const std::optional<Date>& to) {
    return from && to && !(d < *from) && d < *to;
  };

  const bool fyi = filter == MailFilter::fyi;
  // The order here is the order of the groups returned, with Came back last. The pushes below use
  // these positions, so a new bucket must not shift them.
  MailGroup buckets[4] = {
      {fyi ? QStringLiteral("Set aside today") : QStringLiteral("Today"), {}},
      {fyi ? QStringLiteral("Set aside yesterday") : QStringLiteral("Yesterday"), {}},
      {fyi ? QStringLiteral("Set aside earlier") : QStringLiteral("Earlier"), {}},
      {QStringLiteral("Came back"), {}}};
  for (size_t i = 0; i < rows.size(); ++i) {
    const Conversation& c = *rows[i];
    // Coming back outranks the date: under Your turn such a row leaves its day group even if its
    // last message is from today. Under the other filters it stays with its day.
    if (filter == MailFilter::needsYou && c.cameBackAt) {
      buckets[3].rows.push_back(i);
      continue;
    }
    if (within(c.lastMessageAt, todayStart, tomorrowStart))
      buckets[0].rows.push_back(i);
    else if (within(c.lastMessageAt, yesterdayStart, todayStart))
      buckets[1].rows.push_back(i);
    else
      buckets[2].rows.push_back(i);
  }
  std::vector<MailGroup> out;
  for (auto& bucket : buckets)
    if (!bucket.rows.empty()) out.push_back(std::move(bucket));
  return out;
}

// The pointers live only for this call. The groups hold positions and no pointers, so the result
// may outlive them.
std::vector<MailGroup> mailGroups(const std::vector<Conversation>& rows, MailFilter filter,
                                  Date now) {
  std::vector<const Conversation*> pointers;
  pointers.reserve(rows.size());
  for (const auto& c : rows) pointers.push_back(&c);
  return mailGroups(pointers, filter, now);
}

std::vector<FilterTab> filterTabs(bool compact, MailFilter selected, int needsYou, int waiting,
                                  int fyi) {
  std::vector<FilterTab> tabs{
      {MailFilter::needsYou, QStringLiteral("Your turn"), needsYou},
      {MailFilter::waiting, QStringLiteral("Their turn"), waiting},
      {MailFilter::fyi, compact ? QStringLiteral("Nothing") : QStringLiteral("Nothing to do"), fyi}};
  // The compact form keeps Everything while it is selected, as otherwise no tab would match the
  // current filter.
  if (!compact || selected == MailFilter::everything)
    tabs.push_back({MailFilter::everything, QStringLiteral("Everything"), std::nullopt});
  return tabs;
}

QString footerText(MailFilter filter, int n, std::optional<int> returnDays) {
  switch (filter) {
    case MailFilter::needsYou:
      if (n == 0) return {};
      if (n == 1) return QStringLiteral("1 conversation is your turn. Return opens it.");
      return QString::number(n) +
             QStringLiteral(" conversations are your turn. Return opens the first one.");
    case MailFilter::waiting: {
      // Without routine settings 3 days are named. Any value below 2, zero and negatives included,
      // reads as "1 day", so the sentence never says "0 days".
      const int d = returnDays.value_or(3);
      const bool one = d < 2;
      return QStringLiteral("No answer after ") + QString::number(one ? 1 : d) +
             (one ? QStringLiteral(" day") : QStringLiteral(" days")) +
             QStringLiteral(" and it comes back to Your turn.");
    }
    case MailFilter::fyi:
      return QStringLiteral(
          "Nothing is deleted. Y moves one to Your turn, and Norl remembers the sender.");
    case MailFilter::everything:
      return n == 1 ? QStringLiteral("1 conversation")
                    : QString::number(n) + QStringLiteral(" conversations");
  }
  return {};
}

std::vector<FooterHint> footerHints(MailFilter filter) {
  std::vector<FooterHint> hints{{{QStringLiteral("J"), QStringLiteral("K")}, QStringLiteral("move")},
                                {{QStringLiteral("E")}, QStringLiteral("done")},
                                {{QStringLiteral("R")}, QStringLiteral("reply")},
                                {{QStringLiteral("S")}, QStringLiteral("later")}};
  // The last hint follows the list: under Nothing to do it is Y, which footerText names too, and
  // elsewhere N.
  if (filter == MailFilter::fyi)
    hints.push_back({{QStringLiteral("Y")}, QStringLiteral("your turn")});
  else
    hints.push_back({{QStringLiteral("N")}, QStringLiteral("not mine")});
  return hints;
}

QString emptyTitle(MailFilter filter) {
  return filter == MailFilter::needsYou ? QStringLiteral("All clear")
                                        : QStringLiteral("Nothing here");
}

QString emptyDetail(MailFilter filter, bool hasAccounts, const std::optional<QString>& theirTurnLine,
                    const std::optional<QString>& setAsideLine) {
  const QString arrives = QStringLiteral("New mail shows up here as it arrives.");
  // Checked before the filter, since without an account the advice to add one applies to every
  // tab.
  if (!hasAccounts) return QStringLiteral("Add an account in Settings to see your mail.");
  if (filter != MailFilter::needsYou) return arrives;
  QStringList parts;
  if (theirTurnLine) parts << *theirTurnLine;
  if (setAsideLine) parts << *setAsideLine;
  // Either line may be missing. With both they are joined by a space, and with neither the general
  // sentence stands in.
  return parts.isEmpty() ? arrives : parts.join(QLatin1Char(' '));
}

QString shortAgentName(AgentClient client) {
  return client == AgentClient::codex ? QStringLiteral("Codex") : QStringLiteral("Claude");
}

QString fullAgentName(AgentClient client) {
  switch (client) {
    case AgentClient::claudeCode:
      return QStringLiteral("Claude Code");
    case AgentClient::codex:
      return QStringLiteral("Codex");
    case AgentClient::claudeDesktop:
      return QStringLiteral("Claude Desktop");
    case AgentClient::other:
      return QStringLiteral("Other");
  }
  return QStringLiteral("Other");
}

// The move into the state the conversation already has is left out, while Done is always offered.
// For waiting the ids are open, handoff, separator, done, yourTurn, notMine, unread; for done all
// three moves appear. MailScreen::menuAction compares these ids as text.
std::vector<MenuItem> contextMenuItems(ConversationState state, AgentClient handoffClient) {
  std::vector<MenuItem> items{
      {QStringLiteral("open"), QStringLiteral("Open")},
      {QStringLiteral("handoff"), QStringLiteral("Hand to ") + shortAgentName(handoffClient)},
      {QStringLiteral("separator"), QString()},
      {QStringLiteral("done"), QStringLiteral("Done")}};
  if (state != ConversationState::needsYou)
    items.push_back({QStringLiteral("yourTurn"), QStringLiteral("Move to Your Turn")});
  if (state != ConversationState::waiting)
    items.push_back({QStringLiteral("theirTurn"), QStringLiteral("Move to Their Turn")});
  if (state != ConversationState::fyi)
    items.push_back({QStringLiteral("notMine"), QStringLiteral("Not Mine")});
  items.push_back({QStringLiteral("unread"), QStringLiteral("Mark as Unread")});
  return items;
}

// ---- The open conversation ----

PaneLayout paneLayout(bool hasFailed, bool hasWaiting, bool hasHeld, bool hasDraft, bool hasRun,
                      ComposerMode composer) {
  PaneLayout out;
  out.failed = hasFailed;
  out.sending = hasWaiting;
  out.held = hasHeld;
  // A held item hides the draft, and so does a hand-off at work.
  out.draft = !hasHeld && hasDraft && !hasRun;
  // The order decides the foot: a run comes first, then an empty pane shows the composer or its
  // resting form, and last comes the case of a draft or held item. With a draft and no run, a
  // resting composer gives none and a hand-off gives composer.
  if (hasRun)
    out.foot = PaneFoot::run;
  else if (!hasDraft && !hasHeld)
    out.foot = composer == ComposerMode::resting ? PaneFoot::resting : PaneFoot::composer;
  else
    // While a draft or a held message waits, only a hand-off can still be written.
    out.foot = composer == ComposerMode::handoff ? PaneFoot::composer : PaneFoot::none;
  return out;
}

ToolbarPosition toolbarPosition(std::optional<int> index, int total) {
  ToolbarPosition out;
  out.total = total;
  // A missing or outdated position leaves found false, both directions off and the text empty;
  // only total is filled in. This also covers an empty list, as no index is below 0 and none is
  // less than a total of 0.
  if (!index || *index < 0 || *index >= total) return out;
  out.found = true;
  out.index = *index;
  out.canGoBack = *index > 0;
  // index counts from 0 and the text from 1: index 2 of 12 gives "3 of 12" with both directions
  // open. In a list of one both are closed.
  out.canGoForward = *index != total - 1;
  out.text = QString::number(*index + 1) + QStringLiteral(" of ") + QString::number(total);
  return out;
}

QString metaLine(const QString& name, int64_t count, const QString& accountLabel) {
  const QString dot = QStringLiteral(" \u00B7 ");
  return isolated(name) + QStringLiteral(" and you") + dot + QString::number(count) +
         (count == 1 ? QStringLiteral(" message") : QStringLiteral(" messages")) + dot +
         accountLabel;
}

QString whyTitle(ConversationState state, const std::optional<std::string>& actionLabel,
                 bool hasDraft) {
  switch (state) {
    case ConversationState::waiting:
      return QStringLiteral("Their turn");
    case ConversationState::fyi:
      return QStringLiteral("Nothing to do");
    default:
      break;
  }
  // Only needsYou and done get this far, so an action label never changes the title of the other
  // two states.
  if (!actionLabel || actionLabel->empty()) return QStringLiteral("Your turn");
  // This label is compared as exact text, and hasDraft is asked separately because the label alone
  // does not prove that a draft is there. Other labels are appended as they are.
  if (*actionLabel == "Draft ready")
    return hasDraft ? QStringLiteral("Your turn: check the draft, then send")
                    : QStringLiteral("Your turn: it needs your answer");
  return QStringLiteral("Your turn: ") + qs(*actionLabel);
}

QString whySymbol(ConversationState state) {
  switch (state) {
    case ConversationState::needsYou:
      return QStringLiteral("arrow.turn.down.right");
    case ConversationState::waiting:
      return QStringLiteral("hourglass");
    case ConversationState::fyi:
      return QStringLiteral("tray");
    case ConversationState::done:
      break;
  }
  return {};
}

NoteCardContent noteCard(const Conversation& c, const std::optional<QString>& why,
                         bool newestWaitingIsHere, bool hasDraft) {
  if (c.note && c.noteBy && c.noteBy->isAgent()) {
    // An agent's note takes the card if there is no reason to show, if the last message is the
    // owner's, or if the newest waiting item belongs here. Otherwise the why card gets its turn,
    // even though a note exists.
    const bool noReason = !c.reason || c.reason->empty();
    if (noReason || c.lastFromMe || newestWaitingIsHere)
      return {NoteKind::agentNote, QStringLiteral("Done by ") + qs(c.noteBy->asAgent()->name),
              qs(*c.note)};
  }
  // A done conversation gets no why card, though it can still show an agent's note through the
  // branch above.
  if (why && c.state != ConversationState::done)
    return {NoteKind::why, whyTitle(c.state, c.actionLabel, hasDraft), *why};
  return {};
}

MessagesFold messagesFold(const std::vector<bool>& fromMe, int64_t messageCount, bool showEarlier) {
  MessagesFold out;
  const int n = static_cast<int>(fromMe.size());
  if (n > 0) {
    // The focus is the newest message from someone else. The last message is the starting value,
    // so it stays the focus when all of them are the owner's own.
    out.focus = n - 1;
    for (int i = n - 1; i >= 0; --i)
      if (!fromMe[static_cast<size_t>(i)]) {
        out.focus = i;
        break;
      }
  }
  out.firstVisible = !showEarlier && out.focus > 0 ? out.focus : 0;
  const int visible = n - out.firstVisible;
  // messageCount may exceed the messages given, so the larger of the two is used. With fromMe
  // {false, true, false, true} and a count of 6, focus and firstVisible are 2, two messages are
  // visible and 4 are hidden.
  out.hiddenCount =
      showEarlier ? 0 : std::max<int64_t>(0, std::max<int64_t>(messageCount, n) - visible);
  // Compares with the messages given, not with messageCount: one message given out of 3 counts 2
  // hidden, yet unfolding could show nothing more.
  out.foldEnabled = visible < n;
  return out;
}

QString foldText(int64_t hidden) {
  return QString::number(hidden) +
         (hidden == 1 ? QStringLiteral(" earlier message") : QStringLiteral(" earlier messages"));
}

QString recipientNames(const std::vector<Person>& people) {
  QStringList names;
  for (const auto& p : people) names << isolated(qs(p.displayName()));
  return names.join(QStringLiteral(", "));
}

QString failedDetail(const std::optional<std::string>& error) {
  if (!error) return QStringLiteral("It did not leave.");
  return AppEnvironment::plainText(ProviderError::failed(*error));
}

QString heldTitle(const std::optional<std::string>& holdReason) {
  return QStringLiteral("Held for you: ") +
         (holdReason ? qs(*holdReason) : QStringLiteral("it needs your OK"));
}

Countdown countdown(Date queuedAt, Date sendAfter, Date now) {
  double total = toSeconds(sendAfter) - toSeconds(queuedAt);
  // total is the divisor below, so it is kept at 1 second or more. The negated comparison matters:
  // NaN fails every comparison, and total < 1 would let it through.
  if (!(total >= 1)) total = 1;  // also an undefined difference
  double remaining = toSeconds(sendAfter) - toSeconds(now);
  if (!(remaining >= 0)) remaining = 0;
  Countdown out;
  // Rounded up so that 0 appears only when the time has come. Queued at 0, due at 10 and now at
  // 7.5 leaves 2.5: seconds is 3 and fraction 0.75.
  out.seconds = static_cast<int64_t>(std::ceil(remaining));
  // The clamp is for a present before queuedAt, where remaining exceeds total and the fraction
  // would turn negative.
  out.fraction = std::clamp(1.0 - remaining / total, 0.0, 1.0);
  return out;
}

QString elapsedText(Date start, Date now) {
  double seconds = std::floor(toSeconds(now) - toSeconds(start));
  // Written as a negation so that NaN also becomes 0 before the cast to an integer, which is
  // undefined for it.
  if (!(seconds >= 0)) seconds = 0;
  const auto whole = static_cast<int64_t>(seconds);
  // The seconds are padded to two digits and the minutes run on: 3725 seconds give "62:05".
  return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// ---- The HTML body ----

double measuredHeight(const QVariant& result, double current) {
  bool ok = false;
  const double value = result.toDouble(&ok);
  const bool number = result.typeId() == QMetaType::Double || result.typeId() == QMetaType::Int ||
                      result.typeId() == QMetaType::LongLong || result.typeId() == QMetaType::Float ||
                      result.typeId() == QMetaType::UInt || result.typeId() == QMetaType::ULongLong;
  // Keeping the current height means that a failed measurement does not collapse the body. The
  // test !(value > 0) also catches NaN, and isfinite catches infinity.
  if (!number || !ok || !(value > 0) || !std::isfinite(value)) return current;
  // Rounded up so that a fraction of a pixel does not cut off the last line: 340.2 becomes 341.
  return std::ceil(value);
}

BodyNavigation bodyNavigation(const QUrl& url, bool linkClicked, const QUrl& documentUrl) {
  // Comes before the comparison at the end, so an empty url cannot match an empty documentUrl and
  // count as a load.
  if (!url.isValid() || url.scheme().isEmpty()) return BodyNavigation::refuse;
  // Clicks are decided before the document is compared, so a clicked link never loads inside the
  // body, not even one to the document's own address. Schemes other than the three listed are
  // refused.
  if (linkClicked) {
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") ||
        scheme == QLatin1String("mailto"))
      return BodyNavigation::openOutside;
    return BodyNavigation::refuse;
  }
  // Only the load of the body's own document goes ahead.
  return url == documentUrl ? BodyNavigation::load : BodyNavigation::refuse;
}

}  // namespace norl
