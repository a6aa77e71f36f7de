#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/util/Clock.h"
#include "core/util/JsonMembers.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MailEnvelope.h"

namespace norl {

// One message of a synced thread, in the shape every mail provider gives it.
struct SyncedMessage {
  std::string providerMessageId;
  mime::MailEnvelope envelope;
  Date date{};  // as the provider reports it; messages are ordered by it
  std::string snippet;
  std::set<std::string> providerLabels;  // "IMPORTANT", "CATEGORY_SOCIAL", ...
  bool unread = false;
  bool isFromMe = false;
  std::optional<mime::MIMEContent> content;  // absent when only headers were read
  bool attachmentHint = false;               // signs of attachments seen without the body

  // What the conversation writer reads of the message's text, worked out ahead by
  // ConversationWriter::prepare() on the thread that made the message, so that the writer (one
  // thread, holding the store's lock) need not. Absent: the writer works it out itself. Stale
  // once the text changes, so it is made last.
  struct Prepared {
    bool unsubscribeText = false;  // Triage::hasUnsubscribeText of the text
    std::string snippet;           // the conversation's snippet were this its newest message
    // The stored form of the message as the writer makes it when the store does not hold it
    // yet: its JSON without the members the writer decides (ids, account, bulk signs), and its
    // search text.
    JsonMembers json;
    std::string searchText;
  };
  std::optional<Prepared> prepared;
};

// A thread as a provider knows it after a sync.
struct SyncedThread {
  std::string providerThreadId;
  std::vector<SyncedMessage> messages;  // any order
  bool archived = false;
  bool trashed = false;
  std::vector<std::string> userLabels;
  std::optional<bool> unread;  // the provider's verdict; absent: derived from the messages
  bool partial = false;        // only part of the thread: stored messages not here are kept
};

}  // namespace norl
