#include "sources/slack/SlackRateBudget.h"

#include <algorithm>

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
  const size_t allowed = method == "users.info"           ? kUserLookups
                         : method == "conversations.info" ? kInfoCalls
                                                          : 0;
  if (allowed > 0) {
    std::lock_guard lock(mutex_);
    const double now = clock_.now();
    auto it = counted_.find(method);
    if (it == counted_.end())
      it = counted_.emplace(std::string(method), std::deque<double>()).first;
    auto& calls = it->second;
    while (!calls.empty() && now - calls.front() >= std::min(interval_, kCountWindow))
      calls.pop_front();
    if (calls.size() >= allowed) return false;
    calls.push_back(now);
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
