#include "providers/support/MailIndex.h"

#include "core/models/Conversation.h"
#include "core/store/NorlStore.h"

namespace norl {

std::string MailIndex::threadKey(std::string_view accountId, std::string_view providerThreadId) {
  return "thread:" + std::string(accountId) + ":" + std::string(providerThreadId);
}

std::string MailIndex::bodyKey(std::string_view messageId) {
  return "body:" + std::string(messageId);
}

std::optional<std::string> MailIndex::conversationId(const NorlStore& store,
                                                     std::string_view accountId,
                                                     std::string_view providerThreadId) {
  auto id = store.value(threadKey(accountId, providerThreadId));
  if (!id || !store.get<Conversation>(*id)) return std::nullopt;
  return id;
}

}  // namespace norl
