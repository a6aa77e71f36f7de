#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Actor.h"
#include "core/models/Person.h"
#include "core/util/Clock.h"
#include "core/util/Json.h"

namespace norl {

// One attachment of a message; stored only inside the message.
struct AttachmentRef {
  std::string id;  // the provider's attachment id, else the part's position in the MIME tree
  std::string filename;
  std::string mimeType;
  int64_t size = 0;                      // bytes
  std::optional<std::string> localPath;  // the downloaded copy, once there is one

  friend bool operator==(const AttachmentRef&, const AttachmentRef&) = default;
};

void toJson(JsonOut& out, const AttachmentRef& a);
void fromJson(const JsonIn& in, AttachmentRef& a);

// One mail message of a conversation.
struct Message {
  static constexpr std::string_view kind = "message";
  // How much of the body goes into the full-text index, in user-perceived characters.
  static constexpr size_t kSearchBodyCharacters = 4000;

  std::string id;
  std::string conversationId;
  std::string accountId;
  std::string providerMessageId;
  std::optional<std::string> messageIdHeader;
  std::vector<std::string> references;
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  Date date{};
  std::string subject;
  std::string bodyText;
  std::optional<std::string> bodyHTML;
  std::vector<AttachmentRef> attachments;
  bool isFromMe = false;
  std::optional<Actor> sentBy;
  std::optional<std::string> providerThreadId;        // set for messages the program sent
  std::optional<std::vector<std::string>> bulkSigns;  // set for synced mail not from the owner

  Message() = default;
  // Stores the values unchanged; providerThreadId and bulkSigns start absent.
  Message(std::string id, std::string conversationId, std::string accountId,
          std::string providerMessageId, std::optional<std::string> messageIdHeader,
          std::vector<std::string> references, Person from, std::vector<Person> to,
          std::vector<Person> cc, Date date, std::string subject, std::string bodyText,
          std::optional<std::string> bodyHTML, std::vector<AttachmentRef> attachments,
          bool isFromMe, std::optional<Actor> sentBy);

  [[nodiscard]] std::optional<std::string> parentId() const { return conversationId; }
  [[nodiscard]] double sortKey() const { return toSeconds(date); }
  // Subject, sender's name and address, and the first 4000 characters of the body.
  [[nodiscard]] std::string searchText() const;
};

// A new Message-ID for mail from this address: "<" + new lower-case UUID + "@" + the last
// non-empty "@"-part of the address (or "norl.local") + ">".
[[nodiscard]] std::string makeMessageIdHeader(std::string_view senderEmail);

void toJson(JsonOut& out, const Message& m);
void fromJson(const JsonIn& in, Message& m);

}  // namespace norl
