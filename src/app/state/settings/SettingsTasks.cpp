/*
 * Runs each blocking call on its own thread and brings its ending back through this object's event
 * queue. run() raises pending_ before the thread starts; the posted ending calls done and then
 * lowers it, which is what waitForAll() polls for. mutex_ guards the thread list and the count.
 */
#include "app/state/settings/SettingsTasks.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>

#include "app/state/shared/AppEnvironment.h"

namespace norl {

SettingsTasks& SettingsTasks::of(AppEnvironment& env) {
  if (auto* tasks = env.findChild<SettingsTasks*>(QString(), Qt::FindDirectChildrenOnly))
    return *tasks;
  return *new SettingsTasks(&env);
}

SettingsTasks::SettingsTasks(QObject* parent) : QObject(parent) {}

SettingsTasks::~SettingsTasks() {
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  // Every thread is asked to stop before the first join, so the waits overlap. Endings still
  // queued are dropped with this object.
  for (auto& t : threads) t.request_stop();
  threads.clear();  // joins
}

SettingsTasks::Handle SettingsTasks::run(
    std::function<void(std::stop_token)> work,
    std::function<void(std::exception_ptr error, bool cancelled)> done) {
  auto stop = std::make_shared<std::stop_source>();
  std::lock_guard lock(mutex_);
  ++pending_;
  // The thread's own stop (the runner going away) and the owner's cancel both end the wait.
  threads_.emplace_back(
      [this, stop, work = std::move(work), done = std::move(done)](std::stop_token own) mutable {
        std::stop_callback forward(own, [stop] { stop->request_stop(); });
        std::exception_ptr error;
        try {
          work(stop->get_token());
        } catch (...) {
          error = std::current_exception();
        }
        const bool cancelled = stop->stop_requested();
        QMetaObject::invokeMethod(
            this,
            [this, error, cancelled, done = std::move(done)] {
              done(error, cancelled);
              // Locked only after done returns, so done may itself call run(), which takes the
              // same mutex.
              std::lock_guard lock(mutex_);
              --pending_;
            },
            Qt::QueuedConnection);
      });
  return Handle(stop);
}

void SettingsTasks::waitForAll() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (pending_ == 0) return;
    }
    // The endings are queued to this thread, so sleeping alone would never bring pending_ to zero.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

}  // namespace norl
