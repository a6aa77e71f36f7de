/*
 * Prepares what the Calendar place shows and passes the user's actions on. Signals from the
 * environment and its UIState lead to refresh, which takes a new calendar, works out the range,
 * reads the events and then rebuilds the header, the grid or list, and the now line. These steps
 * share the calendar, the day list and the event list, so each relies on the ones before it. Clock
 * ticks take a shorter path through moveNowLine, which falls back to a rebuild when the day
 * changes. Mode, anchor and selection live in UIState: actions write them there, and the screen
 * follows mode and anchor through the connected signals.
 */
#include "app/state/calendar/CalendarScreen.h"

#include <QLocale>

#include <algorithm>
#include <map>

#include "app/state/calendar/EventTexts.h"
#include "app/state/shared/Formatting.h"
#include "app/state/shared/UrlOpener.h"
#include "core/util/LocalDay.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

QString screenText(const std::string& s) {
  return QString::fromStdString(s);
}

}  // namespace

// The model is a flat list, so a valid parent, which would be one of its rows, has no children.
int WeekBlocks::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(blocks_.size());
}

QVariant WeekBlocks::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(blocks_.size())) return {};
  const EventBlock& b = blocks_[static_cast<size_t>(index.row())];
  switch (role) {
    case IdRole:
      return b.id;
    case TitleRole:
      return b.title;
    case ColorRole:
      return b.color;
    case HeldRole:
      return b.held;
    case DeclinedRole:
      return b.declined;
    case YRole:
      return b.y;
    case HeightRole:
      return b.height;
    case LaneRole:
      return b.lane;
    case LanesRole:
      return b.lanes;
    case TitleLinesRole:
      return b.titleLines;
    case TopPaddingRole:
      return b.topPadding;
    case SecondLineRole:
      return b.secondLine;
    case HasJoinRole:
      return b.hasJoin;
    case WhenRole:
      return b.when;
    case DayRole:
      return b.day;
    case OrderRole:
      return b.order;
    default:
      return {};
  }
}

// Views find the values by these names. A new role needs an entry here as well as a case in data.
QHash<int, QByteArray> WeekBlocks::roleNames() const {
  return {{IdRole, "blockId"},
          {TitleRole, "title"},
          {ColorRole, "colorName"},
          {HeldRole, "held"},
          {DeclinedRole, "declined"},
          {YRole, "blockY"},
          {HeightRole, "blockHeight"},
          {LaneRole, "lane"},
          {LanesRole, "lanes"},
          {TitleLinesRole, "titleLines"},
          {TopPaddingRole, "topPadding"},
          {SecondLineRole, "secondLine"},
          {HasJoinRole, "hasJoin"},
          {DayRole, "day"},
          {WhenRole, "when"},
          {OrderRole, "order"}};
}

namespace {

// Has to cover every field that data serves: one left out would let reset drop a change to that
// field, and the view would keep showing the old value.
bool sameBlock(const EventBlock& a, const EventBlock& b) {
  return a.id == b.id && a.title == b.title && a.color == b.color && a.secondLine == b.secondLine &&
         a.when == b.when && a.held == b.held && a.declined == b.declined &&
         a.hasJoin == b.hasJoin && a.y == b.y && a.height == b.height &&
         a.topPadding == b.topPadding && a.lane == b.lane && a.lanes == b.lanes &&
         a.titleLines == b.titleLines && a.day == b.day && a.order == b.order;
}

}  // namespace

// Equal content sends no signal, so a rebuild that changes nothing leaves the view's items alone.
// The four-iterator std::equal also compares lengths, so added or removed blocks count as a
// change.
void WeekBlocks::reset(std::vector<EventBlock> blocks) {
  if (std::equal(blocks.begin(), blocks.end(), blocks_.begin(), blocks_.end(), sameBlock)) return;
  beginResetModel();
  blocks_ = std::move(blocks);
  endResetModel();
}

// The block model is a child of this object, which therefore deletes it.
CalendarScreen::CalendarScreen(QObject* parent)
    : QObject(parent), calendar_(systemCalendar()), blocks_(new WeekBlocks(this)) {}

void CalendarScreen::setEnv(AppEnvironment* env) {
  if (env == env_) return;
  // The connections come from two senders, the environment and its UIState, and both must be cut.
  // The old environment must still be alive here because its ui() is called.
  if (env_) {
    disconnect(env_, nullptr, this, nullptr);
    disconnect(env_->ui(), nullptr, this, nullptr);
  }
  env_ = env;
  if (env_) {
    UIState* ui = env_->ui();
    connect(ui, &UIState::calendarModeChanged, this, &CalendarScreen::refresh);
    connect(ui, &UIState::calendarAnchorChanged, this, &CalendarScreen::refresh);
    connect(env_, &AppEnvironment::eventsRevisionChanged, this, &CalendarScreen::refresh);
    // New calendar names, colours or enabled flags leave the events as they are, so nothing is
    // read again. Both rebuilds can be called because each returns at once in the other's mode.
    connect(env_, &AppEnvironment::calendarsChanged, this, [this] {
      rebuildHeader();
      rebuildGrid();
      rebuildList();
    });
    connect(env_, &AppEnvironment::accountsChanged, this, &CalendarScreen::rebuildHeader);
    connect(env_, &AppEnvironment::settingsChanged, this, &CalendarScreen::settingsChanged);
    connect(env_, &AppEnvironment::nowChanged, this, &CalendarScreen::moveNowLine);
    connect(env_, &AppEnvironment::zoneChanged, this, &CalendarScreen::refresh);
  }
  Q_EMIT envChanged();
  refresh();
}

QStringList CalendarScreen::hourLabels() {
  QStringList labels;
  // 24 hour labels from 0:00 to 23:00, then an empty one, 25 in all.
  for (int h = 0; h <= 23; ++h) labels.push_back(QStringLiteral("%1:00").arg(h));
  labels.push_back(QString());
  return labels;
}

QString CalendarScreen::mode() const {
  return UIState::rawText(mode_);
}

QString CalendarScreen::handOffLabel() const {
  const AgentClient client = env_ ? env_->settings().handoff.client : AgentClient::claudeCode;
  return QStringLiteral("Hand to %1").arg(agentShortName(client));
}

// The order matters. The calendar comes first because every range is counted in it, gridDays_ must
// be filled before readEvents takes its first and last day, and the rebuilds use the events just
// read. moveNowLine comes last, after rebuildList has set listDay_: run earlier on a new day, it
// would call refresh again without end.
void CalendarScreen::refresh() {
  if (!env_) return;
  // The zone may have changed since the last look.
  calendar_ = systemCalendar();
  const UIState& ui = *env_->ui();
  mode_ = ui.calendarMode();
  visible_ = visibleRange(mode_, ui.calendarAnchor(), *calendar_);
  gridDays_ = gridDays(mode_, visible_, *calendar_);
  readEvents();
  rebuildHeader();
  rebuildGrid();
  rebuildList();
  moveNowLine();
  Q_EMIT rangeChanged();
}

// Asks the workspace again only when the range or the events revision differs from the last read.
// A new read replaces events_, so pointers into the old list must not be kept across it.
void CalendarScreen::readEvents() {
  const Date present = env_->present();
  const DateRange wanted =
      mode_ == CalendarMode::list
          ? listRange(visible_, present, *calendar_)
          : DateRange{gridDays_.front(), addDays(gridDays_.back(), 1, *calendar_)};
  if (wanted == read_ && readRevision_ == env_->eventsRevision()) return;
  read_ = wanted;
  readRevision_ = env_->eventsRevision();
  events_ = env_->workspace().events(wanted.start, wanted.end);
  ++reads_;
}

void CalendarScreen::rebuildHeader() {
  if (!env_) return;
  rangeText_ = norl::rangeText(mode_, visible_, *calendar_);
  countLine_ = norl::countLine(env_->calendars()).value_or(QString());
  legend_.clear();
  for (const auto& c : norl::legend(env_->accounts(), env_->calendars()))
    legend_.push_back(QVariantMap{{QStringLiteral("id"), screenText(c.id)},
                                  {QStringLiteral("name"), screenText(c.name)},
                                  {QStringLiteral("color"), UIState::rawText(c.color)}});
  Q_EMIT calendarsChanged();
}

// An event whose calendar is not among the known ones gets the "work" colour.
QString CalendarScreen::colorOf(const std::string& calendarId) const {
  for (const auto& c : env_->calendars())
    if (c.id == calendarId) return UIState::rawText(c.color);
  return QStringLiteral("work");
}

void CalendarScreen::rebuildGrid() {
  if (!env_ || mode_ == CalendarMode::list) return;
  const Date present = env_->present();
  std::map<std::string, QString> colors;
  // Looks each calendar up once per rebuild. The returned reference stays valid because a std::map
  // does not move its entries when others are added.
  const auto color = [&](const std::string& id) -> const QString& {
    auto it = colors.find(id);
    if (it == colors.end()) it = colors.emplace(id, colorOf(id)).first;
    return it->second;
  };
  todayIndex_ = norl::todayIndex(gridDays_, present, *calendar_);
  days_.clear();
  allDay_.clear();
  std::vector<EventBlock> blocks;
  hasAllDay_ = false;
  const bool oneDay = gridDays_.size() == 1;
  // Points into events_, which stays unchanged until this function ends.
  std::vector<const Event*> timed;
  TimeTexts times;
  for (const auto& e : events_)
    if (e.isAllDay)
      hasAllDay_ = true;
    else
      timed.push_back(&e);
  // An event that crosses midnight touches two days and gets a block in both with the same id.
  // With ordinary days and 50 per hour, 23:00 to 1:00 gives y = 1150 in the first column and y = 0
  // in the second, each 48 high.
  for (size_t i = 0; i < gridDays_.size(); ++i) {
    const Date day = gridDays_[i];
    const Date next = addDays(day, 1, *calendar_);
    days_.push_back(QVariantMap{
        {QStringLiteral("weekday"), oneDay ? Fmt::weekday(day) : Fmt::weekdayShort(day)},
        {QStringLiteral("dayNumber"), Fmt::dayNumber(day)},
        {QStringLiteral("isToday"), static_cast<int>(i) == todayIndex_}});
    QVariantList chips;
    for (const auto& e : events_)
      if (e.isAllDay && belongsToDay(e, day, next))
        chips.push_back(QVariantMap{{QStringLiteral("id"), screenText(e.id)},
                                    {QStringLiteral("title"), screenText(e.title)},
                                    {QStringLiteral("color"), color(e.calendarId)}});
    // Added even when empty, so the position in allDay_ matches the day's position in days_.
    allDay_.push_back(chips);
    std::vector<const Event*> ofDay;
    for (const Event* e : timed)
      if (belongsToDay(*e, day, next)) ofDay.push_back(e);
    int place = 0;
    for (const Placed& p : layoutDay(ofDay, day)) {
      const Event& e = *p.event;
      const BlockText text = blockText(e, p.height, times);
      EventBlock b;
      b.id = screenText(e.id);
      b.title = screenText(e.title);
      b.color = color(e.calendarId);
      b.held = heldLook(e);
      b.declined = e.myResponse == InviteResponse::declined;
      b.y = p.y;
      b.height = p.height;
      b.lane = p.lane;
      b.lanes = p.lanes;
      b.titleLines = text.titleLines;
      b.topPadding = text.topPadding;
      b.secondLine = text.secondLine.value_or(QString());
      b.hasJoin = e.joinURL.has_value();
      b.day = static_cast<int>(i);
      b.when = spokenBlockWhen(day, e);
      // Sorts by day and then by start: the third block of the third day gets 20002. This holds
      // while a day has fewer than 10000 blocks.
      b.order = static_cast<int>(i) * 10000 + place++;
      blocks.push_back(std::move(b));
    }
  }
  // The model keeps its rows when the blocks are equal, but gridChanged goes out regardless, for
  // the day headers and all-day chips.
  blocks_->reset(std::move(blocks));
  Q_EMIT gridChanged();
}

void CalendarScreen::rebuildList() {
  if (!env_ || mode_ != CalendarMode::list) return;
  const Date present = env_->present();
  // Noted before the early return below, because moveNowLine compares it with the present to
  // detect a new day.
  listDay_ = julianDay(*calendar_, present);
  QVariantList sections;
  for (const auto& s : listSections(events_, read_.start, read_.end, present, *calendar_)) {
    // Turns one part of a section into rows, used for both the before and the after list. Texts
    // and flags are copied out of the events, so the finished rows do not depend on events_.
    const auto rows = [&, day = s.day](const std::vector<ListRow>& list) {
      QVariantList out;
      for (const auto& r : list) {
        const Event& e = *r.event;
        QVariantList chips;
        for (const auto& c : listChips(e, r.past))
          chips.push_back(
              QVariantMap{{QStringLiteral("text"), c.text}, {QStringLiteral("tone"), c.tone}});
        out.push_back(
            QVariantMap{{QStringLiteral("id"), screenText(e.id)},
                        {QStringLiteral("title"), screenText(e.title)},
                        {QStringLiteral("timeText"), listTimeText(e)},
                        {QStringLiteral("when"), spokenWhen(day, e)},
                        {QStringLiteral("color"), colorOf(e.calendarId)},
                        {QStringLiteral("dashed"), heldLook(e)},
                        {QStringLiteral("past"), r.past},
                        {QStringLiteral("showJoin"), r.showJoin},
                        {QStringLiteral("people"), peopleLine(e, env_->calendar(e.calendarId))},
                        {QStringLiteral("chips"), chips},
                        {QStringLiteral("hasJoin"), e.joinURL.has_value()}});
      }
      return out;
    };
    sections.push_back(QVariantMap{{QStringLiteral("label"), s.label},
                                   {QStringLiteral("dateText"), s.dateText},
                                   {QStringLiteral("isToday"), s.isToday},
                                   {QStringLiteral("before"), rows(s.before)},
                                   {QStringLiteral("after"), rows(s.after)}});
  }
  const bool empty = events_.empty();
  // A tick that moves nothing keeps the rows (and their hover) as they are.
  if (sections == sections_ && empty == listEmpty_) return;
  sections_ = std::move(sections);
  listEmpty_ = empty;
  Q_EMIT listChanged();
}

// Runs on each change of the present and at the end of refresh. The list is rebuilt each time
// because its sections depend on the present, while the grid is rebuilt only when another column,
// or none, becomes today.
void CalendarScreen::moveNowLine() {
  if (!env_) return;
  const Date present = env_->present();
  if (mode_ == CalendarMode::list) {
    // The list range starts today in the current week, so a new day may mean another range.
    if (julianDay(*calendar_, present) != listDay_) {
      // refresh ends by calling this function again with listDay_ up to date, so the rest is
      // already done on return.
      refresh();
      return;
    }
    rebuildList();
  } else if (norl::todayIndex(gridDays_, present, *calendar_) != todayIndex_) {
    rebuildGrid();
  }
  if (QString text = Fmt::time(present); text != nowText_) {
    nowText_ = std::move(text);
    Q_EMIT nowTextChanged();
  }
  const auto line = nowLine(gridDays_, present, *calendar_);
  // In list mode gridDays_ still holds the week and can yield a line, so the mode is checked too.
  // A day of -1 means that no line is shown.
  const int day = mode_ == CalendarMode::list || !line ? -1 : line->day;
  const double y = line ? line->y : 0;
  // Both values are compared exactly, and a tick that moves neither sends no signal.
  if (day == nowDay_ && y == nowY_) return;
  nowDay_ = day;
  nowY_ = y;
  Q_EMIT nowLineChanged();
}

// Searches only the events last read, so an id outside the shown range gives null and the calling
// action does nothing. The pointer is good until readEvents fetches again.
const Event* CalendarScreen::find(const QString& eventId) const {
  const std::string id = eventId.toStdString();
  for (const auto& e : events_)
    if (e.id == id) return &e;
  return nullptr;
}

void CalendarScreen::chooseMode(const QString& mode) {
  if (!env_) return;
  env_->ui()->setCalendarModeText(mode);
  // The selected event may not be part of the new view, so the selection is dropped.
  env_->ui()->setSelectedEventId(std::nullopt);
}

void CalendarScreen::goToday() {
  if (!env_) return;
  env_->ui()->setCalendarAnchor(env_->present());
  env_->ui()->setSelectedEventId(std::nullopt);
}

void CalendarScreen::shift(int count) {
  if (env_) env_->shiftCalendar(count);
}

QPointF CalendarScreen::panelPosition(const QRectF& block, double width, double height) const {
  // Without norl:: the name would resolve to this member, and the call would recurse without end.
  return norl::panelPosition(block, width, height);
}

// x and y count from the first column's left edge and the 0:00 line. Only the proposed start is
// stored here; no event is created yet.
void CalendarScreen::newEventAt(double x, double y, double columnWidth) {
  if (!env_ || gridDays_.empty()) return;
  env_->ui()->setNewEventStart(clickTime(x, y, columnWidth, gridDays_, *calendar_));
}

void CalendarScreen::clearSelection() {
  if (env_) env_->ui()->setSelectedEventId(std::nullopt);
}

// Choosing the selected event a second time clears the selection.
void CalendarScreen::toggleSelection(const QString& eventId) {
  if (!env_ || eventId.isEmpty()) return;
  UIState& ui = *env_->ui();
  if (ui.selectedEventIdText() == eventId)
    ui.setSelectedEventId(std::nullopt);
  else
    ui.setSelectedEventIdText(eventId);
}

void CalendarScreen::join(const QString& eventId) {
  if (!env_) return;
  if (const Event* e = find(eventId); e && e->joinURL)
    env_->urlOpener().openLink(QString::fromStdString(*e->joinURL));
}

void CalendarScreen::handOff(const QString& eventId) {
  if (!env_) return;
  if (const Event* e = find(eventId)) env_->handOff(*e, QString());
}

// Keeps the environment's order and leaves out disabled calendars, so the first option is the one
// firstCalendarId returns.
QVariantList CalendarScreen::calendarOptions() const {
  QVariantList out;
  if (!env_) return out;
  for (const auto& c : env_->calendars())
    if (c.enabled)
      out.push_back(QVariantMap{{QStringLiteral("id"), screenText(c.id)},
                                {QStringLiteral("text"), calendarOptionText(screenText(c.id))}});
  return out;
}

QString CalendarScreen::firstCalendarId() const {
  if (env_)
    for (const auto& c : env_->calendars())
      if (c.enabled) return screenText(c.id);
  return {};
}

// Empty for an unknown calendar. A calendar whose account is not found still gets its text, with
// an empty account label.
QString CalendarScreen::calendarOptionText(const QString& calendarId) const {
  if (!env_ || calendarId.isEmpty()) return {};
  const auto info = env_->calendar(calendarId.toStdString());
  if (!info) return {};
  const auto account = env_->account(info->accountId);
  return norl::calendarOptionText(screenText(info->name),
                                  account ? screenText(account->label) : QString());
}

QString CalendarScreen::pickerText(const QDateTime& time) const {
  if (!time.isValid()) return {};
  const Date d = UIState::fromDateTime(time);
  return Fmt::weekdayShort(d) + QStringLiteral(", ") + Fmt::dayMonth(d) + QStringLiteral(", ") +
         Fmt::time(d);
}

// month counts from 0 while QLocale counts from 1, so year 2025 and month 11 give "December 2025".
// The locale is fixed, which keeps the name English on every system.
QString CalendarScreen::monthTitle(int year, int month) const {
  return QLocale(QLocale::English, QLocale::UnitedStates).standaloneMonthName(month + 1) +
         QLatin1Char(' ') + QString::number(year);
}

// A minimum that does not convert to a valid date-time, such as an empty QVariant, means no lower
// bound. Otherwise a time before it comes back as the minimum itself.
QDateTime CalendarScreen::pickTime(const QDateTime& day, int hour, int minute,
                                   const QVariant& minimum) const {
  std::optional<Date> floor;
  if (const QDateTime m = minimum.toDateTime(); m.isValid()) floor = UIState::fromDateTime(m);
  return UIState::toDateTime(
      pickedTime(UIState::fromDateTime(day), hour, minute, floor, *calendar_));
}

QDateTime CalendarScreen::moveTime(const QDateTime& time, int days, int minutes,
                                   const QVariant& minimum) const {
  // An invalid time is handed back unchanged, since there is no moment to move.
  if (!time.isValid()) return time;
  std::optional<Date> floor;
  if (const QDateTime m = minimum.toDateTime(); m.isValid()) floor = UIState::fromDateTime(m);
  return UIState::toDateTime(
      movedTime(UIState::fromDateTime(time), days, minutes, floor, *calendar_));
}

// An invalid time matches no day, not even another invalid one.
bool CalendarScreen::sameDay(const QDateTime& a, const QDateTime& b) const {
  return a.isValid() && b.isValid() &&
         isSameDay(UIState::fromDateTime(a), UIState::fromDateTime(b), *calendar_);
}

// A day is allowed when some part of it lies after the minimum, so the test uses the start of the
// next day. With a minimum of December 12 at 15:00, December 12 passes and December 11 does not.
// Too early an hour on an allowed day is then raised by pickTime. Without a valid minimum or day
// nothing is ruled out.
bool CalendarScreen::dayAllowed(const QDateTime& day, const QVariant& minimum) const {
  const QDateTime m = minimum.toDateTime();
  if (!m.isValid() || !day.isValid()) return true;
  const Date next = addDays(startOfDay(UIState::fromDateTime(day), *calendar_), 1, *calendar_);
  return next > UIState::fromDateTime(m);
}

void CalendarScreen::createEvent(const QString& title, const QDateTime& start, const QDateTime& end,
                                 const QString& calendarId, const QString& guests) {
  if (env_) env_->createEvent(title, start, end, calendarId, guests);
}

}  // namespace norl
