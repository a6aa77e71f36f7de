#pragma once

// A stateful Gmail REST service over FakeGoogleServer: a mailbox of threads whose listings follow
// their labels, a label list, a history kept as Gmail keeps it (every change below bumps the
// history id and is recorded; a start older than what is kept answers 404; records go out only
// for the history types asked for) or scripted history pages, threads that are gone (404), label
// changes (of a thread, or of chosen messages by batchModify), trash, mail deleted for good,
// sends that keep the raw message, a search table, attachments, and bursts of 503s and dropped
// connections. Every request is logged with the quota units the client charged for it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "providers/google/GmailRecords.h"
#include "providers/google/QuotaThrottle.h"
#include "providers/google/support/FakeGoogleServer.h"

namespace norl::testing {

class FakeGmail {
 public:
  // units: the throttle the client under test charges (read at each request).
  explicit FakeGmail(std::shared_ptr<google::QuotaThrottle> units);

  // The Gmail base the provider is given.
  [[nodiscard]] std::string base() const { return server.base() + "/gmail/v1/users/me"; }

  struct Call {
    std::string method;
    std::string path;  // after the base, percent-decoded
    int units = 0;
  };
  // Requests so far, in order.
  [[nodiscard]] std::vector<Call> calls() const;
  // "GET /threads/t1" lines, in order.
  [[nodiscard]] std::vector<std::string> callLines() const;
  void clearCalls();

  // ---- The mailbox (guarded; change between provider calls) ----
  std::string email = "me@example.org";
  std::string historyId = "1000";
  std::vector<google::GmailLabel> labels;
  // Threads in listing order (newest first, as Gmail lists).
  std::vector<google::GmailThread> threads;
  std::set<std::string> gone;     // answer 404
  std::set<std::string> failing;  // answer 500
  // Scripted history: page i answers token "h<i>" (0: no token); when empty, the kept log answers.
  std::vector<google::GmailHistoryList> history;
  std::string historyStart = "1000";            // another startHistoryId answers 404 (scripted)
  std::optional<size_t> historyGoneAtPage;      // this page answers 404 (scripted)
  std::vector<google::GmailHistoryRecord> log;  // the kept history, oldest first
  uint64_t historyFloor = 0;                    // a start older than this has expired
  int unavailable = 0;                          // the next this many requests answer 503
  size_t unavailableEvery = 0;                  // every this many-th request answers 503 (0: none)
  // Told the method and path of each request as it arrives, before the fake's lock is taken (so
  // it may change the mailbox, or wait for a change the provider sends meanwhile).
  std::function<void(const std::string& method, const std::string& path)> onArrival;
  // Told the path of each request before it is answered (under the fake's lock).
  std::function<void(const std::string& path)> onRequest;
  // Told the path of each request once its answer is made, before it goes out (outside the
  // fake's lock, so it may change the mailbox through the provider).
  std::function<void(const std::string& path)> onAnswered;
  int drops = 0;  // the next this many requests lose their connection unanswered
  // The next this many writes (POSTs) are carried out and their connection then closed without an
  // answer, as when the link fails while Gmail's answer is on its way.
  int cutWrites = 0;
  // A last page carries "nextPageToken": "" (as Google sends on some lists) instead of none.
  bool emptyLastPageToken = false;
  std::map<std::string, std::vector<google::GmailMessageRef>> searches;  // by q
  std::map<std::string, google::GmailAttachmentBody> attachments;        // by attachment id
  std::vector<std::string> sentRaw;       // decoded raw messages of sends
  std::vector<std::string> sentThreads;   // the threadId of each send ("" when none)
  std::optional<std::string> sendAnswer;  // replaces the send's answer body
  bool dropSend = false;                  // the send's connection closes without an answer
  bool failReadBack = false;              // the Message-ID read-back answers 500
  bool failAfterSend = false;             // the send is carried out and answered 500
  bool dropLabelCreate = false;  // a label is made and its connection closed without an answer

  // Adds a thread with its messages (headers-only answers drop bodies and parts).
  google::GmailThread& add(google::GmailThread thread);
  [[nodiscard]] google::GmailThread* find(const std::string& threadId);
  [[nodiscard]] google::GmailMessage* findMessage(const std::string& messageId);

  // Changes made elsewhere (the phone, a filter), each recorded in the history.
  // A new message, in its thread (a new one, listed first, when the thread is unknown).
  void deliver(google::GmailMessage message);
  // Adds and removes labels on every message of the thread.
  void relabel(const std::string& threadId, const std::vector<std::string>& add,
               const std::vector<std::string>& remove);
  // Adds and removes labels on these messages of the thread only.
  void relabelMessages(const std::string& threadId, const std::vector<std::string>& messageIds,
                       const std::vector<std::string>& add, const std::vector<std::string>& remove);
  // Deletes a message for good; a thread left without messages goes too.
  void deleteForever(const std::string& messageId);
  // Gmail no longer keeps the history before now.
  void expireHistory();

  FakeGoogleServer server;

  // Building blocks for tests.
  static google::GmailMessage message(const std::string& id, const std::string& threadId,
                                      std::vector<std::string> labelIds, const std::string& from,
                                      const std::string& subject, int64_t internalMs,
                                      std::optional<google::GmailPart> body = std::nullopt);
  static google::GmailThread thread(const std::string& id,
                                    std::vector<google::GmailMessage> messages);
  static google::GmailPart textPart(const std::string& partId, const std::string& text);

  mutable std::mutex mutex;

 private:
  std::optional<FakeResponse> handle(const FakeRequest& request);
  std::optional<FakeResponse> answer(const FakeRequest& request);
  std::optional<FakeResponse> keptHistory(const FakeRequest& request);
  std::string bump();
  // 400 "Invalid label" when the body names a user label that does not exist.
  [[nodiscard]] std::optional<FakeResponse> unknownLabel(const google::GmailModifyBody& body) const;
  // only, when given: the ids of the messages to relabel (others stay as they are).
  void relabelLocked(google::GmailThread& thread, const std::vector<std::string>& add,
                     const std::vector<std::string>& remove,
                     const std::vector<std::string>* only = nullptr);

  std::shared_ptr<google::QuotaThrottle> units_;
  int lastUsed_ = 0;
  std::vector<Call> calls_;
  int created_ = 0;
  size_t served_ = 0;
};

}  // namespace norl::testing
