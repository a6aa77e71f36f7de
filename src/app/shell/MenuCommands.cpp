/*
 * Links string ids to menu rows, titles, key sequences and actions on the application state. A
 * static table fixes the rows. Titles are worked out on each read, since some follow the state,
 * and a change signal tells bindings to read them again, while key sequences depend on the table
 * alone. Running a command goes through one chain of id comparisons that passes the work to the
 * environment or its UI state. The id is the only link between these parts, so a new command needs
 * the same spelling in the table, the title lookup and the chain.
 */
#include "app/shell/MenuCommands.h"

#include <unicode/calendar.h>

#include <QGuiApplication>

#include <map>
#include <memory>

#include "app/design/KeyLabels.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shell/UIState.h"

namespace norl {


// These three signals cover the state that title() reads: the two collapsed flags and the hand-off
// client in the settings. A title that comes to depend on other state needs its signal joined
// here, or the menu would keep the old text.
MenuCommands::MenuCommands(AppEnvironment& env, QObject* parent) : QObject(parent), env_(&env) {
  UIState* ui = env.ui();
  connect(ui, &UIState::sidebarCollapsedChanged, this, &MenuCommands::menusChanged);
  connect(ui, &UIState::mailListCollapsedChanged, this, &MenuCommands::menusChanged);
  connect(&env, &AppEnvironment::settingsChanged, this, &MenuCommands::menusChanged);
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Ids must be unique: shortcut() stops at the first match, and the maps below hold one
// entry per id.
const std::vector<MenuCommands::Command>& MenuCommands::table() {
  static const std::vector<Command> commands{
      {"newMessage", "File", "⌘N"},
      {"undo", "Edit", "⌘Z"},
      {"redo", "Edit", "⇧⌘Z"},
      {"find", "Edit", "⌘K", true},
      {"sidebar", "View", "⌃⌘S"},
      {"conversationList", "View", "⌃⌘L"},
      {"today", "Go", "1"},
      {"mail", "Go", "2"},
      {"calendar", "Go", "3"},
      {"next", "Go", "j", true},
      {"previous", "Go", "k"},
      {"open", "Go", ""},
      {"backToList", "Go", "u"},
      {"reply", "Conversation", "r"},
      {"done", "Conversation", "e"},
      {"later", "Conversation", "s"},
      {"notMine", "Conversation", "n"},
      {"handOff", "Conversation", "⌘J", true},
      {"send", "Conversation", "⌘↵"},
      {"moveToYourTurn", "Conversation", "y", true},
      {"moveToTheirTurn", "Conversation", ""},
      {"markUnread", "Conversation", ""},
      {"day", "Calendar", "d"},
      {"week", "Calendar", "w"},
      {"list", "Calendar", "l"},
      {"jumpToToday", "Calendar", "t", true},
      {"previousRange", "Calendar", ""},
      {"nextRange", "Calendar", ""},
      {"newEvent", "Calendar", "⇧⌘E", true},
  };
  return commands;
}

std::vector<QString> MenuCommands::singleKeyShortcuts() {
  std::vector<QString> out;
  // The length test alone tells plain keys from the rest: "j" has length 1 and is taken, "⌘N" has
  // 2 and "" has 0, so both are left out.
  for (const auto& c : table())
    if (c.glyphs.size() == 1) out.push_back(c.glyphs);
  return out;
}

QString MenuCommands::title(const QString& id) const {
  const UIState* ui = env_ ? env_->ui() : nullptr;
  // Filled once, so only titles that never change belong here; those that follow the state are
  // answered by the branches below, before the lookup.
  static const std::map<QString, QString> fixed{
      {"newMessage", "New Message"},
      {"undo", "Undo"},
      {"redo", "Redo"},
      {"find", "Find…"},
      {"today", "Today"},
      {"mail", "Mail"},
      {"calendar", "Calendar"},
      {"next", "Next"},
      {"previous", "Previous"},
      {"open", "Open (Return)"},
      {"backToList", "Back to List"},
      {"reply", "Reply"},
      {"done", "Done"},
      {"later", "Later…"},
      {"notMine", "Not Mine"},
      {"send", "Send"},
      {"moveToYourTurn", "Move to Your Turn"},
      {"moveToTheirTurn", "Move to Their Turn"},
      {"markUnread", "Mark as Unread"},
      {"day", "Day"},
      {"week", "Week"},
      {"list", "List"},
      {"jumpToToday", "Jump to Today"},
      {"previousRange", "Previous Range (Left Arrow)"},
      {"nextRange", "Next Range (Right Arrow)"},
      {"newEvent", "New Event"},
  };
  // With the environment gone, ui is null and the "Hide" wording is given.
  if (id == QLatin1String("sidebar"))
    return ui && ui->sidebarCollapsed() ? QStringLiteral("Show Sidebar")
                                        : QStringLiteral("Hide Sidebar");
  if (id == QLatin1String("conversationList"))
    return ui && ui->mailListCollapsed() ? QStringLiteral("Show Conversation List")
                                         : QStringLiteral("Hide Conversation List");
  if (id == QLatin1String("handOff")) {
    const bool codex = env_ && env_->settings().handoff.client == AgentClient::codex;
    return QStringLiteral("Hand to ") + (codex ? QStringLiteral("Codex") : QStringLiteral("Claude"));
  }
  // An unknown id gives an empty title.
  auto it = fixed.find(id);
  return it == fixed.end() ? QString() : it->second;
}

// An unknown id and a command without a shortcut both give an empty string, so the caller cannot
// tell them apart.
QString MenuCommands::shortcut(const QString& id) {
  for (const auto& c : table())
    if (c.id == id) return c.glyphs.isEmpty() ? QString() : KeyLabels::keySequence(c.glyphs);
  return {};
}

// The map sorts by id, so the order of the menu has to be taken from table().
QVariantMap MenuCommands::titles() const {
  QVariantMap out;
  for (const auto& c : table()) out.insert(c.id, title(c.id));
  return out;
}

QVariantMap MenuCommands::shortcuts() {
  QVariantMap out;
  for (const auto& c : table()) out.insert(c.id, shortcut(c.id));
  return out;
}

// Takes only the hour from the present and only the day from the anchor, in the default time zone.
// Present 14:35 gives 15:00 on the anchor's day; present 23:10 gives min(24, 22), so 22:00, which
// keeps the start from running into the next day.
std::optional<double> MenuCommands::newEventStart(double presentSeconds, double anchorSeconds) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return std::nullopt;
  cal->setTime(presentSeconds * 1000.0, status);
  // Read before the same calendar object is moved to the anchor, which replaces its fields.
  const int32_t hour = std::min(cal->get(UCAL_HOUR_OF_DAY, status) + 1, 22);
  cal->setTime(anchorSeconds * 1000.0, status);
  // A missing hour (the clocks went forward) becomes the next time that exists; of a repeated
  // hour the first is taken.
  cal->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  cal->set(UCAL_HOUR_OF_DAY, hour);
  // Clears what is left of the anchor's own time, so the start falls on the full hour.
  cal->set(UCAL_MINUTE, 0);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  // The fields set above are resolved into a time here, so both wall-time options must be set
  // before this call. A failure in an earlier call stays in status and is caught by the check that
  // follows.
  const UDate at = cal->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return at / 1000.0;
}

// An id that no branch knows does nothing.
void MenuCommands::run(const QString& id) {
  AppEnvironment* env = env_.data();
  if (!env) return;
  UIState& ui = *env->ui();
  // The commands act on the main view, which the first run hides: a shortcut pressed there would
  // open a sheet or move a list that the owner meets only later. Redo belongs to the focused text.
  if (ui.firstRunActive() && id != QLatin1String("redo")) return;
  // Shared by day, week and list: shows the calendar, switches its mode and drops the selected
  // event.
  auto calendarMode = [&](CalendarMode mode) {
    env->go(Place::calendar);
    ui.setCalendarMode(mode);
    ui.setSelectedEventId(std::nullopt);
  };
  if (id == QLatin1String("newMessage")) {
    env->closeOverlays();
    ui.setShowNewMessage(true);
  } else if (id == QLatin1String("undo")) {
    env->undoLast();
  } else if (id == QLatin1String("redo")) {
    // Redo belongs to the focused text; the workspace's undo is never redone.
    QObject* focus = QGuiApplication::focusObject();
    // Asks the focused object whether it has a redo() method first, so focus on anything else
    // leaves the command without effect.
    if (focus && focus->metaObject()->indexOfMethod("redo()") >= 0)
      QMetaObject::invokeMethod(focus, "redo");
  } else if (id == QLatin1String("find")) {
    env->openCommandBar();
  } else if (id == QLatin1String("sidebar")) {
    ui.setSidebarCollapsed(!ui.sidebarCollapsed());
  } else if (id == QLatin1String("conversationList")) {
    ui.setMailListCollapsed(!ui.mailListCollapsed());
  } else if (id == QLatin1String("today")) {
    env->go(Place::today);
  } else if (id == QLatin1String("mail")) {
    env->go(Place::mail);
  } else if (id == QLatin1String("calendar")) {
    env->go(Place::calendar);
  } else if (id == QLatin1String("next")) {
    env->stepSelection(1);
  } else if (id == QLatin1String("previous")) {
    env->stepSelection(-1);
  } else if (id == QLatin1String("open")) {
    env->openSelection();
  } else if (id == QLatin1String("backToList")) {
    env->backToList();
  } else if (id == QLatin1String("reply")) {
    env->reply();
  } else if (id == QLatin1String("done")) {
    env->done();
  } else if (id == QLatin1String("later")) {
    ui.setSnoozeOpen(true);
  } else if (id == QLatin1String("notMine")) {
    env->notMine();
  } else if (id == QLatin1String("handOff")) {
    env->handOffSelection();
  } else if (id == QLatin1String("send")) {
    env->commandReturn();
  } else if (id == QLatin1String("moveToYourTurn")) {
    env->moveToYourTurn();
  } else if (id == QLatin1String("moveToTheirTurn")) {
    // Without a conversation to act on, nothing happens; markUnread below follows the same rule.
    if (auto c = env->actionConversation()) env->setState(ConversationState::waiting, c->id);
  } else if (id == QLatin1String("markUnread")) {
    if (auto c = env->actionConversation()) env->markUnread(c->id);
  } else if (id == QLatin1String("day")) {
    calendarMode(CalendarMode::day);
  } else if (id == QLatin1String("week")) {
    calendarMode(CalendarMode::week);
  } else if (id == QLatin1String("list")) {
    calendarMode(CalendarMode::list);
  } else if (id == QLatin1String("jumpToToday")) {
    env->go(Place::calendar);
    // Moves only the anchor; the mode stays as it was.
    ui.setCalendarAnchor(env->present());
    ui.setSelectedEventId(std::nullopt);
  } else if (id == QLatin1String("previousRange")) {
    env->shiftCalendar(-1);
  } else if (id == QLatin1String("nextRange")) {
    env->shiftCalendar(1);
  } else if (id == QLatin1String("newEvent")) {
    env->go(Place::calendar);
    auto start = newEventStart(toSeconds(env->present()), toSeconds(ui.calendarAnchor()));
    // When no start could be worked out, an empty value is stored, replacing any earlier start.
    ui.setNewEventStart(start ? std::optional<Date>(dateFromSeconds(*start)) : std::nullopt);
  }
}

}  // namespace norl
