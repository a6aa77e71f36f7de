#include "providers/support/AttachmentFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/store/NorlStore.h"
#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "support/StoreFiles.h"

namespace norl {
namespace {

namespace fs = std::filesystem;

class AttachmentFilesTest : public ::testing::Test {
 protected:
  Message message(std::string id, std::vector<std::string> names) {
    Message m;
    m.id = std::move(id);
    m.conversationId = "c1";
    m.accountId = "a1";
    for (size_t i = 0; i < names.size(); ++i)
      m.attachments.push_back(AttachmentRef{"att" + std::to_string(i + 1), names[i],
                                            "application/pdf", 3, std::nullopt});
    store.save(m);
    return m;
  }

  FixedClock clock{dateFromSeconds(1'800'000'000)};
  ManualMainQueue queue{clock};
  NorlStore store{":memory:", queue};
};

TEST_F(AttachmentFilesTest, SanitizeMakesOnePathComponent) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"parent steps", "../../x", "_.._x"},
      {"only dots", "....", "attachment"},
      {"only spaces", "   ", "attachment"},
      {"empty", "", "attachment"},
      {"separators and controls",
       "a:b\\c\x01"
       "d\x7f.txt",
       "a_b_c_d_.txt"},
      {"surrounding white space and leading dots", "  ..report.pdf \u3000", "report.pdf"},
      {"a line break is a control, replaced before trimming", "report.pdf\n", "report.pdf_"},
      {"a right-to-left override goes", "invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"isolates and embeddings go", "\u2067report\u2069\u202B.pdf\u202C", "report.pdf"},
      {"zero-width joiner is a format character", "a\u200Db.txt", "a_b.txt"},
      {"ordinary text stays", "Résumé 2026 (final).docx", "Résumé 2026 (final).docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(AttachmentFiles::sanitize(c.input), c.expected) << c.name;

  const std::string longName = std::string(300, 'a') + ".pdf";
  EXPECT_EQ(AttachmentFiles::sanitize(longName), std::string(190, 'a') + ".pdf");

  // 199 three-byte characters pass the character rule but not the file system's 255 bytes: the
  // name is cut by bytes, on a character boundary, keeping its extension.
  std::string wide;
  for (int i = 0; i < 199; ++i) wide += "\u6587";
  const std::string cut = AttachmentFiles::sanitize(wide + ".txt");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(text::isValidUtf8(cut));
  EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
  // Emoji with modifiers are never split inside a character.
  std::string family;
  for (int i = 0; i < 60; ++i) family += "\U0001F469\u200D\U0001F4BB";  // ZWJ becomes "_" first
  EXPECT_TRUE(text::isValidUtf8(AttachmentFiles::sanitize(family)));
  EXPECT_LE(AttachmentFiles::sanitize(family).size(), 255u);
}

TEST_F(AttachmentFilesTest, NamesAreUniqueWithinAMessage) {
  const Message m = message("m/1:x", {"a.pdf", "b.pdf", "a.pdf", "notes"});
  const fs::path folder = AttachmentFiles::baseDirectory() / "m_1_x";
  EXPECT_EQ(AttachmentFiles::url(m, 0), folder / "a-1.pdf");
  EXPECT_EQ(AttachmentFiles::url(m, 1), folder / "b.pdf");
  EXPECT_EQ(AttachmentFiles::url(m, 2), folder / "a-3.pdf");
  EXPECT_EQ(AttachmentFiles::url(m, 3), folder / "notes");
  const Message twins = message("m2", {"notes", "notes"});
  EXPECT_EQ(AttachmentFiles::url(twins, 1).filename(), "notes-2");
  // A suffixed name never lands on a name another attachment has: three files, not two names on
  // one file, whichever comes first.
  for (const auto& names : {std::vector<std::string>{"a.txt", "a.txt", "a-2.txt"},
                            std::vector<std::string>{"a-2.txt", "a.txt", "a.txt"},
                            std::vector<std::string>{"a-2.txt", "a-2.txt", "a.txt", "a.txt"}}) {
    const Message m3 = message("m-suffix", names);
    std::set<fs::path> files;
    for (size_t i = 0; i < names.size(); ++i) files.insert(AttachmentFiles::url(m3, i));
    EXPECT_EQ(files.size(), names.size()) << names[0];
  }
  EXPECT_EQ(AttachmentFiles::baseDirectory(), NorlStore::defaultDirectory() / "attachments");
}

TEST_F(AttachmentFilesTest, SavesRecordsAndFindsTheFile) {
  const Message m = message("m3", {"../../evil.sh", "report.pdf"});
  auto found = AttachmentFiles::find("m3", "att1", store);
  EXPECT_EQ(found.index, 0u);
  EXPECT_FALSE(AttachmentFiles::existing(found.message, 0, store));

  const std::string path = AttachmentFiles::save("#!/bin/sh\necho hi\n", found.message, 0, store);
  EXPECT_EQ(fs::path(path), AttachmentFiles::baseDirectory() / "m3" / "_.._evil.sh");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never executable
  std::ifstream in(path);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, "#!/bin/sh");
  EXPECT_EQ(store.get<Message>("m3")->attachments[0].localPath, path);
  EXPECT_FALSE(store.get<Message>("m3")->attachments[1].localPath);

  // A file written by a download whose recording was lost is found and recorded again.
  store.update<Message>("m3", [](Message& msg) { msg.attachments[0].localPath.reset(); });
  EXPECT_EQ(AttachmentFiles::existing(*store.get<Message>("m3"), 0, store), path);
  EXPECT_EQ(store.get<Message>("m3")->attachments[0].localPath, path);

  // A cached file deleted from disk is not reported, though localPath still names it.
  fs::remove(path);
  EXPECT_FALSE(AttachmentFiles::existing(*store.get<Message>("m3"), 0, store));

  AttachmentFiles::save("again", found.message, 0, store);
  AttachmentFiles::removeFiles({"m3"});
  EXPECT_FALSE(fs::exists(AttachmentFiles::baseDirectory() / "m3"));
}

// A cached file replaced by a link to a file of the open store, hard or symbolic, is no cached
// file: the attachment is downloaded again, and the download's write replaces the link.
TEST_F(AttachmentFilesTest, ALinkToTheStoreIsNoCachedFile) {
  const fs::path folder = AttachmentFiles::baseDirectory().parent_path() / "held";
  fs::create_directories(folder);
  NorlStore open{(folder / "norl.sqlite").string(), queue};
  open.setValue(std::string("x"), "some:key");
  const Message m = message("m-held", {"notes.txt"});
  const fs::path cached = AttachmentFiles::url(m, 0);
  fs::create_directories(cached.parent_path());
  for (const auto& link : test::linksToStore(folder / "norl.sqlite", folder, "cache")) {
    SCOPED_TRACE(link.name);
    fs::remove(cached);
    fs::rename(link.path, cached);
    EXPECT_FALSE(AttachmentFiles::existing(m, 0, store));
    EXPECT_EQ(AttachmentFiles::save("words", m, 0, store), cached.string());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cached)));
    EXPECT_EQ(AttachmentFiles::existing(m, 0, store), cached.string());
    EXPECT_TRUE(test::holdsLockOn(folder / "norl.sqlite"));
  }
  AttachmentFiles::removeFiles({"m-held"});
}

// A write cut short leaves its hidden part file; the next start removes it and nothing else.
TEST_F(AttachmentFilesTest, LeftoversOfCutWritesAreRemoved) {
  const fs::path base =
      fs::temp_directory_path() / ("norl-leftovers-" + std::to_string(::getpid()));
  fs::create_directories(base / "m1");
  for (const char* name : {".0b1c.part", "report.pdf", "report.part"})
    std::ofstream(base / "m1" / name) << "x";
  AttachmentFiles::removeLeftovers(base);
  EXPECT_FALSE(fs::exists(base / "m1" / ".0b1c.part"));
  EXPECT_TRUE(fs::exists(base / "m1" / "report.pdf"));
  EXPECT_TRUE(fs::exists(base / "m1" / "report.part"));
  fs::remove_all(base);
}

// A removal whose files a quit caught between its commit and their removal, and messages that
// went without their files (a thread gone from the server): the sweep after the next start
// removes their folders and keeps those of stored messages. A store opened elsewhere (a sample
// launch's) holds none of the cache's messages and sweeps nothing.
TEST_F(AttachmentFilesTest, FoldersOfMessagesNoLongerStoredAreSwept) {
  const fs::path& base = AttachmentFiles::baseDirectory();
  NorlStore owners{(NorlStore::defaultDirectory() / "norl.sqlite").string(), queue};
  const fs::path elsewhere =
      fs::temp_directory_path() / ("norl-sweep-" + std::to_string(::getpid()));
  fs::create_directories(elsewhere);
  NorlStore other{(elsewhere / "norl.sqlite").string(), queue};
  Message kept;
  kept.id = "0b5e2c1a-7d3f-4e21-9a8b-1c2d3e4f5a6b";
  kept.conversationId = "c1";
  owners.save(kept);
  const std::vector<std::string> folders{kept.id, "5f0c9a7e-2b1d-4c3e-8f9a-0b1c2d3e4f5a"};
  for (const std::string& id : folders) {
    fs::create_directories(base / id);
    std::ofstream(base / id / "report.pdf") << "x";
  }
  AttachmentFiles::removeOrphans(other);
  for (const std::string& id : folders) EXPECT_TRUE(fs::exists(base / id / "report.pdf")) << id;
  AttachmentFiles::removeOrphans(owners);
  EXPECT_TRUE(fs::exists(base / kept.id / "report.pdf"));
  EXPECT_FALSE(fs::exists(base / folders[1]));
  fs::remove_all(elsewhere);
}

TEST_F(AttachmentFilesTest, MissingMessagesAndAttachmentsAreProviderErrors) {
  message("m4", {"a.pdf"});
  LogCapture log;
  try {
    (void)AttachmentFiles::find("nope", "att1", store);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Message not found");
  }
  try {
    (void)AttachmentFiles::find("m4", "att9", store);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Attachment not found");
  }
  EXPECT_EQ(log.messages("mail"),
            (std::vector<std::string>{"Attachment download: no message nope",
                                      "Attachment download: no attachment att9 on m4"}));
}

TEST_F(AttachmentFilesTest, AWriteThatFailsIsAProviderError) {
  const Message m = message("m5", {"a.pdf"});
  // A plain file where the message's folder should be makes the folder impossible.
  fs::create_directories(AttachmentFiles::baseDirectory());
  std::ofstream(AttachmentFiles::baseDirectory() / "m5") << "x";
  LogCapture log;
  try {
    AttachmentFiles::save("data", m, 0, store);
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_STREQ(e.what(), "Cannot save the attachment");
  }
  EXPECT_TRUE(log.contains("Cannot write attachment"));
  EXPECT_FALSE(store.get<Message>("m5")->attachments[0].localPath);
  fs::remove(AttachmentFiles::baseDirectory() / "m5");
}

}  // namespace
}  // namespace norl

namespace norl {
namespace {

mime::MIMEPart leaf(std::string id, std::string type, std::string contentId = "") {
  mime::MIMEPart p;
  p.partId = std::move(id);
  p.contentType = std::move(type);
  if (!contentId.empty()) p.headers.fields.push_back({"Content-ID", contentId});
  return p;
}

TEST(AttachmentPartTest, FindsByPartNumberOrContentId) {
  mime::MIMEPart root = leaf("", "multipart/mixed");
  mime::MIMEPart related = leaf("1", "multipart/related");
  related.parts.push_back(leaf("1.1", "text/html"));
  related.parts.push_back(leaf("1.2", "image/png", " \t<logo@x>  "));
  root.parts.push_back(related);
  root.parts.push_back(leaf("2", "application/pdf"));
  EXPECT_EQ(AttachmentFiles::part("2", root)->contentType, "application/pdf");
  EXPECT_EQ(AttachmentFiles::part("<logo@x>", root)->partId, "1.2");
  EXPECT_EQ(AttachmentFiles::part("1", root), nullptr);  // a container never matches
  EXPECT_EQ(AttachmentFiles::part("9", root), nullptr);
}

}  // namespace
}  // namespace norl
