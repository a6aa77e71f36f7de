/*
 * Checks how the instructions text is read, created and replaced on disk. Each test gets its own
 * data folder through XDG_DATA_HOME, so paths resolve under dir_ and no test sees another's file.
 * Reading falls back to the default text when the file is missing, malformed, not a regular file
 * or a link into the store, while an empty file is returned as empty.
 */
#include "core/store/InstructionsFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/store/NorlStore.h"
#include "core/util/Clock.h"
#include "core/util/MainQueue.h"
#include "support/StoreFiles.h"

namespace norl {
namespace {
namespace fs = std::filesystem;

// Points the data folder at a throw-away one for each test.
class InstructionsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "norl-instr-XXXXXX").string();
    // mkdtemp fills in the X's in place, so it needs a mutable buffer; dir_ copies the result
    // before tmpl goes away.
    dir_ = ::mkdtemp(tmpl.data());
    // Copied before setenv, which may invalidate getenv's pointer. An unset variable leaves saved_
    // empty, so TearDown can tell it from one set to "".
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
    ::setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_)
      ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_DATA_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // next read.
    std::ofstream(p, std::ios::binary) << bytes;
  }

  fs::path dir_;
  std::optional<std::string> saved_;
};

TEST_F(InstructionsFileTest, DefaultTextShape) {
  const std::string_view text = InstructionsFile::defaultText;
  EXPECT_EQ(text.substr(0, 20), "# How I handle mail\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.substr(text.size() - 2, 1), "\n") << "a single line feed at the end";
  EXPECT_NE(text.find("\"Send the cap table\""), std::string_view::npos);
  EXPECT_NE(text.find("\n## What you may send\n"), std::string_view::npos);
}

// The instructions go to agents: a link from them to a file of the open store, hard or symbolic,
// is read as no instructions, and reading it keeps SQLite's locks on the store.
TEST_F(InstructionsFileTest, ALinkToAStoreFileIsNeverRead) {
  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  const fs::path folder = dir_ / "Norl";
  fs::create_directories(folder);
  NorlStore store{(folder / "norl.sqlite").string(), queue};
  store.setValue(std::string("x"), "some:key");
  // Without a lock held beforehand, the checks after each read would prove nothing.
  ASSERT_TRUE(test::holdsLockOn(folder / "norl.sqlite"));
  for (const auto& link : test::linksToStore(folder / "norl.sqlite", folder, "store")) {
    SCOPED_TRACE(link.name);
    // Renaming moves the link itself, not its target.
    fs::rename(link.path, InstructionsFile::path());
    EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText);
    // POSIX record locks are dropped when the process closes any descriptor of the file, so merely
    // opening and closing the link's target would lose them.
    EXPECT_TRUE(test::holdsLockOn(folder / "norl.sqlite"));
    EXPECT_TRUE(test::holdsLockOn(folder / "norl.sqlite-shm"));
  }
}

TEST_F(InstructionsFileTest, MissingFileReadsAsDefaultAndEnsureExistsWritesIt) {
  // Spelled out by hand because path() creates the folder, which would spoil the check that
  // reading makes none.
  const fs::path file = dir_ / "Norl" / "INSTRUCTIONS.md";
  EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText);
  EXPECT_FALSE(fs::exists(dir_ / "Norl")) << "reading makes no folder";
  EXPECT_EQ(InstructionsFile::path(), file);
  EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText);
  EXPECT_FALSE(fs::exists(file)) << "reading writes nothing";
  InstructionsFile::ensureExists();
  EXPECT_EQ(contents(file), InstructionsFile::defaultText);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstructionsFileTest, ExistingFilesAreReadAsTheyAre) {
  // This call also makes the Norl folder, which put() needs.
  const fs::path file = InstructionsFile::path();
  put(file, "");
  EXPECT_EQ(InstructionsFile::read(), "");
  InstructionsFile::ensureExists();
  EXPECT_EQ(contents(file), "") << "an empty file is the owner's choice";

  // The first two escapes are a valid UTF-8 character, but 0xff and 0xfe never occur in UTF-8; one
  // bad byte rejects the whole text.
  put(file, "caf\xc3\xa9 \xff\xfe broken");
  EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText);
  EXPECT_EQ(contents(file), "caf\xc3\xa9 \xff\xfe broken") << "left unchanged";

  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText) << "a folder at the path";
  InstructionsFile::ensureExists();
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_THROW(InstructionsFile::write("x"), fs::filesystem_error);

  fs::remove(file);
  // A plain open for reading would block here, as the pipe has no writer.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(InstructionsFile::read(), InstructionsFile::defaultText) << "a pipe, not waited on";
}

TEST_F(InstructionsFileTest, WriteReplacesAtomically) {
  // The extra line feeds at the end show that nothing is trimmed.
  const std::string text = "# Mine\n\nBe brief.\n\n\n";
  InstructionsFile::write(text);
  EXPECT_EQ(InstructionsFile::read(), text);
  InstructionsFile::write("");
  EXPECT_EQ(InstructionsFile::read(), "");
  // No temporary file stays behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "Norl")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace norl
