#pragma once

#include <stop_token>

#include "core/models/SourceKind.h"
#include "core/models/TodayItem.h"

namespace norl {

class NorlStore;

// One source of Today items and chips (GitHub, Slack, ...). Blocking operations that raise
// ProviderError.
class SourceProvider {
 public:
  virtual ~SourceProvider() = default;

  [[nodiscard]] virtual SourceKind kind() const = 0;
  // Polls the source into the store; returns the seconds to wait before the next poll.
  virtual double poll(NorlStore& store, std::stop_token stop) = 0;
  // Tells the source that the owner handled the item.
  virtual void markDone(const TodayItem& item, NorlStore& store) = 0;
};

}  // namespace norl
