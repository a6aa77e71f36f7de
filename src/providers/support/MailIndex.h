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
  // Marks a message whose body is stored ("1"); removed with the message.
  [[nodiscard]] static std::string bodyKey(std::string_view messageId);
  // Removes the body marks of messages no longer stored, left by removals that did not take
  // them along. Never throws: a failure is logged.
  static void removeMarksOfMissingMessages(NorlStore& store);
  // The conversation of a thread while it exists; none for no entry or a stale one (left in place).
  [[nodiscard]] static std::optional<std::string> conversationId(const NorlStore& store,
                                                                 std::string_view accountId,
                                                                 std::string_view providerThreadId);
};

}  // namespace norl
