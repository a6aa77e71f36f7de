#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/models/Account.h"
#include "core/sync/MailProvider.h"
#include "core/util/Clock.h"
#include "providers/google/GmailRecords.h"
#include "providers/google/GoogleAPI.h"
#include "providers/support/IngestBatch.h"
#include "providers/support/SyncedThread.h"

namespace norl::google {

// The mail provider of one Google account over the Gmail REST API. A full sync lists the recent
// inbox (300 threads) and the sent threads of the last 30 days; an incremental one follows the
// mailbox history from the account's cursor (Gmail's history id). Threads are fetched with
// headers only and written by the conversation writer; bodies and attachments are loaded on
// demand. Every request is charged its quota units on the account's throttle. The only state is
// the label cache, guarded by one lock never held across a request.
class GmailProvider final : public MailProvider {
 public:
  GmailProvider(std::string accountId, std::shared_ptr<const GoogleAPI> api, std::string baseURL,
                const Clock& clock = SystemClock::shared());

  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, bool full, std::stop_token stop) override;
  void loadMessages(const Conversation& conversation, NorlStore& store) override;
  Message send(const Draft& draft, NorlStore& store) override;
  void apply(const RemoteMailChange& change, const Conversation& conversation, NorlStore& store,
             std::stop_token stop = {}) override;
  std::vector<std::string> serverSearch(std::string_view query, NorlStore& store) override;
  // A replay's pass: while it lives, the changes the calling thread applies share one read of
  // Gmail's history, and a change takes along the other waiting changes that put on and take off
  // the same labels, in one batchModify.
  [[nodiscard]] std::unique_ptr<HeldSession> holdSession(NorlStore& store) override;
  SentMailLookup findSentMessage(std::string_view messageIdHeader, NorlStore& store) override;
  std::string downloadAttachment(std::string_view messageId, std::string_view attachmentId,
                                 NorlStore& store) override;

  // The provider's account record; ProviderError "Account not found" when it is gone.
  [[nodiscard]] Account account(const NorlStore& store) const;
  // Reloads the label cache from the server.
  void refreshLabels();
  // Fetches one thread (headers only) and writes it; the conversation written, or none when the
  // thread was skipped, is gone from the server (its local conversation is removed) or has no
  // message left. Without createIfMissing, a thread with no local conversation is taken in only
  // when it carries INBOX or SENT.
  std::optional<Conversation> syncThread(const std::string& threadId, NorlStore& store,
                                         bool createIfMissing);
  // Threads fetched before they are written in one batch (a full sync, a search of older
  // mail): the store's write lock is never held while a request waits on the network.
  static constexpr size_t fetchGroup = 50;
  // A fetched thread as the conversation writer takes it (drafts left out). Touches no store.
  [[nodiscard]] SyncedThread mapThread(const GmailThread& thread) const;
  // The ids of the owner's labels with these names (case-insensitive), in the names' order;
  // unknown names are created when create is set, else skipped. System labels never match and
  // are never created: a name from outside must not archive, trash or spam-mark a thread.
  [[nodiscard]] std::vector<std::string> labelIds(const std::vector<std::string>& names,
                                                  bool create);
  // The label cache as it stands.
  [[nodiscard]] std::map<std::string, GmailLabel> cachedLabels() const;

  // A full sync's progress, kept under fullSyncKey while it runs so that a pass that fails or is
  // stopped part way is taken up where it stopped: the history id it began at (the cursor it
  // saves at the end), the threads it listed, how many of them are written (those to read again
  // go after them), and the last stored thread outside the listing it has checked (they are
  // checked in id order).
  struct FullSyncProgress {
    std::string historyId;
    std::vector<std::string> threadIds;
    size_t written = 0;
    std::optional<std::string> checkedThrough;
    double startedAt = 0;  // seconds since 1970
  };
  // The owner's labels' names as the stored conversations carry them (a JSON object, id to
  // name), so a label renamed at Gmail is renamed in them.
  [[nodiscard]] static std::string labelNamesKey(std::string_view accountId) {
    return "gmail.labelNames:" + std::string(accountId);
  }
  // How long a label list read serves before a sync reads it again.
  static constexpr double kLabelsMaxAge = 15 * 60;
  [[nodiscard]] static std::string fullSyncKey(std::string_view accountId) {
    return "gmail.full:" + std::string(accountId);
  }
  // Progress older than this is dropped: its history id may have expired by the end of the pass.
  static constexpr double progressLifetime = 7 * 86400;

  static constexpr int inboxThreadLimit = 300;
  static constexpr int sentDays = 30;
  static constexpr int searchThreadLimit = 25;
  // The header fields a headers-only thread fetch asks for, in this order.
  static constexpr std::array<std::string_view, 12> metadataHeaders{
      "From",       "To",          "Cc",          "Subject",          "Date",
      "Message-ID", "References",  "In-Reply-To", "List-Unsubscribe", "List-Id",
      "Precedence", "Content-Type"};

  // Quota units of each request.
  // Message ids one batchModify takes at most.
  static constexpr size_t kMaxBatchModifyIds = 1000;
  struct Units {
    static constexpr int profile = 1;
    static constexpr int labels = 1;
    static constexpr int threadList = 5;
    static constexpr int history = 2;
    static constexpr int threadMetadata = 40;
    static constexpr int threadMinimal = 10;
    static constexpr int threadFull = 120;
    static constexpr int messageFull = 60;
    static constexpr int attachment = 5;
    static constexpr int createLabel = 5;
    static constexpr int modify = 10;
    static constexpr int trash = 10;
    static constexpr int batchModify = 50;
    static constexpr int messageTrash = 5;
    static constexpr int send = 100;
    static constexpr int messageMetadata = 20;
    static constexpr int messageList = 5;
  };

 private:
  void fullSync(NorlStore& store, const std::stop_token& stop);
  // The profile's history id and the listed inbox and sent threads, labels refreshed on the way.
  FullSyncProgress listThreads();
  void saveProgress(NorlStore& store, const FullSyncProgress& progress) const;
  // Brings the stored conversations the listing left out in line with the server; false when
  // stop was requested first (the progress is saved).
  bool checkUnlisted(NorlStore& store, FullSyncProgress& progress, const std::stop_token& stop);
  // Whether the stored conversation is what the writer would make of the thread, read with ids
  // and labels only.
  [[nodiscard]] bool stillMatches(const GmailThread& thread, const Conversation& conversation,
                                  const NorlStore& store) const;
  void incrementalSync(NorlStore& store, const std::string& since, const std::stop_token& stop);
  // The labels the history records give, by thread and then message.
  using RelabelledThreads = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
  // Brings a stored conversation's labels, inbox, trash and unread flags in line with the label
  // changes the history records give of its messages, without fetching the thread; false when
  // they do not tell enough, or a change of the conversation was sent since changesSent() was
  // `asked` (the records may be older than it): the thread is fetched then.
  bool relabelStored(const std::string& conversationId,
                     const std::map<std::string, std::vector<std::string>>& labels,
                     NorlStore& store, uint64_t asked);
  void saveCursor(NorlStore& store, const std::string& cursor);
  // Reads the label list again once it is older than kLabelsMaxAge, and renames in the stored
  // conversations and waiting changes each label Gmail renamed since the names were kept.
  void keepLabelNames(NorlStore& store);
  // Message id to the labels (of those asked about) another device put on or took off since the
  // history id `since`, each with whether it is on now; Norl's own relabels since are passed
  // over (see RelabelBases). Nothing when Gmail keeps no history from then. `now` is set to the
  // history id read.
  using ChangedLabels = std::map<std::string, std::map<std::string, bool>>;
  std::optional<ChangedLabels> changedSince(const std::string& since,
                                            const std::vector<std::string>& messageIds,
                                            const std::vector<std::string>& labelIds,
                                            std::string& now, NorlStore& store);
  // What a read of the history holds for changes to be checked against: each (message, label)
  // it touched, with its records in order (id, put on).
  struct LabelHistory {
    std::string now;
    std::map<std::pair<std::string, std::string>, std::vector<std::pair<uint64_t, bool>>> touched;
  };
  // The history from `from` to its end, in at most `pages` pages, keeping what `wanted` accepts
  // (message id, label id). Nothing when it holds more pages; a GoogleHTTPError (404) when Gmail
  // keeps none from then.
  std::optional<LabelHistory> readLabelHistory(
      const std::string& from, int pages,
      const std::function<bool(const std::string&, const std::string&)>& wanted);
  // The one history read of a replay's pass, from the oldest mark any of its changes may need:
  // nothing when there is no pass on this thread, or its read could not serve (expired, longer
  // than it may be).
  const LabelHistory* passHistory(uint64_t from, NorlStore& store);
  // The message ids (Gmail's) of the other waiting changes due now whose one send puts on and
  // takes off exactly these labels, to go in the same batchModify; each with the change it sends.
  struct Rider {
    std::string conversationId;
    RemoteMailChange change;
    std::vector<std::string> ids;
  };
  std::vector<Rider> ridingAlong(const std::string& conversationId, const GmailModifyBody& body,
                                 NorlStore& store);
  // Notes Norl's own relabel of the messages, made over the history up to id `after`.
  void noteOwnRelabel(const std::vector<std::string>& messageIds, const GmailModifyBody& body,
                      const std::string& after, NorlStore& store);
  // What Norl last knew at Gmail of a label it changed on a message itself (message id, label
  // id): its own relabel is the first history record after `after` that puts the label so (`on`);
  // once a history read found that record, `after` is its id (exact). The history up to it is
  // known; a record after it is another device's change. Kept in the store (changeBaseKey), so
  // neither a sync nor a restart loses one.
  struct RelabelBase {
    uint64_t after = 0;
    bool exact = false;
    bool on = false;
  };
  using RelabelBases = std::map<std::pair<std::string, std::string>, RelabelBase>;
  [[nodiscard]] RelabelBases loadBases(NorlStore& store) const;
  void saveBases(RelabelBases bases, NorlStore& store) const;
  // One thread as the server answered: mapped and ready to write, gone from the server, or
  // left out (not wanted without createIfMissing).
  struct FetchedThread {
    std::string id;
    std::optional<SyncedThread> thread;
    bool gone = false;
    // Each message's labels and the id of the last history record that changed it, where told.
    std::map<std::string, std::pair<std::string, std::vector<std::string>>> states;
    // changesSent() before the thread was asked for.
    uint64_t asked = 0;
    // Written with the stored state kept: a change of its conversation was sent while the answer
    // was on its way, so the answer may show what Gmail held before it.
    bool kept = false;
  };
  // Reads of a thread while changes of its conversation are sent meanwhile, before the last
  // answer is written with the stored state kept.
  static constexpr int kThreadReads = 3;
  // The messages of a thread written as fetched whose last change came after the history read
  // up to `after`: their state as shown is the base of the owner's next change of them, not
  // another device's change. One of a conversation with a waiting change, or one sent since the
  // read, is left out: that change was made over an older state. Called outside any store
  // transaction: a change holds the bases' lock while it writes the store.
  void keepShownBases(const FetchedThread& fetched, const Conversation& written,
                      const std::string& after, NorlStore& store);
  // The network half of syncThread: touches the store only to read.
  FetchedThread fetchThread(const std::string& threadId, const NorlStore& store,
                            bool createIfMissing);
  // The store half: writes the thread through the batch when one is given, else alone.
  std::optional<Conversation> writeThread(FetchedThread& fetched, NorlStore& store,
                                          IngestBatch* batch);
  // Fetches and writes the threads (missing ones taken in) a group at a time; the ids of the
  // conversations written, in order, or none when stop was requested (what was fetched by then
  // is written). A failed request ends it, with what was fetched before it written.
  // groupWritten is told how many of the ids are done after each group is written, and which of
  // the group's were written with their stored state kept. shownAfter: the history id the threads
  // are read after (see keepShownBases).
  std::optional<std::vector<std::string>> fetchAndWrite(
      const std::vector<std::string>& threadIds, NorlStore& store, const std::stop_token* stop,
      const std::function<void(size_t, const std::vector<std::string>&)>& groupWritten = {},
      const std::optional<std::string>& shownAfter = std::nullopt);
  // Changes sent from here, counted: a thread fetched whole reads the count before it asks, and
  // one of its conversation's changes sent since makes its answer's labels no news.
  [[nodiscard]] uint64_t changesSent() const;
  void noteChangeSent(const std::string& conversationId);
  [[nodiscard]] bool changeSentSince(const std::string& conversationId, uint64_t count) const;
  // Puts the conversation's state as the store holds it now over a fetched answer that may be
  // older than a change sent meanwhile; messages new to the store still bring theirs.
  void keepStoredState(SyncedThread& thread, const std::string& conversationId,
                       const NorlStore& store) const;
  [[nodiscard]] std::string url(std::string_view path) const { return base_ + std::string(path); }
  [[nodiscard]] std::string threadURL(std::string_view threadId) const;
  [[nodiscard]] std::string messageURL(std::string_view messageId) const;
  [[nodiscard]] std::optional<std::string> sentMessageId(const GmailSent& sent);
  // The message of a send that failed after it may have left, when the sent mail holds it.
  [[nodiscard]] std::optional<Message> sentDespiteFault(const std::string& messageIdHeader,
                                                        NorlStore& store);
  // The text of a change mark (see changeMarkKey) before the history id.
  static constexpr std::string_view kHistoryMark = "gmail-history ";
  static constexpr std::string_view kMaybeSent =
      "The message may have been sent; check Sent before sending it again";
  [[nodiscard]] std::string downloadPart(const Message& message, size_t index,
                                         const std::string& partId, NorlStore& store);
  [[nodiscard]] std::string downloadByAttachmentId(const Message& message, size_t index,
                                                   const std::string& attachmentId,
                                                   NorlStore& store);

  const std::string accountId_;
  const std::shared_ptr<const GoogleAPI> api_;
  const std::string base_;
  const Clock& clock_;
  mutable std::mutex labelLock_;  // guards labelsById_ only
  std::map<std::string, GmailLabel> labelsById_;
  Date labelsReadAt_;   // guarded by labelLock_: when labelsById_ was read (or the provider made)
  std::mutex ownLock_;  // guards the read and write of the bases
  mutable std::mutex sentLock_;  // guards sentCount_ and sentAt_
  uint64_t sentCount_ = 0;
  std::map<std::string, uint64_t> sentAt_;  // conversation id: the count at its latest change
  // The replay's pass held by one thread (holdSession); only that thread touches pass_.
  struct Pass {
    bool historyTried = false;
    std::optional<uint64_t> historyFrom;
    LabelHistory history;
    std::set<std::pair<std::vector<std::string>, std::vector<std::string>>> grouped;
  };
  class Held;
  std::atomic<std::thread::id> heldBy_{};
  std::unique_ptr<Pass> pass_;
  [[nodiscard]] Pass* pass();
};

}  // namespace norl::google
