#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/models/Conversation.h"
#include "core/models/Draft.h"
#include "core/models/Message.h"
#include "core/sync/RemoteMailChange.h"

namespace norl {

class NorlStore;

// What the server's sent mail says of one Message-ID.
struct SentMailLookup {
  enum class Outcome { found, notFound, notKnown };

  Outcome outcome = Outcome::notKnown;
  std::optional<Message> message;  // with found: the message as send() would have returned it

  [[nodiscard]] static SentMailLookup found(Message message) {
    return {Outcome::found, std::move(message)};
  }
  [[nodiscard]] static SentMailLookup notFound() { return {Outcome::notFound, std::nullopt}; }
  [[nodiscard]] static SentMailLookup notKnown() { return {Outcome::notKnown, std::nullopt}; }
};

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
  // Sends the draft; returns the sent message, its whole body included, for the caller to store
  // (with its body mark, bodyMarkKey). When the draft carries a messageIdHeader the sent message
  // must carry that Message-ID, so a send cut short can be looked up afterwards.
  virtual Message send(const Draft& draft, NorlStore& store) = 0;
  // The key-value entry ("1") that says a stored message holds its whole body; a message without
  // it has its body fetched when opened. It goes with the message.
  [[nodiscard]] static std::string bodyMarkKey(std::string_view messageId) {
    return "body:" + std::string(messageId);
  }
  // Whether a message with this Message-ID (angle brackets included, as sent) is already in the
  // account's sent mail. found carries the message as send() would have returned it (its id the
  // stored one when the store already holds it). By default: notKnown, for a provider that cannot
  // search. Raises ProviderError; callers treat a failure as notKnown.
  virtual SentMailLookup findSentMessage(std::string_view messageIdHeader, NorlStore& store);
  // Pushes a change of one conversation to the server. A stop (quitting, the account removed)
  // ends the wait on the server at once; the push then fails as one that did not reach it.
  virtual void apply(const RemoteMailChange& change, const Conversation& conversation,
                     NorlStore& store, std::stop_token stop = {}) = 0;
  // While the returned value lives, the calls the calling thread makes share one session with the
  // server (one login for a replay of many waiting changes); other threads' calls wait for it to
  // end. Nothing, by default: a provider without sessions of its own.
  class HeldSession {
   public:
    virtual ~HeldSession() = default;
  };
  [[nodiscard]] virtual std::unique_ptr<HeldSession> holdSession(NorlStore& store);
  // The ids of the conversations the server finds for the text.
  virtual std::vector<std::string> serverSearch(std::string_view text, NorlStore& store) = 0;
  // The path of a local file holding the attachment. By default: not available.
  virtual std::string downloadAttachment(std::string_view messageId, std::string_view attachmentId,
                                         NorlStore& store);
};

}  // namespace norl
