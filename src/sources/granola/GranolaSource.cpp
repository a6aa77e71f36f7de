/*
 * Fetches meeting notes from Granola and keeps them in a JSON cache in the store. A poll takes the
 * public API route or the MCP route; both work out a window from the stored high-water mark, list
 * what changed in it, read the notes in full and pass them to merge, which rewrites the cache.
 * Removed notes wait under "granola.gone" until apply, the last step of a poll, takes them off
 * their events. The mark is saved after merge, so a fetch that throws earlier covers the same
 * window again next time.
 */
#include "sources/granola/GranolaSource.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "sources/SourceRecord.h"
#include "sources/SourceState.h"
#include "sources/SourceText.h"
#include "sources/SourceURL.h"
#include "sources/granola/GranolaAuth.h"
#include "sources/granola/GranolaMCP.h"

namespace norl {
namespace {

constexpr std::string_view kList = "GET /notes";
constexpr std::string_view kNote = "GET /notes/{id}";
constexpr double kDay = 86400;
// Fourteen days in seconds, the look-back when no usable mark is stored.
constexpr double kFirstWindow = 1209600;
// At 30 notes a page, one listing covers 600 notes at most.
constexpr size_t kMaxListPages = 20;
constexpr size_t kMaxSearchPages = 5;
// Meetings asked for in one poll; the rest wait for later polls.
constexpr size_t kMeetingsPerRead = 10;
// Seconds a meeting must have been over before its notes are read through MCP.
constexpr double kSettleTime = 600;
// The cache counts its dates from 2001-01-01 UTC.
constexpr double kReferenceDate = 978307200;

struct Summary {
  std::string id;
  std::string createdAt;
  bool deleted = false;
  std::optional<std::string> updatedAt;
  static Summary read(const JsonIn& in) {
    (void)in.opt<std::string>("title");
    // Any deleted_at value marks the note as deleted; its date is not looked at.
    return {in.get<std::string>("id"), in.get<std::string>("created_at"),
            in.opt<std::string>("deleted_at").has_value(), in.opt<std::string>("updated_at")};
  }
};

struct ListOutput {
  std::vector<Summary> notes;
  bool hasMore = false;
  std::optional<std::string> cursor;
  static ListOutput read(const JsonIn& in) {
    auto notes = readRecords<Summary>(in, "notes");
    // A missing list is an error, not an empty one: taken as empty, it would make
    // checkCachedNotesListed judge every cached note gone.
    if (!notes) throw DecodeError("No value associated with key \"notes\"");
    return {std::move(*notes), in.get<bool>("hasMore"), in.opt<std::string>("cursor")};
  }
};

struct Email {
  std::string email;
  static Email read(const JsonIn& in) { return {in.get<std::string>("email")}; }
};

struct Note {
  std::string id;
  std::optional<std::string> title;
  std::string ownerEmail;
  std::string createdAt;
  std::optional<std::string> webURL;
  bool hasEvent = false;
  std::optional<std::string> eventTitle, organiser, calendarEventId, scheduledStart;
  std::vector<Email> invitees;
  std::vector<Email> attendees;
  std::optional<std::string> summary;
  static Note read(const JsonIn& in) {
    Note n;
    n.id = in.get<std::string>("id");
    n.title = in.opt<std::string>("title");
    n.ownerEmail = in.object("owner").get<std::string>("email");
    n.createdAt = in.get<std::string>("created_at");
    n.webURL = in.opt<std::string>("web_url");
    if (in.has("calendar_event")) {
      const JsonIn event = in.object("calendar_event");
      n.hasEvent = true;
      n.eventTitle = event.opt<std::string>("event_title");
      n.organiser = event.opt<std::string>("organiser");
      n.calendarEventId = event.opt<std::string>("calendar_event_id");
      n.scheduledStart = event.opt<std::string>("scheduled_start_time");
      // A missing guest list counts as nobody, so the note is still kept.
      n.invitees = readRecords<Email>(event, "invitees").value_or(std::vector<Email>{});
    }
    n.attendees = readRecords<Email>(in, "attendees").value_or(std::vector<Email>{});
    n.summary = in.opt<std::string>("summary_text");
    return n;
  }
};

// The meeting's date falls back from the scheduled start to the creation time, and that to the
// present moment. updatedAt is not set here, as only the list summary has it; the caller adds it.
GranolaSource::CachedNote cached(const Note& note) {
  GranolaSource::CachedNote out;
  out.id = note.id;
  out.createdAt = SourceText::date(note.createdAt).value_or(std::chrono::system_clock::now());
  out.date = SourceText::date(note.scheduledStart).value_or(out.createdAt);
  // The set drops duplicates and sorts, and lower case lets addresses from the three places
  // compare equal.
  std::set<std::string> people;
  for (const auto& a : note.attendees) people.insert(text::toLower(a.email));
  for (const auto& i : note.invitees) people.insert(text::toLower(i.email));
  if (note.organiser) people.insert(text::toLower(*note.organiser));
  // Must come after all the inserts, because the owner may also be an attendee, invitee or
  // organiser.
  people.erase(text::toLower(note.ownerEmail));
  out.people.assign(people.begin(), people.end());
  out.title = note.title ? *note.title : note.eventTitle.value_or("Meeting");
  out.summary = note.summary.value_or("");
  out.url = note.webURL;
  out.calendarEventId = note.calendarEventId;
  return out;
}

// Dates are shifted to the cache's own epoch: Unix time 978307260 is stored as 60. Unset optional
// fields are left out. Key names and the shift must agree with fromCacheJson, or saved caches stop
// reading.
nlohmann::json toCacheJson(const GranolaSource::CachedNote& n) {
  nlohmann::json j = {{"id", n.id},
                      {"title", n.title},
                      {"date", toSeconds(n.date) - kReferenceDate},
                      {"createdAt", toSeconds(n.createdAt) - kReferenceDate},
                      {"summary", n.summary},
                      {"people", n.people}};
  if (n.url) j["url"] = *n.url;
  if (n.calendarEventId) j["calendarEventId"] = *n.calendarEventId;
  if (n.updatedAt) j["updatedAt"] = *n.updatedAt;
  return j;
}

// Reverses toCacheJson. A required field that does not read throws DecodeError, which makes
// loadCache skip this entry only.
GranolaSource::CachedNote fromCacheJson(const nlohmann::json& j) {
  const JsonIn in(j);
  GranolaSource::CachedNote n;
  n.id = in.get<std::string>("id");
  n.title = in.get<std::string>("title");
  n.date = dateFromSeconds(in.get<double>("date") + kReferenceDate);
  n.createdAt = dateFromSeconds(in.get<double>("createdAt") + kReferenceDate);
  n.summary = in.get<std::string>("summary");
  n.url = in.opt<std::string>("url");
  n.calendarEventId = in.opt<std::string>("calendarEventId");
  n.people = in.get<std::vector<std::string>>("people");
  n.updatedAt = in.opt<std::string>("updatedAt");
  return n;
}

}  // namespace

// The later initializers read context_, not the parameter, which has been moved from by then. This
// needs context_ to stay declared before http_ and api_ in the class.
GranolaSource::GranolaSource(SourceContext context, std::string timeZone)
    : context_(std::move(context)),
      http_(SourceKind::granola, context_.session,
            std::make_shared<RequestGate>(requestSpacing, *context_.monotonic)),
      api_(apiBase(context_)),
      timeZone_(std::move(timeZone)) {}

std::string GranolaSource::apiBase(const SourceContext& context) {
  return context.host("granola.api", "https://public-api.granola.ai/v1");
}

SourceEntry GranolaSource::entry() {
  SourceEntry entry;
  entry.kind = SourceKind::granola;
  entry.make = [](const SourceContext& context) {
    return std::make_shared<GranolaSource>(context);
  };
  entry.check = [](const std::string& token, const SourceContext& context) {
    // Throws on a refused key, so no plan is made and no secret is listed for deletion.
    validate(token, context);
    ConnectPlan plan;
    // poll picks the MCP route by the presence of the client secret. A pasted key must therefore
    // remove what an earlier browser sign-in left, or the key would not be used.
    plan.deleteSecrets = {std::string(GranolaAuth::clientSecret),
                          std::string(GranolaAuth::refreshSecret),
                          std::string(GranolaAuth::expirySecret)};
    plan.confirmation = "Connected to Granola";
    return plan;
  };
  return entry;
}

// Asks for a single note and ignores the body: any status but 200 fails the check.
void GranolaSource::validate(const std::string& token, const SourceContext& context) {
  const SourceHTTP http(SourceKind::granola, context.session);
  HttpRequest request;
  request.url = urlAdding(joinURL(apiBase(context), "notes"), {{"page_size", "1"}});
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  const HttpResponse response = http.send(request, kList);
  http.check(response, kList, {200});
}

double GranolaSource::poll(NorlStore& store, std::stop_token stop) {
  if (!store.settings().sources.granolaEnabled) return offInterval;
  // Kept in a member because the fetch methods take no stop token; it has to be set before they
  // run.
  stop_ = stop;
  // Needed on both routes, although the MCP route then sends the token from
  // GranolaAuth::validToken instead.
  const auto token = context_.credentials->token(SourceKind::granola);
  if (!token) {
    SourceState::markNeedsSignIn(SourceKind::granola, store, "No Granola key in the Keychain");
    throw ProviderError::needsSignIn("No Granola key");
  }
  try {
    if (context_.credentials->secret(std::string(GranolaAuth::clientSecret))) {
      try {
        fetchNewNotesMCP(GranolaAuth::validToken(context_), store);
      } catch (const ProviderError& e) {
        // A grant may say nothing of when it ends: a refused token is renewed once, while a
        // refresh token is there to renew it with.
        if (e.code() != ProviderError::Case::needsSignIn ||
            !context_.credentials->secret(std::string(GranolaAuth::refreshSecret)))
          throw;
        Log::sources.info("granola refused the token; renewing it");
        // Starts the whole fetch again. A second refusal leaves this handler for the outer one, so
        // there is no further renewal.
        fetchNewNotesMCP(GranolaAuth::validToken(context_, GranolaAuth::Renewal::now), store);
      }
    } else {
      fetchNewNotes(*token, store);
    }
  } catch (const ProviderError& e) {
    // Only a sign-in failure changes the source's state; other errors pass through as they are.
    // Either way apply is skipped.
    if (e.code() != ProviderError::Case::needsSignIn) throw;
    SourceState::markNeedsSignIn(SourceKind::granola, store, e.message());
    throw ProviderError::needsSignIn(e.message());
  }
  // Runs even when no note is new, since events and conversations may have changed since the last
  // poll.
  apply(store);
  return interval;
}

GranolaSource::Window GranolaSource::window(const NorlStore& store) const {
  Window w;
  w.now = context_.now();
  if (const auto mark = store.value("granola.highWater")) {
    double seconds = 0;
    const auto [end, error] = std::from_chars(mark->data(), mark->data() + mark->size(), seconds);
    // The whole text must read as a finite number. Anything else is treated as no mark, and the
    // first window applies.
    if (error == std::errc() && end == mark->data() + mark->size() && std::isfinite(seconds))
      w.highWater = dateFromSeconds(seconds);
  }
  // Steps one day back from the mark so that notes near it are listed again: a mark of 1000000
  // gives 913600. Repeats cost little, as known notes are skipped.
  w.since = w.highWater ? addSeconds(*w.highWater, -kDay) : addSeconds(w.now, -kFirstWindow);
  return w;
}

void GranolaSource::fetchNewNotes(const std::string& token, NorlStore& store) {
  const Window w = window(store);
  // The version of each cached note; an edit lists the note again with a later one.
  std::map<std::string, std::optional<std::string>> known;
  // A note cached without a version, such as one read through MCP, differs from any listed version
  // and is read again.
  for (const auto& note : loadCache(store)) known.emplace(note.id, note.updatedAt);
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Authorization", "Bearer " + token}, {"Accept", "application/json"}};

  std::vector<Summary> listed;
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  for (size_t page = 0; page < kMaxListPages; ++page) {
    HttpRequest request;
    request.url = urlAdding(
        joinURL(api_, "notes"),
        // Changed since, not made since: edits and deletions are listed too.
        {{"updated_after", SourceText::iso(w.since)}, {"page_size", "30"}, {"cursor", cursor}});
    request.headers = headers;
    const HttpResponse response = http_.send(request, kList, stop_);
    http_.check(response, kList, {200});
    auto list = decodeRecord<ListOutput>(http_, response.body, kList);
    listed.insert(listed.end(), list.notes.begin(), list.notes.end());
    // Without a cursor there is no way to ask for the next page, even if the reply says there is
    // more.
    if (!list.hasMore || !list.cursor) break;
    if (!cursors.insert(*list.cursor).second) {
      Log::sources.error("granola notes list sent a cursor twice; listing ended");
      break;
    }
    cursor = list.cursor;
  }

  // Starts at the old mark and only moves forward.
  std::optional<Date> mark = w.highWater;
  std::vector<CachedNote> fresh;
  std::set<std::string> gone;
  std::set<std::string> read;
  for (const auto& summary : listed) {
    // Both stamps of every listed note count, including deleted and skipped ones. A stamp that
    // does not read is ignored.
    for (const auto& stamp : {std::optional<std::string>(summary.createdAt), summary.updatedAt})
      if (const auto at = SourceText::date(stamp); at && (!mark || *at > *mark)) mark = at;
    if (summary.deleted) {
      gone.insert(summary.id);
      continue;
    }
    // A note listed twice (pages that repeat or overlap) is read and kept once; a cached one
    // again only when it changed.
    if (!read.insert(summary.id).second) continue;
    // Skips a cached note when the list names no version or the same one.
    if (const auto cachedNote = known.find(summary.id);
        cachedNote != known.end() &&
        (!summary.updatedAt || cachedNote->second == summary.updatedAt))
      continue;
    HttpRequest request;
    request.url = joinURL(api_, "notes/" + percentEncodeSegment(summary.id));
    request.headers = headers;
    const HttpResponse response = http_.send(request, kNote, stop_);
    if (response.status == 404) {
      Log::sources.info("granola note %{public}s is gone or has no summary yet", summary.id);
      // A note read before and missing now was deleted, or lost its summary.
      if (known.contains(summary.id)) gone.insert(summary.id);
      continue;
    }
    // Any other status throws before merge and before the mark is saved, so notes read so far in
    // this poll are fetched again by the next one.
    http_.check(response, kNote, {200});
    try {
      // Decoding comes before the push, so on failure nothing is added, and on success back() is
      // this note.
      fresh.push_back(cached(decodeRecord<Note>(http_, response.body, kNote)));
      fresh.back().updatedAt = summary.updatedAt;
    } catch (const ProviderError&) {
      // One malformed note must not hold back every other; it was logged as unexpected JSON.
      Log::sources.error("granola note %{public}s could not be read; skipped", summary.id);
    }
  }
  if (!fresh.empty() || !gone.empty()) merge(std::move(fresh), gone, store);
  // Saved after merge: the other way round, a failure in between would move the window past notes
  // that never reached the cache.
  if (mark) store.setValue(SourceText::decimal(toSeconds(*mark)), "granola.highWater");
  // Comes after merge so that it compares the cache as just updated.
  checkCachedNotesListed(headers, w.now, store);
}

void GranolaSource::checkCachedNotesListed(
    const std::vector<std::pair<std::string, std::string>>& headers, Date now, NorlStore& store) {
  const auto last = SourceText::readDecimal(store.value("granola.listCheckedAt"));
  // The first poll has just listed every cached note: the first comparison comes an hour on.
  if (!last) {
    store.setValue(SourceText::decimal(toSeconds(now)), "granola.listCheckedAt");
    return;
  }
  // Waits only while the last check lies in the past: checked at 5000, it returns at 8000 and goes
  // on at 8600. A stamp ahead of the clock does not block it.
  if (*last <= toSeconds(now) && toSeconds(now) - *last < listCheckInterval) return;
  const auto cache = loadCache(store);
  // The list is filtered by creation time, but a note may be made before or after its meeting, so
  // the earlier of the two dates is the starting point.
  std::optional<Date> oldest;
  for (const auto& note : cache)
    for (const Date at : {note.createdAt, note.date})
      if (!oldest || at < *oldest) oldest = at;
  std::set<std::string> listed;
  bool whole = true;
  if (oldest) {
    std::optional<std::string> cursor;
    std::set<std::string> cursors;
    for (size_t page = 0;; ++page) {
      // The cache holds at most 300 notes: its time fits in these pages unless Granola has many
      // more than Norl keeps, and then nothing is judged.
      if (page == kMaxListPages) {
        Log::sources.error(
            "granola notes since the oldest cached one fill more than %ld pages; "
            "not compared",
            static_cast<long>(kMaxListPages));
        whole = false;
        break;
      }
      HttpRequest request;
      request.url = urlAdding(joinURL(api_, "notes"),
                              {{"created_after", SourceText::iso(addSeconds(*oldest, -kDay))},
                               {"page_size", "30"},
                               {"cursor", cursor}});
      request.headers = headers;
      const HttpResponse response = http_.send(request, kList, stop_);
      http_.check(response, kList, {200});
      const auto list = decodeRecord<ListOutput>(http_, response.body, kList);
      for (const auto& summary : list.notes)
        if (!summary.deleted) listed.insert(summary.id);
      if (!list.hasMore || !list.cursor) break;
      if (!cursors.insert(*list.cursor).second) {
        Log::sources.error("granola notes list sent a cursor twice; not compared");
        whole = false;
        break;
      }
      cursor = list.cursor;
    }
  }
  // Absence proves something only when the list was read to its end; after a partial one, notes on
  // unread pages would be removed wrongly.
  if (whole) {
    std::set<std::string> gone;
    for (const auto& note : cache)
      if (!listed.contains(note.id)) gone.insert(note.id);
    if (!gone.empty()) {
      Log::sources.info("granola lists %ld cached notes no more; taken out",
                        static_cast<long>(gone.size()));
      merge({}, gone, store);
    }
  }
  // Also set after an incomplete comparison, which then waits an hour. A request that throws skips
  // this line, so the next poll tries again.
  store.setValue(SourceText::decimal(toSeconds(now)), "granola.listCheckedAt");
}

void GranolaSource::fetchNewNotesMCP(const std::string& token, NorlStore& store) {
  const Window w = window(store);
  GranolaMCPClient client(context_, token);
  // The MCP handshake has to come before the first tool call.
  client.initialize(stop_);
  std::vector<GranolaMCPText::Meeting> listed;
  std::optional<std::string> cursor;
  std::set<std::string> cursors;
  for (size_t page = 0; page < kMaxSearchPages; ++page) {
    // Keeps the first ten characters of the ISO time, the calendar day, so the search may start
    // somewhat before w.since.
    nlohmann::json arguments = {{"from_date", SourceText::iso(w.since).substr(0, 10)},
                                {"limit", 30},
                                {"max_participants", 0}};
    if (cursor) arguments["cursor"] = *cursor;
    const std::string text = client.call("search_meetings", arguments, stop_);
    auto meetings = GranolaMCPText::meetings(text, stop_);
    listed.insert(listed.end(), meetings.begin(), meetings.end());
    cursor = GranolaMCPText::nextCursor(text);
    if (!cursor) break;
    if (!cursors.insert(*cursor).second) {
      Log::sources.error("granola meeting search sent a cursor twice; listing ended");
      break;
    }
  }

  // Here a cached meeting is never read again, unlike on the API route, which compares versions.
  std::set<std::string> known;
  for (const auto& note : loadCache(store)) known.insert(note.id);
  std::vector<std::string> pending;
  const Date settled = addSeconds(w.now, -kSettleTime);
  for (const auto& meeting : listed) {
    if (known.contains(meeting.id) ||
        std::find(pending.begin(), pending.end(), meeting.id) != pending.end())
      continue;
    // Without an end time the start is used, and a meeting with no readable time is read at once.
    // One that ended at 10:00 is passed over at 10:05 and read from 10:10 on.
    const auto end = SourceText::date(meeting.endsAt ? meeting.endsAt : meeting.meetingAt);
    if (end && *end > settled) continue;
    pending.push_back(meeting.id);
  }
  std::vector<CachedNote> fresh;
  if (!pending.empty()) {
    // Takes the first ten in listed order. With 25 pending, 15 are left for later polls once these
    // are cached.
    const std::vector<std::string> ids(
        pending.begin(), pending.begin() + std::min(pending.size(), kMeetingsPerRead));
    const std::string text =
        client.call("get_meetings", {{"meeting_ids", ids}, {"attachments", "none"}}, stop_);
    for (const auto& meeting : GranolaMCPText::meetings(text, stop_)) {
      CachedNote note;
      note.id = meeting.id;
      note.createdAt = SourceText::date(meeting.createdAt).value_or(w.now);
      note.title = meeting.title.value_or("Meeting");
      note.date = SourceText::date(meeting.meetingAt).value_or(note.createdAt);
      note.summary = meeting.summary.value_or("");
      note.url = meeting.url;
      note.people = meeting.people;
      fresh.push_back(std::move(note));
    }
  }
  // Counted before the move below empties the vector.
  const size_t read = fresh.size();
  if (!fresh.empty()) merge(std::move(fresh), {}, store);
  // The mark stays put while pending meetings are left over, or the next window could start after
  // them and they would not be listed again.
  if (pending.size() <= kMeetingsPerRead) {
    std::optional<Date> mark = w.highWater;
    for (const auto& meeting : listed)
      if (const auto created = SourceText::date(meeting.createdAt);
          created && (!mark || *created > *mark))
        mark = created;
    if (mark) store.setValue(SourceText::decimal(toSeconds(*mark)), "granola.highWater");
  }
  Log::sources.info("granola listed %ld meetings, read %ld", static_cast<long>(listed.size()),
                    static_cast<long>(read));
}

void GranolaSource::merge(std::vector<CachedNote> fresh, const std::set<std::string>& gone,
                          NorlStore& store) const {
  const auto cache = loadCache(store);
  // The order matters: the filter below keeps the first entry of each id, so a fresh read replaces
  // the cached one.
  fresh.insert(fresh.end(), cache.begin(), cache.end());
  // One entry per note, the freshest read of it first; none of a note Granola no longer holds.
  std::set<std::string> ids = gone;
  // insert fails for an id that is gone or already seen. Fresh [a, b] with cached [a, c] and c
  // gone leaves the fresh a and b.
  std::erase_if(fresh, [&](const CachedNote& note) { return !ids.insert(note.id).second; });
  if (!gone.empty()) {
    nlohmann::json pending = nlohmann::json::object();
    // Carries over removals that apply has not handled yet, for instance because an earlier poll
    // failed before reaching it.
    for (const auto& [id, date] : goneNotes(store)) pending[id] = toSeconds(date);
    // Only cached notes are added, since the date comes from the cache; a deleted note that was
    // never cached adds nothing.
    for (const auto& note : cache)
      if (gone.contains(note.id)) pending[note.id] = toSeconds(note.date);
    store.setValue(pending.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   "granola.gone");
  }
  std::stable_sort(fresh.begin(), fresh.end(),
                   [](const CachedNote& a, const CachedNote& b) { return a.date > b.date; });
  // Drops the oldest meetings. They are not recorded as gone, so events that carry their notes
  // keep them.
  if (fresh.size() > cacheLimit) fresh.resize(cacheLimit);
  saveCache(fresh, store);
}

// These dates are plain Unix seconds, as merge writes them, without the cache's 2001 shift.
// Missing or damaged text gives an empty map.
std::map<std::string, Date> GranolaSource::goneNotes(const NorlStore& store) {
  std::map<std::string, Date> gone;
  const auto text = store.value("granola.gone");
  if (!text) return gone;
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return gone;
  for (const auto& [id, date] : parsed.items())
    if (date.is_number()) gone.emplace(id, dateFromSeconds(date.get<double>()));
  return gone;
}

std::vector<GranolaSource::CachedNote> GranolaSource::loadCache(const NorlStore& store) {
  const auto text = store.value("granola.notes");
  if (!text) return {};
  // With exceptions turned off, bad JSON gives a discarded value, which the next check turns into
  // an empty cache.
  const auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) {
    Log::sources.error("granola note cache unreadable, starting over: %{public}s",
                       "not a JSON array");
    return {};
  }
  std::vector<CachedNote> notes;
  for (const auto& entry : parsed) {
    try {
      notes.push_back(fromCacheJson(entry));
    } catch (const DecodeError& e) {
      // One damaged entry costs that note only.
      Log::sources.error("granola note cache entry unreadable, skipped: %{public}s", e.what());
    }
  }
  return notes;
}

// Replaces the whole cache in the order given; merge has sorted and cut it before.
void GranolaSource::saveCache(const std::vector<CachedNote>& notes, NorlStore& store) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& note : notes) array.push_back(toCacheJson(note));
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the cache
  // would not be saved.
  store.setValue(array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 "granola.notes");
}

}  // namespace norl
