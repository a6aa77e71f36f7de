/*
 * Hands tasks to the event loop as queued calls on one context object, whose thread decides where
 * they run.
 */
#include "app/state/shared/QtMainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>

#include <utility>

namespace norl {

QtMainQueue::QtMainQueue() : context_(new QObject()) {
  if (auto* app = QCoreApplication::instance()) context_->moveToThread(app->thread());
}

QtMainQueue::~QtMainQueue() {
  // Leaves the deletion to the object's own thread, where tasks may be running.
  context_->deleteLater();
}

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
  // The timer starts on the main thread, whichever thread posts.
  QObject* context = context_;
  QMetaObject::invokeMethod(
      context_,
      [context, delay, task = std::move(task)]() mutable {
        // Tied to the context, so a timer still waiting when it is deleted does not fire.
        QTimer::singleShot(delay, context, std::move(task));
      },
      Qt::QueuedConnection);
}

}  // namespace norl
