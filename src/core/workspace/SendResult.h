#pragma once

#include <string>
#include <utility>

#include "core/util/Clock.h"

namespace norl {

// The answer of a send: the message waits out the undo window (queued) or waits for the owner
// (held).
struct SendResult {
  enum class Case { queued, held };

  Case which = Case::queued;
  std::string outboxId;
  Date sendsAt{};      // queued: when it leaves unless cancelled first
  std::string reason;  // held: why it waits for the owner

  [[nodiscard]] static SendResult queued(std::string outboxId, Date sendsAt) {
    return {Case::queued, std::move(outboxId), sendsAt, {}};
  }
  [[nodiscard]] static SendResult held(std::string outboxId, std::string reason) {
    return {Case::held, std::move(outboxId), Date{}, std::move(reason)};
  }
  [[nodiscard]] bool isHeld() const { return which == Case::held; }

  friend bool operator==(const SendResult&, const SendResult&) = default;
};

}  // namespace norl
