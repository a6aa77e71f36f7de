#include "agents/tools/ReadRecorder.h"

#include <algorithm>
#include <iterator>

#include "core/store/NorlStore.h"
#include "core/util/Log.h"

namespace norl {

ReadRecorder::ReadRecorder(NorlStore& store) : store_(store), thread_([this] { run(); }) {}

ReadRecorder::~ReadRecorder() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

void ReadRecorder::record(ActivityEntry entry) {
  {
    std::lock_guard g(mutex_);
    pending_.push_back(std::move(entry));
    ++recorded_;
  }
  queued_.notify_one();
}

void ReadRecorder::flush() {
  std::unique_lock g(mutex_);
  const uint64_t target = recorded_;
  wanted_ = std::max(wanted_, target);
  queued_.notify_one();
  saved_.wait(g, [&] { return done_ >= target; });
}

void ReadRecorder::pause() {
  std::lock_guard g(mutex_);
  paused_ = true;
}

void ReadRecorder::resume() {
  {
    std::lock_guard g(mutex_);
    paused_ = false;
  }
  queued_.notify_one();
}

void ReadRecorder::run() {
  std::unique_lock g(mutex_);
  for (;;) {
    // Paused, only what a flush waits for is saved (entries are saved in order, so that is the
    // front of the queue).
    auto due = [&] {
      if (stopping_ || !paused_) return pending_.size();
      return static_cast<size_t>(std::min<uint64_t>(pending_.size(), wanted_ - std::min(wanted_, done_)));
    };
    queued_.wait(g, [&] { return due() > 0 || (stopping_ && pending_.empty()); });
    const size_t take = std::min(due(), batchLimit);
    if (take == 0) return;  // stopping with nothing left
    std::vector<ActivityEntry> batch;
    if (take == pending_.size()) {
      batch.swap(pending_);
    } else {
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(take);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
      pending_.erase(pending_.begin(), end);
    }
    g.unlock();
    try {
      store_.saveAll(batch);
    } catch (const std::exception& e) {
      Log::server.error("Could not record %ld agent reads: %{public}s",
                        static_cast<int64_t>(batch.size()), e.what());
    } catch (...) {
      Log::server.error("Could not record %ld agent reads: %{public}s",
                        static_cast<int64_t>(batch.size()), "unknown error");
    }
    g.lock();
    done_ += batch.size();
    saved_.notify_all();
  }
}

}  // namespace norl
