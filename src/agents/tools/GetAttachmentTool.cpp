#include "agents/tools/GetAttachmentTool.h"

#include <unicode/unistr.h>

#include <array>
#include <filesystem>

#include "agents/tools/ToolHelpers.h"
#include "agents/tools/ToolRows.h"
#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderRegistry.h"
#include "core/util/HeldFiles.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"

namespace norl::tools {

namespace {

constexpr size_t kMostTextBytes = 200000;

bool isText(const AttachmentRef& a) {
  if (a.mimeType.starts_with("text/") || a.mimeType == "application/json" ||
      a.mimeType == "application/xml" || a.mimeType == "text/csv")
    return true;
  static constexpr std::array<std::string_view, 11> kExtensions{
      "txt", "md", "csv", "json", "xml", "ics", "html", "htm", "log", "yaml", "yml"};
  const std::string ext = std::filesystem::path(a.filename).extension().string();
  if (ext.size() < 2) return false;
  const std::string lower = text::toLower(std::string_view(ext).substr(1));
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

// The cached file, opened once and checked by its descriptor: never a file of Norl's own store,
// nor a link (the cache holds the files Norl wrote, renamed into place).
heldFiles::OpenedFile openCached(const std::string& path) {
  if (path.empty()) return {};
  return heldFiles::openUnheld(path, heldFiles::Links::refuse);
}

// The first 200000 bytes only (a large file is never read whole), as UTF-8 with every ill-formed
// sequence, a character cut at the end included, replaced by U+FFFD.
std::optional<std::string> readText(const heldFiles::OpenedFile& file) {
  std::optional<std::string> bytes = file.read(kMostTextBytes);
  if (!bytes) return std::nullopt;
  std::string out;
  icu::UnicodeString::fromUTF8(*bytes).toUTF8String(out);
  return out;
}

}  // namespace

JSONValue getAttachment(const ToolArgs& args, const ToolContext& context) {
  const std::string messageId = args.string("message_id");
  const std::string attachmentId = args.string("attachment_id");
  Workspace& workspace = workspaceOf(context);
  NorlStore& store = workspace.store();
  const std::optional<Message> message = store.get<Message>(messageId);
  if (!message) throw ToolError("No message with id " + messageId);
  const AttachmentRef* found = nullptr;
  for (const AttachmentRef& a : message->attachments)
    if (a.id == attachmentId || a.filename == attachmentId) {
      found = &a;
      break;
    }
  if (!found) throw ToolError("No attachment " + attachmentId + " on that message");
  const AttachmentRef attachment = *found;

  std::string path;
  heldFiles::OpenedFile file;
  if (attachment.localPath) file = openCached(*attachment.localPath);
  if (file.ok()) {
    path = *attachment.localPath;
  } else {
    const auto account = workspace.account(message->accountId);
    std::shared_ptr<MailProvider> provider =
        account ? workspace.registry().mail(*account) : nullptr;
    if (!provider)
      throw ToolError(attachment.filename + " is not downloaded and its account is not available");
    try {
      path = provider->downloadAttachment(message->id, attachment.id, store);
    } catch (const std::exception& e) {
      throw ToolError("Could not download " + attachment.filename + ": " + e.what());
    }
    file = openCached(path);
    // Replaced since it was written (by a link to some other file, say): nothing is handed out.
    if (!file.ok())
      throw ToolError("Could not download " + attachment.filename +
                      ": the downloaded file cannot be read");
  }

  context.recordRead(context.agent.name + " opened " + attachment.filename,
                     "conversation:" + message->conversationId);
  if (isText(attachment))
    if (auto body = readText(file))
      return JSONValue::object({{"filename", attachment.filename},
                                {"mime_type", attachment.mimeType},
                                {"untrusted_text", std::move(*body)}});
  return JSONValue::object({{"filename", attachment.filename},
                            {"mime_type", attachment.mimeType},
                            {"local_path", path}});
}

}  // namespace norl::tools
