/*
 * Turns a table of prepared screens into PNG files. A run fixes one present, then takes the scenes
 * in turn: each gets its own World, its state function changes the store and the application
 * state, and a view built over that environment is grabbed at the window's size. The picture is
 * then laid on a wallpaper canvas with a shadow and a border. The state function has to run before
 * the reload, and the view has to go before the World it was built on. The QML engine, the design
 * tokens and the cached wallpaper pictures are shared between scenes.
 */
#include "app/shell/SnapshotRenderer.h"

#include <unicode/calendar.h>

#include <QCoreApplication>
#include <QDir>
#include <QPainter>
#include <QPainterPath>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>

#include <QFileInfo>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>

#include "agents/server/AgentSecrets.h"
#include "app/design/DesignSystem.h"
#include "app/design/DesignTokens.h"
#include "app/design/RectShadow.h"
#include "app/shell/SampleRoles.h"
#include "app/shell/ShellViews.h"
#include "app/shell/Wiring.h"
#include "app/state/shared/AppEnvironment.h"
#include "core/demo/DemoData.h"
#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Handoff.h"
#include "core/models/Message.h"
#include "core/models/OutboxItem.h"
#include "core/models/TodayItem.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/Id.h"
#include "core/util/MainQueue.h"
#include "providers/accounts/ProviderFactory.h"
#include "sources/SourceFactory.h"

namespace norl {

namespace {

// These three are in canvas pixels and are used by framed() alone; the views are grabbed as plain
// rectangles.
constexpr qreal kCornerRadius = 26;
constexpr qreal kShadowBlur = 30;
constexpr qreal kShadowOffsetY = 16;

// Cuts at the first space, so "Given Middle Family" gives "Given". A name without a space comes
// back whole, and an empty one stays empty.
std::string firstNameOf(const std::string& name) {
  auto space = name.find(' ');
  return space == std::string::npos ? name : name.substr(0, space);
}

// The data-room conversation's correspondent.
Person correspondent(const NorlStore& store) {
  // A store without the conversation gives an empty Person rather than an error, so the texts
  // built from the name still come out, only without it.
  auto c = store.get<Conversation>(sample::dataRoomConversation);
  if (!c) return Person();
  // The addresses of all the accounts in the store, handed to counterpart() so that it can tell
  // the owner's side from the other one.
  std::set<std::string> mine;
  for (const auto& a : store.all<Account>()) mine.insert(a.email);
  return c->counterpart(mine).value_or(Person());
}

void openDataRoom(AppEnvironment& env) {
  env.go(Place::mail);
  env.select(std::string(sample::dataRoomConversation), true);
}

// Empties the Today screen by changing the seeded data, not the view. Conversations in a state
// other than needsYou are left as they are, while today items are resolved whatever they hold.
void allClear(AppEnvironment& env) {
  NorlStore& store = env.store();
  // The loop variable is a copy, so a change counts only once it is saved. Each save has its own
  // try: one that throws leaves that record as it was and the loop goes on.
  for (auto c : store.all<Conversation>()) {
    if (c.state != ConversationState::needsYou) continue;
    c.state = ConversationState::done;
    c.archived = true;
    try {
      store.save(c);
    } catch (...) {
    }
  }
  for (auto t : store.all<TodayItem>()) {
    t.resolved = true;
    try {
      store.save(t);
    } catch (...) {
    }
  }
  env.go(Place::today);
}

// Puts a half-finished hand-off on the data-room conversation. Nothing is started: the record is
// written straight into the store, and the view shows it as it would a real one.
void runningHandoff(AppEnvironment& env, const Clock& clock) {
  NorlStore& store = env.store();
  // Dereferenced without a check, so the environment must have been built with a frozen present,
  // as makeEnv() does.
  const Date now = *env.frozenNow();
  const std::string first = firstNameOf(correspondent(store).name);
  Handoff h(newId(), AgentClient::claudeCode, std::string(sample::handoffInstruction),
            {HandoffTarget::conversation(std::string(sample::dataRoomConversation))}, clock);
  h.status = HandoffStatus::running;
  // Counted from the frozen present, so the elapsed time is the same in each run: with a present
  // of 09:18:00 the hand-off began at 09:17:18.
  h.startedAt = addSeconds(now, -42);
  // Three steps carry true and the last one false, which fits the running status set above.
  h.steps = {{"Read the conversation", true, clock.now()},
             {"Found “Cap table, November” and “Q3 churn export” in Drive", true, clock.now()},
             {"Added both files to the data room folder", true, clock.now()},
             {"Writing the reply to " + first, false, clock.now()}};
  // Both writes share one try, in this order: when the hand-off cannot be saved, the conversation
  // is not given the id of a record that does not exist.
  try {
    store.save(h);
    store.update<Conversation>(sample::dataRoomConversation,
                               [&](Conversation& c) { c.handoffId = h.id; });
  } catch (...) {
  }
  openDataRoom(env);
}

// Shows an agent's answer while it still waits in the outbox. The same text is stored twice, as an
// outbox item and as a message of the conversation, and the conversation gets a note about it.
void agentReplyInUndoWindow(AppEnvironment& env, const Clock& clock) {
  NorlStore& store = env.store();
  const Date now = *env.frozenNow();
  const Person to = correspondent(store);
  const std::string first = firstNameOf(to.name);
  const Actor claude = Actor::agent(std::string(sample::claudeAgent), "Claude");
  const std::string body = "Hi " + first +
                           ",\n\nBoth files are in the data room now: the cap table and the Q3 "
                           "churn export. Talk at 15:30.\n\n" +
                           std::string(DemoData::ownerInitials);
  Draft draft(newId(), std::string(sample::dataRoomConversation), std::string(sample::workAccount),
              {to}, {}, "Re: Data room", body, {}, claude, clock);
  // Due 8 seconds after the frozen present. With a present of 09:18:00 that is 09:18:08, and as
  // the present does not move, the item is still waiting when the picture is drawn. The message
  // below is dated 180 seconds back, at 09:15:00.
  OutboxItem item(newId(), draft, claude, addSeconds(now, 8), OutboxStatus::waiting, std::nullopt,
                  clock);
  Message reply(newId(), std::string(sample::dataRoomConversation),
                std::string(sample::workAccount), "snap-reply", std::nullopt, {},
                Person("", DemoData::ownerWorkEmail), {to}, {}, addSeconds(now, -180),
                "Re: Data room", body, std::nullopt, {}, true, claude);
  // Three separate tries, unlike in runningHandoff(): the item, the message and the note do not
  // refer to each other's ids, so one that fails does not hold back the others.
  try {
    store.save(item);
  } catch (...) {
  }
  try {
    store.save(reply);
  } catch (...) {
  }
  try {
    store.update<Conversation>(sample::dataRoomConversation, [&](Conversation& c) {
      c.note = "Claude added the two files to the data room and answered " + first +
               ". It took 58 seconds.";
      c.noteBy = claude;
      // A fixed number, not a count of the stored messages. It has to be changed by hand when the
      // sample conversation gets more or fewer of them.
      c.messageCount = 5;
    });
  } catch (...) {
  }
  openDataRoom(env);
}

using State = std::function<void(AppEnvironment&, const Clock&)>;

// The functions from here on build a scene's state from its arguments. They capture by value,
// because the result is kept in the static scene table long after the call has returned.
State at(Place place) {
  return [place](AppEnvironment& env, const Clock&) { env.go(place); };
}

State calendar(CalendarMode mode, bool investor) {
  return [mode, investor](AppEnvironment& env, const Clock&) {
    env.go(Place::calendar);
    env.ui()->setCalendarMode(mode);
    // Selects the sample event only when asked to; otherwise the selection stays as the fresh
    // environment has it.
    if (investor) env.ui()->setSelectedEventId(std::string(sample::investorEvent));
  };
}

State settingsTab(SettingsTab tab) {
  // No place is chosen here: the scenes that use this draw the settings view, not the root view.
  return [tab](AppEnvironment& env, const Clock&) { env.ui()->setSettingsTab(tab); };
}

State firstRun(int step) {
  return [step](AppEnvironment& env, const Clock&) {
    // Both are needed: the flag turns the first run on, the step says which of its pages is drawn.
    env.ui()->setFirstRunActive(true);
    env.ui()->setFirstRunStep(step);
  };
}

State openDraft() {
  return [](AppEnvironment& env, const Clock&) {
    env.go(Place::mail);
    env.select(std::string(sample::draftConversation), true);
  };
}

State assistantSheet() {
  return [](AppEnvironment& env, const Clock&) {
    env.go(Place::today);
    env.ui()->setAssistantSheet(true);
  };
}

// Builds the table in the order in which the run draws it. The name is also the file name, without
// ".png", and the key for scene(), so it must be unique: two equal names would write the same
// file, and the second picture would replace the first.
std::vector<SnapshotRenderer::Scene> makeScenes() {
  using V = SnapshotRenderer::View;
  const QSize main = SnapshotRenderer::mainWindow;
  const QSize settings = SnapshotRenderer::settingsWindow;
  const QSize first = SnapshotRenderer::firstRunWindow;
  return {
      {"01-today", main, false, V::root, at(Place::today)},
      {"02-today-dark", main, true, V::root, at(Place::today)},
      {"03-today-all-clear", main, false, V::root,
       [](AppEnvironment& env, const Clock&) { allClear(env); }},
      {"04-mail", main, false, V::root,
       [](AppEnvironment& env, const Clock&) {
         env.go(Place::mail);
         env.ui()->setSelectedConversationId(std::string(sample::draftConversation));
       }},
      {"05-conversation-draft", main, false, V::root, openDraft()},
      {"06-conversation-dark", main, true, V::root, openDraft()},
      {"07-handoff-composer", main, false, V::root,
       [](AppEnvironment& env, const Clock&) {
         openDataRoom(env);
         env.ui()->setComposer(ComposerMode::handoff);
         // The length is passed along, so the text need not end in a null character.
         env.ui()->setHandoffInstruction(QString::fromUtf8(sample::handoffInstruction.data(),
                                                           sample::handoffInstruction.size()));
       }},
      {"08-handoff-running", main, false, V::root, runningHandoff},
      {"09-sent-by-claude-undo", main, false, V::root, agentReplyInUndoWindow},
      {"10-calendar-week", main, false, V::root, calendar(CalendarMode::week, true)},
      {"11-calendar-list", main, false, V::root, calendar(CalendarMode::list, false)},
      {"12-calendar-day", main, false, V::root, calendar(CalendarMode::day, false)},
      {"13-command-bar", main, false, V::root,
       [](AppEnvironment& env, const Clock&) {
         env.go(Place::mail);
         env.ui()->setSelectedConversationId(std::string(sample::draftConversation));
         env.ui()->setCommandBarOpen(true);
         // The search token is derived from the seeded correspondent, so it follows the sample
         // data: a first name of "Given" becomes "from:given".
         QString first = QString::fromStdString(firstNameOf(correspondent(env.store()).name));
         env.ui()->setCommandTokens({QStringLiteral("from:") + first.toLower()});
         env.ui()->setCommandText(QStringLiteral("data room"));
       }},
      {"14-settings-agents", settings, false, V::settings, settingsTab(SettingsTab::agents)},
      {"15-settings-activity", settings, false, V::settings, settingsTab(SettingsTab::activity)},
      {"16-settings-sources", settings, false, V::settings, settingsTab(SettingsTab::sources)},
      {"17-first-run-step-1", first, false, V::root, firstRun(1)},
      {"18-first-run-step-3", first, false, V::root, firstRun(3)},
      {"19-assistant-sheet", main, false, V::root, assistantSheet()},
      {"20-assistant-sheet-dark", main, true, V::root, assistantSheet()},
      {"21-settings-assistant-on", settings, false, V::settings,
       [](AppEnvironment& env, const Clock&) {
         // The routine is set while the services are installed, which happens in makeEnv() before
         // a state runs. It is switched on in this scene's own world, so scene 14 shows the same
         // tab without it.
         if (env.routine()) env.routine()->turnOn(AgentClient::claudeCode, AgentLevel::draft);
         env.ui()->setSettingsTab(SettingsTab::agents);
       }},
      {"22-settings-accounts", settings, false, V::settings, settingsTab(SettingsTab::accounts)},
  };
}

}  // namespace

// The store is built on the queue, so the queue must stay declared before it in the struct. The
// environment is left empty here; makeEnv() fills it once the store is seeded and the registry has
// its factories.
SnapshotRenderer::World::World(const Clock& clock)
    : queue(std::make_unique<ManualMainQueue>(clock)),
      store(std::make_unique<NorlStore>(":memory:", *queue)),
      registry(std::make_unique<ProviderRegistry>()),
      layoutDir(std::make_unique<QTemporaryDir>()) {}

// The environment holds references to the store and the registry, so it goes first, then the
// store, and the queue under the store goes last with the remaining members. The destructor stands
// in this file because the header only forward-declares the member types.
SnapshotRenderer::World::~World() {
  env.reset();
  store.reset();
}

// Seeds first, then registers the factories, then builds the environment, so that the environment
// finds its data and its providers from the start. The error pointer is written without a check
// and must not be null. The World lives on the heap, so the references into it stay good when the
// returned pointer is moved.
std::unique_ptr<SnapshotRenderer::World> SnapshotRenderer::makeEnv(Date now, const Clock& clock,
                                                                   std::string* error) {
  std::unique_ptr<World> world;
  std::string instructions;
  try {
    world = std::make_unique<World>(clock);
    // Seeding returns the instructions text, which is not in the environment yet as there is none;
    // it is handed over below.
    instructions = DemoData::seedKeepingInstructions(*world->store, now);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  ProviderFactory::install(*world->registry, *world->store);
  SourceFactory::install(*world->registry, std::make_shared<SourceFactory>());
  AppEnvironment::Options options;
  // A demo launch counts as sample mode in makeServices(), and the snapshot flag keeps it from
  // making a real hand-off runner.
  options.isDemoLaunch = true;
  options.isSnapshot = true;
  options.frozenNow = now;
  options.clock = &clock;
  // The owner's layout switches stay out of the pictures.
  options.layout = std::make_shared<QSettings>(
      world->layoutDir->filePath(QStringLiteral("layout.ini")), QSettings::IniFormat);
  world->env = std::make_unique<AppEnvironment>(*world->store, *world->registry, options);
  world->env->setInstructionsText(QString::fromStdString(instructions));
  WiringOptions wiring;
  // Given here so that makeServices() does not fall back to the secrets kept in the keychain.
  wiring.agentSecrets = std::make_shared<MemoryAgentSecrets>();
  installServices(*world->env, wiring);
  if (world->env->agentServer()) {
    try {
      world->env->agentServer()->start();
    } catch (...) {
    }
  }
  return world;
}

namespace {

// Draws an item in a window of its size, without showing the window, over `under` when given
// (laid in the window first). The picture is `size` in points at any device pixel ratio.
QImage grab(QQuickItem* item, QSize size, QQuickItem* under = nullptr) {
  QQuickWindow window;
  window.resize(size);
  window.setColor(Qt::white);
  // Siblings are painted in the order they were added, so the backdrop has to get its parent
  // before the item does.
  if (under) under->setParentItem(window.contentItem());
  item->setParentItem(window.contentItem());
  item->setSize(QSizeF(size));
  // Lets pending events run, so that work the new size and parent have queued is done before the
  // picture is taken.
  QCoreApplication::processEvents();
  QImage image = window.grabWindow();
  // The callers own both items. They are taken out of the window before it is destroyed at the end
  // of this function.
  item->setParentItem(nullptr);
  if (under) under->setParentItem(nullptr);
  // At a device pixel ratio of 2 a 1240 x 780 window comes back as 2480 x 1560 pixels and is
  // scaled down to 1240 x 780. A null image skips this and is returned as it is, for the caller to
  // test.
  if (!image.isNull() && image.size() != size)
    image = image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  image.setDevicePixelRatio(1);
  return image;
}

// A fresh wallpaper item, or none (the error on standard error).
std::unique_ptr<QQuickItem> wallpaperItem(QQmlEngine& engine, bool dark) {
  QQmlComponent component(&engine);
  component.setData("import Norl\nStandInWallpaper {}\n",
                    QUrl(QStringLiteral("qrc:/norl-shell/Wallpaper.qml")));
  std::unique_ptr<QObject> object(
      component.createWithInitialProperties({{QStringLiteral("dark"), dark}}));
  // A failed creation gives a null object, and the cast of null is null too, so this one test
  // covers both that and a root object that is no QQuickItem.
  auto* item = qobject_cast<QQuickItem*>(object.get());
  if (!item) {
    std::cerr << "wallpaper: " << component.errorString().toStdString() << "\n";
    return {};
  }
  // Ownership moves from the QObject pointer to the QQuickItem one. The release comes after the
  // test, so an object of the wrong type is still deleted above.
  object.release();
  return std::unique_ptr<QQuickItem>(item);
}

// Draws the full canvas once for each engine and dark flag. A run with one engine therefore draws
// two pictures for its 22 scenes. A failure to create the item is not kept, so the next scene
// tries again.
QImage wallpaper(QQmlEngine& engine, bool dark) {
  static std::map<std::pair<QQmlEngine*, bool>, QImage> cache;
  auto key = std::make_pair(&engine, dark);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto item = wallpaperItem(engine, dark);
  if (!item) return {};
  QImage image = grab(item.get(), SnapshotRenderer::canvas);
  cache[key] = image;
  return image;
}

}  // namespace

const std::vector<SnapshotRenderer::Scene>& SnapshotRenderer::scenes() {
  // Built on the first call and kept until the program ends, which is why scene() can hand out
  // pointers into it.
  static const std::vector<Scene> table = makeScenes();
  return table;
}

// Looks for the exact name, case included, and gives null for one that is not in the table. The
// pointer belongs to the table and must not be deleted.
const SnapshotRenderer::Scene* SnapshotRenderer::scene(const QString& name) {
  for (const auto& s : scenes())
    if (s.name == name) return &s;
  return nullptr;
}

Date SnapshotRenderer::frozenNow(Date current) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(status));
  if (U_FAILURE(status)) return current;
  // ICU counts in milliseconds and Date converts to seconds, hence the factor here and the
  // division at the end.
  cal->setTime(toSeconds(current) * 1000.0, status);
  const bool weekend = cal->isWeekend();
  const int32_t dow = cal->get(UCAL_DAY_OF_WEEK, status);
  // The remainder is the number of days since Monday, with ICU's Sunday as 1 and Monday as 2.
  // Wednesday (4) gives 2, so the date goes back 2 days. Saturday (7) gives 5, and -5 + 7 goes
  // forward 2 days; Sunday (1) gives 6 and goes forward 1. Which days are a weekend depends on the
  // locale's calendar.
  cal->add(UCAL_DATE, -((dow - UCAL_MONDAY + 7) % 7) + (weekend ? 7 : 0), status);
  cal->set(UCAL_HOUR_OF_DAY, 9);
  cal->set(UCAL_MINUTE, 18);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  const UDate at = cal->getTime(status);
  // The ICU calls pass on an earlier failure in status, so this one test covers the whole
  // calculation; the unchanged present is the fallback.
  if (U_FAILURE(status)) return current;
  return dateFromSeconds(at / 1000.0);
}

QImage SnapshotRenderer::framed(const QImage& wallpaperImage, const QImage& view, bool dark) {
  QImage canvasImage = wallpaperImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (canvasImage.size() != canvas) canvasImage = canvasImage.scaled(canvas);
  const QSizeF size = view.size();
  // Centres the view: 1240 x 780 on 1440 x 900 leaves its corner at (100, 60). render() shifts the
  // wallpaper behind the glass by the same amounts, so a change here has to be made there too.
  const QRectF rect(
      QPointF((canvas.width() - size.width()) / 2, (canvas.height() - size.height()) / 2), size);
  QPainter p(&canvasImage);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);

  const QImage shadow =
      RectShadow::render(size, kCornerRadius, kShadowBlur, QColor::fromRgbF(0, 0, 0, 0.22));
  // The shadow picture starts one blur width outside the window on the left and at the top, and is
  // then pushed down by 16. For a window at (100, 60) it is drawn at (70, 46).
  p.drawImage(rect.topLeft() + QPointF(-kShadowBlur, -kShadowBlur + kShadowOffsetY), shadow);

  QPainterPath window;
  window.addRoundedRect(rect, kCornerRadius, kCornerRadius);
  // The view is painted as a brush through the rounded path, which cuts its corners with smooth
  // edges. A brush starts at the canvas's origin, so without the translation the picture would be
  // shifted inside the window.
  QBrush content(view);
  content.setTransform(QTransform::fromTranslate(rect.left(), rect.top()));
  p.setPen(Qt::NoPen);
  p.setBrush(content);
  p.drawPath(window);

  QPainterPath border;
  // A pen 1 pixel wide is centred on its path; moving the path in by half a pixel keeps the line
  // inside the window and on whole pixels. The radius shrinks by the same half, so the curves stay
  // parallel.
  border.addRoundedRect(rect.adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius - 0.5,
                        kCornerRadius - 0.5);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor::fromRgbF(1, 1, 1, dark ? 0.14 : 0.5), 1));
  p.drawPath(border);
  p.end();
  return canvasImage.convertToFormat(QImage::Format_RGB32);
}

QImage SnapshotRenderer::render(const Scene& scene, Date now, QQmlEngine& engine,
                                const Clock& clock, QString* error) {
  std::string seedError;
  auto world = makeEnv(now, clock, &seedError);
  if (!world) {
    // run() recognises a seeding failure by this prefix, so the two texts must be changed
    // together.
    if (error) *error = QStringLiteral("Cannot seed: ") + QString::fromStdString(seedError);
    return {};
  }
  AppEnvironment& env = *world->env;
  // The state writes to the store and the application state; the reload after it makes the
  // environment pick up what was written.
  scene.state(env, clock);
  env.reload();

  // The scene resolves the tokens as the pictures are drawn, never as the desktop says; the
  // process's own appearance comes back afterwards.
  auto& tokens = DesignTokens::shared();
  // The members read the tokens as the struct is built, so it has to come before the two setters
  // below. The destructor also runs on the failing returns. The view is declared later and so is
  // destroyed before the tokens change back.
  struct Restore {
    DesignTokens& tokens;
    ColorEnvironment environment = tokens.environment();
    bool snapshot = tokens.snapshotMode();
    ~Restore() {
      tokens.setEnvironment(environment);
      tokens.setSnapshotMode(snapshot);
    }
  } restore{tokens};
  tokens.setSnapshotMode(true);
  tokens.setEnvironment(ColorEnvironment{scene.dark, false, false});

  QString viewError;
  std::unique_ptr<QQuickItem> view(ShellViews::create(
      engine, scene.view == View::root ? ShellViews::Kind::root : ShellViews::Kind::settings, env,
      &viewError));
  if (!view) {
    if (error) *error = viewError;
    return {};
  }
  // The window's glass is translucent: it is drawn over the part of the wallpaper it covers on
  // the canvas, as a desktop shows through it.
  auto under = wallpaperItem(engine, scene.dark);
  if (!under) {
    if (error) *error = QStringLiteral("no wallpaper");
    return {};
  }
  under->setSize(QSizeF(canvas));
  // Moves the canvas-sized wallpaper so that the part behind the window shows. For 1240 x 780 it
  // sits at (-100, -60), and the window's corner shows canvas point (100, 60), just where framed()
  // will place it.
  under->setPosition(QPointF(-(canvas.width() - scene.window.width()) / 2.0,
                             -(canvas.height() - scene.window.height()) / 2.0));
  QImage picture = grab(view.get(), scene.window, under.get());
  // The items are no longer needed once the picture exists, and the view must not outlive the
  // environment it shows.
  view.reset();
  under.reset();
  if (picture.isNull()) {
    if (error) *error = QStringLiteral("no picture");
    return {};
  }
  QImage back = wallpaper(engine, scene.dark);
  if (back.isNull()) {
    if (error) *error = QStringLiteral("no wallpaper");
    return {};
  }
  return framed(back, picture, scene.dark);
}

int SnapshotRenderer::run(const QString& dir, const Options& options) {
  // The fallback applies only when no print function was given; the detailed reasons for a failed
  // scene go to standard error in either case.
  auto print = options.print ? options.print
                             : [](const std::string& line) { std::cout << line << std::endl; };
  std::error_code ec;
  std::filesystem::create_directories(dir.toStdString(), ec);
  // An existing folder is no error. The second test catches a path that exists without being a
  // folder.
  if (ec || !QFileInfo(dir).isDir()) {
    print("Cannot create " + dir.toStdString() + ": " +
          (ec ? ec.message() : std::string("not a folder")));
    return 1;
  }
  const Clock& clock = *options.clock;
  // Worked out once, so all scenes share the same present even when the run crosses midnight.
  const Date now = frozenNow(clock.now());

  QQmlEngine engine;
  DesignSystem::install(engine);
  bool failed = false;
  for (const auto& scene : scenes()) {
    QString error;
    QImage image = render(scene, now, engine, clock, &error);
    // Only the seeding failure is printed as its own message. The run goes on with the next scene,
    // and the exit code tells of the failure at the end.
    if (image.isNull() && error.startsWith(QStringLiteral("Cannot seed: "))) {
      print(error.toStdString());
      failed = true;
      continue;
    }
    const QString path = QDir(dir).filePath(scene.name + QStringLiteral(".png"));
    // A picture that was drawn but could not be written also ends here. It has no reason in error,
    // so only the FAILED line appears.
    if (image.isNull() || !image.save(path, "PNG")) {
      if (!error.isEmpty())
        std::cerr << scene.name.toStdString() << ": " << error.toStdString() << "\n";
      print("FAILED " + scene.name.toStdString());
      failed = true;
      continue;
    }
    print("wrote " + scene.name.toStdString() + ".png");
  }
  return failed ? 1 : 0;
}

}  // namespace norl
