#include "providers/google/GoogleCalendarProvider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/secrets/Crypto.h"
#include "core/store/NorlStore.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/MeetingLinks.h"
#include "providers/google/PageTokens.h"

namespace norl::google {

namespace {

using nlohmann::json;

InviteResponse responseOf(const std::optional<std::string>& status) {
  if (status == "accepted") return InviteResponse::accepted;
  if (status == "declined") return InviteResponse::declined;
  if (status == "tentative") return InviteResponse::tentative;
  return InviteResponse::needsAction;
}

// Join links from an invitation are opened on this computer: only web links count.
std::optional<std::string> webLink(const std::optional<std::string>& uri) {
  if (!uri) return std::nullopt;
  const std::string lower = text::toLower(*uri);
  if (lower.rfind("https://", 0) == 0 || lower.rfind("http://", 0) == 0) return uri;
  return std::nullopt;
}

// Seconds since 1970 as the shortest text that reads back the same, with a fraction.
std::string secondsText(Date date) {
  char buf[64];
  const double v = toSeconds(date);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? end : buf);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Read as written, whatever the process's locale says a decimal point is (the application's
// toolkit takes the desktop's locale, where it may be a comma).
std::optional<double> readSeconds(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || end != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

json timeJSON(Date date, bool allDay) {
  const GCalTime t = GCalDates::format(date, allDay);
  return allDay ? json{{"date", t.date.value_or("")}} : json{{"dateTime", t.dateTime.value_or("")}};
}

}  // namespace

GoogleCalendarProvider::GoogleCalendarProvider(std::string accountId,
                                               std::shared_ptr<const GoogleAPI> api,
                                               std::string baseURL, const Clock& clock)
    : accountId_(std::move(accountId)),
      api_(std::move(api)),
      base_(std::move(baseURL)),
      clock_(clock) {}

Account GoogleCalendarProvider::account(const NorlStore& store) const {
  if (auto a = store.get<Account>(accountId_)) return *a;
  Log::calendar.error("Google Calendar provider has no account %{public}s", accountId_);
  throw ProviderError::failed("Account not found");
}

CalendarInfo GoogleCalendarProvider::calendar(const Event& event, const NorlStore& store) const {
  const auto cal = store.get<CalendarInfo>(event.calendarId);
  if (!cal) {
    Log::calendar.error("No calendar %{public}s for event %{public}s", event.calendarId, event.id);
    throw ProviderError::failed("Calendar not found");
  }
  // An event of another account's or another kind of calendar must never be written here.
  if (cal->accountId != accountId_ || cal->source != CalendarSource::google) {
    Log::calendar.error(
        "Calendar %{public}s of event %{public}s is not a Google calendar of %{public}s",
        event.calendarId, event.id, accountId_);
    throw ProviderError::failed("Calendar not found");
  }
  return *cal;
}

std::string GoogleCalendarProvider::eventsURL(const CalendarInfo& calendar) const {
  return base_ + "/calendars/" + GoogleAPI::encodePathSegment(calendar.providerId) + "/events";
}

std::string GoogleCalendarProvider::eventURL(const CalendarInfo& calendar,
                                             const Event& event) const {
  return eventURL(calendar, event.providerId);
}

std::string GoogleCalendarProvider::eventURL(const CalendarInfo& calendar,
                                             const std::string& providerId) const {
  return eventsURL(calendar) + "/" + GoogleAPI::encodePathSegment(providerId);
}

// ---- Discovery and sync ----

std::vector<CalendarInfo> GoogleCalendarProvider::discoverCalendars(NorlStore& store) {
  try {
    const Account a = account(store);
    std::vector<GCalListEntry> entries;
    PageTokens pages("the calendar list", Log::calendar);
    for (;;) {
      Query q{{"maxResults", "250"}};
      if (pages.current()) q.push_back({"pageToken", *pages.current()});
      const auto page =
          api_->json<GCalList>("GET", base_ + "/users/me/calendarList", q, std::nullopt, 0);
      if (page.items) entries.insert(entries.end(), page.items->begin(), page.items->end());
      if (!pages.next(page.nextPageToken)) break;
    }

    std::vector<CalendarInfo> stored;
    for (auto& c : store.children<CalendarInfo>(accountId_))
      if (c.source == CalendarSource::google) stored.push_back(std::move(c));

    std::vector<CalendarInfo> result;
    for (const auto& entry : entries) {
      if (entry.deleted == true) continue;
      const std::string name = entry.summaryOverride ? *entry.summaryOverride
                               : entry.summary       ? *entry.summary
                                                     : entry.id;
      const CalendarInfo* known = nullptr;
      for (const auto& c : stored)
        if (c.providerId == entry.id) {
          known = &c;
          break;
        }
      if (known) {
        CalendarInfo c = *known;
        c.name = name;
        c.color = a.color;
        result.push_back(std::move(c));
      } else {
        result.emplace_back(newId(), accountId_, entry.id, name, a.color,
                            entry.primary == true || entry.accessRole == "owner",
                            CalendarSource::google);
      }
    }

    std::set<std::string> kept;
    for (const auto& c : result) kept.insert(c.id);
    // One transaction: a calendar and all its events go together, or nothing changes.
    store.transaction([&] {
      store.saveAll(result);
      for (const auto& c : stored) {
        if (kept.contains(c.id)) continue;
        store.deleteChildren<Event>(c.id);
        store.remove<CalendarInfo>(c.id);
      }
    });
    return result;
  } catch (...) {
    rethrowAsProviderError();
  }
}

void GoogleCalendarProvider::sync(NorlStore& store, std::stop_token stop) {
  const HttpSession::StopScope stopping(stop);
  // One calendar Google will not give never keeps the others from being read; the owner is told
  // which, once the others are in.
  std::vector<std::string> unread;
  std::string firstProblem;
  bool allPassing = true;
  for (const auto& c : discoverCalendars(store)) {
    if (stop.stop_requested()) return;
    try {
      sendWaiting(c, store);
      if (c.enabled) syncEvents(c, store);
    } catch (const ProviderError& e) {
      // The account's own trouble would stop every calendar alike.
      if (e.code() != ProviderError::Case::failed) throw;
      if (stop.stop_requested()) return;
      Log::calendar.error("Calendar %{public}s could not be synced: %{public}s", c.providerId,
                          e.what());
      unread.push_back(c.name);
      if (firstProblem.empty()) firstProblem = e.message();
      allPassing = allPassing && e.temporary();
    }
  }
  if (unread.empty()) return;
  std::string text;
  if (unread.size() == 1) {
    text = "The calendar " + unread.front() + " could not be synced: " + firstProblem;
  } else {
    text = std::to_string(unread.size()) + " calendars could not be synced: ";
    for (size_t i = 0; i < unread.size(); ++i) text += (i ? ", " : "") + unread[i];
  }
  throw allPassing ? ProviderError::failedForNow(text) : ProviderError::failed(text);
}

namespace {

// A waiting event whose id Google holds as deleted: made by a try whose answer was lost, then
// deleted at Google (from another of the owner's devices) before Norl heard back.
struct DeletedAtGoogle {};
constexpr std::string_view kDeletedAtGoogle = "The event was deleted at Google";

std::vector<std::string> lines(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  size_t at = 0;
  while (at < text->size()) {
    const size_t end = std::min(text->find('\n', at), text->size());
    if (end > at) out.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::optional<std::string> joined(const std::vector<std::string>& items) {
  if (items.empty()) return std::nullopt;
  std::string out;
  for (const auto& item : items) out += item + "\n";
  return out;
}

}  // namespace

void GoogleCalendarProvider::sendWaitingDeletes(const CalendarInfo& calendar, NorlStore& store) {
  const std::string key = waitingDeletesKey(calendar.id);
  for (const auto& googleId : lines(store.value(key))) {
    try {
      try {
        (void)api_->data("DELETE", eventURL(calendar, googleId), {{"sendUpdates", "all"}});
      } catch (const GoogleHTTPError& e) {
        if (e.status() != 404 && e.status() != 410) throw;
      }
    } catch (...) {
      try {
        rethrowAsProviderError();
      } catch (const ProviderError& e) {
        if (e.temporary() || e.code() == ProviderError::Case::needsSignIn) throw;
        Log::calendar.error("Google refused to delete event %{public}s: %{public}s", googleId,
                            e.what());
      }
    }
    store.transaction([&] {
      auto left = lines(store.value(key));
      std::erase(left, googleId);
      store.setValue(joined(left), key);
    });
  }
}

void GoogleCalendarProvider::sendWaiting(const CalendarInfo& calendar, NorlStore& store) {
  // First, so that a deleted event a lost try made is gone before it could be read back.
  sendWaitingDeletes(calendar, store);
  for (const Event& waiting : store.children<Event>(calendar.id)) {
    if (!waiting.waitsForServer() || waiting.serverRefusal) continue;
    try {
      const Event made = write(waiting, true, std::nullopt, store);
      // Saved over the stored copy only as it was sent: a deletion meanwhile stands, and a
      // change meanwhile goes with the next round (made again, it is changed over Google's).
      (void)store.update<Event>(waiting.id, [&](Event& e) {
        if (e.waitsForServer() && EventFields::of(e) == EventFields::of(waiting)) e = made;
      });
      Log::calendar.info("Event %{public}s is at Google now", waiting.id);
    } catch (const DeletedAtGoogle&) {
      Log::calendar.info("Event %{public}s was deleted at Google before Norl heard it was made",
                         waiting.id);
      store.transaction([&] {
        if (const auto now = store.get<Event>(waiting.id); now && now->waitsForServer())
          store.remove<Event>(waiting.id);
      });
    } catch (const ProviderError& e) {
      if (e.temporary() || e.code() == ProviderError::Case::needsSignIn) throw;
      Log::calendar.error("Google refused event %{public}s: %{public}s", waiting.id, e.what());
      (void)store.update<Event>(waiting.id, [&](Event& stored) {
        if (stored.waitsForServer()) stored.serverRefusal = e.message();
      });
    }
  }
}

void GoogleCalendarProvider::syncEvents(const CalendarInfo& calendar, NorlStore& store) {
  try {
    const Account a = account(store);
    CalendarInfo copy = calendar;
    const double last = readSeconds(store.value(fullReadKey(calendar.id)))
                            .value_or(-std::numeric_limits<double>::infinity());
    if (toSeconds(clock_.now()) - last > fullResyncInterval) copy.syncToken.reset();
    try {
      readEvents(copy, store, a.email);
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 410) throw;
      Log::calendar.info("Calendar %{public}s sync token expired, resyncing", calendar.providerId);
      // The complete read removes what Google no longer lists only once all of it is in, so a
      // failed read never leaves the calendar empty.
      copy.syncToken.reset();
      readEvents(copy, store, a.email);
    }
  } catch (...) {
    rethrowAsProviderError();
  }
}

namespace {

// A stored event of the calendar being read, by its Google id: its local id, and whether this
// read listed it (or it was stored after the read began, so the read cannot tell).
struct Known {
  std::string id;
  bool seen = false;
};
struct KnownEvents {
  std::unordered_map<std::string, Known> byGoogleId;
  std::unordered_set<std::string> localIds;  // every stored event of the calendar looked at
};

// The calendar's stored events by Google id, read one row at a time: only the ids stay, so a
// calendar of large descriptions costs no more to index than one of small ones. Events proposed
// here and not yet at Google have no Google id to be found by. Where two share a Google id the
// later one in sort order wins.
KnownEvents storedEvents(const NorlStore& store, const std::string& calendarId) {
  KnownEvents known;
  store.eachNewestData(Event::kind, -1, [&](std::string_view data) {
    // Rows of other calendars are passed over without being decoded.
    if (data.find(calendarId) == std::string_view::npos) return true;
    const auto e = tryDecodeJson<Event>(data);
    if (!e || e->calendarId != calendarId) return true;
    known.localIds.insert(e->id);
    // One waiting to be made is known by the id it is made under: listed, it is Google's answer
    // to a try whose answer was lost. Unlisted, it stays.
    if (e->waitsForServer()) {
      known.byGoogleId.try_emplace(GoogleCalendarProvider::googleEventId(e->id),
                                   Known{e->id, true});
      return true;
    }
    if (e->pendingApproval() && e->providerId.empty()) return true;
    known.byGoogleId.try_emplace(e->providerId, Known{e->id});  // newest first: the first met wins
    return true;
  });
  return known;
}

// Takes in the events stored since the index was read (the owner saved one while the read ran),
// so that a later page listing one updates it instead of storing it twice. Only their ids are
// listed; just the new ones are read.
void catchUp(const NorlStore& store, const std::string& calendarId, KnownEvents& known) {
  std::vector<std::string> fresh;
  for (auto& id : store.childIds(Event::kind, calendarId))
    if (known.localIds.insert(id).second) fresh.push_back(std::move(id));
  if (fresh.empty()) return;
  for (const Event& e : store.documents<Event>(fresh)) {
    if (e.waitsForServer())
      known.byGoogleId.try_emplace(GoogleCalendarProvider::googleEventId(e.id), Known{e.id, true});
    else if (!e.providerId.empty())
      known.byGoogleId.try_emplace(e.providerId, Known{e.id, true});
  }
}

// One page of the read in one transaction: its events saved over the stored ones of the same
// Google id, the cancelled ones removed.
void writePage(const std::vector<GCalEvent>& items, const std::string& calendarId,
               const std::string& accountEmail, KnownEvents& known, NorlStore& store) {
  std::vector<Event> saves;
  std::vector<std::string> deletes;
  if (std::any_of(items.begin(), items.end(),
                  [&](const GCalEvent& item) { return !known.byGoogleId.contains(item.id); }))
    catchUp(store, calendarId, known);
  for (const GCalEvent& item : items) {
    const auto it = known.byGoogleId.find(item.id);
    if (item.status == "cancelled") {
      if (it == known.byGoogleId.end()) continue;
      deletes.push_back(it->second.id);
      known.byGoogleId.erase(it);  // listed again later in the read, it is a new event
      continue;
    }
    std::optional<Event> existing;
    if (it != known.byGoogleId.end()) {
      it->second.seen = true;
      existing = store.get<Event>(it->second.id);
    }
    auto mapped = GoogleCalendarProvider::map(item, calendarId, accountEmail, existing);
    if (!mapped) continue;
    known.localIds.insert(mapped->id);
    known.byGoogleId.insert_or_assign(item.id, Known{mapped->id, true});
    saves.push_back(std::move(*mapped));
  }
  store.transaction([&] {
    store.saveAll(saves);
    for (const auto& id : deletes) store.remove<Event>(id);
  });
}

}  // namespace

// Each page is written as it arrives, so a read holds one page whatever the number of pages. What
// only a complete read can tell (which stored events Google no longer lists) and the new sync
// token are written after the last page: a read that fails part way keeps the old token, and the
// next one reads the same changes again over what this one wrote.
void GoogleCalendarProvider::readEvents(const CalendarInfo& calendar, NorlStore& store,
                                        const std::string& accountEmail) {
  const std::string url = eventsURL(calendar);
  const bool windowed = !calendar.syncToken;
  std::optional<KnownEvents> known;  // read at the first page with items (none for a quiet read)
  auto index = [&]() -> KnownEvents& {
    if (!known) known = storedEvents(store, calendar.id);
    return *known;
  };

  std::optional<std::string> nextSyncToken;
  PageTokens pages("calendar events", Log::calendar);
  // The window is taken once: a page token belongs to the exact request that made it, so a later
  // page asked with a window moved on (a slow page, a long read) is refused.
  const Date now = clock_.now();
  for (;;) {
    Query q{{"singleEvents", "true"}, {"maxResults", "250"}};
    if (windowed) {
      q.push_back({"timeMin", GCalDates::internetDate(addSeconds(now, -windowBefore))});
      q.push_back({"timeMax", GCalDates::internetDate(addSeconds(now, windowAfter))});
    } else {
      q.push_back({"syncToken", *calendar.syncToken});
    }
    if (pages.current()) q.push_back({"pageToken", *pages.current()});
    const auto page = api_->json<GCalEvents>("GET", url, q, std::nullopt, 0);
    if (page.items && !page.items->empty())
      writePage(*page.items, calendar.id, accountEmail, index(), store);
    if (page.nextSyncToken) nextSyncToken = page.nextSyncToken;
    if (!pages.next(page.nextPageToken)) break;
  }

  store.transaction([&] {
    if (windowed) {
      for (const auto& [providerId, k] : index().byGoogleId)
        if (!k.seen) store.remove<Event>(k.id);
      store.setValue(secondsText(clock_.now()), fullReadKey(calendar.id));
    }
    (void)store.update<CalendarInfo>(calendar.id,
                                     [&](CalendarInfo& c) { c.syncToken = nextSyncToken; });
  });
}

std::optional<Event> GoogleCalendarProvider::map(const GCalEvent& item,
                                                 const std::string& calendarId,
                                                 const std::string& accountEmail,
                                                 const std::optional<Event>& existing) {
  const auto start = GCalDates::parse(item.start);
  const auto end = GCalDates::parse(item.end);
  if (!start || !end) return std::nullopt;
  const std::string owner = text::toLower(accountEmail);

  Event e =
      existing ? *existing
               : Event(newId(), calendarId, "", "", Date{}, Date{}, false, {}, std::nullopt, false);
  e.calendarId = calendarId;
  e.providerId = item.id;
  e.externalEventId = item.id;
  e.awaitingServer.reset();  // Google has it
  e.serverRefusal.reset();
  e.title = item.summary && !item.summary->empty() ? *item.summary : "(No title)";
  e.start = start->date;
  e.end = end->date;
  e.isAllDay = start->allDay;
  e.location = item.location;
  e.notes = item.description;

  e.attendees.clear();
  if (item.attendees) {
    for (const GCalPerson& p : *item.attendees) {
      if (p.resource == true || !p.email) continue;
      Attendee a;
      a.person = Person(p.displayName.value_or(""), *p.email);
      a.response = responseOf(p.responseStatus);
      a.isMe = p.isSelf == true || a.person.email == owner;
      e.attendees.push_back(std::move(a));
    }
  }
  e.organizer =
      item.organizer && item.organizer->email
          ? std::optional(Person(item.organizer->displayName.value_or(""), *item.organizer->email))
          : std::nullopt;
  e.myResponse.reset();
  for (const auto& a : e.attendees)
    if (a.isMe) {
      e.myResponse = a.response;
      break;
    }

  std::optional<std::string> join = webLink(item.hangoutLink);
  if (!join && item.conferenceData && item.conferenceData->entryPoints) {
    for (const auto& point : *item.conferenceData->entryPoints)
      if (point.entryPointType == "video") {
        join = webLink(point.uri);
        break;
      }
  }
  if (!join) join = MeetingLinks::first({item.location, item.description});
  e.joinURL = join;
  return e;
}

// ---- Changes ----

namespace {

// Whether an attendee entry of an event read from Google is the owner's (owner lower-cased).
bool ownEntry(const json& a, const std::string& owner) {
  const auto self = a.find("self");
  const auto email = a.find("email");
  return (self != a.end() && self->is_boolean() && self->get<bool>()) ||
         (email != a.end() && email->is_string() &&
          text::toLower(email->get<std::string>()) == owner);
}

}  // namespace

bool GoogleCalendarProvider::answerTaken(const std::string& url, const std::string& owner,
                                         InviteResponse response) const {
  try {
    const json read = parseJsonText(api_->data("GET", url));
    const auto attendees = read.is_object() ? read.find("attendees") : read.end();
    if (!read.is_object() || attendees == read.end() || !attendees->is_array()) return false;
    bool found = false;
    for (const auto& a : *attendees) {
      if (!a.is_object() || !ownEntry(a, owner)) continue;
      const auto status = a.find("responseStatus");
      if (status == a.end() || !status->is_string() ||
          status->get<std::string>() != enumText(response))
        return false;
      found = true;
    }
    return found;
  } catch (const std::exception& e) {
    Log::calendar.error("Could not read back an answer to %{public}s: %{public}s",
                        GoogleAPI::pathOf(url), e.what());
    return false;
  }
}

bool GoogleCalendarProvider::patchResponse(const std::string& url, const Account& account,
                                           const Event& event, InviteResponse response) {
  json read;
  try {
    read = parseJsonText(api_->data("GET", url));
  } catch (const DecodeError&) {
    throw ProviderError::failed("Unexpected event from Google");
  }
  if (!read.is_object()) throw ProviderError::failed("Unexpected event from Google");
  json attendees = json::array();
  if (const auto it = read.find("attendees"); it != read.end() && it->is_array()) {
    bool objects = true;
    for (const auto& a : *it) objects = objects && a.is_object();
    if (objects) attendees = *it;
  }
  const std::string owner = text::toLower(account.email);
  bool found = false;
  for (auto& a : attendees) {
    if (!ownEntry(a, owner)) continue;
    a["responseStatus"] = std::string(enumText(response));
    found = true;
  }
  if (!found) {
    Log::calendar.error("Respond: %{private}s is not a guest of %{public}s", account.email,
                        event.providerId);
    throw ProviderError::failed("You are not a guest of this event");
  }
  // Only the version just read is changed: an answer never overwrites a change made at Google
  // since then.
  Headers headers;
  if (const auto etag = read.find("etag"); etag != read.end() && etag->is_string())
    headers.emplace_back("If-Match", etag->get<std::string>());
  const std::string body =
      json{{"attendees", attendees}}.dump(-1, ' ', false, json::error_handler_t::replace);
  try {
    (void)api_->data("PATCH", url, {{"sendUpdates", "all"}}, body, "application/json", 0, headers);
  } catch (const GoogleHTTPError& e) {
    if (e.status() == 412) return false;
    // A server fault may come after Google took the answer: the event read again tells.
    if (e.status() < 500 || !answerTaken(url, owner, response)) throw;
    Log::calendar.info("Google failed an answer to %{public}s it had taken", event.providerId);
  } catch (const ProviderError& e) {
    // The link failed while Google's answer was on its way: the answer may have gone, and the
    // organizer been told. The event read again tells, rather than a failure told on a guess.
    if (e.code() != ProviderErrorCase::offline || !answerTaken(url, owner, response)) throw;
    Log::calendar.info("An answer to %{public}s went though its reply was lost", event.providerId);
  }
  return true;
}

void GoogleCalendarProvider::respond(const Event& event, InviteResponse response,
                                     NorlStore& store) {
  try {
    const Account a = account(store);
    const CalendarInfo cal = calendar(event, store);
    const std::string url = eventURL(cal, event);
    if (patchResponse(url, a, event, response)) return;
    Log::calendar.info("Event %{public}s changed at Google meanwhile, answering again",
                       event.providerId);
    if (!patchResponse(url, a, event, response))
      throw ProviderError::failed("The event keeps changing at Google; try again");
  } catch (...) {
    rethrowAsProviderError();
  }
}

namespace {

std::string addressKey(const std::string& email) {
  return text::toLower(email);
}

// The addresses of an event's guests (the owner's own entries left out), lower-cased.
std::set<std::string> guestAddresses(const std::vector<Attendee>& attendees) {
  std::set<std::string> out;
  for (const Attendee& a : attendees)
    if (!a.isMe) out.insert(addressKey(a.person.email));
  return out;
}

// Whether a Google attendee entry is a guest the owner sees: not a room, not an entry without an
// address, not the owner.
bool isGuestEntry(const json& entry, const std::string& owner) {
  if (!entry.is_object() || entry.value("resource", false) == true) return false;
  const auto email = entry.find("email");
  if (email == entry.end() || !email->is_string()) return false;
  return entry.value("self", false) != true && addressKey(email->get<std::string>()) != owner;
}

}  // namespace

std::string GoogleCalendarProvider::googleEventId(std::string_view localId) {
  // Google takes ids of 5 to 1024 characters a-v and 0-9: lower-case hex is one.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : crypto::sha256(localId)) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::optional<json> GoogleCalendarProvider::ownersChange(const Event& event,
                                                         const std::optional<EventFields>& base,
                                                         const json& read,
                                                         const std::string& accountEmail,
                                                         bool& notify) const {
  // Only what the owner changed since Norl's copy is sent: what changed at Google meanwhile
  // stands. Without a copy to compare with, every field is the owner's.
  json body = json::object();
  if (!base || base->title != event.title) body["summary"] = event.title;
  if (!base || base->start != event.start || base->end != event.end ||
      base->isAllDay != event.isAllDay) {
    body["start"] = timeJSON(event.start, event.isAllDay);
    body["end"] = timeJSON(event.end, event.isAllDay);
  }
  // Google keeps an empty location or description as written: no text and an empty one are one.
  if (!base || base->location.value_or("") != event.location.value_or(""))
    body["location"] = event.location.value_or("");
  if (!base || base->notes.value_or("") != event.notes.value_or(""))
    body["description"] = event.notes.value_or("");

  // The guests: Google's own list (rooms, entries without an address, guests added elsewhere)
  // without those the owner removed and with those the owner added.
  const std::string owner = addressKey(accountEmail);
  const std::set<std::string> wanted = guestAddresses(event.attendees);
  std::set<std::string> removed;
  if (base)
    for (const auto& address : guestAddresses(base->attendees))
      if (!wanted.contains(address)) removed.insert(address);
  json given = json::array();
  if (const auto it = read.find("attendees"); it != read.end() && it->is_array()) given = *it;
  json out = json::array();
  std::set<std::string> listed;
  bool changed = false;
  bool guests = false;
  for (const auto& entry : given) {
    if (isGuestEntry(entry, owner)) {
      const std::string address = addressKey(entry.at("email").get<std::string>());
      if (removed.contains(address)) {
        changed = true;
        continue;
      }
      listed.insert(address);
      guests = true;
    } else if (entry.is_object()) {
      if (const auto email = entry.find("email"); email != entry.end() && email->is_string())
        listed.insert(addressKey(email->get<std::string>()));
    }
    out.push_back(entry);
  }
  const std::set<std::string> before =
      base ? guestAddresses(base->attendees) : std::set<std::string>{};
  for (const Attendee& g : event.attendees) {
    const std::string address = addressKey(g.person.email);
    if (g.isMe || before.contains(address) || !listed.insert(address).second) continue;
    json entry{{"email", g.person.email}};
    if (!g.person.name.empty()) entry["displayName"] = g.person.name;
    entry["responseStatus"] = std::string(enumText(g.response));
    out.push_back(std::move(entry));
    changed = true;
    guests = true;
  }
  if (changed) body["attendees"] = std::move(out);
  notify = guests;
  if (body.empty()) return std::nullopt;
  return body;
}

GCalEvent GoogleCalendarProvider::patch(const CalendarInfo& calendar, const Account& account,
                                        const std::string& providerId, const Event& event,
                                        const std::optional<EventFields>& base) {
  const std::string url = eventURL(calendar, providerId);
  for (int round = 0; round < 2; ++round) {
    const std::string text = api_->data("GET", url);
    const json read = json::parse(text, nullptr, false);
    if (read.is_discarded() || !read.is_object())
      throw ProviderError::failed("Unexpected event from Google");
    bool notify = false;
    const auto body = ownersChange(event, base, read, account.email, notify);
    if (!body) return api_->decoded<GCalEvent>(text, url);
    // Written only over the version just read: a change made at Google meanwhile is read again
    // and the owner's change applied over it.
    Headers headers;
    if (const auto etag = read.find("etag"); etag != read.end() && etag->is_string())
      headers.emplace_back("If-Match", etag->get<std::string>());
    try {
      return api_->decoded<GCalEvent>(
          api_->data("PATCH", url, {{"sendUpdates", notify ? "all" : "none"}},
                     body->dump(-1, ' ', false, json::error_handler_t::replace), "application/json",
                     0, headers),
          url);
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 412) throw;
      Log::calendar.info("Event %{public}s changed at Google meanwhile, changing it again",
                         providerId);
    }
  }
  throw ProviderError::failed("The event keeps changing at Google; try again");
}

GCalEvent GoogleCalendarProvider::create(const CalendarInfo& calendar, const Account& account,
                                         const Event& event, bool waiting) {
  json body{{"summary", event.title},
            {"start", timeJSON(event.start, event.isAllDay)},
            {"end", timeJSON(event.end, event.isAllDay)},
            {"location", event.location.value_or("")},
            {"description", event.notes.value_or("")}};
  json guests = json::array();
  for (const Attendee& g : event.attendees) {
    if (g.isMe) continue;
    json entry{{"email", g.person.email}};
    if (!g.person.name.empty()) entry["displayName"] = g.person.name;
    guests.push_back(std::move(entry));
  }
  const bool hasGuests = !guests.empty();
  if (hasGuests) body["attendees"] = std::move(guests);
  const Query q{{"sendUpdates", hasGuests ? "all" : "none"}};
  const std::string url = eventsURL(calendar);

  // Made under an id of Norl's, so a request that arrives twice (a try after a lost answer) is
  // refused as taken instead of making a second event and inviting the guests twice.
  std::string id = googleEventId(event.id);
  for (int attempt = 0;; ++attempt) {
    body["id"] = id;
    try {
      return api_->decoded<GCalEvent>(
          api_->dataRepeatable("POST", url, q,
                               body.dump(-1, ' ', false, json::error_handler_t::replace)),
          url);
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 409) throw;
    }
    // Google holds an event of that id: this one, made by a try whose answer was lost, which
    // then takes what the owner wants over what it holds ...
    std::optional<GCalEvent> held;
    try {
      held = api_->json<GCalEvent>("GET", eventURL(calendar, id));
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 404 && e.status() != 410) throw;
    }
    if (held && held->status != "cancelled") {
      Log::calendar.info("Event %{public}s was already made at Google", id);
      const auto made = map(*held, calendar.id, account.email, std::nullopt);
      return patch(calendar, account, id, event,
                   made ? std::optional(EventFields::of(*made)) : std::nullopt);
    }
    // ... or one deleted there since, which is not made again ...
    if (waiting && attempt == 0) throw DeletedAtGoogle{};
    // ... or one deleted since (an event put back after its deletion): it gets an id of its own.
    if (attempt > 0) throw ProviderError::failed("Google refused the event's id");
    id = googleEventId(newId());
  }
}

Event GoogleCalendarProvider::write(const Event& event, bool isNew,
                                    const std::optional<EventFields>& base, NorlStore& store) {
  try {
    const Account a = account(store);
    const CalendarInfo cal = calendar(event, store);
    bool waiting = event.waitsForServer();
    if (!waiting && isNew)
      if (const auto stored = store.get<Event>(event.id)) waiting = stored->waitsForServer();
    const GCalEvent answer = isNew || event.providerId.empty()
                                 ? create(cal, a, event, waiting)
                                 : patch(cal, a, event.providerId, event, base);
    auto mapped = map(answer, cal.id, a.email, event);
    if (!mapped) throw ProviderError::failed("Unexpected event from Google");
    mapped->isHold = event.isHold;
    mapped->heldBy = event.heldBy;
    return *mapped;
  } catch (const DeletedAtGoogle&) {
    throw;
  } catch (...) {
    rethrowAsProviderError();
  }
}

Event GoogleCalendarProvider::save(const Event& event, bool isNew, NorlStore& store) {
  // Norl's copy as it stood before this change, to tell what the owner changed.
  std::optional<EventFields> base;
  if (!isNew)
    if (const auto stored = store.get<Event>(event.id);
        stored && stored->providerId == event.providerId)
      base = EventFields::of(*stored);
  try {
    return write(event, isNew, base, store);
  } catch (const DeletedAtGoogle&) {
    throw ProviderError::failed(std::string(kDeletedAtGoogle));
  }
}

Event GoogleCalendarProvider::change(const Event& event, const EventFields& base,
                                     NorlStore& store) {
  try {
    return write(event, false, base, store);
  } catch (const DeletedAtGoogle&) {
    throw ProviderError::failed(std::string(kDeletedAtGoogle));
  }
}

void GoogleCalendarProvider::remove(const Event& event, NorlStore& store) {
  // One still waiting may have been made by a try whose answer was lost: it goes by the id it
  // was made under.
  const std::string googleId = event.waitsForServer() && event.providerId.empty()
                                   ? googleEventId(event.id)
                                   : event.providerId;
  if (googleId.empty()) return;  // it never reached Google
  const CalendarInfo cal = calendar(event, store);
  try {
    try {
      bool guests = false;
      for (const auto& a : event.attendees) guests = guests || !a.isMe;
      (void)api_->data("DELETE", eventURL(cal, googleId),
                       {{"sendUpdates", guests ? "all" : "none"}});
    } catch (const GoogleHTTPError& e) {
      if (e.status() != 404 && e.status() != 410) throw;
      Log::calendar.info("Event %{public}s was already deleted at Google", googleId);
    }
  } catch (...) {
    try {
      rethrowAsProviderError();
    } catch (const ProviderError& e) {
      // One still waiting goes here now, and its deletion waits like its creation did: the next
      // pass deletes it at Google before it sends or reads anything of the calendar.
      if (!event.waitsForServer() || !event.providerId.empty() || !e.temporary()) throw;
      Log::calendar.info("Deleting waiting event %{public}s waits for Google: %{public}s", event.id,
                         e.what());
      const std::string key = waitingDeletesKey(cal.id);
      store.transaction([&] {
        auto waiting = lines(store.value(key));
        if (std::find(waiting.begin(), waiting.end(), googleId) == waiting.end())
          waiting.push_back(googleId);
        store.setValue(joined(waiting), key);
      });
    }
  }
}

}  // namespace norl::google
