/*
 * Checks the loggers from format string to output. LogCapture collects the records that the first
 * tests write, so they can compare category, level and finished text; the last test lets lines go
 * to standard error and reads them back from a file. The formatting cases also pin the privacy
 * rule: a text argument appears only where the format marks it public.
 */
#include "core/util/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace norl {
namespace {

// The order counts as well as the names, since other tests here pick loggers by their place in
// this list.
TEST(Log, EightCategoriesUnderOneSubsystem) {
  std::vector<std::string_view> names;
  for (const Logger* logger : Log::all()) names.push_back(logger->category());
  EXPECT_EQ(names, (std::vector<std::string_view>{"core", "sync", "mail", "calendar", "server",
                                                  "handoff", "sources", "ui"}));
  EXPECT_EQ(&Log::core, Log::all()[0]);
  EXPECT_FALSE(Log::subsystem.empty());
}

struct RenderCase {
  const char* name;
  std::string message;
  const char* expected;
};

// Numbers are shown without a mark, while a text that is private or unmarked becomes a
// placeholder. A missing argument gives a placeholder too, so a wrong call still yields a line.
TEST(Log, FormatsMarkWhatIsShown) {
  LogCapture capture;
  Log::core.error("Keychain write failed for %{public}s: %d", std::string("google.refresh.a"), -25);
  Log::mail.info("iCloud IMAP login failed for %{private}s: %{public}s", "me@example.test", "NO");
  Log::sync.info("token %s", "secret-value");
  Log::server.info("MCP server listening on 127.0.0.1:%ld", 4317L);
  Log::ui.info("100%% done, %{public}s", "really");
  Log::ui.info("%{public}s and %{public}s", "one");
  Log::calendar.info("took %.2f s", 1.5);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].category, "core");
  EXPECT_EQ(records[0].level, LogLevel::error);
  EXPECT_EQ(records[0].message, "Keychain write failed for google.refresh.a: -25");
  EXPECT_EQ(records[1].message, "iCloud IMAP login failed for <private>: NO");
  EXPECT_EQ(records[2].message, "token <private>") << "an unmarked text is never shown";
  EXPECT_EQ(records[3].message, "MCP server listening on 127.0.0.1:4317");
  EXPECT_EQ(records[4].message, "100% done, really");
  EXPECT_EQ(records[5].message, "one and <missing>");
  EXPECT_EQ(records[6].message, "took 1.5 s");
  EXPECT_EQ(capture.messages("mail"), std::vector<std::string>{records[1].message});
  // Searches the captured output as a whole, so a hidden value may not turn up in another record
  // either.
  EXPECT_FALSE(capture.contains("secret-value"));
  EXPECT_FALSE(capture.contains("me@example.test"));
}

TEST(Log, ManyThreadsAtOnceKeepEveryLine) {
  LogCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // One logger for each thread: the 8 threads match the 8 categories.
      const Logger& logger = *Log::all()[static_cast<size_t>(t)];
      for (int i = 0; i < 50; ++i) logger.info("line %d of %{public}s", i, logger.category());
    });
  for (auto& t : threads) t.join();
  // 8 threads with 50 lines each; a lost line would lower the count.
  EXPECT_EQ(capture.records().size(), 400u);
  EXPECT_EQ(capture.messages("handoff").size(), 50u);
  // One thread writes this category, so its last line must also come last.
  EXPECT_EQ(capture.messages("handoff").back(), "line 49 of handoff");
}

TEST(Log, WithoutAJournalLinesGoToStandardError) {
  struct stat st {};
  if (::stat("/run/systemd/journal/socket", &st) == 0)
    GTEST_SKIP() << "a journal runs here; lines go to it instead of standard error";
  // The process id keeps test processes that run at the same time out of each other's file.
  const std::string file =
      (std::filesystem::temp_directory_path() / ("norl-log-" + std::to_string(::getpid())))
          .string();
  // Keeps the real standard error so that it can be put back before the comparison; a failure
  // message then reaches the terminal and not the file.
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  Log::sources.error("Slack is enabled but has no credential; not started");
  Log::core.info("plain");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(file);
  EXPECT_EQ(text.str(),
            "norl [sources] error: Slack is enabled but has no credential; not started\n"
            "norl [core] info: plain\n");
}

}  // namespace
}  // namespace norl
