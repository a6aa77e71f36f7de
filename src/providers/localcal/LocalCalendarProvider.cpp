#include "providers/localcal/LocalCalendarProvider.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Id.h"
#include "core/util/Json.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/google/MeetingLinks.h"

namespace norl::localcal {

namespace {

bool isSpace(char32_t c) {
  return c == U'\t' || text::generalCategory(c) == "Zs";
}

std::string trimSpacesLower(std::string_view s) {
  std::u32string u = text::scalars(s);
  size_t b = 0, e = u.size();
  while (b < e && isSpace(u[b])) ++b;
  while (e > b && isSpace(u[e - 1])) --e;
  return text::toLower(text::fromScalars(std::u32string_view(u).substr(b, e - b)));
}

InviteResponse responseOf(ParticipantStatus status) {
  switch (status) {
    case ParticipantStatus::accepted:
      return InviteResponse::accepted;
    case ParticipantStatus::declined:
      return InviteResponse::declined;
    case ParticipantStatus::tentative:
      return InviteResponse::tentative;
    default:
      return InviteResponse::needsAction;
  }
}

// Per file of a calendar, the series it held at its last whole reading (as stores written by
// earlier versions keep it, before the index below).
using FileEvents = std::map<std::string, std::vector<std::string>>;

std::string filesKey(const std::string& calendarRecordId) {
  return "localcal.files:" + calendarRecordId;
}

// The key-value entry that keeps a calendar record's index: what the last pass learned of each of
// its files, so a pass after a restart reads only those that changed. An unchanged file's events
// are those already stored.
std::string indexKey(const std::string& calendarRecordId) {
  return "localcal.index:" + calendarRecordId;
}

// The series part of an occurrence key (before the bar).
std::string seriesOf(const std::string& providerId) {
  return providerId.substr(0, providerId.find('|'));
}

// Saving an unchanged record would only wake every reader of the store.
template <class T>
bool same(const T& a, const T& b) {
  return encodeJson(a) == encodeJson(b);
}

// Raised whenever map() stores other events for the same reading: an index kept under another
// version reuses nothing.
constexpr int kIndexVersion = 1;

bool overlaps(double start, double end, double from, double to) {
  if (start >= to) return false;
  if (end > from) return true;
  return end == start && start >= from;
}

std::string keyOf(const FileState& state, const FileState::Occurrence& o) {
  return state.series[o.series] + "|" + std::to_string(o.key);
}

// What the last pass learned of a calendar's files (see indexKey), and the stored event of each
// occurrence it lists.
struct CalendarIndex {
  int version = 0;
  std::string context;
  std::map<std::string, FileState> files;
  std::map<std::string, std::vector<std::string>> eventIds;  // per file, as its occurrences
};

// The index is kept as lines of words, one per file, series and occurrence, rather than as JSON:
// a large calendar's index holds an entry for each of its occurrences, and a start reads it whole.
//   norl-localcal-index <version>
//   context <text>
//   F <file> <from> <until> (<mtime ns> <ctime ns> <size> <inode> | -)
//   S <series identifier>
//   O <series index> <original start> <start - original start> <length> <event id>
// Every text is escaped so that it holds no space or line break.
constexpr std::string_view kIndexHeader = "norl-localcal-index";

void appendWord(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += ' ';
  if (text.empty()) out += '%';  // a lone "%" is the empty text
  for (unsigned char c : text) {
    if (c == '%' || c <= ' ' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

template <class T>
void appendNumber(std::string& out, T value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out += ' ';
  out.append(buffer, end);
}

std::string encodeIndex(const CalendarIndex& index) {
  std::string out(kIndexHeader);
  appendNumber(out, index.version);
  out += "\ncontext";
  appendWord(out, index.context);
  out += '\n';
  for (const auto& [file, state] : index.files) {
    out += 'F';
    appendWord(out, file);
    appendNumber(out, state.from);
    appendNumber(out, state.until);
    if (state.stamp) {
      appendNumber(out, state.stamp->mtimeNs);
      appendNumber(out, state.stamp->ctimeNs);
      appendNumber(out, state.stamp->size);
      appendNumber(out, state.stamp->inode);
    } else {
      out += " -";
    }
    out += '\n';
    for (const auto& series : state.series) {
      out += 'S';
      appendWord(out, series);
      out += '\n';
    }
    const auto ids = index.eventIds.find(file);
    for (size_t i = 0; i < state.occurrences.size(); ++i) {
      const auto& o = state.occurrences[i];
      out += 'O';
      appendNumber(out, o.series);
      appendNumber(out, o.key);
      appendNumber(out, o.start - static_cast<double>(o.key));
      appendNumber(out, o.end - o.start);
      appendWord(out, ids != index.eventIds.end() && i < ids->second.size() ? ids->second[i] : "");
      out += '\n';
    }
  }
  return out;
}

// None when the text is not an index of this form.
std::optional<CalendarIndex> decodeIndex(std::string_view text) {
  CalendarIndex index;
  FileState* state = nullptr;
  std::vector<std::string>* ids = nullptr;
  std::vector<std::string_view> words;
  size_t lineNumber = 0;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    words.clear();
    for (size_t at = 0; at <= line.size();) {
      const size_t space = std::min(line.find(' ', at), line.size());
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    auto word = [&](size_t i) -> std::optional<std::string> {
      if (i >= words.size()) return std::nullopt;
      if (words[i] == "%") return std::string();
      return text::percentDecode(words[i]);
    };
    auto number = [&]<class T>(size_t i, T& out) {
      if (i >= words.size()) return false;
      const auto w = words[i];
      const auto [end, error] = std::from_chars(w.data(), w.data() + w.size(), out);
      return error == std::errc() && end == w.data() + w.size();
    };
    if (lineNumber++ == 0) {
      if (words.size() != 2 || words[0] != kIndexHeader || !number(1, index.version))
        return std::nullopt;
    } else if (words[0] == "context") {
      auto context = word(1);
      if (!context) return std::nullopt;
      index.context = std::move(*context);
    } else if (words[0] == "F") {
      auto name = word(1);
      if (!name) return std::nullopt;
      state = &index.files[*name];
      ids = &index.eventIds[*name];
      if (!number(2, state->from) || !number(3, state->until)) return std::nullopt;
      if (words.size() == 8) {
        FileStamp stamp;
        if (!number(4, stamp.mtimeNs) || !number(5, stamp.ctimeNs) || !number(6, stamp.size) ||
            !number(7, stamp.inode))
          return std::nullopt;
        state->stamp = stamp;
      } else if (words.size() != 5 || words[4] != "-") {
        return std::nullopt;
      }
    } else if (words[0] == "S" && state) {
      auto series = word(1);
      if (!series) return std::nullopt;
      state->series.push_back(std::move(*series));
    } else if (words[0] == "O" && state) {
      FileState::Occurrence o;
      double offset = 0, length = 0;
      auto id = word(5);
      if (!number(1, o.series) || !number(2, o.key) || !number(3, offset) || !number(4, length) ||
          !id || o.series >= state->series.size())
        return std::nullopt;
      o.start = static_cast<double>(o.key) + offset;
      o.end = o.start + length;
      state->occurrences.push_back(o);
      ids->push_back(std::move(*id));
    } else if (!line.empty()) {
      return std::nullopt;
    }
  }
  return index;
}

}  // namespace

std::shared_ptr<LocalCalendarProvider> LocalCalendarProvider::create(std::string accountId,
                                                                     LocalCalendarStore& store,
                                                                     MainQueue& timerQueue,
                                                                     const Clock& clock) {
  std::shared_ptr<LocalCalendarProvider> p(
      new LocalCalendarProvider(std::move(accountId), store, timerQueue, clock));
  std::weak_ptr<LocalCalendarProvider> weak = p;
  p->observer_ = store.addObserver([weak] {
    if (auto self = weak.lock()) self->scheduleResync();
  });
  return p;
}

LocalCalendarProvider::LocalCalendarProvider(std::string accountId, LocalCalendarStore& store,
                                             MainQueue& timerQueue, const Clock& clock)
    : accountId_(std::move(accountId)), calendars_(store), timerQueue_(timerQueue), clock_(clock) {}

LocalCalendarProvider::~LocalCalendarProvider() {
  calendars_.removeObserver(observer_);
}

bool LocalCalendarProvider::isDuplicateOfGoogle(std::string_view sourceTitle,
                                                std::string_view calendarTitle,
                                                const std::set<std::string>& googleEmails) {
  std::set<std::string> emails;
  for (const auto& e : googleEmails) emails.insert(text::toLower(e));
  if (emails.count(trimSpacesLower(sourceTitle))) return true;
  return emails.count(trimSpacesLower(calendarTitle)) > 0;
}

std::string LocalCalendarProvider::providerId(const LocalEvent& event) {
  const std::string& identifier =
      event.eventIdentifier.empty() ? event.calendarItemIdentifier : event.eventIdentifier;
  const std::optional<Date> date = event.occurrenceDate ? event.occurrenceDate : event.startDate;
  std::string seconds;
  if (date) seconds = std::to_string(static_cast<long long>(std::trunc(toSeconds(*date))));
  return identifier + "|" + seconds;
}

std::optional<std::string> LocalCalendarProvider::email(const LocalParticipant& participant) {
  if (text::asciiLower(participant.url).rfind("mailto:", 0) != 0) return std::nullopt;
  auto address = text::percentDecode(std::string_view(participant.url).substr(7));
  if (address && !text::isValidUtf8(*address)) return std::nullopt;
  return address;
}

Event LocalCalendarProvider::map(const LocalEvent& source, const std::string& providerId,
                                 const std::string& calendarId,
                                 const std::optional<Event>& existing) {
  Event e = existing ? *existing
                     : Event(newId(), calendarId, providerId, "", source.startDate.value_or(Date{}),
                             source.endDate.value_or(Date{}), false, {}, std::nullopt, false);
  e.calendarId = calendarId;
  e.providerId = providerId;
  e.title = source.title && !source.title->empty() ? *source.title : "(No title)";
  e.start = source.startDate.value_or(Date{});
  e.end = source.endDate.value_or(e.start);
  e.isAllDay = source.isAllDay;
  e.location = source.location;
  e.notes = source.notes;
  e.attendees.clear();
  for (const auto& p : source.attendees) {
    auto address = email(p);
    if (!address) continue;
    e.attendees.push_back(
        Attendee{Person(p.name.value_or(""), *address), responseOf(p.status), p.isCurrentUser});
  }
  e.organizer.reset();
  if (source.organizer)
    if (auto address = email(*source.organizer))
      e.organizer = Person(source.organizer->name.value_or(""), *address);
  e.myResponse.reset();
  for (const auto& a : e.attendees)
    if (a.isMe) {
      e.myResponse = a.response;
      break;
    }
  std::optional<std::string> link;
  if (source.url) link = google::MeetingLinks::first({source.url});
  if (!link) link = google::MeetingLinks::first({source.location, source.notes});
  e.joinURL = link;
  return e;
}

void LocalCalendarProvider::sync(NorlStore& store, std::stop_token) {
  {
    std::lock_guard lock(lock_);
    lastStore_ = &store;
  }
  flight_.run([&] {
    std::lock_guard work(work_);
    pass(store);
  });
}

void LocalCalendarProvider::pass(NorlStore& store) {
  if (calendars_.access() != CalendarAccess::fullAccess) {
    Log::calendar.info("No calendar access yet; EventKit calendars skipped");
    return;
  }
  const auto accounts = store.all<Account>();
  std::set<std::string> googleEmails, ownerEmails;
  for (const auto& a : accounts) {
    if (a.kindOf == AccountKind::google) googleEmails.insert(a.email);
    if (!a.email.empty()) ownerEmails.insert(text::toLower(a.email));
  }
  calendars_.setOwnerAddresses(ownerEmails);

  std::vector<LocalCalendar> mine;
  for (auto& c : calendars_.calendars())
    if (!isDuplicateOfGoogle(c.sourceTitle, c.title, googleEmails)) mine.push_back(std::move(c));

  std::vector<CalendarInfo> known;
  for (auto& c : store.children<CalendarInfo>(accountId_))
    if (c.source == CalendarSource::eventkit) known.push_back(std::move(c));
  if (accountId_ != localAccountId) {
    // The local account's calendars move under the account that now holds this computer's
    // calendars, keeping their ids and switches.
    for (auto& c : store.children<CalendarInfo>(localAccountId))
      if (c.source == CalendarSource::eventkit) {
        c.accountId = accountId_;
        known.push_back(std::move(c));
      }
  }
  auto account = store.get<Account>(accountId_);
  const AccountColor color = account ? account->color : AccountColor::icloud;

  std::vector<CalendarInfo> collected;
  std::vector<CalendarInfo> changed;
  for (const auto& cal : mine) {
    auto it = std::find_if(known.begin(), known.end(),
                           [&](const CalendarInfo& k) { return k.providerId == cal.identifier; });
    CalendarInfo record = it != known.end()
                              ? *it
                              : CalendarInfo(newId(), accountId_, cal.identifier, cal.title, color,
                                             true, CalendarSource::eventkit);
    const std::optional<CalendarInfo> before =
        it != known.end() ? store.get<CalendarInfo>(record.id) : std::nullopt;
    record.accountId = accountId_;
    record.name = cal.title;
    record.color = color;
    if (!before || !same(*before, record)) changed.push_back(record);
    collected.push_back(std::move(record));
  }
  store.saveAll(changed);

  for (const auto& k : known) {
    if (std::any_of(collected.begin(), collected.end(),
                    [&](const CalendarInfo& c) { return c.id == k.id; }))
      continue;
    store.deleteChildren<Event>(k.id);
    store.remove<CalendarInfo>(k.id);
    store.removeValue(filesKey(k.id));
    store.removeValue(indexKey(k.id));
  }

  const double now = toSeconds(clock_.now());
  const Date from = dateFromSeconds(now - windowBack), to = dateFromSeconds(now + windowAhead);
  for (const auto& record : collected) {
    if (!record.enabled) {
      store.deleteChildren<Event>(record.id);
      store.removeValue(filesKey(record.id));
      store.removeValue(indexKey(record.id));
      continue;
    }
    auto cal = std::find_if(mine.begin(), mine.end(), [&](const LocalCalendar& c) {
      return c.identifier == record.providerId;
    });
    if (cal == mine.end()) continue;

    // What the last pass learned of each file. Stores written before the index kept only which
    // series each file held.
    const std::string indexKeyOf = indexKey(record.id), filesKeyOf = filesKey(record.id);
    CalendarIndex index;
    std::optional<std::string> filesText;
    bool hadIndex = false;
    if (const auto text = store.value(indexKeyOf)) {
      hadIndex = true;
      index = decodeIndex(*text).value_or(CalendarIndex{});
    } else if ((filesText = store.value(filesKeyOf))) {
      for (auto& [file, ids] : tryDecodeJson<FileEvents>(*filesText).value_or(FileEvents{}))
        index.files[file].series = std::move(ids);
    }
    const double fromSeconds = toSeconds(from), toSecondsOf = toSeconds(to);
    auto inWindow = [&](const FileState::Occurrence& o) {
      return overlaps(o.start, o.end, fromSeconds, toSecondsOf);
    };

    // A file unchanged since the last pass keeps the events stored then: they are neither read
    // nor decoded. One whose events the store no longer holds all of is read again.
    std::vector<std::string> storedIds = store.childIds(Event::kind, record.id);
    std::sort(storedIds.begin(), storedIds.end());
    auto isStored = [&](const std::string& id) {
      return std::binary_search(storedIds.begin(), storedIds.end(), id);
    };
    std::vector<std::string_view> mayStay;
    for (auto& [file, state] : index.files) {
      if (!state.stamp) continue;
      const auto& ids = index.eventIds[file];
      bool complete = index.version == kIndexVersion && ids.size() == state.occurrences.size();
      for (size_t i = 0; complete && i < ids.size(); ++i)
        complete = !inWindow(state.occurrences[i]) || isStored(ids[i]);
      if (!complete) {
        state.stamp.reset();
        continue;
      }
      for (size_t i = 0; i < ids.size(); ++i)
        if (inWindow(state.occurrences[i])) mayStay.push_back(ids[i]);
    }
    std::sort(mayStay.begin(), mayStay.end());

    // The other stored events, by occurrence key: those of files read now are brought up to date
    // with their fields of this program kept, and those no file lists any more go.
    std::map<std::string, Event> stored;
    auto keep = [&](std::vector<Event> events) {
      for (auto& e : events) {
        if (e.pendingApproval() && e.providerId.empty())
          continue;  // exists only here, awaiting approval
        stored.insert_or_assign(e.providerId, std::move(e));
      }
    };
    {
      std::vector<std::string> others;
      for (const auto& id : storedIds)
        if (!std::binary_search(mayStay.begin(), mayStay.end(), std::string_view(id)))
          others.push_back(id);
      std::vector<std::string_view>().swap(mayStay);
      std::vector<std::string>().swap(storedIds);
      keep(store.documents<Event>(others));
    }
    std::set<std::string> decodedFiles;
    auto decodeFile = [&](const std::string& file) {
      if (!decodedFiles.insert(file).second) return;
      const auto state = index.files.find(file);
      const auto ids = index.eventIds.find(file);
      if (state == index.files.end() || !state->second.stamp || ids == index.eventIds.end()) return;
      std::vector<std::string> wanted;
      for (size_t i = 0; i < ids->second.size(); ++i)
        if (inWindow(state->second.occurrences[i])) wanted.push_back(ids->second[i]);
      keep(store.documents<Event>(wanted));
    };

    // The file each series was in at the last pass: a series now read from another file (renamed,
    // or moved by another program) finds its stored events there, and keeps them.
    std::unordered_map<std::string_view, std::string_view> lastFileOf;
    for (const auto& [file, state] : index.files)
      for (const auto& series : state.series) lastFileOf.emplace(series, file);

    // Saved as they come, a few thousand at a time, so a large calendar is not held whole.
    constexpr size_t kSaveBatch = 2000;
    std::vector<Event> toSave;
    std::set<std::string> seen;
    std::map<std::string, std::vector<std::string>> eventIds;
    CalendarListing listing = calendars_.listing(
        cal->identifier, from, to, index.context, index.files,
        [&](const std::string& file, std::vector<LocalEvent>&& events) {
          decodeFile(file);
          auto& ids = eventIds[file];
          for (const auto& ev : events) {
            const std::string key = providerId(ev);
            auto it = stored.find(key);
            if (it == stored.end())
              if (const auto last = lastFileOf.find(ev.eventIdentifier);
                  last != lastFileOf.end() && last->second != file) {
                decodeFile(std::string(last->second));
                it = stored.find(key);
              }
            Event mapped = map(ev, key, record.id,
                               it != stored.end() ? std::optional(it->second) : std::nullopt);
            mirror(mapped);
            ids.push_back(mapped.id);
            seen.insert(key);
            if (it == stored.end() || !same(it->second, mapped))
              toSave.push_back(std::move(mapped));
          }
          if (toSave.size() >= kSaveBatch) {
            store.saveAll(toSave);
            toSave.clear();
          }
        });
    store.saveAll(toSave);
    std::vector<Event>().swap(toSave);
    for (const auto& [file, state] : index.files)
      if (!listing.reused.count(file)) decodeFile(file);
    for (const auto& file : listing.reused) eventIds[file] = std::move(index.eventIds[file]);

    // Only a file that is gone takes its events away: the events of a file that cannot be read
    // or parsed now (cut short, being written, unreadable) stay, with the program's own fields,
    // for as long as it stays so and across restarts. The listing gives such a file the series
    // of its last whole reading.
    std::set<std::string> held;
    for (const auto& file : listing.unreadable)
      if (const auto it = listing.files.find(file); it != listing.files.end())
        held.insert(it->second.series.begin(), it->second.series.end());
    // Unchanged when every file was as the index knew it.
    const bool sameIndex = index.version == kIndexVersion && listing.context == index.context &&
                           listing.reused.size() == listing.files.size() &&
                           listing.files.size() == index.files.size();
    index = CalendarIndex{};
    const CalendarIndex next{kIndexVersion, std::move(listing.context), std::move(listing.files),
                             std::move(eventIds)};
    if (next.files.empty()) {
      if (hadIndex) store.removeValue(indexKeyOf);
    } else if (!sameIndex) {
      store.setValue(encodeIndex(next), indexKeyOf);
    }
    if (filesText) store.removeValue(filesKeyOf);
    // An event a file unchanged since the last pass lists in the window stays, though another
    // file that listed it is gone (a file copied, then its original removed).
    std::vector<std::string_view> listedUnchanged;
    bool gathered = false;
    auto isListedUnchanged = [&](const std::string& id) {
      if (!gathered) {
        gathered = true;
        for (const auto& file : listing.reused) {
          const auto state = next.files.find(file);
          const auto ids = next.eventIds.find(file);
          if (state == next.files.end() || ids == next.eventIds.end()) continue;
          for (size_t i = 0; i < ids->second.size() && i < state->second.occurrences.size(); ++i)
            if (inWindow(state->second.occurrences[i])) listedUnchanged.push_back(ids->second[i]);
        }
        std::sort(listedUnchanged.begin(), listedUnchanged.end());
      }
      return std::binary_search(listedUnchanged.begin(), listedUnchanged.end(),
                                std::string_view(id));
    };
    for (const auto& [key, e] : stored)
      if (!seen.count(key) && !held.count(seriesOf(key)) && !isListedUnchanged(e.id)) {
        store.remove<Event>(e.id);
        mirrored_.erase(e.id);
        ownerSaves_.erase(e.id);
      }
  }
}

void LocalCalendarProvider::respond(const Event&, InviteResponse, NorlStore&) {
  Log::calendar.info("Invite answers are not supported through EventKit");
  throw ProviderError::failed("Open your calendar app to answer");
}

LocalCalendar LocalCalendarProvider::calendarFor(const Event& event, NorlStore& store) const {
  if (auto info = store.get<CalendarInfo>(event.calendarId))
    if (auto cal = calendars_.calendar(info->providerId)) return *cal;
  Log::calendar.error("No EventKit calendar for %{public}s", event.calendarId);
  throw ProviderError::failed("Calendar not found");
}

std::optional<LocalEvent> LocalCalendarProvider::localEvent(const Event& event) const {
  // The identifier is the part before the bar (the first non-empty piece).
  std::string identifier;
  size_t pos = 0;
  const std::string& id = event.providerId;
  while (pos <= id.size()) {
    const size_t bar = id.find('|', pos);
    std::string piece = id.substr(pos, bar == std::string::npos ? std::string::npos : bar - pos);
    if (!piece.empty()) {
      identifier = std::move(piece);
      break;
    }
    if (bar == std::string::npos) break;
    pos = bar + 1;
  }
  if (identifier.empty()) return std::nullopt;
  auto found = calendars_.event(identifier);
  if (!found) return std::nullopt;
  if (!found->hasRecurrenceRules) return found;
  // The identifier names the whole series. The occurrence's original start follows the bar; it
  // stays right when the caller has already changed the event's times.
  std::optional<double> original;
  if (const size_t bar = id.find('|'); bar != std::string::npos && bar + 1 < id.size()) {
    char* end = nullptr;
    const long long v = std::strtoll(id.c_str() + bar + 1, &end, 10);
    if (end && *end == '\0') original = static_cast<double>(v);
  }
  const auto around =
      calendars_.occurrences(identifier, addSeconds(event.start, -60), addSeconds(event.end, 60));
  for (const auto& o : around)
    if (o.eventIdentifier == identifier &&
        (!original || (o.occurrenceDate && std::trunc(toSeconds(*o.occurrenceDate)) == *original)))
      return o;
  if (original) {
    // Not where the stored copy has it: its times are the stored copy's, not the series' first.
    LocalEvent occurrence = *found;
    occurrence.occurrenceDate = dateFromSeconds(*original);
    occurrence.startDate = event.start;
    occurrence.endDate = event.end;
    occurrence.isAllDay = event.isAllDay;
    return occurrence;
  }
  for (const auto& o : around)
    if (o.eventIdentifier == identifier) return o;
  return found;
}

LocalCalendarProvider::Fields LocalCalendarProvider::Fields::of(const Event& e) {
  return Fields{e.title, e.start, e.end, e.isAllDay, e.location, e.notes};
}

LocalCalendarProvider::Fields LocalCalendarProvider::Fields::of(const EventFields& e) {
  return Fields{e.title, e.start, e.end, e.isAllDay, e.location, e.notes};
}

unsigned LocalCalendarProvider::differing(const Fields& a, const Fields& b) {
  unsigned out = 0;
  if (a.title != b.title) out |= kTitle;
  if (a.start != b.start || a.end != b.end || a.isAllDay != b.isAllDay) out |= kTimes;
  if (a.location != b.location) out |= kLocation;
  if (a.notes != b.notes) out |= kNotes;
  return out;
}

void LocalCalendarProvider::mirror(const Event& e) {
  mirrored_[e.id] = Fields::of(e);
}

Event LocalCalendarProvider::save(const Event& event, bool isNew, NorlStore& store) {
  return write(event, isNew, std::nullopt, store);
}

Event LocalCalendarProvider::change(const Event& event, const EventFields& base, NorlStore& store) {
  return write(event, false, Fields::of(base), store);
}

Event LocalCalendarProvider::write(const Event& event, bool isNew,
                                   const std::optional<Fields>& given, NorlStore& store) {
  std::lock_guard work(work_);
  if (calendars_.access() != CalendarAccess::fullAccess)
    throw ProviderError::failed("Norl has no access to your calendars");
  const LocalCalendar cal = calendarFor(event, store);
  // Read from the file as it is now, so what another program wrote since the last pass stays.
  std::optional<LocalEvent> target = isNew ? std::nullopt : localEvent(event);
  if (!target && !isNew && !seriesOf(event.providerId).empty()) {
    // Its file is gone: another program deleted it, and writing it again would undo that.
    Log::calendar.info("EventKit event %{public}s was deleted before the save", event.providerId);
    throw ProviderError::failed(std::string(kDeletedElsewhere));
  }
  // The fields the owner changed: those that differ from what the file last gave. Without a
  // reading to compare with (a new event), every field is written.
  unsigned write = kTitle | kTimes | kLocation | kNotes;
  std::optional<Fields> base;
  if (target && given) {
    base = given;
  } else if (target) {
    if (const auto it = mirrored_.find(event.id); it != mirrored_.end())
      base = it->second;
    else if (const auto stored = store.get<Event>(event.id))
      base = Fields::of(*stored);
  }
  const Fields mine = Fields::of(event);
  if (base) {
    write = differing(mine, *base);
    // An undo brings back the copy from before the owner's last save, with the fields other
    // programs changed since as they were then: only what that save wrote goes back.
    if (const auto last = ownerSaves_.find(event.id); !given && last != ownerSaves_.end()) {
      const unsigned fromBefore = differing(mine, last->second.before);
      if ((fromBefore & last->second.wrote) == 0 && (fromBefore & write) == 0)
        write &= last->second.wrote;
    }
  }
  if (!target) {
    for (const auto& a : event.attendees)
      if (!a.isMe) throw ProviderError::failed("Open your calendar app to invite guests");
    target = LocalEvent{};
  }
  target->calendarIdentifier = cal.identifier;
  if (write & kTitle) target->title = event.title;
  if (write & kTimes) {
    target->startDate = event.start;
    target->endDate = event.end;
    target->isAllDay = event.isAllDay;
  }
  if (write & kLocation) target->location = event.location;
  if (write & kNotes) target->notes = event.notes;
  LocalEvent saved;
  try {
    saved = calendars_.save(*target);
  } catch (const std::exception& e) {
    Log::calendar.error("EventKit save failed: %{public}s", e.what());
    throw ProviderError::failed("Calendar could not save the event");
  }
  Event result = map(saved, providerId(saved), event.calendarId, event);
  result.isHold = event.isHold;
  result.heldBy = event.heldBy;
  if (base)
    ownerSaves_[result.id] = OwnerSave{*base, write};
  else
    ownerSaves_.erase(result.id);
  mirror(result);
  return result;
}

void LocalCalendarProvider::remove(const Event& event, NorlStore&) {
  std::lock_guard work(work_);
  auto target = localEvent(event);
  if (!target) {
    Log::calendar.info("EventKit event %{public}s already gone", event.providerId);
    return;
  }
  try {
    calendars_.remove(*target);
  } catch (const std::exception& e) {
    Log::calendar.error("EventKit delete failed: %{public}s", e.what());
    throw ProviderError::failed("Calendar could not delete the event");
  }
}

void LocalCalendarProvider::scheduleResync() {
  uint64_t generation;
  std::chrono::milliseconds delay = resyncDelay;
  {
    std::lock_guard lock(lock_);
    generation = ++generation_;
    const Date now = clock_.now();
    if (!burstStart_) burstStart_ = now;
    // Another program that keeps writing must not hold the calendar stale.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *burstStart_ + resyncLongestWait - now);
    delay = std::clamp(left, std::chrono::milliseconds(0), resyncDelay);
  }
  std::weak_ptr<LocalCalendarProvider> weak = weak_from_this();
  timerQueue_.postAfter(delay, [weak, generation] {
    auto self = weak.lock();
    if (!self) return;
    NorlStore* store;
    {
      std::lock_guard lock(self->lock_);
      if (generation != self->generation_) return;  // a later change postponed the pass
      self->burstStart_.reset();
      store = self->lastStore_;
    }
    if (!store) return;
    try {
      self->sync(*store, {});
    } catch (const std::exception& e) {
      Log::calendar.error("EventKit resync failed: %{public}s", e.what());
    }
  });
}

}  // namespace norl::localcal
