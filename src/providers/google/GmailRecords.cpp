/*
 * Maps Gmail API records to and from JSON and turns a decoded message part tree into the
 * provider-neutral MIME form. Each record has a fromJson and toJson overload, and nested records
 * are handled through the overloads of their element types. Decoding keeps body data as the
 * encoded text it arrived in; only toMIME decodes it. Part nesting is limited in both steps: a
 * per-thread counter makes JSON decoding throw, while the MIME conversion stops descending.
 */
#include "providers/google/GmailRecords.h"

#include "providers/mime/Base64.h"
#include "providers/mime/HeaderValue.h"
#include "providers/mime/TextRules.h"

namespace norl::google {

namespace {

// How deep the part being decoded on this thread sits.
thread_local int partDepth = 0;

// Counts one level of part nesting for as long as it lives, so the counter falls back on normal
// return and when an exception unwinds the stack.
struct DepthGuard {
  DepthGuard() {
    // The decrement before the throw is needed because a destructor does not run for an object
    // whose constructor threw. With a limit of 2, a third level raises the count to 3, puts it
    // back to 2 and throws; the two outer guards then bring it to 0, ready for the next message on
    // this thread.
    if (++partDepth > GmailPart::kMaxDepth) {
      --partDepth;
      throw DecodeError("Message parts nested too deeply");
    }
  }
  ~DepthGuard() { --partDepth; }
  // A copy would decrement a second time for a single increment.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

// Builds one MIME node and recurses into its children, keeping their order. The root has depth 0.
mime::MIMEPart convert(const GmailPart& part, int depth) {
  mime::MIMEPart out;
  out.headers = part.mimeHeaders();
  std::optional<std::string> headerType;
  // The header's parameters are kept even when mimeType later decides the content type, since
  // mimeType fills only contentType.
  if (const std::string* ct = out.headers.find("Content-Type")) {
    mime::HeaderValue v = mime::HeaderValue::parse(*ct);
    headerType = std::move(v.value);
    out.params = std::move(v.params);
  }
  // The part's filename is only a fallback: a name parameter from the Content-Type header wins,
  // and an empty filename counts as none.
  if (part.filename && !part.filename->empty() && !out.params.contains("name"))
    out.params["name"] = *part.filename;
  // Preference runs from mimeType to the header's value to text/plain. The first two are
  // lowercased, so "TEXT/HTML" becomes "text/html".
  if (part.mimeType)
    out.contentType = mime::detail::lower(*part.mimeType);
  else if (headerType)
    out.contentType = mime::detail::lower(*headerType);
  else
    out.contentType = "text/plain";
  if (part.body && part.body->data) {
    // Data that fails to decode leaves the body as it was constructed, just as if the part had no
    // data; no error is raised.
    if (auto bytes = mime::Base64::urlDecode(*part.body->data)) out.body = std::move(*bytes);
  }
  // Children below the limit are left out without an error. Decoding counts the root as 1 and this
  // function counts it as 0, so a tree accepted by fromJson is never cut here; only one built in
  // another way can be.
  if (part.parts && depth < GmailPart::kMaxDepth) {
    out.parts.reserve(part.parts->size());
    for (const GmailPart& child : *part.parts) out.parts.push_back(convert(child, depth + 1));
  }
  out.partId = part.partId.value_or("");
  // The size is passed on only together with an attachment id; for inline data it is not copied.
  if (part.body && part.body->attachmentId) {
    out.attachmentId = part.body->attachmentId;
    out.declaredSize = part.body->size;
  }
  return out;
}

}  // namespace

// Copies the headers in order, repeated names included. An absent list and an empty one give the
// same result.
mime::MIMEHeaders GmailPart::mimeHeaders() const {
  mime::MIMEHeaders h;
  if (!headers) return h;
  h.fields.reserve(headers->size());
  for (const GmailHeader& g : *headers) h.fields.push_back({g.name, g.value});
  return h;
}

mime::MIMEPart GmailPart::toMIME() const {
  return convert(*this, 0);
}

// ---- Decoding ----

void fromJson(const JsonIn& in, GmailProfile& r) {
  // Throughout the decoders, get reads the fields a record must have, and opt reads those that may
  // be absent and stay optional in the record.
  r.emailAddress = in.get<std::string>("emailAddress");
  r.historyId = in.get<std::string>("historyId");
}

void fromJson(const JsonIn& in, GmailThreadRef& r) {
  r.id = in.get<std::string>("id");
  r.historyId = in.opt<std::string>("historyId");
}

void fromJson(const JsonIn& in, GmailThreadList& r) {
  r.threads = in.opt<std::vector<GmailThreadRef>>("threads");
  r.nextPageToken = in.opt<std::string>("nextPageToken");
}

void fromJson(const JsonIn& in, GmailMessageRef& r) {
  r.id = in.get<std::string>("id");
  r.threadId = in.get<std::string>("threadId");
  r.labelIds = in.opt<std::vector<std::string>>("labelIds");
}

void fromJson(const JsonIn& in, GmailMessageList& r) {
  r.messages = in.opt<std::vector<GmailMessageRef>>("messages");
  r.nextPageToken = in.opt<std::string>("nextPageToken");
}

void fromJson(const JsonIn& in, GmailHeader& r) {
  r.name = in.get<std::string>("name");
  r.value = in.get<std::string>("value");
}

void fromJson(const JsonIn& in, GmailBody& r) {
  r.attachmentId = in.opt<std::string>("attachmentId");
  r.size = in.opt<int64_t>("size");
  r.data = in.opt<std::string>("data");
}

void fromJson(const JsonIn& in, GmailPart& r) {
  // Must come before the parts are read, because decoding them re-enters this function and the
  // guard has to be alive during that recursion.
  const DepthGuard guard;
  r.partId = in.opt<std::string>("partId");
  r.mimeType = in.opt<std::string>("mimeType");
  r.filename = in.opt<std::string>("filename");
  r.headers = in.opt<std::vector<GmailHeader>>("headers");
  r.body = in.opt<GmailBody>("body");
  r.parts = in.opt<std::vector<GmailPart>>("parts");
}

void fromJson(const JsonIn& in, GmailMessage& r) {
  r.id = in.get<std::string>("id");
  r.threadId = in.get<std::string>("threadId");
  r.labelIds = in.opt<std::vector<std::string>>("labelIds");
  r.snippet = in.opt<std::string>("snippet");
  r.historyId = in.opt<std::string>("historyId");
  // Kept as text like the history id; no conversion to a number happens here.
  r.internalDate = in.opt<std::string>("internalDate");
  r.payload = in.opt<GmailPart>("payload");
}

void fromJson(const JsonIn& in, GmailThread& r) {
  r.id = in.get<std::string>("id");
  r.historyId = in.opt<std::string>("historyId");
  r.messages = in.opt<std::vector<GmailMessage>>("messages");
}

void fromJson(const JsonIn& in, GmailHistoryMessage& r) {
  r.message = in.get<GmailMessageRef>("message");
}

void fromJson(const JsonIn& in, GmailHistoryLabel& r) {
  r.message = in.get<GmailMessageRef>("message");
  // These labels belong to the change entry itself and are separate from the optional labelIds
  // inside the message reference.
  r.labelIds = in.opt<std::vector<std::string>>("labelIds");
}

void fromJson(const JsonIn& in, GmailHistoryRecord& r) {
  r.id = in.get<std::string>("id");
  r.messagesAdded = in.opt<std::vector<GmailHistoryMessage>>("messagesAdded");
  r.messagesDeleted = in.opt<std::vector<GmailHistoryMessage>>("messagesDeleted");
  r.labelsAdded = in.opt<std::vector<GmailHistoryLabel>>("labelsAdded");
  r.labelsRemoved = in.opt<std::vector<GmailHistoryLabel>>("labelsRemoved");
}

void fromJson(const JsonIn& in, GmailHistoryList& r) {
  r.history = in.opt<std::vector<GmailHistoryRecord>>("history");
  r.historyId = in.opt<std::string>("historyId");
  r.nextPageToken = in.opt<std::string>("nextPageToken");
}

void fromJson(const JsonIn& in, GmailLabel& r) {
  // Only the name is required, so a label that has no id yet still decodes.
  r.id = in.opt<std::string>("id");
  r.name = in.get<std::string>("name");
  r.type = in.opt<std::string>("type");
}

void fromJson(const JsonIn& in, GmailLabelList& r) {
  r.labels = in.opt<std::vector<GmailLabel>>("labels");
}

void fromJson(const JsonIn& in, GmailSent& r) {
  r.id = in.get<std::string>("id");
  r.threadId = in.get<std::string>("threadId");
  r.labelIds = in.opt<std::vector<std::string>>("labelIds");
}

void fromJson(const JsonIn& in, GmailAttachmentBody& r) {
  r.data = in.opt<std::string>("data");
  r.size = in.opt<int64_t>("size");
}

void fromJson(const JsonIn& in, GmailModifyBody& r) {
  r.ids = in.opt<std::vector<std::string>>("ids");
  // Both label lists are required, even if one has nothing to change; only ids may be left out.
  r.addLabelIds = in.get<std::vector<std::string>>("addLabelIds");
  r.removeLabelIds = in.get<std::vector<std::string>>("removeLabelIds");
}

void fromJson(const JsonIn& in, GmailSendBody& r) {
  r.raw = in.get<std::string>("raw");
  r.threadId = in.opt<std::string>("threadId");
}

// ---- Encoding (absent fields are left out) ----

void toJson(JsonOut& out, const GmailProfile& r) {
  // The keys written by the encoders must match those read by the fromJson overload of the same
  // type, or a record will not survive a round trip.
  out.put("emailAddress", r.emailAddress).put("historyId", r.historyId);
}

void toJson(JsonOut& out, const GmailThreadRef& r) {
  out.put("id", r.id).put("historyId", r.historyId);
}

void toJson(JsonOut& out, const GmailThreadList& r) {
  out.put("threads", r.threads).put("nextPageToken", r.nextPageToken);
}

void toJson(JsonOut& out, const GmailMessageRef& r) {
  out.put("id", r.id).put("threadId", r.threadId).put("labelIds", r.labelIds);
}

void toJson(JsonOut& out, const GmailMessageList& r) {
  out.put("messages", r.messages).put("nextPageToken", r.nextPageToken);
}

void toJson(JsonOut& out, const GmailHeader& r) {
  out.put("name", r.name).put("value", r.value);
}

void toJson(JsonOut& out, const GmailBody& r) {
  // The data goes out in the same encoded form in which it was read.
  out.put("attachmentId", r.attachmentId).put("size", r.size).put("data", r.data);
}

void toJson(JsonOut& out, const GmailPart& r) {
  out.put("partId", r.partId)
      .put("mimeType", r.mimeType)
      .put("filename", r.filename)
      .put("headers", r.headers)
      .put("body", r.body)
      .put("parts", r.parts);
}

void toJson(JsonOut& out, const GmailMessage& r) {
  out.put("id", r.id)
      .put("threadId", r.threadId)
      .put("labelIds", r.labelIds)
      .put("snippet", r.snippet)
      .put("historyId", r.historyId)
      .put("internalDate", r.internalDate)
      .put("payload", r.payload);
}

void toJson(JsonOut& out, const GmailThread& r) {
  out.put("id", r.id).put("historyId", r.historyId).put("messages", r.messages);
}

void toJson(JsonOut& out, const GmailHistoryMessage& r) {
  out.put("message", r.message);
}

void toJson(JsonOut& out, const GmailHistoryLabel& r) {
  out.put("message", r.message).put("labelIds", r.labelIds);
}

void toJson(JsonOut& out, const GmailHistoryRecord& r) {
  out.put("id", r.id)
      .put("messagesAdded", r.messagesAdded)
      .put("messagesDeleted", r.messagesDeleted)
      .put("labelsAdded", r.labelsAdded)
      .put("labelsRemoved", r.labelsRemoved);
}

void toJson(JsonOut& out, const GmailHistoryList& r) {
  out.put("history", r.history).put("historyId", r.historyId).put("nextPageToken", r.nextPageToken);
}

void toJson(JsonOut& out, const GmailLabel& r) {
  out.put("id", r.id).put("name", r.name).put("type", r.type);
}

void toJson(JsonOut& out, const GmailLabelList& r) {
  out.put("labels", r.labels);
}

void toJson(JsonOut& out, const GmailSent& r) {
  out.put("id", r.id).put("threadId", r.threadId).put("labelIds", r.labelIds);
}

void toJson(JsonOut& out, const GmailAttachmentBody& r) {
  out.put("data", r.data).put("size", r.size);
}

void toJson(JsonOut& out, const GmailModifyBody& r) {
  out.put("ids", r.ids).put("addLabelIds", r.addLabelIds).put("removeLabelIds", r.removeLabelIds);
}

void toJson(JsonOut& out, const GmailSendBody& r) {
  out.put("raw", r.raw).put("threadId", r.threadId);
}

}  // namespace norl::google
