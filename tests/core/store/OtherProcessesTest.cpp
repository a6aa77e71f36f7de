#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/models/Message.h"
#include "core/store/NorlStore.h"
#include "core/store/RawDb.h"
#include "core/support/SpawnSelf.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

Message sharedMessage(const std::string& id, int size) {
  Message m;
  m.id = id;
  m.conversationId = "c" + std::to_string(id.size() % 7);
  m.subject = "Subject " + id;
  m.bodyText = "shared " + id + " ";
  // Text that differs from message to message, so the pages of the search index change too.
  for (int i = 0; static_cast<int>(m.bodyText.size()) < size; ++i)
    m.bodyText += "w" + std::to_string((i * 7919 + static_cast<int>(id.size()) * 31) % 5000) + " ";
  return m;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Whether the file at path is whole, as SQLite's own check finds it; its findings on stderr.
bool whole(const std::string& path) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK;
  std::string found;
  while (ok && sqlite3_step(st) == SQLITE_ROW) {
    const auto* line = sqlite3_column_text(st, 0);
    found += line ? reinterpret_cast<const char*>(line) : "";
    found += "\n";
  }
  if (found != "ok\n") {
    std::fprintf(stderr, "the other program: %s is not whole: %s%s\n", path.c_str(), found.c_str(),
                 sqlite3_errmsg(db));
    ok = false;
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

// What another program does to the store while Norl writes it, with plain SQLite, round after
// round until `stop` is readable or closed: a one-row write, a copy through the backup API
// (checked, then deleted) and a passive checkpoint. It tells `told` of each write ('w') and each
// checkpoint
// ('c'). Any failure ends it with a nonzero status and SQLite's message on standard error; so does
// a copy that is not whole.
int otherProgram(const std::string& file, const std::string& copy, int told, int stop) {
  sqlite3* db = nullptr;
  auto fail = [&](const char* what, int code) {
    std::fprintf(stderr, "the other program: %s failed: %s\n", what, sqlite3_errmsg(db));
    return code;
  };
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return fail("open", 20);
  sqlite3_busy_timeout(db, 20000);
  // Told for as long as the store's process reads.
  ::fcntl(told, F_SETFL, O_NONBLOCK);
  auto tell = [&](char what) { return ::write(told, &what, 1) == 1 || errno == EAGAIN; };
  if (!tell('c')) return 21;
  // Bounded, should the store's process never say stop.
  constexpr int kMostRounds = 5000;
  int copies = 0;
  for (int round = 0; round < kMostRounds; ++round) {
    const bool last = readable(stop);
    const std::string id = std::to_string(round % 16);
    const std::string write =
        round % 5 == 4
            ? "DELETE FROM docs WHERE kind='outside' AND id='" + id + "'"
            : "INSERT OR REPLACE INTO docs(kind,id,parent,sort,data) VALUES ('outside','" + id +
                  "','p" + std::to_string(round % 3) + "'," + std::to_string(round) +
                  ",randomblob(" + std::to_string(100 + round % 7 * 30000) + "))";
    if (sqlite3_exec(db, write.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail("a one-row write", 22);
    if (!tell('w')) return 28;
    std::remove(copy.c_str());
    sqlite3* to = nullptr;
    if (sqlite3_open(copy.c_str(), &to) != SQLITE_OK) return fail("opening a copy", 24);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", db, "main");
    const int stepped = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    if (backup) sqlite3_backup_finish(backup);
    sqlite3_close(to);
    if (stepped != SQLITE_DONE) {
      std::fprintf(stderr, "the other program: copy %d failed: %s\n", copies,
                   sqlite3_errstr(stepped));
      return 25;
    }
    if (!whole(copy)) return 26;
    ++copies;
    const int checkpoint =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // Busy only while another checkpoint runs.
    if (checkpoint != SQLITE_OK && checkpoint != SQLITE_BUSY)
      return fail("a passive checkpoint", 23);
    if (!tell('c')) return 28;
    if (last) break;
  }
  sqlite3_close(db);
  std::fprintf(stderr, "the other program made %d whole copies\n", copies);
  return whole(file) ? 0 : 27;
}

// The other program, started as this test binary again; told to stop and waited for at the latest
// when this goes.
struct OtherProgram {
  OtherProgram(const std::string& file, const std::string& copy) {
    int told[2];
    int stop[2];
    // Only the other program's ends stay open in it: closing ours is its sign to stop.
    if (::pipe2(told, O_CLOEXEC) != 0) return;
    if (::pipe2(stop, O_CLOEXEC) != 0) {
      ::close(told[0]);
      ::close(told[1]);
      return;
    }
    ::fcntl(told[1], F_SETFD, 0);
    ::fcntl(stop[0], F_SETFD, 0);
    pid = test::spawnSelf(
        "OtherProcesses.BackupsCheckpointsAndWritesOfAnotherProgramLeaveTheStoreWhole",
        {"NORL_OTHER_FILE=" + file, "NORL_OTHER_COPY=" + copy,
         "NORL_OTHER_TOLD=" + std::to_string(told[1]),
         "NORL_OTHER_STOP=" + std::to_string(stop[0])});
    ::close(told[1]);
    ::close(stop[0]);
    fromIt = told[0];
    toIt = stop[1];
  }
  ~OtherProgram() { finish(); }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;

  // Waits until the other program next tells `what` after this call began (see otherProgram);
  // false once it has ended.
  bool awaitTold(char what) const {
    char byte = 0;
    while (readable(fromIt) && ::read(fromIt, &byte, 1) == 1) {
    }
    while (::read(fromIt, &byte, 1) == 1)
      if (byte == what) return true;
    return false;
  }

  // Its status as waitpid gives it, once it has stopped.
  int finish() {
    if (toIt >= 0) ::close(toIt);
    toIt = -1;
    if (pid > 0) {
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      pid = -1;
    }
    if (fromIt >= 0) ::close(fromIt);
    fromIt = -1;
    return status;
  }

  pid_t pid = -1;
  int fromIt = -1;
  int toIt = -1;
  int status = -1;
};

// The store stays whole while another program backs it up, checkpoints it and writes to it, as a
// backup tool or a script using SQLite would: the store's own layers over SQLite keep to the
// rules every process sharing a file in WAL mode keeps. Norl's side is several threads writing
// through the store, some of them rolling back, with a write cache small enough that their
// transactions spill pages into the log before they end, and readers searching meanwhile. Every
// copy, and the store at the end, must be whole, and the store must hold exactly what was
// committed.
TEST(OtherProcesses, BackupsCheckpointsAndWritesOfAnotherProgramLeaveTheStoreWhole) {
  if (const char* file = std::getenv("NORL_OTHER_FILE")) {
    const int code = otherProgram(file, std::getenv("NORL_OTHER_COPY"),
                                  std::atoi(std::getenv("NORL_OTHER_TOLD")),
                                  std::atoi(std::getenv("NORL_OTHER_STOP")));
    std::fflush(nullptr);
    ::_exit(code);
  }
  std::string tmpl = (fs::temp_directory_path() / "norl-other-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string file = (dir / "norl.sqlite").string();

  ManualMainQueue queue{SystemClock::shared()};
  auto store = std::make_unique<NorlStore>(file, queue);
  {
    std::vector<Message> first;
    for (int i = 0; i < 200; ++i) first.push_back(sharedMessage("seed" + std::to_string(i), 600));
    store->saveAll(first);
  }
  // Ten pages: a transaction of a few messages spills pages into the log before it ends.
  store->limitWriteCache(40);

  OtherProgram other(file, (dir / "copy.sqlite").string());
  ASSERT_GT(other.pid, 0);
  ASSERT_TRUE(other.awaitTold('c')) << "the other program did not start";

  constexpr int kWriters = 4;
  constexpr int kRounds = 24;
  // One writer at a time, as the store serialises them anyway; around a rollback it is held until
  // the other program has checkpointed, and after it until that program has written.
  std::mutex writes;
  // Readers search beside the writers' transactions, except around a rollback: a reader's
  // snapshot keeps the log from starting over.
  std::mutex reads;
  std::atomic<bool> readersWait{false};
  std::set<std::string> kept;  // under writes
  std::atomic<bool> writing{true};
  std::atomic<int> failedReads{0};
  struct Refused {};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string prefix = "w" + std::to_string(w) + "r" + std::to_string(round) + "m";
        // Every third rolled back, most of them after spilling a few pages into the log; of the
        // others some small, some large enough to spill.
        const bool rolledBack = round % 3 == 1;
        const int count = rolledBack ? 5 + round * 7 % 30 : round % 2 == 0 ? 120 : 1 + round % 5;
        const std::string seed = "seed" + std::to_string(w * kRounds + round);
        std::vector<std::string> ids;
        const std::lock_guard turn(writes);
        std::unique_lock alone(reads, std::defer_lock);
        if (rolledBack) {
          readersWait = true;
          alone.lock();
        }
        // Begun just after the other program's checkpoint, a transaction often starts the log
        // over, so that its rollback reads no page from the log.
        if (rolledBack) other.awaitTold('c');
        try {
          store->transaction([&] {
            for (int i = 0; i < count; ++i) {
              ids.push_back(prefix + std::to_string(i));
              store->save(sharedMessage(ids.back(), 400 + (i * 131) % 2500));
            }
            if (round % 7 == 3) store->remove<Message>(seed);
            if (rolledBack) throw Refused{};
          });
        } catch (const Refused&) {
          // The other program writes next, then the store, while that write is being copied.
          other.awaitTold('w');
          readersWait = false;
          const std::string after = prefix + "after";
          try {
            store->save(sharedMessage(after, 500));
            kept.insert(after);
          } catch (const StoreError& e) {
            ADD_FAILURE() << "a write failed: " << e.what();
          }
          continue;
        } catch (const StoreError& e) {
          ADD_FAILURE() << "a write failed: " << e.what();
          continue;
        }
        kept.insert(ids.begin(), ids.end());
        if (round % 7 == 3) kept.insert("removed " + seed);
      }
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      while (writing.load()) {
        if (readersWait.load()) {
          std::this_thread::yield();
          continue;
        }
        const std::lock_guard turn(reads);
        try {
          (void)store->searchIds(Message::kind, "shared", 50);
        } catch (const StoreError&) {
          ++failedReads;
        }
      }
    });
  for (int w = 0; w < kWriters; ++w) threads[static_cast<size_t>(w)].join();
  writing = false;
  for (auto& t : threads)
    if (t.joinable()) t.join();

  const int status = other.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the other program ended with status " << status;
  EXPECT_EQ(failedReads.load(), 0);

  // Exactly what was committed, read back through the store.
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) expected.push_back("seed" + std::to_string(i));
  for (const std::string& id : kept)
    if (id.starts_with("removed ")) std::erase(expected, id.substr(8));
  for (const std::string& id : kept)
    if (!id.starts_with("removed ")) expected.push_back(id);
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored;
  for (const Message& m : store->all<Message>()) stored.push_back(m.id);
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  store.reset();
  RawDb(file).expectWhole();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ---- Norl's locks while another program uses the store, then a kill ----

// Whether the process pid holds a POSIX lock on the file with inode `inode` (/proc/locks; the
// lines of processes waiting for a lock are not counted).
bool holdsLock(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, owner, file;
    if (!(fields >> number >> kind >> advisory >> mode >> owner >> file) || kind != "POSIX")
      continue;
    if (owner == std::to_string(pid) && file.substr(file.rfind(':') + 1) == std::to_string(inode))
      return true;
  }
  return false;
}

// The files of the store that the process pid still has open though they were deleted.
std::vector<std::string> deletedUnder(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (target.find("norl.sqlite") != std::string::npos && target.ends_with("(deleted)"))
      out.push_back(target);
  }
  return out;
}

// Norl's side, run as this test binary again: writers saving messages one at a time, each
// acknowledged on `acks` once its save returned, and readers searching beside them, first two at
// once (so two read connections map the file), until it is killed.
[[noreturn]] void writeUntilKilled(const std::string& file, int acks) {
  ManualMainQueue queue{SystemClock::shared()};
  NorlStore store(file, queue);
  std::vector<Message> seed;
  for (int i = 0; i < 300; ++i) seed.push_back(sharedMessage("seed" + std::to_string(i), 600));
  store.saveAll(seed);
  auto tell = [&](const std::string& line) {
    const std::string out = line + "\n";
    (void)!::write(acks, out.data(), out.size());
  };
  {
    std::barrier both(2);
    auto search = [&] {
      const auto scope = store.readScope();
      (void)store.searchIds(Message::kind, "shared", 50);
      both.arrive_and_wait();
    };
    std::thread other(search);
    search();
    other.join();
  }
  tell("ready");
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int n = 0;; ++n) {
        const std::string id = "w" + std::to_string(w) + "n" + std::to_string(n);
        try {
          store.save(sharedMessage(id, 300 + n % 5 * 400));
          tell(id);
        } catch (const StoreError&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  for (int r = 0; r < 3; ++r)
    threads.emplace_back([&] {
      for (;;) {
        try {
          (void)store.searchIds(Message::kind, "shared", 50);
        } catch (const StoreError&) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  // Killed long before; ends by itself should the test have gone.
  std::this_thread::sleep_for(std::chrono::minutes(5));
  ::_exit(3);
}

// The lines `from` has given so far, read without waiting past `within`.
struct Lines {
  explicit Lines(int from) : from(from) {}
  int from;
  std::string partial;
  std::vector<std::string> all;
  bool ended = false;
  void read(std::chrono::milliseconds within) {
    pollfd p{from, POLLIN, 0};
    while (!ended && ::poll(&p, 1, static_cast<int>(within.count())) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(from, buffer, sizeof buffer);
      if (n <= 0) {
        ended = n == 0 || errno != EINTR;
        break;
      }
      partial.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
        all.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
      }
      within = std::chrono::milliseconds(0);
    }
  }
  // Waits up to `limit` for `count` lines in all.
  bool awaitCount(size_t count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (all.size() < count && !ended && std::chrono::steady_clock::now() < until)
      read(std::chrono::milliseconds(200));
    return all.size() >= count;
  }
};

// Norl keeps its locks on the store for as long as it has it open, whatever its reads do, so
// another program using the store with plain SQLite (reading it, copying it through the backup
// API, checkpointing it, writing a row) never takes itself for the store's only user: it never
// deletes the log Norl commits to. Killed at any moment, Norl loses nothing it acknowledged, and
// nothing the other program wrote is lost either.
TEST(OtherProcesses, NorlKeepsItsLocksWhileAnotherProgramUsesTheStoreAndAKillLosesNothing) {
  if (const char* file = std::getenv("NORL_LOCKS_STORE"))
    writeUntilKilled(file, std::atoi(std::getenv("NORL_LOCKS_ACKS")));
  std::string tmpl = (fs::temp_directory_path() / "norl-locks-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string file = (dir / "norl.sqlite").string();
  const std::string copy = (dir / "copy.sqlite").string();

  int acks[2];
  ASSERT_EQ(::pipe2(acks, O_CLOEXEC), 0);
  ::fcntl(acks[1], F_SETFD, 0);
  const pid_t norl = test::spawnSelf(
      "OtherProcesses.NorlKeepsItsLocksWhileAnotherProgramUsesTheStoreAndAKillLosesNothing",
      {"NORL_LOCKS_STORE=" + file, "NORL_LOCKS_ACKS=" + std::to_string(acks[1])});
  ::close(acks[1]);
  ASSERT_GT(norl, 0);
  Lines told(acks[0]);
  struct Killed {
    pid_t pid;
    ~Killed() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } killed{norl};
  ASSERT_TRUE(told.awaitCount(1, std::chrono::seconds(60)) && told.all[0] == "ready")
      << "Norl's side did not start";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  const ino_t inode = st.st_ino;

  constexpr int kRounds = 12;
  int unlockedRounds = 0;
  std::set<std::string> deleted;
  std::vector<std::string> outsideWrites;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    if (!holdsLock(norl, inode)) ++unlockedRounds;
    sqlite3* db = nullptr;
    auto failed = [&](const std::string& what) {
      failures.push_back(what + " in round " + std::to_string(round) + ": " + sqlite3_errmsg(db));
    };
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      failed("open");
    } else {
      sqlite3_busy_timeout(db, 20000);
      if (sqlite3_exec(db, "SELECT count(*) FROM docs", nullptr, nullptr, nullptr) != SQLITE_OK)
        failed("a read");
      std::remove(copy.c_str());
      sqlite3* to = nullptr;
      sqlite3_open(copy.c_str(), &to);
      sqlite3_backup* backup = sqlite3_backup_init(to, "main", db, "main");
      const int stepped = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
      if (backup) sqlite3_backup_finish(backup);
      sqlite3_close(to);
      if (stepped != SQLITE_DONE || !whole(copy)) failed("a copy");
      const int checkpoint =
          sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (checkpoint != SQLITE_OK && checkpoint != SQLITE_BUSY) failed("a checkpoint");
      const std::string id = "o" + std::to_string(round);
      const std::string write =
          "INSERT INTO docs(kind,id,sort,data) VALUES ('outside','" + id + "',0,x'7b7d')";
      if (sqlite3_exec(db, write.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
        outsideWrites.push_back(id);
      else
        failed("a write");
    }
    sqlite3_close(db);
    for (const std::string& d : deletedUnder(norl)) deleted.insert(d);
    if (!holdsLock(norl, inode)) ++unlockedRounds;
    // Norl writes on between the other program's turns.
    told.awaitCount(told.all.size() + 5, std::chrono::seconds(20));
  }
  ASSERT_TRUE(told.awaitCount(told.all.size() + 20, std::chrono::seconds(30)))
      << "Norl's side stopped writing";
  ::kill(norl, SIGKILL);
  ::waitpid(norl, nullptr, 0);
  killed.pid = -1;
  told.read(std::chrono::milliseconds(0));
  ::close(acks[0]);

  EXPECT_EQ(unlockedRounds, 0) << "times Norl held no lock on its store";
  EXPECT_EQ(deleted, std::set<std::string>{}) << "files deleted under Norl";
  EXPECT_EQ(failures, std::vector<std::string>{});
  RawDb raw(file);
  const std::vector<std::string> storedIds =
      raw.column("SELECT id FROM docs WHERE kind IN ('message','outside')");
  const std::set<std::string> stored(storedIds.begin(), storedIds.end());
  std::vector<std::string> lost;
  for (size_t i = 1; i < told.all.size(); ++i)
    if (!stored.contains(told.all[i])) lost.push_back(told.all[i]);
  for (const std::string& id : outsideWrites)
    if (!stored.contains(id)) lost.push_back(id);
  EXPECT_EQ(lost, std::vector<std::string>{})
      << "acknowledged writes lost, of " << told.all.size() - 1 + outsideWrites.size();
  raw.expectWhole();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace norl
