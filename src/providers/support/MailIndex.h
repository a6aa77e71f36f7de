#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norl {

class NorlStore;

// The thread index: "thread:" + account id + ":" + provider thread id -> conversation id.
class MailIndex {
 public:
  MailIndex() = delete;
  [[nodiscard]] static std::string threadKey(std::string_view accountId,
                                             std::string_view providerThreadId);
  [[nodiscard]] static std::string bodyKey(std::string_view messageId);
  // The conversation of a thread while it exists; none for no entry or a stale one (left in place).
  [[nodiscard]] static std::optional<std::string> conversationId(const NorlStore& store,
                                                                 std::string_view accountId,
                                                                 std::string_view providerThreadId);
};

}  // namespace norl
