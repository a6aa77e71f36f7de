#include "core/sync/BackgroundLoops.h"

#include <algorithm>
#include <utility>

#include "core/util/ThreadPriority.h"

namespace norl {

void BackgroundLoops::Finished::set() {
  std::lock_guard lock(mutex);
  done = true;
  cv.notify_all();
}

void BackgroundLoops::Finished::await(std::stop_token stop) {
  std::unique_lock lock(mutex);
  cv.wait(lock, stop, [&] { return done; });
}

bool BackgroundLoops::Finished::isSet() const {
  std::lock_guard lock(mutex);
  return done;
}

BackgroundLoops::~BackgroundLoops() {
  stopAll();
}

bool BackgroundLoops::start(const std::string& key, Pass pass) {
  std::vector<Loop> ended;
  {
    std::lock_guard lock(mutex_);
    if (loops_.contains(key)) return false;
    reapLocked(ended);
    // Every cancelled loop under this key that has not ended yet (one may be in a pass; waiting
    // only for the newest would not do, as that one may end without waiting for its own elders).
    std::vector<std::shared_ptr<Finished>> before;
    for (const Loop& old : retired_)
      if (old.key == key && !old.finished->isSet()) before.push_back(old.finished);

    auto finished = std::make_shared<Finished>();
    Loop loop{key, finished, {}};
    loop.thread =
        std::jthread([this, key, pass = std::move(pass), before, finished](std::stop_token stop) {
          // Syncs, sources and the outbox yield to the window and the owner's own changes.
          lowerThisThread(ThreadPriority::background);
          for (const auto& elder : before) elder->await(stop);
          while (!stop.stop_requested()) {
            double seconds = 0;
            try {
              seconds = pass(stop);
            } catch (...) {
              // Passes handle their own failures; anything that escapes still must not end the loop
              // in a spin, so it waits as long as a pass that asked for a minute.
              seconds = 60;
            }
            if (stop.stop_requested()) break;
            sleep(key, seconds, stop);
          }
          finished->set();
        });
    loops_.emplace(key, std::move(loop));
  }
  join(ended);
  return true;
}

void BackgroundLoops::sleep(const std::string& key, double seconds, std::stop_token stop) {
  auto mine = std::make_shared<Sleep>();
  {
    std::lock_guard lock(mutex_);
    auto& slot = wakeups_[key];
    // A newer sleeper under the same key displaces the older one.
    if (slot) slot->end();
    slot = mine;
  }
  timer_.wait(*mine, seconds, stop);
  std::lock_guard lock(mutex_);
  auto it = wakeups_.find(key);
  if (it != wakeups_.end() && it->second == mine) wakeups_.erase(it);
}

void BackgroundLoops::cancel(std::string_view prefix) {
  std::vector<std::shared_ptr<Sleep>> sleeps;
  {
    std::lock_guard lock(mutex_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (std::string_view(it->first).starts_with(prefix)) {
        it->second.thread.request_stop();
        if (auto w = wakeups_.find(it->first); w != wakeups_.end()) sleeps.push_back(w->second);
        retired_.push_back(std::move(it->second));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The stop request already ends a sleep; ending it as well keeps that true for any timer.
  for (auto& s : sleeps) s->end();
}

void BackgroundLoops::stop(const std::vector<std::string>& keys) {
  auto named = [&](const std::string& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  std::vector<Loop> ending;
  std::vector<std::shared_ptr<Sleep>> sleeps;
  {
    std::lock_guard lock(mutex_);
    for (auto it = loops_.begin(); it != loops_.end();) {
      if (named(it->first)) {
        if (auto w = wakeups_.find(it->first); w != wakeups_.end()) sleeps.push_back(w->second);
        ending.push_back(std::move(it->second));
        it = loops_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (named(it->key)) {
        ending.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Loop& loop : ending) loop.thread.request_stop();
  for (auto& s : sleeps) s->end();
  join(ending);
}

void BackgroundLoops::wakeAll() {
  std::map<std::string, std::shared_ptr<Sleep>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(wakeups_);
  }
  for (auto& [key, s] : taken) s->end();
}

void BackgroundLoops::stopAll() {
  std::vector<Loop> all;
  std::vector<std::shared_ptr<Sleep>> sleeps;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, loop] : loops_) all.push_back(std::move(loop));
    loops_.clear();
    for (auto& loop : retired_) all.push_back(std::move(loop));
    retired_.clear();
    for (auto& [key, s] : wakeups_) sleeps.push_back(s);
  }
  for (Loop& loop : all) loop.thread.request_stop();
  for (auto& s : sleeps) s->end();
  join(all);
}

void BackgroundLoops::reapLocked(std::vector<Loop>& out) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (it->finished->isSet()) {
      out.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundLoops::join(std::vector<Loop>& loops) {
  for (Loop& loop : loops) {
    if (!loop.thread.joinable()) continue;
    // A pass that stops its own engine must not wait for itself.
    if (loop.thread.get_id() == std::this_thread::get_id())
      loop.thread.detach();
    else
      loop.thread.join();
  }
  loops.clear();
}

std::vector<std::string> BackgroundLoops::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, loop] : loops_) out.push_back(key);
  return out;
}

bool BackgroundLoops::running(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return loops_.contains(key);
}

size_t BackgroundLoops::retiring() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Loop& loop : retired_)
    if (!loop.finished->isSet()) ++n;
  return n;
}

}  // namespace norl
