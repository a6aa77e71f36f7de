#pragma once

// The application state the Qt Quick tests of the screens run against: a real in-memory store, a
// fixed present, and small helpers to put records and view state in place. Tests reach it as the
// context property `fixture`; the views reach the state through App.env as in the program.

#include <QObject>
#include <QQuickItem>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include "app/state/shared/AppEnvironment.h"
#include "app/state/shared/UrlOpener.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/MainQueue.h"
#include "support/SmallDisk.h"

namespace norl {

class QmlFixture : public QObject {
  Q_OBJECT
 public:
  QmlFixture();
  ~QmlFixture() override;

  // A fresh store and application state, set as App.env.
  Q_INVOKABLE void reset();
  // A mail account to write from, "acc" (the account of the added conversations).
  Q_INVOKABLE void addAccount();
  Q_INVOKABLE void addConversation(const QString& id, const QString& subject);
  Q_INVOKABLE void addTodayItem(const QString& id, const QString& title, const QString& url);
  Q_INVOKABLE void setHandoffRequest(const QString& title, const QString& instruction);
  Q_INVOKABLE void showToast(const QString& text, bool undoable);
  // A fresh application state over a store on a disk with no room left, whose notice is up;
  // empty when it is, else why not (a disk of its own needs the right to mount one).
  Q_INVOKABLE QString fillDisk();
  // A meeting of today starting in minutes, with a brief when one is given.
  Q_INVOKABLE void addMeeting(const QString& id, const QString& title, int minutes,
                              const QString& brief);
  // The links the views asked to open, in order.
  Q_INVOKABLE QStringList openedLinks() const;
  // A wheel event at (x, y) of `over`, sent to its window as the platform sends one: a mouse
  // wheel's angle in eighths of a degree, and a touchpad's pixels (0: none).
  Q_INVOKABLE void wheel(QQuickItem* over, qreal x, qreal y, int angleY, int pixelY);

 private:
  class Opener;
  // The application state over the store there is now, set as App.env.
  void makeEnv();
  FixedClock clock_;
  ManualMainQueue queue_;
  QTemporaryDir dir_;
  std::unique_ptr<Opener> opener_;
  std::unique_ptr<test::SmallDisk> disk_;  // outlives the store on it
  std::unique_ptr<NorlStore> store_;
  ProviderRegistry registry_;
  std::unique_ptr<AppEnvironment> env_;
  quint64 wheelTime_ = 1'000'000;
};

}  // namespace norl
