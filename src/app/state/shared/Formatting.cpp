/*
 * Turns dates into the interface's short texts and shortens message snippets. The Fmt functions
 * each hand a pattern to format(), which keeps its formatters in a map shared by all callers
 * behind a mutex. The labels choose their wording from dayDifference, from elapsed minutes or from
 * both, and fall back on Fmt for clock times, weekdays and dates. When the calendar cannot be
 * made, the day difference is absent and each label has its own fallback.
 */
#include "app/state/shared/Formatting.h"

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <QTextBoundaryFinder>

#include "core/util/LocalDay.h"

namespace norl {

namespace {

// Both string types hold UTF-16, so the buffer is read as it is and the length counts code units.
// QString copies it, so the result outlives the ICU string.
QString toQString(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// One formatter per pattern, made on first use; the zone is set at each call. Every date and time
// the window shows is written in one locale, whatever the user's: the week's day and month names
// are English, and a time in a list beside them or on the week's hour scale has the same digits.
QString format(Date date, const char* pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formatters;
  // Held until the text is written: setting the zone and formatting both work on the shared
  // formatter.
  std::lock_guard lock(mutex);
  auto& slot = formatters[pattern];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                   icu::Locale("en_US"), status);
    if (U_FAILURE(status)) {
      // Emptied so that the next call with this pattern tries again instead of using a broken
      // formatter.
      slot.reset();
      return {};
    }
  }
  slot->adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString out;
  // ICU counts dates in milliseconds, hence the factor.
  slot->format(toSeconds(date) * 1000.0, out);
  return toQString(out);
}

std::unique_ptr<icu::Calendar> formattingCalendar() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return nullptr;
  return calendar;
}

bool isSnippetSpace(QChar c) {
  return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimSpaces(const QString& text) {
  qsizetype from = 0, to = text.size();
  while (from < to && isSnippetSpace(text.at(from))) ++from;
  while (to > from && isSnippetSpace(text.at(to - 1))) --to;
  return text.mid(from, to - from);
}

// Counts characters as a reader sees them: a letter followed by a combining accent is one. The
// finder returns -1 past the end, which stops the loop.
qsizetype graphemeCount(const QString& text) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

}  // namespace

QString Fmt::time(Date date) {
  return format(date, "H:mm");
}
QString Fmt::time2(Date date) {
  return format(date, "HH:mm");
}
QString Fmt::dayNumber(Date date) {
  return format(date, "d");
}
QString Fmt::weekdayShort(Date date) {
  return format(date, "EEE");
}
QString Fmt::weekday(Date date) {
  return format(date, "EEEE");
}
QString Fmt::dayMonth(Date date) {
  return format(date, "MMM d");
}
QString Fmt::monthDay(Date date) {
  return format(date, "MMMM d");
}
QString Fmt::fullDay(Date date) {
  return format(date, "EEEE, MMMM d");
}

std::optional<int> Labels::dayDifference(Date from, Date to) {
  // One calendar places both dates, so they are measured in the same time zone.
  const auto calendar = formattingCalendar();
  if (!calendar) return std::nullopt;
  const auto a = julianDay(*calendar, from);
  const auto b = julianDay(*calendar, to);
  if (!a || !b) return std::nullopt;
  return *b - *a;
}

bool Labels::sameDay(Date a, Date b) {
  // An absent difference is not equal to 0, so dates that cannot be placed are never the same day.
  return dayDifference(a, b) == 0;
}

QString Labels::timeLabel(Date date, Date present) {
  // Counted backwards: three days ago gives 3 and a weekday, seven days ago gives 7 and month and
  // day, tomorrow gives -1 and a weekday.
  const auto back = dayDifference(date, present);
  if (back == 0) return Fmt::time(date);
  if (!back || *back > 6) return Fmt::dayMonth(date);
  return Fmt::weekdayShort(date);
}

QString Labels::relative(Date date, Date present) {
  // std::round takes halves away from zero.
  const auto m =
      static_cast<long long>(std::round(toSeconds(date) / 60.0 - toSeconds(present) / 60.0));
  // 20 seconds ahead rounds to 0 and reads "now", 40 seconds rounds to 1; a date already past also
  // reads "now".
  if (m < 1) return QStringLiteral("now");
  if (m < 60) return QStringLiteral("in %1 min").arg(m);
  // Days are checked before hours: at 23:00, something at 01:00 is 120 minutes away and reads
  // "tomorrow", not "in 2 h".
  const int days = dayDifference(present, date).value_or(0);
  if (days == 1) return QStringLiteral("tomorrow");
  if (days >= 2) return QStringLiteral("in %1 days").arg(days);
  const long long hours = m / 60, minutes = m % 60;
  // Minutes are shown only below three hours: 150 gives "in 2 h 30", 200 gives "in 3 h".
  if (m < 180 && minutes != 0) return QStringLiteral("in %1 h %2").arg(hours).arg(minutes);
  return QStringLiteral("in %1 h").arg(hours);
}

QString Labels::ago(Date date, Date present) {
  const double seconds = toSeconds(present) - toSeconds(date);
  const auto m = static_cast<long long>(std::trunc(seconds / 60.0));
  if (m < 1) return QStringLiteral("just now");
  if (m < 60) return QStringLiteral("%1 min ago").arg(m);
  if (m < 1440) return QStringLiteral("%1 h ago").arg(m / 60);
  // Goes by elapsed minutes, not calendar days: 23 hours back reads "23 h ago" even across
  // midnight, 30 hours back reads "yesterday".
  if (m < 2880) return QStringLiteral("yesterday");
  return Fmt::dayMonth(date);
}

QString Labels::backLabel(Date date, Date present) {
  const auto days = dayDifference(present, date);
  if (!days || *days < 1) return QStringLiteral("Back today");
  if (*days == 1) return QStringLiteral("Back tomorrow");
  // Stops at six days, as the seventh would carry today's own weekday name.
  if (*days <= 6) return QStringLiteral("Back ") + Fmt::weekday(date);
  return QStringLiteral("Back ") + Fmt::dayMonth(date);
}

QString Labels::duration(Date start, Date end) {
  const auto m = static_cast<long long>(std::trunc((toSeconds(end) - toSeconds(start)) / 60.0));
  if (m <= 59) return QStringLiteral("%1 min").arg(m);
  const long long hours = m / 60, minutes = m % 60;
  if (minutes == 0) return QStringLiteral("%1 h").arg(hours);
  return QStringLiteral("%1 h %2").arg(hours).arg(minutes);
}

QString Labels::cleanSnippet(const QString& snippet) {
  QString text = snippet;
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  text = trimSpaces(text);
  const qsizetype comma = text.indexOf(QLatin1Char(','));
  if (comma < 0) return text;
  const QString before = text.left(comma);
  if (graphemeCount(before) > 24) return text;
  const QString lower = before.toLower();
  static const char* const greetings[] = {"hi", "hello", "hey", "dear", "bonjour", "salut"};
  for (const char* word : greetings) {
    const QString g = QString::fromLatin1(word);
    // The greeting must be a whole word: "Hi Anna," is cut, "Hidden costs," is kept.
    if (lower == g || lower.startsWith(g + QLatin1Char(' ')))
      return trimSpaces(text.mid(comma + 1));
  }
  return text;
}

}  // namespace norl
