#include "app/shell/NorlApp.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QQmlComponent>
#include <QQmlIncubator>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <iterator>
#include <optional>
#include <set>

#include "app/design/DesignSystem.h"
#include "app/shell/KeyRouter.h"
#include "app/shell/MenuCommands.h"
#include "app/shell/ShellViews.h"
#include "app/state/settings/SettingsModels.h"
#include "app/state/shared/AppContext.h"
#include "app/state/shared/AppEnvironment.h"
#include "app/state/shell/UIState.h"
#include "core/util/Log.h"
#include "sources/SlackAuthCallbacks.h"
#include "sources/granola/GranolaAuth.h"

namespace norl {

namespace {

// How long a quit goes on making what the engine has half made, at most.
constexpr qint64 kFinishMakingMs = 5000;

// The views the warm-up makes, in this order.
struct WarmView {
  const char* type;
  std::optional<Place> place;  // none: the settings window's content
  bool takesEnv;
  QSizeF size;  // empty: the main window's content area
};
const WarmView kWarmViews[] = {
    {"MailView", Place::mail, true, {}},
    {"CalendarView", Place::calendar, true, {}},
    {"TodayView", Place::today, false, {}},
    {"SettingsRoot", std::nullopt, true, {900, 640}},
};

// Spreads creation asked to be asynchronous over the event loop, a few milliseconds at a time,
// so input and frames are served between the slices whatever the window's render loop.
class Slices : public QQmlIncubationController {
 public:
  Slices() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      incubateFor(5);
      if (incubatingObjectCount() == 0) timer_.stop();
    });
  }

 protected:
  void incubatingObjectCountChanged(int count) override {
    if (count > 0 && !timer_.isActive()) timer_.start();
  }

 private:
  QTimer timer_;
};

}  // namespace

// Makes the views one after another, each a few milliseconds at a time, under a hidden,
// disabled holder in the main window (so it is laid out like the real one, draws nothing, takes
// no input and no focus from the place shown), and drops each once a frame has laid it out.
class NorlApp::WarmUp : public QQmlIncubator {
 public:
  WarmUp(NorlApp& app, QQuickWindow& window)
      : QQmlIncubator(Asynchronous), app_(app), window_(&window) {}

  ~WarmUp() override {
    clear();
    delete made_.data();
    delete holder_.data();
  }

  void start() {
    // From now on, for the program's lists as well.
    if (!app_.engine_.incubationController()) {
      app_.slices_ = std::make_unique<Slices>();
      app_.engine_.setIncubationController(app_.slices_.get());
    }
    auto* area = window_->property("contentItem").value<QQuickItem*>();
    if (!area) area = window_->contentItem();
    holder_ = new QQuickItem(area);
    holder_->setFlag(QQuickItem::ItemIsFocusScope);
    holder_->setVisible(false);
    holder_->setEnabled(false);
    holder_->setSize(area->size());
    clock_.start();
    shown_.insert(app_.env_.ui()->place());
    QObject::connect(app_.env_.ui(), &UIState::placeChanged, &context_, [this] { placeShown(); });
    // Not before the window's first frame, which a window just shown is not yet exposed for.
    afterFrame(true);
  }

 protected:
  void setInitialState(QObject* object) override {
    QQmlIncubator::setInitialState(object);
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
    root_ = qobject_cast<QQuickItem*>(object);
    if (root_) root_->setParentItem(holder_);
  }

  void statusChanged(Status status) override {
    if (status == Ready) {
      made_ = object();
      ++madeCount_;
      afterFrame();
    } else if (status == Error) {
      Log::ui.error("Cannot make %{public}s ahead: %{public}s", current_->type,
                    component_->errorString().toStdString());
      later();
    }
  }

 private:
  // The next view after the window's next frame, which lays out the one just made (at once
  // when the window draws none, hidden in the tray; after a second when the frame is late).
  void afterFrame(bool evenUnexposed = false) {
    const int step = step_;
    const auto go = [this, step] {
      if (step == step_) later();
    };
    QObject::connect(window_, &QQuickWindow::frameSwapped, &context_, go, Qt::SingleShotConnection);
    QTimer::singleShot(window_->isExposed() || evenUnexposed ? 1000 : 0, &context_, go);
    window_->update();
  }

  // The next view, on a turn of its own (never inside a frame or an incubation step); a frame
  // or time-out still awaited for the view before is void.
  void later() {
    ++step_;
    if (queued_) return;
    queued_ = true;
    QTimer::singleShot(0, &context_, [this] {
      queued_ = false;
      next();
    });
  }

  void next() {
    // The settings content made ahead is kept, in its own window; a place is dropped.
    if (made_ && current_ && !current_->place && app_.settings_.isNull() && root_) {
      root_->setParentItem(nullptr);
      app_.keepSettingsView(root_);
      made_ = nullptr;
    }
    delete made_.data();
    clear();
    const auto wanted = [this](const WarmView& view) {
      return view.place ? !shown_.contains(*view.place) : app_.settings_.isNull();
    };
    while (index_ < std::size(kWarmViews) && !wanted(kWarmViews[index_])) ++index_;
    if (!holder_ || index_ >= std::size(kWarmViews)) return finish();
    current_ = &kWarmViews[index_++];
    component_ = std::make_unique<QQmlComponent>(&app_.engine_);
    component_->setData(QByteArray("import Norl\n") + current_->type + " {}\n",
                        QUrl(QStringLiteral("qrc:/norl-shell/Ahead.qml")));
    if (component_->isError()) {
      Log::ui.error("Cannot make %{public}s ahead: %{public}s", current_->type,
                    component_->errorString().toStdString());
      return later();
    }
    const QSizeF size = current_->size.isEmpty() ? holder_->size() : current_->size;
    QVariantMap properties{{QStringLiteral("width"), size.width()},
                           {QStringLiteral("height"), size.height()}};
    if (current_->takesEnv)
      properties.insert(QStringLiteral("env"), QVariant::fromValue(&app_.env_));
    setInitialProperties(properties);
    component_->create(*this, app_.engine_.rootContext());
  }

  // A place the owner goes to is made for real: a copy of it made here is dropped at once.
  void placeShown() {
    const Place place = app_.env_.ui()->place();
    shown_.insert(place);
    if (current_ && current_->place == place && status() != Null) {
      // Out of the window at once: a copy still being made is deleted later by the incubator.
      if (root_) root_->setParentItem(nullptr);
      delete made_.data();
      clear();
      later();
    }
  }

  void finish() {
    current_ = nullptr;
    delete holder_.data();
    QObject::disconnect(app_.env_.ui(), nullptr, &context_, nullptr);
    Log::ui.info("Made %d views ahead in %ld ms", madeCount_, static_cast<long>(clock_.elapsed()));
    Q_EMIT app_.viewsWarmed();
  }

  NorlApp& app_;
  QPointer<QQuickWindow> window_;
  QPointer<QQuickItem> holder_;
  QPointer<QObject> made_;
  QPointer<QQuickItem> root_;  // the view being made or made, from its first state on
  std::unique_ptr<QQmlComponent> component_;
  const WarmView* current_ = nullptr;
  size_t index_ = 0;
  int step_ = 0;
  bool queued_ = false;
  int madeCount_ = 0;
  QElapsedTimer clock_;
  std::set<Place> shown_;
  // Owns the connections and timers, so none outlives the warm-up.
  QObject context_;
};

NorlApp::NorlApp(AppEnvironment& env, bool demo, QObject* parent)
    : QObject(parent), env_(env), demo_(demo) {
  DesignSystem::install(engine_);
  commands_ = new MenuCommands(env, this);
  // The views ask for Settings through their shared context (the sidebar's button, Today's agent
  // line); the menu's Settings… comes from the main window itself.
  connect(&AppContext::shared(), &AppContext::settingsRequested, this, &NorlApp::showSettings);
  // The views' dates keep the zone offset they started with until told.
  connect(&env_, &AppEnvironment::zoneChanged, this,
          [this] { engine_.evaluate(QStringLiteral("Date.timezoneUpdated()")); });
}

NorlApp::~NorlApp() {
  // What the engine is still making a few milliseconds at a time (a view made ahead, a list's
  // rows) is made whole first, so everything goes by the ordinary tear-down. With the
  // accessibility bridge on, the library's clean-up of an unfinished creation deletes its
  // controls one at a time, and a control going reports a change of visibility from one of its
  // items already freed: a quit that landed during the warm-up crashed now and then.
  if (QQmlIncubationController* controller = engine_.incubationController()) {
    QElapsedTimer spent;
    spent.start();
    while (controller->incubatingObjectCount() > 0 && spent.elapsed() < kFinishMakingMs)
      controller->incubateFor(50);
  }
  warmUp_.reset();
  // A window's own items (its content area, its menu bar and what they hold) are deleted after
  // its window part, and each that stops or starts showing on the way tells the accessibility
  // bridge, which then reads a window already gone: with a screen reader attached, every quit
  // crashed. Nobody is left to hear of windows that go with the program, so their tear-down
  // tells the bridge nothing.
  const QAccessible::UpdateHandler previous =
      QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
  delete main_.data();
  delete settings_.data();
  QAccessible::installUpdateHandler(previous);
}

QWindow* NorlApp::mainWindow() const {
  return main_.data();
}

QWindow* NorlApp::makeWindow(const char* type, bool settings, QQuickItem* view) {
  QQmlComponent component(&engine_);
  component.setData(QByteArray("import Norl\n") + type + " {}\n",
                    QUrl(QStringLiteral("qrc:/norl-shell/Window.qml")));
  QObject* object = component.beginCreate(engine_.rootContext());
  if (!object) {
    Log::ui.error("Cannot make the window: %{public}s", component.errorString().toStdString());
    return nullptr;
  }
  if (!settings)
    component.setInitialProperties(object, {{"commands", QVariant::fromValue(commands_)}});
  component.completeCreate();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    return nullptr;
  }
  QString error;
  if (!view)
    view = ShellViews::create(
        engine_, settings ? ShellViews::Kind::settings : ShellViews::Kind::root, env_, &error);
  if (view) {
    // The application window's own content area, below its menu bar.
    auto* area = window->property("contentItem").value<QQuickItem*>();
    if (!area) area = window->contentItem();
    view->setParent(window);
    view->setParentItem(area);
    QQmlProperty(view, QStringLiteral("anchors.fill")).write(QVariant::fromValue(area));
  } else {
    Log::ui.error("Cannot make the view: %{public}s", error.toStdString());
  }
  window->installEventFilter(this);
  // Settings hidden (closed, or made ahead and not opened yet) follows no reload.
  if (settings) {
    SettingsModelBase::pauseWhileHidden(window);
    connect(window, SIGNAL(quitRequested()), this, SLOT(quit()));
  }
  return window;
}

void NorlApp::keepSettingsView(QQuickItem* view) {
  if (settings_) {
    delete view;
    return;
  }
  settings_ = makeWindow("NorlSettingsWindow", true, view);
  if (!settings_) {
    delete view;
    return;
  }
  // Made ahead, it fits the screen as one made on opening does.
  if (auto* quick = qobject_cast<QQuickWindow*>(settings_.data()))
    AppContext::fitSettingsWindow(*quick);
}

void NorlApp::showMain() {
  if (!main_) {
    main_ = makeWindow("NorlMainWindow", false);
    if (!main_) return;
    connect(main_, SIGNAL(settingsRequested()), this, SLOT(showSettings()));
    connect(main_, SIGNAL(quitRequested()), this, SLOT(quit()));
    KeyRouter::shared().install(&env_, main_);
  }
  main_->show();
  main_->raise();
  main_->requestActivate();
}

void NorlApp::warmUpViews() {
  auto* window = qobject_cast<QQuickWindow*>(main_.data());
  if (!window || warmUp_) return;
  warmUp_ = std::make_unique<WarmUp>(*this, *window);
  warmUp_->start();
}

void NorlApp::showSettings() {
  if (!settings_) {
    settings_ = makeWindow("NorlSettingsWindow", true);
    if (auto* quick = qobject_cast<QQuickWindow*>(settings_.data()))
      AppContext::fitSettingsWindow(*quick);
  }
  if (!settings_) return;
  settings_->show();
  settings_->raise();
  settings_->requestActivate();
}

void NorlApp::quit() {
  QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                            Qt::QueuedConnection);
}

void NorlApp::openUrl(const QString& url) {
  const std::string text = url.toStdString();
  bool taken = SlackAuthCallbacks::shared().deliver(text);
  if (!taken) taken = GranolaAuth::callbacks().deliver(text);
  if (taken) showMain();
}

bool NorlApp::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close) return false;
  auto* window = qobject_cast<QWindow*>(watched);
  if (!window) return false;
  if (demo_ && window == main_.data()) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
    return false;
  }
  // Closing hides: the tray or a new launch brings the window back.
  event->ignore();
  window->hide();
  return true;
}

}  // namespace norl
