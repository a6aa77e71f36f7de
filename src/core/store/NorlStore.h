#pragma once

// The one document store of the process: every record as a JSON document in one SQLite database,
// a full-text index over each document's search text, and a small key-value table.
//
// Write paths raise StoreError. So do the searches and eachDocumentData when a read fails, where
// an empty answer would pass for "none found"; the other read paths never throw (a failed or
// undecodable read gives nothing). Any thread may call anything. Writes are serialised by one
// recursive lock on the one write connection; reads run concurrently on a small pool of read-only
// connections (WAL), each seeing only committed transactions, except that a thread holding the
// lock reads through the write connection and so sees its own uncommitted writes.
// After writes, subscribers learn once per burst which kinds changed ("NorlStoreChanged"),
// on the main queue, 0.05 s after the first change of the burst; a change made in an Ahead scope
// (the owner's own) is announced at once, with whatever else changed by then.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/models/AppSettings.h"
#include "core/models/Conversation.h"
#include "core/models/Document.h"
#include "core/store/DecodeCache.h"
#include "core/store/StoreError.h"
#include "core/util/AheadLock.h"
#include "core/util/Json.h"
#include "core/util/MainQueue.h"

struct sqlite3;
struct sqlite3_stmt;

namespace norl {

namespace store_detail {
struct Notifier;
}

// Keeps a change subscription alive; dropping it (or cancel()) ends the subscription. It may
// outlive the store.
class StoreSubscription {
 public:
  StoreSubscription() = default;
  StoreSubscription(StoreSubscription&& other) noexcept;
  StoreSubscription& operator=(StoreSubscription&& other) noexcept;
  StoreSubscription(const StoreSubscription&) = delete;
  StoreSubscription& operator=(const StoreSubscription&) = delete;
  ~StoreSubscription();
  void cancel();

 private:
  friend class NorlStore;
  StoreSubscription(std::weak_ptr<store_detail::Notifier> notifier, uint64_t id)
      : notifier_(std::move(notifier)), id_(id) {}
  std::weak_ptr<store_detail::Notifier> notifier_;
  uint64_t id_ = 0;
};

class NorlStore {
 public:
  // The name of the change notification.
  static constexpr std::string_view changedNotification = "NorlStoreChanged";
  // How long after the first change of a burst the notification is posted (see Ahead).
  static constexpr std::chrono::milliseconds changeDelay{50};
  // The kinds eraseAll() marks changed (routine_state and sender_rule are not among them).
  static constexpr std::array<std::string_view, 13> erasedKinds{
      "account", "conversation", "message", "draft",    "outbox",  "calendar", "event",
      "today",   "chip",         "agent",   "activity", "handoff", "settings"};

  // Receives the set of kinds changed since the previous notification; runs on the main queue.
  using ChangeHandler = std::function<void(const std::set<std::string>& kinds)>;

  // A kind whose documents are found by full-text search, and how a stored document of it (its
  // JSON bytes) becomes its search text. The index keeps no copy of the text: replacing or
  // removing an entry needs the very text it was made from, so the text is always computed from
  // the stored bytes, the same way when the entry is made and when it goes.
  struct SearchKind {
    std::string kind;
    std::function<std::string(std::string_view data)> text;
    // Set by searchKind<T>(): text is T's searchText() of the decoded bytes, so a save of a T
    // may take the text from the document it holds instead of decoding what it encoded.
    const void* type = nullptr;
  };
  // The search text of a document of type T, decoded from its stored bytes; none when they do
  // not decode.
  template <Document T>
  static SearchKind searchKind() {
    return {std::string(T::kind),
            [](std::string_view data) {
              std::optional<T> doc = tryDecodeJson<T>(data);
              return doc ? doc->searchText() : std::string();
            },
            &typeTag<T>};
  }
  // While the search index is being built again in the background (a store made by another
  // version of the program), how much of it is done, from 0 to 1; searches read the old index
  // until it is whole. Nothing otherwise.
  [[nodiscard]] std::optional<double> searchIndexProgress() const;
  // Runs hook on the rebuild's thread before each of its batches (whole false; an answer of
  // false stops the rebuild there, as a closing does) and once the new index has taken the old
  // one's place (true); for tests (nothing: none).
  static void onSearchRebuildBatch(std::function<bool(bool whole)> hook);
  // Runs hook on the rebuild's thread before each step that empties the tables of the index the
  // new one replaced (done false; the thread's stop token, a closing's stop), and once they are
  // gone (true); for tests (nothing: none).
  static void onOldSearchIndexStep(std::function<void(std::stop_token stop, bool done)> hook);

  // The searchable kinds of the program: conversations, messages, events and Today items.
  static std::vector<SearchKind> standardSearchKinds();
  // Raised whenever a search text function of the program (or the decoding under it) changes
  // what it gives for documents already stored: a store opened with another version than the one
  // its index was built with rebuilds the index once, since the old entries could no longer be
  // removed exactly.
  static constexpr int searchTextVersion = 1;

  // Opens or creates the database at path (":memory:" for one held in memory). Notifications
  // are posted through mainQueue, which must outlive the store. Only documents of searchKinds get
  // search entries. Throws StoreError: "open " + path when the connection cannot be opened,
  // SQLite's message when preparing it fails.
  NorlStore(std::string path, MainQueue& mainQueue,
            std::vector<SearchKind> searchKinds = standardSearchKinds());
  ~NorlStore();
  NorlStore(const NorlStore&) = delete;
  NorlStore& operator=(const NorlStore&) = delete;

  // $XDG_DATA_HOME/Norl (default ~/.local/share/Norl), created when missing and restricted to
  // the owner (0700). Never throws. The database of normal use is "norl.sqlite" in it.
  static std::filesystem::path defaultDirectory();
  // Whether stores opened from now on gather the write connection's log writes into large ones
  // (see walWriteBufferVfs) or write the log as SQLite does by default. On by default; the
  // benchmarks weigh it against SQLite's own.
  struct FileLayers {
    bool gatheredLogWrites = true;
  };
  static void useFileLayers(FileLayers layers);
  // Where defaultDirectory() is, without creating it: for reading what may be there.
  static std::filesystem::path defaultDirectoryPath();
  // The database of normal use inside defaultDirectory().
  static constexpr std::string_view defaultFileName = "norl.sqlite";

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  // ---- Documents ----

  // Writes all of them in one transaction (a later duplicate id wins); nothing is stored when
  // any fails. An empty list does nothing.
  template <Document T>
  void saveAll(const std::vector<T>& docs);
  template <Document T>
  void save(const T& doc);

  // The document of that id, or nothing when absent, unreadable or undecodable.
  template <Document T>
  [[nodiscard]] std::optional<T> get(std::string_view id) const;
  // The documents of these ids that exist and decode, in the order of ids.
  template <Document T>
  [[nodiscard]] std::vector<T> documents(const std::vector<std::string>& ids) const;
  // Every document of the kind ordered by sort key; at most limit when given, after skipping
  // the first offset.
  template <Document T>
  [[nodiscard]] std::vector<T> all(bool descending = false,
                                   std::optional<int64_t> limit = std::nullopt,
                                   int64_t offset = 0) const;
  // The documents of the kind whose parent is parentId, ordered by sort key.
  template <Document T>
  [[nodiscard]] std::vector<T> children(std::string_view parentId, bool descending = false) const;
  // The ids of the documents of the kind whose parent is parentId, ordered by sort key as
  // children() gives them, each with a stamp of its stored bytes: a document stored again with
  // other bytes gets another stamp, so a reader can tell which changed without decoding any.
  struct ChildStamp {
    std::string id;
    size_t stamp = 0;
    bool operator==(const ChildStamp&) const = default;
  };
  [[nodiscard]] std::vector<ChildStamp> childStamps(std::string_view kind,
                                                    std::string_view parentId) const;
  // The ids of the documents of the kind whose parent is parentId, in no set order, without
  // reading the documents.
  [[nodiscard]] std::vector<std::string> childIds(std::string_view kind,
                                                  std::string_view parentId) const;
  // Where a run through a kind's documents, newest first, has come to: the sort key and row of
  // the last document it read.
  struct Place {
    double sort = 0;
    int64_t row = 0;
  };
  // The next `limit` documents of the kind after `after` (from the newest when none), newest
  // (highest sort key) first, as stored, with the place of the last one: a long run through a
  // large kind reads it a page at a time, each read by itself, and can go on from a place it
  // kept. A document stored again keeps its place unless its sort key changed. A read that fails
  // raises StoreError, where a short page would pass for the end.
  struct Page {
    std::vector<std::string> data;
    std::optional<Place> last;
  };
  [[nodiscard]] Page newestPage(std::string_view kind, std::optional<Place> after,
                                int64_t limit) const;
  // The documents of the kind with from <= sort key < to, ascending.
  template <Document T>
  [[nodiscard]] std::vector<T> range(double from, double to) const;

  // Reads, changes (change(T&)) and saves one document as one step under the lock; returns the
  // saved value, or nothing (and saves nothing) when no readable document has that id. The
  // change runs under the store's lock: it must not wait on another thread that uses the store.
  template <Document T, class Change>
  std::optional<T> update(std::string_view id, Change&& change);

  // Removes the document and its search entry; a missing id succeeds and still marks the kind.
  template <Document T>
  void remove(std::string_view id) {
    removeDocument(T::kind, id);
  }
  // Removes the readable children of parentId one by one; the first failure stops and is thrown.
  template <Document T>
  void deleteChildren(std::string_view parentId);

  // The sort keys of the documents of these ids, in the order of ids (nothing for a missing one),
  // without decoding the documents. A stop requested through `stop` ends it early, leaving the
  // rest missing.
  [[nodiscard]] std::vector<std::optional<double>> sortKeys(std::string_view kind,
                                                            const std::vector<std::string>& ids,
                                                            std::stop_token stop = {}) const;
  // The parents of the documents of these ids that exist and have one, in the order of ids,
  // without reading the documents themselves.
  [[nodiscard]] std::vector<std::string> parentIds(std::string_view kind,
                                                   const std::vector<std::string>& ids) const;
  // Hands each of these ids' documents of the kind to each, with the id's index, in the order of
  // ids (nothing for a missing one), as stored: nothing is copied or decoded. The bytes are valid
  // during the call only; nothing may be written from it. A read that fails raises StoreError.
  void eachDocumentData(std::string_view kind, const std::vector<std::string>& ids,
                        const std::function<void(size_t index, std::string_view data)>& each) const;

  // Conversations in the state that are neither archived nor trashed, newest first (by last
  // message), skipping the first `offset`, at most `limit`. An index over the stored state serves
  // it, so a large store is not read whole.
  [[nodiscard]] std::vector<Conversation> inboxConversations(ConversationState state, int64_t limit,
                                                             int64_t offset = 0) const;

  // Conversations the sorting routine may still have to sort, newest first: neither archived nor
  // trashed, the owner neither wrote last nor set the state, the sender not set aside, and no
  // sorting since the last message. An index over exactly these holds them, so a quiet store
  // costs nothing to ask.
  [[nodiscard]] std::vector<Conversation> unsortedConversations() const;
  // The same, decoded one at a time and each given to `take`, until it answers stop or `most`
  // were taken: a caller that wants the newest few reads no more than those.
  enum class Take { yes, no, stop };
  [[nodiscard]] std::vector<Conversation> unsortedConversations(
      size_t most, const std::function<Take(const Conversation&)>& take) const;
  // Conversations in Your turn the routine may have to draft for, newest first: in the inbox, not
  // handed off, back after waiting or sorted there by the routine while the owner did not write
  // last, and not tried since their last change. Also served by an index of their own.
  [[nodiscard]] std::vector<Conversation> draftableConversations() const;
  // What the snooze pass may wake, soonest first, read through an index over exactly the
  // conversations that can wake (a quiet store costs nothing to ask): those whose snooze ends at
  // or before `until` (snooze, archived and trashed ones too), or those on the waiting list,
  // neither archived, trashed nor snoozed, waiting since `until` or before (wait).
  enum class Wake { snooze, wait };
  [[nodiscard]] std::vector<Conversation> conversationsToWake(Wake wake, Date until) const;
  // The soonest such time after `after`, if any.
  [[nodiscard]] std::optional<Date> nextWake(Wake wake, Date after) const;

  // Ids of the documents of the kind whose search text holds a word beginning with each word of
  // the query (case and accents ignored), best match first. Empty for an empty query. Only the
  // first searchQueryBytes of the query and its first searchTermLimit words count. A search that
  // outruns its budget goes on only until it has found `limit` matches of each kind (the newest)
  // and ranks those: never an empty answer while matches exist, and no query holds the store
  // long (searchRowsByKind tells such an answer by `partial`). A stop requested through `stop`
  // (or stopSearches) ends it within a thousand SQLite steps with nothing, without a log line:
  // its caller no longer wants the answer. A read
  // that fails (a damaged index, a file cut short) raises StoreError, logged, rather than
  // passing for no match; so do the other searches below.
  [[nodiscard]] std::vector<std::string> searchIds(std::string_view kind, std::string_view query,
                                                   int64_t limit, std::stop_token stop = {}) const;
  // searchIds with what the search reads of each document anyway: its parent and sort key.
  struct SearchHit {
    std::string id;
    std::optional<std::string> parent;
    double sort = 0;
    int64_t row = 0;  // the document's rowid in the store
  };
  [[nodiscard]] std::vector<SearchHit> searchHits(std::string_view kind, std::string_view query,
                                                  int64_t limit, std::stop_token stop = {}) const;
  // searchHits for several kinds at once, in the order of kinds, from one committed state: the
  // query's weights (how many documents hold each word) are counted once for all of them.
  [[nodiscard]] std::vector<std::vector<SearchHit>> searchHitsByKind(
      const std::vector<std::string_view>& kinds, std::string_view query, int64_t limit,
      std::stop_token stop = {}) const;
  // How the end of each query word is matched. `open`: a word of the text begins with it.
  // `asTyped`: the same, except that a query word ending in ASCII other than a letter or digit
  // (which the index always splits words at, as the "@" of "ann@") ends where a word of the text
  // ends: "ann@" then matches the word "ann" and not "annette".
  enum class WordEnds { open, asTyped };
  // searchHitsByKind's matches as the rowids of their documents only, best first: nothing of
  // the documents is read. A match is spread over the whole table, so looking up each one reads
  // a page of its own; the row lookups below serve most of them from memory.
  // `partial`, when given, is set when the budget cut the search short: more may match.
  [[nodiscard]] std::vector<std::vector<int64_t>> searchRowsByKind(
      const std::vector<std::string_view>& kinds, std::string_view query, int64_t limit,
      std::stop_token stop = {}, WordEnds ends = WordEnds::open, bool* partial = nullptr) const;
  // Ends every search under way and every later one at once, with nothing, as their own stop
  // would: for the program's quitting, whose searches must not hold it. The index made again in
  // the background stops after its batch, to go on at the next opening.
  void stopSearches();
  // Stopped by stopSearches: for searches made of several reads, which stop between them.
  [[nodiscard]] std::stop_token searchesStop() const { return searchesStop_.get_token(); }
  // The sort keys of these rows where they hold a document of the kind, in the order of rows.
  [[nodiscard]] std::vector<std::optional<double>> sortKeysOfRows(std::string_view kind,
                                                                  const std::vector<int64_t>& rows,
                                                                  std::stop_token stop = {}) const;
  // The parent of each row's document where it is a document of parentKind: its row and sort
  // key, in the order of rows (nothing for a row without one). A stop leaves the rest missing.
  struct RowSort {
    int64_t row = 0;
    double sort = 0;
  };
  // The conversations where a word of a participant's name or address begins with key (see
  // store_detail::personKey), newest first and each once, below `below` (sort key, then row), at
  // most `count`. Nothing when the store cannot say: its index of participants is still being
  // made (a store of an earlier version), or key begins terms of more than kMostPeople people, or
  // they are in more than store_detail::kMostPersonRows conversations (the newest conversations
  // and a full-text search serve so short a beginning, or so frequent a person, better). A stop
  // ends it with what it has.
  static constexpr size_t kMostPeople = 32;
  [[nodiscard]] std::optional<std::vector<RowSort>> conversationsOfPerson(
      std::string_view key, RowSort below, size_t count, std::stop_token stop = {}) const;
  // Whether every person whose folded address or name holds key anywhere is one
  // conversationsOfPerson names for it (a word there begins with it), so that it names every
  // conversation with someone who holds it; false when the store cannot say (no index of
  // participants, or more than kMostPeopleRead people in it).
  static constexpr int64_t kMostPeopleRead = 10000;
  [[nodiscard]] bool everyoneHoldingIsNamed(std::string_view key) const;
  [[nodiscard]] std::vector<std::optional<RowSort>> parentsOfRows(std::string_view parentKind,
                                                                  const std::vector<int64_t>& rows,
                                                                  std::stop_token stop = {}) const;
  // The documents of the kind at these rows, in the order of rows (a missing one left out).
  template <Document T>
  [[nodiscard]] std::vector<T> documentsOfRows(const std::vector<int64_t>& rows) const {
    return decodeAll<T>(documentDataOfRows(T::kind, rows));
  }
  [[nodiscard]] std::vector<std::string> documentDataOfRows(std::string_view kind,
                                                            const std::vector<int64_t>& rows) const;

  // A query that matches more documents than this ranks only the newest this many (by when
  // they were first stored): ranking half a mailbox costs seconds, and for so broad a query the
  // newest mail is what is wanted.
  static constexpr int64_t searchRankedMatches = 20000;
  static constexpr size_t searchTermLimit = 64;
  static constexpr size_t searchQueryBytes = 1024;
  // What one full-text search may spend: wall time, and SQLite virtual-machine steps (0: no
  // bound but the time).
  struct SearchBudget {
    std::chrono::milliseconds time{2000};
    uint64_t steps = 0;
  };
  void setSearchBudget(SearchBudget budget);

  // Runs fn with every write it makes (documents of any kind, key-value entries) in one
  // transaction under the store's lock: all of them stay, or none when fn throws (the error is
  // rethrown). Change notifications wait for the commit. Transactions nest; a save inside one is
  // still all-or-nothing by itself. fn must not wait on another thread that uses the store.
  template <class F>
  decltype(auto) transaction(F&& fn);

  // Runs fn once the writes made so far are committed: at once outside a transaction, else
  // when the outermost transaction commits (after its COMMIT, still under the store's lock).
  // Dropped when the transaction, or the savepoint it was asked in, rolls back. For work outside
  // the database that must follow what the transaction stores, such as removing files of
  // removed documents. fn must not throw (what it throws is logged and dropped).
  void afterCommit(std::function<void()> fn);

  class Transaction;
  // Opens a transaction that the calling thread keeps across calls, holding the store's lock
  // until it ends (as transaction() does for one function). Throws StoreError.
  [[nodiscard]] Transaction begin();
  // Opens a transaction as begin() does, for bulk writes (many synced threads, each in a
  // savepoint of its own): the search entries of its writes are made at its commit, all at once.
  // Every savepoint makes the full-text index write out what it holds in memory, which made
  // entries written inside each thread's savepoint most of the cost of a bulk ingest. A search
  // on the calling thread sees the transaction's entries only once it is committed.
  [[nodiscard]] Transaction beginBulk();

  class Covered;
  // Until the returned scope ends, transactions the calling thread opens inside its innermost
  // open one take no savepoint of their own: their writes are undone only with that one. Each
  // savepoint costs SQLite a record of every page it changes, so a synced thread written in one
  // savepoint, and not in four nested ones, is cheaper. Only for writes where nothing between
  // the inner transactions and the covering one catches a store error and goes on writing.
  // Call inside a transaction; the calling thread holds the store's lock meanwhile.
  [[nodiscard]] Covered cover();

  // How long a call waits for a database lock that another connection holds (another program on
  // the same file, or for a moment one of the store's own readers) before it fails. A write counts
  // its wait in line for the store's own lock in it: however many writes queue behind one held
  // up by another program, none waits much longer than this in all.
  static constexpr std::chrono::milliseconds defaultBusyWait{10000};
  // How many transactions the write connection has committed, counted once each can be read (a
  // read that began after the count was taken sees at least those), so a reader can tell that
  // nothing changed since it last read. Nothing where reads share the write connection (a store
  // in memory, or without a write-ahead log), which counts no commits.
  [[nodiscard]] std::optional<uint64_t> commitCount() const;
  // A number that differs whenever anything was committed to the database since it was last
  // taken, by this store or by any other connection or program (SQLite's data_version, read on
  // a connection of its own that never writes), so a reader can tell that nothing changed, even
  // from outside. Nothing for a store without read connections, or when it cannot be read now.
  [[nodiscard]] std::optional<uint64_t> changeStamp() const;
  // Keeps the text length of every search entry in memory (a few MB at a million entries), and
  // the sort key and parent's row of every searchable document (about 13 bytes each), read on
  // a thread of the store's own that starts now, so that a word's first search does not read
  // them one page at a time. The store's own writes keep them true; a change made by another
  // connection or program has the rows it wrote read again (from the store's log of changes),
  // or everything where the log does not reach. Nothing for a store without read connections.
  void keepSearchFiguresLoaded();
  // Waits until the lengths were read: the first time, or again where a change asked for it (at
  // once when they are not kept).
  void waitForSearchFigures() const;
  // How many times the lengths or the sort keys kept were read whole (rather than only the rows
  // a change wrote).
  [[nodiscard]] uint64_t searchFiguresReadWhole() const;
  // Has the lengths kept written to the store now for the next start (as they are after a
  // whole read and every few minutes), and waits for it.
  void saveSearchFigures();
  struct SearchFiguresCounts {
    uint64_t copiesLoaded = 0;           // the store's copy of the lengths read at start
    uint64_t copiesWritten = 0;          // copies written to the store
    uint64_t lengthsReadBySearches = 0;  // lengths searches read from the index themselves
    std::chrono::nanoseconds longestCopyCommit{0};  // the longest a copy's write held the lock
    std::chrono::nanoseconds lastCopyCommits{0};    // the latest copy's transactions in all
  };
  [[nodiscard]] SearchFiguresCounts searchFiguresCounts() const;
  void setBusyWait(std::chrono::milliseconds wait);
  // Gives back what the connections cache of pages they are not using (the write connection keeps
  // up to 32 MB): for a long run of writes such as a large sync, between its batches.
  void releaseMemory();
  // Frees those pages inside the process only, for the next allocations to reuse (what
  // releaseMemory() adds, handing free memory back to the system, costs a walk of the whole
  // heap): bounds the memory of a long run of reads that each touch pages once.
  void dropCachedPages();
  // dropCachedPages() for the read connections only.
  void dropCachedReadPages();
  // Bounds the write connection's cache of pages to `kibibytes` (0: back to its usual 32 MB).
  // A long run of writes then recycles its coldest pages and keeps the hottest (the indexes'
  // upper levels) instead of growing the cache between calls of dropCachedPages().
  void limitWriteCache(size_t kibibytes);

  // ---- Key-value table (no notification) ----

  // Stores the value under key, or removes the key when value is nothing. Never throws; a
  // failure is logged, and the answer is false.
  bool setValue(const std::optional<std::string>& value, std::string_view key);
  [[nodiscard]] std::optional<std::string> value(std::string_view key) const;
  void removeValue(std::string_view key) { setValue(std::nullopt, key); }
  // Removes, in one write, the entries whose key is keyPrefix followed by an id that no stored
  // document of the kind has: marks of documents that went without them. An entry holding a
  // long value stays (marks are short), and an empty prefix removes nothing. Answers how many
  // went; raises StoreError when the write fails.
  size_t removeValuesWithoutDocument(std::string_view keyPrefix, std::string_view kind);
  // Removes every entry whose key names one of `owners` where keys name what they belong to:
  // the text after the key's first ":" up to the next ":" or the end ("imap.mid:" + account id
  // + ":" + a Message-ID, "body:" + message id). Answers how many went; raises StoreError when
  // the keys cannot be read or one cannot be removed.
  size_t removeValuesNaming(const std::set<std::string, std::less<>>& owners);

  // ---- Settings ----

  // The settings document ("settings" / "app"), or AppSettings() when it is missing or does not
  // decode. Never throws.
  [[nodiscard]] AppSettings settings() const;
  // Reads, changes and saves the settings under the lock, so two updates never lose each
  // other's change. Never throws: a failed save keeps the stored settings and is logged.
  void updateSettings(const std::function<void(AppSettings&)>& change);

  // ---- Maintenance ----

  // Empties all three tables; marks erasedKinds changed.
  void eraseAll();

  // ---- Change notification ----

  [[nodiscard]] StoreSubscription subscribe(ChangeHandler handler);
  // The store's file gone from under its name (its folder removed, or the file moved, while Norl
  // runs): SQLite would go on committing to the file it has open, which nothing reads again, and
  // every change would be answered as saved. From the first commit that finds it gone the store
  // takes no change: every write fails with StoreError (kFileGone), one log line says so, and
  // handler, on the main queue, gets the sentence to tell the owner (once each time it goes).
  void onFileGone(std::function<void(const std::string& sentence)> handler);
  // Once the name leads to the store's own file again (the folder put back), the store takes
  // changes again, one log line says so, and handler is told on the main queue.
  void onFileBack(std::function<void()> handler);
  // While the file is gone, looks (one stat) whether it is back; a commit looks too. Returns
  // whether it is gone still.
  bool lookForFile();
  [[nodiscard]] bool fileGone() const noexcept { return fileGone_.load(); }
  static constexpr const char* fileGoneSentence =
      "Norl's data folder was removed or moved while Norl was running, so nothing more can be "
      "saved. Quit Norl and start it again.";
  // The disk that holds the store full: every write that finds no room fails with StoreError
  // (kDiskFull); the first one logs one line, and handler, on the main queue, gets the sentence to
  // tell the owner. Once a write goes through again, or lookForRoom() finds room, one line says
  // so with how many writes were refused meanwhile, and onRoomAgain's handler is told.
  void onDiskFull(std::function<void(const std::string& sentence)> handler);
  void onRoomAgain(std::function<void()> handler);
  // While the disk is full, looks (one statvfs) whether it has roomBytes free again. Returns
  // whether it is full still.
  bool lookForRoom();
  [[nodiscard]] bool diskFull() const noexcept { return diskFull_.load(); }
  static constexpr uint64_t roomBytes = uint64_t{4} << 20;
  static constexpr const char* diskFullSentence =
      "The disk that holds Norl's data is full, so nothing more can be saved. Free some space and "
      "Norl saves again.";

  // ---- Raw access for the templates above (one kind at a time) ----

  // A document as stored; its search text comes from data (see SearchKind).
  struct Row {
    std::string id;
    std::optional<std::string> parent;
    double sort = 0;
    std::string data;  // the JSON text
  };
  void saveRows(std::string_view kind, const std::vector<Row>& rows);
  // As saveAll(docs) with the documents already encoded, for a caller that encoded some of them
  // on other threads: rows[i] is what docs[i] gives (encodeJson for its data) and text(i) is
  // docs[i].searchText(). Where fresh(i) says so, docs[i]'s id was just made, so it is inserted
  // without looking for a stored document of that id (one there fails the save).
  // docs, when given, holds those documents (rows.size() of them), for what the store derives
  // from a document beside its JSON, which is otherwise decoded from the row.
  template <Document T>
  void saveAllRows(const std::vector<Row>& rows, const std::function<std::string(size_t)>& text,
                   const std::function<bool(size_t)>& fresh = {}, const T* docs = nullptr) {
    saveRows(T::kind, rows, {&typeTag<T>, text, fresh, docs});
  }
  [[nodiscard]] std::optional<std::string> documentData(std::string_view kind,
                                                        std::string_view id) const;
  [[nodiscard]] std::vector<std::string> documentData(std::string_view kind,
                                                      const std::vector<std::string>& ids) const;
  // Hands the kind's documents to each, newest (highest sort key) first, at most limit, in one
  // read transaction, until each returns false. The bytes are valid during the call only.
  void eachNewestData(std::string_view kind, int64_t limit,
                      const std::function<bool(std::string_view data)>& each) const;
  // As eachNewestData, for a caller that can tell from a part of a row whether it wants the row:
  // `part` picks those bytes (a subrange of the row) and `wanted` reads them; only the rows
  // wanted are handed to each. A read connection keeps the parts of the newest rows it has read
  // while nothing is committed to the file, so a later call with the same kind and part reads
  // only the rows it wants. `part` must be a plain function of the row's bytes.
  using RowPart = std::string_view (*)(std::string_view data);
  void eachNewestDataWhere(std::string_view kind, int64_t limit, RowPart part,
                           const std::function<bool(std::string_view part)>& wanted,
                           const std::function<bool(std::string_view data)>& each) const;
  [[nodiscard]] std::vector<std::string> allData(std::string_view kind, bool descending,
                                                 std::optional<int64_t> limit,
                                                 int64_t offset = 0) const;
  // The outbox items ("outbox") not sent or cancelled, or the Today items ("today") not resolved,
  // newest first: every one whose stored JSON does not say it is finished, as allData(kind, true)
  // lists them. An index over exactly these serves it, so the finished ones are never read.
  [[nodiscard]] std::vector<std::string> unfinishedData(std::string_view kind) const;
  // The same, decoded.
  template <Document T>
  [[nodiscard]] std::vector<T> unfinished() const {
    return decodeAll<T>(unfinishedData(T::kind));
  }
  [[nodiscard]] std::vector<std::string> childrenData(std::string_view kind,
                                                      std::string_view parentId,
                                                      bool descending) const;
  [[nodiscard]] std::vector<std::string> rangeData(std::string_view kind, double from,
                                                   double to) const;
  void removeDocument(std::string_view kind, std::string_view id);

  // A hold of the store's recursive write lock. Other threads' writes wait while it is held;
  // reads from other threads do not.
  class Lock {
   public:
    Lock(Lock&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() { unlock(); }
    void unlock() {
      if (store_) std::exchange(store_, nullptr)->release();
    }

   private:
    friend class NorlStore;
    explicit Lock(const NorlStore& store) : store_(&store) { store.acquire(); }
    const NorlStore* store_;
  };

  // The store's recursive lock, for an operation that must hold it across several calls.
  [[nodiscard]] Lock lock() const { return Lock(*this); }

  // While one is alive, the calling thread's takings of the store's lock go ahead of every other
  // thread's waiting for it, and its changes are announced without the burst's delay: for the
  // owner's own changes, which the window waits on while agents or a sync write. Scopes nest.
  class Ahead {
   public:
    Ahead() = default;
    Ahead(Ahead&&) = delete;

   private:
    AheadLock::Scope scope_;
  };

  // The most read-only connections open at once; a read beyond them waits for one.
  static constexpr size_t readConnections = 8;

  class ReadScope;
  // Until the scope ends, the calling thread's reads of the store run in one read transaction on
  // one read connection, so they see one committed state and pay for one transaction instead of
  // one each; documents they decode go through cache when one is given (it must outlive the
  // scope). Reads under the store's lock still go to the write connection. Scopes nest (an inner
  // one changes nothing). The scope sees no write committed after its first read, its own thread's
  // included: it is for a run of reads only.
  [[nodiscard]] ReadScope readScope(DecodeCache* cache = nullptr) const;

 private:
  enum class Sql : int;
  class Statement;
  struct Connection;
  struct ConnectionDeleter {
    void operator()(Connection* c) const;
  };
  using ConnectionPtr = std::unique_ptr<Connection, ConnectionDeleter>;

  // One address per document type, naming it in SearchKind::type.
  template <class T>
  static constexpr char typeTag = 0;
  // The search texts of rows being saved as their documents in memory make them, for documents
  // of `type`: the same as decoding the rows' bytes gives, unless encoding changed a string
  // (saveRow checks).
  struct MemoryTexts {
    const void* type = nullptr;
    std::function<std::string(size_t row)> text;
    // Rows whose ids were just made (see saveAllRows).
    std::function<bool(size_t row)> fresh;
    // The documents the rows were encoded from, an array of `type` (nothing: decode the rows).
    const void* docs = nullptr;
  };
  void saveRows(std::string_view kind, const std::vector<Row>& rows, const MemoryTexts& texts);

  template <Document T>
  static Row rowOf(const T& doc) {
    return Row{doc.id, doc.parentId(), static_cast<double>(doc.sortKey()), encodeJson(doc)};
  }
  // Decoding goes through the calling thread's read scope's cache, when it has one.
  template <Document T>
  std::vector<T> decodeAll(const std::vector<std::string>& data) const {
    DecodeCache* cache = scopeCache();
    std::vector<T> out;
    out.reserve(data.size());
    for (const auto& d : data)
      if (auto doc = cache ? cache->decode<T>(d) : tryDecodeJson<T>(d))
        out.push_back(std::move(*doc));
    return out;
  }
  template <Document T>
  std::optional<T> decodeOne(std::string_view data) const {
    DecodeCache* cache = scopeCache();
    return cache ? cache->decode<T>(data) : tryDecodeJson<T>(data);
  }
  // The cache of the calling thread's read scope of this store, if any.
  [[nodiscard]] DecodeCache* scopeCache() const;

  // The write connection's statement; the lock must be held.
  Statement statement(Sql sql) const;
  [[nodiscard]] std::vector<Conversation> conversationsBy(Sql sql) const;
  static Statement statement(Connection& c, Sql sql);
  struct ReadTransaction;
  // Runs f(Connection&) on the write connection when this thread holds the lock (or the database
  // is in memory), else on a pooled read connection.
  template <class F>
  auto read(F&& f) const;
  ConnectionPtr checkout() const;
  void checkin(ConnectionPtr c) const;
  void endReadScope() const;
  // The calling thread's open read scope (of one store at a time).
  struct ScopeState;
  static ScopeState& threadScope();
  void acquire() const;
  void release() const;
  [[nodiscard]] bool holdsLock() const;
  void exec(const char* script);
  void runOrThrow(Statement& st);
  void saveRow(std::string_view kind, const Row& row, const MemoryTexts& texts, size_t index);
  // The search text of stored bytes of the kind; empty for a kind that is not searchable.
  [[nodiscard]] std::string searchTextOf(std::string_view kind, std::string_view data) const;
  // Adds (or, with remove, takes out) the search entry made from text of the kind's document at
  // docs rowid.
  void writeSearchEntry(int64_t rowid, std::string_view kind, const std::string& text, bool remove);
  // What the stored index was built with: the text version, ICU's version (grapheme clusters cut
  // the message bodies) and the searchable kinds.
  [[nodiscard]] std::string searchIndexVersion() const;
  // Builds the search index again from the stored documents when it was built by another
  // version: beside the old one, in the background, where the old one can answer searches
  // meanwhile (see beginSearchRebuild); else in one transaction, with progress logged.
  void rebuildSearchIndexIfStale();
  // The search index being made again beside the old one, while it is.
  struct SearchRebuild;
  std::unique_ptr<SearchRebuild> searchRebuild_;
  // Makes the new index's table (or finds the one an earlier run left part built); false when it
  // cannot, and the index is then built in one transaction.
  bool beginSearchRebuild(const std::string& version, const std::string& table);
  // The rebuild's thread, started once the store is open and ended before it closes.
  void startSearchRebuild();
  void endSearchRebuild();
  void rebuildSearch(std::stop_token stop);
  // Empties the tables of the index the new one replaced (put aside, not dropped, as its last
  // step) a few hundred rows at a time, each step a transaction of its own, then drops them:
  // a stop waits for one step, and the next opening goes on. False when stopped or failed.
  bool removeOldSearchTables(std::stop_token stop);
  // The writes of entries of documents the new index holds already, made in it too.
  void writeRebuiltSearchEntry(int64_t rowid, int64_t indexRowid, const std::string& text,
                               bool remove);
  void dropAllRebuiltSearchEntries();
  // Adds (or takes out) a conversation's entries in the index of participants (its people, see
  // store_detail::peopleOf), and in its successor as writeRebuiltSearchEntry does.
  void writePeople(int64_t rowid, const std::vector<std::string>& people, bool remove);
  void writeRebuiltPeople(int64_t rowid, const std::vector<std::string>& people, bool remove);
  // Whether the index of participants is whole: made with the index, or put in place by its
  // rebuild.
  std::atomic<bool> peopleIndexed_{false};
  // Gives a store made before its rows held the conversations' lists (inbox, to_sort, to_draft)
  // those columns, filled from the stored conversations.
  void migrateConversationLists();
  // Search entry writes are held back while a bulk transaction is open (see beginBulk).
  void dropAllSearchEntries();
  void writeHeldSearchEntries();
  void forgetHeldSearchEntries(size_t from);
  void changed(std::string_view kind);
  void beginBatch();
  void commitBatch();
  void rollbackBatch() noexcept;
  void flushPendingKinds();
  static void ownerOnly(const std::string& path, unsigned mode);
  void keepLogAtClose() noexcept;

  std::string path_;
  struct SearchKindEntry {
    std::function<std::string(std::string_view)> text;
    const void* type = nullptr;  // see SearchKind::type
    int64_t number = 0;          // places the kind's entries in a rowid range of their own
  };
  std::map<std::string, SearchKindEntry, std::less<>> searchKinds_;
  ConnectionPtr writer_;
  sqlite3* db_ = nullptr;  // the write connection's handle
  bool pooled_ = false;    // an in-memory database has no second connection
  // The write lock: threads in an Ahead scope take it before the others waiting. It is taken
  // once per hold; holdDepth_ counts the calling thread's nested takings.
  mutable AheadLock mutex_;
  mutable std::atomic<std::thread::id> owner_{};  // the thread holding mutex_
  mutable int holdDepth_ = 0;                     // guarded by mutex_
  // When the thread holding mutex_ asked for it (steady clock ticks; see BusyWait).
  mutable std::atomic<int64_t> lockAskedAt_{0};
  std::atomic<int64_t> busyGaveUpAt_{0};  // when the write connection last gave up on a lock
  mutable std::mutex poolMutex_;
  // One permit for each read connection not checked out. Giving one back never waits: a
  // condition variable's signal can block its caller until woken waiters have run, which
  // under a busy processor held a finished request for milliseconds.
  mutable std::counting_semaphore<> readersFree_{readConnections};
  mutable std::vector<ConnectionPtr> idleReaders_;  // guarded by poolMutex_
  mutable size_t readersOpen_ = 0;                  // guarded by poolMutex_
  struct ReaderGate;
  std::unique_ptr<ReaderGate> readerGate_;  // see Checkpointer; outlives it
  struct Checkpointer;
  std::unique_ptr<Checkpointer> checkpointer_;  // a file's store only
  mutable std::mutex stampMutex_;
  mutable sqlite3* stampDb_ = nullptr;  // see changeStamp; guarded by stampMutex_
  std::shared_ptr<store_detail::Notifier> notifier_;
  // See onFileGone: looked at before every commit of the write connection.
  static int refuseCommitWhenGone(void* store);
  std::atomic<bool> fileGone_{false};
  std::mutex fileGoneMutex_;
  std::function<void(const std::string&)> fileGoneHandler_;  // guarded by fileGoneMutex_
  std::function<void()> fileBackHandler_;                    // guarded by fileGoneMutex_
  // See onDiskFull: set by a write the disk had no room for (Statement::error tells diskFilled).
  void diskFilled() const;
  void roomAgain() const;
  mutable std::atomic<bool> diskFull_{false};
  mutable std::atomic<uint64_t> refusedWhileFull_{0};
  mutable std::mutex diskFullMutex_;
  std::function<void(const std::string&)> diskFullHandler_;  // guarded by diskFullMutex_
  std::function<void()> roomAgainHandler_;                   // guarded by diskFullMutex_
  // The store's own file, as opened: what its name must lead to.
  uint64_t fileDevice_ = 0;
  uint64_t fileInode_ = 0;
  std::atomic<int64_t> searchMillis_{SearchBudget{}.time.count()};
  std::atomic<int64_t> busyMillis_{defaultBusyWait.count()};
  std::atomic<uint64_t> searchSteps_{0};
  // What searches learned of the search index while it stays unchanged (see searchHitsByKind).
  struct SearchCache;
  std::unique_ptr<SearchCache> searchCache_;
  int txDepth_ = 0;                     // open transaction levels, guarded by mutex_
  std::set<std::string> pendingKinds_;  // kinds changed inside the open transaction
  // Search entry writes held back until the open bulk transaction commits, in order (`all`:
  // every entry goes), with the marks of the open savepoints; all guarded by mutex_.
  struct HeldSearchWrite {
    int64_t rowid = 0;
    std::string kind;
    std::string text;
    bool remove = false;
    bool all = false;
  };
  bool holdSearch_ = false;
  std::vector<HeldSearchWrite> heldSearch_;
  // The keys whose values kv_long holds, so a short write deletes a long value only where one
  // is; guarded by mutex_.
  std::set<std::string, std::less<>> longValueKeys_;
  // The rows of searchable documents the open transaction wrote, and whether it emptied the
  // store, for the rows' facts kept in memory (see SearchCache); guarded by mutex_.
  std::vector<int64_t> docRowsWritten_;
  bool docsWritten_ = false;
  bool docsErased_ = false;
  void docRowWritten(std::string_view kind, int64_t rowid);
  std::vector<std::vector<SearchHit>> searchHitsOf(const std::vector<std::string_view>& kinds,
                                                   std::string_view query, int64_t limit,
                                                   std::stop_token stop, bool lookUp,
                                                   WordEnds ends = WordEnds::open,
                                                   bool* partial = nullptr) const;
  std::stop_source searchesStop_;
  std::vector<size_t> savepointMarks_;
  // Whether each open savepoint (below the outermost transaction) was made in SQLite, and the
  // depth from which transactions take none (see cover()); guarded by mutex_.
  std::vector<bool> savepointsMade_;
  int coveredFrom_ = 0;
  // Work waiting for the outermost commit, with the marks of the open savepoints; guarded by
  // mutex_.
  std::vector<std::function<void()>> afterCommit_;
  std::vector<size_t> afterCommitMarks_;
  void runAfterCommit();
};

// A transaction open on the calling thread: commit() keeps its writes, ending it without a
// commit (or a failed commit) rolls them back. Movable, not copyable; one thread only.
class NorlStore::Transaction {
 public:
  Transaction(Transaction&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), held_(std::move(other.held_)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (store_) store_->rollbackBatch();
  }
  // Throws StoreError; the transaction is over either way.
  void commit() {
    NorlStore* store = std::exchange(store_, nullptr);
    if (!store) return;
    try {
      store->commitBatch();
    } catch (...) {
      store->rollbackBatch();
      throw;
    }
  }

 private:
  friend class NorlStore;
  Transaction(NorlStore& store, Lock held) : store_(&store), held_(std::move(held)) {}
  NorlStore* store_;
  Lock held_;
};

class NorlStore::Covered {
 public:
  Covered(Covered&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), before_(other.before_) {}
  Covered& operator=(Covered&&) = delete;
  ~Covered() {
    if (store_) store_->coveredFrom_ = before_;
  }

 private:
  friend class NorlStore;
  Covered(NorlStore& store, int before) : store_(&store), before_(before) {}
  NorlStore* store_;
  int before_;
};

inline NorlStore::Covered NorlStore::cover() {
  const int before = coveredFrom_;
  // An outer cover stays: what it covers stays covered.
  if (coveredFrom_ == 0 || coveredFrom_ > txDepth_ + 1) coveredFrom_ = txDepth_ + 1;
  return Covered(*this, before);
}

class NorlStore::ReadScope {
 public:
  ReadScope(ReadScope&& other) noexcept : store_(std::exchange(other.store_, nullptr)) {}
  ReadScope& operator=(ReadScope&&) = delete;
  ReadScope(const ReadScope&) = delete;
  ~ReadScope() {
    if (store_) store_->endReadScope();
  }

 private:
  friend class NorlStore;
  explicit ReadScope(const NorlStore* store) : store_(store) {}
  const NorlStore* store_;  // nothing when this scope opened none (another thread's store in scope)
};

inline NorlStore::Transaction NorlStore::begin() {
  Lock held = lock();
  beginBatch();
  return Transaction(*this, std::move(held));
}

inline NorlStore::Transaction NorlStore::beginBulk() {
  Lock held = lock();
  beginBatch();
  holdSearch_ = true;
  return Transaction(*this, std::move(held));
}

// ---- Template definitions ----

template <class F>
decltype(auto) NorlStore::transaction(F&& fn) {
  Transaction tx = begin();
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    tx.commit();
  } else {
    decltype(auto) result = fn();
    tx.commit();
    return result;
  }
}

template <Document T>
void NorlStore::saveAll(const std::vector<T>& docs) {
  if (docs.empty()) return;
  std::vector<Row> rows;
  rows.reserve(docs.size());
  for (const T& doc : docs) rows.push_back(rowOf(doc));
  saveRows(T::kind, rows,
           {&typeTag<T>, [&](size_t i) { return docs[i].searchText(); }, {}, docs.data()});
}

template <Document T>
void NorlStore::save(const T& doc) {
  saveRows(T::kind, std::vector<Row>{rowOf(doc)},
           {&typeTag<T>, [&](size_t) { return doc.searchText(); }, {}, &doc});
}

template <Document T>
std::optional<T> NorlStore::get(std::string_view id) const {
  auto data = documentData(T::kind, id);
  if (!data) return std::nullopt;
  return decodeOne<T>(*data);
}

template <Document T>
std::vector<T> NorlStore::documents(const std::vector<std::string>& ids) const {
  return decodeAll<T>(documentData(T::kind, ids));
}

template <Document T>
std::vector<T> NorlStore::all(bool descending, std::optional<int64_t> limit, int64_t offset) const {
  return decodeAll<T>(allData(T::kind, descending, limit, offset));
}

template <Document T>
std::vector<T> NorlStore::children(std::string_view parentId, bool descending) const {
  return decodeAll<T>(childrenData(T::kind, parentId, descending));
}

template <Document T>
std::vector<T> NorlStore::range(double from, double to) const {
  return decodeAll<T>(rangeData(T::kind, from, to));
}

template <Document T, class Change>
std::optional<T> NorlStore::update(std::string_view id, Change&& change) {
  auto held = lock();
  std::optional<T> doc = get<T>(id);
  if (!doc) return std::nullopt;
  change(*doc);
  save(*doc);
  return doc;
}

template <Document T>
void NorlStore::deleteChildren(std::string_view parentId) {
  auto held = lock();
  for (const T& child : children<T>(parentId)) remove<T>(child.id);
}

}  // namespace norl
