#include "core/store/MappedReads.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <fstream>
#include <string>

namespace norl {
namespace {

namespace fs = std::filesystem;

class Dir {
 public:
  Dir() {
    std::string tmpl = (fs::temp_directory_path() / "norl-mapped-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~Dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Db {
  sqlite3* db = nullptr;
  Db(const fs::path& file, int flags, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, flags, vfs), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    sqlite3_free(err);
  }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
    return out;
  }
};

bool mappedNow(const fs::path& file) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = fs::canonical(file).string();
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with(name)) return true;
  return false;
}

// Rows id 1..n, each a distinct 3,000-byte value (a page of its own or nearly).
std::string rowsUpTo(int n) {
  return "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" +
         std::to_string(n) +
         ") INSERT OR REPLACE INTO t SELECT i, printf('%d:%.3000c', i, 'x') FROM k";
}

// What a reader sees of the table: how many rows, their bytes, and row 7's and the last row's
// heads.
const char* kSeen =
    "SELECT count(*) || ' ' || sum(length(v)) || ' ' || (SELECT substr(v, 1, 5) FROM t WHERE "
    "id=7) || ' ' || (SELECT substr(v, 1, 5) FROM t ORDER BY id DESC LIMIT 1) FROM t";

TEST(MappedReads, AReaderSeesTheFileAsItGrowsAndChangesUnderTheMapping) {
  Dir dir;
  const fs::path file = dir.path() / "grow.sqlite";
  Db writer(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
  writer.exec(rowsUpTo(40));
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const char* vfs = mappedReadVfs();
  ASSERT_NE(vfs, nullptr);
  auto reader = std::make_unique<Db>(file, SQLITE_OPEN_READONLY, vfs);
  reader->exec("PRAGMA mmap_size=1048576");
  const auto seen = [&] { return reader->text(kSeen); };

  {
    const MappedReads mapped;
    EXPECT_EQ(seen(), "40 120111 7:xxx 40:xx");
  }
  EXPECT_TRUE(mappedNow(file));
  // Past the file's end as the mapping first saw it: in the log only, then moved into the file
  // (several times its size); row 7 changed in the log over the mapped page that still holds the
  // old bytes.
  writer.exec(rowsUpTo(600));
  writer.exec("UPDATE t SET v = printf('seven%.2995c', 'x') WHERE id=7");
  for (const bool inLog : {true, false}) {
    SCOPED_TRACE(inLog ? "in the log" : "in the file");
    if (!inLog) writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    {
      const MappedReads mapped;
      EXPECT_EQ(seen(), "600 1802290 seven 600:x");
    }
    EXPECT_EQ(seen(), "600 1802290 seven 600:x");  // read as usual
  }
  writer.exec("DELETE FROM t WHERE id > 10");
  writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  {
    const MappedReads mapped;
    EXPECT_EQ(seen(), "10 30019 seven 10:xx");
  }
  EXPECT_EQ(reader->text("PRAGMA integrity_check"), "ok");
  // The mapping goes with the last connection that had the file open.
  reader.reset();
  EXPECT_FALSE(mappedNow(file));
}

// Another program cuts the file short in the middle of a read, under pages the read goes on to
// ask for: the read fails, the process lives, and the thread learns the pages were cut.
TEST(MappedReads, AFileCutShortDuringAReadFailsTheReadNotTheProcess) {
  Dir dir;
  const fs::path file = dir.path() / "cut.sqlite";
  {
    Db writer(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    writer.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    writer.exec(rowsUpTo(100));
  }
  EXPECT_EXIT(
      {
        Db reader(file, SQLITE_OPEN_READONLY, mappedReadVfs());
        reader.exec("PRAGMA mmap_size=1048576");
        const MappedReads mapped;
        reader.exec("BEGIN");
        const std::string first = reader.text("SELECT substr(v, 1, 3) FROM t WHERE id=1");
        const bool cutBefore = mapped.pageCut();
        if (::truncate(file.c_str(), 16384) != 0) std::_Exit(2);
        const std::string last = reader.text("SELECT substr(v, 1, 4) FROM t WHERE id=100");
        std::fprintf(stderr, "%s|%s|%d|%d\n", first.c_str(), last.c_str(), cutBefore,
                     mapped.pageCut());
        std::_Exit(first == "1:x" && last == "<none>" && !cutBefore && mapped.pageCut() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MappedReads, AFileReplacedUnderItsNameIsNotMapped) {
  Dir dir;
  const fs::path file = dir.path() / "kept.sqlite";
  const fs::path other = dir.path() / "other.sqlite";
  for (const auto& [path, head] : {std::pair{file, "a"}, std::pair{other, "b"}}) {
    Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
    db.exec(rowsUpTo(40));
    db.exec(std::string("UPDATE t SET v = '") + head + "' || v");
  }
  Db reader(file, SQLITE_OPEN_READONLY, mappedReadVfs());
  reader.exec("PRAGMA mmap_size=1048576");
  fs::rename(other, file);
  const MappedReads mapped;
  // The connection still reads the file it opened, and nothing maps the one now under its name.
  EXPECT_EQ(reader.text(kSeen), "40 120151 a7:xx a40:x");
  EXPECT_FALSE(mappedNow(file));
}

}  // namespace
}  // namespace norl
