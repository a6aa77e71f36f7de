#include "agents/tools/ReadRecorder.h"

#include <algorithm>
#include <iterator>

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
      return static_cast<size_t>(
          std::min<uint64_t>(pending_.size(), wanted_ - std::min(wanted_, done_)));
    };
    idle_ = true;
    queued_.wait(g, [&] { return due() > 0 || (stopping_ && pending_.empty()); });
    idle_ = false;
    const size_t take = std::min(due(), batchLimit);
    if (take == 0) return;  // stopping with nothing left
    std::vector<Item> batch;
    if (take == pending_.size()) {
      batch.swap(pending_);
    } else {
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(take);
      batch.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
      pending_.erase(pending_.begin(), end);
    }
    const auto started = std::chrono::steady_clock::now();
    g.unlock();
    save(batch);
    g.lock();
    done_ += batch.size();
    saved_.notify_all();
    // What arrives meanwhile waits for the gap to pass, unless a flush or stopping wants it.
    queued_.wait_until(g, started + gap_, [&] { return stopping_ || wanted_ > done_; });
  }
}

namespace {
template <class F>
void logging(const NorlStore& store, const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // A store whose file is gone said so once; every agent's every read would say it again.
    if (store.fileGone()) return;
    Log::server.error("Could not record %{public}s: %{public}s", what, e.what());
  } catch (...) {
    Log::server.error("Could not record %{public}s: %{public}s", what, "unknown error");
  }
}
}  // namespace

void ReadRecorder::save(std::vector<Item>& batch) {
  std::vector<ActivityEntry> entries;
  std::vector<Seen> seen;
  for (Item& item : batch) {
    if (auto* e = std::get_if<ActivityEntry>(&item))
      entries.push_back(std::move(*e));
    else
      seen.push_back(std::move(std::get<Seen>(item)));
  }
  if (!entries.empty()) logging(store_, "agent reads", [&] { store_.saveAll(entries); });
  for (const Seen& s : seen)
    logging(store_, "when an agent was seen", [&] {
      (void)store_.update<AgentRecord>(s.agentId, [&](AgentRecord& r) { r.lastSeenAt = s.at; });
    });
}

}  // namespace norl
