#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/models/Account.h"
#include "core/sync/MailProvider.h"
#include "core/sync/ProviderError.h"
#include "core/util/Clock.h"
#include "providers/imap/AsyncMutex.h"
#include "providers/imap/IMAPClient.h"
#include "providers/imap/IMAPCursor.h"
#include "providers/imap/IMAPError.h"
#include "providers/imap/IMAPMailboxes.h"
#include "providers/imap/InboxMap.h"
#include "providers/imap/UnreadableMessages.h"
#include "providers/smtp/MailSubmitting.h"
#include "providers/support/SyncedThread.h"

namespace norl {
class IngestBatch;
}

namespace norl::imap {

// The mail provider of one IMAP account (iCloud by default; any server by its host and port).
// Every IMAP conversation runs as a session: the account's first-come-first-served lock, a fresh
// TLS connection, LOGIN, LIST, the work, LOGOUT. SMTP submission runs outside the lock.
class ICloudMailProvider : public MailProvider {
 public:
  // A new client whose stream is open and whose greeting has been read; the stop ends the
  // opening at once.
  using Connect = std::function<std::unique_ptr<IMAPClient>(std::stop_token stop)>;
  // The account's app-specific password, or nothing.
  using Password = std::function<std::optional<std::string>()>;
  // Inbox UID to stored message id.
  using InboxMap = norl::imap::InboxMap;

  static constexpr const char* imapHost = "imap.mail.me.com";
  // A change whose message another device moved since: the server keeps it where it is.
  static constexpr std::string_view kMovedElsewhere =
      "Another device moved the message since; it stays where it is now";
  static constexpr uint16_t imapPort = 993;
  // A server whose Sent mailbox Norl cannot find: the inbox syncs, the owner's sent mail does not.
  static constexpr std::string_view kNoSentMailbox =
      "No Sent mailbox found on the server, so mail sent from other devices is not synced";

  // The connection of one IMAP session and what it learnt.
  struct Session {
    IMAPClient& client;
    IMAPMailboxes boxes;
    std::optional<std::pair<std::string, IMAPSelectInfo>> selected;
    // Selects the mailbox unless it is the one selected already.
    IMAPSelectInfo select(const std::string& mailbox);
  };

  // password defaults to the account's keyring item; connect to the iCloud server.
  ICloudMailProvider(std::string accountId, std::shared_ptr<smtp::MailSubmitting> smtp,
                     Password password = {}, Connect connect = {},
                     const Clock& clock = SystemClock::shared());

  [[nodiscard]] static Connect defaultConnection(std::string host = imapHost,
                                                 uint16_t port = imapPort, TLSTrust trust = {});
  // Logs in and out again; gives the user name the server accepted. Throws ProviderError.
  static std::string checkLogin(const std::string& email, const std::string& password,
                                const Connect& connect = defaultConnection());
  [[nodiscard]] static std::vector<std::string> usernames(
      const std::string& email, const std::optional<std::string>& preferred);
  static std::string login(IMAPClient& client, const std::string& email,
                           const std::string& password,
                           const std::optional<std::string>& preferred);
  // The error a provider raises for an IMAP failure.
  [[nodiscard]] static ProviderError mapIMAP(const IMAPError& error);

  // MailProvider
  [[nodiscard]] std::string accountId() const override { return accountId_; }
  void sync(NorlStore& store, bool full, std::stop_token stop) override;
  void loadMessages(const Conversation& conversation, NorlStore& store) override;
  Message send(const Draft& draft, NorlStore& store) override;
  void apply(const RemoteMailChange& change, const Conversation& conversation, NorlStore& store,
             std::stop_token stop = {}) override;
  std::vector<std::string> serverSearch(std::string_view text, NorlStore& store) override;
  SentMailLookup findSentMessage(std::string_view messageIdHeader, NorlStore& store) override;
  std::string downloadAttachment(std::string_view messageId, std::string_view attachmentId,
                                 NorlStore& store) override;
  // One connection for every session the holding thread opens until it goes (others wait).
  [[nodiscard]] std::unique_ptr<HeldSession> holdSession(NorlStore& store) override;

  // Undoes a Content-Transfer-Encoding (base64, quoted-printable; anything else as it is).
  [[nodiscard]] static mime::Bytes decodeTransfer(std::string_view bytes,
                                                  const std::optional<std::string>& encoding);

  int inboxDays = 90;
  int inboxLimit = 400;
  int sentDays = 30;
  int sentLimit = 200;
  int prefetchBodies = 30;
  // New messages threaded and written together: a larger sync goes in batches of this many, so
  // that only a batch's headers are held at once (two batches while one is written and the next
  // fetched and threaded).
  size_t ingestBatch = 250;
  // A large sync's transaction stays open into the next batch while that one is ready, up to
  // this many threads or this long (the store's other writers wait meanwhile). Its uncommitted
  // pages and held search entries stay in memory until the commit: 1,000 threads added about
  // 3 MB to a 20,000-message sync's peak, 500 about 1.5 MB; the room for it came from holding
  // the inbox map compactly.
  size_t spanThreads = 1000;
  std::chrono::milliseconds spanTime{500};
  // What the time-outs of each session's commands count in; unset, the steady clock.
  std::shared_ptr<const SessionClock> sessionClock;
  // Mapped inbox messages the inbox refresh's searches ask about at a time.
  size_t refreshBatch = 10000;
  // About the most message bytes one body fetch asks for, by the sizes the server announced.
  size_t bodyBatchBytes = size_t{8} << 20;
  // About the most message sources one sync holds at once, by their announced sizes: a sync whose
  // new messages bring more is written in batches that each bring at most half of it (two
  // batches are held while one is written and the next fetched). A larger message goes alone.
  size_t syncBodyBytes = size_t{64} << 20;

  // Fetched messages of one mailbox, for ingest.
  struct Fetched {
    const std::vector<IMAPFetch>& fetched;
    const std::map<uint32_t, mime::Bytes>& bodies;
    std::string mailbox;
    uint32_t validity = 0;
    bool isSent = false;
    bool inInbox = false;  // its places go to the inbox map
  };
  // What one sync carries from one batch of messages to the next, so that a large sync written
  // batch by batch threads as one batch would.
  struct IngestRun {
    // The owner's copies in Sent anywhere in this sync by Message-ID, their sender, subject and
    // date only: the owner's copy owns its Message-ID whichever batch brings another copy.
    std::map<std::string, SyncedMessage> ownersIds;
    // Message-IDs named as a parent by a message already written in this sync but found nowhere,
    // with that message's conversation: the parent joins it when a later batch brings it.
    std::map<std::string, std::string> awaited;
    // Guards awaited while one batch is threaded and an earlier one written on another thread.
    std::mutex awaitedMutex;
    // Batches follow this one: remember what they may need.
    bool more = false;
  };
  // Threads the messages of several mailboxes as one batch, so a reply joins its thread whichever
  // mailbox brought either (exposed for tests of threading).
  std::vector<std::string> ingest(const std::vector<Fetched>& sources, const Account& account,
                                  NorlStore& store, InboxMap& inboxMap);
  // As above, as one batch of a sync written in several.
  std::vector<std::string> ingest(const std::vector<Fetched>& sources, const Account& account,
                                  NorlStore& store, InboxMap& inboxMap, IngestRun& run);
  // Threads a batch of fetched messages into conversations (exposed for tests of threading).
  std::vector<std::string> ingest(const std::vector<IMAPFetch>& fetched,
                                  const std::map<uint32_t, mime::Bytes>& bodies,
                                  const std::string& mailbox, uint32_t validity, bool isSent,
                                  bool inInbox, const Account& account, NorlStore& store,
                                  InboxMap& inboxMap);
  // The mapped UIDs in the runs the inbox refresh asks about, in UID order (exposed for tests):
  // at most batch UIDs a run, and its set's text short enough for one command.
  static std::vector<std::vector<uint32_t>> refreshRuns(const InboxMap& map, size_t batch);

 private:
  // stop ends the session's commands at once (quitting, removing the account). On the thread
  // holding a session (holdSession), its connection serves, opened again when it was lost.
  void session(NorlStore& store, const std::function<void(Session&, const Account&)>& body,
               std::stop_token stop = {});
  // A connection logged in, with the account read for it and its mailboxes.
  struct Opened {
    std::unique_ptr<IMAPClient> client;
    Account account;
    IMAPMailboxes boxes;
  };
  Opened open(NorlStore& store, std::stop_token stop);
  // The session a held one keeps open for its thread.
  struct Kept {
    std::optional<Opened> opened;
    std::optional<Session> session;
    void drop();  // closes the connection; the next session opens another
    // The moves (from, to) other waiting changes were already looked for to go along with.
    std::set<std::pair<std::string, std::string>> grouped;
  };
  class Held;
  void inKept(NorlStore& store, const std::function<void(Session&, const Account&)>& body,
              std::stop_token stop);

  // Sync steps.
  void syncSession(NorlStore& store, bool full, std::stop_token stop);
  // deleted, when given, gets the UIDs the same search skipped for being flagged \Deleted.
  std::pair<std::vector<uint32_t>, uint32_t> newUIDs(IMAPClient& client, const IMAPSelectInfo& info,
                                                     const std::optional<IMAPCursor::Box>& previous,
                                                     int days, int limit, uint32_t& highest,
                                                     std::vector<uint32_t>* deleted = nullptr);
  // Inbox UIDs left out for being flagged \Deleted, watched so that one whose flag is taken away
  // is taken in again ("imap.deleted:" + account id).
  struct Watched {
    uint32_t validity = 0;
    std::vector<uint32_t> uids;  // ascending
    // Of those stored, their message ids: under a new UIDVALIDITY they are found again.
    InboxMap ids;
  };
  Watched loadWatched(NorlStore& store) const;
  void saveWatched(const Watched& watched, NorlStore& store) const;
  std::vector<IMAPFetch> fetchHeaders(IMAPClient& client, const std::vector<uint32_t>& uids);
  // sizes: the messages' announced sizes, where the server gave them. failed gets the UIDs of a
  // command that failed: one the server refused is passed over (the others go on), any other
  // failure is raised after it.
  std::map<uint32_t, mime::Bytes> fetchBodies(
      IMAPClient& client, const std::vector<uint32_t>& uids,
      const std::map<uint32_t, int64_t>& sizes,
      const std::function<void(const std::vector<uint32_t>&)>& failed = {});
  // Messages of the server a sync could not read ("imap.unreadable:" + account id).
  UnreadableMessages loadUnreadable(NorlStore& store) const;
  void saveUnreadable(const UnreadableMessages& unreadable, NorlStore& store) const;
  // Tries the due messages of one mailbox alone, once the sync's cursor is past them: a message
  // read is taken in (with its source, when that is what failed), one that fails counts a try.
  // Stops at a connection that is gone.
  void retryUnreadable(Session& s, const Account& account, NorlStore& store, InboxMap& inboxMap,
                       UnreadableMessages& unreadable, const std::string& key,
                       const IMAPSelectInfo& info, std::stop_token stop);
  // The inbox refresh, in two steps: the server's flags of the mapped messages, then what they
  // change in the store (which needs no connection, so the server can meanwhile prepare the
  // answers to commands sent ahead).
  struct InboxFlags {
    // The mapped UIDs still in the inbox, ascending, each with whether it is unread.
    std::vector<std::pair<uint32_t, bool>> present;
    // The mapped UIDs flagged \Deleted, ascending: out of the inbox, but where they were.
    std::vector<uint32_t> deleted;
    // The change number these flags are of (CONDSTORE): a change of the inbox's numbered above
    // it was not read.
    std::optional<uint64_t> changedTo;
  };
  // exists: the inbox's message count as selected; changedTo: its change number as selected.
  InboxFlags inboxFlags(IMAPClient& client, const InboxMap& map, uint32_t exists,
                        std::optional<uint64_t> changedTo = std::nullopt);
  // The mapped messages another device changed after the inbox was selected (above since), their
  // flags as they are now put over what the searches said: the searches may have read them before
  // or after the change. The flags then are of the highest change number told, so a change the
  // owner makes over them is not taken for another device's, and one numbered above it was not
  // read.
  static void changedSince(IMAPClient& client, const InboxMap& map, uint64_t since,
                           InboxFlags& out);
  // inbox: the inbox's name. lost: stored messages that left the inbox without a UID in the map
  // (their locations are cleared and their conversations settled as the map's own are).
  // left, when given, gets the stored messages whose place the refresh lost as they left.
  void refreshInbox(const InboxFlags& server, NorlStore& store, InboxMap& map,
                    const std::string& inbox, const std::vector<std::string>& lost = {},
                    std::vector<std::string>* left = nullptr);
  // Messages that left the inbox (their place lost) looked for in the trash by Message-ID, a few
  // a search: one found there is recorded there, and its conversation, in the inbox before and in
  // no other mailbox Norl follows now, shows in the trash, to be restored to the inbox.
  void followIntoTrash(Session& s, NorlStore& store, const std::vector<std::string>& left);
  // Messages Norl recorded in Archive or the trash that another device moved on from there: each
  // is recorded where it went (the other of the two, else its place is lost) and its conversation
  // shows that place. Only the two mailboxes' status is asked while no message came or went in
  // them since the last look ("imap.places:" + account id).
  void refreshPlaces(Session& s, NorlStore& store);
  // Stored messages of a mailbox made to name its messages as they are now (the mailbox selected),
  // for a full sync: those of the map and more (message ids). One whose location lies in the
  // mailbox under this UIDVALIDITY stays at the UID its location names; one of another UIDVALIDITY
  // is found again among the mailbox's messages by its Message-ID, sender, subject and date and
  // moved to its new UID. Gives the messages by UID; the ids of those found nowhere go to lost.
  // key names the mailbox's progress ("inbox", "sent"). refused is given the UIDs of each run
  // whose identifying fields the server would not give, before the run's progress is stored.
  // A link that fails on a run is handled as a refusal of the whole run, its progress stored,
  // and then raised. formerName, when given, tells a location naming the mailbox by a name it
  // had before (another client renamed it).
  using FormerName = std::function<bool(const IMAPLocation&)>;
  InboxMap follow(Session& s, const std::string& mailbox, const std::string& key,
                  const IMAPSelectInfo& info, NorlStore& store, const InboxMap& old,
                  const std::vector<std::string>& more, std::vector<std::string>& lost,
                  const std::function<void(const std::vector<uint32_t>&)>& refused,
                  const FormerName& formerName = {});
  // The ids of the account's messages whose location is the mailbox under another UIDVALIDITY.
  std::vector<std::string> staleLocations(NorlStore& store, const std::string& mailbox,
                                          uint32_t validity,
                                          const FormerName& formerName = {}) const;
  // New UIDs of the inbox and of Sent written together.
  struct Batch {
    std::vector<uint32_t> inbox;
    std::vector<uint32_t> sent;
  };
  // The batches a sync writes its new messages in: all at once when they are few, else in the
  // order they arrived (which also gathers the owner's Message-IDs from Sent into run).
  // bodySizes: the announced sizes of the inbox messages whose source comes with them.
  // linkFailed gets the mailbox's key ("inbox", "sent") and the UIDs of a command the link failed
  // on, before the failure is raised: the next sync passes them over and tries each alone.
  std::vector<Batch> plan(
      Session& s, const std::vector<uint32_t>& inbox, const IMAPSelectInfo& inboxInfo,
      const std::vector<uint32_t>& sent, const IMAPSelectInfo& sentInfo, IngestRun& run,
      const std::map<uint32_t, int64_t>& bodySizes,
      const std::function<void(const char*, const std::vector<uint32_t>&)>& linkFailed);
  // Selects mailbox again, refusing one whose UIDVALIDITY changed since the sync began.
  static void reselect(Session& s, const std::string& mailbox, const IMAPSelectInfo& info);
  InboxMap loadInboxMap(NorlStore& store) const;
  void saveInboxMap(const InboxMap& map, NorlStore& store) const;

  // Keys of the store (and awaited parents) one step read or wrote, to tell whether a batch
  // threaded while an earlier one was written read anything that batch changed.
  struct Touched {
    std::unordered_set<std::string> keys;           // key-value entries
    std::unordered_set<std::string> conversations;  // ids, with their messages
    std::unordered_set<std::string> awaited;        // IngestRun::awaited's Message-IDs
    [[nodiscard]] bool meets(const Touched& other) const;
  };
  // A fetched message in the batch's date order (seq), with its mailbox's part in it.
  struct Placed {
    uint32_t uid = 0;
    bool inInbox = false;
    SyncedMessage message;
    size_t seq = 0;
    // Its Message-ID when threading took it away as a forgery.
    std::optional<std::string> droppedId;
    // The stored message of another sender that gives up this message's Message-ID to it (the
    // owner's copy from Sent).
    std::optional<std::string> takesIdFrom;
  };
  // The messages threading found to be one thread: a stored conversation ("conv:" and its id) or a
  // new one ("new:" and its first Message-ID).
  struct PlacedGroup {
    std::string key;
    std::vector<Placed> members;
  };
  // A threaded batch, its groups in the order they are written.
  struct PlacedBatch {
    std::vector<PlacedGroup> groups;
    std::set<std::string> ids;  // its messages' Message-IDs (those threading kept)
  };
  // The fetched messages as synced messages, oldest first.
  std::vector<Placed> parse(const std::vector<Fetched>& sources) const;
  // Threads the messages by what the store and the earlier batches of run hold. With reads,
  // for a batch threaded while another thread writes the one before it: what was read is noted
  // there.
  PlacedBatch place(std::vector<Placed> pairs, const Account& account, NorlStore& store,
                    IngestRun& run, Touched* reads);
  // Threads a placed batch again from its messages as fetched.
  PlacedBatch replace(PlacedBatch placed, const Account& account, NorlStore& store, IngestRun& run);
  // Writes the batch's groups (a batch of transactions) and records their keys, places and
  // awaited parents; notes in writes what a batch threaded meanwhile may have read. Into open
  // when given (transactions the caller commits, which may span batches), else committed before
  // this returns.
  std::vector<std::string> write(PlacedBatch& placed, NorlStore& store, InboxMap& inboxMap,
                                 IngestRun& run, Touched* writes, IngestBatch* open = nullptr);
  std::optional<std::string> subjectMatch(const SyncedMessage& message, const Account& account,
                                          NorlStore& store, Touched* reads = nullptr);

  // Bodies and changes.
  std::optional<std::pair<std::string, uint32_t>> locate(const Message& message,
                                                         const std::vector<std::string>& mailboxes,
                                                         Session& session);
  // Without MOVE a move is a copy, then the source flagged \Deleted: each is noted before its
  // copy goes, and again once it was made and Norl takes the source out. A session that finds one
  // still noted (the link failed between the two) takes the source out where the copy was made,
  // so the message is never held twice; one whose source another device took out first loses
  // the copy instead.
  void noteCopies(const std::vector<std::pair<uint32_t, std::string>>& sources,
                  const std::string& from, const std::string& to, NorlStore& store) const;
  void noteTakingOut(const std::vector<uint32_t>& sources, const std::string& from,
                     const std::string& to, NorlStore& store) const;
  void finishCopies(Session& session, NorlStore& store);
  // `since` is the mark of the inbox's state the change was made over (changeMarkKey).
  void move(const std::vector<Message>& messages, const std::string& from, const std::string& to,
            const std::optional<std::string>& since, Session& session, NorlStore& store,
            InboxMap& inboxMap);
  // As move, and in a held session (a replay) with the messages of the other waiting changes that
  // are the same move alone, in one command: a refusal of the lot leaves those to their own turn.
  void moveTogether(const RemoteMailChange& change, const std::string& conversationId,
                    const std::vector<Message>& messages, const std::string& from,
                    const std::string& to, Session& session, NorlStore& store, InboxMap& inboxMap);
  // Another waiting change, due now, that is the same move alone: its messages in the mailbox
  // moved from, and the ids of all it moves on its own turn.
  struct Rider {
    std::string conversationId;
    RemoteMailChange change;
    std::vector<Message> messages;
    std::set<std::string> moves;
  };
  std::vector<Rider> movingAlong(const RemoteMailChange& change, const std::string& conversationId,
                                 const std::string& from, const std::string& to,
                                 const Session& session, NorlStore& store) const;
  // The mailbox's UIDVALIDITY, and its highest change number where the server counts them.
  std::optional<IMAPSelectInfo> status(IMAPClient& client, const std::string& mailbox);
  // The key-value entry naming where Norl filed a copy of its own message in Sent while the
  // send's verdict never came ("imap.unconfirmed:" + account id + ":" + Message-ID).
  [[nodiscard]] std::string unconfirmedCopyKey(std::string_view messageIdHeader) const;
  // The mailbox selected, or nothing (logged) when the server refuses it.
  static std::optional<IMAPSelectInfo> selectIfThere(Session& session, const std::string& mailbox);
  // The ids of those of the messages recorded in the mailbox that it no longer holds at their UID
  // (or that were recorded under another UIDVALIDITY): it is selected, and one search asks for the
  // recorded UIDs. Nothing when the mailbox cannot be selected; none recorded there, no command.
  static std::optional<std::set<std::string>> goneFrom(Session& session, const std::string& mailbox,
                                                       const std::vector<const Message*>& messages);
  // A message a change found moved by another device: recorded where it is now (looked for
  // outside the mailboxes in notIn), its conversation showing that place; whether it was found.
  bool settleElsewhere(Message message, const std::vector<std::string>& notIn, Session& session,
                       NorlStore& store, InboxMap& inboxMap);
  // Sets or clears \Seen on the messages in whichever mailboxes they lie; in the inbox, with a
  // mark (`since`), only on those the server has not changed since: the others keep the server's
  // flag, and their conversation shows it. `relocate`: one gone from its recorded UID is looked
  // for in the other mailboxes.
  void markSeen(const std::vector<Message>& messages, bool seen,
                const std::optional<std::string>& since, Session& session, NorlStore& store,
                InboxMap& inboxMap, bool relocate = true);
  // A message whose place was lost, found at `uid` in the selected mailbox: recorded there. In
  // the inbox it is mapped too, so the sync sees what another device does to it later, and its
  // state there counts as Norl's own (a move whose answer was lost may have put it there).
  // Those of the messages whose place was lost looked for in the inbox, Archive and the trash
  // (one search each), and recorded where they are; those found nowhere are returned.
  std::vector<Message> relocate(std::vector<Message>& messages, Session& session, NorlStore& store,
                                InboxMap& inboxMap);
  // Which of a change's messages it reached: those out of every mailbox Norl follows it did not.
  enum class Reached { all, some, none };
  // The conversation shows the mailbox a read found its message in, moved there by another device;
  // which messages the read reached.
  static Reached showWhereFound(const std::string& conversationId,
                                const std::vector<Message>& before, const Session& session,
                                NorlStore& store);
  // A conversation shown in the trash whose messages lie in the inbox or Archive now shows there.
  static void leaveTrashIfOut(const std::string& conversationId, const Session& session,
                              NorlStore& store);
  void placeFound(Message& message, const std::string& mailbox, const IMAPSelectInfo& info,
                  uint32_t uid, const Session& session, NorlStore& store, InboxMap& inboxMap);
  // The mark of the inbox's state a sync brought the store up to (see changeMarkKey).
  void keepChangeMark(const IMAPSelectInfo& inbox, NorlStore& store);
  // Stored message id to the inbox change number Norl's own store or move left it at, since the
  // latest sync's mark: a later change of the owner is made over that, not over another device's
  // change. Kept in the store, so a restart between the owner's changes loses none of them.
  using OwnChanges = std::map<std::string, uint64_t>;
  [[nodiscard]] OwnChanges loadOwnChanges(NorlStore& store) const;
  void saveOwnChanges(const OwnChanges& own, NorlStore& store) const;
  // A new inbox message as its headers were read: its change number and whether it was seen.
  struct Arrived {
    uint64_t modseq = 0;
    bool seen = false;
  };
  // New inbox messages (by UID) as their headers were read. One another device changed since the
  // inbox's `mark`: each mapped one's state as stored is of its own number, so the owner's change
  // over it is not taken for another device's. One of a conversation with a waiting change is
  // left out, as that change was made over an older state, unless a read or unread waits and the
  // message came with the flag that change was made over (`readsWait`: one made over an older
  // mark may wait). Those mapped are taken out of `arrived`.
  void keepNewerBases(std::map<uint32_t, Arrived>& arrived, uint64_t mark, bool readsWait,
                      const InboxMap& inboxMap, NorlStore& store) const;
  // Whether the session's server counts changes and was asked to say so.
  [[nodiscard]] static bool countsChanges(const IMAPClient& client);

  std::string accountId_;
  std::shared_ptr<smtp::MailSubmitting> smtp_;
  Password password_;
  Connect connect_;
  const Clock& clock_;
  AsyncMutex mutex_;
  std::once_flag idleNoted_;
  // The server's personal namespace once asked (it does not change while the provider lives).
  std::mutex namespaceLock_;
  std::optional<std::optional<IMAPNamespace>> personal_;
  // The thread holding a session, and that session (touched by that thread only, under mutex_).
  std::atomic<std::thread::id> heldBy_{};
  std::unique_ptr<Kept> kept_;
};

// Search criteria for text the owner or a server gave: a quoted string, or a literal announced
// with CHARSET UTF-8 when it holds anything beyond printable ASCII; messages flagged \Deleted are
// left out.
[[nodiscard]] std::vector<IMAPArg> searchCriteria(const std::string& key, const std::string& value);

}  // namespace norl::imap
