#pragma once

// The Gmail REST v1 answers and request bodies. Decoding is all or nothing: a missing or null
// required key, or a value of the wrong JSON type anywhere in the tree, fails the whole answer;
// null reads as absent; unknown keys are ignored. Gmail's ids and history ids are opaque text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/Json.h"
#include "providers/mime/MIMEHeaders.h"
#include "providers/mime/MIMEPart.h"

namespace norl::google {

struct GmailProfile {
  std::string emailAddress;
  std::string historyId;
};

struct GmailThreadRef {
  std::string id;
  std::optional<std::string> historyId;
};

struct GmailThreadList {
  std::optional<std::vector<GmailThreadRef>> threads;
  std::optional<std::string> nextPageToken;
};

struct GmailMessageRef {
  std::string id;
  std::string threadId;
  // The message's labels, as history records give them (message lists leave them out).
  std::optional<std::vector<std::string>> labelIds;
};

struct GmailMessageList {
  std::optional<std::vector<GmailMessageRef>> messages;
  std::optional<std::string> nextPageToken;
};

struct GmailHeader {
  std::string name;
  std::string value;
};

struct GmailBody {
  std::optional<std::string> attachmentId;
  std::optional<int64_t> size;
  std::optional<std::string> data;  // base64url
};

// One node of a message payload.
struct GmailPart {
  // Deeper trees are cut when decoded and converted: no mail nests this far, and a hostile tree
  // must not exhaust the stack.
  static constexpr int kMaxDepth = 64;

  std::optional<std::string> partId;
  std::optional<std::string> mimeType;
  std::optional<std::string> filename;
  std::optional<std::vector<GmailHeader>> headers;
  std::optional<GmailBody> body;
  std::optional<std::vector<GmailPart>> parts;

  // The part's headers in the given order, unchanged.
  [[nodiscard]] mime::MIMEHeaders mimeHeaders() const;
  // This part and everything below it as a MIME tree: Gmail's part ids and attachment ids kept,
  // the base64url bodies decoded (an undecodable one becomes empty). Never fails.
  [[nodiscard]] mime::MIMEPart toMIME() const;
};

struct GmailMessage {
  std::string id;
  std::string threadId;
  std::optional<std::vector<std::string>> labelIds;
  std::optional<std::string> snippet;
  std::optional<std::string> historyId;
  std::optional<std::string> internalDate;  // milliseconds since 1970, as text
  std::optional<GmailPart> payload;
};

struct GmailThread {
  std::string id;
  std::optional<std::string> historyId;
  std::optional<std::vector<GmailMessage>> messages;
};

struct GmailHistoryMessage {
  GmailMessageRef message;
};

struct GmailHistoryLabel {
  GmailMessageRef message;
  std::optional<std::vector<std::string>> labelIds;
};

struct GmailHistoryRecord {
  std::string id;
  std::optional<std::vector<GmailHistoryMessage>> messagesAdded;
  std::optional<std::vector<GmailHistoryMessage>> messagesDeleted;
  std::optional<std::vector<GmailHistoryLabel>> labelsAdded;
  std::optional<std::vector<GmailHistoryLabel>> labelsRemoved;
};

struct GmailHistoryList {
  std::optional<std::vector<GmailHistoryRecord>> history;
  std::optional<std::string> historyId;
  std::optional<std::string> nextPageToken;
};

// A label: decoded from the label list and a creation's answer, encoded as a creation's body.
struct GmailLabel {
  std::optional<std::string> id;
  std::string name;
  std::optional<std::string> type;  // "system", "user", as Gmail sends it
};

struct GmailLabelList {
  std::optional<std::vector<GmailLabel>> labels;
};

struct GmailSent {
  std::string id;
  std::string threadId;
  std::optional<std::vector<std::string>> labelIds;
};

// The answer of an attachment request.
struct GmailAttachmentBody {
  std::optional<std::string> data;  // base64url
  std::optional<int64_t> size;
};

// Request bodies (encoded only).
struct GmailModifyBody {
  std::vector<std::string> addLabelIds;
  std::vector<std::string> removeLabelIds;
  std::optional<std::vector<std::string>> ids;  // messages.batchModify's messages
};

struct GmailSendBody {
  std::string raw;
  std::optional<std::string> threadId;
};

void fromJson(const JsonIn& in, GmailProfile& r);
void fromJson(const JsonIn& in, GmailThreadRef& r);
void fromJson(const JsonIn& in, GmailThreadList& r);
void fromJson(const JsonIn& in, GmailMessageRef& r);
void fromJson(const JsonIn& in, GmailMessageList& r);
void fromJson(const JsonIn& in, GmailHeader& r);
void fromJson(const JsonIn& in, GmailBody& r);
void fromJson(const JsonIn& in, GmailPart& r);
void fromJson(const JsonIn& in, GmailMessage& r);
void fromJson(const JsonIn& in, GmailThread& r);
void fromJson(const JsonIn& in, GmailHistoryMessage& r);
void fromJson(const JsonIn& in, GmailHistoryLabel& r);
void fromJson(const JsonIn& in, GmailHistoryRecord& r);
void fromJson(const JsonIn& in, GmailHistoryList& r);
void fromJson(const JsonIn& in, GmailLabel& r);
void fromJson(const JsonIn& in, GmailLabelList& r);
void fromJson(const JsonIn& in, GmailSent& r);
void fromJson(const JsonIn& in, GmailAttachmentBody& r);
void fromJson(const JsonIn& in, GmailModifyBody& r);
void fromJson(const JsonIn& in, GmailSendBody& r);

void toJson(JsonOut& out, const GmailProfile& r);
void toJson(JsonOut& out, const GmailThreadRef& r);
void toJson(JsonOut& out, const GmailThreadList& r);
void toJson(JsonOut& out, const GmailMessageRef& r);
void toJson(JsonOut& out, const GmailMessageList& r);
void toJson(JsonOut& out, const GmailHeader& r);
void toJson(JsonOut& out, const GmailBody& r);
void toJson(JsonOut& out, const GmailPart& r);
void toJson(JsonOut& out, const GmailMessage& r);
void toJson(JsonOut& out, const GmailThread& r);
void toJson(JsonOut& out, const GmailHistoryMessage& r);
void toJson(JsonOut& out, const GmailHistoryLabel& r);
void toJson(JsonOut& out, const GmailHistoryRecord& r);
void toJson(JsonOut& out, const GmailHistoryList& r);
void toJson(JsonOut& out, const GmailLabel& r);
void toJson(JsonOut& out, const GmailLabelList& r);
void toJson(JsonOut& out, const GmailSent& r);
void toJson(JsonOut& out, const GmailAttachmentBody& r);
void toJson(JsonOut& out, const GmailModifyBody& r);
void toJson(JsonOut& out, const GmailSendBody& r);

}  // namespace norl::google
