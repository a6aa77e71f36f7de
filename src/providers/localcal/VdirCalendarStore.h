#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "providers/localcal/LocalCalendarStore.h"

namespace norl::localcal {

class DirectoryWatcher;
struct ParsedFile;
namespace vdir {
class FileEdit;
}

// This computer's calendars kept as vdir folders: root/<account>/<calendar>/<event>.ics, one
// iCalendar file per event (a series with its changed occurrences in one file). An optional
// "displayname" file in an account or calendar folder holds its title. Access means the root
// folder exists; asking for access creates it with one empty calendar.
class VdirCalendarStore final : public LocalCalendarStore {
 public:
  // Whether observers are told of changes on disk (off: they are never called).
  enum class Watching { on, off };
  // The work one file may cost in one listing, in steps: each instance a rule produces, each
  // RDATE and EXDATE and each occurrence listed from a rule is one; plain events and changed
  // occurrences cost none, so a large ordinary file is read whole. A file past it keeps the
  // events listed so far and counts as unreadable for that listing, so one file cannot hold up
  // the others.
  static constexpr size_t kStepsPerFile = 100000;
  // How far past a listing's window a file's occurrences are learned, so that the windows of the
  // next days' listings still lie inside what was learned and the file need not be read again.
  static constexpr double kLearnAhead = 14 * 86400.0;
  // A file whose last change is this recent when it is read may change again within the same
  // tick of the file system's clock, leaving its stamp as it was: it is read again next time.
  static constexpr std::chrono::nanoseconds kSettleTime = std::chrono::seconds(2);

  explicit VdirCalendarStore(std::filesystem::path root, const Clock& clock = SystemClock::shared(),
                             Watching watching = Watching::on, size_t stepsPerFile = kStepsPerFile);
  ~VdirCalendarStore() override;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  [[nodiscard]] CalendarAccess access() const override;
  bool requestAccess() override;
  [[nodiscard]] std::vector<LocalCalendar> calendars() const override;
  [[nodiscard]] std::optional<LocalCalendar> calendar(std::string_view identifier) const override;
  void setOwnerAddresses(std::set<std::string> addresses) override;
  [[nodiscard]] std::vector<LocalEvent> events(const std::vector<std::string>& calendarIds,
                                               Date start, Date end) const override;
  CalendarListing listing(std::string_view calendarId, Date start, Date end,
                          const std::string& context, const std::map<std::string, FileState>& known,
                          const TakeFile& take) override;
  [[nodiscard]] std::vector<LocalEvent> occurrences(std::string_view eventIdentifier, Date start,
                                                    Date end) const override;
  [[nodiscard]] std::optional<LocalEvent> event(std::string_view eventIdentifier) const override;
  [[nodiscard]] std::optional<std::filesystem::path> eventFile(
      std::string_view eventIdentifier) const override;
  LocalEvent save(const LocalEvent& event) override;
  void remove(const LocalEvent& event) override;
  uint64_t addObserver(Observer observer) override;
  void removeObserver(uint64_t token) override;
  [[nodiscard]] std::set<std::string> unreadableFiles(std::string_view calendarId) const override;

  // The identifier of the series with this UID in this calendar (no "|" in it, so it can lead a
  // stored occurrence key).
  [[nodiscard]] static std::string eventIdentifier(std::string_view calendarId,
                                                   std::string_view uid);

  // Files read so far (for tests and benchmarks).
  [[nodiscard]] uint64_t filesRead() const { return filesRead_.load(); }
  // For tests, whose files are all written just before they are listed.
  void setSettleTime(std::chrono::nanoseconds settle) { settle_ = settle; }

  // The title of the account folder that asking for access creates.
  static constexpr std::string_view kDefaultSourceTitle = "On this computer";

 private:
  struct Located;
  struct Reading;
  [[nodiscard]] std::optional<std::filesystem::path> calendarFolder(
      std::string_view identifier) const;
  [[nodiscard]] std::shared_ptr<ParsedFile> parse(const std::filesystem::path& file) const;
  // Reads one file and lists its occurrences overlapping [from, to) into out, learning them up
  // to `ahead` seconds past the window.
  [[nodiscard]] Reading readFile(const std::filesystem::path& file, const std::string& calendarId,
                                 double from, double to, double ahead,
                                 std::vector<LocalEvent>& out) const;
  [[nodiscard]] std::string context() const;
  [[nodiscard]] std::optional<Located> locate(std::string_view eventIdentifier) const;
  [[nodiscard]] vdir::FileEdit editOf(const Located& found) const;
  void writeFile(const std::filesystem::path& file, const std::string& text);
  void notifyObservers();

  std::filesystem::path root_;
  const Clock& clock_;
  Watching watching_;
  size_t stepsPerFile_;
  mutable std::recursive_mutex mutex_;
  // Files whose reading was refused (an implausible zone) or ran past the budget, with the stamp
  // they had then: each is said once per change, and a refused one is not read again until it
  // changes.
  struct Said {
    FileStamp stamp;
    bool refused = false;
    bool overBudget = false;
  };
  mutable std::map<std::filesystem::path, Said> said_;
  // The name of the file each series was last found in, by series identifier.
  mutable std::map<std::string, std::string, std::less<>> seriesFiles_;
  // Per calendar, the files of its latest listing that did not read whole, with nothing standing
  // in for them.
  mutable std::map<std::string, std::set<std::string>, std::less<>> unreadable_;
  mutable std::atomic<uint64_t> filesRead_{0};
  std::chrono::nanoseconds settle_ = kSettleTime;
  std::set<std::string> owners_;

  std::mutex observerMutex_;
  std::map<uint64_t, Observer> observers_;
  uint64_t nextObserver_ = 1;
  std::unique_ptr<DirectoryWatcher> watcher_;
};

}  // namespace norl::localcal
