#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Message.h"
#include "core/sync/RemoteMailChange.h"

namespace norl {

class NorlStore;

// The mail server of one account. Every operation blocks the calling thread (callers run them on
// background threads) and raises ProviderError for expected failures. Implementations serialise
// their own work: they are called from several threads at once.
class MailProvider {
 public:
  virtual ~MailProvider() = default;

  [[nodiscard]] virtual std::string accountId() const = 0;
  // Brings the store up to date with the server; full asks for a complete pass instead of an
  // incremental one. Keeping the account's syncCursor current is the provider's business. stop is
  // the calling loop's: long passes may end early when it is requested.
  virtual void sync(NorlStore& store, bool full, std::stop_token stop) = 0;
  // Fetches the full messages of one conversation into the store.
  virtual void loadMessages(const Conversation& conversation, NorlStore& store) = 0;
  // Sends the draft; returns the sent message.
  virtual Message send(const Draft& draft, NorlStore& store) = 0;
  // Pushes a change of one conversation to the server.
  virtual void apply(const RemoteMailChange& change, const Conversation& conversation,
                     NorlStore& store) = 0;
  // The ids of the conversations the server finds for the text.
  virtual std::vector<std::string> serverSearch(std::string_view text, NorlStore& store) = 0;
  // The path of a local file holding the attachment. By default: not available.
  virtual std::string downloadAttachment(std::string_view messageId, std::string_view attachmentId,
                                         NorlStore& store);
};

}  // namespace norl
