#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/Message.h"
#include "providers/mime/MIMEPart.h"

namespace norl {

class NorlStore;

// The on-disk cache of downloaded mail attachments: attachments/<message id>/<file name> in the
// program's default data folder (also when the store was opened elsewhere). Names are made safe
// for the file system; files are written whole (aside, then moved into place) and never
// executable. A provider's download runs find, existing, then fetches and saves.
class AttachmentFiles {
 public:
  AttachmentFiles() = delete;

  struct Found {
    Message message;
    size_t index = 0;  // of the attachment in message.attachments
  };

  // The cache folder, computed once per process from NorlStore::defaultDirectory().
  [[nodiscard]] static const std::filesystem::path& baseDirectory();

  // The message and the attachment's index. Throws ProviderError "Message not found" or
  // "Attachment not found".
  [[nodiscard]] static Found find(const std::string& messageId, const std::string& attachmentId,
                                  NorlStore& store);
  // The cached file's path when the file exists, recording it on the message when it was not.
  // Throws only when recording fails.
  [[nodiscard]] static std::optional<std::string> existing(const Message& message, size_t index,
                                                           NorlStore& store);
  // The body part of the attachment: a non-multipart part whose part number, or else whose
  // Content-ID, is the id; searched depth first. None when there is no such part.
  [[nodiscard]] static const mime::MIMEPart* part(std::string_view attachmentId,
                                                  const mime::MIMEPart& root);
  // Writes the bytes as the attachment's file, records its path on the message and gives it.
  // Throws ProviderError "Cannot save the attachment", or the store's error.
  static std::string save(std::string_view bytes, const Message& message, size_t index,
                          NorlStore& store);
  // Where the attachment's file lives: the message's folder and its safe, unique name.
  [[nodiscard]] static std::filesystem::path url(const Message& message, size_t index);
  // A name that is safe as one path component: never empty, never hidden, no separators, control
  // or format characters, at most 200 characters and 255 bytes.
  [[nodiscard]] static std::string sanitize(std::string_view name);
  // Removes the temporary files that writes cut short left in the message folders under base. Runs
  // on the cache folder when it is first used.
  static void removeLeftovers(const std::filesystem::path& base);
  // Removes the cached files of these messages (an account going away, a message gone).
  static void removeFiles(const std::vector<std::string>& messageIds);
  // Removes the folders of messages the store no longer holds: files whose removal a quit caught
  // between its commit and the files, or messages that went without their files. A folder stays
  // while a message of its name is stored (message ids are UUIDs, which are their own safe name),
  // and every folder stays when the store cannot be read. Nothing happens for a store outside the
  // default data folder, which does not hold the cache's messages.
  static void removeOrphans(const NorlStore& store);

 private:
  static void record(const std::string& path, const std::string& messageId,
                     const std::string& attachmentId, NorlStore& store);
};

}  // namespace norl
