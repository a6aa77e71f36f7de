#pragma once

// Shared set-up of the sample-data tests: a throw-away data folder (so the owner's instructions
// file of the machine running the tests is never touched), a fixed clock, and calendars in a
// fixed time zone.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "core/demo/DemoData.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl::demo_test {

namespace fs = std::filesystem;

inline std::unique_ptr<icu::Calendar> calendarIn(const char* zone) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(icu::Calendar::createInstance(
      icu::TimeZone::createTimeZone(zone), icu::Locale("en_US"), status));
  EXPECT_TRUE(U_SUCCESS(status));
  return cal;
}

// A wall-clock time in the calendar's zone.
inline Date localTime(const icu::Calendar& zoneOf, int y, int mo, int d, int h, int mi) {
  std::unique_ptr<icu::Calendar> cal(zoneOf.clone());
  cal->clear();
  cal->set(y, mo - 1, d, h, mi, 0);
  UErrorCode status = U_ZERO_ERROR;
  return dateFromSeconds(cal->getTime(status) / 1000.0);
}

// "2026-11-01 09:00" for a date in the calendar's zone.
inline std::string wallClock(const icu::Calendar& zoneOf, Date date) {
  std::unique_ptr<icu::Calendar> cal(zoneOf.clone());
  UErrorCode status = U_ZERO_ERROR;
  cal->setTime(toSeconds(date) * 1000.0, status);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", cal->get(UCAL_YEAR, status),
                cal->get(UCAL_MONTH, status) + 1, cal->get(UCAL_DATE, status),
                cal->get(UCAL_HOUR_OF_DAY, status), cal->get(UCAL_MINUTE, status));
  return buf;
}

inline std::optional<std::string> fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A second connection to a store's file, for failures the store cannot be asked to make.
class RawDb {
 public:
  explicit RawDb(const fs::path& file) { sqlite3_open(file.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
  }

 private:
  sqlite3* db_ = nullptr;
};

class DemoTest : public ::testing::Test {
 protected:
  DemoTest() : clock(dateFromSeconds(1'700'000'000)), queue(clock) {}

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norl-demo-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    if (const char* old = std::getenv("XDG_DATA_HOME")) savedXdg = old;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ny = calendarIn("America/New_York");
    store = std::make_unique<NorlStore>(":memory:", queue);
  }
  void TearDown() override {
    store.reset();
    if (savedXdg)
      ::setenv("XDG_DATA_HOME", savedXdg->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The owner's instructions file of the throw-away data folder.
  [[nodiscard]] fs::path instructionsFile() const {
    return dir / "data" / "Norl" / "INSTRUCTIONS.md";
  }
  // The owner's own database in the throw-away data folder.
  std::unique_ptr<NorlStore> openOwnersStore() {
    return std::make_unique<NorlStore>(
        (NorlStore::defaultDirectory() / std::string(NorlStore::defaultFileName)).string(), queue);
  }

  fs::path dir;
  std::optional<std::string> savedXdg;
  FixedClock clock;
  ManualMainQueue queue;
  std::unique_ptr<icu::Calendar> ny;
  std::unique_ptr<NorlStore> store;
};

}  // namespace norl::demo_test
