#pragma once

// A stateful Google Calendar API over FakeGoogleServer: a calendar list served in pages, and per
// calendar a set of events whose every change bumps a version. A complete read lists the live
// events; a read with a sync token lists what changed since it (cancelled ones included); tokens
// marked expired answer 410. Single events carry an ETag and a PATCH with a stale If-Match
// answers 412. A page token of an event read is refused (400) with another window or sync token
// than the read that handed it out. Creations, changes and deletions are applied as Google would.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/google/support/FakeGoogleServer.h"

namespace norl::testing {

class FakeCalendar {
 public:
  FakeCalendar();

  // The Calendar API base the provider is given.
  [[nodiscard]] std::string base() const { return server.base() + "/calendar/v3"; }

  // "GET /users/me/calendarList", "PATCH /calendars/c1/events/e1" (decoded path after the base).
  [[nodiscard]] std::vector<std::string> callLines() const;
  void clearCalls() { server.clearRequests(); }

  // ---- State (change between provider calls) ----
  std::vector<nlohmann::json> calendars;  // calendar list entries, in order
  size_t listPageSize = 250;
  size_t eventPageSize = 250;
  std::set<std::string> expiredTokens;           // answer 410
  std::set<std::string> failingCalendars;        // event reads answer 500
  std::map<std::string, int> refusingCalendars;  // event reads answer this status for good
  int concurrentChanges = 0;  // PATCHes that find the event changed since it was read
  // The next this many creations are carried out and then answered with the fault: the
  // connection closed, or a 500.
  enum class CreateFault { drop, serverError };
  int createFaults = 0;
  CreateFault createFault = CreateFault::drop;
  // The next this many PATCHes are carried out and then their connection closed unanswered.
  int patchDrops = 0;
  // A last page carries "nextPageToken": "" (as Google sends on some lists) instead of none.
  bool emptyLastPageToken = false;
  // Runs before each request is answered, outside the fake's lock (the owner acting meanwhile).
  std::function<void(const FakeRequest&)> beforeAnswer;

  // Puts an event in a calendar (a change: bumps its version).
  void put(const std::string& calendarId, nlohmann::json event);
  // Cancels an event (kept as a tombstone for sync-token reads).
  void cancel(const std::string& calendarId, const std::string& eventId);
  [[nodiscard]] std::optional<nlohmann::json> event(const std::string& calendarId,
                                                    const std::string& eventId) const;
  // The token a complete read would hand out now.
  [[nodiscard]] std::string currentToken() const;

  FakeGoogleServer server;

 private:
  struct Stored {
    nlohmann::json event;
    int version = 0;
  };
  std::optional<FakeResponse> handle(const FakeRequest& request);
  void bump(Stored& s) { s.version = ++version_; }

  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Stored>> events_;  // calendar -> id -> event
  int version_ = 0;
  int created_ = 0;
  // "calendar token" -> the window or sync token of the event read that handed the page token out.
  std::map<std::string, std::string> pageRequests_;
};

}  // namespace norl::testing
