#include "providers/google/GmailProvider.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/models/Conversation.h"
#include "core/models/Message.h"
#include "core/models/PendingMailChange.h"
#include "core/store/NorlStore.h"
#include "core/sync/PendingChanges.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/PageTokens.h"
#include "providers/mime/HTMLText.h"
#include "providers/mime/MIMEContent.h"
#include "providers/mime/MailEnvelope.h"
#include "providers/support/AttachmentFiles.h"
#include "providers/support/ConversationWriter.h"
#include "providers/support/IngestBatch.h"
#include "providers/support/MailIndex.h"

namespace norl::google {

namespace {

// Thread ids in the order first met, each once.
struct OrderedIds {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  void add(const std::string& id) {
    if (seen.insert(id).second) list.push_back(id);
  }
};

// internalDate: the whole text a decimal number of milliseconds.
std::optional<Date> millisecondsDate(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  const char first = text->front();
  if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '-' || first == '+' ||
        first == '.'))
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double ms = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || !std::isfinite(ms)) return std::nullopt;
  return dateFromSeconds(ms / 1000);
}

bool hasLabel(const std::optional<std::vector<std::string>>& labels, std::string_view id) {
  if (!labels) return false;
  for (const auto& l : *labels)
    if (l == id) return true;
  return false;
}

bool isUserLabel(const GmailLabel& label) {
  return label.type == "user";
}

}  // namespace

GmailProvider::GmailProvider(std::string accountId, std::shared_ptr<const GoogleAPI> api,
                             std::string baseURL, const Clock& clock)
    : accountId_(std::move(accountId)),
      api_(std::move(api)),
      base_(std::move(baseURL)),
      clock_(clock),
      labelsReadAt_(clock.now()) {}

std::string GmailProvider::threadURL(std::string_view threadId) const {
  return base_ + "/threads/" + GoogleAPI::encodePathSegment(threadId);
}

std::string GmailProvider::messageURL(std::string_view messageId) const {
  return base_ + "/messages/" + GoogleAPI::encodePathSegment(messageId);
}

Account GmailProvider::account(const NorlStore& store) const {
  if (auto a = store.get<Account>(accountId_)) return *a;
  Log::mail.error("Gmail provider has no account %{public}s", accountId_);
  throw ProviderError::failed("Account not found");
}

std::map<std::string, GmailLabel> GmailProvider::cachedLabels() const {
  std::lock_guard lock(labelLock_);
  return labelsById_;
}

// ---- Sync ----

void GmailProvider::sync(NorlStore& store, bool full, std::stop_token stop) {
  const HttpSession::StopScope stopping(stop);
  // The owner's sends, changes and body loads go before the pass's fetches.
  const QuotaThrottle::Background background;
  try {
    const Account a = account(store);
    if (!full && a.syncCursor)
      incrementalSync(store, *a.syncCursor, stop);
    else
      fullSync(store, stop);
    if (!stop.stop_requested()) keepLabelNames(store);
  } catch (...) {
    rethrowAsProviderError();
  }
}

namespace {

std::optional<GmailProvider::FullSyncProgress> readProgress(const NorlStore& store,
                                                            const std::string& key) {
  const auto text = store.value(key);
  if (!text) return std::nullopt;
  try {
    const nlohmann::json j = parseJsonText(*text);
    GmailProvider::FullSyncProgress p;
    p.historyId = j.at("historyId").get<std::string>();
    p.threadIds = j.at("threadIds").get<std::vector<std::string>>();
    p.written = std::min(j.at("written").get<size_t>(), p.threadIds.size());
    if (const auto c = j.find("checkedThrough"); c != j.end() && c->is_string())
      p.checkedThrough = c->get<std::string>();
    p.startedAt = j.at("startedAt").get<double>();
    return p;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable: the full sync starts over
  }
}

}  // namespace

void GmailProvider::saveProgress(NorlStore& store, const FullSyncProgress& p) const {
  nlohmann::json j{{"historyId", p.historyId},
                   {"threadIds", p.threadIds},
                   {"written", p.written},
                   {"startedAt", p.startedAt}};
  if (p.checkedThrough) j["checkedThrough"] = *p.checkedThrough;
  (void)store.setValue(j.dump(), fullSyncKey(accountId_));
}

void GmailProvider::fullSync(NorlStore& store, const std::stop_token& stop) {
  const double now = toSeconds(clock_.now());
  auto progress = readProgress(store, fullSyncKey(accountId_));
  // Gmail keeps a week of history at least: a pass begun longer ago might save a cursor that has
  // expired, so it starts over instead.
  if (progress && !(now >= progress->startedAt && now - progress->startedAt < progressLifetime))
    progress.reset();
  if (progress) {
    refreshLabels();
    Log::mail.info("Gmail full sync of %ld threads for %{public}s goes on after %ld",
                   static_cast<long>(progress->threadIds.size()), accountId_,
                   static_cast<long>(progress->written));
  } else {
    progress = listThreads();
    progress->startedAt = now;
    Log::mail.info("Gmail full sync of %ld threads for %{public}s",
                   static_cast<long>(progress->threadIds.size()), accountId_);
  }
  FullSyncProgress& p = *progress;
  saveProgress(store, p);

  const std::vector<std::string> listed = p.threadIds;
  const size_t before = p.written;
  const std::vector<std::string> rest(listed.begin() + static_cast<std::ptrdiff_t>(before),
                                      listed.end());
  // A thread written with its stored state kept may hide another device's change from before the
  // history id: it goes to the end of the list, still to be read.
  std::set<std::string> again;
  auto groupWritten = [&](size_t done, const std::vector<std::string>& kept) {
    again.insert(kept.begin(), kept.end());
    std::vector<std::string> ids;
    std::vector<std::string> tail;
    for (size_t i = 0; i < listed.size(); ++i)
      (i >= before && i < before + done && again.contains(listed[i]) ? tail : ids)
          .push_back(listed[i]);
    p.written = before + done - tail.size();
    ids.insert(ids.end(), tail.begin(), tail.end());
    p.threadIds = std::move(ids);
    saveProgress(store, p);
  };
  const bool finished = fetchAndWrite(rest, store, &stop, groupWritten, p.historyId).has_value();
  // Stopped: what was written stays, and the next pass goes on from there.
  if (!finished || !checkUnlisted(store, p, stop)) return;
  if (p.written < p.threadIds.size()) {
    // The history id stays unsaved, as an incremental sync leaves its cursor: the next pass reads
    // those threads again before it moves on.
    saveProgress(store, p);
    Log::mail.info("Gmail full sync for %{public}s reads %ld threads again at its next pass",
                   accountId_, static_cast<long>(p.threadIds.size() - p.written));
    return;
  }
  saveCursor(store, p.historyId);
}

GmailProvider::FullSyncProgress GmailProvider::listThreads() {
  // The cursor is taken before anything is listed, so what changes meanwhile comes with the
  // next incremental sync.
  const auto profile =
      api_->json<GmailProfile>("GET", url("/profile"), {}, std::nullopt, Units::profile);
  refreshLabels();

  OrderedIds ids;
  PageTokens inbox("the inbox", Log::mail);
  for (;;) {
    const int room = inboxThreadLimit - static_cast<int>(ids.list.size());
    Query q{{"labelIds", "INBOX"}, {"maxResults", std::to_string(std::min(100, room))}};
    if (inbox.current()) q.push_back({"pageToken", *inbox.current()});
    const auto page =
        api_->json<GmailThreadList>("GET", url("/threads"), q, std::nullopt, Units::threadList);
    if (page.threads)
      for (const auto& t : *page.threads) ids.add(t.id);
    if (static_cast<int>(ids.list.size()) >= inboxThreadLimit || !inbox.next(page.nextPageToken))
      break;
  }

  PageTokens sent("the sent mail", Log::mail);
  for (;;) {
    Query q{{"labelIds", "SENT"},
            {"q", "newer_than:" + std::to_string(sentDays) + "d"},
            {"maxResults", "100"}};
    if (sent.current()) q.push_back({"pageToken", *sent.current()});
    const auto page =
        api_->json<GmailThreadList>("GET", url("/threads"), q, std::nullopt, Units::threadList);
    if (page.threads)
      for (const auto& t : *page.threads) ids.add(t.id);
    if (!sent.next(page.nextPageToken)) break;
  }
  FullSyncProgress p;
  p.historyId = profile.historyId;
  p.threadIds = std::move(ids.list);
  return p;
}

bool GmailProvider::checkUnlisted(NorlStore& store, FullSyncProgress& p,
                                  const std::stop_token& stop) {
  // Stored threads the listing left out (archived, trashed or deleted elsewhere while no history
  // could tell) are read again by ids and labels only, and rewritten only where they differ.
  const std::unordered_set<std::string> listed(p.threadIds.begin(), p.threadIds.end());
  std::vector<std::pair<std::string, Conversation>> unlisted;
  for (auto& c : store.children<Conversation>(accountId_))
    if (!listed.contains(c.providerThreadId) &&
        (!p.checkedThrough || c.providerThreadId > *p.checkedThrough))
      unlisted.emplace_back(c.providerThreadId, std::move(c));
  // In id order, so that a pass taken up again knows which it has done.
  std::sort(unlisted.begin(), unlisted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (unlisted.empty()) return true;
  Log::mail.info("Gmail checks %ld stored threads the listing left out for %{public}s",
                 static_cast<long>(unlisted.size()), accountId_);

  size_t sinceSaved = 0;
  try {
    for (const auto& [threadId, conversation] : unlisted) {
      if (stop.stop_requested()) {
        saveProgress(store, p);
        return false;
      }
      bool changed = true;
      try {
        const auto thread =
            api_->json<GmailThread>("GET", threadURL(threadId), {{"format", "minimal"}},
                                    std::nullopt, Units::threadMinimal);
        changed = !stillMatches(thread, conversation, store);
        if (changed) {
          FetchedThread fetched = fetchThread(threadId, store, false);
          if (const auto written = writeThread(fetched, store, nullptr))
            keepShownBases(fetched, *written, p.historyId, store);
          // Read again before the pass is done, as a listed thread kept so is.
          if (fetched.kept) p.threadIds.push_back(threadId);
        }
      } catch (const GoogleHTTPError& e) {
        if (e.status() != 404) throw;
        FetchedThread gone{threadId, std::nullopt, true};
        (void)writeThread(gone, store, nullptr);
      }
      p.checkedThrough = threadId;
      if (changed || ++sinceSaved >= fetchGroup) {
        saveProgress(store, p);
        sinceSaved = 0;
      }
    }
  } catch (...) {
    saveProgress(store, p);
    throw;
  }
  return true;
}

bool GmailProvider::stillMatches(const GmailThread& thread, const Conversation& conversation,
                                 const NorlStore& store) const {
  // What the conversation writer would make of the thread, from its messages' ids and labels.
  std::set<std::string> serverIds;
  std::set<std::string> labels;
  bool unread = false;
  if (thread.messages)
    for (const GmailMessage& m : *thread.messages) {
      if (hasLabel(m.labelIds, "DRAFT")) continue;
      serverIds.insert(m.id);
      if (m.labelIds) labels.insert(m.labelIds->begin(), m.labelIds->end());
      unread = unread || hasLabel(m.labelIds, "UNREAD");
    }
  std::set<std::string> storedIds;
  bool allMine = true;
  for (const Message& m : store.children<Message>(conversation.id)) {
    storedIds.insert(m.providerMessageId);
    allMine = allMine && m.isFromMe;
  }
  if (serverIds != storedIds) return false;
  const bool archived = !labels.contains("INBOX");
  // The writer keeps the owner's own threads in the inbox unless both sides archived them.
  if ((allMine ? archived && conversation.archived : archived) != conversation.archived)
    return false;
  if (labels.contains("TRASH") != conversation.trashed || unread != conversation.unread)
    return false;
  std::vector<std::string> names;
  {
    std::lock_guard lock(labelLock_);
    for (const auto& id : labels)
      if (auto it = labelsById_.find(id); it != labelsById_.end() && isUserLabel(it->second))
        names.push_back(it->second.name);
  }
  std::vector<std::string> stored = conversation.labels;
  std::sort(names.begin(), names.end());
  std::sort(stored.begin(), stored.end());
  return names == stored;
}

std::optional<std::vector<std::string>> GmailProvider::fetchAndWrite(
    const std::vector<std::string>& threadIds, NorlStore& store, const std::stop_token* stop,
    const std::function<void(size_t, const std::vector<std::string>&)>& groupWritten,
    const std::optional<std::string>& shownAfter) {
  // Threads are fetched a group at a time and each group written in one batch, every thread
  // all-or-nothing in it. Whatever ends the loop (a stop, a failed request), the threads
  // fetched before it are written, as they were when each was written on arrival.
  ConversationWriter writer(accountId_, store);
  IngestBatch batch(writer, store);
  std::vector<FetchedThread> group;
  std::vector<std::string> conversations;
  size_t done = 0;
  auto writeGroup = [&] {
    std::vector<FetchedThread> fetched = std::exchange(group, {});
    std::vector<std::pair<const FetchedThread*, Conversation>> written;
    std::vector<std::string> kept;
    for (FetchedThread& f : fetched) {
      if (auto c = writeThread(f, store, &batch)) {
        conversations.push_back(c->id);
        written.emplace_back(&f, std::move(*c));
      }
      if (f.kept) kept.push_back(f.id);
    }
    batch.flush();
    // Once the batch has let go of the store: a change holds the bases' lock while it writes.
    if (shownAfter)
      for (const auto& [f, c] : written) keepShownBases(*f, c, *shownAfter, store);
    done += fetched.size();
    if (groupWritten && !fetched.empty()) groupWritten(done, kept);
  };
  for (const auto& id : threadIds) {
    if (stop && stop->stop_requested()) {
      writeGroup();
      return std::nullopt;
    }
    try {
      group.push_back(fetchThread(id, store, true));
    } catch (...) {
      writeGroup();
      throw;
    }
    if (group.size() >= fetchGroup) writeGroup();
  }
  writeGroup();
  return conversations;
}

void GmailProvider::incrementalSync(NorlStore& store, const std::string& since,
                                    const std::stop_token& stop) {
  std::string latest = since;
  OrderedIds ids;
  // Threads some history reference may bring in: one of its messages carries INBOX or SENT, or
  // its labels were not given. The others are fetched only when a conversation holds them.
  std::unordered_set<std::string> wanted;
  // Threads whose messages came or went: fetched. The others only changed labels, which the
  // records give: a stored conversation takes them without a fetch where they tell enough.
  std::unordered_set<std::string> changedMessages;
  RelabelledThreads relabelled;
  auto note = [&](const GmailMessageRef& m) {
    ids.add(m.threadId);
    if (!m.labelIds || hasLabel(m.labelIds, "INBOX") || hasLabel(m.labelIds, "SENT"))
      wanted.insert(m.threadId);
  };
  auto noteLabels = [&](const GmailMessageRef& m) {
    note(m);
    if (!m.labelIds)
      changedMessages.insert(m.threadId);
    else  // the later record holds the later labels
      relabelled[m.threadId][m.id] = *m.labelIds;
  };
  // The history's records give each message's labels as they were then: a change the owner
  // sends while they are on their way may be newer.
  const uint64_t asked = changesSent();
  PageTokens pages("Gmail history", Log::mail);
  try {
    for (;;) {
      Query q{{"startHistoryId", since},          {"historyTypes", "messageAdded"},
              {"historyTypes", "messageDeleted"}, {"historyTypes", "labelAdded"},
              {"historyTypes", "labelRemoved"},   {"maxResults", "500"}};
      if (pages.current()) q.push_back({"pageToken", *pages.current()});
      const auto page =
          api_->json<GmailHistoryList>("GET", url("/history"), q, std::nullopt, Units::history);
      if (page.history) {
        for (const auto& record : *page.history) {
          if (record.messagesAdded)
            for (const auto& m : *record.messagesAdded) {
              note(m.message);
              changedMessages.insert(m.message.threadId);
            }
          // Mail deleted for good: its conversation is read again, and goes when nothing is left.
          if (record.messagesDeleted)
            for (const auto& m : *record.messagesDeleted) {
              ids.add(m.message.threadId);
              changedMessages.insert(m.message.threadId);
            }
          if (record.labelsAdded)
            for (const auto& l : *record.labelsAdded) noteLabels(l.message);
          if (record.labelsRemoved)
            for (const auto& l : *record.labelsRemoved) noteLabels(l.message);
        }
      }
      if (page.historyId) latest = *page.historyId;
      if (!pages.next(page.nextPageToken)) break;
    }
  } catch (const GoogleHTTPError& e) {
    if (e.status() != 404) throw;
    Log::mail.info("Gmail history %{public}s expired for %{public}s", since, accountId_);
    throw ProviderError::cursorExpired();
  }

  // A thread written with its stored state kept may hide another device's change the history
  // told of: the cursor stays, and the next sync reads that history again.
  bool kept = false;
  for (const auto& id : ids.list) {
    if (stop.stop_requested()) return;
    const auto stored = MailIndex::conversationId(store, accountId_, id);
    if (!wanted.contains(id) && !stored) continue;
    if (stored && !changedMessages.contains(id))
      if (const auto it = relabelled.find(id);
          it != relabelled.end() && relabelStored(*stored, it->second, store, asked))
        continue;
    // A change another device made after the history was read shows in the thread read now.
    FetchedThread fetched = fetchThread(id, store, false);
    if (const auto written = writeThread(fetched, store, nullptr))
      keepShownBases(fetched, *written, latest, store);
    kept = kept || fetched.kept;
  }
  if (latest != since && !kept) saveCursor(store, latest);
}

bool GmailProvider::relabelStored(const std::string& conversationId,
                                  const std::map<std::string, std::vector<std::string>>& labels,
                                  NorlStore& store, uint64_t asked) {
  const auto conversation = store.get<Conversation>(conversationId);
  if (!conversation) return false;
  const auto messages = store.children<Message>(conversationId);
  std::set<std::string> storedIds;
  bool allMine = !messages.empty();
  for (const Message& m : messages) {
    storedIds.insert(m.providerMessageId);
    allMine = allMine && m.isFromMe;
  }
  // Labels of the messages the records name; a message that is neither stored nor a draft is
  // news only a fetch brings.
  std::set<std::string> carried;
  size_t named = 0;
  bool unknownUserLabel = false;
  for (const auto& [messageId, ids] : labels) {
    if (std::find(ids.begin(), ids.end(), "DRAFT") != ids.end()) continue;
    if (!storedIds.contains(messageId)) return false;
    ++named;
    carried.insert(ids.begin(), ids.end());
  }
  {
    std::lock_guard lock(labelLock_);
    for (const auto& id : carried)
      if (id.rfind("Label_", 0) == 0 && !labelsById_.contains(id)) unknownUserLabel = true;
    // The labels the conversation shows are found by name in the list: with none read yet (after
    // a start), one that other messages may still carry would be taken for gone.
    if (labelsById_.empty() && !conversation->labels.empty()) unknownUserLabel = true;
  }
  if (unknownUserLabel) refreshLabels();
  const bool everyMessageNamed = named == storedIds.size();

  // Whether some message carries a label: yes when a named one does; no when every message is
  // named, or when none carried it before (one that got it since would be named). Otherwise only
  // a fetch can tell.
  bool known = true;
  auto carries = [&](const std::string& label, bool before) {
    if (carried.contains(label)) return true;
    if (everyMessageNamed || !before) return false;
    known = false;
    return before;
  };
  // The writer keeps the owner's own threads in the inbox unless both sides archived them, so
  // the stored flag tells nothing of the labels then.
  const bool inbox = carries("INBOX", allMine || !conversation->archived);
  const bool trashed = carries("TRASH", conversation->trashed);
  const bool unread = carries("UNREAD", conversation->unread);
  std::vector<std::string> names;
  {
    std::lock_guard lock(labelLock_);
    std::set<std::string> userIds(carried.begin(), carried.end());
    for (const auto& [id, label] : labelsById_)
      if (isUserLabel(label) &&
          std::count(conversation->labels.begin(), conversation->labels.end(), label.name))
        userIds.insert(id);
    for (const auto& id : userIds) {
      const auto it = labelsById_.find(id);
      if (it == labelsById_.end() || !isUserLabel(it->second)) continue;
      const bool before =
          std::count(conversation->labels.begin(), conversation->labels.end(), it->second.name) > 0;
      if (carries(id, before)) names.push_back(it->second.name);
    }
  }
  if (!known) return false;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  bool newer = false;
  (void)store.update<Conversation>(conversationId, [&](Conversation& c) {
    // Looked at under the store's lock: a change taken after this look is settled after this
    // write, and until then its waiting record holds it below.
    if (changeSentSince(conversationId, asked)) {
      newer = true;
      return;
    }
    c.unread = unread;
    c.trashed = trashed;
    c.archived = allMine ? (!inbox && c.archived) : !inbox;
    c.labels = names;
    // A change the owner made that Gmail has not taken yet stays as the owner left it.
    holdPendingChange(store, c);
  });
  return !newer;
}

void GmailProvider::saveCursor(NorlStore& store, const std::string& cursor) {
  store.transaction([&] {
    // An account removed meanwhile is not brought back.
    (void)store.update<Account>(accountId_, [&](Account& a) { a.syncCursor = cursor; });
    // The state the stored mail now shows: a change made from here is made over it.
    if (store.get<Account>(accountId_))
      store.setValue(std::string(kHistoryMark) + cursor, changeMarkKey(accountId_));
    // A full sync left to go on (one that kept threads to read again) began at an older history
    // id: taken up now, it would set the cursor, and the mark changes are made over, back.
    store.removeValue(fullSyncKey(accountId_));
  });
}

void GmailProvider::refreshLabels() {
  const auto list =
      api_->json<GmailLabelList>("GET", url("/labels"), {}, std::nullopt, Units::labels);
  std::map<std::string, GmailLabel> fresh;
  if (list.labels)
    for (const auto& label : *list.labels)
      if (label.id) fresh.emplace(*label.id, label);
  std::lock_guard lock(labelLock_);
  labelsById_ = std::move(fresh);
  labelsReadAt_ = clock_.now();
}

void GmailProvider::keepLabelNames(NorlStore& store) {
  bool stale;
  bool unread;
  {
    std::lock_guard lock(labelLock_);
    stale = toSeconds(clock_.now()) - toSeconds(labelsReadAt_) >= kLabelsMaxAge;
    unread = labelsById_.empty();
  }
  // Nothing read yet in this run while an earlier one kept names: read now, so a label renamed
  // meanwhile is known by its id before a waiting change asks for it by its old name.
  if (stale || (unread && store.value(labelNamesKey(accountId_)))) refreshLabels();
  std::map<std::string, std::string> names;
  {
    std::lock_guard lock(labelLock_);
    for (const auto& [id, label] : labelsById_)
      if (isUserLabel(label)) names[id] = label.name;
  }
  // Nothing read yet in this run: the kept names wait for a list to compare with.
  if (names.empty()) return;
  std::map<std::string, std::string> kept;
  if (const auto text = store.value(labelNamesKey(accountId_))) {
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_object())
      for (const auto& [id, name] : j.items())
        if (name.is_string()) kept[id] = name.get<std::string>();
  }
  if (kept == names) return;
  std::map<std::string, std::string> renamed;  // old name to new
  for (const auto& [id, name] : kept)
    if (const auto it = names.find(id); it != names.end() && it->second != name)
      renamed[name] = it->second;
  auto rename = [&](std::string& name) {
    const auto it = renamed.find(name);
    if (it == renamed.end()) return false;
    name = it->second;
    return true;
  };
  store.transaction([&] {
    if (!renamed.empty()) {
      Log::mail.info("%ld Gmail labels renamed; their conversations follow",
                     static_cast<long>(renamed.size()));
      for (Conversation c : store.all<Conversation>()) {
        if (c.accountId != accountId_) continue;
        bool changed = false;
        for (auto& name : c.labels) changed = rename(name) || changed;
        if (!changed) continue;
        std::sort(c.labels.begin(), c.labels.end());
        c.labels.erase(std::unique(c.labels.begin(), c.labels.end()), c.labels.end());
        store.save(c);
      }
      // A waiting change names the label as the owner saw it: it goes to the same label.
      for (PendingMailChange p : store.all<PendingMailChange>()) {
        if (p.accountId != accountId_) continue;
        bool changed = false;
        for (auto& label : p.labels) changed = rename(label.name) || changed;
        if (changed) store.save(p);
      }
    }
    store.setValue(nlohmann::json(names).dump(), labelNamesKey(accountId_));
  });
}

// ---- One thread ----

std::optional<Conversation> GmailProvider::syncThread(const std::string& threadId, NorlStore& store,
                                                      bool createIfMissing) {
  FetchedThread fetched = fetchThread(threadId, store, createIfMissing);
  return writeThread(fetched, store, nullptr);
}

GmailProvider::FetchedThread GmailProvider::fetchThread(const std::string& threadId,
                                                        const NorlStore& store,
                                                        bool createIfMissing) {
  Query q{{"format", "metadata"}};
  for (const auto header : metadataHeaders) q.push_back({"metadataHeaders", std::string(header)});
  FetchedThread out{threadId, std::nullopt, false};
  GmailThread thread;
  const auto existing = MailIndex::conversationId(store, accountId_, threadId);
  // Read again while a change of its conversation went out during the read: the answer may have
  // been made before Gmail took it.
  for (int read = 1;; ++read) {
    out.asked = changesSent();
    try {
      thread = api_->json<GmailThread>("GET", threadURL(threadId), q, std::nullopt,
                                       Units::threadMetadata);
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 404) throw;
      out.gone = true;
      return out;
    }
    if (read >= kThreadReads || !existing || !changeSentSince(*existing, out.asked)) break;
  }

  std::set<std::string> labels;  // of every message, drafts included
  if (thread.messages)
    for (const auto& m : *thread.messages)
      if (m.labelIds) labels.insert(m.labelIds->begin(), m.labelIds->end());
  if (!existing && !createIfMissing && !labels.contains("INBOX") && !labels.contains("SENT"))
    return out;

  bool unknownUserLabel = false;
  {
    std::lock_guard lock(labelLock_);
    for (const auto& id : labels)
      if (id.rfind("Label_", 0) == 0 && !labelsById_.contains(id)) {
        unknownUserLabel = true;
        break;
      }
  }
  if (unknownUserLabel) refreshLabels();

  if (thread.messages)
    for (const auto& m : *thread.messages)
      if (m.historyId)
        out.states[m.id] = {*m.historyId, m.labelIds.value_or(std::vector<std::string>{})};
  out.thread = mapThread(thread);
  return out;
}

std::optional<Conversation> GmailProvider::writeThread(FetchedThread& fetched, NorlStore& store,
                                                       IngestBatch* batch) {
  if (fetched.gone) {
    // Gone from the server: its conversation goes too, with its messages' body marks and, once
    // that is committed, their downloaded attachments; the thread map entry, drafts and outbox
    // items stay (the map no longer resolves once the conversation is gone).
    if (auto existing = MailIndex::conversationId(store, accountId_, fetched.id)) {
      store.transaction([&] {
        std::vector<std::string> messageIds;
        for (const auto& m : store.children<Message>(*existing)) {
          store.removeValue(MailIndex::bodyKey(m.id));
          messageIds.push_back(m.id);
        }
        store.deleteChildren<Message>(*existing);
        store.remove<Conversation>(*existing);
        store.afterCommit(
            [messageIds = std::move(messageIds)] { AttachmentFiles::removeFiles(messageIds); });
      });
    }
    return std::nullopt;
  }
  if (!fetched.thread) return std::nullopt;
  auto keepNewer = [&] {
    if (const auto existing = MailIndex::conversationId(store, accountId_, fetched.id);
        existing && changeSentSince(*existing, fetched.asked)) {
      // The store has the change; messages new to it still come.
      keepStoredState(*fetched.thread, *existing, store);
      fetched.kept = true;
    }
  };
  // Looked at under the store's lock: a change taken after the look is settled after the write,
  // and until then its waiting record holds it in the writer.
  if (batch) {
    batch->open();
    keepNewer();
    return batch->add(*fetched.thread);
  }
  return store.transaction([&] {
    keepNewer();
    return ConversationWriter(accountId_, store).upsert(*fetched.thread);
  });
}

void GmailProvider::keepStoredState(SyncedThread& thread, const std::string& conversationId,
                                    const NorlStore& store) const {
  const auto stored = store.get<Conversation>(conversationId);
  if (!stored) return;
  std::set<std::string> known;
  for (const Message& m : store.children<Message>(conversationId))
    known.insert(m.providerMessageId);
  bool unread = stored->unread;
  bool archived = stored->archived;
  std::set<std::string> labels(stored->labels.begin(), stored->labels.end());
  {
    std::lock_guard lock(labelLock_);
    for (const SyncedMessage& m : thread.messages) {
      if (known.contains(m.providerMessageId)) continue;
      unread = unread || m.unread;
      archived = archived && !m.providerLabels.contains("INBOX");
      for (const auto& id : m.providerLabels)
        if (const auto it = labelsById_.find(id);
            it != labelsById_.end() && isUserLabel(it->second))
          labels.insert(it->second.name);
    }
  }
  thread.unread = unread;
  thread.archived = archived;
  thread.trashed = stored->trashed;
  thread.userLabels.assign(labels.begin(), labels.end());
}

SyncedThread GmailProvider::mapThread(const GmailThread& thread) const {
  SyncedThread out;
  out.providerThreadId = thread.id;
  std::set<std::string> union_;
  if (thread.messages) {
    for (const GmailMessage& m : *thread.messages) {
      if (hasLabel(m.labelIds, "DRAFT")) continue;
      SyncedMessage s;
      s.providerMessageId = m.id;
      s.envelope = m.payload ? mime::MailEnvelope(m.payload->mimeHeaders()) : mime::MailEnvelope();
      if (m.labelIds) s.providerLabels.insert(m.labelIds->begin(), m.labelIds->end());
      // Only Gmail's own SENT label says the owner wrote it: a From header is the sender's to
      // choose, and a forged one would hide mail from Your turn.
      s.isFromMe = s.providerLabels.contains("SENT");
      if (m.payload && (m.payload->parts || (m.payload->body && m.payload->body->data)))
        s.content = mime::MIMEContent::extract(m.payload->toMIME());
      if (auto d = millisecondsDate(m.internalDate))
        s.date = *d;
      else
        s.date = s.envelope.date.value_or(clock_.now());
      s.snippet = mime::HTMLText::decodeEntities(m.snippet.value_or(""));
      s.unread = s.providerLabels.contains("UNREAD");
      s.attachmentHint = m.payload && m.payload->mimeType &&
                         text::toLower(*m.payload->mimeType) == "multipart/mixed";
      union_.insert(s.providerLabels.begin(), s.providerLabels.end());
      out.messages.push_back(std::move(s));
    }
  }
  {
    std::lock_guard lock(labelLock_);
    for (const auto& id : union_)
      if (auto it = labelsById_.find(id); it != labelsById_.end() && isUserLabel(it->second))
        out.userLabels.push_back(it->second.name);
  }
  out.archived = !union_.contains("INBOX");
  out.trashed = union_.contains("TRASH");
  out.unread = std::nullopt;
  out.partial = false;
  return out;
}

}  // namespace norl::google
