#include "sources/slack/SlackRateBudget.h"

namespace norl {

SlackRateBudget::SlackRateBudget(double interval, MonotonicClock& clock)
    : interval_(interval), clock_(clock) {}

SlackRateBudget& SlackRateBudget::shared() {
  static SlackRateBudget budget;
  return budget;
}

bool SlackRateBudget::isLimited(std::string_view method) {
  return method == "conversations.history" || method == "conversations.replies";
}

bool SlackRateBudget::take(std::string_view method) {
  if (method == "users.info") {
    std::lock_guard lock(mutex_);
    const double now = clock_.now();
    while (!lookups_.empty() && now - lookups_.front() >= interval_) lookups_.pop_front();
    if (lookups_.size() >= kUserLookups) return false;
    lookups_.push_back(now);
    return true;
  }
  if (!isLimited(method)) return true;
  std::lock_guard lock(mutex_);
  const double now = clock_.now();
  const auto it = last_.find(method);
  if (it != last_.end() && now - it->second < interval_) return false;
  last_.insert_or_assign(std::string(method), now);
  return true;
}

}  // namespace norl
