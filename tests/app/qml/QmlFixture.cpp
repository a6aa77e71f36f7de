/*
 * Holds one application environment over one store and swaps both on request, so a QML test can
 * start from a known state. The constructor builds neither, so reset() or fillDisk() has to run
 * before the helpers that save records or set view state. Those helpers write to the store and
 * then reload the environment, or set its UI state directly. Time comes from a fixed clock, which
 * also drives the manual queue.
 */
#include "QmlFixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QQuickWindow>
#include <QSettings>
#include <QTimeZone>
#include <QWheelEvent>

#include "app/state/shared/AppContext.h"
#include "core/models/Account.h"
#include "core/models/CalendarInfo.h"
#include "core/models/Event.h"
#include "core/store/StoreError.h"

namespace norl {

namespace {

// Monday, March 2 2026, 10:00 in Berlin.
Date start() {
  // The named zone keeps the instant the same on any machine: Berlin is at UTC+1 on this date, so
  // it is 09:00 UTC.
  const QDateTime t(QDate(2026, 3, 2), QTime(10, 0), QTimeZone("Europe/Berlin"));
  return dateFromSeconds(static_cast<double>(t.toSecsSinceEpoch()));
}

}  // namespace

// Records each address and reports success, so a test can check links without a browser starting.
class QmlFixture::Opener : public UrlOpener {
 public:
  QStringList launched;

 protected:
  bool launch(const QUrl& url) override {
    launched.push_back(url.toString());
    return true;
  }
};

QmlFixture::QmlFixture() : clock_(start()), queue_(clock_), opener_(std::make_unique<Opener>()) {}

QmlFixture::~QmlFixture() {
  // Runs before the members are destroyed, so the shared context never points at a dead
  // environment.
  AppContext::shared().setEnv(nullptr);
}

void QmlFixture::reset() {
  AppContext::shared().setEnv(nullptr);
  // The environment works on a reference to the store, so it has to go before the store is
  // replaced.
  env_.reset();
  store_ = std::make_unique<NorlStore>(":memory:", queue_);
  // Only now is a store left by fillDisk() closed, so its disk can go.
  disk_.reset();
  makeEnv();
}

QString QmlFixture::fillDisk() {
  AppContext::shared().setEnv(nullptr);
  env_.reset();
  store_.reset();
  disk_ = std::make_unique<test::SmallDisk>(16 << 20);
  // This return leaves no store and no environment; reset() must follow before further use.
  if (!disk_->mounted()) return QString::fromStdString(disk_->whyNot());
  store_ = std::make_unique<NorlStore>((disk_->path() / "norl.sqlite").string(), queue_);
  makeEnv();
  addAccount();
  disk_->fill();
  // The snippet is 256 << 10 = 262144 characters, far more than a small row that might still fit
  // in space the database already holds.
  Conversation big("big", "acc", "t-big", "Big", {Person("Ana Ruiz", "ana@example.net")},
                   std::string(256 << 10, 'x'), clock_.now(), true, ConversationState::needsYou,
                   Actor::user(), {}, false, 1, false);
  try {
    store_->save(big);
    return QStringLiteral("the disk took the write");
  } catch (const StoreError&) {
  }
  // The failed save is the wanted outcome; work it left due on the manual queue runs here, before
  // the test looks.
  queue_.runReady();
  return {};
}

void QmlFixture::makeEnv() {
  opener_->launched.clear();
  AppEnvironment::Options options;
  options.clock = &clock_;
  // Every environment of this fixture uses the same file, so layout values written under one can
  // be read by the next, even after reset().
  options.layout = std::make_shared<QSettings>(dir_.filePath(QStringLiteral("layout.ini")),
                                               QSettings::IniFormat);
  options.urlOpener = opener_.get();
  env_ = std::make_unique<AppEnvironment>(*store_, registry_, options);
  // No account yet would start the first run; the tests look at the main window.
  env_->ui()->setFirstRunActive(false);
  AppContext::shared().setEnv(env_.get());
}

void QmlFixture::addAccount() {
  store_->save(Account("acc", AccountKind::google, "me@example.com", "Work", AccountColor::work,
                       AccountStatus::ok, addSeconds(clock_.now(), -86400)));
  env_->reload();
}

void QmlFixture::addConversation(const QString& id, const QString& subject) {
  Conversation c(id.toStdString(), "acc", "t-" + id.toStdString(), subject.toStdString(),
                 {Person("Ana Ruiz", "ana@example.net")}, "snippet", addSeconds(clock_.now(), -600),
                 true, ConversationState::needsYou, Actor::user(), {}, false, 1, false);
  store_->save(c);
  env_->reload();
}

void QmlFixture::addTodayItem(const QString& id, const QString& title, const QString& url) {
  TodayItem t(id.toStdString(), SourceKind::github, id.toStdString(), title.toStdString(), "detail",
              std::nullopt, "needs",
              url.isEmpty() ? std::nullopt : std::optional<std::string>(url.toStdString()),
              addSeconds(clock_.now(), -300), Actor::rule("GitHub"));
  store_->save(t);
  env_->reload();
}

void QmlFixture::setHandoffRequest(const QString& title, const QString& instruction) {
  HandoffRequest request;
  request.targets.push_back(HandoffTarget::event("e1"));
  request.title = title;
  request.instruction = instruction;
  env_->ui()->setHandoffRequest(request);
}

void QmlFixture::showToast(const QString& text, bool undoable) {
  env_->ui()->setTransientToast(
      TransientToast::make(text, undoable ? std::optional<std::string>("act-1") : std::nullopt,
                           addSeconds(clock_.now(), 60)));
}

void QmlFixture::addMeeting(const QString& id, const QString& title, int minutes,
                            const QString& brief) {
  store_->save(
      CalendarInfo("cal", "acc", "cal", "Work", AccountColor::work, true, CalendarSource::google));
  // With the clock at 10:00, 90 minutes gives a meeting from 11:30 to 12:00; a negative number
  // gives one already begun.
  const Date start = addSeconds(clock_.now(), minutes * 60.0);
  Event e(id.toStdString(), "cal", id.toStdString(), title.toStdString(), start,
          addSeconds(start, 1800), false, {}, std::nullopt, false);
  if (!brief.isEmpty()) e.brief = brief.toStdString();
  store_->save(e);
  env_->reload();
}

QStringList QmlFixture::openedLinks() const {
  return opener_->launched;
}

void QmlFixture::wheel(QQuickItem* over, qreal x, qreal y, int angleY, int pixelY) {
  QQuickWindow* window = over->window();
  const QPointF at = over->mapToScene(QPointF(x, y));
  // A nonzero pixelY marks the event as part of a touchpad scroll; with 0 it has no phase, like a
  // mouse wheel, where angleY 120 is a 15 degree notch.
  QWheelEvent event(at, window->mapToGlobal(at), QPoint(0, pixelY), QPoint(0, angleY), Qt::NoButton,
                    Qt::NoModifier, pixelY != 0 ? Qt::ScrollUpdate : Qt::NoScrollPhase, false);
  // Each later than the last: a view reads a turn's speed from the events' times.
  wheelTime_ += 100;
  event.setTimestamp(wheelTime_);
  QCoreApplication::sendEvent(window, &event);
}

}  // namespace norl
