/*
 * Keeps calendars as folders of .ics files two levels below a root, and lists, reads, saves and
 * removes the events in them. Listings parse each file through readFile, which expands its series
 * under a step budget and returns a state that lets a later listing skip an unchanged file.
 * Single-event calls go through locate, which parses the file holding a UID afresh; writes then
 * edit that tree and replace the file by rename. One mutex guards the caches and the files, a
 * second one the observers and the folder watcher. Private helpers that touch the caches expect
 * the first to be held already.
 */
#include "providers/localcal/VdirCalendarStore.h"

#include <fcntl.h>
#include <libical/ical.h>
#include <sys/stat.h>
#include <unicode/timezone.h>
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
#include "providers/localcal/AsciiLocale.h"
#include "providers/localcal/CalendarFiles.h"
#include "providers/localcal/DirectoryWatcher.h"
#include "providers/localcal/EventFields.h"
#include "providers/localcal/EventWriting.h"
#include "providers/localcal/ExpansionBudget.h"
#include "providers/localcal/FileEdit.h"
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
  // Owns the libical tree and the text behind every pointer below, so it has to live as long as
  // they are used.
  std::shared_ptr<ParsedFile> parsed;
  // Points into parsed->series and is not owned; the vector must not grow or shrink while this is
  // held.
  Series* series = nullptr;
};

// Touches neither the disk nor the watcher: the folder is made by requestAccess, and watching
// starts with the first observer.
VdirCalendarStore::VdirCalendarStore(fs::path root, const Clock& clock, Watching watching,
                                     size_t stepsPerFile)
    : root_(std::move(root)), clock_(clock), watching_(watching), stepsPerFile_(stepsPerFile) {}

// The watcher is moved out under the lock but destroyed after it is released. Its callback,
// notifyObservers, takes the same mutex, so a destructor that waits for a running callback would
// otherwise wait for itself.
VdirCalendarStore::~VdirCalendarStore() {
  std::unique_ptr<DirectoryWatcher> watcher;
  {
    std::lock_guard lock(observerMutex_);
    watcher = std::move(watcher_);
  }
}

// A calendar id has a slash of its own, as in local/calendar, and locate splits an identifier at
// its first slash. Both halves are therefore encoded, leaving the slash between them as the
// separator.
std::string VdirCalendarStore::eventIdentifier(std::string_view calendarId, std::string_view uid) {
  return percentEncode(calendarId) + "/" + percentEncode(uid);
}

// A root that is absent, or whose status cannot be read, is notDetermined, which requestAccess
// answers by creating it. One that exists but is no directory, or lacks a right, is denied and
// left alone.
CalendarAccess VdirCalendarStore::access() const {
  std::error_code ec;
  const auto status = fs::status(root_, ec);
  if (ec || !fs::exists(status)) return CalendarAccess::notDetermined;
  if (!fs::is_directory(status)) return CalendarAccess::denied;
  // Search permission is needed to reach anything inside, and write permission to add the first
  // folders. The test covers the root alone, not the folders below it.
  if (::access(root_.c_str(), R_OK | W_OK | X_OK) != 0) return CalendarAccess::denied;
  return CalendarAccess::fullAccess;
}

// Creates the tree only from notDetermined, so a second call on a usable root changes nothing and
// an existing calendar is not written over.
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

// Walks source folders, then the calendar folders in each, and builds the identifier from the two
// raw folder names. A title comes from the first line of a displayname file, or from the folder's
// name when that is missing or empty.
std::vector<LocalCalendar> VdirCalendarStore::calendars() const {
  std::vector<LocalCalendar> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::error_code ec;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(root_, ec))
    if (entry.is_directory(ec) && usableName(entry.path().filename().string()))
      sources.push_back(entry.path());
  // Directory iteration has no defined order; sorting keeps the list the same from call to call.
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

// Turns an identifier back into a path. It is split at the first slash, and both names must pass
// usableName before they are joined to the root, since the identifier comes from the caller. None
// also when the folder no longer exists.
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

// The folder is checked first, so an unknown identifier does not cost a walk over every calendar.
std::optional<LocalCalendar> VdirCalendarStore::calendar(std::string_view identifier) const {
  if (access() != CalendarAccess::fullAccess || !calendarFolder(identifier)) return std::nullopt;
  for (auto& c : calendars())
    if (c.identifier == identifier) return c;
  return std::nullopt;
}

namespace {

// Nanoseconds since 1970 in one number: 1 second and 5 nanoseconds give 1,000,000,005.
int64_t nanos(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Size and modification time alone can be the same after a change. The status change time moves
// even when a program sets the modification time back, and a file renamed into place brings
// another inode.
FileStamp stampOf(const struct stat& st) {
  return FileStamp{nanos(st.st_mtim), nanos(st.st_ctim), static_cast<uint64_t>(st.st_size),
                   static_cast<uint64_t>(st.st_ino)};
}

// Reads the system clock and not clock_, because the result is compared with times the file system
// put on a file.
int64_t realNowNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

// A file's text with the stamp it had while it was read; steady when nothing changed it meanwhile.
struct FileText {
  std::string text;
  FileStamp stamp;
  bool steady = false;
};

// Gives none for a file that cannot be opened or read and for anything but a regular file. The
// status is taken from the open descriptor, so the stamp belongs to the file being read even if
// another is renamed over its name meanwhile.
std::optional<FileText> readText(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  FileText out;
  out.stamp = stampOf(before);
  // Read straight into one string (one byte more tells a file that grew): a large file is not
  // held twice while it is parsed.
  out.text.resize(static_cast<size_t>(before.st_size) + 1);
  size_t done = 0;
  for (;;) {
    // There must be room before each read: a read of zero bytes returns 0, which the loop takes
    // for the end of the file. A file of 100 bytes starts with 101; if it grew and filled them,
    // the buffer becomes 101 + 50 + 4096 = 4247.
    if (done == out.text.size()) out.text.resize(done + done / 2 + 4096);
    const ssize_t n = ::read(fd, out.text.data() + done, out.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.text.resize(done);
  struct stat after {};
  // Steady needs the same stamp before and after and as many bytes as the first status promised.
  // Otherwise the text may mix two versions, and readFile gives it no stamp to be reused by.
  out.steady = ::fstat(fd, &after) == 0 && stampOf(after) == out.stamp &&
               done == static_cast<size_t>(before.st_size);
  ::close(fd);
  return out;
}

// The window is half open. For 100 to 200, an event from 50 to 100 is out and one from 50 to 101
// is in; an event without length is in at 100 and out at 200.
bool inWindow(double start, double end, double from, double to) {
  if (start >= to) return false;
  if (end > from) return true;
  return end == start && start >= from;
}

// The sorted order matters beyond looks: when two files hold the same UID, it decides which one
// locate finds first in its full search. A folder that cannot be read gives an empty list.
std::vector<fs::path> eventFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The extension test also keeps out the .tmp files that writeFile has in progress in the same
    // folder.
    if (usableName(name) && entry.path().extension() == ".ics" && entry.is_regular_file(ec))
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

// Tells three outcomes apart: not parsed (no events), parsed but not whole (some events may be
// missing), and whole. The state gets a stamp only in the last case, and only if the file had
// settled.
struct VdirCalendarStore::Reading {
  bool parsed = false;
  bool whole = false;  // every series listed within the budget
  FileState state;
};

// A file's text parsed into its series, read as it is now; none when it cannot be read or does
// not parse.
std::shared_ptr<ParsedFile> VdirCalendarStore::parse(const fs::path& file) const {
  auto text = readText(file);
  if (!text) return nullptr;
  ++filesRead_;
  // One cut short (no closing line yet) would parse into fewer events than it holds.
  if (!endsWithNoCase(text::trimAscii(text->text), "END:VCALENDAR")) return nullptr;
  bool refused = false;
  // The text is kept, since the callers that write need it to find each event's lines. A refused
  // zone gives null here like any other text that does not parse.
  return parseText(std::move(text->text), refused, KeepText::yes);
}

// Appends the events that touch [from, to) to `out` and returns what was learned of the file.
// Expansion runs on to `to + ahead`, so that the state can also serve somewhat later windows. The
// caller holds mutex_: this changes said_, seriesFiles_ and filesRead_ although it is const.
VdirCalendarStore::Reading VdirCalendarStore::readFile(const fs::path& file,
                                                       const std::string& calendarId, double from,
                                                       double to, double ahead,
                                                       std::vector<LocalEvent>& out) const {
  Reading reading;
  // Taken before the read, so the settling test at the end measures from a moment when no byte had
  // been read.
  const int64_t started = realNowNs();
  auto text = readText(file);
  if (!text) return reading;
  auto said = said_.find(file);
  // What was said concerned another version of the file. Forgetting it lets the new version be
  // parsed, and reported again if need be.
  if (said != said_.end() && said->second.stamp != text->stamp) {
    said_.erase(said);
    said = said_.end();
  }
  // The same version was refused before, so it is neither parsed nor logged again. It still counts
  // as not parsed, which keeps it among the unreadable files.
  if (said != said_.end() && said->second.refused) return reading;
  ++filesRead_;
  // A file that does not parse is skipped, never rewritten. One cut short (no closing line yet)
  // would parse into fewer events than it holds, so it does not count as read.
  const bool whole = endsWithNoCase(text::trimAscii(text->text), "END:VCALENDAR");
  bool refused = false;
  const auto parsed = whole ? parseText(std::move(text->text), refused) : nullptr;
  if (!parsed) {
    if (refused) {
      Log::calendar.error(
          "Calendar file %{public}s skipped: its time zone changes more often than any real one",
          file.filename().string());
      said_[file] = Said{text->stamp, true, false};
    }
    return reading;
  }
  reading.parsed = true;
  reading.whole = true;
  const std::string name = file.filename().string();
  // One budget for the whole file: a costly series leaves less for those after it.
  Budget budget(stepsPerFile_);
  std::vector<LocalEvent> found;
  std::vector<uint32_t> seriesOf;
  for (const auto& s : parsed->series) {
    // Occurrences name their series by this index into state.series, so entries there must keep
    // their order once occurrences are recorded.
    const auto index = static_cast<uint32_t>(reading.state.series.size());
    reading.state.series.push_back(eventIdentifier(calendarId, s.uid));
    // Lets locate open this file first when the event is asked for by its identifier.
    seriesFiles_[reading.state.series.back()] = name;
    const size_t first = found.size();
    // Past the budget, a series keeps what it listed and the series after it are still read:
    // those without a rule cost nothing.
    if (!expand(parsed->calendar.get(), s, from, to + ahead, owners_, budget, found))
      reading.whole = false;
    // The events from `first` on are those this series just added; expand does not set the
    // identifiers and file name, so they are filled in here.
    for (size_t i = first; i < found.size(); ++i) {
      found[i].calendarIdentifier = calendarId;
      found[i].calendarItemIdentifier = s.uid;
      found[i].eventIdentifier = reading.state.series.back();
      found[i].file = name;
      seriesOf.push_back(index);
    }
  }
  // Learned without a gap up to the first occurrence past the window.
  double until = to + ahead;
  // Splits what was found into events of the window and a limit on how far the state holds. With a
  // window ending at 1000 and 500 ahead, occurrences at 1100 and 1300 give 1100: any window ending
  // by then still misses both, because ends are exclusive. The later ones are not recorded, so a
  // window past 1100 needs a new reading.
  for (size_t i = 0; i < found.size(); ++i) {
    LocalEvent& e = found[i];
    const double start = toSeconds(*e.startDate), end = toSeconds(*e.endDate);
    if (!inWindow(start, end, from, to)) {
      if (start >= to) until = std::min(until, start);
      continue;
    }
    // An occurrence is named by its original start, which stays the same when that occurrence is
    // moved; without one, its own start serves.
    const double original = toSeconds(e.occurrenceDate.value_or(*e.startDate));
    reading.state.occurrences.push_back(
        FileState::Occurrence{seriesOf[i], static_cast<int64_t>(std::trunc(original)), start, end});
    out.push_back(std::move(e));
  }
  reading.state.from = from;
  reading.state.until = until;
  // Leaves before the stamp is set, so the next listing reads the file again instead of trusting
  // an incomplete state.
  if (!reading.whole) {
    // The events it could not list stay as they were last listed, and the file says so once per
    // change.
    Said& s = said_[file];
    if (!s.overBudget || s.stamp != text->stamp) {
      s = Said{text->stamp, false, true};
      Log::calendar.error(
          "Calendar file %{public}s read in part: listing it takes more work than one file may",
          name);
    }
    return reading;
  }
  const int64_t changed = std::max(text->stamp.mtimeNs, text->stamp.ctimeNs);
  // A file changed shortly before the reading could change again within the same tick of the file
  // system's clock and keep its stamp. With a settling time of 2 seconds, a change 1 second before
  // the reading gives no stamp, and the next listing reads the file once more.
  if (text->steady && changed < started - settle_.count()) reading.state.stamp = text->stamp;
  return reading;
}

// Joins everything outside the files that affects how they are read. A listing reuses earlier
// states only when this text is equal to the one they were made with, so anything new that alters
// the events must be added here.
std::string VdirCalendarStore::context() const {
  // Raised whenever reading a file gives other occurrences than before.
  std::string out = "vdir-reading-3;";
  for (const auto& owner : owners_) out += owner + ",";
  // Times without a zone read this computer's zone, and known zones ICU's rules.
  out += ";";
  if (const char* tz = std::getenv("TZ")) out += tz;
  std::error_code ec;
  out += ";" + fs::read_symlink("/etc/localtime", ec).string() + ";";
  UErrorCode status = U_ZERO_ERROR;
  if (const char* version = icu::TimeZone::getTZDataVersion(status); U_SUCCESS(status))
    out += version;
  // The zone's name can stay the same while its rules change, so the offsets themselves are
  // sampled: noon on the 15th of January, April, July and October over 16 years, 64 values in all.
  for (int year = 2020; year <= 2035; ++year)
    for (int month = 0; month < 12; month += 3) {
      std::tm tm{};
      tm.tm_year = year - 1900;
      tm.tm_mon = month;
      tm.tm_mday = 15;
      tm.tm_hour = 12;
      // Lets mktime find out whether summer time applies; a fixed value could shift the moment by
      // an hour.
      tm.tm_isdst = -1;
      const std::time_t t = std::mktime(&tm);
      std::tm local{};
      localtime_r(&t, &local);
      out += ";" + std::to_string(local.tm_gmtoff);
    }
  return out;
}

// Gives a copy, as the set may change once the lock is released. It tells of the latest events or
// listing call for that calendar and is empty before one.
std::set<std::string> VdirCalendarStore::unreadableFiles(std::string_view calendarId) const {
  std::lock_guard lock(mutex_);
  const auto it = unreadable_.find(calendarId);
  return it == unreadable_.end() ? std::set<std::string>{} : it->second;
}

// The addresses are part of context, so the next listing reads every file again and no event keeps
// what was worked out from the old ones.
void VdirCalendarStore::setOwnerAddresses(std::set<std::string> addresses) {
  std::lock_guard lock(mutex_);
  owners_ = std::move(addresses);
}

// Reads every file of the given calendars without using or making reusable states. Unknown
// calendars are passed over.
std::vector<LocalEvent> VdirCalendarStore::events(const std::vector<std::string>& calendarIds,
                                                  Date start, Date end) const {
  const AsciiLocale plain;
  std::vector<LocalEvent> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::lock_guard lock(mutex_);
  for (const auto& id : calendarIds) {
    // Cleared before the folder is looked up, so a calendar that is gone does not keep its old
    // entries.
    unreadable_.erase(id);
    auto folder = calendarFolder(id);
    if (!folder) continue;
    for (const auto& file : eventFiles(*folder)) {
      const Reading reading = readFile(file, id, toSeconds(start), toSeconds(end), 0, out);
      // A file read in part is named here although the events it did give are in the result.
      if (!reading.parsed || !reading.whole) unreadable_[id].insert(file.filename().string());
    }
  }
  // Stable, so events with the same start stay in the order of the calendars asked for and of
  // their files.
  std::stable_sort(out.begin(), out.end(), [](const LocalEvent& a, const LocalEvent& b) {
    return toSeconds(*a.startDate) < toSeconds(*b.startDate);
  });
  return out;
}

// Lists one calendar, reading only files whose known state cannot be reused. For each file read,
// `take` gets its events; reused files are only named in the result. A series can be spread over
// several files, so when one file loses it, the others that hold it are read again too.
CalendarListing VdirCalendarStore::listing(std::string_view calendarId, Date start, Date end,
                                           const std::string& context,
                                           const std::map<std::string, FileState>& known,
                                           const TakeFile& take) {
  const AsciiLocale plain;
  CalendarListing out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::lock_guard lock(mutex_);
  const std::string id(calendarId);
  unreadable_.erase(id);
  out.context = this->context();
  auto folder = calendarFolder(id);
  if (!folder) return out;
  const bool sameContext = context == out.context;
  const double from = toSeconds(start), to = toSeconds(end);
  const std::vector<fs::path> files = eventFiles(*folder);
  // The series a file gone since held, or a file read now no longer holds: what that file gave
  // them is read again from the files that hold them still.
  std::set<std::string> touched;
  {
    std::set<std::string> present;
    for (const auto& file : files) present.insert(file.filename().string());
    for (const auto& [name, state] : known)
      if (!present.count(name)) touched.insert(state.series.begin(), state.series.end());
  }
  auto holdsTouched = [&](const FileState& state) {
    return std::any_of(state.series.begin(), state.series.end(),
                       [&](const std::string& series) { return touched.count(series) > 0; });
  };
  // Reads one file and records the outcome. `old` is its earlier state, or null for a file not
  // known before.
  auto read = [&](const fs::path& file, const FileState* old) {
    const std::string name = file.filename().string();
    std::vector<LocalEvent> found;
    Reading reading = readFile(file, id, from, to, kLearnAhead, found);
    if (!reading.parsed || !reading.whole) {
      out.unreadable.insert(name);
      unreadable_[id].insert(name);
      // As far as anyone knows, it still holds what it held at its last whole reading.
      if (old)
        for (const auto& series : old->series)
          if (std::find(reading.state.series.begin(), reading.state.series.end(), series) ==
              reading.state.series.end())
            reading.state.series.push_back(series);
    } else if (old) {
      // A series missing from the new reading has left this file. Files later in the first loop
      // see this at once; those already reused are caught by the second loop.
      for (const auto& series : old->series)
        if (std::find(reading.state.series.begin(), reading.state.series.end(), series) ==
            reading.state.series.end())
          touched.insert(series);
    }
    // Replaces an entry if there is one: the second loop reads files whose old state was already
    // entered as reused.
    out.files.insert_or_assign(name, std::move(reading.state));
    // Called with mutex_ held, and with an empty list when the file did not parse, so the receiver
    // hears of that file as well.
    take(name, std::move(found));
  };
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    const auto old = known.find(name);
    // The old state must cover the whole window: one from 100 until 1100 serves 200 to 1000, but
    // not 50 to 1000. The cheap tests come first, so the file's status is asked for only when
    // everything else allows reuse.
    if (sameContext && old != known.end() && old->second.stamp && old->second.from <= from &&
        to <= old->second.until && !holdsTouched(old->second)) {
      struct stat st {};
      // If the status cannot be read, the file goes on to `read`, which records it as unreadable.
      if (::stat(file.c_str(), &st) == 0 && stampOf(st) == *old->second.stamp) {
        // The file is not parsed here, so its series are noted from the old state; otherwise
        // locate would lack the hint after a restart.
        for (const auto& series : old->second.series) seriesFiles_[series] = name;
        out.reused.insert(name);
        out.files.emplace(name, old->second);
        continue;
      }
    }
    read(file, old != known.end() ? &old->second : nullptr);
  }
  // Unchanged files that hold a series a file read after them gave up.
  for (const auto& file : files) {
    const std::string name = file.filename().string();
    if (!out.reused.count(name) || !holdsTouched(out.files.at(name))) continue;
    out.reused.erase(name);
    // A copy, because `read` replaces the very entry this comes from.
    const FileState old = out.files.at(name);
    read(file, &old);
  }
  return out;
}

// Finds the series behind an identifier and parses its file anew, so callers work on what is on
// disk now. None when the identifier is malformed, the calendar is gone or no file that parses
// holds the UID. The caller holds mutex_.
std::optional<VdirCalendarStore::Located> VdirCalendarStore::locate(
    std::string_view identifier) const {
  const size_t slash = identifier.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto calendarId = text::percentDecode(identifier.substr(0, slash));
  auto uid = text::percentDecode(identifier.substr(slash + 1));
  if (!calendarId || !uid || uid->empty()) return std::nullopt;
  auto folder = calendarFolder(*calendarId);
  if (!folder) return std::nullopt;
  auto find = [&](const fs::path& file) -> std::optional<Located> {
    auto parsed = parse(file);
    if (!parsed) return std::nullopt;
    for (auto& s : parsed->series)
      if (s.uid == *uid) {
        seriesFiles_[std::string(identifier)] = file.filename().string();
        // The series pointer stays valid because the shared pointer beside it keeps the parsed
        // file alive.
        return Located{file, *calendarId, parsed, &s};
      }
    return std::nullopt;
  };
  // Where a listing last found it, else the file named after the UID; else every file.
  std::vector<fs::path> likely;
  // Only a hint: the file is parsed and searched for the UID like any other, so an outdated entry
  // costs time but does not give a wrong event.
  if (const auto known = seriesFiles_.find(identifier);
      known != seriesFiles_.end() && usableName(known->second))
    likely.push_back(*folder / known->second);
  likely.push_back(*folder / fileNameFor(*uid));
  std::error_code ec;
  for (const auto& file : likely)
    if (fs::is_regular_file(file, ec))
      if (auto found = find(file)) return found;
  // The slow way, parsing file after file until one matches, and all of them for a UID that is not
  // there. Files tried above are left out.
  for (const auto& file : eventFiles(*folder))
    if (std::find(likely.begin(), likely.end(), file) == likely.end())
      if (auto found = find(file)) return found;
  return std::nullopt;
}

// The file is parsed to be sure it still holds the event, so this costs as much as reading it.
std::optional<fs::path> VdirCalendarStore::eventFile(std::string_view identifier) const {
  const AsciiLocale plain;
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  return found->file;
}

// Expands a single series over the window, with the identifiers filled in as readFile does, but
// without recording any state.
std::vector<LocalEvent> VdirCalendarStore::occurrences(std::string_view identifier, Date start,
                                                       Date end) const {
  const AsciiLocale plain;
  std::vector<LocalEvent> out;
  if (access() != CalendarAccess::fullAccess) return out;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return out;
  // The series has the budget to itself here. If it runs out, the caller gets the occurrences
  // listed up to then.
  Budget budget(stepsPerFile_);
  (void)expand(found->parsed->calendar.get(), *found->series, toSeconds(start), toSeconds(end),
               owners_, budget, out);
  for (auto& e : out) {
    e.calendarIdentifier = found->calendarId;
    e.calendarItemIdentifier = found->series->uid;
    e.eventIdentifier = std::string(identifier);
    e.file = found->file.filename().string();
  }
  std::stable_sort(out.begin(), out.end(), [](const LocalEvent& a, const LocalEvent& b) {
    return toSeconds(*a.startDate) < toSeconds(*b.startDate);
  });
  return out;
}

// Describes the series by its master event, not by an occurrence in some window. A file may hold
// changed occurrences without their master; then the first of them stands in.
std::optional<LocalEvent> VdirCalendarStore::event(std::string_view identifier) const {
  const AsciiLocale plain;
  if (access() != CalendarAccess::fullAccess) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto found = locate(identifier);
  if (!found) return std::nullopt;
  icalcomponent* cal = found->parsed->calendar.get();
  icalcomponent* comp = found->series->master;
  std::optional<double> original;
  if (!comp && !found->series->overrides.empty()) {
    comp = found->series->overrides.front();
    // For a changed occurrence the original start is its RECURRENCE-ID, which can differ from the
    // start it now has.
    original = recurrenceIdOf(cal, comp);
  }
  if (!comp) return std::nullopt;
  auto span = spanOf(cal, comp);
  if (!span) return std::nullopt;
  LocalEvent e = describe(comp, *span, span->startEpoch, owners_);
  e.occurrenceDate = dateFromSeconds(original.value_or(span->startEpoch));
  // A changed occurrence has no rule of its own but belongs to a series, so it is reported as
  // recurring.
  e.hasRecurrenceRules = original.has_value() || isRecurring(comp);
  e.calendarIdentifier = found->calendarId;
  e.calendarItemIdentifier = found->series->uid;
  e.eventIdentifier = eventIdentifier(found->calendarId, found->series->uid);
  return e;
}

// The write that keeps every line of the file it does not change; refused when the file's lines
// cannot be matched to its events, rather than losing what other programs wrote.
FileEdit VdirCalendarStore::editOf(const Located& found) const {
  auto edit = FileEdit::of(*found.parsed);
  if (!edit) {
    Log::calendar.error("Calendar file %{public}s left as it is: its lines do not match its events",
                        found.file.filename().string());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed,
                             "The calendar file could not be changed without losing what other "
                             "programs wrote in it");
  }
  return std::move(*edit);
}

void VdirCalendarStore::writeFile(const fs::path& file, const std::string& text) {
  // Written aside and renamed into place, so a reader never sees half a file.
  const fs::path tmp =
      file.parent_path() / ("." + file.filename().string() + "." + newId().substr(0, 8) + ".tmp");
  // O_EXCL makes a clash of names an error instead of writing into another writer's temporary
  // file. The mode keeps the file to its owner.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // A write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close and unlink may set errno themselves.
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
  // Rename swaps the file in one step only within one file system, which is why the temporary file
  // lies in the same folder. The text has been synced by now, so the new name does not come to
  // stand for data not yet on disk.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, std::strerror(err));
  }
}

// An empty event identifier creates an event; otherwise the event is found and changed. A single
// event is changed in place or carried to the other calendar under its UID. For a recurring one,
// just the occurrence named by occurrenceDate changes: it becomes an override in the same file, or
// an event of its own when the calendar differs. The result is read back from the file.
LocalEvent VdirCalendarStore::save(const LocalEvent& change) {
  const AsciiLocale plain;
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto folder = calendarFolder(change.calendarIdentifier);
  if (!folder)
    throw LocalCalendarError(LocalCalendarErrorCase::calendarNotFound, "Calendar not found");
  const double now = toSeconds(clock_.now());

  std::optional<Located> found;
  std::optional<FileEdit> edit;
  if (!change.eventIdentifier.empty()) {
    found = locate(change.eventIdentifier);
    if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    // Made before anything in the tree changes, while the file's lines still match its events.
    // When they do not match, this throws and nothing has been written.
    edit = editOf(*found);
  }

  // The series' first event made into an event of its own, in a file of its own: written from the
  // lines of the event it came from, so it keeps what other programs wrote there.
  auto createStandalone = [&](bool fromSeries) {
    // The new event needs its own UID; with the old one it would count as part of the series it
    // came from.
    const std::string uid = newId();
    ComponentPtr cal = newCalendar();
    icalcomponent* ev;
    icalcomponent* from = found && fromSeries ? found->series->master : nullptr;
    if (from) {
      // Keeps guests, organiser and link of the event it came from.
      ev = icalcomponent_new_clone(from);
      // Left in place, these would make the copy repeat, or tie it to an occurrence of the old
      // series.
      removeAll(ev, ICAL_RRULE_PROPERTY);
      removeAll(ev, ICAL_RDATE_PROPERTY);
      removeAll(ev, ICAL_EXDATE_PROPERTY);
      removeAll(ev, ICAL_EXRULE_PROPERTY);
      removeAll(ev, ICAL_RECURRENCEID_PROPERTY);
      removeAll(ev, ICAL_UID_PROPERTY);
      // Names the same properties as were removed above, so their lines do not come back with the
      // text taken over from the original event.
      edit->derive(ev, from, {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID", "UID"});
    } else {
      ev = icalcomponent_new(ICAL_VEVENT_COMPONENT);
      icalcomponent_add_property(ev, icalproperty_new_created(utcTime(now)));
    }
    icalcomponent_add_property(ev, icalproperty_new_uid(uid.c_str()));
    (void)applyChange(cal.get(), from ? found->parsed->calendar.get() : nullptr, ev, change, now);
    // From here the calendar owns the event and frees it.
    icalcomponent_add_component(cal.get(), ev);
    writeFile(*folder / fileNameFor(uid),
              from ? edit->textAlone(cal.get(), ev) : textOf(cal.get()));
    return uid;
  };

  // Falls back to the caller's own values, with the new identifiers, when the written event cannot
  // be found or described. `original` is given for an occurrence of a series and picks the
  // matching override over the master.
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
    const std::string uid = createStandalone(false);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  // Without a master there are only changed occurrences, so such a series takes the path for
  // occurrences too.
  const bool recurring = isRecurring(series.master) || !series.master;
  const bool moved = found->calendarId != change.calendarIdentifier;

  if (!recurring) {
    if (moved) {
      // Moving a single event: write it into the other calendar, then drop it here.
      ComponentPtr fresh = newCalendar();
      // The event's times refer to zones by name; the definitions are copied along so that they
      // can still be resolved in the new file.
      for (icalcomponent* tz = icalcomponent_get_first_component(cal, ICAL_VTIMEZONE_COMPONENT); tz;
           tz = icalcomponent_get_next_component(cal, ICAL_VTIMEZONE_COMPONENT))
        icalcomponent_add_component(fresh.get(), icalcomponent_new_clone(tz));
      icalcomponent* ev = icalcomponent_new_clone(series.master);
      (void)applyChange(fresh.get(), cal, ev, change, now);
      icalcomponent_add_component(fresh.get(), ev);
      edit->derive(ev, series.master, {});
      fs::path target = *folder / fileNameFor(series.uid);
      std::error_code ec;
      // The name made from the UID may already be taken in the other calendar; a fresh name keeps
      // that file from being replaced.
      if (fs::exists(target, ec)) target = *folder / (newId() + ".ics");
      // The new file is written before the old event is dropped: should the second step fail, the
      // event is there twice rather than lost.
      writeFile(target, edit->textAlone(fresh.get(), ev));
      const std::string uid = series.uid;
      for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides)) edit->drop(cal, o);
      edit->drop(cal, series.master);
      // Other events may share the file. It is deleted only when none is left, else written back
      // without this one.
      if (eventCount(cal) == 0) {
        std::error_code ec;
        fs::remove(found->file, ec);
      } else {
        writeFile(found->file, edit->text(cal));
      }
      return result(change.calendarIdentifier, uid, std::nullopt);
    }
    (void)applyChange(cal, cal, series.master, change, now);
    const std::string uid = series.uid, calId = found->calendarId;
    writeFile(found->file, edit->text(cal));
    return result(calId, uid, std::nullopt);
  }

  // One occurrence of a series: its original start names it.
  std::optional<double> original =
      change.occurrenceDate ? std::optional(toSeconds(*change.occurrenceDate)) : std::nullopt;
  // Without a date the first occurrence is meant: the master's start, or the RECURRENCE-ID of the
  // first override when there is no master.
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
    // Created before the occurrence is removed from its series, so a failed write here leaves the
    // series as it was.
    const std::string uid = createStandalone(true);
    // Takes mutex_ again while this call holds it, so the mutex has to be a recursive one. It also
    // locates and edits the file on its own; `edit` and `found` are out of date afterwards.
    remove(removal);
    return result(change.calendarIdentifier, uid, std::nullopt);
  }

  icalcomponent* target = nullptr;
  // An occurrence changed before has an override already; that one is changed again, as a second
  // would give two events for the same original start.
  for (icalcomponent* o : series.overrides)
    if (replaces(cal, o, series.master, *original)) target = o;
  if (!target) {
    if (!series.master)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    auto span = spanOf(cal, series.master);
    if (!span) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    target = icalcomponent_new_clone(series.master);
    // The override starts as a copy of the master, and with the master's rule or dates it would
    // repeat as well.
    removeAll(target, ICAL_RRULE_PROPERTY);
    removeAll(target, ICAL_RDATE_PROPERTY);
    removeAll(target, ICAL_EXDATE_PROPERTY);
    removeAll(target, ICAL_EXRULE_PROPERTY);
    removeAll(target, ICAL_RECURRENCEID_PROPERTY);
    // Holds the original start, not the new one. When a weekly 9:00 event is moved to 11:00 for
    // one day, this says 9:00 and the start says 11:00; that is how the override takes the place
    // of the right instance.
    icalcomponent_add_property(target,
                               timeLike(newRecurrenceId, cal, span->start, *original,
                                        instanceWall(cal, series.master, *span, *original)));
    icalcomponent_add_component(cal, target);
    // UID is not in this list, unlike for an event of its own: the shared UID is what makes this
    // part of the series.
    edit->derive(target, series.master, {"RRULE", "RDATE", "EXDATE", "EXRULE", "RECURRENCE-ID"});
  }
  (void)applyChange(cal, cal, target, change, now);
  const std::string uid = series.uid, calId = found->calendarId;
  writeFile(found->file, edit->text(cal));
  return result(calId, uid, original);
}

// Removes a single event altogether, but only one occurrence of a recurring one. An occurrence's
// override is dropped and its original start excluded in the master.
void VdirCalendarStore::remove(const LocalEvent& event) {
  const AsciiLocale plain;
  if (access() != CalendarAccess::fullAccess)
    throw LocalCalendarError(LocalCalendarErrorCase::noAccess, "No access to the calendars");
  std::lock_guard lock(mutex_);
  auto found = locate(event.eventIdentifier);
  if (!found) throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
  icalcomponent* cal = found->parsed->calendar.get();
  Series& series = *found->series;
  FileEdit edit = editOf(*found);
  auto dropComponent = [&](icalcomponent* c) { edit.drop(cal, c); };
  const bool recurring = isRecurring(series.master);
  if (recurring || !series.master) {
    std::optional<double> original =
        event.occurrenceDate ? std::optional(toSeconds(*event.occurrenceDate)) : std::nullopt;
    // With no date given, the first occurrence is removed and the rest of the series stays.
    if (!original && series.master)
      if (auto span = spanOf(cal, series.master)) original = span->startEpoch;
    if (!original)
      throw LocalCalendarError(LocalCalendarErrorCase::eventNotFound, "Event not found");
    for (icalcomponent* o : std::vector<icalcomponent*>(series.overrides))
      if (replaces(cal, o, series.master, *original)) dropComponent(o);
    // Dropping the override is not enough: the master's rule would bring the original instance
    // back, so an EXDATE is added for it.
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
    // A false result without an error means the file was already gone, which counts as removed.
    if (!fs::remove(found->file, ec) && ec)
      throw LocalCalendarError(LocalCalendarErrorCase::writeFailed, ec.message());
  } else {
    writeFile(found->file, edit.text(cal));
  }
}

// The watcher starts with the first observer and is kept until the store is destroyed, even if all
// observers leave. With watching off, observers are stored but no watcher calls them.
uint64_t VdirCalendarStore::addObserver(Observer observer) {
  std::lock_guard lock(observerMutex_);
  const uint64_t token = nextObserver_++;
  observers_[token] = std::move(observer);
  if (!watcher_ && watching_ == Watching::on)
    watcher_ = std::make_unique<DirectoryWatcher>(root_, [this] { notifyObservers(); });
  return token;
}

// A notification already under way works on a copy of the list, so the observer may still be
// called once after this returns. An unknown token does nothing.
void VdirCalendarStore::removeObserver(uint64_t token) {
  std::lock_guard lock(observerMutex_);
  observers_.erase(token);
}

// Observers are copied under the lock and called after it is released, so one of them may add or
// remove observers, or take its time, without blocking the others' registration.
void VdirCalendarStore::notifyObservers() {
  std::vector<Observer> copy;
  {
    std::lock_guard lock(observerMutex_);
    for (auto& [token, o] : observers_) copy.push_back(o);
  }
  for (auto& o : copy) o();
}

}  // namespace norl::localcal
