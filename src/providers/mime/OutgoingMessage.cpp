/*
 * Assembles a complete message from a draft and reads its attachments into memory. forDraft checks
 * the addresses before it touches the store or the disk, then picks the message being answered for
 * threading and subject, loads each attachment and hands everything to the constructor, which
 * makes a Message-ID if none was given. Any failure throws, so a partly filled message is never
 * returned. Details of a failed read go to the log with the full path, while the thrown error
 * names just the file.
 */
#include "providers/mime/OutgoingMessage.h"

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

// An unset or empty HOME falls back to the user's password entry, then to the root folder.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "/";
}

// Expands just "~" and a leading "~/". Dropping only the tilde keeps the slash, so with HOME set
// to "/home/a" the path "~/b.txt" becomes "/home/a/b.txt". A form such as "~bob/x" is returned
// unchanged.
std::string expandTilde(std::string_view path) {
  if (path == "~") return homeFolder();
  if (path.rfind("~/", 0) == 0) return homeFolder() + std::string(path.substr(1));
  return std::string(path);
}

// A path ending in a slash has an empty file name, so the parent's name is used: "/tmp/docs/"
// gives "docs".
std::string lastComponent(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  return name;
}

}  // namespace

OutgoingAttachment OutgoingAttachment::load(std::string_view path, Links links) {
  const std::string name = lastComponent(path);
  const std::string full = expandTilde(path);
  // Logs and returns the exception instead of throwing it, so each caller writes the throw itself
  // and the end of the path stays visible there.
  auto fail = [&](const std::string& reason) {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path), reason);
    return ProviderError::failed("Cannot read the attachment " + name);
  };
  auto tooLarge = [&] {
    Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path),
                    "larger than 26214400 bytes");
    return ProviderError::failed("The attachment " + name + " is larger than 25 MB");
  };
  // Without following a link swapped in for an agent's file since the draft was saved; a file of
  // Norl's own store is never opened for reading (see heldFiles).
  const heldFiles::OpenedFile file = heldFiles::openUnheld(
      full, links == Links::refuse ? heldFiles::Links::refuse : heldFiles::Links::follow);
  // Each refusal throws, so the code below the switch works on an opened regular file.
  switch (file.refusal()) {
    case heldFiles::OpenedFile::Refusal::none:
      break;
    case heldFiles::OpenedFile::Refusal::held:
      Log::mail.error("Cannot read attachment %{public}s: %{public}s", std::string(path),
                      "a file of Norl's open store");
      throw ProviderError::failed("The attachment " + name +
                                  " is a file of Norl's own store, which cannot be read while "
                                  "Norl is running");
    case heldFiles::OpenedFile::Refusal::notRegular:
      throw fail("not a regular file");
    case heldFiles::OpenedFile::Refusal::cannotOpen:
      throw fail(std::strerror(file.error()));
  }
  // Turns away a file already known to be too large before any of it is read into memory.
  if (file.status().st_size > kMaxSize) throw tooLarge();
  // Asking for one byte more than the limit lets the next size check tell a file of exactly
  // 26214400 bytes, which passes, from a larger one.
  std::optional<std::string> data = file.read(static_cast<size_t>(kMaxSize) + 1);
  if (!data) throw fail(std::strerror(errno));
  // The file may have grown since it was opened.
  if (static_cast<int64_t>(data->size()) > kMaxSize) throw tooLarge();
  // extension() keeps the dot, so ".pdf" is cut to "pdf". A name without an extension gives an
  // empty string, on which substr(1) would throw, hence the test.
  const std::string ext = std::filesystem::path(name).extension().string();
  return OutgoingAttachment(name, MIMETypes::forExtension(ext.empty() ? ext : ext.substr(1)),
                            std::move(*data));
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
  // The parameters hide the members of the same name, and from has already been moved out of, so
  // the sender's address must be read through this.
  this->messageId = messageId ? std::move(*messageId) : makeMessageId(this->from.email);
}

std::string OutgoingMessage::makeMessageId(std::string_view senderEmail) {
  return makeMessageIdHeader(senderEmail);
}

// Decodes the id as UTF-8 and rejects it at the first unsuitable character. Empty and malformed
// ids are refused as well.
bool OutgoingMessage::isSafeMessageId(std::string_view id) {
  const auto* p = reinterpret_cast<const uint8_t*>(id.data());
  // The length is capped at 1048576 to fit the int32 index of U8_NEXT. A longer id then differs
  // from its capped length and is refused on the next line.
  const auto n = static_cast<int32_t>(id.size() > (1u << 20) ? (1u << 20) : id.size());
  if (id.empty() || static_cast<size_t>(n) != id.size()) return false;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // A negative c means malformed UTF-8. U+200B and U+FEFF are invisible but lack the Unicode
    // white space property, so they are named separately.
    if (c < 0 || u_iscntrl(c) || u_isUWhiteSpace(c) || c == 0x200b || c == 0xfeff) return false;
  }
  return true;
}

OutgoingMessage OutgoingMessage::forDraft(const Draft& draft, const Account& account,
                                          const std::optional<Conversation>& conversation,
                                          const NorlStore& store, const Clock& clock) {
  Person from("", detail::lower(account.email));
  // The sender is checked along with the recipients, and since the first bad address is reported,
  // the order is sender, To, Cc.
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
    // Picks the newest message that has a usable Message-ID, even if a newer one without such an
    // id exists. On equal dates the one listed first stays. The pointer refers into messages,
    // which must stay unchanged while it is used.
    for (const Message& m : messages) {
      if (!m.messageIdHeader || !isSafeMessageId(*m.messageIdHeader)) continue;
      if (answered == nullptr || m.date > answered->date) answered = &m;
    }
    if (answered != nullptr) {
      const std::string& own = *answered->messageIdHeader;
      inReplyTo = own;
      // Leaves out the answered message's own id, which is appended last. Stored references a,
      // own, b thus become a, b, own.
      for (const std::string& r : answered->references)
        if (r != own && isSafeMessageId(r)) references.push_back(r);
      references.push_back(own);
    }
    // The draft's subject wins and the conversation's fills in for an empty one. Without a
    // conversation the draft's subject is used as it is, with no "Re: " added.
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
    // Looked up at the first agent path and reused for the rest, so a draft without agent paths
    // skips the lookup.
    if (!folders) folders = Workspace::agentFileFolders(store);
    // Stays empty when the check throws, so the comparison below turns that failure into the same
    // ProviderError as a changed path.
    std::string real;
    try {
      real = Workspace::checkedAgentAttachment(path, *folders);
    } catch (const WorkspaceError& e) {
      Log::mail.error("Cannot read attachment %{public}s: %{public}s", path, e.what());
    }
    // The checked path must equal the stored one; a difference means that the path now leads
    // elsewhere. A failed check was already logged in the catch block, so only a non-empty result
    // is logged here.
    if (real != path) {
      if (!real.empty())
        Log::mail.error("Cannot read attachment %{public}s: %{public}s", path, "a link on the way");
      throw ProviderError::failed("Cannot read the attachment " + lastComponent(path));
    }
    // The check and the open are separate steps; refusing links here covers one placed at the last
    // component in between.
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
