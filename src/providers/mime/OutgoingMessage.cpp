#include "providers/mime/OutgoingMessage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/HeldFiles.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/workspace/Workspace.h"
#include "providers/mime/MIMETypes.h"
#include "providers/mime/MessageBuilder.h"
#include "providers/mime/TextRules.h"

namespace norl::mime {
namespace {

std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "/";
}

std::string expandTilde(std::string_view path) {
  if (path == "~") return homeFolder();
  if (path.rfind("~/", 0) == 0) return homeFolder() + std::string(path.substr(1));
  return std::string(path);
}

std::string lastComponent(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

OutgoingAttachment OutgoingAttachment::load(std::string_view path, Links links) {
  const std::string name = lastComponent(path);
  const std::string full = expandTilde(path);
  auto fail = [&](const std::string& reason) {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path), reason);
    return ProviderError::failed("Cannot read the attachment " + name);
  };
  // O_NOFOLLOW: a link swapped in for an agent's file since the draft was saved is not followed.
  // O_NONBLOCK: opening a FIFO put there instead must not wait for a writer.
  const int noFollow = links == Links::refuse ? O_NOFOLLOW : 0;
  // The store's own files are never opened: closing the descriptor would drop the locks SQLite
  // holds on them, and another program could then take the store from under Norl.
  const auto ownStore = [&] {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path),
                    "a file of Norl's open store");
    return ProviderError::failed("The attachment " + name +
                                 " is a file of Norl's own store, which cannot be read while Norl "
                                 "is running");
  };
  if (heldFiles::isHeld(full)) throw ownStore();
  Fd file{::open(full.c_str(), O_RDONLY | noFollow | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) throw fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw fail(std::strerror(errno));
  if (heldFiles::isHeld(st)) {
    // Swapped in since the check: kept open, as closing it would drop the store's locks.
    file.fd = -1;
    throw ownStore();
  }
  if (!S_ISREG(st.st_mode)) throw fail("not a regular file");
  if (st.st_size > kMaxSize) {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path),
                    "larger than 26214400 bytes");
    throw ProviderError::failed("The attachment " + name + " is larger than 25 MB");
  }
  Bytes data;
  data.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (true) {
    if (got == data.size()) {
      // The file may have grown since fstat: read on, within the cap.
      if (data.size() >= static_cast<size_t>(kMaxSize) + 1) break;
      data.resize(std::min<size_t>(data.size() + 65536, static_cast<size_t>(kMaxSize) + 1));
    }
    const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (static_cast<int64_t>(got) > kMaxSize) {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path),
                    "larger than 26214400 bytes");
    throw ProviderError::failed("The attachment " + name + " is larger than 25 MB");
  }
  const std::string ext = std::filesystem::path(name).extension().string();
  return OutgoingAttachment(name, MIMETypes::forExtension(ext.empty() ? ext : ext.substr(1)),
                            std::move(data));
}

OutgoingMessage::OutgoingMessage(Person from, std::vector<Person> to, std::vector<Person> cc,
                                 std::string subject, std::string text,
                                 std::optional<std::string> inReplyTo,
                                 std::vector<std::string> references,
                                 std::vector<OutgoingAttachment> attachments, Date date,
                                 std::optional<std::string> messageId)
    : from(std::move(from)),
      to(std::move(to)),
      cc(std::move(cc)),
      subject(std::move(subject)),
      text(std::move(text)),
      inReplyTo(std::move(inReplyTo)),
      references(std::move(references)),
      attachments(std::move(attachments)),
      date(date) {
  this->messageId = messageId ? std::move(*messageId) : makeMessageId(this->from.email);
}

std::string OutgoingMessage::makeMessageId(std::string_view senderEmail) {
  return makeMessageIdHeader(senderEmail);
}

bool OutgoingMessage::isSafeMessageId(std::string_view id) {
  const auto* p = reinterpret_cast<const uint8_t*>(id.data());
  const auto n = static_cast<int32_t>(id.size() > (1u << 20) ? (1u << 20) : id.size());
  if (id.empty() || static_cast<size_t>(n) != id.size()) return false;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0 || u_iscntrl(c) || u_isUWhiteSpace(c) || c == 0x200b || c == 0xfeff) return false;
  }
  return true;
}

OutgoingMessage OutgoingMessage::forDraft(const Draft& draft, const Account& account,
                                          const std::optional<Conversation>& conversation,
                                          const NorlStore& store, const Clock& clock) {
  Person from("", detail::lower(account.email));
  std::vector<Person> everyone{from};
  everyone.insert(everyone.end(), draft.to.begin(), draft.to.end());
  everyone.insert(everyone.end(), draft.cc.begin(), draft.cc.end());
  MessageBuilder::checkAddresses(everyone);

  std::string subject = draft.subject;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;
  if (conversation) {
    const std::vector<Message> messages = store.children<Message>(conversation->id, false);
    const Message* answered = nullptr;
    for (const Message& m : messages) {
      if (!m.messageIdHeader || !isSafeMessageId(*m.messageIdHeader)) continue;
      if (answered == nullptr || m.date > answered->date) answered = &m;
    }
    if (answered != nullptr) {
      const std::string& own = *answered->messageIdHeader;
      inReplyTo = own;
      for (const std::string& r : answered->references)
        if (r != own && isSafeMessageId(r)) references.push_back(r);
      references.push_back(own);
    }
    subject =
        MessageBuilder::replySubject(draft.subject.empty() ? conversation->subject : draft.subject);
  }
  std::vector<OutgoingAttachment> attachments;
  attachments.reserve(draft.attachmentPaths.size());
  // An agent's paths were checked when it saved the draft; a link or a move since then must not
  // lead the message to a file outside the folders agents may attach from. That holds for the
  // life of the draft: who gave the path decides, not who saved the draft last. The owner may
  // attach through a link, as any program that opens the file would.
  std::optional<Workspace::AgentFileFolders> folders;
  for (const std::string& path : draft.attachmentPaths) {
    if (!draft.isAgentPath(path)) {
      attachments.push_back(OutgoingAttachment::load(path, OutgoingAttachment::Links::follow));
      continue;
    }
    if (!folders) folders = Workspace::agentFileFolders(store);
    std::string real;
    try {
      real = Workspace::checkedAgentAttachment(path, *folders);
    } catch (const WorkspaceError& e) {
      Log::mail.error("Cannot read attachment %{public}s: %{public}s", path, e.what());
    }
    if (real != path) {
      if (!real.empty())
        Log::mail.error("Cannot read attachment %{public}s: %{public}s", path, "a link on the way");
      throw ProviderError::failed("Cannot read the attachment " + lastComponent(path));
    }
    attachments.push_back(OutgoingAttachment::load(path, OutgoingAttachment::Links::refuse));
  }
  return OutgoingMessage(
      std::move(from), draft.to, draft.cc, std::move(subject), draft.body, std::move(inReplyTo),
      std::move(references), std::move(attachments), clock.now(),
      // The outbox's Message-ID, so the sent mail can be searched for it.
      draft.messageIdHeader && isSafeMessageId(*draft.messageIdHeader) ? draft.messageIdHeader
                                                                       : std::nullopt);
}

}  // namespace norl::mime
