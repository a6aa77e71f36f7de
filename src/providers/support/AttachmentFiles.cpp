#include "providers/support/AttachmentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/HeldFiles.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/DirectionOverrides.h"
#include "core/util/Text.h"

namespace norl {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCharacters = 200;
constexpr size_t kCutStemCharacters = 190;
constexpr size_t kMaxBytes = 255;  // the file system's limit for one name
// A file being written: "." + a new id + this, renamed into place once whole.
constexpr std::string_view kPartSuffix = ".part";

// Path-extension rules: the text after the last "." of the name ("" when there is none).
std::pair<std::string, std::string> splitExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool isWhite(char32_t c) {
  const std::string_view cat = text::generalCategory(c);
  return c == U'\t' || c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x85 ||
         cat == "Zs" || cat == "Zl" || cat == "Zp";
}

// stem + suffix + "." + ext within the byte limit, the stem cut on a grapheme boundary.
std::string fitName(const std::string& stem, const std::string& suffix, const std::string& ext) {
  const std::string tail = suffix + (ext.empty() ? "" : "." + ext);
  if (stem.size() + tail.size() <= kMaxBytes) return stem + tail;
  if (tail.size() + 16 > kMaxBytes) {
    // An absurd extension: cut the whole name instead.
    return text::truncateUtf8Bytes(stem + tail, kMaxBytes);
  }
  return text::truncateUtf8Bytes(stem, kMaxBytes - tail.size()) + tail;
}

std::string describe(int err) {
  return std::strerror(err);
}

// Writes the bytes next to the target and renames them into place: readers see the old file or
// the whole new one. Mode 0600: a downloaded file is never executable.
void writeAtomically(const fs::path& target, std::string_view bytes) {
  const fs::path tmp = target.parent_path() / ("." + newId() + std::string(kPartSuffix));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::runtime_error(describe(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error(describe(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::runtime_error(describe(err));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::runtime_error(describe(err));
  }
}

// True when path lies inside base (both made lexically normal).
bool inside(const fs::path& path, const fs::path& base) {
  const fs::path p = path.lexically_normal(), b = base.lexically_normal();
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return pi != p.end();
}

}  // namespace

const fs::path& AttachmentFiles::baseDirectory() {
  static const fs::path base = [] {
    fs::path folder = NorlStore::defaultDirectory() / "attachments";
    // Nothing of this process has written yet: any half-written file is an earlier run's.
    removeLeftovers(folder);
    return folder;
  }();
  return base;
}

std::string AttachmentFiles::sanitize(std::string_view name) {
  // A direction override would disguise the extension ("Invoice<U+202E>gpj.exe"): it goes, as
  // it goes from what the window shows.
  std::u32string s = text::scalars(text::withoutDirectionOverrides(name));
  for (char32_t& c : s) {
    const std::string_view cat = text::generalCategory(c);
    // Controls and other format characters become "_" with the separators.
    if (c == U'/' || c == U':' || c == U'\\' || cat == "Cc" || cat == "Cf") c = U'_';
  }
  size_t b = 0, e = s.size();
  while (b < e && isWhite(s[b])) ++b;
  while (e > b && isWhite(s[e - 1])) --e;
  while (b < e && s[b] == U'.') ++b;
  std::string out = text::fromScalars(std::u32string_view(s).substr(b, e - b));
  if (out.empty()) return "attachment";
  if (text::graphemeCount(out) > kMaxCharacters) {
    auto [stem, ext] = splitExtension(out);
    stem = text::graphemePrefix(stem, kCutStemCharacters);
    out = ext.empty() ? stem : stem + "." + ext;
  }
  if (out.size() > kMaxBytes) {
    auto [stem, ext] = splitExtension(out);
    out = fitName(stem, "", ext);
  }
  return out;
}

fs::path AttachmentFiles::url(const Message& message, size_t index) {
  const auto& refs = message.attachments;
  (void)refs.at(index);  // out of range throws, as for any list
  std::vector<std::string> sanitized;
  sanitized.reserve(refs.size());
  for (const auto& ref : refs) sanitized.push_back(sanitize(ref.filename));
  // Names are given in list order; each must differ from every name given before it, so a
  // suffixed name ("a-2.txt") never lands on a file another attachment already has.
  std::set<std::string> given;
  std::string name;
  for (size_t i = 0; i <= index; ++i) {
    const std::string& base = sanitized[i];
    auto [stem, ext] = splitExtension(base);
    const std::string position = "-" + std::to_string(i + 1);
    bool shared = false;
    for (size_t j = 0; j < sanitized.size() && !shared; ++j)
      shared = j != i && sanitized[j] == base;
    name = shared ? fitName(stem, position, ext) : base;
    if (given.contains(name)) name = fitName(stem, position, ext);
    for (size_t k = 2; given.contains(name); ++k)
      name = fitName(stem, position + "-" + std::to_string(k), ext);
    given.insert(name);
  }
  return baseDirectory() / sanitize(message.id) / name;
}

void AttachmentFiles::removeLeftovers(const fs::path& base) {
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(base, ec)) {
    std::error_code inner;
    if (!folder.is_directory(inner) || folder.is_symlink(inner)) continue;
    for (const auto& file : fs::directory_iterator(folder.path(), inner)) {
      const std::string name = file.path().filename().string();
      if (name.size() > 6 && name.front() == '.' && name.ends_with(kPartSuffix)) {
        std::error_code gone;
        fs::remove(file.path(), gone);
      }
    }
  }
}

AttachmentFiles::Found AttachmentFiles::find(const std::string& messageId,
                                             const std::string& attachmentId, NorlStore& store) {
  auto message = store.get<Message>(messageId);
  if (!message) {
    Log::mail.error("Attachment download: no message %{public}s", messageId);
    throw ProviderError::failed("Message not found");
  }
  for (size_t i = 0; i < message->attachments.size(); ++i)
    if (message->attachments[i].id == attachmentId) return Found{std::move(*message), i};
  Log::mail.error("Attachment download: no attachment %{public}s on %{public}s", attachmentId,
                  messageId);
  throw ProviderError::failed("Attachment not found");
}

std::optional<std::string> AttachmentFiles::existing(const Message& message, size_t index,
                                                     NorlStore& store) {
  const fs::path file = url(message, index);
  const std::string path = file.string();
  // A link, or a hard link to a file of the store, put there since: downloaded again over it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || heldFiles::isHeld(st))
    return std::nullopt;
  const AttachmentRef& ref = message.attachments.at(index);
  if (ref.localPath != path) record(path, message.id, ref.id, store);
  return path;
}

std::string AttachmentFiles::save(std::string_view bytes, const Message& message, size_t index,
                                  NorlStore& store) {
  const fs::path file = url(message, index);
  const std::string path = file.string();
  try {
    if (!inside(file, baseDirectory()))
      throw std::runtime_error("the name leaves the attachment folder");
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error(ec.message());
    fs::permissions(baseDirectory(), fs::perms::owner_all, fs::perm_options::replace, ec);
    writeAtomically(file, bytes);
  } catch (const std::exception& e) {
    Log::mail.error("Cannot write attachment %{public}s: %{public}s", path, e.what());
    throw ProviderError::failed("Cannot save the attachment");
  }
  record(path, message.id, message.attachments.at(index).id, store);
  return path;
}

const mime::MIMEPart* AttachmentFiles::part(std::string_view attachmentId,
                                            const mime::MIMEPart& root) {
  if (!root.isMultipart()) {
    if (root.partId == attachmentId) return &root;
    if (auto cid = root.headers["Content-ID"]; cid && text::trimAscii(*cid) == attachmentId)
      return &root;
  }
  for (const auto& child : root.parts)
    if (const mime::MIMEPart* found = part(attachmentId, child)) return found;
  return nullptr;
}

void AttachmentFiles::record(const std::string& path, const std::string& messageId,
                             const std::string& attachmentId, NorlStore& store) {
  // Skipped entirely when the message or the attachment is gone.
  auto held = store.lock();
  auto message = store.get<Message>(messageId);
  if (!message) return;
  for (auto& ref : message->attachments) {
    if (ref.id != attachmentId) continue;
    ref.localPath = path;
    store.save(*message);
    return;
  }
}

void AttachmentFiles::removeOrphans(const NorlStore& store) {
  std::error_code here;
  if (store.path() == ":memory:" || store.path().empty() ||
      !fs::equivalent(fs::path(store.path()).parent_path(), NorlStore::defaultDirectoryPath(),
                      here))
    return;
  const fs::path& base = baseDirectory();
  std::vector<fs::path> folders;
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(base, ec)) {
    std::error_code inner;
    if (!folder.is_directory(inner) || folder.is_symlink(inner)) continue;
    folders.push_back(folder.path());
    ids.push_back(folder.path().filename().string());
  }
  if (ids.empty()) return;
  // A read that fails throws here, where a plain look-up would answer "not stored".
  std::vector<bool> stored(ids.size());
  try {
    store.eachDocumentData(Message::kind, ids,
                           [&](size_t index, std::string_view) { stored[index] = true; });
  } catch (const std::exception& e) {
    Log::mail.error("Cannot tell which attachment files are still used: %{public}s", e.what());
    return;
  }
  size_t removed = 0;
  for (size_t i = 0; i < folders.size(); ++i) {
    if (stored[i]) continue;
    std::error_code gone;
    fs::remove_all(folders[i], gone);
    if (gone)
      Log::mail.error("Cannot remove attachments of %{public}s: %{public}s", ids[i],
                      gone.message());
    else
      ++removed;
  }
  if (removed > 0)
    Log::mail.info("Removed the attachment files of %{public}s messages no longer stored",
                   std::to_string(removed));
}

void AttachmentFiles::removeFiles(const std::vector<std::string>& messageIds) {
  for (const auto& id : messageIds) {
    const fs::path folder = baseDirectory() / sanitize(id);
    if (!inside(folder, baseDirectory())) continue;
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec)
      Log::mail.error("Cannot remove attachments of %{public}s: %{public}s", id, ec.message());
  }
}

}  // namespace norl
