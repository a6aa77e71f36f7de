/*
 * Keeps, per key, the wall time a wait ends at and a matching end on the monotonic clock, and
 * calls the wait over when either is reached.
 */
#include "core/util/SteadyWaits.h"

#include <algorithm>
#include <cmath>

namespace norl {

namespace {

double finiteWait(double seconds) {
  return std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
}

}  // namespace

void SteadyWaits::begin(const std::string& key, Date until, double seconds) {
  std::lock_guard lock(mutex_);
  waits_.insert_or_assign(key, Wait{until, steady_.now() + finiteWait(seconds)});
}

bool SteadyWaits::over(const std::string& key, Date until, Date wallNow, double longest) {
  const double steadyNow = steady_.now();
  std::lock_guard lock(mutex_);
  if (until <= wallNow) {
    waits_.erase(key);
    return true;
  }
  auto it = waits_.find(key);
  // A changed end counts as a new wait: with `until` 50 seconds ahead and `longest` 30, it ends 30
  // seconds from this look, unless the wall time gets there first.
  if (it == waits_.end() || it->second.until != until) {
    const double left = std::min(toSeconds(until) - toSeconds(wallNow), finiteWait(longest));
    it = waits_.insert_or_assign(key, Wait{until, steadyNow + left}).first;
  }
  return steadyNow >= it->second.endsAt;
}

void SteadyWaits::keepOnly(const std::set<std::string>& keys) {
  std::lock_guard lock(mutex_);
  std::erase_if(waits_, [&](const auto& entry) { return !keys.contains(entry.first); });
}

}  // namespace norl
