/*
 * Turns a draft into a finished sent message without any network, reading the sender's address
 * from the stored account on each send.
 */
#include "core/demo/DemoMailProvider.h"

#include "core/demo/DemoData.h"
#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"

namespace norl {

Message DemoMailProvider::send(const Draft& draft, NorlStore& store) {
  const std::optional<Account> account = store.get<Account>(accountId_);
  if (!account) throw ProviderError::failed("no account");
  // A reply keeps its draft's conversation id, while a draft without one starts a new
  // conversation; a missing message id header gets a generated one ending in @demo.
  return Message(newId(), draft.conversationId ? *draft.conversationId : newId(), accountId_,
                 newId(), draft.messageIdHeader.value_or("<" + newId() + "@demo>"), {},
                 Person(std::string(DemoData::ownerInitials), account->email), draft.to, draft.cc,
                 clock_.now(), draft.subject, draft.body, std::nullopt, {}, true, std::nullopt);
}

}  // namespace norl
