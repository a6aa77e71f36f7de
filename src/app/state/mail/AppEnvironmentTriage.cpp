// Sorting by whose turn as the interface does it: Done, snooze, Not mine, Move to Your turn, set
// a state, mark unread; the one toast that reports such a change and offers to undo it; the two
// undo actions; and the one failure path that turns any error into a plain sentence.

#include <unicode/brkiter.h>
#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputMethodQueryEvent>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>

#include "app/state/mail/MailFilterState.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/Formatting.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Error.h"
#include "core/util/HostZone.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"

namespace norl {

namespace {

// Seconds added to the wall clock to get the time a toast ends: 6 for a toast that may offer an
// undo, 4 for one that just tells something.
constexpr double kUndoToastSeconds = 6;
constexpr double kPlainToastSeconds = 4;
// How many of the newest Activity entries an undo toast looks through for its change.
constexpr int64_t kUndoToastEntries = 10;
// Shown when an error has no words fit for the owner: its text is blank, or its type is one that
// plainText does not know.
const char* const kFallback = "Something went wrong. Try again.";

// ICU and Qt both hold UTF-16, so the units are copied as they are. The QString owns its copy and
// may outlive `text`.
QString fromUnicode(const icu::UnicodeString& text) {
  return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

// The owner's sentence: trimmed, its first character upper-cased (it may grow into several
// letters), ending in a stop.
QString sentence(const QString& raw) {
  const QString text = raw.trimmed();
  if (text.isEmpty()) return QString::fromLatin1(kFallback);
  // The text is copied into ICU unit for unit, so a position found in `unicode` is also valid in
  // `text`.
  icu::UnicodeString unicode(reinterpret_cast<const char16_t*>(text.utf16()),
                             static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> characters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Where the first character ends if no break iterator can be made: one code point, which is two
  // units for a surrogate pair.
  int32_t firstEnd = unicode.moveIndex32(0, 1);
  // The iterator finds the end of the whole visible character, so a letter followed by a combining
  // accent is taken together: firstEnd is then 2, not 1.
  if (U_SUCCESS(status)) {
    characters->setText(unicode);
    characters->first();
    const int32_t next = characters->next();
    if (next != icu::BreakIterator::DONE) firstEnd = next;
  }
  icu::UnicodeString first(unicode, 0, firstEnd);
  first.toUpper(icu::Locale::getRoot());
  // firstEnd counts units of the text before upper-casing, so a first character that grows does
  // not shift the rest. "ßa" has firstEnd 1 and gives "SS" + "a", then the stop: "SSa."
  QString out = fromUnicode(first) + text.mid(firstEnd);
  if (!out.endsWith(u'.') && !out.endsWith(u'?') && !out.endsWith(u'!')) out += u'.';
  return out;
}

QString sentence(const std::string& raw) {
  return sentence(QString::fromStdString(raw));
}

// Turns a provider's failure into the owner's sentence by its code. The codes with a fixed
// sentence ignore the provider's own message; `failed` and a non-empty `needsSignIn` pass theirs
// through sentence().
QString providerText(const ProviderError& error) {
  switch (error.code()) {
    // A message made of spaces alone is not empty here, but sentence() trims it to nothing and
    // answers with kFallback.
    case ProviderErrorCase::needsSignIn:
      // Only a message with no characters at all falls back to the sign-in sentence.
      return error.message().empty() ? sentence(QStringLiteral("Sign in to this account again"))
                                     : sentence(error.message());
    case ProviderErrorCase::rateLimited: {
      // Clamped before it becomes an integer, so no value can overflow the conversion.
      const double raw = error.retryAfter();
      // NaN is caught first because clamp would hand it back, and converting it to int is
      // undefined. The result lies between 1 and 86400: 0.2 becomes 1, 90.7 is shown as 90, and
      // infinity as 86400.
      const double seconds = std::isnan(raw) ? 1.0 : std::clamp(raw, 1.0, 86400.0);
      return QStringLiteral("The server asked Norl to slow down. Try again in %1 seconds.")
          .arg(static_cast<int>(seconds));
    }
    case ProviderErrorCase::offline:
      return QStringLiteral(
          "Norl could not reach the server. Check your connection and try again.");
    case ProviderErrorCase::failed:
      return sentence(error.message());
    case ProviderErrorCase::cursorExpired:
      return QStringLiteral(
          "Norl is reading this account again from the start. Try again in a minute.");
  }
  // Reached by a code outside the cases above. With no default case in the switch, the compiler
  // can warn when a new code is added and not handled.
  return QString::fromLatin1(kFallback);
}

// The clock time at a day's wall time, the next valid time when that time is skipped.
Date atWallTime(icu::Calendar& calendar, int hour, int minute) {
  // Sets the time fields alone, so the day is the one the calendar already holds. The caller's
  // calendar is left standing at the new wall time, which snoozeOptions relies on. A skipped time
  // moves forward because snoozeOptions sets that option on the calendar.
  UErrorCode status = U_ZERO_ERROR;
  calendar.set(UCAL_HOUR_OF_DAY, hour);
  calendar.set(UCAL_MINUTE, minute);
  calendar.set(UCAL_SECOND, 0);
  calendar.set(UCAL_MILLISECOND, 0);
  // ICU counts milliseconds, Date is made from seconds.
  return dateFromSeconds(calendar.getTime(status) / 1000.0);
}

}  // namespace

// Runs `work` on a pool thread and then, on this object's thread, the ending that `work` returned.
// `work` must not touch interface state: the callers copy ids and times into it and leave toasts
// to the ending. An empty ending means there is nothing to do after success.
void AppEnvironment::runTask(std::function<std::function<void()>()> work, TaskKind kind) {
  // The destructor waits for the workers, so this object outlives every task; an ending posted
  // after it is gone is dropped with it.
  QThreadPool& pool = kind == TaskKind::server ? serverWorkers_ : workers_;
  pool.start([this, work = std::move(work)] {
    std::function<void()> ending;
    try {
      ending = work();
    } catch (...) {
      // The exception is kept alive by its pointer and carried to this object's thread, since
      // reportError sets a toast. This is why tasks that return an empty ending still report their
      // failures.
      ending = [this, error = std::current_exception()] { reportError(error); };
    }
    // Queued, so the ending runs later from the event loop and not on the worker.
    if (ending) QMetaObject::invokeMethod(this, std::move(ending), Qt::QueuedConnection);
  });
}

// Looks among the loaded conversations first and reads the store when it is not there. The caller
// gets a copy, so a later reload does not change it under the caller's hands.
std::optional<Conversation> AppEnvironment::conversationById(const std::string& id) const {
  if (const auto* c = loadedConversation(id)) return *c;
  return store_.get<Conversation>(id);
}

// ---- Toasts and the failure path ----

void AppEnvironment::showUndoToast(const QString& text, const std::string& target) {
  // Must run after the change was written, or its Activity entry cannot be found; the triage
  // actions therefore call this from a task's ending. `target` has to match the entry's own text,
  // such as "conversation:" or "today:" followed by the id. When none of the entries looked
  // through fits, the toast still appears, without an undo.
  std::optional<std::string> activityId;
  for (const auto& entry : store_.all<ActivityEntry>(true, kUndoToastEntries))
    if (entry.target == target && entry.canUndo()) {
      activityId = entry.id;
      break;
    }
  ui_->setTransientToast(
      TransientToast::make(text, activityId, addSeconds(wallClock(), kUndoToastSeconds)));
}

// Carries no activity id, so undoToast ignores such a toast and undoLast passes over it to the
// last undoable entry.
void AppEnvironment::showPlainToast(const QString& text) {
  ui_->setTransientToast(
      TransientToast::make(text, std::nullopt, addSeconds(wallClock(), kPlainToastSeconds)));
}

// The log gets the error's raw text, the owner the plain sentence. This form takes what runTask
// caught on a worker.
void AppEnvironment::reportError(const std::exception_ptr& error) {
  Log::ui.error("Action failed: %{public}s", errorText(error));
  showPlainToast(plainText(error));
}

// The same for an error caught on the spot, as in undoSend.
void AppEnvironment::reportError(const std::exception& error) {
  Log::ui.error("Action failed: %{public}s", error.what());
  showPlainToast(plainText(error));
}

// The order decides: the checks for particular errors come before the general NorlError one, so an
// error that fits several gets the earlier answer. A workspace detail "the message already left"
// is shown as "The message already left."
QString AppEnvironment::plainText(const std::exception& error) {
  if (const auto* w = dynamic_cast<const WorkspaceError*>(&error))
    return w->code() == WorkspaceErrorCase::notFound ? QStringLiteral("That item is gone.")
                                                     : sentence(w->detail());
  if (const auto* p = dynamic_cast<const ProviderError*>(&error)) return providerText(*p);
  // What the store cannot do for now is told in the owner's words, not SQLite's.
  if (isDiskFull(error)) return QString::fromUtf8(NorlStore::diskFullSentence);
  if (isFileGone(error)) return QString::fromUtf8(NorlStore::fileGoneSentence);
  // The program's own errors carry a message meant for people; the system's do not.
  if (dynamic_cast<const NorlError*>(&error)) return sentence(std::string(error.what()));
  // Other standard exceptions, such as a failed allocation, keep their text for the log.
  return QString::fromLatin1(kFallback);
}

// Throws the stored exception again, as that is how its type is learned, and hands it to the
// overload above. A null pointer must not be rethrown, so it skips to the fallback; so does a
// thrown value that is not a std::exception.
QString AppEnvironment::plainText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return plainText(e);
  } catch (...) {
  }
  return QString::fromLatin1(kFallback);
}

// ---- Triage ----

void AppEnvironment::selectAfterLeaving(const std::optional<std::string>& next) {
  if (next) {
    // Keeps the conversation open or closed as it was, so an owner who is reading goes on reading
    // in the next one.
    select(*next, ui_->conversationOpen());
  } else {
    // Nothing is left to select: the selection is cleared and the open conversation closed
    // together.
    ui_->setSelectedConversationId(std::nullopt);
    ui_->setConversationOpen(false);
  }
}

// Finishes either the selected Today item or a conversation. In both cases the neighbour to select
// is worked out first, while the leaving row is still in its list, and the selection moves on
// without waiting for the write.
void AppEnvironment::done() {
  UIState& ui = *ui_;
  Workspace* workspace = workspace_.get();
  const auto& selection = ui.todaySelection();
  // rfind with position 0 tests the prefix alone. A selection "t:42" names Today item 42, and "c:"
  // in front of an id names a conversation.
  if (ui.place() == Place::today && selection && selection->rfind("t:", 0) == 0) {
    // The item's id and the next selection are taken before setTodaySelection below replaces the
    // value that `selection` may refer to.
    const std::string itemId = selection->substr(2);
    const auto next = nextTodaySelection(*selection);
    runTask([this, workspace, itemId]() -> std::function<void()> {
      workspace->resolveTodayItem(itemId, Actor::user());
      // Runs after resolveTodayItem has returned, so the toast can find the entry whose target is
      // "today:" and this id.
      return [this, itemId] { showUndoToast(QStringLiteral("Done"), "today:" + itemId); };
    });
    ui.setTodaySelection(next);
    return;
  }
  const auto conversation = actionConversation();
  if (!conversation) return;
  const std::string id = conversation->id;
  // Asked for before the change, since the next one is found from this conversation's place in the
  // list.
  const auto next = nextConversation(id);
  if (ui.place() == Place::today) ui.setTodaySelection(nextTodaySelection("c:" + id));
  runTask([this, workspace, id]() -> std::function<void()> {
    ConversationPatch patch;
    patch.state = ConversationState::done;
    workspace->update({id}, patch, Actor::user());
    return [this, id] { showUndoToast(QStringLiteral("Archived"), "conversation:" + id); };
  });
  if (ui.place() == Place::mail) selectAfterLeaving(next);
}

// Closes the snooze panel first, so it goes away even when there is no conversation to act on.
void AppEnvironment::snooze(Date until) {
  ui_->setSnoozeOpen(false);
  const auto conversation = actionConversation();
  if (!conversation) return;
  const std::string id = conversation->id;
  const auto next = nextConversation(id);
  Workspace* workspace = workspace_.get();
  runTask([this, workspace, id, until]() -> std::function<void()> {
    ConversationPatch patch;
    patch.snoozedUntil = until;
    workspace->update({id}, patch, Actor::user());
    return [this, id, until] {
      showUndoToast(QStringLiteral("Later, on %1 at %2").arg(Fmt::weekday(until), Fmt::time(until)),
                    "conversation:" + id);
    };
  });
  // The selection moves on in Mail; in Today this method leaves it where it is.
  if (ui_->place() == Place::mail) selectAfterLeaving(next);
}

// An invalid date is dropped here, because it names no moment to snooze to.
void AppEnvironment::snoozeUntil(const QDateTime& until) {
  if (until.isValid()) snooze(UIState::fromDateTime(until));
}

// Offers two or three times, worked out with one calendar that is moved from step to step. On a
// Wednesday at 10:00 they are today at 13:00, Thursday at 9:00 and Monday at 9:00. An ICU failure
// gives an empty list.
std::vector<SnoozeOption> AppEnvironment::snoozeOptions() const {
  // Where the owner is now: a panel opened before the clock's next look at the zone says so too.
  HostZone::follow();
  const Date reference = present();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return {};
  // For days when the clocks change: a wall time that is skipped becomes the next valid one, and
  // one that occurs twice means its first occurrence. If midnight is skipped, the day's start is
  // the first moment after the gap.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  calendar->setRepeatedWallTimeOption(UCAL_WALLTIME_FIRST);
  const UDate referenceMs = toSeconds(reference) * 1000.0;
  // Era, year and day of the year together name one day. The day of the year alone would be equal
  // for dates in different years.
  const auto dayFields = [&](icu::Calendar& c) {
    UErrorCode s = U_ZERO_ERROR;
    return std::tuple(c.get(UCAL_ERA, s), c.get(UCAL_YEAR, s), c.get(UCAL_DAY_OF_YEAR, s));
  };

  calendar->setTime(referenceMs, status);
  const auto referenceDay = dayFields(*calendar);
  calendar->add(UCAL_HOUR_OF_DAY, 3, status);
  const Date later = dateFromSeconds(calendar->getTime(status) / 1000.0);
  // Offered when three hours on is still the same day and the hour is at most 21. From 18:30 it
  // gives 21:30; from 19:00 it would be 22:00 and is left out. From 23:00 it is 2:00 of the next
  // day, which the hour test alone would let through.
  const bool laterToday =
      dayFields(*calendar) == referenceDay && calendar->get(UCAL_HOUR_OF_DAY, status) <= 21;

  // Back to the reference, as the three hours above moved the calendar.
  calendar->setTime(referenceMs, status);
  calendar->add(UCAL_DATE, 1, status);
  const Date tomorrow = atWallTime(*calendar, 9, 0);
  // The same calendar, so this is midnight of the day that `tomorrow` is on.
  const Date tomorrowStart = atWallTime(*calendar, 0, 0);

  // The first Monday at 9:00 after the start of tomorrow's day.
  int daysAhead = 0;
  Date monday = tomorrow;
  // Goes day by day from tomorrow. From a Wednesday, day 0 is Thursday and Monday is found at
  // daysAhead 4; from a Sunday it is found at 0. Eight passes cover a full week and the first
  // weekday once more.
  for (; daysAhead < 8; ++daysAhead) {
    // Each pass starts again from tomorrow's midnight, so daysAhead is counted from there and not
    // from where the last pass left the calendar.
    calendar->setTime(toSeconds(tomorrowStart) * 1000.0, status);
    calendar->add(UCAL_DATE, daysAhead, status);
    if (calendar->get(UCAL_DAY_OF_WEEK, status) != UCAL_MONDAY) continue;
    monday = atWallTime(*calendar, 9, 0);
    if (monday > tomorrowStart) break;
  }
  // ICU calls do nothing once `status` holds a failure, so one check here covers the steps above
  // that share it.
  if (U_FAILURE(status)) return {};

  std::vector<SnoozeOption> options;
  if (laterToday) options.push_back({QStringLiteral("Later today"), later});
  options.push_back({QStringLiteral("Tomorrow 9:00"), tomorrow});
  // Tomorrow is itself Monday and already offered, so the last choice is the Monday after. The
  // calendar still stands at Monday 9:00 from the loop, and seven days are added: on a Sunday this
  // choice is eight days away.
  if (daysAhead == 0) {
    calendar->add(UCAL_DATE, 7, status);
    options.push_back({QStringLiteral("Next Monday 9:00"), atWallTime(*calendar, 9, 0)});
  } else {
    options.push_back({QStringLiteral("Monday 9:00"), monday});
  }
  return options;
}

// The dates go out through toDateTime, the counterpart of the fromDateTime that snoozeUntil uses
// on the chosen one.
QVariantList AppEnvironment::snoozeChoices() const {
  QVariantList out;
  for (const auto& option : snoozeOptions())
    out.push_back(QVariantMap{{QStringLiteral("label"), option.label},
                              {QStringLiteral("date"), UIState::toDateTime(option.date)}});
  return out;
}

// Moves the selection on when `state` takes the conversation out of the list on screen; otherwise
// it stays. Today keeps just needsYou. In Mail the filter decides, and `everything` drops nothing.
// Call it before the change is started, while the conversation still has its place and a neighbour
// can be found.
void AppEnvironment::leave(const Conversation& conversation, ConversationState state) {
  UIState& ui = *ui_;
  if (ui.place() == Place::today && state != ConversationState::needsYou)
    ui.setTodaySelection(nextTodaySelection("c:" + conversation.id));
  if (ui.place() == Place::mail && ui.mailFilter() != MailFilter::everything &&
      !filterLists(ui.mailFilter(), state))
    selectAfterLeaving(nextConversation(conversation.id));
}

// The selection moves as for fyi; the change itself is made by the workspace on a worker.
void AppEnvironment::notMine() {
  const auto conversation = actionConversation();
  if (!conversation) return;
  leave(*conversation, ConversationState::fyi);
  const std::string id = conversation->id;
  Workspace* workspace = workspace_.get();
  runTask([this, workspace, id]() -> std::function<void()> {
    // A rule comes back when the sender is concerned too, and the toast then names the address.
    // Without one it speaks of this conversation alone.
    const auto rule = workspace->notMine(id);
    const QString text = rule ? QStringLiteral("Set aside. Mail from %1 is set aside from now on")
                                    .arg(QString::fromStdString(rule->email))
                              : QStringLiteral("Set aside");
    return [this, id, text] { showUndoToast(text, "conversation:" + id); };
  });
}

void AppEnvironment::moveToYourTurn() {
  const auto conversation = actionConversation();
  // A conversation that is already the owner's turn is left alone: no write, no toast.
  if (!conversation || conversation->state == ConversationState::needsYou) return;
  leave(*conversation, ConversationState::needsYou);
  const std::string id = conversation->id;
  Workspace* workspace = workspace_.get();
  runTask([this, workspace, id]() -> std::function<void()> {
    const auto rule = workspace->moveToYourTurn(id);
    const QString text =
        rule ? QStringLiteral("Moved to Your turn. Mail from %1 is no longer set aside")
                   .arg(QString::fromStdString(rule->email))
             : QStringLiteral("Moved to Your turn");
    return [this, id, text] { showUndoToast(text, "conversation:" + id); };
  });
}

// Changes the named conversation without moving the selection or showing a toast on success; a
// failure is still reported by runTask.
void AppEnvironment::setState(ConversationState state, const std::string& conversationId) {
  Workspace* workspace = workspace_.get();
  runTask([workspace, state, conversationId]() -> std::function<void()> {
    ConversationPatch patch;
    patch.state = state;
    workspace->update({conversationId}, patch, Actor::user());
    return {};
  });
}

void AppEnvironment::setStateFor(const QString& state, const QString& conversationId) {
  // Text that names no state, or an empty id, changes nothing.
  const auto parsed = enumFromText<ConversationState>(state.toStdString());
  if (parsed && !conversationId.isEmpty()) setState(*parsed, conversationId.toStdString());
}

void AppEnvironment::markUnread(const std::string& conversationId) {
  Workspace* workspace = workspace_.get();
  runTask([workspace, conversationId]() -> std::function<void()> {
    ConversationPatch patch;
    patch.read = false;
    workspace->update({conversationId}, patch, Actor::user());
    return {};
  });
}

void AppEnvironment::markUnreadById(const QString& conversationId) {
  if (!conversationId.isEmpty()) markUnread(conversationId.toStdString());
}

// ---- Undo ----

void AppEnvironment::undoLast() {
  // Text being typed is undone by the text item that has the keyboard.
  if (QObject* focus = QGuiApplication::focusObject()) {
    // Asks the focused object whether it takes typed text. One that does not, or that has no
    // undo() of its own, lets the undo go on to the steps below.
    QInputMethodQueryEvent query(Qt::ImEnabled);
    QCoreApplication::sendEvent(focus, &query);
    if (query.value(Qt::ImEnabled).toBool() && focus->metaObject()->indexOfMethod("undo()") >= 0) {
      QMetaObject::invokeMethod(focus, "undo");
      return;
    }
  }
  // The order after typed text: a message waiting to be sent, then the change the toast on screen
  // reports, then the last undoable entry. The first one found is undone and the rest stay.
  if (const auto waiting = waitingOutbox()) {
    undoSend(*waiting);
    return;
  }
  if (const auto& toast = ui_->transientToast(); toast && toast->activityId) {
    // Copied before the toast is cleared, as `toast` may refer to the very value that is being
    // emptied.
    const std::string activityId = *toast->activityId;
    undo(activityId);
    ui_->setTransientToast(std::nullopt);
    return;
  }
  if (const auto entry = workspace_->lastUndoable()) undo(entry->id);
}

// Takes a waiting message back through its Activity entry when a loaded one is not undone yet, so
// the entry and the send are undone together. With no such entry, or one already undone, the
// outbox item is cancelled directly.
void AppEnvironment::undoSend(const OutboxItem& item) {
  for (const auto& entry : activity_) {
    const auto* cancel = entry.undo ? entry.undo->as<UndoPayload::CancelOutbox>() : nullptr;
    if (!cancel || cancel->id != item.id) continue;
    if (!entry.undone) {
      undo(entry.id);
      return;
    }
    break;
  }
  try {
    if (!workspace_->cancel(item.id)) {
      // Too late to take it back: say so, as undoing its entry would.
      const auto stored = store_.get<OutboxItem>(item.id);
      // Thrown to be caught just below, so the owner reads it through the same path as other
      // errors. An item that is gone or in another status ends here quietly.
      if (stored &&
          (stored->status == OutboxStatus::sending || stored->status == OutboxStatus::sent))
        throw WorkspaceError::invalid("the message already left");
    }
  } catch (const std::exception& error) {
    reportError(error);
  }
}

void AppEnvironment::undoSendItem(const QString& outboxId) {
  const std::string id = outboxId.toStdString();
  for (const auto& item : outbox_)
    if (item.id == id) {
      undoSend(item);
      return;
    }
  // Not among the loaded items: the store is asked, and an id it does not know does nothing.
  if (const auto stored = store_.get<OutboxItem>(id)) undoSend(*stored);
}

// Works in the background and shows no toast on success. The id is copied into the task, so the
// caller's string need not last.
void AppEnvironment::undo(const std::string& activityId) {
  Workspace* workspace = workspace_.get();
  runTask([workspace, activityId]() -> std::function<void()> {
    workspace->undo(activityId, Actor::user());
    return {};
  });
}

void AppEnvironment::undoActivity(const QString& activityId) {
  if (!activityId.isEmpty()) undo(activityId.toStdString());
}

void AppEnvironment::undoToast() {
  const auto& toast = ui_->transientToast();
  if (!toast || !toast->activityId) return;
  const std::string activityId = *toast->activityId;
  undo(activityId);
  // Cleared at once, without waiting for the undo, so a second press finds no toast and does not
  // undo twice.
  ui_->setTransientToast(std::nullopt);
}

}  // namespace norl
