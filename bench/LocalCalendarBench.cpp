// Listing this computer's calendars for a sync pass's 120-day window: a folder of 300 weekly
// series begun years ago, as a busy calendar holds them, and files that once took minutes each
// (a minutely series with 10,000 exceptions, a million-second series, an hourly series begun in
// 2000). Each listing is the work of one pass over that folder. Beside them, the first reading of
// an exported shared calendar (100,010 or 300,010 one-hour events in one file, with the process's
// peak memory), a file of 1,000 long-finished counted meetings and one running series, and the
// first pass over 4,000 one-event files written with their zone, beside their UTC twin.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/models/Account.h"
#include "core/store/NorlStore.h"
#include "providers/localcal/LocalCalendarProvider.h"
#include "providers/localcal/VdirCalendarStore.h"

namespace norl::localcal {
namespace {

namespace fs = std::filesystem;

constexpr std::time_t kOctober2026 = 1790812800;  // 2026-10-01T00:00:00Z

std::string stamp(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[20];
  std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
  return out;
}

class Folder {
 public:
  Folder() {
    char name[] = "/tmp/norl-localcal-bench-XXXXXX";
    root_ = mkdtemp(name);
    fs::create_directories(root_ / "home/busy");
    fs::create_directories(root_ / "home/costly");
    for (int i = 0; i < 300; ++i) {
      std::ofstream out(root_ / "home/busy" / ("weekly-" + std::to_string(i) + ".ics"));
      out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n"
          << "UID:weekly-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n"
          << "DTSTART;TZID=Europe/Berlin:" << 2016 + i % 10 << "0104T" << 8 + i % 9
          << "0000\r\nDURATION:PT45M\r\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\r\n"
          << "EXDATE;TZID=Europe/Berlin:20261104T" << 8 + i % 9 << "0000\r\n"
          << "SUMMARY:Meeting " << i << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    }
    std::ofstream out(root_ / "home/costly/minutely.ics");
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\nBEGIN:VEVENT\r\n"
           "UID:minutely@bench\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20261001T000000Z\r\n"
           "DURATION:PT1M\r\nRRULE:FREQ=MINUTELY;COUNT=12000\r\n";
    for (int i = 0; i < 10000; ++i) out << "EXDATE:" << stamp(kOctober2026 + 60 * i) << "\r\n";
    out << "SUMMARY:Minutely\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nUID:seconds@bench\r\n"
           "DTSTAMP:20260101T000000Z\r\nDTSTART:20260101T000000Z\r\nDURATION:PT1S\r\n"
           "RRULE:FREQ=SECONDLY;COUNT=1000000\r\nSUMMARY:Seconds\r\nEND:VEVENT\r\n"
           "BEGIN:VEVENT\r\nUID:hourly@bench\r\nDTSTAMP:20260101T000000Z\r\n"
           "DTSTART:20000101T000000Z\r\nDURATION:PT15M\r\nRRULE:FREQ=HOURLY\r\n"
           "SUMMARY:Hourly\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  // One file of `events` one-hour events every two hours from 2020 on, as a shared calendar is
  // exported.
  void writeExport(int events) {
    fs::create_directories(root_ / "home/export");
    std::ofstream out(root_ / "home/export/shared.ics", std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
    const std::time_t first = 1577836800;  // 2020-01-01T00:00:00Z
    for (int i = 0; i < events; ++i) {
      const std::time_t t = first + 7200 * static_cast<std::time_t>(i);
      out << "BEGIN:VEVENT\r\nUID:export-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n"
          << "DTSTART:" << stamp(t) << "\r\nDTEND:" << stamp(t + 3600)
          << "\r\nSUMMARY:Shared event " << i << "\r\nEND:VEVENT\r\n";
    }
    out << "END:VCALENDAR\r\n";
  }
  // 1,000 meetings of two years each that ended long ago, and one weekly series still running.
  void writeFinished() {
    fs::create_directories(root_ / "home/finished");
    std::ofstream out(root_ / "home/finished/meetings.ics", std::ios::binary);
    out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
    for (int i = 0; i < 1000; ++i)
      out << "BEGIN:VEVENT\r\nUID:finished-" << i << "@bench\r\nDTSTAMP:20100101T000000Z\r\n"
          << "DTSTART;TZID=Europe/Berlin:" << 2010 + i % 2 << "0105T" << 8 + i % 9
          << "0000\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;WKST=SU;COUNT=104;BYDAY=TU,TH\r\n"
          << "SUMMARY:Finished " << i << "\r\nEND:VEVENT\r\n";
    out << "BEGIN:VEVENT\r\nUID:running@bench\r\nDTSTAMP:20260101T000000Z\r\n"
           "DTSTART:20260907T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY\r\n"
           "SUMMARY:Running\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  }
  // `files` files of one event each, as a calendar program keeps a calendar: every other one a
  // weekly series begun this year, the rest single meetings spread over the window. Zoned, each
  // file defines Europe/Berlin itself, as most programs write it; else the same times in UTC.
  void writeOneEventFiles(int files, bool zoned) {
    const fs::path folder = root_ / (zoned ? "home/zoned" : "home/utc");
    fs::create_directories(folder);
    const std::string zone =
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nDTSTART:19701025T030000\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
    for (int i = 0; i < files; ++i) {
      std::ofstream out(folder / ("event-" + std::to_string(i) + ".ics"), std::ios::binary);
      const bool series = i % 2 == 1;
      // Series from January on; meetings over the 120 days of the window, 08:00 to 17:00.
      const std::time_t day =
          series ? 1767225600 + 86400 * static_cast<std::time_t>(i % 60)
                 : kOctober2026 - 30 * 86400 + 86400 * static_cast<std::time_t>(i % 120);
      const std::time_t utcStart = day + 3600 * (7 + i % 9);  // the wall time less an hour
      out << "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bench//EN\r\n";
      if (zoned) out << zone;
      out << "BEGIN:VEVENT\r\nUID:event-" << i << "@bench\r\nDTSTAMP:20260101T000000Z\r\n";
      if (zoned) {
        std::string wall = stamp(utcStart + 3600);
        wall.pop_back();  // no "Z": a wall time of the zone
        out << "DTSTART;TZID=Europe/Berlin:" << wall << "\r\n";
      } else {
        out << "DTSTART:" << stamp(utcStart) << "\r\n";
      }
      out << "DURATION:PT1H\r\n";
      if (series) out << "RRULE:FREQ=WEEKLY\r\n";
      out << "SUMMARY:Event " << i << "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    }
  }
  ~Folder() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void list(benchmark::State& state, const char* calendar) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Folder folder;
  VdirCalendarStore store(folder.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
  const Date from = dateFromSeconds(kOctober2026 - 30 * 86400.0);
  const Date to = dateFromSeconds(kOctober2026 + 90 * 86400.0);
  size_t listed = 0;
  for (auto _ : state) {
    listed = store.events({calendar}, from, to).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["occurrences"] = static_cast<double>(listed);
}

void BM_ListFinishedCountedSeries(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Folder folder;
  folder.writeFinished();
  VdirCalendarStore store(folder.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
  const Date from = dateFromSeconds(kOctober2026 - 30 * 86400.0);
  const Date to = dateFromSeconds(kOctober2026 + 90 * 86400.0);
  size_t listed = 0;
  for (auto _ : state) {
    listed = store.events({"home/finished"}, from, to).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["occurrences"] = static_cast<double>(listed);
  state.counters["readWhole"] = store.unreadableFiles("home/finished").empty() ? 1 : 0;
}
BENCHMARK(BM_ListFinishedCountedSeries)->Unit(benchmark::kMillisecond);

void BM_ListBusyCalendar(benchmark::State& state) {
  list(state, "home/busy");
}
BENCHMARK(BM_ListBusyCalendar)->Unit(benchmark::kMillisecond);

void BM_ListFilesThatOnceTookMinutes(benchmark::State& state) {
  list(state, "home/costly");
}
BENCHMARK(BM_ListFilesThatOnceTookMinutes)->Unit(benchmark::kMillisecond);

// A fresh store each time: the file is read and parsed, then its window listed, as on the first
// pass after start-up or after the file changed.
void BM_FirstReadingOfALargeExport(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Folder folder;
  folder.writeExport(static_cast<int>(state.range(0)));
  const Date from = dateFromSeconds(kOctober2026 - 30 * 86400.0);
  const Date to = dateFromSeconds(kOctober2026 + 90 * 86400.0);
  size_t listed = 0;
  for (auto _ : state) {
    VdirCalendarStore store(folder.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
    listed = store.events({"home/export"}, from, to).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["occurrences"] = static_cast<double>(listed);
  // The process's peak so far: run this benchmark alone (with its size) for the export's figure.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peakMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// The first pass over a folder of one-event files whose times carry their zone (each file with its
// own definition of it), beside its twin written in UTC: a fresh store in a fresh process, run
// once. Run alone (--benchmark_filter=OneEventFiles) for a first pass of the process.
void BM_FirstPassOverOneEventFiles(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const bool zoned = state.range(1) == 1;
  Folder folder;
  folder.writeOneEventFiles(static_cast<int>(state.range(0)), zoned);
  const Date from = dateFromSeconds(kOctober2026 - 30 * 86400.0);
  const Date to = dateFromSeconds(kOctober2026 + 90 * 86400.0);
  size_t listed = 0;
  for (auto _ : state) {
    VdirCalendarStore store(folder.root(), SystemClock::shared(), VdirCalendarStore::Watching::off);
    listed = store.events({zoned ? "home/zoned" : "home/utc"}, from, to).size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["occurrences"] = static_cast<double>(listed);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peakMB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FirstPassOverOneEventFiles)
    ->ArgNames({"files", "zoned"})
    ->Args({4000, 1})
    ->Args({4000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A start of the program over a folder of many zoned one-event files: the local calendar provider's
// pass into a store file, as the first start does it (an empty store) and as a restart with
// nothing changed does it. Each runs in a child process of its own, so CPU time and peak memory
// are that start's alone.
struct StartFigures {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double peakMB = 0;
  double filesRead = 0;
  bool ok = false;
};

StartFigures startOnce(const fs::path& calendars, const fs::path& database) {
  const auto began = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      FixedClock clock(dateFromSeconds(static_cast<double>(kOctober2026)));
      ManualMainQueue queue(clock);
      NorlStore db(database.string(), queue);
      if (!db.get<Account>("local"))
        db.save(Account("local", AccountKind::local, "", "On this computer", AccountColor::icloud,
                        AccountStatus::ok, dateFromSeconds(1)));
      VdirCalendarStore store(calendars, clock, VdirCalendarStore::Watching::off);
      auto provider = LocalCalendarProvider::create("local", store, queue, clock);
      provider->sync(db, {});
      std::ofstream(database.string() + ".read") << store.filesRead();
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  StartFigures out;
  int status = 0;
  rusage usage{};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) return out;
  out.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  out.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  out.peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::ifstream(database.string() + ".read") >> out.filesRead;
  return out;
}

void BM_StartOverManyZonedFiles(benchmark::State& state) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Folder folder;
  // The zoned calendar alone.
  fs::remove_all(folder.root() / "home/busy");
  fs::remove_all(folder.root() / "home/costly");
  folder.writeOneEventFiles(static_cast<int>(state.range(0)), true);
  // A file changed moments before it is read may change again unseen within the same tick of the
  // file system's clock, so a start reads it again: the folder is left to settle first, as a
  // calendar folder is between two starts.
  std::this_thread::sleep_for(VdirCalendarStore::kSettleTime + std::chrono::seconds(1));
  const fs::path database = folder.root() / "norl.sqlite";
  StartFigures first, restart;
  for (auto _ : state) {
    first = startOnce(folder.root(), database);
    restart = startOnce(folder.root(), database);
  }
  size_t events = 0;
  {
    FixedClock clock(dateFromSeconds(static_cast<double>(kOctober2026)));
    ManualMainQueue queue(clock);
    NorlStore db(database.string(), queue);
    events = db.all<Event>().size();
  }
  if (!first.ok || !restart.ok) state.SkipWithError("a start failed");
  state.counters["events"] = static_cast<double>(events);
  state.counters["firstWallS"] = first.wallSeconds;
  state.counters["firstCpuS"] = first.cpuSeconds;
  state.counters["firstPeakMB"] = first.peakMB;
  state.counters["firstFilesRead"] = first.filesRead;
  state.counters["restartWallS"] = restart.wallSeconds;
  state.counters["restartCpuS"] = restart.cpuSeconds;
  state.counters["restartFilesRead"] = restart.filesRead;
  state.counters["restartPeakMB"] = restart.peakMB;
}
BENCHMARK(BM_StartOverManyZonedFiles)
    ->ArgNames({"files"})
    ->Arg(20600)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK(BM_FirstReadingOfALargeExport)
    ->Arg(100010)
    ->Arg(300010)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace norl::localcal
