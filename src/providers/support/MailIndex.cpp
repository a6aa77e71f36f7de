/*
 * Builds the string keys under which provider threads and stored message bodies are recorded in
 * the store, looks up a thread's conversation, and clears leftover body marks.
 */
#include "providers/support/MailIndex.h"

#include <exception>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/MailProvider.h"
#include "core/util/Log.h"

namespace norl {

// Account "a1" and thread "t9" give "thread:a1:t9"; changing this form would orphan the entries
// already stored.
std::string MailIndex::threadKey(std::string_view accountId, std::string_view providerThreadId) {
  return "thread:" + std::string(accountId) + ":" + std::string(providerThreadId);
}

std::string MailIndex::bodyKey(std::string_view messageId) {
  return MailProvider::bodyMarkKey(messageId);
}

void MailIndex::removeMarksOfMissingMessages(NorlStore& store) {
  try {
    if (const size_t removed = store.removeValuesWithoutDocument(bodyKey(""), Message::kind))
      Log::mail.info("Removed the body marks of %{public}s messages no longer stored",
                     std::to_string(removed));
  } catch (const std::exception& e) {
    Log::mail.error("Cannot remove the body marks of messages no longer stored: %{public}s",
                    e.what());
  }
}

std::optional<std::string> MailIndex::conversationId(const NorlStore& store,
                                                     std::string_view accountId,
                                                     std::string_view providerThreadId) {
  auto id = store.value(threadKey(accountId, providerThreadId));
  // An entry can outlive its conversation, so the id counts only if the conversation can still be
  // loaded.
  if (!id || !store.get<Conversation>(*id)) return std::nullopt;
  return id;
}

}  // namespace norl
