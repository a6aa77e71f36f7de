#include "providers/localcal/VdirCalendarStore.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unicode/vtzone.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <unordered_set>

#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "providers/localcal/CalendarFiles.h"
#include "providers/localcal/DirectoryWatcher.h"
#include "providers/localcal/EventFields.h"
#include "providers/localcal/EventWriting.h"
#include "providers/localcal/ExpansionBudget.h"
#include "providers/localcal/Occurrences.h"
#include "providers/localcal/Overrides.h"
#include "providers/localcal/ParsedFile.h"

namespace norl::localcal {

namespace fs = std::filesystem;
using namespace vdir;

// ---------------------------------------------------------------------------------------------

struct VdirCalendarStore::Located {
  fs::path file;
  std::string calendarId;
  std::shared_ptr<ParsedFile> parsed;
  Series* series = nullptr;
};

VdirCalendarStore::VdirCalendarStore(fs::path root, const Clock& clock, Watching watching,
                                     size_t stepsPerFile)
    : root_(std::move(root)), clock_(clock), watching_(watching), stepsPerFile_(stepsPerFile) {}

VdirCalendarStore::~VdirCalendarStore() {
  std::unique_ptr<DirectoryWatcher> watcher;
  {
    std::lock_guard lock(observerMutex_);
    watcher = std::move(watcher_);
  }
}

std::string VdirCalendarStore::eventIdentifier(std::string_view calendarId, std::string_view uid) {
  return percentEncode(calendarId) + "/" + percentEncode(uid);
}

CalendarAccess VdirCalendarStore::access() const {
  std::error_code ec;
  const auto status = fs::status(root_, ec);
  if (ec || !fs::exists(status)) return CalendarAccess::notDetermined;
  if (!fs::is_directory(status)) return CalendarAccess::denied;
  if (::access(root_.c_str(), R_OK | W_OK | X_OK) != 0) return CalendarAccess::denied;
  return CalendarAccess::fullAccess;
}

bool VdirCalendarStore::requestAccess() {
  std::lock_guard lock(mutex_);
  const CalendarAccess before = access();
  if (before == CalendarAccess::fullAccess) return true;
  if (before == CalendarAccess::denied) return false;
  std::error_code ec;
  fs::create_directories(root_, ec);
  if (ec) throw LocalCalendarError(LocalCalendarErrorCase::accessFailed, ec.message());
  fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace, ec);
  // One empty calendar to write into, as a fresh computer has.
  const fs::path source = root_ / "local";
  const fs::path cal = source / "calendar";
  fs::create_directories(cal, ec);
  if (ec) throw LocalCalendarError(LocalCalendarErrorCase::accessFailed, ec.message());
  writeFile(source / "displayname", std::string(kDefaultSourceTitle) + "\n");
  writeFile(cal / "displayname", "Calendar\n");
  return access() == CalendarAccess::fullAccess;
}

std::vector<LocalCalendar> VdirCalendarStore::calendars() const {
  std::vector<LocalCalendar> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::error_code ec;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(root_, ec))
    if (entry.is_directory(ec) && usableName(entry.path().filename().string()))
      sources.push_back(entry.path());
  std::sort(sources.begin(), sources.end());
  for (const auto& source : sources) {
    std::string sourceTitle = readFirstLine(source / "displayname");
    if (sourceTitle.empty()) sourceTitle = source.filename().string();
    std::vector<fs::path> cals;
    std::error_code ec2;
    for (const auto& entry : fs::directory_iterator(source, ec2))
      if (entry.is_directory(ec2) && usableName(entry.path().filename().string()))
        cals.push_back(entry.path());
    std::sort(cals.begin(), cals.end());
    for (const auto& cal : cals) {
      LocalCalendar c;
      c.identifier = source.filename().string() + "/" + cal.filename().string();
      c.title = readFirstLine(cal / "displayname");
      if (c.title.empty()) c.title = cal.filename().string();
      c.sourceTitle = sourceTitle;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<fs::path> VdirCalendarStore::calendarFolder(std::string_view identifier) const {
  const size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view source = identifier.substr(0, slash), cal = identifier.substr(slash + 1);
  if (!usableName(source) || !usableName(cal)) return std::nullopt;
  const fs::path folder = root_ / std::string(source) / std::string(cal);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::optional<LocalCalendar> VdirCalendarStore::calendar(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess || !calendarFolder(identifier)) return std::nullopt;
  for (auto& c : calendars())
    if (c.identifier == identifier) return c;
  return std::nullopt;
}

std::shared_ptr<ParsedFile> VdirCalendarStore::parse(const fs::path& file) const {
  auto it = cache_.find(file);
  // A file another program is writing in place reads empty, short or garbled for a moment: the
  // last reading that parsed stands in for it, so its events are not taken for deleted.
  // Never read whole in this run: the caller notes it as unreadable (its events are unknown,
  // not deleted).
  auto unreadable = [&]() -> std::shared_ptr<ParsedFile> {
    if (it != cache_.end() && it->second.parsed) return it->second.parsed;
    return nullptr;
  };
  std::error_code ec;
  const auto mtime = fs::last_write_time(file, ec);
  if (ec) return unreadable();
  const auto size = fs::file_size(file, ec);
  if (ec) return unreadable();
  if (it != cache_.end() && it->second.mtime == mtime && it->second.size == size) {
    if (it->second.parsedThis) return it->second.parsed;
    if (it->second.refused) return unreadable();
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return unreadable();
  // Read straight into one string: a large file is not held twice while it is parsed.
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (in) {  // it grew since it was measured
    std::ostringstream rest;
    rest << in.rdbuf();
    text += rest.str();
  }
  // A file that does not parse is skipped, never rewritten. One cut short (no closing line yet)
  // would parse into fewer events than it holds, so it does not count as read.
  const std::string_view trimmed = text::trimAscii(text);
  const bool whole = endsWithNoCase(trimmed, "END:VCALENDAR");
  bool refused = false;
  auto parsed = whole ? parseText(std::move(text), refused) : nullptr;
  if (!parsed) {
    auto standIn = unreadable();
    if (refused) {
      Log::calendar.error(
          "Calendar file %{public}s skipped: its time zone changes more often than any real one",
          file.filename().string());
      if (it == cache_.end()) it = cache_.emplace(file, CacheEntry{mtime, size, nullptr}).first;
      it->second.refused = true;
    }
    if (it != cache_.end()) {
      it->second.mtime = mtime;
      it->second.size = size;
      it->second.parsedThis = false;
    }
    return standIn;
  }
  cache_[file] = CacheEntry{mtime, size, parsed, true};
  return parsed;
}

std::set<std::string> VdirCalendarStore::unreadableFiles(std::string_view calendarId) const {
  std::lock_guard lock(mutex_);
  const auto it = unreadable_.find(calendarId);
  return it == unreadable_.end() ? std::set<std::string>{} : it->second;
}

void VdirCalendarStore::setOwnerAddresses(std::set<std::string> addresses) {
  std::lock_guard lock(mutex_);
  owners_ = std::move(addresses);
}

std::vector<LocalEvent> VdirCalendarStore::events(const std::vector<std::string>& calendarIds,
                                                  Date start, Date end) const {
  std::vector<LocalEvent> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::lock_guard lock(mutex_);
  std::set<fs::path> present;
  for (const auto& id : calendarIds) {
    unreadable_.erase(id);
    auto folder = calendarFolder(id);
    if (!folder) continue;
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(*folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!usableName(name) || entry.path().extension() != ".ics" || !entry.is_regular_file(ec))
        continue;
      files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      present.insert(file);
      auto parsed = parse(file);
      if (!parsed) {
        unreadable_[id].insert(file.filename().string());
        continue;
      }
      Budget budget(stepsPerFile_);
      std::vector<LocalEvent> found;
      bool whole = true;
      for (const auto& s : parsed->series) {
        const size_t first = found.size();
        // Past the budget, a series keeps what it listed and the series after it are still read:
        // those without a rule cost nothing.
        if (!expand(parsed->calendar.get(), s, toSeconds(start), toSeconds(end), owners_, budget,
                    found))
          whole = false;
        for (size_t i = first; i < found.size(); ++i) {
          found[i].calendarIdentifier = id;
          found[i].calendarItemIdentifier = s.uid;
          found[i].eventIdentifier = eventIdentifier(id, s.uid);
          found[i].file = file.filename().string();
        }
      }
      if (!whole) {
        // The events it could not list stay as they were last listed, and the file says so once
        // per change.
        unreadable_[id].insert(file.filename().string());
        auto entry = cache_.find(file);
        if (entry != cache_.end() && !entry->second.overBudget) {
          entry->second.overBudget = true;
          Log::calendar.error(
              "Calendar file %{public}s read in part: listing it takes more work than one file may",
              file.filename().string());
        }
      }
      std::move(found.begin(), found.end(), std::back_inserter(out));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalEvent& a, const LocalEvent& b) {
    return toSeconds(*a.startDate) < toSeconds(*b.startDate);
  });
  return out;
}

std::optional<VdirCalendarStore::Located> VdirCalendarStore::locate(
    std::string_view identifier) const {
  const size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto calendarId = text::percentDecode(identifier.substr(0, slash));
  auto uid = text::percentDecode(identifier.substr(slash + 1));
  if (!calendarId || !uid || uid->empty()) return std::nullopt;
  auto folder = calendarFolder(*calendarId);
  if (!folder) return std::nullopt;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(*folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (usableName(name) && entry.path().extension() == ".ics" && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // The file named after the UID is the likely one; look there first.
  const fs::path guess = *folder / (*uid + ".ics");
  auto pos = std::find(files.begin(), files.end(), guess);
  if (pos != files.end()) std::rotate(files.begin(), pos, pos + 1);
  for (const auto& file : files) {
    auto parsed = parse(file);
    if (!parsed) continue;
    for (auto& s : parsed->series)
      if (s.uid == *uid) return Located{file, *calendarId, parsed, &s};
  }
  return std::nullopt;
}

std::optional<fs::path> VdirCalendarStore::eventFile(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  return found->file;
}

std::optional<LocalEvent> VdirCalendarStore::event(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  icalcomponent* cal = found->parsed->calendar.get();
  icalcomponent* comp = found->series->master;
  std::optional<double> original;
  if (!comp && !found->series->overrides.empty()) {
    comp = found->series->overrides.front();
    original = recurrenceIdOf(cal, comp);
  }
  if (!comp) return std::nullopt;
  auto span = spanOf(cal, comp);
  if (!span) return std::nullopt;
  LocalEvent e = describe(comp, *span, span->startEpoch, owners_);
  e.occurrenceDate = dateFromSeconds(original.value_or(span->startEpoch));
  e.hasRecurrenceRules = original.has_value() || isRecurring(comp);
  e.calendarIdentifier = found->calendarId;
  e.calendarItemIdentifier = found->series->uid;
  e.eventIdentifier = eventIdentifier(found->calendarId, found->series->uid);
  return e;
}

void VdirCalendarStore::writeFile(const fs::path& file, const std::string& text) {
  // Written aside and renamed into place, so a reader never sees half a file.
  const fs::path tmp =
      file.parent_path() / ("." + file.filename().string() + "." + newId().substr(0, 8) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
  }
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
  }
  cache_.erase(file);
}

LocalEvent VdirCalendarStore::save(const LocalEvent& change) {
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto folder = calendarFolder(change.calendarIdentifier);
  if (!folder)
    throw LocalCalendarError(LocalCalendarErrorCase::calendarNotFound, "Calendar not found");
  const double now = toSeconds(clock_.now());

  std::optional<Located> found;
  if (!change.eventIdentifier.empty()) {
    found = locate(change.eventIdentifier);
    if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    // The parsed file is changed in place below; the cache must not keep a copy that differs from
    // disk.
    cache_.erase(found->file);
  }

  auto createStandalone = [&](const std::optional<Located>& from) {
    const std::string uid = newId();
    ComponentPtr cal = newCalendar();
    icalcomponent* ev;
    if (from && from->series->master) {
      // Keeps guests, organiser and link of the event it came from.
      ev = icalcomponent_new_clone(from->series->master);
      removeAll(ev, ICAL_RRULE_PROPERTY);
      removeAll(ev, ICAL_RDATE_PROPERTY);
      removeAll(ev, ICAL_EXDATE_PROPERTY);
      removeAll(ev, ICAL_RECURRENCEID_PROPERTY);
      removeAll(ev, ICAL_UID_PROPERTY);
    } else {
      ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
      icalcomponent_add_property(ev, icalproperty_new_created(utcTime(now)));
    }
    icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
    applyChange(cal.get(), from ? from->parsed->calendar.get() : nullptr, ev, change, now);
    icalcomponent_add_component(cal.get(), ev);
    writeFile(*folder / fileNameFor(uid), textOf(cal.get()));
    return uid;
  };

  auto result = [&](const std::string& calendarId, const std::string& uid,
                    std::optional<double> original) {
    LocalEvent e = change;
    e.calendarIdentifier = calendarId;
    e.calendarItemIdentifier = uid;
    e.eventIdentifier = eventIdentifier(calendarId, uid);
    // Read back what was written, so the caller sees the stored form.
    auto located = locate(e.eventIdentifier);
    if (!located) return e;
    icalcomponent* cal = located->parsed->calendar.get();
    icalcomponent* comp = located->series->master;
    if (original) {
      for (icalcomponent* o : located->series->overrides)
        if (replaces(cal, o, located->series->master, *original)) comp = o;
    }
    if (!comp) return e;
    auto span = spanOf(cal, comp);
    if (!span) return e;
    LocalEvent back = describe(comp, *span, span->startEpoch, owners_);
    back.calendarIdentifier = e.calendarIdentifier;
    back.calendarItemIdentifier = uid;
    back.eventIdentifier = e.eventIdentifier;
    back.occurrenceDate = dateFromSeconds(original.value_or(span->startEpoch));
    back.hasRecurrenceRules = original.has_value();
    return back;
  };

  if (!found) {
    const std::string uid = createStandalone(std::nullopt);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  const bool recurring = isRecurring(series.master) || !series.master;
  const bool moved = found->calendarId != change.calendarIdentifier;

  if (!recurring) {
    if (moved) {
      // Moving a single event: write it into the other calendar, then drop it here.
      ComponentPtr fresh = newCalendar();
      for (icalcomponent* tz = icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT); tz;
           tz = icalcomponent_get_next_component(cal, ICAL_VTIMEZONE_COMPONENT))
        icalcomponent_add_component(fresh.get(), icalcomponent_new_clone(tz));
      icalcomponent* ev = icalcomponent_new_clone(series.master);
      applyChange(fresh.get(), cal, ev, change, now);
      icalcomponent_add_component(fresh.get(), ev);
      fs::path target = *folder / fileNameFor(series.uid);
      std::error_code ec;
      if (fs::exists(target, ec)) target = *folder / (newId() + ".ics");
      writeFile(target, textOf(fresh.get()));
      const std::string uid = series.uid;
      icalcomponent_remove_component(cal, series.master);
      icalcomponent_free(series.master);
      if (eventCount(cal) == 0) {
        std::error_code ec;
        fs::remove(found->file, ec);
        cache_.erase(found->file);
      } else {
        writeFile(found->file, textOf(cal));
      }
      return result(change.calendarIdentifier, uid, std::nullopt);
    }
    applyChange(cal, cal, series.master, change, now);
    const std::string uid = series.uid, calId = found->calendarId;
    writeFile(found->file, textOf(cal));
    return result(calId, uid, std::nullopt);
  }

  // One occurrence of a series: its original start names it.
  std::optional<double> original =
      change.occurrenceDate ? std::optional(toSeconds(*change.occurrenceDate)) : std::nullopt;
  if (!original) {
    if (series.master) {
      if (auto span = spanOf(cal, series.master)) original = span->startEpoch;
    } else if (!series.overrides.empty()) {
      original = recurrenceIdOf(cal, series.overrides.front());
    }
  }
  if (!original) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");

  if (moved) {
    // An occurrence moved to another calendar leaves its series and becomes an event of its own.
    LocalEvent removal;
    removal.eventIdentifier = change.eventIdentifier;
    removal.occurrenceDate = dateFromSeconds(*original);
    removal.hasRecurrenceRules = true;
    std::optional<Located> source = found;
    const std::string uid = createStandalone(source);
    remove(removal);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* target = nullptr;
  for (icalcomponent* o : series.overrides)
    if (replaces(cal, o, series.master, *original)) target = o;
  if (!target) {
    if (!series.master)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    auto span = spanOf(cal, series.master);
    if (!span) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    target = icalcomponent_new_clone(series.master);
    removeAll(target, ICAL_RRULE_PROPERTY);
    removeAll(target, ICAL_RDATE_PROPERTY);
    removeAll(target, ICAL_EXDATE_PROPERTY);
    removeAll(target, ICAL_RECURRENCEID_PROPERTY);
    icalcomponent_add_property(target,
                               timeLike(newRecurrenceId, cal, span->start, *original,
                                        instanceWall(cal, series.master, *span, *original)));
    icalcomponent_add_component(cal, target);
  }
  applyChange(cal, cal, target, change, now);
  const std::string uid = series.uid, calId = found->calendarId;
  writeFile(found->file, textOf(cal));
  return result(calId, uid, original);
}

void VdirCalendarStore::remove(const LocalEvent& event) {
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto found = locate(event.eventIdentifier);
  if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
  cache_.erase(found->file);
  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  auto dropComponent = [&](icalcomponent* c) {
    icalcomponent_remove_component(cal, c);
    icalcomponent_free(c);
  };
  const bool recurring = isRecurring(series.master);
  if (recurring || !series.master) {
    std::optional<double> original =
        event.occurrenceDate ? std::optional(toSeconds(*event.occurrenceDate)) : std::nullopt;
    if (!original && series.master)
      if (auto span = spanOf(cal, series.master)) original = span->startEpoch;
    if (!original)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides))
      if (replaces(cal, o, series.master, *original)) dropComponent(o);
    if (series.master) {
      auto span = spanOf(cal, series.master);
      if (span)
        icalcomponent_add_property(series.master,
                                   timeLike(newExdate, cal, span->start, *original,
                                            instanceWall(cal, series.master, *span, *original)));
    }
  } else {
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides)) dropComponent(o);
    dropComponent(series.master);
  }
  if (eventCount(cal) == 0) {
    std::error_code ec;
    if (!fs::remove(found->file, ec) && ec)
      throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, ec.message());
    cache_.erase(found->file);
  } else {
    writeFile(found->file, textOf(cal));
  }
}

uint64_t VdirCalendarStore::addObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  const uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  if (!watcher_ && watching_ == Watching::on)
    watcher_ = std::make_unique<DirectoryWatcher>(root_, [this] { notifyObservers(); });
  return token;
}

void VdirCalendarStore::removeObserver(uint64_t token) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(token);
}

void VdirCalendarStore::notifyObservers() {
  std::vector<Observer> copy;
  {
    std::lock_guard lock(observerMutex_);
    for (auto& [token, o] : observers_) copy.push_back(o);
  }
  for (auto& o : copy) o();
}

}  // namespace norl::localcal
