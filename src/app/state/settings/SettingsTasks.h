#pragma once

// Blocking service calls of the settings screens and the first run (sign-ins, account removal,
// source connections, the agent server's start) run here on threads of their own, each with a
// stop source, and their ending comes back on the main thread. The tasks belong to the application
// state, not to the page that started them: leaving a page lets its sign-in run to its end.

#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace norl {

class AppEnvironment;

class SettingsTasks : public QObject {
  Q_OBJECT

 public:
  // Stops a task's wait; nothing once it ended.
  class Handle {
   public:
    Handle() = default;
    explicit Handle(std::shared_ptr<std::stop_source> stop) : stop_(std::move(stop)) {}
    void cancel() const {
      if (stop_) stop_->request_stop();
    }
    [[nodiscard]] bool valid() const { return stop_ != nullptr; }

   private:
    std::shared_ptr<std::stop_source> stop_;
  };

  // The one task runner of an application state, made on first use as its child.
  static SettingsTasks& of(AppEnvironment& env);

  explicit SettingsTasks(QObject* parent = nullptr);
  // Asks every task to stop and waits for it.
  ~SettingsTasks() override;

  // Runs work on its own thread; done gets the failure (nullptr on success) and whether the task
  // was cancelled on the main thread, unless this runner is gone by then. A failure after a cancel
  // is the cancel's own ending.
  Handle run(std::function<void(std::stop_token)> work,
             std::function<void(std::exception_ptr error, bool cancelled)> done);
  // Waits until every task started so far has ended and its ending has run (tests).
  void waitForAll();

 private:
  std::mutex mutex_;
  std::list<std::jthread> threads_;
  int pending_ = 0;
};

}  // namespace norl
