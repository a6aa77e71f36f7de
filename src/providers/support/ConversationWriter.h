#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/models/SenderRule.h"
#include "providers/support/SyncedThread.h"

namespace norl {

class NorlStore;

// Turns synced threads into stored conversations and messages: matches synced messages to stored
// ones, keeps loaded bodies, drops what a full sync no longer lists, recomputes the summary, lets
// triage decide new states, and keeps the thread index and body marks. Holds the store's lock for
// the whole write; no state between calls but the sender rules a bulk writer keeps.
class ConversationWriter {
 public:
  ConversationWriter(std::string accountId, NorlStore& store)
      : accountId_(std::move(accountId)), store_(store) {}

  // Writes the thread (into existingId's conversation when it names a stored one) and gives the
  // conversation as saved; none for a thread without messages. Throws the store's error, and
  // ProviderError ("Account not found") once the account's record is gone.
  std::optional<Conversation> upsert(const SyncedThread& thread,
                                     const std::optional<std::string>& existingId = std::nullopt);

  // Works out ahead, on the calling thread, what upsert() reads of each message's whole text and
  // the stored form of each message it would make new (see SyncedMessage::prepared): for a caller
  // that makes threads on several threads and writes them on one. Call it once the messages are
  // complete.
  static void prepare(SyncedThread& thread);
  static void prepare(SyncedMessage& message);

  // Reads the sender rules once for every upsert until forgetSenderRules(), instead of once per
  // thread: for a caller that writes many threads under one hold of the store's write lock,
  // while no other writer can change them.
  void keepSenderRules();
  void forgetSenderRules();

  // Whether a synced message is the same message as a stored one: the same sender, subject and
  // date, and the same text when both texts are known (storedBody: the stored one's was loaded).
  [[nodiscard]] static bool sameContent(const Message& stored, const SyncedMessage& synced,
                                        bool storedBody);

  // The stored message each synced message of the last upsert went to, by its provider id (a
  // copy of a stored message may leave that message as it was).
  [[nodiscard]] const std::map<std::string, std::string>& lastPlaced() const noexcept {
    return placed_;
  }

  // The messages the last upsert saved, in the order it saved them (a later one of the same id
  // is what the store holds): for a caller that records where they are without reading them back.
  [[nodiscard]] const std::vector<Message>& lastWritten() const noexcept { return written_; }

 private:
  [[nodiscard]] std::map<std::string, SenderRule> senderRules() const;

  std::string accountId_;
  NorlStore& store_;
  bool keptSenders_ = false;
  bool accountSeen_ = false;  // the account's record found since the rules were kept
  std::map<std::string, SenderRule> senders_;
  std::vector<Message> written_;
  std::map<std::string, std::string> placed_;
};

}  // namespace norl
