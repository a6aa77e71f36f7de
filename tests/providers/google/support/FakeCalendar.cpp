/*
 * Answers Calendar API requests from a map of events kept in memory, so a test can change the
 * calendar between calls and watch what a sync does. Each change to an event takes the next value
 * of one counter shared by all calendars. That number serves as the event's ETag and, with a "v"
 * in front, as the sync token. The handler set in the constructor runs every request through
 * handle, which holds the same lock as the methods tests call. Injected faults act at fixed points
 * in handle, some before a change is applied and some after.
 */
#include "providers/google/support/FakeCalendar.h"

#include <string_view>

namespace norl::testing {

using nlohmann::json;

namespace {

constexpr std::string_view kCalendarBase = "/calendar/v3";

FakeResponse error(int status, const std::string& message) {
  return FakeResponse::json(json{{"error", {{"code", status}, {"message", message}}}}.dump(),
                            status);
}

// The offset a page token stands for; none for a token this fake never hands out (as Google,
// which refuses it).
std::optional<size_t> offsetOf(const FakeRequest& r) {
  // No token means the first page, offset 0. A token is "o" and at least one digit, so "o250"
  // gives 250, while "o", "250" and "o2x" give none. The digits are checked first because stoul
  // would accept "2x" as 2.
  const auto token = r.param("pageToken");
  if (!token) return 0;
  if (token->size() < 2 || token->front() != 'o' ||
      token->find_first_not_of("0123456789", 1) != std::string::npos)
    return std::nullopt;
  return std::stoul(token->substr(1));
}

}  // namespace

FakeCalendar::FakeCalendar() {
  server.setHandler([this](const FakeRequest& r) { return handle(r); });
}

std::vector<std::string> FakeCalendar::callLines() const {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) {
    out.push_back(
        r.method + " " +
        (r.path.rfind(kCalendarBase, 0) == 0 ? r.path.substr(kCalendarBase.size()) : r.path));
  }
  return out;
}

void FakeCalendar::put(const std::string& calendarId, json event) {
  std::lock_guard lock(mutex_);
  // The id is read before the event is moved into the slot. Putting an id that exists replaces the
  // whole event, and the new version makes it show up in sync-token reads again.
  Stored& s = events_[calendarId][event["id"].get<std::string>()];
  s.event = std::move(event);
  bump(s);
}

void FakeCalendar::cancel(const std::string& calendarId, const std::string& eventId) {
  std::lock_guard lock(mutex_);
  Stored& s = events_[calendarId][eventId];
  // Only the id and the status are left. An id that was never put also gets such an entry, so a
  // sync-token read can report a cancellation of an event the client has not seen.
  s.event = json{{"id", eventId}, {"status", "cancelled"}};
  bump(s);
}

std::optional<json> FakeCalendar::event(const std::string& calendarId,
                                        const std::string& eventId) const {
  std::lock_guard lock(mutex_);
  const auto cal = events_.find(calendarId);
  if (cal == events_.end()) return std::nullopt;
  const auto it = cal->second.find(eventId);
  if (it == cal->second.end()) return std::nullopt;
  return it->second.event;
}

std::string FakeCalendar::currentToken() const {
  std::lock_guard lock(mutex_);
  return "v" + std::to_string(version_);
}

std::optional<FakeResponse> FakeCalendar::handle(const FakeRequest& r) {
  // The hook has to run before the lock is taken, since put, cancel, event and currentToken each
  // lock mutex_ themselves and would block forever if called under it.
  if (beforeAnswer) beforeAnswer(r);
  std::lock_guard lock(mutex_);
  if (r.rawPath.rfind(kCalendarBase, 0) != 0) return std::nullopt;
  const auto seg = pathSegments(std::string_view(r.rawPath).substr(kCalendarBase.size()));

  if (r.method == "GET" && seg == std::vector<std::string>{"users", "me", "calendarList"}) {
    if (r.param("maxResults") != "250") return error(400, "maxResults");
    const auto offset = offsetOf(r);
    if (!offset) return error(400, "Invalid page token");
    const size_t from = *offset;
    json page{{"items", json::array()}};
    for (size_t i = from; i < calendars.size() && i < from + listPageSize; ++i)
      page["items"].push_back(calendars[i]);
    if (from + listPageSize < calendars.size())
      page["nextPageToken"] = "o" + std::to_string(from + listPageSize);
    else if (emptyLastPageToken)
      page["nextPageToken"] = "";
    return FakeResponse::json(page.dump());
  }

  if (seg.size() < 3 || seg[0] != "calendars" || seg[2] != "events") return std::nullopt;
  const std::string& cal = seg[1];
  // A calendar id seen for the first time gets an empty set of events here, so reading it gives an
  // empty list and not a 404.
  auto& events = events_[cal];
  auto withEtag = [](const Stored& s) {
    json e = s.event;
    e["etag"] = "\"" + std::to_string(s.version) + "\"";
    return e;
  };

  if (seg.size() == 3 && r.method == "GET") {
    if (r.param("singleEvents") != "true" || r.param("maxResults") != "250")
      return error(400, "query");
    const auto token = r.param("syncToken");
    if (token && (expiredTokens.contains(*token) || token->rfind("v", 0) != 0))
      return error(410, "Sync token is no longer valid, a full sync is required.");
    if (failingCalendars.contains(cal)) return error(500, "Backend Error");
    if (const auto refused = refusingCalendars.find(cal); refused != refusingCalendars.end())
      return error(refused->second, "Forbidden");
    // As Google: a page token belongs to the exact request that made it.
    const std::string request = r.param("timeMin").value_or("") + "|" +
                                r.param("timeMax").value_or("") + "|" + token.value_or("");
    if (const auto pageToken = r.param("pageToken"))
      if (const auto made = pageRequests_.find(cal + " " + *pageToken);
          made != pageRequests_.end() && made->second != request)
        return error(400, "Invalid page token");
    std::vector<json> items;
    if (token) {
      // The token "v7" selects the events with version 8 and up, cancelled ones included.
      const int since = std::stoi(token->substr(1));
      for (const auto& [id, s] : events)
        if (s.version > since) items.push_back(withEtag(s));
    } else {
      if (!r.param("timeMin") || !r.param("timeMax")) return error(400, "window");
      for (const auto& [id, s] : events)
        if (s.event.value("status", "") != "cancelled") items.push_back(withEtag(s));
    }
    const auto offset = offsetOf(r);
    if (!offset) return error(400, "Invalid page token");
    const size_t from = *offset;
    json page{{"items", json::array()}};
    for (size_t i = from; i < items.size() && i < from + eventPageSize; ++i)
      page["items"].push_back(items[i]);
    // With 600 items and a page size of 250, the pages hand out "o250", then "o500", and the third
    // has 100 items and no further offset. Only that last page carries the sync token.
    if (from + eventPageSize < items.size()) {
      const std::string next = "o" + std::to_string(from + eventPageSize);
      page["nextPageToken"] = next;
      pageRequests_[cal + " " + next] = request;
    } else {
      page["nextSyncToken"] = "v" + std::to_string(version_);
      if (emptyLastPageToken) page["nextPageToken"] = "";
    }
    return FakeResponse::json(page.dump());
  }

  if (seg.size() == 3 && r.method == "POST") {
    json e = json::parse(r.body);
    if (e.contains("id")) {
      // As Google: a client's id is 5 to 1024 characters a-v and 0-9, and one taken, even by an
      // event deleted since, is refused.
      const std::string id = e["id"].get<std::string>();
      if (id.size() < 5 || id.size() > 1024 ||
          id.find_first_not_of("0123456789abcdefghijklmnopqrstuv") != std::string::npos)
        return error(400, "Invalid resource id value.");
      if (events.contains(id)) return error(409, "The requested identifier already exists.");
    } else {
      e["id"] = "new" + std::to_string(++created_);
    }
    e["status"] = "confirmed";
    Stored& s = events[e["id"].get<std::string>()];
    s.event = e;
    bump(s);
    // The event is stored by now, so a client that repeats the creation with the same id gets a
    // 409. One that sent no id would create a second event.
    if (createFaults > 0) {
      --createFaults;
      if (createFault == CreateFault::drop) return FakeResponse::dropped();
      return error(500, "Backend Error");
    }
    return FakeResponse::json(withEtag(s).dump());
  }

  if (seg.size() != 4) return std::nullopt;
  const auto it = events.find(seg[3]);
  if (it == events.end()) return error(404, "Not Found");
  Stored& s = it->second;
  if (s.event.value("status", "") == "cancelled") return error(410, "Resource has been deleted");

  if (r.method == "GET") return FakeResponse::json(withEtag(s).dump());
  if (r.method == "PATCH") {
    // The bump comes before the If-Match check. An event read at version 4 moves on to 5, the
    // header still says "4", and the PATCH is answered 412. Without an If-Match header the PATCH
    // goes through.
    if (concurrentChanges > 0) {
      --concurrentChanges;
      bump(s);
    }
    const auto match = r.header("if-match");
    if (match && *match != "\"" + std::to_string(s.version) + "\"")
      return error(412, "Precondition Failed");
    const json patch = json::parse(r.body);
    // The patch is applied to top-level fields only: a nested object replaces the stored one
    // whole, and a null is stored as null.
    for (auto it = patch.begin(); it != patch.end(); ++it) s.event[it.key()] = it.value();
    bump(s);
    if (patchDrops > 0) {
      --patchDrops;
      return FakeResponse::dropped();
    }
    return FakeResponse::json(withEtag(s).dump());
  }
  if (r.method == "DELETE") {
    // The entry stays in the map as a tombstone, which sync-token reads list, later requests for
    // the event answer with 410, and a creation with the same id runs into as a 409.
    s.event = json{{"id", seg[3]}, {"status", "cancelled"}};
    bump(s);
    return FakeResponse{204, "", {}, false};
  }
  return std::nullopt;
}

}  // namespace norl::testing
