#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "core/support/SpawnSelf.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

Message cutShortMessage(const std::string& id, const std::string& body) {
  Message m;
  m.id = id;
  m.conversationId = "c" + id;
  m.subject = "Subject " + id;
  m.bodyText = "shared " + body;
  return m;
}

// Waits for one byte on fd; false when the other side went away.
bool awaitByte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

void sendByte(int fd) {
  const char c = 'x';
  ASSERT_EQ(::write(fd, &c, 1), 1);
}

// The child: searches the store at `file` while the parent cuts the file short and writes it
// back, one step for each byte it gets. Exits 0 when every search answered as it should: the
// whole file's hits, the same hits or an error for each cut file, the hits again once the file
// is back.
int searchWhileCut(const std::string& file, int ready, int go, int cuts) {
  ManualMainQueue queue{SystemClock::shared()};
  NorlStore store(file, queue);
  // A commit of its own puts the file's size in pages in the log, where reads take it from: a
  // read then asks for every page of the file as it was, cut or not.
  store.save(cutShortMessage("late", "late"));
  auto search = [&] {
    std::vector<std::string> ids = store.searchIds(Message::kind, "shared", 1000);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> whole = search();
  if (whole.size() != 301) return 10;
  for (int i = 0; i < cuts; ++i) {
    sendByte(ready);
    if (!awaitByte(go)) return 11;  // the file is cut short now
    // Pages a connection already holds answer as they were; one it must read from the file
    // fails the search. Never a part of the answer, nor another.
    try {
      if (search() != whole) return 12;
    } catch (const StoreError&) {
    }
    // Every page read from the file now.
    store.dropCachedReadPages();
    try {
      if (search() != whole) return 12;
    } catch (const StoreError&) {
    }
    sendByte(ready);
    if (!awaitByte(go)) return 13;  // written back
    try {
      if (search() != whole) return 14;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "after: %s\n", e.what());
      return 15;
    }
  }
  return 0;
}

TEST(FileCutShort, ASearchOfAFileCutShortByAnotherProgramFailsAndTheProcessLives) {
  if (const char* file = std::getenv("NORL_CUT_FILE")) {
    const int code = searchWhileCut(file, std::atoi(std::getenv("NORL_CUT_READY")),
                                    std::atoi(std::getenv("NORL_CUT_GO")),
                                    std::atoi(std::getenv("NORL_CUT_TIMES")));
    std::fflush(nullptr);
    ::_exit(code);
  }
  std::string tmpl = (fs::temp_directory_path() / "norl-cut-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string file = (dir / "norl.sqlite").string();
  {
    ManualMainQueue queue{SystemClock::shared()};
    NorlStore store(file, queue);
    std::vector<Message> all;
    for (int i = 0; i < 300; ++i)
      all.push_back(cutShortMessage(
          std::to_string(i),
          "word" + std::to_string(i % 37) + " more text " + std::to_string(i * 7919)));
    store.saveAll(all);
  }
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), size_t{64} << 10);

  // As `truncate` leaves it, and as `cp` does before it writes the copy.
  const std::vector<off_t> cutTo{8192, 0};
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const std::vector<std::string> env{
      "NORL_CUT_FILE=" + file, "NORL_CUT_READY=" + std::to_string(ready[1]),
      "NORL_CUT_GO=" + std::to_string(go[0]), "NORL_CUT_TIMES=" + std::to_string(cutTo.size())};
  const pid_t pid = test::spawnSelf("FileCutShort.*", env);
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  ::close(go[0]);

  for (const off_t size : cutTo) {
    if (!awaitByte(ready[0])) break;
    ASSERT_EQ(::truncate(file.c_str(), size), 0);
    sendByte(go[1]);
    if (!awaitByte(ready[0])) break;
    // Written back over the same file, as a copy of a backup is.
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    sendByte(go[1]);
  }
  ::close(go[1]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the searching process died of signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace norl
