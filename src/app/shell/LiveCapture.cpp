/*
 * Drives the running window through a scripted walk, saves a PNG after each step and logs what
 * happened. run() picks a walk, schedule() turns its delays into times counted from the start, and
 * the actions and pictures are all queued at once on those times. Steps act on the one
 * AppEnvironment and build on what earlier steps left there (filter, selection, open panels,
 * stored data), so their order matters. The walk without a name ends in finish(), which waits for
 * running hand-offs and logs a summary; a named walk ends right after its closing note.
 */
#include "app/shell/LiveCapture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickWindow>
#include <QTimer>

#include <iostream>
#include <memory>

#include "app/design/DesignTokens.h"
#include "app/shell/PreviewServices.h"
#include "app/shell/SampleRoles.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/models/Conversation.h"
#include "core/models/Handoff.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/sync/RoutineRunning.h"
#include "core/util/Id.h"
#include "core/util/Log.h"

namespace norl {

namespace {

QString logPath;  // set by run(); main thread only

QString id(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

// light() and dark() take an environment they don't use so that they have the signature of a
// step's action; the walks pass dark directly as one.
void light(AppEnvironment&) { DesignTokens::shared().setDark(false); }
void dark(AppEnvironment&) { DesignTokens::shared().setDark(true); }

void open(AppEnvironment& env, std::string_view conversation) {
  env.openConversation(std::string(conversation));
}

// An empty list clears the selection rather than leaving the id chosen under an earlier filter.
void selectFirstRow(AppEnvironment& env) {
  auto rows = env.mailRows();
  env.ui()->setSelectedConversationId(rows.empty() ? std::nullopt
                                                   : std::optional<std::string>(rows.front().id));
}

// The lower-case first name of the hand-off conversation's contact, as a command-bar token.
QString contactToken(AppEnvironment& env) {
  // Without the conversation or a counterpart the name stays empty and the token is just "from:".
  // A name without a space is kept whole, since find() then returns npos; "Two Words" gives
  // "from:two".
  auto c = env.store().get<Conversation>(sample::dataRoomConversation);
  std::string name;
  if (c) {
    if (auto who = c->counterpart(env.myEmails())) name = who->name;
  }
  name = name.substr(0, name.find(' '));
  return QStringLiteral("from:") + QString::fromStdString(name).toLower();
}

// Two entries a and b become ["a", "b"]; an empty list becomes [].
QString arrayLiteral(const QStringList& entries) {
  QStringList quoted;
  for (const auto& e : entries) quoted << QLatin1Char('"') + e + QLatin1Char('"');
  return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Prints x, y, width and height with one decimal, so a width of 1200 reads 1200.0. The geometry
// leaves out the window manager's frame.
QString frame(const QWindow* w) {
  auto n = [](double v) { return QString::number(v, 'f', 1); };
  const QRect r = w->geometry();
  return QStringLiteral("(%1, %2, %3, %4)").arg(n(r.x()), n(r.y()), n(r.width()), n(r.height()));
}

QStringList windowList(bool withVisibility) {
  QStringList out;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    QString entry = QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + frame(w);
    if (withVisibility) entry += w->isVisible() ? QStringLiteral(" visible=true") : QStringLiteral(" visible=false");
    out << entry;
  }
  return out;
}

// Only a QQuickWindow can be grabbed; for another kind of window the image stays null and a note
// takes the place of the file. Failures are logged and not passed on, so one lost picture doesn't
// stop the walk.
void capture(QWindow* window, const QString& file) {
  const QString name = QFileInfo(file).fileName();
  auto* quick = qobject_cast<QQuickWindow*>(window);
  QImage image = quick ? quick->grabWindow() : QImage();
  if (image.isNull()) {
    LiveCapture::note(QStringLiteral("no bitmap for ") + name);
    return;
  }
  QFile out(file);
  // The format is named because a save to a device has no file suffix to take it from. Truncate
  // replaces a picture of the same name from an earlier run.
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || !image.save(&out, "PNG")) {
    LiveCapture::note(QStringLiteral("write failed ") + out.errorString());
    Log::ui.error("Capture write failed: %{public}s", out.errorString().toStdString());
    return;
  }
  LiveCapture::note(QStringLiteral("wrote ") + name);
}

// Asks for the window anew for each picture. When the callback is empty or returns null, the first
// visible top-level window wider than 600 stands in; if there is none either, the log gets the
// list of windows instead.
void picture(const std::function<QWindow*()>& mainWindow, const QString& dir, const QString& name) {
  QWindow* window = mainWindow ? mainWindow() : nullptr;
  if (!window) {
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
      if (w->isVisible() && w->width() > 600) {
        window = w;
        break;
      }
    }
  }
  if (!window) {
    LiveCapture::note(QStringLiteral("no window for ") + name + QStringLiteral("; windows: ") +
                      arrayLiteral(windowList(false)));
    return;
  }
  capture(window, QDir(dir).filePath(name + QStringLiteral(".png")));
}

// Numbers the steps from 01 within their group, so the files sort in walk order: the second step
// of "moves", "move-y-undo", becomes "moves-02-move-y-undo". The numbering starts again in each
// group, which leaves the group name to keep the file names apart.
std::vector<LiveCapture::Step> group(const QString& name, std::vector<LiveCapture::Step> steps) {
  for (size_t i = 0; i < steps.size(); ++i)
    steps[i].name = QStringLiteral("%1-%2-%3").arg(name).arg(i + 1, 2, 10, QLatin1Char('0')).arg(steps[i].name);
  return steps;
}

// The dark theme is set in the first step alone and holds for the rest of the group, because no
// later step here changes it.
std::vector<LiveCapture::Step> turnSteps(bool darkGroup) {
  return {
      {"today", 1.0,
       [darkGroup](AppEnvironment& env) {
         if (darkGroup) dark(env);
         env.ui()->setConversationOpen(false);
         env.go(Place::today);
       }},
      {"your-turn", 1.0,
       [](AppEnvironment& env) {
         env.go(Place::mail);
         env.backToList();
         env.ui()->setMailFilter(MailFilter::needsYou);
         selectFirstRow(env);
       }},
      {"their-turn", 1.0,
       [](AppEnvironment& env) {
         env.ui()->setMailFilter(MailFilter::waiting);
         selectFirstRow(env);
       }},
      {"nothing-to-do", 1.0,
       [](AppEnvironment& env) {
         env.ui()->setMailFilter(MailFilter::fyi);
         selectFirstRow(env);
       }},
      {"nothing-open", 1.0,
       [](AppEnvironment& env) {
         // Works on the filter the step before has set, so it opens the first of the fyi rows.
         // With no rows nothing is opened and the picture shows the list as it was.
         auto rows = env.mailRows();
         if (!rows.empty()) env.openConversation(rows.front().id);
       }},
      {"your-turn-open", 1.0,
       [](AppEnvironment& env) {
         env.ui()->setMailFilter(MailFilter::needsYou);
         open(env, sample::dataRoomConversation);
       }},
  };
}

// Saves one Today item about a parcel and links it to the newest fyi conversation; without such a
// conversation the link stays empty.
void parcel(AppEnvironment& env) {
  NorlStore& store = env.store();
  std::optional<std::string> fyi;
  // all() is oldest first: the last one seen is the newest.
  for (const auto& c : store.all<Conversation>())
    if (c.state == ConversationState::fyi) fyi = c.id;
  TodayItem item(newId(), SourceKind::agent, "capture-parcel",
                 "Your parcel from Alder & Finch arrives today", "until 16:00", std::nullopt,
                 "agent", std::nullopt, env.now(), Actor::rule("Norl"));
  // The item's time is 14:00 of the current local day, whatever the hour of the capture.
  QDateTime at = QDateTime::currentDateTime();
  at.setTime(QTime(14, 0));
  item.at = dateFromSeconds(static_cast<double>(at.toSecsSinceEpoch()));
  item.conversationId = fyi;
  // This runs from a timer, and Qt doesn't support exceptions that leave an event handler. A
  // failed save therefore just leaves the item out of the pictures.
  try {
    store.save(item);
  } catch (...) {
  }
}

}  // namespace

const std::vector<LiveCapture::Step>& LiveCapture::sendWalk() {
  static const std::vector<Step> steps{
      {"send-01-draft", 1.0,
       [](AppEnvironment& env) {
         light(env);
         env.go(Place::mail);
         env.ui()->setMailFilter(MailFilter::needsYou);
         open(env, sample::draftConversation);
       }},
      {"send-02-sending", 1.0,
       [](AppEnvironment& env) {
         // Reads the draft from the store when the step runs, so it sends what is stored at that
         // moment; if the conversation is missing, nothing is sent.
         if (auto c = env.store().get<Conversation>(sample::draftConversation)) env.sendDraft(*c);
       }},
      {"send-03-sending-dark", 0.8, dark},
      {"send-04-moved-on", 0.8,
       [](AppEnvironment& env) {
         light(env);
         open(env, sample::replyConversation);
       }},
      {"send-05-undone", 1.0,
       [](AppEnvironment& env) {
         // Comes 3.2 s after the send: that step starts at 1.2 s and this one at 4.4 s. A longer
         // delay on a step in between also makes the undo later.
         env.undoLast();
         open(env, sample::draftConversation);
       }},
  };
  return steps;
}

// Joins the groups into one list, built at the first call and kept. All groups share one store and
// one theme, so each group starts from what the one before it left behind.
const std::vector<LiveCapture::Step>& LiveCapture::turnsWalk() {
  static const std::vector<Step> steps = [] {
    std::vector<Step> all;
    auto add = [&](std::vector<Step> g) { all.insert(all.end(), g.begin(), g.end()); };
    add(group("light", turnSteps(false)));
    add(group("dark", turnSteps(true)));
    add(group("assistant",
              {{"offer", 1.0,
                [](AppEnvironment& env) {
                  // The group before ends in the dark theme, so it is set back here; the
                  // sheet-dark and on-dark steps are likewise followed by a light one.
                  light(env);
                  env.ui()->setConversationOpen(false);
                  env.go(Place::today);
                }},
               {"sheet", 1.5, [](AppEnvironment& env) { env.ui()->setAssistantSheet(true); }},
               {"sheet-dark", 1.5, dark},
               {"on", 1.5,
                [](AppEnvironment& env) {
                  light(env);
                  env.ui()->setAssistantSheet(false);
                  // Without a routine the step turns nothing on but still adds the parcel, and its
                  // picture is still taken.
                  if (env.routine()) env.routine()->turnOn(AgentClient::claudeCode, AgentLevel::draft);
                  parcel(env);
                }},
               {"on-dark", 1.0, dark},
               {"off", 1.0,
                [](AppEnvironment& env) {
                  light(env);
                  if (env.routine()) env.routine()->turnOff();
                }}}));
    add(group("moves",
              {{"move-y", 1.5,
                [](AppEnvironment& env) {
                  light(env);
                  env.go(Place::mail);
                  env.backToList();
                  env.ui()->setMailFilter(MailFilter::fyi);
                  // moveToYourTurn() is given no id, so the row must be selected before it. The
                  // same goes for notMine() below. Each move is undone in the step after it,
                  // before the next one begins.
                  selectFirstRow(env);
                  env.moveToYourTurn();
                }},
               {"move-y-undo", 1.5, [](AppEnvironment& env) { env.undoLast(); }},
               {"move-n", 1.5,
                [](AppEnvironment& env) {
                  env.ui()->setMailFilter(MailFilter::needsYou);
                  selectFirstRow(env);
                  env.notMine();
                }},
               {"move-n-undo", 1.5, [](AppEnvironment& env) { env.undoLast(); }},
               {"later", 1.0,
                [](AppEnvironment& env) {
                  selectFirstRow(env);
                  env.ui()->setSnoozeOpen(true);
                }},
               {"all-clear-mail", 1.5,
                [](AppEnvironment& env) {
                  // The step before left the snooze panel open, and it would otherwise lie over
                  // this picture.
                  env.ui()->setSnoozeOpen(false);
                  NorlStore& store = env.store();
                  // Marks every conversation that needs the owner as done, and the loop below
                  // resolves the open Today items. No step undoes this, so steps that need such
                  // conversations or items must come earlier. Each update has its own try: one
                  // that fails skips its record and the rest go on.
                  for (const auto& c : store.all<Conversation>()) {
                    if (c.state != ConversationState::needsYou) continue;
                    try {
                      store.update<Conversation>(c.id, [](Conversation& x) { x.state = ConversationState::done; });
                    } catch (...) {
                    }
                  }
                  for (const auto& t : store.all<TodayItem>()) {
                    if (t.resolved) continue;
                    try {
                      store.update<TodayItem>(t.id, [](TodayItem& x) { x.resolved = true; });
                    } catch (...) {
                    }
                  }
                  // The selected conversation may be one of those just marked done, so the
                  // selection is dropped.
                  env.ui()->setSelectedConversationId(std::nullopt);
                }},
               {"all-clear-today", 1.0, [](AppEnvironment& env) { env.go(Place::today); }}}));
    return all;
  }();
  return steps;
}

// The walk for a capture without a name. Its hand-off is started halfway through and goes on while
// later steps show other views; finish() waits for it after the last step.
std::vector<LiveCapture::Step> LiveCapture::liveWalk() {
  return {
      {"live-01-today", 1.0, [](AppEnvironment& env) { env.go(Place::today); }},
      {"live-02-mail", 1.0,
       [](AppEnvironment& env) {
         env.go(Place::mail);
         env.backToList();
         env.ui()->setSelectedConversationId(std::string(sample::draftConversation));
       }},
      {"live-03-conversation", 1.0, [](AppEnvironment& env) { open(env, sample::draftConversation); }},
      {"live-04-reply", 1.0,
       [](AppEnvironment& env) {
         open(env, sample::replyConversation);
         env.ui()->setComposer(ComposerMode::reply);
         env.ui()->setReplyText(QStringLiteral("Version B works for us."));
       }},
      {"live-05-handoff-composer", 1.0,
       [](AppEnvironment& env) {
         // commandReturn() in the next step takes no text, so the hand-off mode and the
         // instruction have to be in place here. That step starts at 6.0 s and is drawn at 9.5 s;
         // live-07 changes nothing and only waits, until its picture at 15.7 s.
         open(env, sample::dataRoomConversation);
         env.ui()->setComposer(ComposerMode::handoff);
         env.ui()->setHandoffInstruction(id(sample::handoffInstruction));
       }},
      {"live-06-handoff-running", 3.5, [](AppEnvironment& env) { env.commandReturn(); }},
      {"live-07-handoff-done", 6.0, [](AppEnvironment&) {}},
      {"live-08-calendar-week", 1.0,
       [](AppEnvironment& env) {
         env.go(Place::calendar);
         env.ui()->setCalendarMode(CalendarMode::week);
         env.ui()->setSelectedEventId(std::nullopt);
         env.ui()->setSelectedEventId(std::string(sample::investorEvent));
       }},
      {"live-09-calendar-list", 1.0,
       [](AppEnvironment& env) {
         env.ui()->setCalendarMode(CalendarMode::list);
         env.ui()->setSelectedEventId(std::nullopt);
       }},
      {"live-10-command-bar", 1.0,
       [](AppEnvironment& env) {
         env.go(Place::mail);
         env.openCommandBar();
         env.ui()->setCommandTokens({contactToken(env)});
         env.ui()->setCommandText(QStringLiteral("data room"));
       }},
      {"live-11-snooze", 1.0,
       [](AppEnvironment& env) {
         // Closes the command bar the step before opened, so that the snooze panel isn't drawn
         // together with it.
         env.ui()->setCommandBarOpen(false);
         open(env, sample::snoozeConversation);
         env.ui()->setSnoozeOpen(true);
       }},
      {"live-12-today-after", 1.0,
       [](AppEnvironment& env) {
         env.ui()->setSnoozeOpen(false);
         env.go(Place::today);
       }},
  };
}

// Any name other than "send", an empty or misspelt one included, gives the turns walk.
std::vector<LiveCapture::Step> LiveCapture::walk(const std::optional<QString>& name) {
  if (!name) return liveWalk();
  if (*name == QLatin1String("send")) return sendWalk();
  return turnsWalk();
}

// Each pair holds the time of the action and of its picture, in seconds from the start; the next
// action follows 0.2 s after the picture. Delays of 1.0 and 0.8 give (0, 1.0) and (1.2, 2.0), with
// closing at 2.7. Without steps closing is 0.5.
LiveCapture::Schedule LiveCapture::schedule(const std::vector<Step>& steps) {
  Schedule out;
  double t = 0;
  for (const auto& s : steps) {
    out.steps.emplace_back(t, t + s.delay);
    t += s.delay + 0.2;
  }
  out.closing = t + 0.5;
  return out;
}

// Before run() has set the path, a line goes to standard output only. The file is opened and
// closed for each line, so the log is complete up to the last note if the program ends early, and
// a second run into the same folder adds to it.
void LiveCapture::note(const QString& line) {
  std::cout << line.toStdString() << std::endl;
  if (logPath.isEmpty()) return;
  QFile file(logPath);
  if (file.open(QIODevice::Append | QIODevice::WriteOnly)) file.write(line.toUtf8() + '\n');
}

namespace {

// Calls itself again every 2 s while a hand-off is queued or running. Past the deadline, in
// seconds of wall-clock time, it goes on with whatever states the hand-offs have, so a stuck one
// can't keep the program open.
void finish(AppEnvironment* env, std::function<QWindow*()> mainWindow, QString dir,
            qint64 deadline, LiveCapture::Options options) {
  NorlStore& store = env->store();
  const auto handoffs = store.all<Handoff>(true);
  const bool pending = std::any_of(handoffs.begin(), handoffs.end(), [](const Handoff& h) {
    return h.status == HandoffStatus::queued || h.status == HandoffStatus::running;
  });
  if (pending && QDateTime::currentSecsSinceEpoch() < deadline) {
    // Captures by value, because this call has returned by the time the task runs; the copy of
    // options carries the timer and quit functions along.
    options.after(2.0, [=] { finish(env, mainWindow, dir, deadline, options); });
    return;
  }
  env->openConversation(std::string(sample::dataRoomConversation));
  // The 1.5 s let the opened conversation show before it is drawn. Without a main window this
  // picture is skipped, but the summary is still logged.
  options.after(1.5, [=] {
    if (QWindow* w = mainWindow ? mainWindow() : nullptr)
      capture(w, QDir(dir).filePath(QStringLiteral("live-13-handoff-result.png")));
    QStringList lines;
    // Reads the hand-offs again, since they may have changed during the wait. A line is the
    // status, the steps as [a > b], the note and the error; a missing note or error leaves its
    // place empty.
    for (const auto& h : env->store().all<Handoff>(true)) {
      QStringList steps;
      for (const auto& s : h.steps) steps << QString::fromStdString(s.text);
      lines << QString::fromStdString(std::string(enumText(h.status))) + QStringLiteral(" [") +
                   steps.join(QStringLiteral(" > ")) + QStringLiteral("] note: ") +
                   QString::fromStdString(h.resultNote.value_or("")) + QStringLiteral(" error: ") +
                   QString::fromStdString(h.error.value_or(""));
    }
    QStringList outbox;
    for (const auto& o : env->store().all<OutboxItem>(true)) {
      QStringList to;
      for (const auto& p : o.draft.to) to << QString::fromStdString(p.email);
      outbox << QString::fromStdString(std::string(enumText(o.status))) + QStringLiteral(" to ") +
                    to.join(QLatin1Char(',')) + QStringLiteral(" held: ") +
                    QString::fromStdString(o.holdReason.value_or(""));
    }
    const QString joined = lines.join(QStringLiteral(" | "));
    Log::ui.info("Capture done. Hand-offs: %{public}s", joined.toStdString());
    LiveCapture::note(QStringLiteral("capture done; handoffs: ") + joined + QStringLiteral("; outbox: ") +
                      arrayLiteral(outbox));
    options.terminate();
  });
}

}  // namespace

// Returns as soon as the tasks are queued; the walk itself runs from the event loop. Options is
// taken by value because its defaults are filled in here and the closing task needs a copy later.
void LiveCapture::run(AppEnvironment& env, std::function<QWindow*()> mainWindow,
                      const QString& dirPath, const std::optional<QString>& walkName,
                      Options options) {
  if (!options.after) {
    options.after = [](double seconds, std::function<void()> task) {
      // With the application object as context, a task still waiting when that object is destroyed
      // is dropped.
      QTimer::singleShot(static_cast<int>(seconds * 1000), QCoreApplication::instance(),
                         std::move(task));
    };
  }
  if (!options.terminate) {
    options.terminate = [] {
      // Queued, so that the quit is handled by the event loop after the current task has returned.
      QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                Qt::QueuedConnection);
    };
  }
  const QString dir = QDir(dirPath).absolutePath();
  // The folder must exist before the first note(), because opening a file doesn't create its
  // folder.
  QDir().mkpath(dir);
  logPath = QDir(dir).filePath(QStringLiteral("capture.log"));
  note(QStringLiteral("start; windows: ") + arrayLiteral(windowList(true)) +
       QStringLiteral("; mainWindow=") +
       ((mainWindow && mainWindow()) ? QStringLiteral("true") : QStringLiteral("false")));

  const std::vector<Step> steps = walk(walkName);
  const Schedule when = schedule(steps);
  QPointer<AppEnvironment> guard(&env);
  for (size_t i = 0; i < steps.size(); ++i) {
    // Copied into the task, since the local list is gone when the timers fire.
    const Step step = steps[i];
    options.after(when.steps[i].first, [guard, step] {
      // If the environment is gone by then, the action is skipped; the picture task runs all the
      // same.
      if (guard) step.action(*guard);
    });
    options.after(when.steps[i].second, [mainWindow, dir, name = step.name] {
      picture(mainWindow, dir, name);
    });
  }
  const bool named = walkName.has_value();
  // Runs 0.7 s after the last picture. A named walk quits here without waiting for hand-offs, and
  // so does any walk whose environment is gone.
  options.after(when.closing, [guard, mainWindow, dir, named, options] {
    if (named || !guard) {
      note(QStringLiteral("capture done"));
      options.terminate();
      return;
    }
    // The 300 s count from this moment and not from the start of the walk.
    finish(guard.data(), mainWindow, dir, QDateTime::currentSecsSinceEpoch() + 300, options);
  });
}

}  // namespace norl
