#pragma once

#include <QObject>

#include "core/util/MainQueue.h"

namespace norl {

// The main thread as the Qt event loop serves it: tasks posted from any thread run there, in
// order. Create it on the main thread after the application object.
class QtMainQueue final : public MainQueue {
 public:
  QtMainQueue();
  ~QtMainQueue() override;
  void post(Task task) override;
  void postAfter(std::chrono::milliseconds delay, Task task) override;

 private:
  QObject* context_;  // lives on the main thread; tasks die with it
};

}  // namespace norl
