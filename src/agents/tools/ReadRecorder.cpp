#include "agents/tools/ReadRecorder.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/models/AgentRecord.h"
#include "core/store/NorlStore.h"
#include "core/util/Log.h"
#include "core/util/ThreadPriority.h"

namespace norl {

ReadRecorder::ReadRecorder(NorlStore& store, std::chrono::milliseconds gap)
    : store_(store),
      gap_(gap),
      thread_(startThread(ThreadPriority::background, [this] { run(); })) {}

ReadRecorder::~ReadRecorder() {
  {
    std::lock_guard g(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  thread_.join();
}

void ReadRecorder::record(ActivityEntry entry) {
  push(std::move(entry));
}

void ReadRecorder::seen(std::string agentId, Date at) {
  push(Seen{std::move(agentId), at});
}

void ReadRecorder::push(Item item) {
  bool wake = false;
  {
    std::lock_guard g(mutex_);
    pending_.push_back(std::move(item));
    ++recorded_;
    wake = idle_;
  }
  // Between batches the thread waits out the gap whatever arrives: waking it for each entry only
  // cost the request a switch to a thread with nothing to do.
  if (wake) queued_.notify_one();
}

void ReadRecorder::flush() {
  std::unique_lock g(mutex_);
  const uint64_t target = recorded_;
  wanted_ = std::max(wanted_, target);
  // What the store did not take before is tried once more too.
  const uint64_t tried = attempts_;
  const bool retry = !kept_.empty();
  retryWanted_ = retryWanted_ || retry;
  queued_.notify_one();
  saved_.wait(g, [&] { return done_ >= target && (!retry || attempts_ > tried); });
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

std::vector<ActivityEntry> ReadRecorder::unsaved() const {
  std::vector<ActivityEntry> out;
  std::lock_guard g(mutex_);
  for (const auto* items : {&kept_, &saving_, &pending_})
    for (const Item& item : *items)
      if (const auto* e = std::get_if<ActivityEntry>(&item)) out.push_back(*e);
  return out;
}

void ReadRecorder::keep(std::vector<Item> batch) {
  kept_.insert(kept_.end(), std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.end()));
  if (kept_.size() > mostKept) {
    const size_t over = kept_.size() - mostKept;
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(over));
    dropped_ += over;
  }
}

void ReadRecorder::run() {
  std::unique_lock g(mutex_);
  for (;;) {
    // Paused, only what a flush waits for is saved (entries are saved in order, so that is the
    // front of the queue).
    auto due = [&] {
      if (stopping_ || !paused_) return pending_.size();
      return static_cast<size_t>(
          std::min<uint64_t>(pending_.size(), wanted_ - std::min(wanted_, done_)));
    };
    auto ready = [&] { return due() > 0 || retryWanted_ || (stopping_ && pending_.empty()); };
    idle_ = true;
    // What the store did not take is tried again after a while, with whatever came meanwhile.
    if (kept_.empty() || paused_)
      queued_.wait(g, ready);
    else
      queued_.wait_for(g, retryDelay, ready);
    idle_ = false;
    const size_t take = std::min(due(), batchLimit);
    if (take == 0 && (kept_.empty() || (paused_ && !stopping_ && !retryWanted_))) {
      retryWanted_ = false;
      if (stopping_) return;  // stopping with nothing left
      continue;
    }
    retryWanted_ = false;
    std::vector<Item> batch = std::move(kept_);
    kept_.clear();
    const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(take);
    batch.insert(batch.end(), std::make_move_iterator(pending_.begin()),
                 std::make_move_iterator(end));
    pending_.erase(pending_.begin(), end);
    saving_ = batch;
    const auto started = std::chrono::steady_clock::now();
    g.unlock();
    const bool saved = save(batch);
    g.lock();
    saving_.clear();
    done_ += take;
    ++attempts_;
    if (!saved) {
      // Stopping, a store that takes nothing keeps nothing either: what is left is dropped.
      if (stopping_ && pending_.empty()) {
        dropped_ += batch.size();
        Log::server.error("Could not record %{public}s agent reads and visits before stopping",
                          static_cast<int64_t>(batch.size()));
      } else {
        keep(std::move(batch));
      }
    }
    saved_.notify_all();
    // What arrives meanwhile waits for the gap to pass, unless a flush or stopping wants it.
    queued_.wait_until(g, started + gap_,
                       [&] { return stopping_ || wanted_ > done_ || retryWanted_; });
  }
}

bool ReadRecorder::save(const std::vector<Item>& batch) {
  std::vector<ActivityEntry> entries;
  std::vector<const Seen*> seen;
  for (const Item& item : batch) {
    if (const auto* e = std::get_if<ActivityEntry>(&item))
      entries.push_back(*e);
    else
      seen.push_back(&std::get<Seen>(item));
  }
  std::string failure;
  try {
    // One transaction: one wait for the write lock, however many agents were seen.
    store_.transaction([&] {
      store_.saveAll(entries);
      for (const Seen* s : seen)
        (void)store_.update<AgentRecord>(s->agentId, [&](AgentRecord& r) { r.lastSeenAt = s->at; });
    });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (failure.empty()) {
    if (std::exchange(failing_, false)) {
      uint64_t dropped = 0;
      {
        std::lock_guard g(mutex_);
        dropped = std::exchange(dropped_, 0);
      }
      Log::server.info(
          "Recording agent reads again after %ld failed saves; %ld reads and visits were dropped",
          static_cast<int64_t>(std::exchange(failedSaves_, 0)), static_cast<int64_t>(dropped));
    }
    return true;
  }
  ++failedSaves_;
  if (!std::exchange(failing_, true))
    Log::server.error("Could not record agent reads: %{public}s (kept to try again)", failure);
  return false;
}

}  // namespace norl
