// The Gmail provider's on-demand work: loading bodies and attachments, pushing the owner's
// changes, label names, sending and server search.
#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include "core/models/Message.h"
#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/GmailProvider.h"
#include "providers/google/HttpSession.h"
#include "providers/google/PageTokens.h"
#include "providers/mime/Base64.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/mime/MessageBuilder.h"
#include "providers/mime/OutgoingMessage.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/MailIndex.h"

namespace norl::google {

namespace {

// "1", "1.2": a MIME part id rather than a Gmail attachment id.
bool isPartId(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(),
                                    [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string newUpperUUID() {
  return text::toUpper(newId());
}

}  // namespace

// ---- Loading ----

void GmailProvider::loadMessages(const Conversation& conversation, NorlStore& store) {
  try {
    const auto stored = store.children<Message>(conversation.id);
    const bool missing = std::any_of(stored.begin(), stored.end(), [&](const Message& m) {
      return !store.value(MailIndex::bodyKey(m.id));
    });
    if (!missing) return;
    (void)account(store);
    const uint64_t asked = changesSent();
    // One full fetch of the thread serves every message that lacks its body.
    const auto thread = api_->json<GmailThread>("GET", threadURL(conversation.providerThreadId),
                                                {{"format", "full"}}, std::nullopt,
                                                Units::threadFull, GoogleAPI::kMaxMailAnswerBytes);
    // A label unknown to the cache (none read yet since a start) is read, not dropped.
    bool unknownUserLabel = false;
    {
      std::lock_guard lock(labelLock_);
      for (const auto& m : thread.messages.value_or(std::vector<GmailMessage>{}))
        for (const auto& id : m.labelIds.value_or(std::vector<std::string>{}))
          unknownUserLabel =
              unknownUserLabel || (id.rfind("Label_", 0) == 0 && !labelsById_.contains(id));
    }
    if (unknownUserLabel) refreshLabels();
    SyncedThread synced = mapThread(thread);
    // The answer may have been made before a change the owner sent meanwhile reached Gmail; what
    // the store holds now has it, and the next sync brings what other devices did.
    if (changeSentSince(conversation.id, asked)) keepStoredState(synced, conversation.id, store);
    (void)ConversationWriter(accountId_, store).upsert(synced, conversation.id);
  } catch (...) {
    rethrowAsProviderError();
  }
}

std::string GmailProvider::downloadAttachment(std::string_view messageId,
                                              std::string_view attachmentId, NorlStore& store) {
  const auto found =
      AttachmentFiles::find(std::string(messageId), std::string(attachmentId), store);
  if (auto path = AttachmentFiles::existing(found.message, found.index, store)) return *path;
  try {
    const std::string id(attachmentId);
    if (isPartId(id)) return downloadPart(found.message, found.index, id, store);
    return downloadByAttachmentId(found.message, found.index, id, store);
  } catch (...) {
    rethrowAsProviderError();
  }
}

std::string GmailProvider::downloadPart(const Message& message, size_t index,
                                        const std::string& partId, NorlStore& store) {
  // A part known only by its position: the whole message is fetched to cut it out.
  const auto full =
      api_->json<GmailMessage>("GET", messageURL(message.providerMessageId), {{"format", "full"}},
                               std::nullopt, Units::messageFull, GoogleAPI::kMaxMailAnswerBytes);
  if (full.payload) {
    const mime::MIMEPart root = full.payload->toMIME();
    if (const mime::MIMEPart* part = AttachmentFiles::part(partId, root);
        part && !part->body.empty())
      return AttachmentFiles::save(part->body, message, index, store);
  }
  Log::mail.error("Gmail part %{public}s of %{public}s has no data", partId,
                  message.providerMessageId);
  throw ProviderError::failed("Attachment not found");
}

std::string GmailProvider::downloadByAttachmentId(const Message& message, size_t index,
                                                  const std::string& attachmentId,
                                                  NorlStore& store) {
  const auto body = api_->json<GmailAttachmentBody>(
      "GET",
      messageURL(message.providerMessageId) + "/attachments/" +
          GoogleAPI::encodePathSegment(attachmentId),
      {}, std::nullopt, Units::attachment, GoogleAPI::kMaxMailAnswerBytes);
  if (body.data) {
    const mime::Bytes bytes = mime::Base64::decodeLenient(*body.data);
    if (!bytes.empty() || body.size == 0)
      return AttachmentFiles::save(bytes, message, index, store);
  }
  Log::mail.error("Gmail attachment %{public}s came back without data", attachmentId);
  throw ProviderError::failed("Attachment not found");
}

// ---- Labels and changes ----

std::vector<std::string> GmailProvider::labelIds(const std::vector<std::string>& names,
                                                 bool create) {
  bool empty;
  {
    std::lock_guard lock(labelLock_);
    empty = labelsById_.empty();
  }
  if (empty) refreshLabels();

  // The cached owner's label of that name, and whether a system label has it.
  auto lookUp = [this](const std::string& wanted) {
    std::pair<std::optional<std::string>, bool> found{std::nullopt, false};
    std::lock_guard lock(labelLock_);
    for (const auto& [id, label] : labelsById_) {
      if (text::foldCase(label.name) != wanted) continue;
      if (label.type == "user") {
        found.first = id;
        break;
      }
      found.second = true;
    }
    return found;
  };

  std::vector<std::string> ids;
  for (const std::string& name : names) {
    const std::string wanted = text::foldCase(name);
    const auto [userMatch, systemName] = lookUp(wanted);
    if (userMatch) {
      ids.push_back(*userMatch);
      continue;
    }
    // A system label's name (INBOX, TRASH, SPAM ...) is neither used nor made as a label.
    if (!create || systemName) continue;
    GmailLabel request;
    request.name = name;
    GmailLabel created;
    try {
      // Safe to send again: a second one is refused as taken.
      const std::string labels = url("/labels");
      created = api_->decoded<GmailLabel>(
          api_->dataRepeatable("POST", labels, {}, GoogleAPI::body(request), Units::createLabel),
          labels);
    } catch (const GoogleHTTPError& e) {
      // Made elsewhere since the cache was filled (or by a request of ours whose answer was
      // lost): the label list has it now.
      if (e.status() != 409) throw;
      refreshLabels();
      const auto again = lookUp(wanted).first;
      if (!again) throw;
      ids.push_back(*again);
      continue;
    }
    if (!created.id) continue;
    if (!created.type) created.type = "user";
    ids.push_back(*created.id);
    std::lock_guard lock(labelLock_);
    labelsById_[*created.id] = std::move(created);
  }
  return ids;
}

namespace {

std::optional<uint64_t> historyNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Pages of label history read before a change: past them, the change goes unchecked.
constexpr int kCheckPages = 10;
// Pages of history a replay's pass reads once for all its changes.
constexpr int kPassPages = 100;
// Bases kept at most: past them, the oldest go (a change over one goes unchecked for it).
constexpr size_t kMaxBases = 2'000;

// The history number of a change mark (the prefix, then the number), or nothing.
std::optional<uint64_t> markNumber(const std::optional<std::string>& mark,
                                   std::string_view prefix) {
  if (!mark || !mark->starts_with(prefix)) return std::nullopt;
  return historyNumber(std::string_view(*mark).substr(prefix.size()));
}

}  // namespace

GmailProvider::RelabelBases GmailProvider::loadBases(NorlStore& store) const {
  // One "AFTER EXACT ON MESSAGE LABEL" a line; a line that does not read so is passed over.
  RelabelBases out;
  const auto text = store.value(changeBaseKey(accountId_));
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    std::vector<std::string_view> fields;
    while (fields.size() < 4) {
      const size_t space = line.find(' ');
      if (space == std::string_view::npos) break;
      fields.push_back(line.substr(0, space));
      line = line.substr(space + 1);
    }
    const auto after = fields.size() == 4 ? historyNumber(fields[0]) : std::nullopt;
    if (!after || line.empty()) continue;
    out[{std::string(fields[3]), std::string(line)}] = {*after, fields[1] == "1", fields[2] == "1"};
  }
  return out;
}

void GmailProvider::saveBases(RelabelBases bases, NorlStore& store) const {
  // Those no waiting change can still be made over: every change from now on is made over the
  // latest mark or a later one, and an own relabel found at or before it is known to the sync.
  std::optional<uint64_t> covered =
      markNumber(store.value(changeMarkKey(accountId_)), kHistoryMark);
  for (const auto& pending : store.all<PendingMailChange>()) {
    if (pending.accountId != accountId_) continue;
    auto older = [&](const std::optional<std::string>& since) {
      if (const auto n = markNumber(since, kHistoryMark); n && covered)
        covered = std::min(*covered, *n);
    };
    if (pending.read) older(pending.read->since);
    if (pending.archived) older(pending.archived->since);
    if (pending.trashed) older(pending.trashed->since);
    for (const auto& label : pending.labels) older(label.since);
  }
  if (covered)
    std::erase_if(bases,
                  [&](const auto& b) { return b.second.exact && b.second.after <= *covered; });
  if (bases.size() > kMaxBases) {
    std::vector<uint64_t> afters;
    for (const auto& [key, base] : bases) afters.push_back(base.after);
    std::nth_element(afters.begin(), afters.end() - kMaxBases, afters.end());
    const uint64_t floor = *(afters.end() - kMaxBases);
    std::erase_if(bases, [&](const auto& b) { return b.second.after < floor; });
  }
  if (bases.empty()) {
    store.setValue(std::nullopt, changeBaseKey(accountId_));
    return;
  }
  std::string text;
  for (const auto& [key, base] : bases)
    text += std::to_string(base.after) + (base.exact ? " 1 " : " 0 ") + (base.on ? "1 " : "0 ") +
            key.first + " " + key.second + "\n";
  store.setValue(text, changeBaseKey(accountId_));
}

std::optional<GmailProvider::LabelHistory> GmailProvider::readLabelHistory(
    const std::string& from, int pages,
    const std::function<bool(const std::string&, const std::string&)>& wanted) {
  LabelHistory out;
  PageTokens tokens("Gmail history", Log::mail, pages);
  for (;;) {
    Query q{{"startHistoryId", from},
            {"historyTypes", "labelAdded"},
            {"historyTypes", "labelRemoved"},
            {"maxResults", "500"}};
    if (tokens.current()) q.push_back({"pageToken", *tokens.current()});
    const auto page =
        api_->json<GmailHistoryList>("GET", url("/history"), q, std::nullopt, Units::history);
    if (page.history)
      for (const auto& record : *page.history) {
        const auto id = historyNumber(record.id);
        if (!id) continue;
        auto note = [&](const std::optional<std::vector<GmailHistoryLabel>>& list, bool on) {
          if (!list) return;
          for (const auto& l : *list)
            for (const auto& label : l.labelIds.value_or(std::vector<std::string>{}))
              if (wanted(l.message.id, label))
                out.touched[{l.message.id, label}].emplace_back(*id, on);
        };
        note(record.labelsAdded, true);
        note(record.labelsRemoved, false);
      }
    if (page.historyId) out.now = *page.historyId;
    bool more = false;
    try {
      more = tokens.next(page.nextPageToken);
    } catch (const ProviderError& e) {
      // More history than a change is worth reading: it goes as the owner made it.
      Log::mail.info("Gmail history since %{public}s not read to its end: %{public}s", from,
                     e.message());
      return std::nullopt;
    }
    if (!more) break;
  }
  return out;
}

GmailProvider::Pass* GmailProvider::pass() {
  return heldBy_.load() == std::this_thread::get_id() ? pass_.get() : nullptr;
}

const GmailProvider::LabelHistory* GmailProvider::passHistory(uint64_t from, NorlStore& store) {
  Pass* p = pass();
  if (!p) return nullptr;
  if (!p->historyTried) {
    p->historyTried = true;
    // From the oldest mark a waiting change of the account was made over (and the oldest own
    // relabel not yet found), so that every change of the pass is checked against this one read.
    uint64_t oldest = from;
    const Date now = clock_.now();
    for (const auto& pending : store.all<PendingMailChange>()) {
      if (pending.accountId != accountId_) continue;
      if (pending.nextAttemptAt && *pending.nextAttemptAt > now) continue;
      auto older = [&](const std::optional<std::string>& since) {
        if (const auto n = markNumber(since, kHistoryMark); n && *n > 0)
          oldest = std::min(oldest, *n);
      };
      if (pending.read) older(pending.read->since);
      if (pending.archived) older(pending.archived->since);
      if (pending.trashed) older(pending.trashed->since);
      for (const auto& label : pending.labels) older(label.since);
    }
    for (const auto& [key, base] : loadBases(store))
      if (!base.exact && base.after > 0) oldest = std::min(oldest, base.after);
    try {
      if (auto read =
              readLabelHistory(std::to_string(oldest), kPassPages,
                               [](const std::string&, const std::string&) { return true; })) {
        p->history = std::move(*read);
        p->historyFrom = oldest;
      }
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 404) throw;
      // Gmail keeps no history from the oldest: each change reads from its own mark.
      Log::mail.info("Gmail history %{public}s expired; changes read their own",
                     std::to_string(oldest));
    }
  }
  if (!p->historyFrom || *p->historyFrom > from) return nullptr;
  return &p->history;
}

std::optional<GmailProvider::ChangedLabels> GmailProvider::changedSince(
    const std::string& since, const std::vector<std::string>& messageIds,
    const std::vector<std::string>& labelIds, std::string& now, NorlStore& store) {
  std::lock_guard lock(ownLock_);
  auto bases = loadBases(store);
  const uint64_t sinceNumber = historyNumber(since).value_or(0);
  // Read from before Norl's own relabels not yet found in the history, so each is found
  // whichever side of `since` it lies.
  uint64_t start = sinceNumber;
  for (const auto& id : messageIds)
    for (const auto& label : labelIds) {
      const auto base = bases.find({id, label});
      if (base != bases.end() && !base->second.exact && base->second.after > 0)
        start = std::min(start, base->second.after);
    }
  auto wanted = [&](const std::string& message, const std::string& label) {
    return listed(messageIds, message) && listed(labelIds, label);
  };
  LabelHistory read;
  if (const LabelHistory* shared = passHistory(start, store)) {
    // The pass's one read serves: only what this change asks about.
    read.now = shared->now;
    for (const auto& id : messageIds)
      for (const auto& label : labelIds)
        if (const auto it = shared->touched.find({id, label}); it != shared->touched.end())
          read.touched.insert(*it);
  } else {
    for (;;) {
      const std::string from = start == sinceNumber ? since : std::to_string(start);
      try {
        auto got = readLabelHistory(from, kCheckPages, wanted);
        if (!got) return std::nullopt;
        read = std::move(*got);
        break;
      } catch (const GoogleHTTPError& e) {
        if (e.status() != 404) throw;
        if (start < sinceNumber) {
          // Gmail keeps no history from Norl's own older relabel: read from `since` alone.
          Log::mail.info("Gmail history %{public}s expired; read from %{public}s", from, since);
          start = sinceNumber;
          continue;
        }
        Log::mail.info("Gmail history %{public}s expired; a change goes unchecked", since);
        return std::nullopt;
      }
    }
  }
  if (!read.now.empty()) now = read.now;
  auto& touched = read.touched;
  ChangedLabels out;
  bool found = false;
  for (auto& [key, records] : touched) {
    std::sort(records.begin(), records.end());
    // What the history holds up to Norl's own latest relabel is known: the owner's change goes
    // over it. Only what comes after is another device's.
    uint64_t known = sinceNumber;
    const auto base = bases.find(key);
    if (base != bases.end()) {
      // Norl's own relabel was made over the history up to `after`: that much is known even when
      // the relabel left no record of its own (the label was so already).
      known = std::max(known, base->second.after);
      if (!base->second.exact) {
        // Norl's own relabel is the first record after the history it was made over that does
        // the same.
        for (const auto& [id, on] : records)
          if (id > base->second.after && on == base->second.on) {
            base->second = {id, true, on};
            found = true;
            break;
          }
      }
      if (base->second.exact) known = std::max(known, base->second.after);
    }
    for (const auto& [id, on] : records)
      if (id > known) out[key.first][key.second] = on;
  }
  if (found) saveBases(std::move(bases), store);
  return out;
}

void GmailProvider::keepShownBases(const FetchedThread& fetched, const Conversation& written,
                                   const std::string& after, NorlStore& store) {
  const auto read = historyNumber(after);
  // A thread written with its stored state kept shows no state Gmail answered.
  if (!read || fetched.kept) return;
  // Looked at under the bases' lock, which a change holds from its look at them to its own
  // relabel's: one sent since the read may have moved them past the answer already.
  std::lock_guard lock(ownLock_);
  if (changeSentSince(written.id, fetched.asked) || store.get<PendingMailChange>(written.id))
    return;
  std::optional<RelabelBases> bases;
  for (const auto& [id, state] : fetched.states) {
    const auto changed = historyNumber(state.first);
    if (!changed || *changed <= *read) continue;
    if (!bases) bases = loadBases(store);
    const auto& labels = state.second;
    std::set<std::string> asked(labels.begin(), labels.end());
    for (const char* system : {"UNREAD", "INBOX", "TRASH", "SPAM", "STARRED", "IMPORTANT"})
      asked.insert(system);
    for (const auto& label : asked) (*bases)[{id, label}] = {*changed, true, listed(labels, label)};
  }
  if (bases) saveBases(std::move(*bases), store);
}

void GmailProvider::noteOwnRelabel(const std::vector<std::string>& messageIds,
                                   const GmailModifyBody& body, const std::string& after,
                                   NorlStore& store) {
  // Made without a look at the history: nothing tells which record it is.
  const auto since = historyNumber(after);
  std::lock_guard lock(ownLock_);
  auto bases = loadBases(store);
  for (const auto& id : messageIds) {
    if (!since) {
      for (const auto* list : {&body.addLabelIds, &body.removeLabelIds})
        for (const auto& label : *list) bases.erase({id, label});
      continue;
    }
    for (const auto& label : body.addLabelIds) bases[{id, label}] = {*since, false, true};
    for (const auto& label : body.removeLabelIds) bases[{id, label}] = {*since, false, false};
  }
  saveBases(std::move(bases), store);
}

class GmailProvider::Held final : public MailProvider::HeldSession {
 public:
  explicit Held(GmailProvider& provider) : p_(provider) {
    p_.pass_ = std::make_unique<Pass>();
    p_.heldBy_.store(std::this_thread::get_id());
  }
  ~Held() override {
    p_.heldBy_.store(std::thread::id{});
    p_.pass_.reset();
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  GmailProvider& p_;
};

std::unique_ptr<MailProvider::HeldSession> GmailProvider::holdSession(NorlStore&) {
  // One replay at a time holds the pass; another thread's changes go as they come.
  if (heldBy_.load() != std::thread::id{}) return nullptr;
  return std::make_unique<Held>(*this);
}

std::vector<GmailProvider::Rider> GmailProvider::ridingAlong(const std::string& conversationId,
                                                             const GmailModifyBody& body,
                                                             NorlStore& store) {
  std::vector<Rider> out;
  Pass* p = pass();
  if (!p || !p->historyFrom || !p->grouped.insert({body.addLabelIds, body.removeLabelIds}).second)
    return out;
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto wantAdd = sorted(body.addLabelIds);
  const auto wantRemove = sorted(body.removeLabelIds);
  const Date now = clock_.now();
  for (const auto& pending : store.all<PendingMailChange>()) {
    if (pending.accountId != accountId_ || pending.id == conversationId) continue;
    if (pending.nextAttemptAt && *pending.nextAttemptAt > now) continue;
    const auto messages = store.children<Message>(pending.id);
    const auto sends = pending.sends(messages);
    if (sends.size() != 1) continue;
    const RemoteMailChange& other = sends.front();
    if (other.trashed || !other.messageIds || !other.since ||
        !other.since->starts_with(kHistoryMark))
      continue;
    // Exactly this relabel: labels it would have to make, or does not know, leave it alone.
    GmailModifyBody own;
    if (other.read) (*other.read ? own.removeLabelIds : own.addLabelIds).push_back("UNREAD");
    if (other.archived) (*other.archived ? own.removeLabelIds : own.addLabelIds).push_back("INBOX");
    const auto add = labelIds(other.addLabels, false);
    const auto remove = labelIds(other.removeLabels, false);
    if (add.size() != other.addLabels.size() || remove.size() != other.removeLabels.size())
      continue;
    own.addLabelIds.insert(own.addLabelIds.end(), add.begin(), add.end());
    own.removeLabelIds.insert(own.removeLabelIds.end(), remove.begin(), remove.end());
    if (sorted(own.addLabelIds) != wantAdd || sorted(own.removeLabelIds) != wantRemove) continue;
    Rider rider{pending.id, other, {}};
    for (const Message& m : messages)
      if (!m.providerMessageId.empty() && listed(*other.messageIds, m.id))
        rider.ids.push_back(m.providerMessageId);
    if (rider.ids.empty()) continue;
    // Only one Gmail holds unchanged since the owner's view, as the pass's one read tells (a
    // change it cannot tell of goes its own way).
    const auto since = historyNumber(other.since->substr(kHistoryMark.size()));
    if (!since || *since < *p->historyFrom) continue;
    std::vector<std::string> labels = own.addLabelIds;
    labels.insert(labels.end(), own.removeLabelIds.begin(), own.removeLabelIds.end());
    std::string read;
    const auto elsewhere =
        changedSince(other.since->substr(kHistoryMark.size()), rider.ids, labels, read, store);
    if (!elsewhere || !elsewhere->empty()) continue;
    out.push_back(std::move(rider));
  }
  return out;
}

uint64_t GmailProvider::changesSent() const {
  std::lock_guard lock(sentLock_);
  return sentCount_;
}

void GmailProvider::noteChangeSent(const std::string& conversationId) {
  std::lock_guard lock(sentLock_);
  sentAt_[conversationId] = ++sentCount_;
}

bool GmailProvider::changeSentSince(const std::string& conversationId, uint64_t count) const {
  std::lock_guard lock(sentLock_);
  const auto it = sentAt_.find(conversationId);
  return it != sentAt_.end() && it->second > count;
}

void GmailProvider::apply(const RemoteMailChange& change, const Conversation& conversation,
                          NorlStore& store, std::stop_token stop) {
  if (change.isEmpty()) return;
  // Without a stop of its own, a scope the caller opened holds.
  std::optional<HttpSession::StopScope> stopping;
  if (stop.stop_possible()) stopping.emplace(stop);
  // Before the request leaves and once it is answered: a thread fetch under way at either time
  // may answer with what Gmail held before it.
  noteChangeSent(conversation.id);
  struct Answered {
    GmailProvider& provider;
    const std::string& id;
    ~Answered() { provider.noteChangeSent(id); }
  } answered{*this, conversation.id};
  // Gmail's ids of the messages the change was made on: a reply that came since stays as it is.
  std::optional<std::vector<std::string>> ids;
  if (change.messageIds) {
    ids.emplace();
    for (const auto& m : store.children<Message>(conversation.id))
      if (!m.providerMessageId.empty() &&
          std::find(change.messageIds->begin(), change.messageIds->end(), m.id) !=
              change.messageIds->end())
        ids->push_back(m.providerMessageId);
    if (ids->empty()) return;
  }
  // The labels the change puts on or takes off (the read, archive and trash are made of system
  // labels): a message another device changed one of since the state the owner saw keeps what
  // that device did.
  ChangedLabels elsewhere;
  std::vector<std::string> checked;
  // The owner's labels the change takes off (another device's put on any message shows).
  std::set<std::string> removing;
  std::string after;
  bool historyChecked = false;
  if (ids && change.since && change.since->starts_with(kHistoryMark)) {
    after = change.since->substr(kHistoryMark.size());
    try {
      if (change.read) checked.push_back("UNREAD");
      if (change.archived) checked.push_back("INBOX");
      if (change.trashed) checked.push_back("TRASH");
      if (!change.addLabels.empty() || !change.removeLabels.empty()) {
        for (auto& id : labelIds(change.addLabels, true)) checked.push_back(std::move(id));
        for (auto& id : labelIds(change.removeLabels, false)) {
          removing.insert(id);
          checked.push_back(std::move(id));
        }
      }
      std::string now = after;
      if (auto changed = changedSince(after, *ids, checked, now, store)) {
        elsewhere = std::move(*changed);
        after = now;
        historyChecked = true;
      }
    } catch (const GoogleHTTPError& e) {
      // A thread deleted for good meanwhile is settled below, as for the change itself.
      if (e.status() != 404) rethrowAsProviderError();
    } catch (...) {
      rethrowAsProviderError();
    }
  }
  auto changedElsewhere = [&](const std::string& id, const std::string& label) {
    const auto it = elsewhere.find(id);
    return it != elsewhere.end() && it->second.count(label) > 0;
  };
  auto attempt = [&] {
    GmailModifyBody body;
    if (change.read) (*change.read ? body.removeLabelIds : body.addLabelIds).push_back("UNREAD");
    if (change.archived)
      (*change.archived ? body.removeLabelIds : body.addLabelIds).push_back("INBOX");
    // Both look-ups run even for empty lists: the first change fills an empty label cache.
    for (auto& id : labelIds(change.addLabels, true)) body.addLabelIds.push_back(std::move(id));
    for (auto& id : labelIds(change.removeLabels, false))
      body.removeLabelIds.push_back(std::move(id));
    if (ids) {
      // The messages by what each is to get: a message changed elsewhere loses those labels.
      std::map<std::pair<std::vector<std::string>, std::vector<std::string>>,
               std::vector<std::string>>
          groups;
      for (const auto& id : *ids) {
        GmailModifyBody own = body;
        for (auto* list : {&own.addLabelIds, &own.removeLabelIds})
          std::erase_if(*list,
                        [&](const std::string& label) { return changedElsewhere(id, label); });
        groups[{own.addLabelIds, own.removeLabelIds}].push_back(id);
      }
      for (const auto& [labels, own] : groups) {
        if (labels.first.empty() && labels.second.empty()) continue;
        GmailModifyBody part;
        part.addLabelIds = labels.first;
        part.removeLabelIds = labels.second;
        // In a replay, the other waiting changes that make the same relabel go along.
        std::vector<Rider> riders;
        if (historyChecked && !change.trashed && labels.first == body.addLabelIds &&
            labels.second == body.removeLabelIds)
          riders = ridingAlong(conversation.id, part, store);
        std::vector<std::string> members = own;
        for (const Rider& rider : riders)
          members.insert(members.end(), rider.ids.begin(), rider.ids.end());
        for (size_t from = 0; from < members.size(); from += kMaxBatchModifyIds) {
          part.ids = std::vector<std::string>(
              members.begin() + static_cast<std::ptrdiff_t>(from),
              members.begin() +
                  static_cast<std::ptrdiff_t>(std::min(members.size(), from + kMaxBatchModifyIds)));
          // Noted before it goes: Gmail may act on it and the answer be lost (or Norl end),
          // and its history records must still read as Norl's own.
          noteOwnRelabel(*part.ids, part, after, store);
          (void)api_->data("POST", url("/messages/batchModify"), {}, GoogleAPI::body(part),
                           "application/json", Units::batchModify);
        }
        // Each change that went along is taken now, as its own turn would have it.
        for (const Rider& rider : riders) {
          noteChangeSent(rider.conversationId);
          settleCarriedChange(store, rider.conversationId, rider.change);
        }
      }
    } else if (!body.addLabelIds.empty() || !body.removeLabelIds.empty()) {
      (void)api_->data("POST", threadURL(conversation.providerThreadId) + "/modify", {},
                       GoogleAPI::body(body), "application/json", Units::modify);
    }
    if (change.trashed) {
      const char* verb = *change.trashed ? "/trash" : "/untrash";
      GmailModifyBody trash;
      (*change.trashed ? trash.addLabelIds : trash.removeLabelIds).push_back("TRASH");
      if (ids) {
        // Only the messages the owner saw, never the thread: a reply that reached Gmail since,
        // even between the history read and this request, stays where it is.
        std::vector<std::string> own;
        for (const auto& id : *ids)
          if (!changedElsewhere(id, "TRASH")) own.push_back(id);
        if (!own.empty()) noteOwnRelabel(own, trash, after, store);
        if (own.size() * Units::messageTrash <= static_cast<size_t>(Units::batchModify)) {
          for (const auto& id : own)
            (void)api_->data("POST", messageURL(id) + verb, {}, std::nullopt, "application/json",
                             Units::messageTrash);
        } else {
          // Many messages: one batchModify of the trash label costs less than a call each.
          for (size_t from = 0; from < own.size(); from += kMaxBatchModifyIds) {
            trash.ids = std::vector<std::string>(
                own.begin() + static_cast<std::ptrdiff_t>(from),
                own.begin() +
                    static_cast<std::ptrdiff_t>(std::min(own.size(), from + kMaxBatchModifyIds)));
            (void)api_->data("POST", url("/messages/batchModify"), {}, GoogleAPI::body(trash),
                             "application/json", Units::batchModify);
          }
        }
      } else {
        (void)api_->data("POST", threadURL(conversation.providerThreadId) + verb, {}, std::nullopt,
                         "application/json", Units::trash);
      }
    }
  };
  try {
    try {
      attempt();
    } catch (const GoogleHTTPError& e) {
      const bool labels = !change.addLabels.empty() || !change.removeLabels.empty();
      if (e.status() != 400 || !labels || !e.message().starts_with("Invalid label")) throw;
      // A label deleted at Gmail since its id was read: the list read again (one to add is
      // made anew), and the change tried once more.
      refreshLabels();
      attempt();
    }
  } catch (const GoogleHTTPError& e) {
    // Deleted for good meanwhile: nothing is left to change, and the next sync drops it.
    if (e.status() == 404) {
      Log::mail.info("A change to %{public}s found it gone at Gmail", conversation.id);
      return;
    }
    rethrowAsProviderError();
  } catch (...) {
    rethrowAsProviderError();
  }
  if (elsewhere.empty()) return;
  // What Gmail holds for the messages changed elsewhere, shown: the latest state of each label.
  Log::mail.info("%ld messages changed at Gmail since the owner's change; left as they are",
                 static_cast<long>(elsewhere.size()));
  // Whether every message of the change had the label changed elsewhere; `any`: whether one of
  // those has it on now.
  auto state = [&](const std::string& label, bool& any) {
    any = false;
    size_t count = 0;
    for (const auto& id : *ids) {
      const auto it = elsewhere.find(id);
      if (it == elsewhere.end() || !it->second.count(label)) continue;
      ++count;
      any = any || it->second.at(label);
    }
    return count == ids->size();
  };
  (void)store.update<Conversation>(conversation.id, [&](Conversation& c) {
    bool any = false;
    if (change.read) {
      const bool whole = state("UNREAD", any);
      if (*change.read && any) c.unread = true;
      if (!*change.read && whole && !any) c.unread = false;
    }
    if (change.archived) {
      const bool whole = state("INBOX", any);
      if (*change.archived && any) c.archived = false;
      if (!*change.archived && whole && !any) c.archived = true;
    }
    for (const auto& label : checked) {
      if (label == "UNREAD" || label == "INBOX" || label == "TRASH") continue;
      // As read and archive: a label another device put on any message shows, and one it took
      // off shows gone only when no message keeps it.
      const bool whole = state(label, any);
      if (removing.contains(label) ? !any : !whole || any) continue;
      std::optional<std::string> name;
      {
        std::lock_guard lock(labelLock_);
        if (const auto it = labelsById_.find(label); it != labelsById_.end())
          name = it->second.name;
      }
      if (!name) continue;
      std::erase(c.labels, *name);
      if (any) c.labels.push_back(*name);
      std::sort(c.labels.begin(), c.labels.end());
    }
    if (change.trashed) {
      const bool whole = state("TRASH", any);
      if (*change.trashed && whole && !any) c.trashed = false;
      if (!*change.trashed && any) c.trashed = true;
    }
  });
}

// ---- Sending ----

Message GmailProvider::send(const Draft& draft, NorlStore& store) {
  try {
    const Account a = account(store);
    std::optional<Conversation> conversation;
    if (draft.conversationId) conversation = store.get<Conversation>(*draft.conversationId);
    const mime::OutgoingMessage outgoing =
        mime::OutgoingMessage::forDraft(draft, a, conversation, store, clock_);
    const mime::Bytes bytes = mime::MessageBuilder::build(outgoing, newUpperUUID());

    GmailSendBody request;
    request.raw = mime::Base64::urlEncode(bytes);
    if (conversation) request.threadId = conversation->providerThreadId;
    // Never sent twice: a failure after the request left may still have delivered it, and then
    // the sent mail holds it.
    std::string answer;
    try {
      answer = api_->dataOnce("POST", url("/messages/send"), GoogleAPI::body(request),
                              "application/json", Units::send, std::string(kMaybeSent));
    } catch (const GoogleHTTPError& e) {
      if (e.status() < 500 || e.status() > 599) throw;
      if (auto found = sentDespiteFault(outgoing.messageId, store)) return std::move(*found);
      throw;
    } catch (const ProviderError& e) {
      if (e.code() != ProviderError::Case::failed || e.message() != kMaybeSent) throw;
      if (auto found = sentDespiteFault(outgoing.messageId, store)) return std::move(*found);
      throw;
    }

    // Accepted by Gmail; an answer that does not read does not make it unsent.
    std::optional<GmailSent> sent;
    try {
      sent = decodeJson<GmailSent>(answer);
    } catch (const DecodeError& e) {
      Log::mail.error("Sent a message but cannot read Gmail's answer: %{public}s", e.what());
    }

    std::string messageIdHeader = outgoing.messageId;
    if (sent)
      if (auto stored = sentMessageId(*sent)) messageIdHeader = *stored;

    const std::optional<std::string> threadId =
        sent ? std::optional(sent->threadId)
             : (conversation ? std::optional(conversation->providerThreadId) : std::nullopt);
    std::string conversationId;
    // Gmail threads a reply only when its subject matches: a send that comes back in another
    // thread belongs to that thread's conversation, never to the one asked for (whose next sync
    // would then be written from the other thread).
    if (conversation && threadId == conversation->providerThreadId)
      conversationId = conversation->id;
    else if (auto known =
                 threadId ? MailIndex::conversationId(store, accountId_, *threadId) : std::nullopt)
      conversationId = *known;
    else
      conversationId = newId();
    if (threadId) store.setValue(conversationId, MailIndex::threadKey(accountId_, *threadId));

    // The sent message keeps its attachments, numbered as the MIME parts the builder wrote
    // (the text first), so a download cuts them out of the sent message.
    std::vector<AttachmentRef> attachments;
    for (size_t i = 0; i < outgoing.attachments.size(); ++i) {
      const auto& file = outgoing.attachments[i];
      AttachmentRef ref;
      ref.id = std::to_string(i + 1);
      ref.filename = file.filename;
      ref.mimeType = file.mimeType;
      ref.size = static_cast<int64_t>(file.data.size());
      attachments.push_back(std::move(ref));
    }

    Message m(newId(), conversationId, accountId_, sent ? sent->id : std::string(), messageIdHeader,
              outgoing.references, outgoing.from, outgoing.to, outgoing.cc, outgoing.date,
              outgoing.subject, outgoing.text, std::nullopt, std::move(attachments), true,
              std::nullopt);
    m.providerThreadId = threadId;
    return m;
  } catch (...) {
    rethrowAsProviderError();
  }
}

std::optional<Message> GmailProvider::sentDespiteFault(const std::string& messageIdHeader,
                                                       NorlStore& store) {
  try {
    auto lookup = findSentMessage(messageIdHeader, store);
    if (lookup.outcome == SentMailLookup::Outcome::found && lookup.message) {
      Log::mail.info("A send failed at Gmail but %{public}s is in the sent mail",
                     lookup.message->providerMessageId);
      return std::move(lookup.message);
    }
  } catch (const std::exception& e) {
    Log::mail.error("Could not look for a failed send in the sent mail: %{public}s", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> GmailProvider::sentMessageId(const GmailSent& sent) {
  try {
    const auto m = api_->json<GmailMessage>(
        "GET", messageURL(sent.id), {{"format", "metadata"}, {"metadataHeaders", "Message-ID"}},
        std::nullopt, Units::messageMetadata);
    return m.payload ? mime::MailEnvelope(m.payload->mimeHeaders()).messageId : std::nullopt;
  } catch (const std::exception& e) {
    Log::mail.error("Sent %{public}s but could not read its Message-ID: %{public}s", sent.id,
                    e.what());
    return std::nullopt;
  }
}

// ---- Search ----

std::vector<std::string> GmailProvider::serverSearch(std::string_view query, NorlStore& store) {
  try {
    (void)account(store);
    const auto list = api_->json<GmailMessageList>(
        "GET", url("/messages"), {{"q", std::string(query)}, {"maxResults", "50"}}, std::nullopt,
        Units::messageList);
    std::vector<std::string> threads;
    if (list.messages)
      for (const auto& m : *list.messages)
        if (std::find(threads.begin(), threads.end(), m.threadId) == threads.end())
          threads.push_back(m.threadId);
    if (threads.size() > static_cast<size_t>(searchThreadLimit)) threads.resize(searchThreadLimit);
    return *fetchAndWrite(threads, store, nullptr);
  } catch (...) {
    rethrowAsProviderError();
  }
}

// ---- Sent mail look-up ----

SentMailLookup GmailProvider::findSentMessage(std::string_view messageIdHeader, NorlStore& store) {
  // Gmail's rfc822msgid: operator takes the id without its angle brackets.
  std::string_view id = messageIdHeader;
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  // A word break inside the id would turn the query into something else.
  if (id.empty() || id.find_first_of(" \t\r\n\"()") != std::string_view::npos)
    return SentMailLookup::notKnown();
  try {
    (void)account(store);
    const auto list = api_->json<GmailMessageList>(
        "GET", url("/messages"),
        {{"q", "in:sent rfc822msgid:" + std::string(id)}, {"maxResults", "1"}}, std::nullopt,
        Units::messageList);
    if (!list.messages || list.messages->empty()) return SentMailLookup::notFound();
    const GmailMessageRef hit = list.messages->front();
    const auto conversation = syncThread(hit.threadId, store, true);
    if (conversation)
      for (auto& m : store.children<Message>(conversation->id))
        if (m.providerMessageId == hit.id) return SentMailLookup::found(std::move(m));
    // Listed as sent but not kept by the thread writer: its copy cannot be handed back.
    Log::mail.error("Message %{public}s is in the sent mail but could not be stored", hit.id);
    return SentMailLookup::notKnown();
  } catch (...) {
    rethrowAsProviderError();
  }
}

}  // namespace norl::google
