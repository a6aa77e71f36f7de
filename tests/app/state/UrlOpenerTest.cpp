/*
 * Checks which links and files UrlOpener agrees to hand to the system. The recorder replaces only
 * the launch step, so openLink() and openFile() make their real decisions while nothing opens, and
 * its list shows which requests got through.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <vector>

#include "app/state/shared/UrlOpener.h"
#include "core/util/Log.h"

namespace norl {
namespace {

class LaunchRecorder : public UrlOpener {
 public:
  using UrlOpener::UrlOpener;
  std::vector<QUrl> launched;

 protected:
  // Reports success, so a false from the opener means it refused.
  bool launch(const QUrl& url) override {
    launched.push_back(url);
    return true;
  }
};

TEST(UrlOpenerTest, OnlyWebLinksOpen) {
  LaunchRecorder opener;
  LogCapture log;
  const std::pair<const char*, bool> rows[] = {
      {"https://github.com/notifications", true},
      {"http://example.com/a?b=c", true},
      {"  HTTPS://example.com  ", true},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"mailto:a@b.c", false},
      {"norl://slack-auth?code=1", false},
      {"https://", false},
      {"not a link", false},
      {"", false},
  };
  for (const auto& [link, opens] : rows)
    EXPECT_EQ(opener.openLink(QString::fromUtf8(link)), opens) << link;
  // Only the three accepted rows may reach launch().
  ASSERT_EQ(opener.launched.size(), 3u);
  EXPECT_EQ(opener.launched[0].toString(), QStringLiteral("https://github.com/notifications"));
  EXPECT_TRUE(log.contains("Refused to open a link with the scheme javascript"));
}

TEST(UrlOpenerTest, FilesOpenOnlyFromTheOwnFolders) {
  QTemporaryDir own, elsewhere;
  namespace fs = std::filesystem;
  const fs::path base = own.path().toStdString();
  const fs::path outside = fs::path(elsewhere.path().toStdString()) / "secret.txt";
  fs::create_directories(base / "attachments");
  std::ofstream(base / "attachments" / "deck.pdf") << "pdf";
  std::ofstream(outside) << "secret";
  // By its path the link lies in the allowed folder, so comparing paths without resolving links
  // would let it through.
  fs::create_symlink(outside, base / "attachments" / "link.txt");

  LaunchRecorder opener({base});
  EXPECT_TRUE(opener.openFile(base / "attachments" / "deck.pdf"));
  EXPECT_FALSE(opener.openFile(outside));
  EXPECT_FALSE(opener.openFile(base / "attachments" / "link.txt"));  // leads outside
  // Two steps up from attachments leave base itself, so x would lie beside the allowed folder.
  EXPECT_FALSE(opener.openFile(base / "attachments" / ".." / ".." / "x"));
  EXPECT_FALSE(opener.openFile(base / "attachments" / "missing.pdf"));
  EXPECT_FALSE(opener.openFile(base / "attachments"));  // a folder
  ASSERT_EQ(opener.launched.size(), 1u);
  EXPECT_TRUE(opener.launched[0].isLocalFile());
}

}  // namespace
}  // namespace norl
