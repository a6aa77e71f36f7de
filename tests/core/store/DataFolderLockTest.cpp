#include "core/store/DataFolderLock.h"
#include "core/support/SpawnSelf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace norl {
namespace {

namespace fs = std::filesystem;

// Two programs on one data folder, as two login sessions start them: the second is refused
// while the first runs, whatever ends the first, and the folder is free again once it is gone.
TEST(DataFolderLock, OneProgramHoldsTheFolderAtATime) {
  if (const char* folder = std::getenv("NORL_LOCK_FOLDER")) {
    // The first program: holds the folder, says so, and runs until told to go.
    const DataFolderLock lock(folder);
    const char held = lock.held() ? 'y' : 'n';
    const int said = std::atoi(std::getenv("NORL_LOCK_SAY"));
    if (::write(said, &held, 1) != 1) ::_exit(3);
    char c = 0;
    (void)::read(std::atoi(std::getenv("NORL_LOCK_WAIT")), &c, 1);
    ::_exit(0);
  }
  std::string tmpl = (fs::temp_directory_path() / "norl-lock-XXXXXX").string();
  const fs::path folder = ::mkdtemp(tmpl.data());
  int said[2];
  int wait[2];
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(wait), 0);
  const std::vector<std::string> env{"NORL_LOCK_FOLDER=" + folder.string(),
                               "NORL_LOCK_SAY=" + std::to_string(said[1]),
                               "NORL_LOCK_WAIT=" + std::to_string(wait[0])};
  const pid_t pid = test::spawnSelf("DataFolderLock.OneProgramHoldsTheFolderAtATime", env);
  ASSERT_GT(pid, 0);
  ::close(said[1]);
  ::close(wait[0]);

  char held = 0;
  ASSERT_EQ(::read(said[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  {
    const DataFolderLock second(folder);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.takenElsewhere());
    EXPECT_EQ(second.error(), "Norl is running in another session");
  }
  // The first program ends without a word (as a kill ends it): its lock goes with it.
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(wait[1]);
  ::close(said[0]);
  {
    const DataFolderLock after(folder);
    EXPECT_TRUE(after.held());
    EXPECT_FALSE(after.takenElsewhere());
    // Within one program too, the folder is held once.
    const DataFolderLock again(folder);
    EXPECT_FALSE(again.held());
  }
  const DataFolderLock missing(folder / "none");
  EXPECT_FALSE(missing.held());
  EXPECT_FALSE(missing.takenElsewhere());
  EXPECT_NE(missing.error().find("none"), std::string::npos);
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace norl
